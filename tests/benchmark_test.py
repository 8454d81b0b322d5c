"""The "benchmark" and "backendbench" modes through the built program.

Usage: benchmark_test.py <path-to-vardel> <build-dir>
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None
BUILD = os.path.realpath(sys.argv[2]) if len(sys.argv) > 2 else None
BANNER_LINES = 3

BACKEND_LINE = re.compile(
    r"Benchmark batch size (\d+) with inference average time (\S+)ms - throughput (\S+) nps\.")


def run(*args, timeout=300):
    """Runs the program; returns (exit status, stdout, stderr without the banner)."""
    done = subprocess.run([VARDEL] + list(args), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    err = done.stderr.split("\n", BANNER_LINES)[-1]
    return done.returncode, done.stdout, err


def general_format(value):
    """The stream's default format for a double: six significant digits, %g."""
    return "%g" % value


class BackendBench(unittest.TestCase):
    def check_lines(self, out, max_batch_size):
        lines = out.splitlines()
        self.assertEqual(len(lines), max_batch_size, out)
        for b, line in enumerate(lines, 1):
            match = BACKEND_LINE.fullmatch(line)
            self.assertTrue(match, line)
            self.assertEqual(int(match.group(1)), b)
            for text in match.group(2, 3):
                self.assertEqual(general_format(float(text)), text)
        return lines

    def test_no_flags_runs_every_batch_size_to_256(self):
        status, out, err = run("backendbench", "--backend=random")
        self.assertEqual(status, 0, err)
        self.check_lines(out, 256)

    def test_one_batch_size_whatever_the_threads(self):
        for threads in ("1", "128"):
            status, out, err = run("backendbench", "--backend=random", "--max-batch-size=1",
                                   "--batches=3", "--threads=" + threads)
            self.assertEqual(status, 0, err)
            self.check_lines(out, 1)

    def test_range_errors_exit_1_through_main(self):
        for flag, message in [
                ("--threads=0", "Flag '--threads' must be between 1 and 128."),
                ("--max-batch-size=1025", "Flag '--max-batch-size' must be between 1 and 1024."),
                ("--batches=0", "Flag '--batches' must be between 1 and 999999999.")]:
            status, out, err = run("backendbench", flag)
            self.assertEqual(status, 1, flag)
            self.assertEqual(out, "")
            self.assertIn(message + "\n", err)

    def test_failures_print_nothing_and_exit_1(self):
        for flags, message in [
                (["--fen=not a fen"], "Bad fen string"),
                (["--weights=/nonexistent/w.pb.gz"], "/nonexistent/w.pb.gz"),
                (["--backend-opts=bogus=1"], "bogus")]:
            status, out, err = run("backendbench", "--backend=random", *flags)
            self.assertEqual(status, 1, flags)
            self.assertEqual(out, "")
            self.assertIn(message, err)

    def test_unknown_flag_exits_1_without_running(self):
        status, out, err = run("backendbench", "--nodes=5")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertIn("Unknown command line flag: --nodes=5.", err)

    def test_help_lists_the_options_in_order(self):
        status, out, err = run("backendbench", "--help")
        self.assertEqual(status, 0, err)
        text = out + err
        flags = re.findall(r"^ +(?:-\w, +)?--([\w-]+)", text, re.M)
        self.assertEqual(flags[-7:], ["weights", "backend", "backend-opts", "threads", "batches",
                                      "max-batch-size", "fen"])
        for help_text in ["Number of (CPU) worker threads to use.",
                          "Number of batches to run as a benchmark.",
                          "Maximum batch size to benchmark.", "Benchmark initial position FEN."]:
            self.assertIn(help_text, text)

    def test_generated_networks_on_the_cpu_backends(self):
        status, out, err = run("backendbench", "--help")
        backends = re.search(r"VALUES: ([\w,]+)", out + err).group(1).split(",")
        cpu = [b for b in ("blas", "eigen") if b in backends]
        if not cpu:
            self.skipTest("no CPU backend in this build")
        with tempfile.TemporaryDirectory() as tmp:
            weights = os.path.join(tmp, "net.pb.gz")
            subprocess.run([os.path.join(BUILD, "weightsgen"), "--out=" + weights,
                            "--filters=16", "--blocks=2", "--se=4", "--gzip"], check=True,
                           capture_output=True)
            for backend in cpu:
                status, out, err = run("backendbench", "--backend=" + backend,
                                       "--weights=" + weights, "--max-batch-size=4",
                                       "--batches=2")
                self.assertEqual(status, 0, err)
                self.check_lines(out, 4)


STOCKFISH = "/usr/games/stockfish"


def legal_moves(fen):
    """The legal moves of the FEN position, in king-takes-rook form for castling."""
    done = subprocess.run([STOCKFISH], input="setoption name UCI_Chess960 value true\n"
                          "position fen %s\ngo perft 1\nquit\n" % fen, capture_output=True,
                          text=True, timeout=60)
    return set(re.findall(r"^([a-h][1-8][a-h][1-8][qrbn]?): 1$", done.stdout, re.M))


def fen_part(text):
    return " ".join(text.split()[:6])


POSITION_LINE = re.compile(r"Position: (\d+)/(\d+) (.*)")
INFO_LINE = re.compile(r"Benchmark time (-?\d+)ms, (-?\d+) nodes, (-?\d+) nps(, move (\S+))?")
TOTALS = re.compile(r"\n\n={27}\nTotal time \(ms\) : (\d+)\nNodes searched  : (\d+)\n"
                    r"Nodes/second    : (\d+)\n$")


