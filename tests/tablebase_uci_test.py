#!/usr/bin/env python3
"""The engine with "SyzygyPath" set: its moves keep the tables' value and it converts a win.

Usage: tablebase_uci_test.py <path-to-vardel> <build-dir>
Every value is libfathom's, an independent prober, called through ctypes; stockfish plays the
moves onto the board.
"""

import ctypes
import ctypes.util
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uci_gui import EngineProcess, Stockfish, field  # noqa: E402

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None
TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "syzygy")

LOSS, BLESSED_LOSS, DRAW, CURSED_WIN, WIN = range(5)
FAILED = 0xFFFFFFFF


def load_fathom():
    name = ctypes.util.find_library("fathom")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.tb_init.argtypes = [ctypes.c_char_p]
    lib.tb_init.restype = ctypes.c_bool
    lib.tb_probe_wdl_impl.argtypes = [ctypes.c_uint64] * 8 + [ctypes.c_uint, ctypes.c_bool]
    lib.tb_probe_wdl_impl.restype = ctypes.c_uint
    return lib


FATHOM = load_fathom()


def fathom_wdl(fen):
    """The outcome for the side to move; the position must have no castling right."""
    placement, turn, castling, ep = fen.split()[:4]
    assert castling == "-", fen
    white = black = 0
    kinds = {"k": 0, "q": 0, "r": 0, "b": 0, "n": 0, "p": 0}
    for row, text in enumerate(placement.split("/")):
        file = 0
        for c in text:
            if c.isdigit():
                file += int(c)
                continue
            bit = 1 << ((7 - row) * 8 + file)
            if c.isupper():
                white |= bit
            else:
                black |= bit
            kinds[c.lower()] |= bit
            file += 1
    ep_square = 0 if ep == "-" else (ord(ep[0]) - ord("a")) + 8 * (int(ep[1]) - 1)
    result = FATHOM.tb_probe_wdl_impl(white, black, kinds["k"], kinds["q"], kinds["r"],
                                      kinds["b"], kinds["n"], kinds["p"], ep_square, turn == "w")
    assert result != FAILED, fen
    return result


class Board(Stockfish):
    """Stockfish as the board: the FEN after some moves."""

    def fen_after(self, fen, moves):
        self._write("position fen %s moves %s" % (fen, " ".join(moves)))
        self._write("d")
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("stockfish ended")
            match = re.match(r"^Fen: (.*)$", line.strip())
            if match:
                fen = match.group(1)
            if line.startswith("Checkers:"):
                return fen


@unittest.skipUnless(FATHOM is not None and os.path.isdir(TABLES), "no libfathom or no tables")
class TablebasePlay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert FATHOM.tb_init(TABLES.encode())
        cls.board = Board()

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def setUp(self):
        self.engine = EngineProcess(VARDEL, ["--backend=random", "--threads=2"])
        self.engine.send("setoption name SyzygyPath value " + TABLES)

    def tearDown(self):
        try:
            status = self.engine.close(timeout=60)
        finally:
            self.engine.kill()
        reports = [line for line in self.engine.stderr_lines if "Sanitizer" in line]
        self.assertEqual((status, reports), (0, []), "\n".join(self.engine.stderr_lines[-40:]))

    def play(self, fen, go="go nodes 200"):
        """The engine's move, its FEN after it and the tbhits of its last info line."""
        self.engine.send("position fen " + fen)
        infos, bestmove, _ = self.engine.search(go)
        words = bestmove.split()
        self.assertEqual(words[0], "bestmove", bestmove)
        self.assertIn(words[1], self.board.legal_moves(fen), (fen, bestmove))
        hits = [int(field(info, "tbhits")) for info in infos if field(info, "tbhits")]
        return words[1], self.board.fen_after(fen, [words[1]]), max(hits, default=-1)

    def test_moves_keep_the_value_and_count_tbhits(self):
        cases = [
            ("KQvK", "8/8/8/4k3/8/8/8/KQ6 w - - 0 1", WIN),
            ("KRvK, black wins", "8/8/8/8/3K4/8/8/r2k4 b - - 0 1", WIN),
            ("KRvK with a rook to lose", "8/8/8/8/2k5/8/3R4/3K4 w - - 0 1", WIN),
            ("KPvK must push", "8/8/8/8/8/1k6/3P4/3K4 w - - 0 1", WIN),
            ("KPvK draw", "8/8/8/8/8/2k5/2P5/2K5 w - - 0 1", DRAW),
            ("KRvKR draw with a trade", "8/8/8/3k4/3r4/8/3R4/3K4 w - - 0 1", DRAW),
            ("KPvKP en passant", "8/8/8/8/1pP5/8/8/K2k4 b - c3 0 1", None),
            ("KQvKR late in the 50 moves", "8/8/8/3k4/3r4/8/8/KQ6 w - - 70 80", None),
        ]
        for name, fen, expected in cases:
            with self.subTest(name):
                value = fathom_wdl(fen)
                if expected is not None:
                    self.assertEqual(value, expected)
                move, after, hits = self.play(fen)
                self.assertEqual(fathom_wdl(after), 4 - value, (fen, move))
                self.assertGreater(hits, 0)

    def test_a_won_position_is_converted_to_mate(self):
        fen = "8/8/8/4k3/8/8/8/KQ6 w - - 0 1"
        for ply in range(60):
            legal = self.board.legal_moves(fen)
            if not legal:
                break
            value = fathom_wdl(fen)
            self.assertEqual(value, WIN if ply % 2 == 0 else LOSS, fen)
            move, fen, _ = self.play(fen, "go nodes 100")
        else:
            self.fail("no mate within 60 plies")
        self.assertEqual(ply % 2, 1, "the winner was mated")
        self.assertEqual(fathom_wdl(fen), LOSS)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
