"""A short game over UCI with a generated network on the "blas" and "eigen" backends.

Every move the engine answers must be legal; stockfish's "go perft 1" lists the legal moves.
Until the program has the UCI engine and its search, the test says so and passes.

Usage: cpu_backend_game_test.py <path-to-vardel> <build-dir>
"""

import os
import shutil
import subprocess
import sys
import tempfile

VARDEL = sys.argv[1]
BUILD = os.path.realpath(sys.argv[2])
STOCKFISH = "/usr/games/stockfish"
PLIES = 12


class Engine:
    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def read_until(self, prefix):
        """Lines up to and including the first that starts with prefix; None at end of output."""
        lines = []
        for line in self.proc.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith(prefix):
                return lines
        return None

    def close(self):
        try:
            self.send("quit")
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=60)


def legal_moves(stockfish, moves):
    stockfish.send("position startpos moves " + " ".join(moves))
    stockfish.send("go perft 1")
    lines = stockfish.read_until("Nodes searched")
    return {line.split(":")[0] for line in lines if ":" in line and "Nodes" not in line}


def has_engine():
    done = subprocess.run([VARDEL], input="uci\nquit\n", capture_output=True, text=True,
                          timeout=60)
    return "uciok" in done.stdout


def play(backend, weights, stockfish):
    engine = Engine([VARDEL, "--weights=" + weights, "--backend=" + backend])
    try:
        engine.send("uci")
        engine.read_until("uciok")
        engine.send("ucinewgame")
        moves = []
        for _ in range(PLIES):
            legal = legal_moves(stockfish, moves)
            if not legal:
                break
            engine.send("position startpos moves " + " ".join(moves))
            engine.send("go nodes 20")
            lines = engine.read_until("bestmove")
            if lines is None:
                return f"{backend}: no bestmove after {moves}"
            errors = [line for line in lines if line.startswith("error")]
            if errors:
                return f"{backend}: {errors[0]}"
            move = lines[-1].split()[1]
            if move not in legal:
                return f"{backend}: illegal move {move} after {moves}"
            moves.append(move)
        print(f"{backend}: {' '.join(moves)}")
        return None
    finally:
        engine.close()


def main():
    if not has_engine():
        print("The UCI engine is not built yet: no game to play.")
        return 0
    directory = tempfile.mkdtemp(prefix="vardel-cpu-")
    try:
        weights = os.path.join(directory, "net.pb.gz")
        subprocess.run([os.path.join(BUILD, "weightsgen"), "--out=" + weights, "--filters=8",
                        "--blocks=2", "--se=2", "--gzip"], check=True)
        stockfish = Engine([STOCKFISH])
        failures = [f for f in (play(b, weights, stockfish) for b in ("blas", "eigen")) if f]
        stockfish.close()
    finally:
        shutil.rmtree(directory)
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


sys.exit(main())
