"""A chess GUI's side of the UCI protocol over pipes, and stockfish as the legality oracle.

Shared by the engine's end-to-end tests; not a test itself.
"""

import os
import queue
import re
import subprocess
import threading
import time

STOCKFISH = "/usr/games/stockfish"
START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"


class EngineProcess:
    """The engine under test: lines written to it, lines read back with their arrival times."""

    def __init__(self, program, args=(), env=None):
        self.proc = subprocess.Popen([program, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, env=env)
        self.lines = queue.Queue()
        self.stderr_lines = []
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.rstrip("\n"))

    def send(self, *lines):
        """Writes the lines; returns the time just after the last one was flushed."""
        for line in lines:
            self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return time.monotonic()

    def read_line(self, timeout):
        """The next (time, line); (time, None) at end of output; raises on timeout."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no reply within %.1f s" % timeout) from None

    def read_until(self, pattern, timeout=30):
        """Every line up to and including the first that matches; returns (lines, time)."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            at, line = self.read_line(max(0.01, deadline - time.monotonic()))
            if line is None:
                raise AssertionError("output ended before %r; got %r" % (pattern, seen))
            seen.append(line)
            if re.match(pattern, line):
                return seen, at

    def silent_for(self, seconds):
        """The lines that arrive within `seconds`, waiting the whole time."""
        deadline = time.monotonic() + seconds
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return seen
            try:
                seen.append(self.lines.get(timeout=left)[1])
            except queue.Empty:
                return seen

    def round_trip(self, timeout=30):
        """isready/readyok; returns the lines before readyok and the latency in seconds."""
        sent = self.send("isready")
        lines, at = self.read_until(r"^readyok$", timeout)
        return lines[:-1], at - sent

    def search(self, go, timeout=60):
        """Sends a "go" and returns (info lines, bestmove line, seconds from go to bestmove)."""
        sent = self.send(go)
        lines, at = self.read_until(r"^(bestmove|error) ", timeout)
        return lines[:-1], lines[-1], at - sent

    def close(self, timeout=30):
        """Ends input and returns the exit status."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        status = self.proc.wait(timeout=timeout)
        self.kill()
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for reader in self._readers:
            reader.join(30)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except BrokenPipeError:
                pass


class Stockfish:
    """Legal moves of a position, as stockfish's "go perft 1" lists them."""

    def __init__(self):
        self.proc = subprocess.Popen([STOCKFISH], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self._chess960 = None

    def legal_moves(self, fen, moves=(), chess960=False):
        if chess960 != self._chess960:
            self._write("setoption name UCI_Chess960 value %s" % str(chess960).lower())
            self._chess960 = chess960
        self._write("position fen %s%s" % (fen, " moves " + " ".join(moves) if moves else ""))
        self._write("go perft 1")
        legal = set()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("stockfish ended")
            if line.startswith("Nodes searched"):
                return legal
            match = re.match(r"^([a-h][1-8][a-h][1-8][qrbn]?): 1$", line.strip())
            if match:
                legal.add(match.group(1))

    def is_legal_line(self, fen, played, line, chess960=False):
        """Whether `line` is a sequence of legal moves after the moves `played`."""
        for index, move in enumerate(line):
            if move not in self.legal_moves(fen, list(played) + line[:index], chess960):
                return False
        return True

    def _write(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        self._write("quit")
        self.proc.wait(timeout=30)
        self.proc.stdin.close()
        self.proc.stdout.close()


def field(line, name):
    """The word after `name` in an info or bestmove line, or None."""
    words = line.split()
    return words[words.index(name) + 1] if name in words else None


def nodes_reached(lines):
    """The nodes of a search's last "info" line that gives them; 0 when none does."""
    for line in reversed(lines):
        if line.startswith("info ") and field(line, "nodes") is not None:
            return int(field(line, "nodes"))
    return 0


def nodes_summary(counts):
    """One line on the nodes that searches reached, so that a figure taken from one-node
    searches shows as such."""
    if not counts:
        return "nodes reached: no searches"
    counts = sorted(counts)
    return ("nodes reached per search: median %d, least %d, most %d (%d searches)"
            % (counts[len(counts) // 2], counts[0], counts[-1], len(counts)))


def pv_of(line):
    words = line.split()
    if "pv" not in words:
        return []
    rest = words[words.index("pv") + 1:]
    return rest[:rest.index("string")] if "string" in rest else rest


def sanitized_build(build_dir):
    """Whether the build in `build_dir` runs under the address or thread sanitizer."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            return re.search(r"^VARDEL_SANITIZE:STRING=(address|thread)$", cache.read(),
                             re.M) is not None
    except OSError:
        return False


def scratch_dir(prefix):
    import tempfile
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("TMPDIR"))
