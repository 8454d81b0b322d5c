"""Weights found, read from a path and appended to the program, through a copied program.

The loading tool of the build directory takes the engine's route from a weights option text;
it is copied into a temporary program directory so that discovery and "<built in>" look there.

Usage: weights_test.py <path-to-vardel> <build-dir>
"""

import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.realpath(sys.argv[2]) if len(sys.argv) > 2 else None
MAGIC_HEAD = bytes([0x0D, 0xD9, 0x02, 0x00, 0x00])


def generate(path, *flags):
    subprocess.run([os.path.join(BUILD, "weightsgen"), "--out=" + path, "--filters=4",
                    "--blocks=2"] + list(flags), check=True)


class ProgramDirectory(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vardel-weights-")
        self.program = os.path.join(self.dir, "loadweights")
        shutil.copy2(os.path.join(BUILD, "loadweights"), self.program)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def load(self, weights, program=None):
        done = subprocess.run([program or self.program, weights], capture_output=True,
                              text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def test_discovery_takes_the_newest_large_weights_file(self):
        os.mkdir(os.path.join(self.dir, "networks"))
        older = os.path.join(self.dir, "older.pb.gz")
        newer = os.path.join(self.dir, "networks", "newer.pb")
        generate(older, "--gzip", "--pad=600000")
        generate(newer, "--pad=600000", "--blocks=3")
        os.utime(older, (1_700_000_000, 1_700_000_000))
        os.utime(newer, (1_700_000_100, 1_700_000_100))
        # Large and newest, but neither weights nor text weights.
        junk = os.path.join(self.dir, "junk.bin")
        with open(junk, "wb") as f:
            f.write(b"\x0d\xd8" + os.urandom(600000))
        status, out, err = self.load("<autodiscover>")
        self.assertEqual(status, 0, err)
        self.assertIn("Found pb network file: %s\n" % newer, err)
        self.assertIn(", 3 blocks, 4 filters", out)

        os.utime(older, (1_700_000_200, 1_700_000_200))
        status, out, err = self.load("<autodiscover>")
        self.assertIn("Found pb network file: %s\n" % older, err)
        self.assertIn(", 2 blocks, 4 filters", out)

    def test_discovery_without_candidates(self):
        small = os.path.join(self.dir, "small.pb")
        generate(small, "--policy=conv", "--value-channels=2")
        self.assertLess(os.path.getsize(small), 500000)
        status, out, err = self.load("<autodiscover>")
        self.assertEqual((status, out), (0, "no weights\n"), err)
        self.assertNotIn("Network weights file not found.", err)  # the log only, not stderr

    def test_weights_appended_to_the_program(self):
        net = os.path.join(self.dir, "net.pb")
        generate(net, "--blocks=5")
        with open(net, "rb") as f:
            payload = f.read()
        for name, data in [("gzip", gzip.compress(payload)), ("plain", payload)]:
            copy = os.path.join(self.dir, "with-" + name)
            subprocess.run([os.path.join(BUILD, "weightsgen"), "--out=" + copy,
                            "--filters=4", "--blocks=5", "--append-to=" + self.program] +
                           (["--gzip"] if name == "gzip" else []), check=True)
            status, out, err = self.load("<built in>", copy)
            self.assertEqual(status, 0, err)
            self.assertIn(", 5 blocks, 4 filters", out, name)
            self.assertNotIn("Loading weights file from", err)
            # Its own path, spelt the same way, takes the same route.
            status, out, err = self.load(copy, copy)
            self.assertEqual(status, 0, err)
            self.assertIn("Loading weights file from: %s\n" % copy, err)

        status, out, err = self.load("<built in>")
        self.assertEqual(status, 1)
        self.assertRegex(err, r"loadweights: /\S+: No embedded file detected\.\n")

        # A trailer whose length runs past the start of the file.
        bad = os.path.join(self.dir, "bad-length")
        shutil.copy2(self.program, bad)
        with open(bad, "ab") as f:
            f.write(struct.pack("<II", 1 << 31, 0x21726156))
        status, out, err = self.load("<built in>", bad)
        self.assertIn("loadweights: %s: No embedded file detected.\n" % bad, err)

    def test_errors_of_a_named_file(self):
        text = os.path.join(self.dir, "text.gz")
        with gzip.open(text, "wb") as f:
            f.write(b"2\n0.1 0.2\n")
        status, out, err = self.load(text)
        self.assertEqual(status, 1)
        self.assertIn("loadweights: %s: Text format weights files are no longer supported." % text,
                      err)
        # A cut gzip stream, a cut plain file and a wire type that no message has.
        with open(text, "wb") as f:
            f.write(gzip.compress(b"\x0d\xd9\x02\0\0" + os.urandom(20000))[:5000])
        self.assertIn("loadweights: %s: The file is truncated.\n" % text, self.load(text)[2])
        for content, message in ((b"\x0d\xd9\x02\0\0\x80", "The file seems truncated."),
                                 (b"\x0d\xd9\x02\0\0\x0b", "The file seems to be unparseable.")):
            with open(text, "wb") as f:
                f.write(content)
            self.assertIn("loadweights: %s: %s\n" % (text, message), self.load(text)[2])
        status, out, err = self.load(self.dir)
        self.assertIn("loadweights: Cannot read weights from %s\n" % self.dir, err)
        status, out, err = self.load("")
        self.assertEqual((status, out), (0, "no weights\n"))
        self.assertIn("Loading weights file from: \n", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
