#!/usr/bin/env python3
"""Whether the engine answers a host in order and at once where nothing can be searched.

Usage: tools/uci_answer_order.py <path-to-vardel> <check> [runs] [engine flags...]
Without flags the engine runs the "random" backend on two threads. Checks:
  ponder-miss  Scid's ponder miss: "go ponder" after e2e4 e7e5 g1f3 on 20 s clocks, then after
               50-100 ms "stop" and "isready" in one write; in order when the stopped search's
               "bestmove" comes before "readyok".
  stop-go      "position startpos", "go infinite", then after 50-100 ms "stop" and
               "go nodes abc" in one write; in order when the stopped "bestmove" comes before
               "error invalid value abc" and its "bestmove 0000".
  finished     "go" with each kind of limit on a mated and a stalemated position: the time from
               "go" to "bestmove 0000"; "go infinite" and "go ponder" must wait for "stop".
  first-move   a fresh engine per run: "uci", "isready" (which loads the network the flags
               name), "position startpos" and "go wtime 2000 btime 2000 winc 20 binc 20": the
               time from "go" to "bestmove" and from "isready" to "readyok".
"""
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from uci_gui import EngineProcess, field  # noqa: E402

MATED = "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1"
STALEMATED = "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"


def answers(engine, count):
    """The next lines other than "info", until `count` have come."""
    lines = []
    while len(lines) < count:
        line = engine.read_line(60)[1]
        if line is None:
            raise AssertionError("output ended after %r" % lines)
        if not line.startswith("info"):
            lines.append(line)
    return lines


def in_order_runs(program, flags, runs, first, second, want):
    good = 0
    for run in range(runs):
        engine = EngineProcess(program, flags)
        try:
            engine.send("isready")
            engine.read_until(r"^readyok$", 120)
            engine.send(*first)
            time.sleep(random.uniform(0.05, 0.1))
            engine.send(*second)
            got = answers(engine, len(want))
            ok = all(w(line) for w, line in zip(want, got))
            good += ok
            if not ok:
                print("run %d out of order: %r" % (run + 1, got))
            engine.close()
        finally:
            engine.kill()
    print("%d of %d runs in order" % (good, runs))


def is_move(line):
    return line.startswith("bestmove ") and line != "bestmove 0000"


def finished(program, flags, runs):
    gos = ["go depth 5", "go mate 3", "go nodes 1000000", "go movetime 3000",
           "go wtime 30000 btime 30000", "go wtime 2000 btime 2000 winc 20 binc 20", "go"]
    engine = EngineProcess(program, flags)
    try:
        engine.send("isready")
        engine.read_until(r"^readyok$", 120)
        worst = 0.0
        for name, fen in (("mated", MATED), ("stalemated", STALEMATED)):
            for go in gos:
                times = []
                for _ in range(runs):
                    engine.send("position fen " + fen)
                    lines, best, seconds = engine.search(go, 60)
                    if best != "bestmove 0000":
                        raise AssertionError("%s on %s: %r" % (go, name, best))
                    times.append(1000 * seconds)
                times.sort()
                worst = max(worst, times[-1])
                print("%-10s %-42s median %6.1f ms, max %6.1f ms; other lines %r"
                      % (name, go, times[len(times) // 2], times[-1], lines))
            for go in ("go infinite", "go ponder"):
                engine.send("position fen " + fen, go)
                early = [line for line in engine.silent_for(0.5) if line.startswith("bestmove")]
                sent = engine.send("stop")
                lines, at = engine.read_until(r"^bestmove ", 60)
                print("%-10s %-42s bestmove before stop: %r; after stop: %r in %.1f ms"
                      % (name, go, early, lines[-1], 1000 * (at - sent)))
        print("slowest answer: %.1f ms" % worst)
        engine.close()
    finally:
        engine.kill()


def first_move(program, flags, runs):
    results = []
    for _ in range(runs):
        engine = EngineProcess(program, flags)
        try:
            engine.send("uci")
            engine.read_until(r"^uciok$", 60)
            sent = engine.send("isready")
            _, ready_at = engine.read_until(r"^readyok$", 120)
            engine.send("position startpos")
            lines, best, seconds = engine.search("go wtime 2000 btime 2000 winc 20 binc 20", 60)
            nodes = [field(line, "nodes") for line in lines if " nodes " in line]
            results.append((1000 * seconds, 1000 * (ready_at - sent), nodes[-1] if nodes else "-"))
            engine.close()
        finally:
            engine.kill()
    for go_ms, ready_ms, nodes in results:
        print("go to bestmove %6.1f ms (last info: %s nodes); isready to readyok %6.1f ms"
              % (go_ms, nodes, ready_ms))
    go_times = sorted(r[0] for r in results)
    ready_times = sorted(r[1] for r in results)
    print("go to bestmove: median %.1f ms, max %.1f ms; isready to readyok: median %.1f ms"
          % (go_times[len(go_times) // 2], go_times[-1], ready_times[len(ready_times) // 2]))


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip())
        sys.exit(2)
    program, check = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    flags = sys.argv[4:] or ["--backend=random", "--threads=2"]
    print("engine flags: " + " ".join(flags))
    if check == "ponder-miss":
        in_order_runs(program, flags, runs,
                      ["position startpos moves e2e4 e7e5 g1f3",
                       "go ponder wtime 20000 btime 20000 winc 1000 binc 1000"],
                      ["stop", "isready"], [is_move, lambda line: line == "readyok"])
    elif check == "stop-go":
        in_order_runs(program, flags, runs, ["position startpos", "go infinite"],
                      ["stop", "go nodes abc"],
                      [is_move, lambda line: line == "error invalid value abc",
                       lambda line: line == "bestmove 0000"])
    elif check == "finished":
        finished(program, flags, runs)
    elif check == "first-move":
        first_move(program, flags, runs)
    else:
        print(__doc__.strip())
        sys.exit(2)


if __name__ == "__main__":
    main()
