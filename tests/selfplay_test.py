#!/usr/bin/env python3
"""The "selfplay" mode end to end: its lines, games replayed move by move with stockfish, the
training files, and the interactive commands over pipes."""
import os
import queue
import re
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

import training_reader as tr
from training_checks import Stockfish, check_game, expect, failures

VARDEL = sys.argv[1]
BUILD_DIR = sys.argv[2]
START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
LIMITS_MESSAGE = ("Please define --visits, --playouts or --movetime, otherwise it's not clear "
                  "when to stop search.")
STATUS = re.compile(r"tournamentstatus( final)? P1: \+(\d+) -(\d+) =(\d+)"
                    r"((?: (?:Win|Elo|LOS): +\S+)*) P1-W: \+\d+ -\d+ =\d+ P1-B: \+\d+ -\d+ =\d+ "
                    r"npm (\S+) nodes (\d+) moves (\d+)$")
GAME = re.compile(r"gameready( trainingfile (\S+))? gameid (\d+) play_start_ply (\d+) "
                  r"player1 (white|black) result (draw|whitewon|blackwon) moves((?: \S+)+?)"
                  r"( from_fen .*)?$")


class Replayer(Stockfish):
    """Stockfish in its Chess960 mode, which shows castling rights as rook files."""

    def legal_moves_and_checkers(self, fen, moves):
        self.send(f"position fen {fen}" + (" moves " + " ".join(moves) if moves else ""), "d")
        board_fen = self.read_until("Fen: ")[len("Fen: "):]
        checkers = self.read_until("Checkers:")[len("Checkers:"):].split()
        self.send("go perft 1")
        legal = []
        while True:
            line = self.proc.stdout.readline().strip()
            if line.startswith("Nodes searched"):
                return board_fen, legal, checkers
            if ":" in line:
                legal.append(line.split(":")[0])


def king_takes_rook(move, board_fen):
    """A two-square king step as the king-takes-rook move that Chess960 mode expects."""
    castles = {"e1g1": "e1h1", "e1c1": "e1a1", "e8g8": "e8h8", "e8c8": "e8a8"}
    if move not in castles:
        return move
    rows = board_fen.split()[0].split("/")
    row = rows[7] if move[1] == "1" else rows[0]
    expanded = "".join("." * int(c) if c.isdigit() else c for c in row)
    return castles[move] if expanded[4] in "Kk" else move


def replay(replayer, name, fen, moves, result):
    """Checks every move for legality and the end against the result; returns the moves in
    king-takes-rook form."""
    played = []
    for move in moves:
        board_fen, legal, _ = replayer.legal_moves_and_checkers(fen, played)
        move = king_takes_rook(move, board_fen)
        if move not in legal:
            failures.append(f"{name}: illegal move {move} after {' '.join(played)}")
            return played
        played.append(move)
    board_fen, legal, checkers = replayer.legal_moves_and_checkers(fen, played)
    black_to_move = board_fen.split()[1] == "b"
    if result == "draw":
        if not legal:
            expect(f"{name} ends in stalemate", checkers, [])
    else:
        expect(f"{name} ends in mate", (legal, bool(checkers)), ([], True))
        expect(f"{name} loser", "whitewon" if black_to_move else "blackwon", result)
    return played


def run(args, timeout=300):
    return subprocess.run([VARDEL, "selfplay", *args], capture_output=True, text=True,
                          timeout=timeout)


def new_data_directories(before):
    return [os.path.join(BUILD_DIR, d) for d in set(os.listdir(BUILD_DIR)) - before
            if d.startswith("data-")]


