#!/usr/bin/env python3
"""The engine driven through python-chess's chess.engine, as scripts, bots and GUIs built on it do.

Usage: python_chess_test.py <path-to-vardel> <build-dir> [test names]
python-chess is the copy vendored beside the project (../shared/vendor/python-chess); without it
the file exits with status 77, which ctest reports as a skip. python-chess's own move legality,
Chess960 castling and Syzygy prober (on tests/data/syzygy) are the oracles.
"""

import contextlib
import logging
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from uci_gui import sanitized_build, scratch_dir  # noqa: E402

VARDEL = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None
BUILD_DIR = sys.argv[2] if len(sys.argv) > 2 else "."
VENDORED = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "vendor", "python-chess"))
TABLES = os.path.join(HERE, "data", "syzygy")
SKIP_STATUS = 77

if not os.path.isfile(os.path.join(VENDORED, "chess", "engine.py")):
    print("SKIP: no python-chess at %s" % VENDORED)
    sys.exit(SKIP_STATUS)
sys.path.insert(0, VENDORED)
import chess  # noqa: E402
import chess.engine  # noqa: E402
import chess.syzygy  # noqa: E402

SANITIZED = sanitized_build(BUILD_DIR)
# Every wait below is a deadline that turns a hang into a failure, never a speed check.
SLOWDOWN = 10 if SANITIZED else 1
ANSWER = 30 * SLOWDOWN


