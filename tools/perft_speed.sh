#!/usr/bin/env bash
# Compares our perft speed with stockfish's "go perft" on the same machine, single-threaded,
# both counting the last ply without playing it: start position depth 6, Kiwipete depth 5.
# Prints nodes per second of each and their ratio (ours / stockfish's); best of N runs.
#
#   tools/perft_speed.sh [build-dir] [runs]     (defaults: build/release, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-3}
stockfish=${STOCKFISH:-/usr/games/stockfish}
[ -x "$build/perft" ] || { echo "no $build/perft: build it first" >&2; exit 1; }
[ -x "$stockfish" ] || { echo "no stockfish at $stockfish" >&2; exit 1; }

exec python3 - "$build/perft" "$stockfish" "$runs" <<'PY'
import subprocess, sys, time

perft, stockfish, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
cases = [
    ("startpos", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 6),
    ("kiwipete", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 5),
]

def nodes_of(text):
    for line in text.splitlines():
        if line.startswith("Nodes searched: "):
            return int(line.split(": ")[1])
    raise SystemExit("no 'Nodes searched' line in:\n" + text)

def ours(fen, depth):
    start = time.perf_counter()
    out = subprocess.run([perft, "--depth", str(depth), "--fen", fen], check=True,
                         capture_output=True, text=True).stdout
    return nodes_of(out), time.perf_counter() - start

class Stockfish:
    # One process, timed from "go perft" to its "Nodes searched" line, so that start-up and
    # network loading do not count.
    def __init__(self):
        self.p = subprocess.Popen([stockfish], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.send("uci"); self.wait("uciok")
        self.send("setoption name Threads value 1")
    def send(self, line):
        self.p.stdin.write(line + "\n"); self.p.stdin.flush()
    def wait(self, prefix):
        lines = []
        while True:
            line = self.p.stdout.readline()
            if not line: raise SystemExit("stockfish ended")
            lines.append(line)
            if line.startswith(prefix): return "".join(lines)
    def perft(self, fen, depth):
        self.send("position fen " + fen); self.send("isready"); self.wait("readyok")
        start = time.perf_counter()
        self.send("go perft %d" % depth)
        out = self.wait("Nodes searched")
        return nodes_of(out), time.perf_counter() - start
    def close(self):
        self.send("quit"); self.p.wait()

sf = Stockfish()
print("%-9s %5s %12s %14s %14s %7s" % ("position", "depth", "nodes", "ours nodes/s",
                                        "sf nodes/s", "ratio"))
for name, fen, depth in cases:
    ours_best = min(ours(fen, depth) for _ in range(runs))
    sf_best = min(sf.perft(fen, depth) for _ in range(runs))
    if ours_best[0] != sf_best[0]:
        raise SystemExit("node counts differ on %s: ours %d, stockfish %d" %
                         (name, ours_best[0], sf_best[0]))
    ours_nps = ours_best[0] / ours_best[1]
    sf_nps = sf_best[0] / sf_best[1]
    print("%-9s %5d %12d %14.0f %14.0f %7.2f" % (name, depth, ours_best[0], ours_nps, sf_nps,
                                                  ours_nps / sf_nps))
sf.close()
PY