def check_data_directories(name, directories):
    """Whatever ended the run, every file left is a finished one that gzip accepts and that
    holds whole records, each with the visit shares of a completed search."""
    for directory in directories:
        for entry in sorted(os.listdir(directory)):
            path = os.path.join(directory, entry)
            if not re.fullmatch(r"game_\d{6,}\.gz", entry):
                failures.append(f"{name}: unfinished file {entry} left")
                continue
            test = subprocess.run(["gzip", "-t", path], capture_output=True, text=True)
            expect(f"{name}: gzip -t {entry}", (test.returncode, test.stderr), (0, ""))
            try:
                records = tr.read_file(path)
            except (ValueError, OSError, EOFError) as e:
                failures.append(f"{name}: {entry}: {e}")
                continue
            for i, record in enumerate(records):
                shares = sum(p for p in record["policy"] if p >= 0.0)
                if abs(shares - 1.0) > 1e-5:
                    failures.append(f"{name}: {entry} record {i}: visit shares sum to {shares}")


def remove_directories(directories):
    for directory in directories:
        shutil.rmtree(directory)


def limit_file_size(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


def check_short_searches_with_training():
    # A search stopped by its time before any move was visited would leave nothing to learn from.
    before = set(os.listdir(BUILD_DIR))
    result = run(["--backend=random", "--movetime=1", "--games=4", "--parallelism=4",
                  "--training"])
    created = new_data_directories(before)
    try:
        expect("1 ms training run status", result.returncode, 0)
        expect("1 ms training run errors", "exception" in result.stderr, False)
        games = [line for line in result.stdout.splitlines() if line.startswith("gameready")]
        expect("1 ms training games", len(games), 4)
        check_data_directories("1 ms training", created)
    finally:
        remove_directories(created)


def check_file_size_limit():
    """A file that reaches the size limit fails its write: reported, and no broken file."""
    limit = 8192
    before = set(os.listdir(BUILD_DIR))
    result = subprocess.run([VARDEL, "selfplay", "--backend=random", "--visits=16", "--games=8",
                             "--parallelism=4", "--training"], capture_output=True, text=True,
                            timeout=300, preexec_fn=limit_file_size(limit))
    created = new_data_directories(before)
    try:
        expect("size limit: exit status", result.returncode, 1)
        expect("size limit: the file and the reason", re.search(
            r"^Unable to write into \S+/data-[a-z]{12}/game_\d{6}\.gz: File too large$",
            result.stderr, re.MULTILINE) is not None, True)
        check_data_directories("size limit", created)
    finally:
        remove_directories(created)

    # Interactive: the tournament ends with an error line, and the mode with a failure status.
    before = set(os.listdir(BUILD_DIR))
    session = Interactive("--backend=random", "--visits=16", "--parallelism=2", "--training",
                          preexec_fn=limit_file_size(limit))
    session.send("start")
    seen = session.read_until(lambda line: line.startswith("error "))
    created = new_data_directories(before)
    try:
        expect("interactive size limit: error line", bool(seen) and re.fullmatch(
            r"error Unable to write into \S+: File too large", seen[-1]) is not None, True)
        session.send("quit")
        session.finish("interactive size limit", 1)
        check_data_directories("interactive size limit", created)
    finally:
        remove_directories(created)


def wait_for_a_file(proc, before, deadline):
    """True as soon as a new data directory holds a file, which is then being written."""
    while time.monotonic() < deadline and proc.poll() is None:
        for directory in new_data_directories(before):
            try:
                if os.listdir(directory):
                    return True
            except FileNotFoundError:
                pass
    return False


def check_stop_signals():
    """SIGTERM and SIGINT stop the games and end the process by the signal, with every file
    whole: also when they come while a file is being written."""
    rounds = [(signal.SIGTERM, "writing"), (signal.SIGINT, "writing"),
              (signal.SIGTERM, "writing"), (signal.SIGTERM, 0.7), (signal.SIGINT, 1.9)]
    for number, (sig, when) in enumerate(rounds):
        name = f"signal round {number} ({sig.name}, {when})"
        before = set(os.listdir(BUILD_DIR))
        proc = subprocess.Popen([VARDEL, "selfplay", "--backend=random", "--visits=8",
                                 "--parallelism=4", "--training"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            if when == "writing":
                expect(f"{name}: a file was written",
                       wait_for_a_file(proc, before, time.monotonic() + 120), True)
            else:
                time.sleep(when)
            proc.send_signal(sig)
            try:
                code = proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                code = "hung"
            expect(f"{name}: ended by the signal", code, -sig)
            check_data_directories(name, new_data_directories(before))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            remove_directories(new_data_directories(before))

    # Interactive: the same while a started tournament runs.
    before = set(os.listdir(BUILD_DIR))
    session = Interactive("--backend=random", "--visits=8", "--parallelism=2", "--training")
    try:
        session.send("start")
        session.read_until(lambda line: line.startswith("gameready"))
        session.proc.send_signal(signal.SIGTERM)
        session.finish("interactive SIGTERM", -signal.SIGTERM)
        check_data_directories("interactive SIGTERM", new_data_directories(before))
    finally:
        remove_directories(new_data_directories(before))


def check_tournament_with_training():
    before = set(os.listdir(BUILD_DIR))
    result = run(["--backend=random", "--visits=16", "--games=4", "--parallelism=2",
                  "--training"])
    created = [os.path.join(BUILD_DIR, d) for d in set(os.listdir(BUILD_DIR)) - before
               if d.startswith("data-")]
    try:
        expect("training run status", result.returncode, 0)
        lines = result.stdout.splitlines()
        expect("id lines", [line.split()[:2] for line in lines[:2]],
               [["id", "name"], ["id", "author"]])
        games = [GAME.match(line) for line in lines if line.startswith("gameready")]
        statuses = [STATUS.match(line) for line in lines if line.startswith("tournamentstatus")]
        expect("every line known", len(lines), 2 + len(games) + len(statuses))
        expect("gameready lines parse", all(games), True)
        expect("status lines parse", all(statuses), True)
        expect("game ids", sorted(int(g.group(3)) for g in games if g), [0, 1, 2, 3])
        expect("status lines", len(statuses), 5)
        expect("only the last is final", [bool(s and s.group(1)) for s in statuses],
               [False] * 4 + [True])
        expect("one data directory", len(created), 1)
        replayer = Replayer()
        total_moves = 0
        for game in filter(None, games):
            name = f"game {game.group(3)}"
            moves = game.group(7).split()
            total_moves += len(moves)
            expect(f"{name} start", (game.group(4), game.group(8)), ("0", None))
            played = replay(replayer, name, START_FEN, moves, game.group(6))
            path = game.group(2)
            expect(f"{name} file in the data directory",
                   bool(created) and os.path.samefile(os.path.dirname(path), created[0]), True)
            expect(f"{name} file name", os.path.basename(path), f"game_{int(game.group(3)):06d}.gz")
            outcome = {"draw": "draw", "whitewon": "white", "blackwon": "black"}[game.group(6)]
            check_game(replayer, path, outcome, 1, START_FEN, played)
        replayer.close()
        final = statuses[-1]
        if final:
            expect("final standing counts the games",
                   sum(int(final.group(i)) for i in (2, 3, 4)), 4)
            expect("final moves", int(final.group(8)), total_moves)
    finally:
        for directory in created:
            shutil.rmtree(directory)


def check_plain_runs():
    missing = run(["--backend=random", "--games=1"])
    expect("no limits: message", LIMITS_MESSAGE in missing.stderr.splitlines(), True)
    expect("no limits: failure status", missing.returncode, 1)

    none = run(["--backend=random", "--visits=4", "--games=0"])
    lines = none.stdout.splitlines()
    expect("no games: lines", len(lines), 3)
    expect("no games: final line", re.fullmatch(
        r"tournamentstatus final P1: \+0 -0 =0 P1-W: \+0 -0 =0 P1-B: \+0 -0 =0 npm -?nan "
        r"nodes 0 moves 0", lines[-1]) is not None, True)

    # Every game ignores resignation, so each game line comes right after its report.
    through = run(["--backend=random", "--visits=4", "--games=3", "--parallelism=3",
                   "--resign-playthrough=100", "--resign-percentage=5"])
    lines = through.stdout.splitlines()
    game_lines = [i for i, line in enumerate(lines) if line.startswith("gameready")]
    expect("playthrough games", len(game_lines), 3)
    for i in game_lines:
        expect(f"resign report before line {i}",
               re.fullmatch(r"resign_report fp_threshold \d\.\d{6}", lines[i - 1]) is not None,
               True)


class Interactive:
    """The mode over pipes, read by a thread so that every wait has a time limit."""

    def __init__(self, *args, preexec_fn=None):
        self.proc = subprocess.Popen([VARDEL, "selfplay", "--interactive", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1,
                                     preexec_fn=preexec_fn)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, *lines):
        try:
            for line in lines:
                self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            failures.append(f"the mode ended before {lines}")

    def read_until(self, predicate, timeout=120):
        """The lines up to and including the first that satisfies the predicate."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                failures.append(f"timed out waiting; saw {seen[-3:]}")
                return seen
            if line is None:
                failures.append(f"output ended; saw {seen[-3:]}")
                return seen
            seen.append(line)
            if predicate(line):
                return seen

    def quiet_for(self, seconds):
        try:
            return [self.lines.get(timeout=seconds)]
        except queue.Empty:
            return []

    def finish(self, name, status=0):
        try:
            code = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = "hung"
        expect(f"{name} exit status", code, status)


def check_interactive():
    session = Interactive("--backend=random", "--parallelism=1")
    expect("silent until a command", session.quiet_for(0.5), [])
    session.send("isready")
    expect("isready", session.read_until(lambda line: True), ["error Not supported"])
    session.send("uci")
    listing = session.read_until(lambda line: line == "uciok")
    names = {line.split()[2] for line in listing if line.startswith("option name ")}
    expect("uci lists the tournament's options", {"Games", "Parallelism", "Visits"} <= names, True)
    expect("uci hides the command-line flag", any("nteractive" in n for n in names), False)
    # Without a limit the tournament cannot be made; a later start tries again.
    session.send("start")
    expect("failed start", session.read_until(lambda line: True), ["error " + LIMITS_MESSAGE])
    session.send("setoption name Visits value 4", "setoption name Games value 2", "start",
                 "start")
    seen = session.read_until(lambda line: line.startswith("tournamentstatus final"))
    ids = [line.split()[2] for line in seen if line.startswith("gameready")]
    expect("one tournament of two games", sorted(ids), ["0", "1"])
    expect("a second start is refused", [line for line in seen if line.startswith("error")],
           ["error The tournament has started already: one runs per process"])
    # No later tournament could read an option now.
    session.send("setoption name Visits value 8")
    expect("setoption after start", session.read_until(lambda line: True),
           ["error Cannot set Visits: the tournament has started and read its options already"])
    session.send("stop", "xyzzy")
    expect("stop after the end", session.read_until(lambda line: True), ["Nothing happens."])
    session.send("quit")
    session.finish("first session")

    # "stop" waits for the running games, which still report, and no final line follows.
    session = Interactive("--backend=random", "--visits=4", "--parallelism=4")
    session.send("start")
    session.read_until(lambda line: line.startswith("gameready"))
    session.send("stop", "xyzzy")
    seen = session.read_until(lambda line: line == "Nothing happens.")
    expect("no final line after stop", any(" final" in line for line in seen), False)
    expect("nothing after stop", session.quiet_for(1.0), [])
    session.send("quit")
    session.finish("stopped session")

    # "quit" cancels the searches of running games; they write nothing more.
    session = Interactive("--backend=random", "--movetime=100000", "--parallelism=2")
    session.send("start")
    time.sleep(0.5)
    started = time.monotonic()
    session.send("quit")
    session.finish("quit session")
    expect("quit is prompt", time.monotonic() - started < 30, True)
    rest = []
    while not session.lines.empty():
        rest.append(session.lines.get())
    expect("aborted games write nothing", [line for line in rest if line], [])


check_plain_runs()
check_interactive()
check_tournament_with_training()
check_short_searches_with_training()
check_file_size_limit()
check_stop_signals()
if failures:
    print("\n".join(failures))
    sys.exit(1)
