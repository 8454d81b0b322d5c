"""The "benchmark" and "backendbench" modes through the built program.

Usage: benchmark_test.py <path-to-vardel> <build-dir>
"""

import os
import re
import signal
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

    def test_range_errors_abort_through_main(self):
        for flag, message in [
                ("--threads=0", "Flag '--threads' must be between 1 and 128."),
                ("--max-batch-size=1025", "Flag '--max-batch-size' must be between 1 and 1024."),
                ("--batches=0", "Flag '--batches' must be between 1 and 999999999.")]:
            status, out, err = run("backendbench", flag)
            self.assertEqual(status, -signal.SIGABRT, flag)
            self.assertEqual(out, "")
            self.assertIn("Unhandled exception: " + message + "\n", err)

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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