class EngineLog(logging.Handler):
    """What python-chess reports about the engine: its stderr lines and every complaint."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.stderr = []
        self.complaints = []

    def emit(self, record):
        text = record.getMessage()
        if "stderr >> " in text:
            self.stderr.append(text.split("stderr >> ", 1)[1])
        elif record.levelno >= logging.WARNING:
            self.complaints.append(text)


LOG = EngineLog()
logging.getLogger("chess.engine").addHandler(LOG)
logging.getLogger("chess.engine").propagate = False


@contextlib.contextmanager
def deadline(engine, seconds, what):
    """Fails the call inside when the engine has not answered within `seconds`: python-chess's
    own timeouts do not cover depth, node, mate or clock limits, so those would wait forever."""
    fired = threading.Event()

    def expire():
        fired.set()
        engine.expired = True
        engine.close()  # kills the process: the pending call then fails at once

    timer = threading.Timer(seconds, expire)
    timer.start()
    try:
        yield
    except Exception as error:
        if fired.is_set():
            raise AssertionError("no answer to %s within %d s" % (what, seconds)) from error
        raise
    finally:
        timer.cancel()


class EngineTest(unittest.TestCase):
    """One engine per test, started and ended as python-chess does; the engine must end cleanly,
    with nothing for python-chess to complain about and no sanitizer report."""

    ARGS = ["--backend=random", "--threads=2"]

    def open_engine(self, args):
        engine = chess.engine.SimpleEngine.popen_uci([VARDEL, *args], timeout=ANSWER)
        self.engines.append(engine)
        return engine

    def setUp(self):
        LOG.stderr.clear()
        LOG.complaints.clear()
        self.engines = []
        self.engine = self.open_engine(self.ARGS)

    def tearDown(self):
        statuses = []
        for engine in self.engines:
            if getattr(engine, "expired", False):
                continue  # already failed the test that it did not answer
            try:
                with deadline(engine, ANSWER, "quit"):
                    engine.quit()
                statuses.append(engine.returncode.result(timeout=ANSWER))
            except Exception as error:  # a test that already failed may have closed it
                statuses.append(repr(error))
            finally:
                engine.close()
        reports = [line for line in LOG.stderr if "Sanitizer" in line]
        self.assertEqual((statuses, reports, LOG.complaints),
                         ([0] * len(statuses), [], []), "\n".join(LOG.stderr[-40:]))

    def analyse(self, board, limit, engine=None, **kwargs):
        engine = engine or self.engine
        with deadline(engine, ANSWER + (limit.time or 0), "analyse %s" % limit):
            return engine.analyse(board, limit, **kwargs)

    def assert_line_legal(self, board, info):
        """A principal variation is there and legal (python-chess logs one it cannot read)."""
        self.assertIn("pv", info, info)
        self.assertGreater(len(info["pv"]), 0, info)
        play = board.copy()
        for move in info["pv"]:
            self.assertTrue(play.is_legal(move), (board.fen(), info["pv"]))
            play.push(move)


def children(board):
    for move in board.legal_moves:
        child = board.copy()
        child.push(move)
        yield child


def game_board(moves):
    board = chess.Board()
    for move in moves.split():
        board.push_uci(move)
    return board


# Games that end on the board: the engine gets them as "position startpos moves ...".
MATED = game_board("f2f3 e7e5 g2g4 d8h4")
STALEMATED = game_board("e2e3 a7a5 d1h5 a8a6 h5a5 h7h5 h2h4 a6h6 a5c7 f7f6 c7d7 e8f7 d7b7 d8d3 "
                        "b7b8 d3h7 b8c8 f7g6 c8e6")


class Analysis(EngineTest):
    def test_multipv_lines_are_distinct_and_legal(self):
        board = game_board("e2e4 e7e5 g1f3 b8c6")
        infos = self.analyse(board, chess.engine.Limit(nodes=800), multipv=4)
        self.assertEqual([info["multipv"] for info in infos], [1, 2, 3, 4])
        for info in infos:
            self.assert_line_legal(board, info)
        self.assertEqual(len({info["pv"][0] for info in infos}), 4)
        # More lines than moves: one line per legal move.
        board = chess.Board("7k/8/8/8/8/8/6PP/7K w - - 0 1")
        infos = self.analyse(board, chess.engine.Limit(nodes=200), multipv=10)
        self.assertEqual({info["pv"][0] for info in infos}, set(board.legal_moves))
        self.assertEqual(len(infos), board.legal_moves.count())

    def test_each_limit_ends_the_analysis(self):
        board = game_board("d2d4 d7d5 c2c4")
        cases = [
            ("depth", chess.engine.Limit(depth=4), lambda info: info["depth"] >= 4),
            ("nodes", chess.engine.Limit(nodes=500), lambda info: info["nodes"] >= 500),
            ("time", chess.engine.Limit(time=0.5), lambda info: info["time"] <= 0.5 + 5),
        ]
        for name, limit, holds in cases:
            with self.subTest(name):
                info = self.analyse(board, limit)
                self.assert_line_legal(board, info)
                self.assertTrue(holds(info), info)

    def test_mate_limit_finds_a_mate_within_the_limit(self):
        # (name, position, the shortest mate, the limit). The search answers at the first mate
        # it proves, which may be longer than the shortest one or the limit: it proves no
        # shorter one afterwards, and the host must not wait for one.
        cases = [
            ("mate in 1", "6k1/5ppp/8/8/8/8/5PPP/3R2K1 w - - 0 1", 1, 1),
            ("black mates in 1", "3r2k1/8/8/8/8/8/5PPP/6K1 b - - 0 1", 1, 1),
            ("mate in 2", "kbK5/pp6/1P6/8/8/8/8/R7 w - - 0 1", 2, 2),
            ("no mate within the limit", "kbK5/pp6/1P6/8/8/8/8/R7 w - - 0 1", 2, 1),
        ]
        for name, fen, shortest, limit in cases:
            with self.subTest(name):
                board = chess.Board(fen)
                info = self.analyse(board, chess.engine.Limit(mate=limit))
                moves = info["score"].relative.mate()
                self.assertTrue(moves is not None and shortest <= moves, info)
                self.assert_line_legal(board, info)
                play = board.copy()
                for move in info["pv"][:2 * moves - 1]:
                    play.push(move)
                self.assertTrue(play.is_checkmate(), (fen, info["pv"]))

    def test_finished_games_are_answered_at_once_for_every_limit(self):
        # A script that analyses the last position of each game; none of these may wait for
        # "stop", nor spend the time it was given on a position without a move.
        limits = [chess.engine.Limit(depth=5), chess.engine.Limit(mate=3),
                  chess.engine.Limit(nodes=1000), chess.engine.Limit(time=20),
                  chess.engine.Limit(white_clock=600, black_clock=600, white_inc=5, black_inc=5)]
        for name, board, score in [("mate", MATED, chess.engine.Mate(0)),
                                   ("stalemate", STALEMATED, chess.engine.Cp(0))]:
            self.assertTrue(board.is_game_over(), name)
            for limit in limits:
                if self.engine.returncode.done():  # a hang above had it killed
                    self.engine = self.open_engine(self.ARGS)
                with self.subTest(name, limit=limit):
                    started = time.monotonic()
                    info = self.analyse(board, limit)
                    self.assertLess(time.monotonic() - started, 5 * SLOWDOWN, limit)
                    self.assertEqual(info.get("pv", []), [], info)
                    if "score" in info:
                        self.assertEqual(info["score"].relative, score, info)
                    with deadline(self.engine, ANSWER, "play %s" % limit):
                        # "bestmove 0000", which python-chess reads as the null move.
                        self.assertFalse(self.engine.play(board, limit).move)
                    self.assertLess(time.monotonic() - started, 10 * SLOWDOWN, limit)

    def test_infinite_analysis_stops_and_the_engine_goes_on(self):
        board = game_board("e2e4 c7c5")
        with deadline(self.engine, ANSWER, "infinite analysis"):
            with self.engine.analysis(board) as analysis:
                for info in analysis:
                    if info.get("nodes", 0) >= 300 and "pv" in info:
                        break
                analysis.stop()
                best = analysis.wait()
        self.assertTrue(board.is_legal(best.move), best)
        self.assertGreaterEqual(analysis.info["nodes"], 300)
        self.assert_line_legal(board, analysis.info)
        # The stopped search's answer is consumed: the next request gets its own.
        with deadline(self.engine, ANSWER, "ping"):
            self.engine.ping()
        board.push(best.move)
        info = self.analyse(board, chess.engine.Limit(nodes=200))
        self.assert_line_legal(board, info)


def chess960_castling_boards():
    """Chess960 starts with the back ranks emptied but for kings and rooks, one for each
    placement of king and rooks in which both castlings are then legal: kings on b to g, rooks
    next to the king and far from it, kings that stay put and rooks that jump the king."""
    boards = {}
    for index in range(960):
        board = chess.Board.from_chess960_pos(index)
        for square in list(chess.SquareSet(chess.BB_RANK_1 | chess.BB_RANK_8)):
            if board.piece_type_at(square) not in (chess.KING, chess.ROOK):
                board.remove_piece_at(square)
        if sum(board.is_castling(move) for move in board.legal_moves) == 2:
            boards.setdefault(board.board_fen(), board)
    return list(boards.values())


class Chess960(EngineTest):
    def test_castling_moves_are_read_back_as_castling(self):
        boards = chess960_castling_boards()
        self.assertGreater(len(boards), 10)
        for board in boards:
            for colour in (chess.WHITE, chess.BLACK):
                position = board.copy()
                position.turn = colour
                castlings = [m for m in position.legal_moves if position.is_castling(m)]
                with self.subTest(position.fen()):
                    self.assertEqual(len(castlings), 2)
                    for castling in castlings:
                        info = self.analyse(position, chess.engine.Limit(nodes=50),
                                            root_moves=[castling])
                        self.assertEqual(info["pv"][0], castling, info)
                        self.assert_line_legal(position, info)

    def test_a_game_from_each_start(self):
        # python-chess turns UCI_Chess960 on and off by the board; each move it reads back is
        # parsed against its own Chess960 rules.
        for index in (0, 518, 959, 212):
            board = chess.Board.from_chess960_pos(index)
            with self.subTest(index):
                while not board.is_game_over(claim_draw=True) and board.ply() < 60:
                    with deadline(self.engine, ANSWER, "play"):
                        result = self.engine.play(board, chess.engine.Limit(nodes=60),
                                                  game=index)
                    self.assertTrue(board.is_legal(result.move), (board.fen(), result))
                    board.push(result.move)
        # Standard castling after Chess960 games: "e1g1", not "e1h1".
        board = chess.Board("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1")
        for castling in [m for m in board.legal_moves if board.is_castling(m)]:
            info = self.analyse(board, chess.engine.Limit(nodes=50), root_moves=[castling])
            self.assertEqual(info["pv"][0], castling, info)


class Tablebases(EngineTest):
    def setUp(self):
        super().setUp()
        self.tables = chess.syzygy.open_tablebase(TABLES)
        self.engine.configure({"SyzygyPath": TABLES})

    def tearDown(self):
        self.tables.close()
        super().tearDown()

    def test_moves_keep_the_best_value_and_captures_into_the_tables_score_as_mates(self):
        cases = [
            "8/8/8/4k3/8/8/8/KQ6 w - - 0 1",
            "8/8/8/8/3K4/8/8/r2k4 b - - 0 1",
            "8/8/8/8/8/1k6/3P4/3K4 w - - 0 1",
            "8/8/8/8/8/2k5/2P5/2K5 w - - 0 1",
            "8/8/8/3k4/3r4/8/3R4/3K4 w - - 0 1",
            "8/8/8/8/1pP5/8/8/K2k4 b - c3 0 1",
            "8/8/8/4k3/8/8/8/KQ6 b - - 0 1",
        ]
        for fen in cases:
            board = chess.Board(fen)
            with self.subTest(fen):
                best = max(-self.child_wdl(board, move) for move in board.legal_moves)
                info = self.analyse(board, chess.engine.Limit(nodes=300))
                self.assertEqual(-self.child_wdl(board, info["pv"][0]), best, info)
                self.assertGreater(info["tbhits"], 0, info)
        # Five pieces, outside the tables, with a capture that enters them: a win by the tables,
        # and the engine's score is a tablebase mate (above 100) for the side that captures.
        for fen, capture in [("4k3/8/8/3r4/8/8/3Q4/4K2R w - - 0 1", "d2d5"),
                             ("4k2r/3q4/8/8/3R4/8/8/4K3 b - - 0 1", "d7d4")]:
            board = chess.Board(fen)
            with self.subTest(fen):
                self.assertEqual(self.child_wdl(board, chess.Move.from_uci(capture)), -2)
                self.assertFalse(any(child.is_checkmate() for child in children(board)))
                info = self.analyse(board, chess.engine.Limit(nodes=2000))
                self.assertEqual(info["pv"][0], chess.Move.from_uci(capture), info)
                self.assertGreater(info["score"].relative.mate() or 0, 100, info)

    def test_won_endings_are_won_on_the_board(self):
        for fen in ["8/8/8/4k3/8/8/8/KQ6 w - - 0 1", "8/8/8/8/3K4/8/8/r2k4 b - - 0 1",
                    "8/8/8/8/8/1k6/3P4/3K4 w - - 0 1"]:
            board = chess.Board(fen)
            winner = board.turn
            self.assertEqual(self.tables.probe_wdl(board), 2, fen)
            with self.subTest(fen):
                while not board.is_game_over() and board.ply() < 120:
                    with deadline(self.engine, ANSWER, "play"):
                        move = self.engine.play(board, chess.engine.Limit(nodes=100),
                                                game=fen).move
                    board.push(move)
                    if board.is_game_over():
                        break
                    self.assertEqual(self.tables.probe_wdl(board), 2 if board.turn == winner
                                     else -2, board.fen())
                outcome = board.outcome()
                self.assertIsNotNone(outcome, "no mate within 120 plies")
                self.assertEqual((outcome.termination, outcome.winner),
                                 (chess.Termination.CHECKMATE, winner))

    def child_wdl(self, board, move):
        """The tables' value of the position after `move`, for the side to move there."""
        child = board.copy()
        child.push(move)
        if child.is_checkmate():
            return -2
        if child.is_game_over():
            return 0
        return self.tables.probe_wdl(child)


