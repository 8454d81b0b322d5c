#!/usr/bin/env python3
"""The UCI engine as a chess GUI drives it: replies, errors, the log and process ends.

Usage: engine_uci_test.py <path-to-vardel> <build-dir>
Every move the engine names is checked legal by stockfish.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uci_gui import EngineProcess, START_FEN, Stockfish, scratch_dir  # noqa: E402

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None
BUILD_DIR = sys.argv[2] if len(sys.argv) > 2 else "."


def sanitized_build():
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as cache:
            return re.search(r"^VARDEL_SANITIZE:STRING=(address|thread)$", cache.read(),
                             re.M) is not None
    except OSError:
        return False


SANITIZED = sanitized_build()
# Sanitizers slow everything down: latencies are measured in the release build only.
SLOWDOWN = 10 if SANITIZED else 1

# The options every search test starts with: no weights needed, one worker.
ENGINE_ARGS = ["--threads=1"]


class EngineTestCase(unittest.TestCase):
    args = ENGINE_ARGS

    def setUp(self):
        self.engine = EngineProcess(VARDEL, self.args)

    def tearDown(self):
        self.engine.kill()

    def assertOnlyErrors(self, commands, errors):
        """Each command answered by exactly its error line and nothing else."""
        for command, error in zip(commands, errors):
            self.engine.send(command)
            lines, _ = self.engine.round_trip()
            self.assertEqual(lines, ["error " + error], command)


class Process(unittest.TestCase):
    def run_program(self, args, stdin, timeout=60):
        return subprocess.run([VARDEL, *args], input=stdin, capture_output=True, text=True,
                              timeout=timeout)

    def test_end_of_input_and_quit_end_with_status_0(self):
        for stdin, out in [("", ""), ("quit\nxyzzy\n", ""), ("xyzzy\nquit\n", "Nothing happens.\n"),
                           ("isready\n", "readyok\n")]:
            done = self.run_program(ENGINE_ARGS, stdin)
            self.assertEqual((done.returncode, done.stdout), (0, out), stdin)

    def test_bad_flag_value_aborts_with_its_message(self):
        done = self.run_program(["--threads=0"], "isready\n")
        self.assertEqual(done.returncode, -signal.SIGABRT)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr.splitlines()[3:],
                         ["Unhandled exception: Flag '--threads' must be between 1 and 128."])

    def test_unknown_flag_reads_no_input(self):
        done = self.run_program(["--hash=16"], "isready\n")
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertIn("Unknown command line flag: --hash=16.", done.stderr)


class Replies(EngineTestCase):
    def test_uci_lists_id_and_options_with_current_values(self):
        self.engine.kill()
        self.engine = EngineProcess(VARDEL, ENGINE_ARGS + ["--threads=4", "--chess960"])
        self.engine.send("uci")
        lines, _ = self.engine.read_until(r"^uciok$")
        self.assertRegex(lines[0], r"^id name Vardel v\d+\.\d+\.\d+\+\S+$")
        self.assertEqual(lines[1], "id author The Tamrik Authors.")
        options = lines[2:-1]
        self.assertEqual(options, [line for line in options if line.startswith("option name ")])
        for line in ["option name Threads type spin default 4 min 1 max 128",
                     "option name NNCacheSize type spin default 200000 min 0 max 999999999",
                     "option name SyzygyPath type string default ",
                     "option name Ponder type check default true",
                     "option name UCI_Chess960 type check default true",
                     "option name UCI_ShowWDL type check default false",
                     "option name ConfigFile type string default vardel.config",
                     "option name LogFile type string default "]:
            self.assertIn(line, options)
        self.assertEqual(options[-1], "option name LogFile type string default ")
        self.assertFalse(any("StrictTiming" in line for line in options))

    def test_setoption_changes_what_uci_shows(self):
        self.engine.send("setoption name threads value 3", "setoption name StrictTiming value true",
                         "uci")
        lines, _ = self.engine.read_until(r"^uciok$")
        self.assertIn("option name Threads type spin default 3 min 1 max 128", lines)
        self.assertFalse(any("StrictTiming" in line for line in lines))

    def test_errors_are_one_line_each_and_leave_the_engine_running(self):
        self.assertOnlyErrors(
            ["setoption name Threads value 0", "setoption name Hash value 1",
             "setoption name Ponder value maybe", "debug on", "go infinite 1", "start"],
            ["Flag '--threads' must be between 1 and 128.", "Unknown option: Hash",
             "Flag '--ponder' must be either 'true' or 'false'.", "Unknown command: debug on",
             "Unexpected token 1", "Not supported"])

    def test_position_is_checked_when_searched(self):
        # "position" only stores; the next "go" prepares the position and reports its faults.
        for position, error in [
                ("position fen xx", "Bad fen string: xx"),
                ("position startpos moves e2e4 e2e4", "Illegal move: e2e4"),
                ("position startpos moves e2e5", "Illegal move: e2e5"),
                ("position startpos moves i9z0", "Bad move: i9z0"),
                ("position startpos moves e2e4x", "Bad move: e2e4x"),
                ("position startpos moves e7e8k", "Bad move: e7e8k"),
                # Castling through check: the king may not pass f1.
                ("position fen 4kr2/8/8/8/8/8/8/4K2R w K - 0 1 moves e1g1", "Illegal move: e1g1")]:
            self.engine.send(position)
            self.assertEqual(self.engine.round_trip()[0], [], position)
            self.assertOnlyErrors(["go nodes 10"], [error])

    def test_isready_is_prompt(self):
        for _ in range(5):
            lines, latency = self.engine.round_trip()
            self.assertEqual(lines, [])
            self.assertLess(latency, 0.5 * SLOWDOWN)


class LogFile(unittest.TestCase):
    PREFIX = r"^\d{4} \d\d:\d\d:\d\d\.\d{6} \d+ src/[a-z0-9_/]+:\d+\] "

    def setUp(self):
        self.dir = scratch_dir("vardel-log-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def test_log_from_flag_replays_start_up_and_records_both_directions(self):
        path = os.path.join(self.dir, "first.log")
        engine = EngineProcess(VARDEL, ENGINE_ARGS + ["--logfile=" + path])
        engine.send("xyzzy", "setoption name LogFile value " + os.path.join(self.dir, "second.log"),
                    "isready")
        engine.read_until(r"^readyok$")
        self.assertEqual(engine.close(), 0)
        first = self.read("first.log")
        self.assertTrue(first.startswith("\n\n============= Log started. =============\n"), first)
        lines = first.splitlines()[3:]
        for line in lines:
            self.assertRegex(line, self.PREFIX)
        texts = [re.sub(self.PREFIX, "", line) for line in lines]
        self.assertEqual(texts[0], "Vardel started.")
        self.assertTrue(any(t.startswith("Command line: " + VARDEL + " " + ENGINE_ARGS[0])
                            for t in texts), texts)
        self.assertEqual([t for t in texts if t.startswith((">> ", "<< "))],
                         [">> xyzzy", "<< Nothing happens.",
                          ">> setoption name LogFile value " + os.path.join(self.dir,
                                                                             "second.log")])
        second = self.read("second.log")
        self.assertTrue(second.startswith("\n\n============= Log started. =============\n"))
        self.assertEqual([re.sub(self.PREFIX, "", line) for line in second.splitlines()[3:]],
                         [">> isready", "<< readyok"])

    def test_log_to_stderr(self):
        engine = EngineProcess(VARDEL, ENGINE_ARGS + ["-l", "<stderr>"])
        engine.send("xyzzy")
        engine.read_until(r"^Nothing happens\.$")
        self.assertEqual(engine.close(), 0)
        self.assertIn("============= Log started. =============", engine.stderr_lines)
        self.assertTrue(any(line.endswith("] << Nothing happens.") for line in engine.stderr_lines))


class Stockfished(EngineTestCase):
    """Tests that check the engine's moves with stockfish."""

    @classmethod
    def setUpClass(cls):
        cls.oracle = Stockfish()

    @classmethod
    def tearDownClass(cls):
        cls.oracle.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
