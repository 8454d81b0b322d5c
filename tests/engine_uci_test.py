#!/usr/bin/env python3
"""The UCI engine as a chess GUI drives it: replies, errors, the log and process ends.

Usage: engine_uci_test.py <path-to-vardel> <build-dir>
Every move the engine names is checked legal by stockfish.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uci_gui import (EngineProcess, START_FEN, Stockfish, field, pv_of,  # noqa: E402
                     sanitized_build, scratch_dir)

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None
BUILD_DIR = sys.argv[2] if len(sys.argv) > 2 else "."


SANITIZED = sanitized_build(BUILD_DIR)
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
        # Every session ends cleanly: status 0 and, in sanitizer builds, no report.
        try:
            status = self.engine.close(timeout=30 * SLOWDOWN)
        finally:
            self.engine.kill()
        reports = [line for line in self.engine.stderr_lines if "Sanitizer" in line]
        self.assertEqual((status, reports), (0, []), "\n".join(self.engine.stderr_lines[-40:]))

    def assertOnlyErrors(self, commands, errors, running_search=False, pending=False):
        """Each command answered by exactly its error line and nothing else; a "go" (or the
        "ponderhit" that replaces a ponder search) also by the "bestmove" of no move that its
        host waits for. With `running_search`, the "info" lines a search still running sends
        before the command replaces it are left out. With `pending`, the failed set-up is still
        pending, and the "isready" that ends each round tries it again."""
        for command, error in zip(commands, errors):
            self.engine.send(command)
            lines, _ = self.engine.round_trip()
            if running_search:
                lines = [line for line in lines if not line.startswith("info ")]
            want = ["error " + error]
            if command.split()[0] in ("go", "ponderhit"):
                want.append("bestmove 0000")
            if pending:
                want.append("error " + error)
            self.assertEqual(lines, want, command)


class Process(unittest.TestCase):
    def run_program(self, args, stdin, timeout=60):
        return subprocess.run([VARDEL, *args], input=stdin, capture_output=True, text=True,
                              timeout=timeout)

    def test_end_of_input_and_quit_end_with_status_0(self):
        for stdin, out in [("", ""), ("quit\nxyzzy\n", ""), ("xyzzy\nquit\n", "Nothing happens.\n"),
                           ("isready\n", "readyok\n")]:
            done = self.run_program(ENGINE_ARGS, stdin)
            self.assertEqual((done.returncode, done.stdout), (0, out), stdin)

    def test_bad_flag_value_exits_1_with_its_message(self):
        done = self.run_program(["--threads=0"], "isready\n")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr.splitlines()[3:],
                         ["Flag '--threads' must be between 1 and 128."])

    def test_a_reply_that_cannot_be_written_ends_the_engine_with_status_1(self):
        reason = {"Broken pipe", "No space left on device"}
        # Nobody reads the replies any more: a running infinite search must not go on for ever.
        engine = EngineProcess(VARDEL, ENGINE_ARGS + ["--threads=2"])
        try:
            engine.send("go infinite")
            engine.read_until(r"^info ")
            engine.proc.stdout.close()
            self.assertEqual(engine.proc.wait(timeout=30 * SLOWDOWN), 1)
            engine.kill()
            self.assertIn(engine.stderr_lines[-1], ["Cannot write to standard output: %s; exiting."
                                                    % r for r in reason])
        finally:
            engine.kill()
        # A full device, for a command's reply and for a search's lines, with input still open.
        for command in ["uci", "isready", "go infinite"]:
            with open("/dev/full", "w") as full:
                proc = subprocess.Popen([VARDEL, *ENGINE_ARGS], stdin=subprocess.PIPE,
                                        stdout=full, stderr=subprocess.PIPE, text=True)
                try:
                    proc.stdin.write(command + "\n")
                    proc.stdin.flush()
                    self.assertEqual(proc.wait(timeout=30 * SLOWDOWN), 1, command)
                    self.assertEqual(proc.stderr.read().splitlines()[-1],
                                     "Cannot write to standard output: No space left on device; "
                                     "exiting.", command)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                    proc.wait()
                    proc.stdin.close()
                    proc.stderr.close()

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
        # A "go" that cannot even be read still gets its one "bestmove".
        self.assertOnlyErrors(["go wtime x", "go mate", "go mate 0", "go frobnicate"],
                              ["invalid value x", "expected value after mate",
                               "out of range value 0", "Unexpected token: frobnicate"])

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
        # "isready" opens the network before it answers.
        self.assertEqual([re.sub(self.PREFIX, "", line) for line in second.splitlines()[3:]],
                         [">> isready", "Network weights file not found.",
                          "Creating backend [random]...", "<< readyok"])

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

    def assertSearchLegal(self, fen, played, infos, bestmove, chess960=False):
        """bestmove, its ponder move and every pv are legal after `played`."""
        words = bestmove.split()
        self.assertEqual(words[0], "bestmove", bestmove)
        line = [words[1]] + ([words[3]] if len(words) > 3 and words[2] == "ponder" else [])
        self.assertTrue(self.oracle.is_legal_line(fen, played, line, chess960), (played, bestmove))
        for info in infos:
            self.assertTrue(info.startswith("info"), info)
            pv = pv_of(info)
            self.assertTrue(self.oracle.is_legal_line(fen, played, pv[:4], chess960),
                            (played, info))

    def assertNoMoreAnswers(self, seconds=0.3):
        self.assertEqual([line for line in self.engine.silent_for(seconds)
                          if line.startswith("bestmove")], [])



class Searching(Stockfished):
    def test_each_limit_answers_once_with_legal_moves(self):
        played = ["e2e4", "c7c5", "g1f3"]
        for go in ["go nodes 300", "go movetime 400", "go depth 2", "go wtime 3000 btime 3000",
                   "go wtime 2000 btime 2500 winc 100 binc 100 movestogo 5",
                   "go searchmoves d7d6 b8c6 nodes 200"]:
            self.engine.send("position startpos moves " + " ".join(played))
            infos, bestmove, _ = self.engine.search(go)
            self.assertSearchLegal(START_FEN, played, infos, bestmove)
            if "searchmoves" in go:
                self.assertIn(bestmove.split()[1], ["d7d6", "b8c6"])
            self.assertTrue(infos, go)
            self.assertNoMoreAnswers()

    def test_go_without_position_searches_the_start_position(self):
        infos, bestmove, _ = self.engine.search("go nodes 100")
        self.assertSearchLegal(START_FEN, [], infos, bestmove)
        # A second "go" without a position searches the same head again.
        infos, bestmove, _ = self.engine.search("go nodes 200")
        self.assertSearchLegal(START_FEN, [], infos, bestmove)

    def test_infinite_answers_only_after_stop(self):
        self.engine.send("position startpos moves d2d4", "go infinite")
        self.assertNoMoreAnswers(1.0)
        latencies = [self.engine.round_trip()[1] for _ in range(10)]
        sent = self.engine.send("stop")
        lines, at = self.engine.read_until(r"^bestmove ")
        self.assertSearchLegal(START_FEN, ["d2d4"], lines[:-1], lines[-1])
        self.engine.send("stop")
        self.assertNoMoreAnswers()
        # Measured, not judged: the figures depend on the machine's load.
        print("\n  isready during search: max %.1f ms of 10; stop to bestmove: %.1f ms"
              % (1000 * max(latencies), 1000 * (at - sent)), file=sys.stderr)
        self.assertLess(max(latencies), 2.0 * SLOWDOWN)
        self.assertLess(at - sent, 2.0 * SLOWDOWN)

    def test_position_newgame_and_go_during_a_search_give_no_answer(self):
        for interrupt in ["position startpos moves e2e4", "ucinewgame", "go infinite"]:
            self.engine.send("go infinite")
            self.engine.silent_for(0.2)
            self.engine.send(interrupt)
            self.assertEqual([line for line in self.engine.round_trip()[0]
                              if line.startswith("bestmove")], [], interrupt)
        self.engine.send("stop")
        lines, _ = self.engine.read_until(r"^bestmove ")
        self.assertNoMoreAnswers()
        infos, bestmove, _ = self.engine.search("go nodes 100")
        self.assertSearchLegal(START_FEN, [], infos, bestmove)

    def test_ponder_then_ponderhit(self):
        played = ["e2e4", "e7e5"]
        self.engine.send("position startpos moves e2e4 e7e5", "go ponder movetime 600")
        infos = self.engine.silent_for(1.0)
        self.assertFalse([line for line in infos if line.startswith("bestmove")], infos)
        # The search runs after e2e4; its lines are shown as after the ponder move e7e5.
        for info in infos:
            pv = pv_of(info)
            self.assertTrue(self.oracle.is_legal_line(START_FEN, played, pv[:4]), info)
        self.engine.send("ponderhit")
        lines, _ = self.engine.read_until(r"^bestmove ")
        self.assertSearchLegal(START_FEN, played, lines[:-1], lines[-1])
        self.assertNoMoreAnswers()

    def test_ponder_then_stop_answers_in_the_position_before_the_ponder_move(self):
        self.engine.send("position startpos moves e2e4 e7e5", "go ponder")
        self.engine.silent_for(0.3)
        self.engine.send("stop")
        lines, _ = self.engine.read_until(r"^bestmove ")
        self.assertSearchLegal(START_FEN, ["e2e4"], [], lines[-1])
        # No ponder search runs any more: "ponderhit" is ignored.
        self.engine.send("ponderhit")
        self.assertEqual(self.engine.round_trip()[0], [])

    def test_ponderhit_without_a_ponder_search_is_ignored(self):
        self.engine.send("ponderhit")
        self.assertEqual(self.engine.round_trip()[0], [])
        self.engine.search("go nodes 50")
        self.engine.send("ponderhit")
        self.assertEqual(self.engine.round_trip()[0], [])

    def test_castling_for_both_colours_in_both_notations(self):
        white = "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4"
        black = "rnbqk2r/pppp1ppp/5n2/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 5 4"
        for chess960, fen, searchmove, want in [
                (False, white, "e1g1", "e1g1"), (False, black, "e8g8", "e8g8"),
                (True, white, "e1h1", "e1h1"), (True, white, "e1g1", "e1h1"),
                (True, black, "e8h8", "e8h8")]:
            self.engine.send("setoption name UCI_Chess960 value %s" % str(chess960).lower(),
                             "position fen " + fen)
            infos, bestmove, _ = self.engine.search("go nodes 200 searchmoves " + searchmove)
            self.assertEqual(bestmove.split()[1], want, (chess960, fen))
            self.assertSearchLegal(fen, [], infos, bestmove, chess960)

    def test_illegal_search_moves_are_dropped(self):
        # Only illegal ones: every legal move is searched. Mixed: only the legal ones.
        for searchmoves, allowed in [("e2e5 e7e5", None), ("e2e5 g1f3", {"g1f3"})]:
            self.engine.send("position startpos")
            infos, bestmove, _ = self.engine.search("go nodes 100 searchmoves " + searchmoves)
            self.assertSearchLegal(START_FEN, [], infos, bestmove)
            if allowed:
                self.assertIn(bestmove.split()[1], allowed)

    def test_errors_at_go_answer_no_move(self):
        for position, go, error in [
                ("position startpos moves e2e4 e7e5 g1f3", "go ponder searchmoves x",
                 "Bad move: x"),
                ("position startpos moves e2e4 e7e6 e1e3", "go ponder", "Illegal move: e1e3"),
                ("position startpos moves e2e4 e7e5 g1f3", "go ponder", None)]:
            if error is None:
                # The position is sound again: the search runs, and answers after "stop".
                self.engine.send(position, go)
                self.assertNoMoreAnswers()
                self.engine.send("stop")
                self.engine.read_until(r"^bestmove ")
                continue
            self.engine.send(position)
            self.assertOnlyErrors([go], [error])
            self.assertNoMoreAnswers()
        infos, bestmove, _ = self.engine.search("go nodes 50")
        self.assertSearchLegal(START_FEN, ["e2e4", "e7e5", "g1f3"], infos, bestmove)

    def test_a_ponderhit_that_cannot_search_answers_the_ponder_search(self):
        self.engine.send("position startpos moves e2e4 e7e5", "go ponder")
        self.engine.silent_for(0.2)
        self.engine.send("setoption name DrawScoreSideToMove value 60",
                         "setoption name DrawScoreWhite value 60")
        self.assertOnlyErrors(["ponderhit"], [DRAW_SCORE_ERROR], running_search=True)
        self.engine.send("stop")
        self.assertNoMoreAnswers()

    def test_a_stop_is_answered_before_the_next_command_replaces_the_search(self):
        # "stop" and the next command in one write, as a host sends them after a ponder miss,
        # so that the search has hardly begun; each "stop" gets exactly one legal "bestmove".
        self.engine.kill()
        self.engine = EngineProcess(VARDEL, ENGINE_ARGS + ["--threads=2"])
        for following in ["position startpos moves e2e4", "ucinewgame", "go nodes 1"]:
            for _ in range(5):
                self.engine.send("position startpos", "go infinite", "stop", following)
                # A following "go" answers too, after the stopped search.
                wanted = 2 if following.startswith("go") else 1
                answers = []
                for _ in range(wanted):
                    answers.append(self.engine.read_until(r"^bestmove ")[0][-1])
                for answer in answers:
                    self.assertSearchLegal(START_FEN, [], [], answer)
                self.assertNoMoreAnswers(0.1)
        # And when input ends right after the "stop".
        for _ in range(10):
            done = subprocess.run([VARDEL, *ENGINE_ARGS, "--threads=2"],
                                  input="go infinite\nstop\n", capture_output=True, text=True,
                                  timeout=60 * SLOWDOWN)
            answers = [line for line in done.stdout.splitlines() if line.startswith("bestmove")]
            self.assertEqual((done.returncode, len(answers)), (0, 1), done.stdout)
            self.assertSearchLegal(START_FEN, [], [], answers[0])

    def test_wdl_only_when_asked(self):
        infos, _, _ = self.engine.search("go nodes 100")
        self.assertFalse([line for line in infos if " wdl " in line], infos)
        self.engine.send("setoption name UCI_ShowWDL value true")
        infos, _, _ = self.engine.search("go nodes 100")
        self.assertTrue(infos)
        for info in infos:
            self.assertRegex(info, r" wdl \d+ \d+ \d+ ")

    def test_quit_and_end_of_input_during_a_search(self):
        for ending in ["quit", None]:
            engine = EngineProcess(VARDEL, ENGINE_ARGS + ["--threads=2"])
            try:
                engine.send("go infinite")
                engine.silent_for(0.3)
                if ending:
                    engine.send(ending)
                self.assertEqual(engine.close(timeout=10 * SLOWDOWN), 0)
                rest = []
                while True:
                    _, line = engine.read_line(1)
                    if line is None:
                        break
                    rest.append(line)
                self.assertFalse([line for line in rest if line.startswith("bestmove")])
            finally:
                engine.kill()


class AnswerOrder(Stockfished):
    """Once "stop" is read, the stopped search's "bestmove" comes before any later reply: a
    host pairs answers with its commands in order."""
    args = ENGINE_ARGS + ["--threads=2"]

    def answers(self, count):
        """The next lines other than "info" until `count` of them have come."""
        lines = []
        while len(lines) < count:
            line = self.engine.read_line(30 * SLOWDOWN)[1]
            self.assertIsNotNone(line)
            if not line.startswith("info"):
                lines.append(line)
        return lines

    def test_stop_and_a_malformed_go_in_one_write(self):
        for run in range(10):
            self.engine.send("position startpos", "go infinite")
            time.sleep(0.05 + 0.005 * run)
            self.engine.send("stop", "go nodes abc")
            stopped, error, failed = self.answers(3)
            self.assertSearchLegal(START_FEN, [], [], stopped)
            self.assertEqual((error, failed), ("error invalid value abc", "bestmove 0000"))

    def test_ponder_miss_answers_stop_before_isready(self):
        # What Scid sends when the opponent did not play the ponder move.
        played = ["e2e4", "e7e5", "g1f3"]
        for run in range(10):
            self.engine.send("position startpos moves " + " ".join(played),
                             "go ponder wtime 20000 btime 20000 winc 1000 binc 1000")
            time.sleep(0.05 + 0.005 * run)
            # Not stopped: "isready" is answered while the search goes on.
            self.assertEqual([line for line in self.engine.round_trip()[0]
                              if not line.startswith("info")], [])
            self.engine.send("stop", "isready")
            stopped, ready = self.answers(2)
            self.assertSearchLegal(START_FEN, played[:-1], [], stopped)
            self.assertEqual(ready, "readyok")

    def test_a_malformed_ponderhit_answers_the_ponder_search(self):
        self.engine.send("position startpos moves e2e4 e7e5", "go ponder")
        self.engine.silent_for(0.2)
        self.assertOnlyErrors(["ponderhit now"], ["Unexpected token: now"], running_search=True)
        self.engine.send("stop")
        self.assertNoMoreAnswers()
        # Without a ponder search it is only an error.
        self.engine.send("ponderhit now")
        self.assertEqual(self.engine.round_trip()[0], ["error Unexpected token: now"])


class FinishedPositions(Stockfished):
    """A "go" on a position without a legal move is answered at once, whatever its limits; only
    "go infinite" and "go ponder" wait for "stop", as a host expects."""
    FENS = ["7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"]

    def test_every_limit_is_answered_with_no_move(self):
        for fen in self.FENS:
            self.assertEqual(self.oracle.legal_moves(fen), set())
            # Limits that would take minutes, or never end, if the engine searched on.
            for go in ["go depth 5", "go mate 3", "go nodes 2000000000", "go movetime 300000",
                       "go wtime 300000 btime 300000 winc 1000 binc 1000", "go"]:
                self.engine.send("position fen " + fen)
                infos, bestmove, _ = self.engine.search(go, timeout=20 * SLOWDOWN)
                self.assertEqual((infos, bestmove), ([], "bestmove 0000"), go)
            for go in ["go infinite", "go ponder"]:
                self.engine.send("position fen " + fen, go)
                self.assertNoMoreAnswers(0.5)
                self.engine.send("stop")
                self.assertEqual(self.engine.read_until(r"^bestmove ")[0], ["bestmove 0000"])


class Mates(Stockfished):
    args = ENGINE_ARGS + ["--backend-opts=uniform=true", "--smart-pruning-factor=0"]

    def stockfish_mate(self, fen, moves):
        """Stockfish's mate score for the side to move after `moves`; 0 when it is mated."""
        proc = self.oracle.proc
        self.oracle._write("position fen %s moves %s" % (fen, " ".join(moves)))
        self.oracle._write("go depth 12")
        score = None
        while True:
            line = proc.stdout.readline()
            self.assertTrue(line, "stockfish ended")
            match = re.search(r" score (mate|cp) (-?\d+)", line)
            if match:
                score = int(match.group(2)) if match.group(1) == "mate" else None
            if line.startswith("bestmove"):
                return 0 if line.split()[1] == "(none)" else score

    def test_go_mate_searches_until_a_mate_is_proven(self):
        for fen, moves in [
                ("r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4", 1),
                ("r2qkb1r/pp2nppp/3p4/2pNN1B1/2BnP3/3P4/PPP2PPP/R2bK2R w KQkq - 1 1", 2),
                ("r2qkb1r/pp2nppp/3p4/2pNN1B1/2BnP3/3P4/PPP2PPP/R2bK2R w KQkq - 1 1", 5)]:
            self.engine.send("position fen " + fen)
            infos, bestmove, _ = self.engine.search("go mate %d" % moves, timeout=120 * SLOWDOWN)
            mate = int(field(infos[-1], "mate"))
            self.assertTrue(1 <= mate <= moves, infos[-1])
            # Stockfish agrees: the move played leaves the opponent mated in at most mate - 1.
            after = self.stockfish_mate(fen, [bestmove.split()[1]])
            self.assertTrue(after is not None and -(mate - 1) <= after <= 0, (bestmove, after))

    def test_go_mate_without_a_mate_waits_for_stop_or_its_other_limits(self):
        self.engine.send("position startpos", "go mate 1")
        self.assertNoMoreAnswers(1.0)
        self.engine.send("stop")
        lines, _ = self.engine.read_until(r"^bestmove ")
        self.assertSearchLegal(START_FEN, [], lines[:-1], lines[-1])
        infos, bestmove, _ = self.engine.search("go mate 3 nodes 500")
        self.assertSearchLegal(START_FEN, [], infos, bestmove)
        self.assertNoMoreAnswers()

    def test_mate_in_one_is_reported_and_played(self):
        for fen, mate in [
                ("r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4", "h5f7"),
                ("r5k1/5ppp/8/8/8/8/5PPP/6K1 b - - 0 1", "a8a1")]:
            self.engine.send("position fen " + fen)
            infos, bestmove, _ = self.engine.search("go nodes 2000")
            self.assertEqual(bestmove.split()[1], mate, infos)
            self.assertIn(" score mate 1 ", infos[-1])


