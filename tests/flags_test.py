"""Command-line flags, help and the configuration file, through the built program.

Usage: flags_test.py <path-to-vardel> <build-dir>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None


def run(args, stdin="", program=None):
    """Runs the program; returns (exit status, stdout, stderr without the banner)."""
    done = subprocess.run([program or VARDEL] + args, input=stdin, capture_output=True,
                          text=True, timeout=120)
    lines = done.stderr.splitlines(keepends=True)
    # The banner is three lines of letter art; the third ends with the version and date.
    assert " built " in lines[2], done.stderr
    return done.returncode, done.stdout, "".join(lines[3:])


def hint(program=None):
    return "For help run:\n  %s --help\n" % (program or VARDEL)


class UnknownArguments(unittest.TestCase):
    def test_unknown_flags_end_with_failure(self):
        for args, shown in [(["--bogus"], "--bogus"),
                            (["--bogus=1", "--help"], "--bogus=1"),
                            (["uci", "--no-config"], "--no-config"),
                            (["-x"], "-x"),
                            (["--"], "--")]:
            status, out, err = run(args, stdin="xyzzy\n")
            self.assertEqual(status, 1, args)
            self.assertEqual(out, "", args)
            self.assertEqual(err, "Unknown command line flag: %s.\n" % shown + hint(), args)

    def test_unknown_arguments_end_with_failure(self):
        # A mode word that is not the first argument is an argument like any other.
        for args, shown in [(["word"], "word"),
                            (["uci", "selfplay"], "selfplay"),
                            (["--config=", "benchmark"], "benchmark"),
                            (["-ab"], "-ab"),
                            (["-"], "-")]:
            status, out, err = run(args, stdin="xyzzy\n")
            self.assertEqual(status, 1, args)
            self.assertEqual(out, "", args)
            self.assertEqual(err, "Unknown command line argument: %s.\n\n" % shown + hint(), args)


class Help(unittest.TestCase):
    def test_help(self):
        status, out, err = run(["--help"])
        self.assertEqual((status, err), (0, ""))
        # The engine's own options are pinned by the UCI option list (engine_uci_test.py);
        # here the frame of the help and the entry of the configuration file.
        head = ("Usage: {0} [<mode>] [flags...]\n"
                "\n"
                "Available modes. A help for a mode: {0} <mode> --help\n"
                "  uci        (default) Act as UCI engine\n"
                "  selfplay   Play games with itself\n"
                "  benchmark  Quick benchmark\n"
                "  backendbench Quick benchmark of backend only\n"
                "\n"
                "Allowed command line flags for current mode:\n"
                "  -h,  --help  Show help and exit.\n"
                "\n").format(VARDEL)
        self.assertTrue(out.startswith(head), out)
        self.assertIn(
            "\n\n  -c,  --config=STRING\n"
            "               Path to a configuration file. The format of the file is one command"
            " line\n"
            "               parameter per line, e.g.:\n"
            "               --weights=/path/to/weights\n"
            "               [UCI: ConfigFile  DEFAULT: vardel.config]\n"
            "\n", out)
        for args in (["-h"], ["uci", "--help"], ["--config=", "-h", "--bogus"]):
            self.assertEqual(run(args), (0, out, ""), args)

    def test_markdown_help(self):
        status, out, err = run(["--help-md"])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith(
            "\n# Vardel options\n"
            "\n*Flag*|*UCI option*|Description\n---|---|------\n"
            "**--help**, **-h**||Show help and exit.\n"), out)
        self.assertIn(
            "\n**--config**, **-c**|**ConfigFile**|Path to a configuration file. The format of the"
            " file is one command line parameter per line, e.g.\\:<br/>\\-\\-weights=/path/to/"
            "weights<br/>*Default value:* ` vardel.config`\n", out)


class Modes(unittest.TestCase):
    def test_uci_mode_runs_by_default_and_by_word(self):
        for args in ([], ["uci"], ["--config="], ["uci", "-c", "x", "--config="]):
            status, out, err = run(args, stdin="xyzzy\nquit\n")
            self.assertEqual((status, out, err), (0, "Nothing happens.\n", ""), args)

    def test_every_mode_ends_with_status_1_on_an_unknown_flag(self):
        for word in ("uci", "selfplay", "benchmark", "backendbench"):
            status, out, err = run([word, "--no-such-flag"], stdin="")
            self.assertEqual(status, 1, (word, out, err))


class ConfigFile(unittest.TestCase):
    def setUp(self):
        # The file is looked for beside the program, so the program gets a directory of its own.
        self.dir = tempfile.mkdtemp(prefix="vardel-config-")
        self.program = os.path.join(self.dir, "vardel")
        shutil.copy2(VARDEL, self.program)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def test_named_file_that_cannot_be_opened(self):
        for args in (["--config=missing.cfg"], ["-c", "missing.cfg"], ["--config=other", "-c",
                                                                      "missing.cfg"]):
            status, out, err = run(args, stdin="xyzzy\n", program=self.program)
            self.assertEqual(status, 1, args)
            self.assertEqual(out, "", args)
            self.assertEqual(err, "Could not open configuration file: %s/missing.cfg\n" % self.dir)

    def test_default_file_is_read_in_uci_mode(self):
        path = os.path.join(self.dir, "vardel.config")
        self.write("vardel.config", "# flags\n\n  bogus-from-config  \n")
        # The lines are applied before the command line, which is then not looked at.
        status, out, err = run(["--help"], stdin="xyzzy\n", program=self.program)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Found configuration file: %s\n" % path +
                         "Unknown command line flag: --bogus-from-config.\n" + hint(self.program))

        self.write("vardel.config", "help\n")
        status, out, err = run([], program=self.program)
        self.assertEqual((status, err), (0, "Found configuration file: %s\n" % path))
        self.assertTrue(out.startswith("Usage: %s [<mode>]" % self.program), out)

        # Another mode never reads the file.
        status, out, err = run(["selfplay", "--backend=random", "--visits=2", "--games=0"],
                               program=self.program)
        self.assertEqual(status, 0)
        self.assertNotIn("configuration file", err)
        self.assertTrue(out.splitlines()[-1].startswith("tournamentstatus final"), out)

    def test_named_file_and_refused_lines(self):
        self.write("my.cfg", "--config=ignored\n-c other\n")
        status, out, err = run(["-c", "my.cfg"], stdin="xyzzy\n", program=self.program)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Found configuration file: %s/my.cfg\n" % self.dir +
                         "Only '--' arguments are supported in the configuration file "
                         "%s/my.cfg: '-c other'.\n" % self.dir)

        self.write("ok.cfg", "# nothing but a comment\r\n")
        status, out, err = run(["--config=ok.cfg"], stdin="xyzzy\nquit\n", program=self.program)
        self.assertEqual((status, out, err),
                         (0, "Nothing happens.\n", "Found configuration file: %s/ok.cfg\n" %
                          self.dir))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
