#!/usr/bin/env python3
"""How fast the engine answers "isready" during a search, and "stop" with its bestmove.

Usage: tools/uci_latency.py <path-to-vardel> [rounds]
Each round: "go infinite" after e2e4, ten isready round trips half a second in, then "stop".
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from uci_gui import EngineProcess  # noqa: E402


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    engine = EngineProcess(sys.argv[1], ["--backend=random", "--threads=2"])
    ready, stops = [], []
    for _ in range(rounds):
        engine.send("position startpos moves e2e4", "go infinite")
        engine.silent_for(0.5)
        ready += [engine.round_trip()[1] for _ in range(10)]
        sent = engine.send("stop")
        _, at = engine.read_until(r"^bestmove ")
        stops.append(at - sent)
    engine.send("quit")
    engine.close()
    for name, samples in (("isready during search", ready), ("stop to bestmove", stops)):
        samples.sort()
        print("%s: median %.2f ms, max %.2f ms (%d samples)"
              % (name, 1000 * samples[len(samples) // 2], 1000 * samples[-1], len(samples)))


if __name__ == "__main__":
    main()
