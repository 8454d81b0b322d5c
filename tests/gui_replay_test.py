#!/usr/bin/env python3
"""Whole conversations of real chess GUIs with the engine, replayed over the pipes.

Usage: gui_replay_test.py <path-to-vardel> <build-dir>

Each recording (../shared/testdata/gui-conversations beside the repository, or the directory in
the environment variable VARDEL_GUI_CONVERSATIONS) is one GUI's side of the protocol, with the
time of every line. The replay sends the GUI's commands as recorded and waits where the GUI
waited. The engine's answers are then read the way these GUIs read them: in the order of the
commands that asked for them. A "stop" makes the stopped search's "bestmove" the next answer,
so a host that takes the first "bestmove" after "readyok" as the answer to its next "go" (as
Scid does after a ponder miss) must find exactly that; every "bestmove" must be a legal move of
the position of its "go" (stockfish decides), and "bestmove 0000" is right only where no move is.

Clocks and move times are scaled down tenfold, so that a game takes seconds; on a position
without a legal move they are scaled up a hundredfold instead, so that a "go" that used its
budget could never pass for one that was answered at once.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uci_gui import EngineProcess, Stockfish, sanitized_build  # noqa: E402

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None
BUILD_DIR = sys.argv[2] if len(sys.argv) > 2 else "."
CONVERSATIONS = os.environ.get("VARDEL_GUI_CONVERSATIONS", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "testdata",
    "gui-conversations"))
SLOWDOWN = 10 if sanitized_build(BUILD_DIR) else 1
ENGINE_ARGS = ["--backend=random", "--threads=2"]
START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
TIME_WORDS = ("wtime", "btime", "winc", "binc", "movetime")
# What the replay waits at most between two commands where the GUI waited longer (pondering, a
# player's move): the answers' order does not depend on it.
LONGEST_PAUSE = 0.15
# A "go" on a finished position is answered at once; this only turns a search that runs to its
# (hundredfold) budget into a failure.
FINISHED_DEADLINE = 20.0
# Commands recorded closer together than this were written together.
TOGETHER = 0.005


class Line:
    def __init__(self, at, sent, text):
        self.at, self.sent, self.text = at, sent, text


def read_conversation(path):
    """The sessions of a recording (each begins with "uci" and runs one engine process), as
    lists of Lines."""
    sessions = []
    with open(path) as f:
        for raw in f:
            match = re.match(r"^(\d\d):(\d\d):(\d\d\.\d+) (>>|<<) ?(.*)$", raw.rstrip("\n"))
            if not match:
                continue
            hours, minutes, seconds, direction, text = match.groups()
            line = Line(int(hours) * 3600 + int(minutes) * 60 + float(seconds), direction == ">>",
                        text)
            if line.sent and line.text.split()[:1] == ["uci"]:
                sessions.append([])
            if sessions:
                sessions[-1].append(line)
    return sessions


def scaled_go(command, factor):
    words = command.split()
    for i, word in enumerate(words[:-1]):
        if word in TIME_WORDS:
            words[i + 1] = str(int(int(words[i + 1]) * factor))
    return " ".join(words)


def parse_position(command):
    words = command.split()
    moves = words[words.index("moves") + 1:] if "moves" in words else []
    if words[1] == "startpos":
        return START_FEN, moves
    end = words.index("moves") if "moves" in words else len(words)
    return " ".join(words[2:end]) or START_FEN, moves


class Replay:
    """One session replayed: the answers owed, in the order of the commands that owe them."""

    def __init__(self, test, stockfish, session):
        self.test, self.stockfish, self.session = test, stockfish, session
        self.engine = EngineProcess(VARDEL, ENGINE_ARGS)
        self.owed = []
        self.position = (START_FEN, [])
        self.checked_moves = 0
        self.finished_gos = []
        self.unsent = []
        self.unsent_gos = []

    def owe(self, kind, detail=None):
        self.owed.append((kind, detail))

    def settle(self, timeout=60):
        """Reads the engine's lines until every owed answer has come, each where it is owed."""
        while self.owed:
            kind, detail = self.owed.pop(0)
            while True:
                at, line = self.engine.read_line(timeout * SLOWDOWN)
                self.test.assertIsNotNone(line, "output ended; owed %s" % kind)
                if line.startswith("info") or (kind == "uciok" and line.startswith(("id ",
                                                                                    "option "))):
                    continue
                break
            if kind == "bestmove":
                self.test.assertTrue(line.startswith("bestmove "),
                                     "%r where the bestmove of %r is owed" % (line, detail[0]))
                self.check_bestmove(line, detail, at)
            else:
                self.test.assertEqual(line, detail if kind == "error" else kind)

    def check_bestmove(self, line, detail, at):
        go, (fen, moves), sent = detail
        legal = self.stockfish.legal_moves(fen, moves)
        words = line.split()
        if not legal:
            self.test.assertEqual(words[1], "0000", go)
            self.finished_gos.append(at - sent)
            self.test.assertLess(at - sent, FINISHED_DEADLINE, go)
            return
        self.test.assertIn(words[1], legal, "%s after %s" % (go, " ".join(moves)))
        if "ponder" in words:
            self.test.assertIn(words[3], self.stockfish.legal_moves(fen, moves + [words[1]]))
        self.checked_moves += 1

    def run(self):
        lines = self.session
        sent = [i for i, line in enumerate(lines) if line.sent]
        for number, index in enumerate(sent):
            command = lines[index].text
            after = sent[number + 1] if number + 1 < len(sent) else len(lines)
            replies = [line.text for line in lines[index + 1:after]]
            word = command.split()[0]
            if word == "quit":
                break
            if word == "go":
                self.go(command)
            else:
                self.unsent.append(command)
            if word == "uci":
                self.owe("uciok")
            elif word == "isready":
                self.owe("readyok")
            elif word == "position":
                self.position = parse_position(command)
            elif word == "setoption":
                for reply in replies:
                    if reply.startswith("error "):
                        self.owe("error", reply)
            if word in ("uci", "isready") or (word == "go" and self.waits_for_answer(
                    command, replies, lines[after].text if after < len(lines) else "")):
                self.flush()
                self.settle()
            pause = lines[after].at - lines[index].at if after < len(lines) else 0
            # Commands that the GUI sent back to back reach the engine together, as they did.
            if pause > TOGETHER:
                self.flush()
                time.sleep(min(pause, LONGEST_PAUSE))
        self.unsent.append("quit")
        self.flush()
        self.settle()
        self.test.assertEqual(self.engine.close(timeout=30 * SLOWDOWN), 0)
        reports = [line for line in self.engine.stderr_lines if "Sanitizer" in line]
        self.test.assertEqual(reports, [])

    def waits_for_answer(self, command, replies, next_command):
        """Whether the GUI waits for the answer of this "go" before its next command: when it
        got it in the recording, and when it would have got it from an engine that answers in
        order (the recording may hold what a GUI did with a wrong answer). Otherwise the "go"
        is held, or "stop" comes next; either way each "go" owes exactly one "bestmove"."""
        words = command.split()
        held = "ponder" in words or "infinite" in words
        if held:
            self.test.assertEqual(next_command.split()[:1], ["stop"], command)
        return (any(reply.startswith("bestmove") for reply in replies) or
                (not held and next_command.split()[:1] != ["stop"]))

    def go(self, command):
        fen, moves = self.position
        words = command.split()
        if "ponder" in words and moves:
            moves = moves[:-1]
        held = "ponder" in words or "infinite" in words
        finished = not self.stockfish.legal_moves(fen, moves)
        scaled = scaled_go(command, 100 if finished and not held else 0.1)
        self.unsent.append(scaled)
        # The time it was sent is filled in when it is.
        detail = [scaled, (fen, moves), None]
        self.owe("bestmove", detail)
        self.unsent_gos.append(detail)

    def flush(self):
        if not self.unsent:
            return
        sent = self.engine.send(*self.unsent)
        for go in self.unsent_gos:
            go[2] = sent
        self.unsent, self.unsent_gos = [], []


