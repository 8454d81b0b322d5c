#!/usr/bin/env python3
"""The engine behind a third-party UCI client: polyglot's xboard adapter and its epd-test.

Usage: polyglot_test.py <path-to-vardel> <build-dir>
A short game over polyglot's xboard side, pondering on, with every engine move checked legal by
stockfish; and mate-in-one positions that the engine must solve.
"""

import os
import random
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uci_gui import EngineProcess, START_FEN, Stockfish, scratch_dir  # noqa: E402

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None
POLYGLOT = "/usr/games/polyglot"
ENGINE_ARGS = "--backend=random --threads=2"

# Mate in one for the side to move, each confirmed by stockfish ("score mate 1").
MATES_IN_ONE = """\
r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - bm Qxf7#; id "scholar";
6k1/5ppp/8/8/8/8/5PPP/R5K1 w - - bm Ra8#; id "back rank";
r5k1/5ppp/8/8/8/8/5PPP/6K1 b - - bm Ra1#; id "back rank black";
7k/P7/6K1/8/8/8/8/8 w - - bm a8=Q# a8=R#; id "promotion";
"""


class Polyglot(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir("vardel-polyglot-")
        self.log = os.path.join(self.dir, "polyglot.log")
        self.ini = os.path.join(self.dir, "engine.ini")
        self.write_ini(ENGINE_ARGS)

    def write_ini(self, engine_args):
        with open(self.ini, "w") as ini:
            ini.write("[PolyGlot]\nEngineCommand = %s %s\nEngineDir = %s\nLog = true\n"
                      "LogFile = %s\n[Engine]\n" % (VARDEL, engine_args, self.dir, self.log))

    def tearDown(self):
        # polyglot logs the engine's standard error too: sanitizer builds report there.
        if os.path.exists(self.log):
            with open(self.log) as log:
                self.assertNotIn("Sanitizer", log.read())
        shutil.rmtree(self.dir)

    def engine_lines(self):
        """What polyglot sent to the engine and what it read back, in order."""
        with open(self.log) as log:
            return [match.groups() for match in
                    re.finditer(r"Adapter->Engine: (.*)|Engine->Adapter: (.*)", log.read())]

    def test_game_over_xboard_with_pondering(self):
        oracle = Stockfish()
        rng = random.Random(16)
        xboard = EngineProcess(POLYGLOT, [self.ini])
        try:
            # polyglot starts the engine and finishes "uci" before it answers the feature list.
            xboard.send("xboard", "protover 2")
            xboard.read_until(r"^feature .*done=1", timeout=60)
            xboard.send("new", "st 1", "hard", "post")
            played = []
            for _ in range(6):
                legal = sorted(oracle.legal_moves(START_FEN, played))
                played.append(rng.choice(legal))
                xboard.send("usermove " + played[-1])
                lines, _ = xboard.read_until(r"^(move |resign|Illegal|Error|tellusererror)",
                                             timeout=60)
                reply = lines[-1]
                self.assertTrue(reply.startswith("move "), lines)
                move = reply.split()[1]
                self.assertIn(move, oracle.legal_moves(START_FEN, played), played)
                played.append(move)
            xboard.send("quit")
            self.assertEqual(xboard.close(), 0)
        finally:
            xboard.kill()
            oracle.close()
        sent = [to_engine for to_engine, _ in self.engine_lines() if to_engine]
        read = [from_engine for _, from_engine in self.engine_lines() if from_engine]
        searches = [line for line in sent if line.startswith("go ")]
        self.assertTrue(any(" ponder" in line for line in searches), sent)
        self.assertFalse([line for line in read if line.startswith("error")], read)
        # Each answered search gives one bestmove; a ponder miss ends with "stop" and its
        # bestmove, a hit continues the same search after "ponderhit" without a new "go".
        self.assertEqual(len([line for line in read if line.startswith("bestmove ")]),
                         len(searches), (sent, read))

    def test_epd_mates_in_one(self):
        epd = os.path.join(self.dir, "mates.epd")
        with open(epd, "w") as f:
            f.write(MATES_IN_ONE)
        # polyglot keeps the pv of the deepest line; the average depth may fall once a mate
        # shortens the lines, so equal priors let the mates show from the first iteration.
        self.write_ini(ENGINE_ARGS + " --backend-opts=uniform=true")
        done = subprocess.run([POLYGLOT, self.ini, "epd-test", "-epd", epd, "-max-time", "3",
                               "-min-time", "1"], capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        results = re.findall(r'^ *\d+: "([^"]+)" +(OK|FAIL)', done.stdout, re.M)
        self.assertEqual(results, [("scholar", "OK"), ("back rank", "OK"),
                                   ("back rank black", "OK"), ("promotion", "OK")], done.stdout)
        self.assertIn("score=4/4", done.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
