#!/usr/bin/env python3
"""Input that must neither block nor exhaust the engine: FIFOs where files are expected, lines
without end, and bad values in the configuration file and the opening book.

Usage: hostile_input_test.py <path-to-vardel> <build-dir>
"""

import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uci_gui import EngineProcess, scratch_dir  # noqa: E402

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None
ENGINE_ARGS = ["--backend=random", "--threads=1"]
# Above the engine's limit for one line of input.
LONG_LINE_BYTES = 5 << 20


class ScratchTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir("vardel-hostile-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def fifo(self, name):
        path = self.path(name)
        os.mkfifo(path)
        return path

    def run_program(self, args, stdin="", timeout=60):
        return subprocess.run([VARDEL, *args], input=stdin, capture_output=True, text=True,
                              timeout=timeout)


class Uci(ScratchTestCase):
    def setUp(self):
        super().setUp()
        self.engine = EngineProcess(VARDEL, ENGINE_ARGS)

    def tearDown(self):
        self.engine.kill()
        super().tearDown()

    def test_fifo_weights_are_an_error_not_a_hang(self):
        fifo = self.fifo("f.pb")
        self.engine.send("setoption name Backend value blas",
                         "setoption name WeightsFile value " + fifo, "position startpos")
        _, reply, _ = self.engine.search("go nodes 5", timeout=30)
        self.assertEqual(reply, "error Cannot read weights from " + fifo)
        # The refused "go" is still answered, so that no host waits for a move; "isready" tries
        # the set-up again.
        self.assertEqual(self.engine.round_trip()[0],
                         ["bestmove 0000", "error Cannot read weights from " + fifo])

    def test_fifo_table_is_no_table(self):
        self.fifo("KQvK.rtbw")
        self.engine.send("setoption name SyzygyPath value " + self.dir, "position startpos")
        _, reply, _ = self.engine.search("go nodes 5", timeout=30)
        self.assertTrue(reply.startswith("bestmove "), reply)

    def test_over_long_line_is_answered_and_dropped(self):
        for line in ("isready" + "a" * LONG_LINE_BYTES, "position startpos moves " +
                     "e2e4 " * (LONG_LINE_BYTES // 5)):
            self.engine.send(line)
            lines, _ = self.engine.round_trip()
            self.assertEqual(lines, ["error Line too long: more than 4194304 bytes; ignored."])
        # The dropped "position" set nothing: the search starts from the initial position.
        _, reply, _ = self.engine.search("go nodes 5")
        self.assertRegex(reply, r"^bestmove [a-h][27][a-h][34] ")
        self.assertEqual(self.engine.close(), 0)

    def test_over_long_last_line_ends_like_input(self):
        self.engine.proc.stdin.write("isready" + "a" * LONG_LINE_BYTES)
        self.engine.proc.stdin.close()
        lines, _ = self.engine.read_until(r"^error ")
        self.assertEqual(lines, ["error Line too long: more than 4194304 bytes; ignored."])
        self.assertEqual(self.engine.proc.wait(timeout=30), 0)


class ConfigFile(ScratchTestCase):
    def config_flag(self, text, name="bad.config"):
        with open(self.path(name), "wb") as config:
            config.write(text)
        # The name is taken below the program's directory.
        return "--config=" + os.path.relpath(self.path(name), os.path.dirname(VARDEL))

    def test_bad_values_exit_1_with_their_message(self):
        for text, message in [
                (b"threads=0\n", "Flag '--threads' must be between 1 and 128."),
                (b"ponder=maybe\n", "Flag '--ponder' must be either 'true' or 'false'."),
                (b"threads=2\nponder\0\n", " holds a NUL byte.")]:
            done = self.run_program([self.config_flag(text)], "isready\n")
            self.assertEqual((done.returncode, done.stdout), (1, ""), text)
            self.assertIn(message, done.stderr, text)
            self.assertNotIn("Unhandled exception", done.stderr, text)

    def test_fifo_as_named_file_is_not_waited_for(self):
        fifo = self.fifo("fifo.config")
        done = self.run_program(["--config=" + os.path.relpath(fifo, os.path.dirname(VARDEL))],
                                "isready\n", timeout=30)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertIn("Could not open configuration file: ", done.stderr)


class OpeningBook(ScratchTestCase):
    def selfplay(self, *flags):
        return self.run_program(["selfplay", "--backend=random", "--visits=2", "--games=1",
                                 "--parallelism=1", *flags])

    def book(self, text):
        with open(self.path("book.pgn"), "w") as book:
            book.write(text)
        return self.path("book.pgn")

    def test_errors_exit_1_naming_file_line_and_token(self):
        book = self.book("[Event \"x\"]\n\n1. e4 e5\n2. Nf9 *\n")
        done = self.selfplay("--openings-pgn=" + book)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(book + " line 4, token 'Nf9': Opening book move seems illegal.",
                      done.stderr.splitlines())

    def test_variations_are_skipped(self):
        book = self.book("1. e4 ( 1. d4 ) e5 *\n")
        done = self.selfplay("--openings-pgn=" + book)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"gameready .* moves e2e4 e7e5 ")

    def test_devices_and_fifos_are_no_books(self):
        for path in ("/dev/zero", self.fifo("book.pgn")):
            done = self.selfplay("--openings-pgn=" + path)
            self.assertEqual(done.returncode, 1, path)
            self.assertIn("No openings found in " + path, done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
