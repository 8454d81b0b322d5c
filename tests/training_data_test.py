#!/usr/bin/env python3
"""Training files of sample games, read by the independent reader and checked against
stockfish's view of each recorded position."""
import os
import shutil
import subprocess
import sys

from training_checks import Stockfish, check_game, expect, failures

BUILD_DIR = sys.argv[2]


def main():
    before = set(os.listdir(BUILD_DIR))
    result = subprocess.run([os.path.join(BUILD_DIR, "training_sample")], capture_output=True,
                            text=True, timeout=120)
    # Other tests run beside this one and may make data directories of their own in the build
    # directory: the sample writer's is the new one that its files are in.
    lines = result.stdout.splitlines()
    named = {os.path.dirname(line.split("\t")[0]) for line in lines}
    created = [os.path.join(BUILD_DIR, d) for d in set(os.listdir(BUILD_DIR)) - before
               if d.startswith("data-") and
               any(os.path.samefile(os.path.join(BUILD_DIR, d), n) for n in named if os.path.isdir(n))]
    try:
        expect("sample writer status", result.returncode, 0)
        expect("sample writer errors", result.stderr, "")
        expect("one data directory", len(created), 1)
        expect("files in one directory", len(named), 1)
        stockfish = Stockfish()
        transforms = set()
        expect("games written", len(lines) > 0, True)
        for line in lines:
            path, outcome, input_format, fen, moves = line.split("\t")
            expect(f"{path} in the new directory",
                   bool(created) and os.path.samefile(os.path.dirname(path), created[0]), True)
            transforms |= check_game(stockfish, path, outcome, int(input_format), fen,
                                     moves.split())
        stockfish.close()
        # The samples reach the transforms that change the planes, so the check means something.
        expect("some mirrored and some reflected", any(t & 1 for t in transforms) and
               any(t & 4 for t in transforms), True)
    finally:
        for directory in created:
            shutil.rmtree(directory)
    if failures:
        print("\n".join(failures))
        sys.exit(1)


main()
