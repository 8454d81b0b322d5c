#!/usr/bin/env python3
"""Whether the engine keeps its clock, measured from the GUI's side of the pipes.

Usage:
  tools/clock_match.py tiny <vardel> <weights> [--threads=N] [--rounds=N]
      "go wtime T [winc I] [movestogo 1]" for T = 100, 50, 20 ms, with and without an increment
      and "movestogo 1", each `rounds` times (6 makes 72 commands), from positions of a short
      opening; counts the answers that arrive after T.
  tools/clock_match.py games <vardel> <weights> --tc=BASE+INC [--threads=N] [--ponder]
                       [--games=N] [--max-plies=N] [--opponent=stockfish|self]
      Games against stockfish or the engine itself with real clocks (time counted from "go" or
      "ponderhit" to "bestmove"); counts the engine's losses on time and prints the least time
      that its clocks kept.
Every run uses "MoveOverheadMs" 10 and the engine's other defaults, and prints the nodes that
the engine's searches reached.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from uci_gui import (START_FEN, STOCKFISH, EngineProcess, Stockfish, nodes_reached,  # noqa: E402
                     nodes_summary)

OPENING = ["e2e4", "e7e5", "g1f3", "b8c6", "f1b5", "a7a6", "b5a4", "g8f6", "e1g1", "f8e7"]


def start_engine(program, weights, threads, log=None):
    engine = EngineProcess(program, ["--weights=" + weights, "--backend=blas",
                                     "--threads=%d" % threads]
                           + (["--logfile=" + log] if log else []))
    engine.send("uci")
    engine.read_until(r"^uciok$", 60)
    engine.send("setoption name MoveOverheadMs value 10")
    engine.round_trip(120)
    return engine


def tiny(args):
    engine = start_engine(args.program, args.weights, args.threads)
    engine.send("ucinewgame", "position startpos")
    # Loads the network and warms it up, as a GUI's first move would.
    engine.search("go nodes 50", 120)
    over, worst, count, nodes = 0, float("-inf"), 0, []
    for rounds in range(args.rounds):
        for clock in (100, 50, 20):
            for inc in (0, 10):
                for togo in (False, True):
                    moves = OPENING[:(count % len(OPENING)) + 1]
                    side = "wtime" if len(moves) % 2 == 0 else "btime"
                    inc_name = "winc" if side == "wtime" else "binc"
                    go = "go %s %d" % (side, clock)
                    if inc:
                        go += " %s %d" % (inc_name, inc)
                    if togo:
                        go += " movestogo 1"
                    engine.send("position startpos moves " + " ".join(moves))
                    lines, best, seconds = engine.search(go, 30)
                    nodes.append(nodes_reached(lines))
                    count += 1
                    if not best.startswith("bestmove "):
                        raise AssertionError("%s: %s" % (go, best))
                    late = seconds * 1000 - clock
                    worst = max(worst, late)
                    if late > 0:
                        over += 1
                        print("over: %s took %.1f ms" % (go, seconds * 1000))
    engine.send("quit")
    engine.close()
    print("tiny clocks: %d of %d commands over the clock; worst margin %+.1f ms"
          % (over, count, worst))
    print(nodes_summary(nodes))
    return over


class Opponent:
    """Stockfish, or a second engine like the first (whose games last long enough for both
    clocks to run low), playing its moves with its own clock."""

    def __init__(self, args):
        if args.opponent == "self":
            self.proc = start_engine(args.program, args.weights, args.threads)
        else:
            self.proc = EngineProcess(STOCKFISH)
            self.proc.send("uci")
            self.proc.read_until(r"^uciok$")
            self.proc.send("setoption name Threads value 1", "setoption name Hash value 16",
                           "setoption name Move Overhead value 10")
            self.proc.round_trip()

    def move(self, moves, clocks, inc_ms):
        self.proc.send("position startpos moves " + " ".join(moves) if moves
                       else "position startpos")
        _, best, seconds = self.proc.search("go wtime %d btime %d winc %d binc %d"
                                            % (clocks[0], clocks[1], inc_ms, inc_ms), 600)
        return best.split()[1], seconds

    def close(self):
        self.proc.send("quit")
        self.proc.close()


def play_game(engine, opponent, oracle, args, engine_white, lowest, nodes):
    """`lowest` keeps the least time (ms) that the engine's clocks held after one of its moves,
    which says how close to a loss the games came; `nodes` gets the nodes of each of its
    moves' searches."""
    base_ms, inc_ms = [int(float(x) * 1000) for x in args.tc.split("+")]
    clocks = [base_ms, base_ms]  # white, black
    moves = []
    engine.send("ucinewgame")
    engine.round_trip(60)
    pondering = None  # the ponder move the engine is thinking on
    for ply in range(args.max_plies):
        if not oracle.legal_moves(START_FEN, moves):
            return "end", ply
        white = ply % 2 == 0
        side = 0 if white else 1
        if white == engine_white:
            go = "wtime %d btime %d winc %d binc %d" % (clocks[0], clocks[1], inc_ms, inc_ms)
            if pondering is not None and pondering[0] == moves[-1]:
                sent = engine.send("ponderhit")
                lines, at = engine.read_until(r"^bestmove ", 600)
                best, seconds = lines[-1], at - sent
                nodes.append(nodes_reached(lines))
            else:
                if pondering is not None:
                    engine.send("stop")
                    engine.read_until(r"^bestmove ", 600)
                engine.send("position startpos moves " + " ".join(moves) if moves
                            else "position startpos")
                lines, best, seconds = engine.search("go " + go, 600)
                nodes.append(nodes_reached(lines))
            pondering = None
            words = best.split()
            move = words[1]
            clocks[side] -= int(seconds * 1000)
            lowest[0] = min(lowest[0], clocks[side])
            if clocks[side] < 0:
                return "engine lost on time (%.0f ms move)" % (seconds * 1000), ply
            clocks[side] += inc_ms
            if args.ponder and "ponder" in words and len(words) > 3:
                pondering = (words[3],)
                engine.send("position startpos moves " + " ".join(moves + [move, words[3]]),
                            "go ponder wtime %d btime %d winc %d binc %d"
                            % (clocks[0], clocks[1], inc_ms, inc_ms))
        else:
            move, seconds = opponent.move(moves, clocks, inc_ms)
            clocks[side] -= int(seconds * 1000)
            if args.opponent == "self":
                lowest[0] = min(lowest[0], clocks[side])
            if clocks[side] < 0:
                return "opponent lost on time (%.0f ms move)" % (seconds * 1000), ply
            clocks[side] += inc_ms
        if move not in oracle.legal_moves(START_FEN, moves):
            raise AssertionError("illegal move %s after %s" % (move, moves))
        moves.append(move)
    if pondering is not None:
        engine.send("stop")
        engine.read_until(r"^bestmove ", 600)
    return "move limit", args.max_plies