class GuiReplay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stockfish = Stockfish()

    @classmethod
    def tearDownClass(cls):
        cls.stockfish.close()

    def replay(self, name):
        path = os.path.join(CONVERSATIONS, name)
        if not os.path.exists(path):
            self.skipTest("no recording at " + path)
        moves, finished = 0, []
        for session in read_conversation(path):
            replay = Replay(self, self.stockfish, session)
            try:
                replay.run()
            finally:
                replay.engine.kill()
            moves += replay.checked_moves
            finished += replay.finished_gos
        return moves, finished

    # On a ponder miss Scid sends "stop" and "isready" and takes the first "bestmove" after
    # "readyok" for the answer to its next "go".
    def test_scid_ponder_game(self):
        moves, _ = self.replay("scid-ponder-game.txt")
        self.assertGreater(moves, 5)

    # Both end their games with a "go" on the mated position.
    def test_gnome_chess_game(self):
        moves, finished = self.replay("gnome-chess-game.txt")
        self.assertGreater(moves, 20)
        self.assertEqual(len(finished), 1)

    def test_pychess_engine_match(self):
        moves, finished = self.replay("pychess-engine-match.txt")
        self.assertGreater(moves, 20)
        self.assertEqual(len(finished), 2)

    def test_chessx_game_and_analysis(self):
        self.assertGreater(self.replay("chessx-game-and-analysis.txt")[0], 20)

    def test_xboard_polyglot_game(self):
        self.assertGreater(self.replay("xboard-polyglot-game.txt")[0], 20)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