def parse_benchmark(test, out):
    """Checks the layout; returns ([(index, count, text, [bestmoves])], totals)."""
    totals = TOTALS.search(out)
    test.assertTrue(totals, out)
    body = out[:totals.start()].split("\n")
    positions = []
    test.assertEqual(body[0], "")
    i = 1
    while i < len(body):
        match = POSITION_LINE.fullmatch(body[i])
        test.assertTrue(match, body[i])
        bestmoves = []
        i += 1
        while i < len(body) and body[i] != "":
            line = body[i]
            if line.startswith("bestmove "):
                bestmoves.append(line.split()[1])
                test.assertEqual(len(line.split()), 2, line)
            else:
                test.assertTrue(INFO_LINE.fullmatch(line), line)
            i += 1
        positions.append((int(match.group(1)), int(match.group(2)), match.group(3), bestmoves))
        i += 1
    return positions, tuple(int(g) for g in totals.groups())


def round_half_away(x):
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


class Benchmark(unittest.TestCase):
    FIXED = ["--backend=random", "--threads=1", "--nodes=200", "--movetime=-1"]

    def test_fixed_nodes_on_one_thread_gives_the_same_totals(self):
        status, out, err = run("benchmark", "--num-positions=6", *self.FIXED)
        self.assertEqual(status, 0, err)
        positions, (t, n, nps) = parse_benchmark(self, out)
        self.assertEqual([p[:2] for p in positions], [(i, 6) for i in range(1, 7)])
        self.assertEqual(nps, round_half_away(n * 1000 / (t + 1)))
        for _, _, text, bestmoves in positions:
            self.assertEqual(len(bestmoves), 1, text)
            # The " moves ..." tails of entries 5 and 6 are shown but not played.
            self.assertIn(bestmoves[0], legal_moves(fen_part(text)), text)
        self.assertIn(" moves d4e6", positions[4][2])
        status, again, err = run("benchmark", "--num-positions=6", *self.FIXED)
        self.assertEqual(parse_benchmark(self, again)[1][1], n)

    def test_fen_flag_runs_that_position_alone(self):
        fen = "r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4"
        status, out, err = run("benchmark", "--fen=" + fen, "--num-positions=5", *self.FIXED)
        self.assertEqual(status, 0, err)
        positions, _ = parse_benchmark(self, out)
        self.assertEqual(positions, [(1, 1, fen, positions[0][3])])
        self.assertIn(positions[0][3][0], legal_moves(fen))

    def test_time_limit_alone_stops_each_search(self):
        status, out, err = run("benchmark", "--backend=random", "--num-positions=2",
                               "--movetime=300", "--threads=2")
        self.assertEqual(status, 0, err)
        positions, (t, n, _) = parse_benchmark(self, out)
        self.assertEqual(len(positions), 2)
        # Each search answers once no batch fits before its deadline: up to a few ms early.
        self.assertGreaterEqual(t, 590)
        self.assertGreater(n, 0)

    def test_range_errors_exit_1_through_main(self):
        for flag, message in [
                ("--num-positions=35", "Flag '--num-positions' must be between 1 and 34."),
                ("--threads=0", "Flag '--threads' must be between 1 and 128.")]:
            status, out, err = run("benchmark", flag)
            self.assertEqual(status, 1, flag)
            self.assertEqual(out, "")
            self.assertIn(message + "\n", err)

    def test_failures_exit_1_without_totals(self):
        status, out, err = run("benchmark", "--backend=random", "--fen=8/8 w - - 0 1")
        self.assertEqual(status, 1)
        self.assertEqual(out, "\nPosition: 1/1 8/8 w - - 0 1\n")
        self.assertIn("Bad fen string", err)
        status, out, err = run("benchmark", "--weights=/nonexistent/w.pb.gz")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertIn("/nonexistent/w.pb.gz", err)

    def test_help_lists_the_mode_options_and_no_engine_options(self):
        status, out, err = run("benchmark", "--help")
        self.assertEqual(status, 0, err)
        text = out + err
        flags = re.findall(r"^ +(?:-\w, +)?--([\w-]+)", text, re.M)
        self.assertEqual(flags[-4:], ["nodes", "movetime", "fen", "num-positions"])
        self.assertEqual(flags[flags.index("weights"):flags.index("weights") + 5],
                         ["weights", "backend", "backend-opts", "threads", "nncache"])
        for absent in ("syzygy-paths", "logfile", "ponder", "config"):
            self.assertNotIn(absent, flags)
        for entry in ["Number of (CPU) worker threads to use.\n"
                      "               [UCI: Threads  DEFAULT: 2  MIN: 1  MAX: 128]",
                      "[UCI: NNCacheSize  DEFAULT: 200000  MIN: 0  MAX: 999999999]",
                      "Number of nodes to run as a benchmark.\n"
                      "               [DEFAULT: -1  MIN: -1  MAX: 999999999]",
                      "Benchmark time allocation, in milliseconds.\n"
                      "               [DEFAULT: 10000  MIN: -1  MAX: 999999999]",
                      "Benchmark position FEN.\n",
                      "The number of benchmark positions to test.\n"
                      "               [DEFAULT: 34  MIN: 1  MAX: 34]"]:
            self.assertIn(entry, text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
