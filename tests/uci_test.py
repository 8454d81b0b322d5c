#!/usr/bin/env python3
"""Drives the built program over pipes: replies, errors, end of input and quit."""
import subprocess
import sys

VARDEL = sys.argv[1]


def run(stdin, args=()):
    return subprocess.run([VARDEL, *args], input=stdin.encode(), capture_output=True, timeout=60)


failures = []


def expect(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


# Each case: input lines and the exact standard output.
CASES = [
    ("xyzzy\nUCI\nisready now\ngo wtime x\n",
     "Nothing happens.\nerror Unknown command: UCI\nerror Unexpected token: now\n"
     "error invalid value x\nbestmove 0000\n"),
    ("\n   \n\t\n", ""),
    ("go wtime\ngo wtime 3000000000\ngo infinite 1\n",
     "error expected value after wtime\nbestmove 0000\nerror out of range value 3000000000\n"
     "bestmove 0000\nerror Unexpected token 1\nbestmove 0000\n"),
    ("position\nposition startpos fen x\n",
     "error Position requires either fen or startpos\n" * 2),
    ("Go wtime  5\r\n", "error Unknown command: Go wtime  5\r\n"),
    ("start\n", "error Not supported\n"),
    ("xyzzy\nquit\nxyzzy\n", "Nothing happens.\n"),
    ("xyzzy", "Nothing happens.\n"),  # The last line needs no line end.
]

for stdin, want in CASES:
    result = run(stdin)
    expect(f"stdout for {stdin!r}", result.stdout.decode(), want)
    expect(f"status for {stdin!r}", result.returncode, 0)

# The banner goes to standard error without escapes when the output is not a terminal.
result = run("")
err = result.stderr.decode()
expect("banner lines", len(err.splitlines()), 3)
expect("no escapes", "\x1b" in err, False)
expect("version", " v1.0.0+" in err.splitlines()[2], True)

# A reader that closes our output early: the first reply that cannot be written ends the
# program, with status 1 and the reason on standard error.
proc = subprocess.Popen([VARDEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
proc.stdout.close()
try:
    proc.stdin.write(b"xyzzy\n" * 1000)
    proc.stdin.close()
except BrokenPipeError:
    pass
expect("status after closed output", proc.wait(timeout=60), 1)
expect("report after closed output", proc.stderr.read().decode().splitlines()[-1],
       "Cannot write to standard output: Broken pipe; exiting.")

for failure in failures:
    print(failure)
print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