def games(args):
    engine = start_engine(args.program, args.weights, args.threads, args.log)
    if args.ponder:
        engine.send("setoption name Ponder value true")
    opponent = Opponent(args)
    oracle = Stockfish()
    losses = 0
    lowest = [float("inf")]
    nodes = []
    for game in range(args.games):
        result, plies = play_game(engine, opponent, oracle, args, game % 2 == 0, lowest, nodes)
        print("game %d (engine %s): %s after %d plies"
              % (game + 1, "white" if game % 2 == 0 else "black", result, plies))
        losses += result.startswith("engine lost on time")
        # Against itself, the other side's clock is the engine's too.
        losses += args.opponent == "self" and result.startswith("opponent lost on time")
    engine.send("quit")
    engine.close()
    opponent.close()
    oracle.close()
    print("games: %d time losses in %d games at %s, threads %d, ponder %s"
          % (losses, args.games, args.tc, args.threads, "on" if args.ponder else "off"))
    print("lowest clock after an engine move: %.0f ms" % lowest[0])
    print(nodes_summary(nodes))
    return losses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("tiny", "games"))
    parser.add_argument("program")
    parser.add_argument("weights")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--tc", default="2+0.02")
    parser.add_argument("--ponder", action="store_true")
    parser.add_argument("--games", type=int, default=2)
    parser.add_argument("--max-plies", type=int, default=160)
    parser.add_argument("--log", help="the (first) engine's log file")
    parser.add_argument("--opponent", choices=("stockfish", "self"), default="stockfish")
    args = parser.parse_args()
    failures = tiny(args) if args.mode == "tiny" else games(args)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