@unittest.skipIf(SANITIZED, "the clock is judged in the release build only")
class MoveClock(EngineTestCase):
    """The clock of a move starts at "position" or "isready"; generous tolerances."""
    args = ENGINE_ARGS + ["--smart-pruning-factor=0", "--move-overhead=200"]

    def timed(self, before_go):
        self.engine.send("position startpos")
        time.sleep(1.0)
        for command in before_go:
            self.engine.send(command)
            self.engine.round_trip()
        _, _, seconds = self.engine.search("go movetime 2000")
        return seconds

    def test_clock_starts_at_position(self):
        # The deadline is the move time less the overhead, counted from "position".
        self.assertTrue(0.7 < self.timed([]) < 1.7)

    def test_isready_restarts_the_clock(self):
        self.assertTrue(1.7 < self.timed(["isready"]) < 3.0)

    def test_strict_timing_starts_the_clock_at_go(self):
        self.engine.send("setoption name StrictTiming value true")
        self.engine.search("go nodes 10")  # takes the option
        self.assertTrue(1.7 < self.timed([]) < 3.0)


DRAW_SCORE_ERROR = "max{|sidetomove|+|opponent|} + max{|white|+|black|} draw score must be <= 100"


class TimePool(unittest.TestCase):
    """The legacy time manager's pool of spare time, read from its budget log lines."""
    BUDGET = re.compile(r"Budgeted time for the move: ([0-9.e+-]+)ms\(\+([0-9]+)ms to squander\)")

    def test_a_refused_go_takes_nothing_from_the_pool(self):
        engine = EngineProcess(VARDEL, ENGINE_ARGS + ["-l", "<stderr>"])
        try:
            clock = "go wtime 600000 btime 600000"
            engine.send("position startpos")
            # One node ends the search at once: nearly its whole budget goes to the pool.
            self.assertTrue(engine.search(clock + " nodes 1")[1].startswith("bestmove "))
            engine.send("position startpos moves e2e4 e7e5")
            engine.send(clock + " searchmoves x")
            engine.read_until(r"^error Bad move: x$")
            engine.round_trip()
            engine.send("position startpos moves e2e4 e7e5")
            self.assertTrue(engine.search(clock + " nodes 1")[1].startswith("bestmove "))
            status = engine.close()
        finally:
            engine.kill()
        self.assertEqual(status, 0)
        budgets = [(float(m.group(1)), int(m.group(2)))
                   for m in map(self.BUDGET.search, engine.stderr_lines) if m]
        (first_budget, first_squander), (_, last_squander) = budgets[0], budgets[-1]
        self.assertEqual(first_squander, 0)
        # With "immediate-use" 1 the next move squanders the whole pool: what the first search
        # left of its budget, less its few milliseconds.
        self.assertGreater(last_squander, 0.9 * first_budget, budgets)
        # The refused "go" never asked the time manager.
        self.assertEqual(len(budgets), 2, budgets)


