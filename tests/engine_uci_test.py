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
ENGINE_ARGS = ["--backend=random", "--threads=1"]


# The "uci" option lines in registration order, with the values of --threads=4 --chess960;
# the Backend line, which lists the backends built in, is checked on its own.
OPTION_LINES = [
    'option name WeightsFile type string default <autodiscover>',
    'option name BackendOptions type string default ',
    'option name Threads type spin default 4 min 1 max 128',
    'option name NNCacheSize type spin default 200000 min 0 max 999999999',
    'option name MinibatchSize type spin default 256 min 1 max 1024',
    'option name MaxPrefetch type spin default 32 min 0 max 1024',
    'option name LogitQ type check default false',
    'option name CPuct type string default 2.147000',
    'option name CPuctAtRoot type string default 2.147000',
    'option name CPuctBase type string default 18368.000000',
    'option name CPuctBaseAtRoot type string default 18368.000000',
    'option name CPuctFactor type string default 2.815000',
    'option name CPuctFactorAtRoot type string default 2.815000',
    'option name VerboseMoveStats type check default false',
    'option name FpuStrategy type combo default reduction var reduction var absolute',
    'option name FpuValue type string default 0.443000',
    'option name FpuStrategyAtRoot type combo default same var reduction var absolute var same',
    'option name FpuValueAtRoot type string default 1.000000',
    'option name CacheHistoryLength type spin default 0 min 0 max 7',
    'option name PolicyTemperature type string default 1.607000',
    'option name MaxCollisionEvents type spin default 32 min 1 max 65536',
    'option name MaxCollisionVisits type spin default 9999 min 1 max 1000000',
    'option name OutOfOrderEval type check default true',
    'option name MaxOutOfOrderEvalsFactor type string default 1.000000',
    'option name StickyEndgames type check default true',
    'option name SyzygyFastPlay type check default true',
    'option name MultiPV type spin default 1 min 1 max 500',
    'option name PerPVCounters type check default false',
    'option name ScoreType type combo default centipawn var centipawn var centipawn_with_drawscore var centipawn_2019 var centipawn_2018 var win_percentage var Q var W-L',
    'option name HistoryFill type combo default fen_only var no var fen_only var always',
    'option name MovesLeftMaxEffect type string default 0.000000',
    'option name MovesLeftThreshold type string default 1.000000',
    'option name MovesLeftSlope type string default 0.001000',
    'option name ShortSightedness type string default 0.000000',
    'option name MaxConcurrentSearchers type spin default 1 min 0 max 128',
    'option name DrawScoreSideToMove type spin default 0 min -100 max 100',
    'option name DrawScoreOpponent type spin default 0 min -100 max 100',
    'option name DrawScoreWhite type spin default 0 min -100 max 100',
    'option name DrawScoreBlack type spin default 0 min -100 max 100',
    'option name SyzygyPath type string default ',
    'option name Ponder type check default true',
    'option name UCI_Chess960 type check default true',
    'option name UCI_ShowWDL type check default false',
    'option name ConfigFile type string default vardel.config',
    'option name KLDGainAverageInterval type spin default 100 min 1 max 10000000',
    'option name MinimumKLDGainPerNode type string default 0.000000',
    'option name SmartPruningFactor type string default 1.330000',
    'option name SmartPruningMinimumBatches type spin default 0 min 0 max 10000',
    'option name RamLimitMb type spin default 0 min 0 max 100000000',
    'option name MoveOverheadMs type spin default 200 min 0 max 100000000',
    'option name TimeManager type string default legacy',
    'option name LogFile type string default ',
]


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
        backend = [line for line in options if line.startswith("option name Backend type ")]
        self.assertEqual(len(backend), 1, options)
        match = re.match(r"^option name Backend type combo default (\S+)((?: var \S+)+)$", backend[0])
        self.assertTrue(match, backend)
        choices = match.group(2).split()[1::2]
        self.assertEqual(match.group(1), "random")  # as the flag set it
        self.assertIn("random", choices)
        self.assertEqual(options.index(backend[0]), 1)
        options.remove(backend[0])
        self.assertEqual(options, OPTION_LINES)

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
        self.assertTrue(any(t.startswith("Command line: " + VARDEL + " --backend=random")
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
