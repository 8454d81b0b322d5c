#!/usr/bin/env python3
"""Host commands while the search's network evaluates a batch that takes seconds.

Usage: long_batch_test.py <path-to-vardel> <build-dir>
A generated 192x10 network on one search thread with 1024-position batches. A new engine gathers
the batches on which it judges the backend's price as large as the options and the tree allow:
once the tree has a few hundred nodes, such a batch keeps the worker's evaluation busy for
seconds (with the backend's cancel wiring taken out, every test here fails). "position",
"ucinewgame", "go" and "ponderhit" must not wait for it. The deadlines are far below one such
batch, and far above what the commands take once they do not wait.
"""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uci_gui import (EngineProcess, Stockfish, field, sanitized_build,  # noqa: E402
                     scratch_dir)

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None
BUILD_DIR = sys.argv[2] if len(sys.argv) > 2 else "."


SANITIZED = sanitized_build(BUILD_DIR)
# The engine answers in milliseconds once it gives up the batch; the batch itself lasts
# seconds, and longer on a loaded machine.
DEADLINE = 0.5
CLOCKS = "wtime 2000 btime 2000 winc 20 binc 20"


@unittest.skipIf(SANITIZED, "a sanitized build takes minutes for one such batch")
class LongBatch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = scratch_dir("vardel-long-batch-")
        cls.weights = os.path.join(cls.directory, "net.pb")
        subprocess.run([os.path.join(BUILD_DIR, "weightsgen"), "--out=" + cls.weights,
                        "--filters=192", "--blocks=10", "--se=48"], check=True)
        cls.stockfish = Stockfish()

    @classmethod
    def tearDownClass(cls):
        cls.stockfish.close()
        shutil.rmtree(cls.directory)

    def setUp(self):
        self.engine = EngineProcess(VARDEL, ["--weights=" + self.weights, "--backend=blas",
                                             "--threads=1", "--minibatch-size=1024",
                                             "--max-collision-events=65536"])
        self.engine.send("uci")
        self.engine.read_until(r"^uciok$", timeout=60)
        # The network is loaded here, not while a command is timed.
        self.engine.round_trip(timeout=120)

    def tearDown(self):
        self.engine.send("quit")
        self.assertEqual(self.engine.close(timeout=30), 0)

    def start_long_batch(self, *commands):
        """Sends the commands that start a search and returns once its second batch, the long
        one, has been gathered and is being evaluated."""
        self.engine.send(*commands)
        # The first batches are small: the tree is too small for more than a few hundred
        # positions without collisions. Past 200 nodes, the worker is quiet only while it
        # evaluates a batch of several hundred.
        lines = []
        while True:
            seen, _ = self.engine.read_until(r"^info .* nodes ([2-9]\d\d|\d{4,}) ",
                                             timeout=60)
            lines += seen
            reports = self.engine.silent_for(0.3)
            lines += reports
            if not reports:
                break
        self.assertFalse(any(line.startswith("bestmove") for line in lines), lines)

    def assert_ready_within_deadline(self, *commands):
        sent = self.engine.send(*commands, "isready")
        lines, at = self.engine.read_until(r"^readyok$", timeout=60)
        self.assertLess(at - sent, DEADLINE, "%s waited for the batch" % (commands,))
        return lines[:-1]

    def assert_legal(self, bestmove_line, moves):
        move = field(bestmove_line, "bestmove")
        self.assertIn(move, self.stockfish.legal_moves(
            "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", moves))

    def test_position_and_ucinewgame_do_not_wait(self):
        for commands in (("position startpos moves e2e4",), ("ucinewgame",)):
            with self.subTest(commands=commands):
                self.start_long_batch("position startpos", "go infinite")
                # The dropped search was never stopped: it gives no answer.
                lines = self.assert_ready_within_deadline(*commands)
                self.assertFalse(any(line.startswith("bestmove") for line in lines), lines)
        # The engine plays on: one answer per "go", a legal move.
        lines, bestmove, _ = self.engine.search("go nodes 3", timeout=60)
        self.assertFalse(any(line.startswith("bestmove") for line in lines), lines)
        self.assert_legal(bestmove, [])
        self.assertEqual(self.engine.silent_for(0.2), [])

    def test_go_after_an_answer_does_not_wait(self):
        # "stop" answers at once while the batch goes on; the next "go" replaces the search.
        self.start_long_batch("position startpos moves e2e4", "go infinite")
        sent = self.engine.send("stop")
        _, at = self.engine.read_until(r"^bestmove ", timeout=60)
        self.assertLess(at - sent, DEADLINE)
        self.engine.send("position startpos moves e2e4 e7e5")
        sent = self.engine.send("go " + CLOCKS, "isready")
        lines, at = self.engine.read_until(r"^readyok$", timeout=60)
        self.assertLess(at - sent, DEADLINE)
        self.assertFalse(any(line.startswith("bestmove") for line in lines), lines)
        lines, _ = self.engine.read_until(r"^bestmove ", timeout=60)
        self.assert_legal(lines[-1], ["e2e4", "e7e5"])
        self.assertEqual(self.engine.silent_for(0.2), [])

    def test_ponderhit_answers_within_the_clock(self):
        self.start_long_batch("position startpos moves e2e4 e7e5", "go ponder " + CLOCKS)
        sent = self.engine.send("ponderhit")
        lines, at = self.engine.read_until(r"^bestmove ", timeout=60)
        # The move may take well under a second of the two on the clock; waiting out the
        # ponder search's batch would take several.
        self.assertLess(at - sent, 2 * DEADLINE)
        self.assert_legal(lines[-1], ["e2e4", "e7e5"])
        self.assertEqual(sum(line.startswith("bestmove") for line in lines), 1)
        self.assertEqual(self.engine.silent_for(0.2), [])


if __name__ == "__main__":
    if VARDEL is None:
        sys.exit("usage: long_batch_test.py <path-to-vardel> <build-dir>")
    unittest.main(argv=sys.argv[:1], verbosity=2)
