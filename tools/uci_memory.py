#!/usr/bin/env python3
"""The engine's resident memory over one long game that it plays against itself over UCI.

Usage: tools/uci_memory.py <path-to-vardel> [plies] [movetime-ms] [engine flags...]
Defaults: 300 plies, "go movetime 150", the engine's default flags. Prints the resident set
size (VmRSS) every 10 plies, the change between ply 100 and the last ply, and the nodes that
the searches reached. The game goes on
from the start after a game end, so that every ply searches. Linux only (reads /proc).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from uci_gui import EngineProcess, field, nodes_reached, nodes_summary  # noqa: E402


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmRSS for process %d" % pid)


def main():
    plies = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    movetime = int(sys.argv[3]) if len(sys.argv) > 3 else 150
    engine = EngineProcess(sys.argv[1], sys.argv[4:])
    engine.send("uci")
    engine.read_until(r"^uciok$")
    engine.send("ucinewgame")
    engine.round_trip()
    moves, samples, nodes = [], {}, []
    for ply in range(1, plies + 1):
        engine.send("position startpos moves " + " ".join(moves) if moves else
                    "position startpos")
        lines, line, _ = engine.search("go movetime %d" % movetime)
        nodes.append(nodes_reached(lines))
        move = field(line, "bestmove")
        if move in (None, "0000"):
            moves = []  # the game ended: go on with a new one in the same process
        else:
            moves.append(move)
        if ply % 10 == 0 or ply == plies:
            samples[ply] = resident_mb(engine.proc.pid)
            print("ply %d: %.1f MB" % (ply, samples[ply]), flush=True)
    engine.send("quit")
    engine.close()
    if 100 in samples and plies > 100:
        change = 100.0 * (samples[plies] - samples[100]) / samples[100]
        print("ply 100 to ply %d: %+.1f%%, peak %.1f MB" % (plies, change, max(samples.values())))
    print(nodes_summary(nodes))


if __name__ == "__main__":
    main()
