#!/usr/bin/env python3
"""How long the engine keeps a GUI waiting: host commands during and right after a search.

Usage: tools/uci_latency.py <path-to-vardel> [rounds] [engine flags...]
Without flags the engine runs the "random" backend on two threads; any flags given replace
those, e.g. --weights=net.pb.gz --backend=blas --threads=1 (make a network with weightsgen).

Without a network each round is "go infinite" after e2e4, ten isready round trips half a second
in, then "stop". Every round also plays two moves of a game on real clocks (2000 ms each, 20 ms
increment), kept by this script as a GUI keeps them, and times:
  - "go" with an "isready" right behind it until "readyok" (the search has started), and "go"
    to its first info line and to its bestmove,
  - "position" sent right after a bestmove, until "readyok",
  - "go ponder" on the expected reply, then "ponderhit" to "bestmove" (to be set against the
    time that a plain "go" on the same clocks takes),
  - "ucinewgame" and "isready" right after a bestmove, until "readyok".
Moves whose clock ran out are counted as lost on time. The nodes that the searches reached are
printed too.
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from uci_gui import EngineProcess, field, nodes_reached, nodes_summary  # noqa: E402

START_MS = 2000
INCREMENT_MS = 20
# A game is restarted after this many plies, before the clocks mean little.
GAME_PLIES = 40
# The nodes of every search's last info line.
NODES = []


class Clocks:
    """Both players' clocks, the engine playing both sides."""

    def __init__(self):
        self.ms = [START_MS, START_MS]
        self.lost_on_time = 0

    def go_args(self):
        return "wtime %d btime %d winc %d binc %d" % (self.ms[0], self.ms[1], INCREMENT_MS,
                                                      INCREMENT_MS)

    def charge(self, ply, seconds):
        side = ply % 2
        self.ms[side] -= int(1000 * seconds)
        if self.ms[side] < 0:
            self.lost_on_time += 1
            self.ms[side] = START_MS
        self.ms[side] += INCREMENT_MS


def read_search(engine, sent):
    """The lines of a search up to its bestmove, skipping a "readyok", with the delays of the
    first info line (of the bestmove when there is none), the readyok (None without one) and
    the bestmove."""
    lines, first_info, ready = [], None, None
    while True:
        at, line = engine.read_line(30)
        if line is None:
            raise AssertionError("output ended during a search; got %r" % lines)
        if line == "readyok":
            ready = at - sent
            continue
        lines.append(line)
        if first_info is None and line.startswith("info "):
            first_info = at - sent
        if line.startswith("bestmove "):
            NODES.append(nodes_reached(lines))
            return lines, first_info if first_info is not None else at - sent, ready, at - sent


def play_round(engine, moves, clocks, figures):
    """One move searched normally, then one searched by pondering and a ponderhit."""
    position = "position startpos moves " + " ".join(moves) if moves else "position startpos"
    engine.send(position)
    # "isready" is read once "go" has started the search.
    sent = engine.send("go " + clocks.go_args(), "isready")
    lines, first_info, ready, answer = read_search(engine, sent)
    figures["go and isready to readyok"].append(ready)
    figures["go to first info"].append(first_info)
    figures["go to bestmove"].append(answer)
    clocks.charge(len(moves), answer)
    best, ponder = field(lines[-1], "bestmove"), field(lines[-1], "ponder")
    moves.append(best)

    # The GUI hands the engine the new position at once, as after an instant reply.
    sent = engine.send("position startpos moves " + " ".join(moves), "isready")
    _, at = engine.read_until(r"^readyok$")
    figures["position after bestmove to readyok"].append(at - sent)
    if not ponder:
        return
    # The opponent "thinks" while the engine ponders on the expected reply.
    moves.append(ponder)
    engine.send("position startpos moves " + " ".join(moves),
                "go ponder " + clocks.go_args())
    engine.silent_for(random.uniform(0.05, 0.5))
    sent = engine.send("ponderhit")
    lines, _, _, answer = read_search(engine, sent)
    figures["ponderhit to bestmove"].append(answer)
    clocks.charge(len(moves), answer)
    moves.append(field(lines[-1], "bestmove"))


def network_rounds(engine, rounds, figures):
    clocks = Clocks()
    moves = []
    engine.send("ucinewgame")
    engine.round_trip()
    for _ in range(rounds):
        play_round(engine, moves, clocks, figures)
        if len(moves) >= GAME_PLIES:
            sent = engine.send("ucinewgame", "isready")
            _, at = engine.read_until(r"^readyok$")
            figures["ucinewgame and isready after bestmove"].append(at - sent)
            moves, clocks.ms = [], [START_MS, START_MS]
    # Right after a bestmove, whether or not a game ended there.
    for _ in range(rounds):
        engine.send("position startpos moves e2e4")
        read_search(engine, engine.send("go " + clocks.go_args()))
        sent = engine.send("ucinewgame", "isready")
        _, at = engine.read_until(r"^readyok$")
        figures["ucinewgame and isready after bestmove"].append(at - sent)
    return clocks.lost_on_time


def infinite_rounds(engine, rounds, figures):
    for _ in range(rounds):
        engine.send("position startpos moves e2e4", "go infinite")
        engine.silent_for(0.5)
        figures["isready during search"] += [engine.round_trip()[1] for _ in range(10)]
        sent = engine.send("stop")
        lines, at = engine.read_until(r"^bestmove ")
        figures["stop to bestmove"].append(at - sent)
        NODES.append(nodes_reached(lines))


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    flags = sys.argv[3:] or ["--backend=random", "--threads=2"]
    engine = EngineProcess(sys.argv[1], flags)
    figures = {name: [] for name in (
        "isready during search", "stop to bestmove", "go and isready to readyok",
        "go to first info", "go to bestmove",
        "position after bestmove to readyok", "ponderhit to bestmove",
"ucinewgame and isready after bestmove")}
    infinite_rounds(engine, rounds, figures)
    lost = network_rounds(engine, rounds, figures)
    engine.send("quit")
    engine.close()
    print("engine flags: %s" % " ".join(flags))
    for name, samples in figures.items():
        if not samples:
            continue
        samples.sort()
        print("%s: median %.2f ms, max %.2f ms (%d samples)"
              % (name, 1000 * samples[len(samples) // 2], 1000 * samples[-1], len(samples)))
    print(nodes_summary(NODES))
    print("moves lost on time: %d" % lost)


if __name__ == "__main__":
    main()
