#!/usr/bin/env python3
"""Checks from an engine log that a GUI played the engine's moves: each move the GUI then made
on its board is the bestmove answering the engine's last "go" (or "ponderhit"), never the
bestmove of a ponder search that it had stopped.

Usage: uci_log_check.py LOG...
A LOG is a vardel --logfile, or a conversation taken from one (lines "TIME >> command" and
"TIME << reply"). The next "position" after a "go" must continue the game from that go's
position with the engine's answer: as "position ... moves ... ANSWER ..." or as a FEN one
legal move past it (GUIs that send the board as a FEN after the other side moved). Also
flagged: a "readyok" written before the bestmove of a search stopped before its "isready", a
"go" sent while an earlier search still runs unstopped, a "position" sent before the answer
came, a clock below zero in a "go". Exit status 1 when anything is flagged. Needs
python-chess, found at ../shared/vendor/python-chess beside the project or on PYTHONPATH.
"""

import collections
import os
import re
import sys

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.normpath(os.path.join(PROJECT, "..", "shared", "vendor",
                                                 "python-chess")))
import chess  # noqa: E402

LINE = re.compile(r"(\d\d:\d\d:\d\d\.\d+).*?\s(>>|<<) (.*)$")


def key(board):
    return (board.board_fen(), board.turn, board.clean_castling_rights(),
            board.ep_square if board.has_legal_en_passant() else None)


class Go:
    def __init__(self, where, board, words):
        self.where = where
        self.board = board
        self.ponder = "ponder" in words
        self.infinite = "infinite" in words
        self.stopped = False
        self.answer = None  # (where, move text)