class Configuration(EngineTestCase):
    def test_a_missing_network_is_reported_with_no_move(self):
        self.engine.kill()
        self.engine = EngineProcess(VARDEL, ["--backend=blas", "--weights="])
        self.assertOnlyErrors(["go", "go infinite"],
                              ["The blas backend requires a network file."] * 2, pending=True)

    def test_draw_scores_out_of_range_are_reported_with_no_move(self):
        self.engine.send("setoption name DrawScoreSideToMove value 60",
                         "setoption name DrawScoreBlack value -41")
        self.assertOnlyErrors(["go nodes 10"], [DRAW_SCORE_ERROR])
        self.engine.send("setoption name DrawScoreBlack value -40")
        self.assertEqual(self.engine.search("go nodes 10")[1].split()[0], "bestmove")

    def test_bad_time_manager_is_reported_at_every_go_until_mended(self):
        self.engine.kill()
        self.engine = EngineProcess(VARDEL, ENGINE_ARGS + ["--time-manager=bogus"])
        self.assertOnlyErrors(["go nodes 10", "go nodes 10"],
                              ["Unknown time manager: [bogus]"] * 2)
        self.engine.send("setoption name TimeManager value legacy(slowmover=1.5)")
        self.assertEqual(self.engine.search("go nodes 10")[1].split()[0], "bestmove")

    def test_bad_backend_options_are_reported_until_mended(self):
        self.engine.send("setoption name BackendOptions value bogus=1")
        self.assertOnlyErrors(["go nodes 10", "ucinewgame"],
                              ["Unknown integer option: random.bogus"] * 2, pending=True)
        self.engine.send("setoption name BackendOptions value uniform=true")
        self.assertEqual(self.engine.search("go nodes 10")[1].split()[0], "bestmove")

    def test_a_new_network_searches_afresh(self):
        """After a network change the search owes nothing to the old network's tree or cache:
        it equals a search of an engine that had the new network from the start."""
        def last_report(engine, commands):
            for command in commands:
                engine.send(command)
            infos, bestmove, _ = engine.search("go nodes 300")
            # Time and speed differ from run to run; the rest is deterministic on one thread.
            return re.sub(r" (time|nps) \d+", "", infos[-1]), bestmove

        args = ENGINE_ARGS + ["--smart-pruning-factor=0"]
        self.engine.kill()
        self.engine = EngineProcess(VARDEL, args)
        last_report(self.engine, ["position startpos moves e2e4"])
        changed = last_report(self.engine, ["setoption name BackendOptions value uniform=true",
                                            "position startpos moves e2e4"])
        fresh_engine = EngineProcess(VARDEL, args + ["--backend-opts=uniform=true"])
        try:
            fresh = last_report(fresh_engine, ["position startpos moves e2e4"])
            self.assertEqual(fresh_engine.close(), 0)
        finally:
            fresh_engine.kill()
        self.assertEqual(changed, fresh)

    def test_cache_larger_than_memory_is_refused(self):
        self.engine.send("setoption name NNCacheSize value 999999999")
        self.assertOnlyErrors(["go nodes 10"],
                              ["Not enough memory for an NN cache of 999999999 entries."],
                              pending=True)
        self.engine.send("setoption name NNCacheSize value 0")
        self.assertEqual(self.engine.search("go nodes 10")[1].split()[0], "bestmove")

    def test_ram_limit_counts_the_cache_that_the_engine_sizes(self):
        # 10 MB is less than the 200000-entry cache alone takes: the search stops at once.
        self.engine.send("setoption name RamLimitMb value 10")
        infos, bestmove, _ = self.engine.search("go nodes 1000000")
        self.assertEqual(bestmove.split()[0], "bestmove", infos)
        counts = [int(line.split(" nodes ")[1].split()[0]) for line in infos if " nodes " in line]
        self.assertLess(max(counts, default=0), 1000000)


TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "syzygy")


@unittest.skipUnless(os.path.isdir(TABLES), "no tablebase files")
class Tablebases(Stockfished):
    KQK = "8/8/8/4k3/8/8/8/KQ6 w - - 0 1"

    def test_tables_load_at_isready_and_stay_for_an_empty_path(self):
        self.engine.send("setoption name SyzygyPath value " + TABLES, "position fen " + self.KQK)
        self.assertEqual(self.engine.round_trip()[0], [])
        # Written before "readyok"; read by another thread.
        deadline = time.monotonic() + 10
        while ("Loading Syzygy tablebases from " + TABLES not in self.engine.stderr_lines and
               time.monotonic() < deadline):
            time.sleep(0.01)
        self.assertIn("Loading Syzygy tablebases from " + TABLES, self.engine.stderr_lines)
        infos, bestmove, _ = self.engine.search("go nodes 200")
        self.assertSearchLegal(self.KQK, [], infos, bestmove)
        self.assertIn("Loading Syzygy tablebases from " + TABLES, self.engine.stderr_lines)
        self.assertNotIn("Failed to load Syzygy tablebases!", self.engine.stderr_lines)
        self.engine.send("setoption name SyzygyPath value")
        infos, bestmove, _ = self.engine.search("go nodes 200")
        self.assertSearchLegal(self.KQK, [], infos, bestmove)
        self.assertEqual(len([line for line in self.engine.stderr_lines
                              if line.startswith("Loading Syzygy")]), 1)

    def test_directories_are_separated_by_colons(self):
        empty = scratch_dir("vardel-no-tables-")
        try:
            self.engine.send("setoption name SyzygyPath value %s:%s" % (empty, TABLES),
                             "position fen " + self.KQK)
            infos, bestmove, _ = self.engine.search("go nodes 100")
            self.assertSearchLegal(self.KQK, [], infos, bestmove)
            self.assertNotIn("Failed to load Syzygy tablebases!", self.engine.stderr_lines)
        finally:
            shutil.rmtree(empty)

    def test_tables_load_again_after_a_failed_load(self):
        empty = scratch_dir("vardel-no-tables-")
        try:
            hits = []
            # A new position each time, so that every search starts afresh.
            for path, king in [(TABLES, "4k3"), (empty, "3k4"), (TABLES, "5k2")]:
                fen = self.KQK.replace("4k3", king)
                self.engine.send("setoption name SyzygyPath value " + path, "position fen " + fen)
                infos, bestmove, _ = self.engine.search("go nodes 100")
                self.assertSearchLegal(fen, [], infos, bestmove)
                hits.append(int(field(infos[-1], "tbhits")) > 0)
            self.assertEqual(hits, [True, False, True])
            self.assertEqual([line for line in self.engine.stderr_lines
                              if line.startswith("Loading Syzygy")],
                             ["Loading Syzygy tablebases from " + p for p in [TABLES, empty, TABLES]])
        finally:
            shutil.rmtree(empty)

    def test_a_path_without_tables_is_reported_and_the_engine_plays_on(self):
        empty = scratch_dir("vardel-no-tables-")
        try:
            self.engine.send("setoption name SyzygyPath value " + empty,
                             "position fen " + self.KQK)
            infos, bestmove, _ = self.engine.search("go nodes 100")
            self.assertSearchLegal(self.KQK, [], infos, bestmove)
            self.assertEqual(int(field(infos[-1], "tbhits")), 0)
            self.assertIn("Loading Syzygy tablebases from " + empty, self.engine.stderr_lines)
            self.assertIn("Failed to load Syzygy tablebases!", self.engine.stderr_lines)
        finally:
            shutil.rmtree(empty)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