class ClockedGames(EngineTest):
    """Engine against engine with a generated network, timed as a GUI times them: each side's
    clock loses the wall time from handing the engine the position to reading its move."""

    @classmethod
    def setUpClass(cls):
        cls.directory = scratch_dir("vardel-python-chess-")
        cls.weights = os.path.join(cls.directory, "net.pb.gz")
        subprocess.run([os.path.join(BUILD_DIR, "weightsgen"), "--out=" + cls.weights,
                        "--filters=64", "--blocks=6", "--se=8", "--gzip"], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def setUp(self):
        self.ARGS = ["--weights=" + self.weights, "--threads=2"]
        super().setUp()
        self.opponent = self.open_engine(self.ARGS)

    def play_game(self, opening, ponder, seconds, increment, plies):
        """Returns the side that lost on time or None, and the board at the end."""
        board = game_board(opening)
        players = {chess.WHITE: self.engine, chess.BLACK: self.opponent}
        clock = {chess.WHITE: seconds, chess.BLACK: seconds}
        game = object()
        while not board.is_game_over(claim_draw=True) and board.ply() < plies:
            side = board.turn
            limit = chess.engine.Limit(white_clock=clock[chess.WHITE], white_inc=increment,
                                       black_clock=clock[chess.BLACK], black_inc=increment)
            with deadline(players[side], ANSWER + clock[side], "play %s" % limit):
                started = time.monotonic()
                result = players[side].play(board, limit, ponder=ponder[side], game=game)
                clock[side] -= time.monotonic() - started
            if clock[side] < 0:
                return side, board
            clock[side] += increment
            self.assertTrue(board.is_legal(result.move), (board.fen(), result))
            board.push(result.move)
            if result.ponder is not None:
                self.assertTrue(board.is_legal(result.ponder), (board.fen(), result))
        return None, board

    def test_no_time_losses_with_and_without_pondering(self):
        cases = [
            ("neither ponders", "e2e4 e7e5", {chess.WHITE: False, chess.BLACK: False}),
            ("both ponder", "d2d4 g8f6", {chess.WHITE: True, chess.BLACK: True}),
            ("white ponders", "c2c4 e7e5", {chess.WHITE: True, chess.BLACK: False}),
        ]
        if SANITIZED:
            # One short game for the protocol and the threads around pondering; the clock is
            # judged in the release build only.
            cases = cases[1:2]
        for name, opening, ponder in cases:
            with self.subTest(name):
                loser, board = self.play_game(opening, ponder, seconds=10.0 if SANITIZED else 4.0,
                                              increment=0.1, plies=24 if SANITIZED else 60)
                if not SANITIZED:
                    self.assertIsNone(loser, "%s lost on time after %s" % (
                        chess.COLOR_NAMES[loser] if loser is not None else "",
                        board.move_stack[-6:]))


if __name__ == "__main__":
    # Arguments after the two above select tests, as unittest names them.
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