class Checker:
    def __init__(self, name):
        self.name = name
        self.board = chess.Board()
        self.chess960 = False
        self.searches = collections.deque()  # sent "go"s not yet answered, oldest first
        self.to_play = None  # the go whose answer the GUI must play next
        self.stale = []  # answers of stopped ponder searches
        self.last_answer = None  # the search that answered last
        self.readies = collections.deque()  # per unanswered isready: the searches stopped then
        self.problems = []
        self.notes = []
        self.moves_checked = 0
        self.ponderhits = 0
        self.ponder_misses = 0
        self.stale_illegal = 0  # stopped ponder searches answering a move of another position

    def flag(self, where, text):
        self.problems.append("%s: %s" % (where, text))

    def read(self, lines):
        for number, line in enumerate(lines, 1):
            match = LINE.search(line)
            if not match:
                continue
            at, direction, text = match.groups()
            where = "%s:%d (%s)" % (self.name, number, at)
            words = text.split()
            if not words:
                continue
            if direction == ">>":
                self.command(where, words)
            elif words[0] == "bestmove":
                self.bestmove(where, words)
            elif words[0] == "readyok" and self.readies:
                stopped = [s for s in self.readies.popleft() if s.answer is None]
                if stopped:
                    self.flag(where, "readyok before the bestmove of the search of %s, stopped "
                              "before that isready" % stopped[0].where)
        if self.to_play and self.to_play.answer is None:
            self.notes.append("%s: the last go was never answered" % self.to_play.where)

    def command(self, where, words):
        name = words[0]
        if name in ("uci", "ucinewgame", "quit"):
            self.to_play = None
        elif name == "setoption" and "UCI_Chess960" in words:
            self.chess960 = words[-1].lower() == "true"
        elif name == "position":
            board = self.position(where, words)
            if board is not None:
                if self.to_play is not None:
                    self.check_played(where, self.to_play, board)
                    self.to_play = None
                self.board = board
        elif name == "go":
            go = Go(where, self.board.copy(), words)
            running = [s for s in self.searches if not s.stopped]
            if running:
                self.flag(where, "go while the search of %s runs unstopped" % running[0].where)
            for clock in ("wtime", "btime"):
                if clock in words and int(words[words.index(clock) + 1]) < 0:
                    self.flag(where, "a clock below zero: %s" % " ".join(words))
                    break
            self.searches.append(go)
            # Nothing to play from a position without moves; GUIs may stop such a search.
            if not go.ponder and not go.infinite and any(go.board.legal_moves):
                self.to_play = go
        elif name == "ponderhit":
            pondering = [s for s in self.searches if s.ponder and not s.stopped]
            if pondering:
                pondering[0].ponder = False
                self.to_play = pondering[0]
                self.ponderhits += 1
        elif name == "isready":
            self.readies.append([s for s in self.searches if s.stopped])
        elif name == "stop":
            for search in self.searches:
                if search.ponder and not search.stopped:
                    self.ponder_misses += 1
                search.stopped = True

    def bestmove(self, where, words):
        if not self.searches:
            self.flag(where, "bestmove %s without a search" % words[1:2])
            return
        go = self.searches.popleft()
        go.answer = (where, words[1] if len(words) > 1 else "")
        self.last_answer = go
        if go.ponder:
            if go.stopped:
                self.stale.append(go)
                if self.move(go.board, go.answer[1]) is None:
                    self.stale_illegal += 1
            else:
                self.flag(where, "bestmove while pondering, before stop or ponderhit")
        elif go.answer[1] != "0000" and self.move(go.board, go.answer[1]) is None:
            self.flag(where, "bestmove %s is not legal in the position of %s"
                      % (go.answer[1], go.where))

    def position(self, where, words):
        try:
            if words[1] == "startpos":
                board, rest = chess.Board(chess960=self.chess960), words[2:]
            elif words[1] == "fen":
                end = words.index("moves") if "moves" in words else len(words)
                board = chess.Board(" ".join(words[2:end]), chess960=self.chess960)
                rest = words[end:]
            else:
                raise ValueError("no startpos or fen")
            for text in rest[1:]:
                move = self.move(board, text)
                if move is None:
                    raise ValueError("illegal move %s" % text)
                board.push(move)
            return board
        except (ValueError, IndexError) as error:
            self.flag(where, "unreadable position (%s): %s" % (error, " ".join(words)))
            return None

    @staticmethod
    def move(board, text):
        """The legal move that `text` names in UCI notation (Chess960 or not), else None."""
        try:
            return board.parse_uci(text)
        except ValueError:
            return None

    def check_played(self, where, go, board):
        if go.answer is None:
            self.flag(where, "the GUI moved on (%s) before the engine answered the go of %s%s"
                      % (self.played(go.board, board) or "no move found", go.where,
                         self.last_read()))
            return
        answer = go.answer[1]
        self.moves_checked += 1
        if answer == "0000":
            return
        move = self.move(go.board, answer)
        if move is not None and self.descends(board, self.after(go.board, move)):
            return
        self.flag(where, "the GUI played %s, not the engine's answer %s (%s) to the go of %s%s"
                  % (self.played(go.board, board) or "something else", answer, go.answer[0],
                     go.where, self.last_read()))

    def last_read(self):
        """Which answer the GUI may have taken instead: a stopped ponder search's."""
        last = self.last_answer
        if last is None or last not in self.stale:
            return ""
        return ("; the last bestmove before it was %s (%s), the answer of the ponder search of "
                "%s, which had been stopped" % (last.answer[1], last.answer[0], last.where))

    @staticmethod
    def after(board, move):
        child = board.copy(stack=False)
        child.push(move)
        return child

    def descends(self, board, ancestor):
        """Whether `board`'s game passes through `ancestor` or starts one move after it."""
        target = key(ancestor)
        children = {key(self.after(ancestor, m)) for m in ancestor.legal_moves}
        replay = board.copy()
        while True:
            if key(replay) == target:
                return True
            if not replay.move_stack:
                return key(replay) in children
            replay.pop()

    def played(self, before, board):
        for move in before.legal_moves:
            if self.descends(board, self.after(before, move)):
                return move.uci()
        return None

    def report(self):
        print("%s: %d engine moves checked, %d ponderhits, %d stopped ponder searches, "
              "%d problems" % (self.name, self.moves_checked, self.ponderhits,
                               self.ponder_misses, len(self.problems)))
        if self.stale_illegal:
            self.notes.append("%d stopped ponder searches answered a move that is not legal in "
                              "the position pondered on (a GUI drops these answers)"
                              % self.stale_illegal)
        for line in self.problems + self.notes:
            print("  " + line)


def main(paths):
    if not paths:
        print(__doc__.strip())
        return 2
    failed = False
    for path in paths:
        checker = Checker(os.path.basename(path))
        with open(path, errors="replace") as log:
            checker.read(log)
        checker.report()
        failed = failed or bool(checker.problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
