"""Checks of written training files against stockfish's view of each recorded position, shared
by the end-to-end tests; problems are collected in `failures`."""
import os
import subprocess

import training_reader as tr

STOCKFISH = "/usr/games/stockfish"

failures = []


def expect(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


class Stockfish:
    def __init__(self):
        self.proc = subprocess.Popen([STOCKFISH], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        # Castling as king takes rook, the form the games are stored in, and Shredder FENs.
        self.send("uci", "setoption name UCI_Chess960 value true")

    def send(self, *lines):
        for line in lines:
            self.proc.stdin.write(line + "\n")

    def read_until(self, prefix):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("stockfish ended")
            if line.startswith(prefix):
                return line.strip()

    def fen_and_legal_count(self, fen, moves):
        self.send(f"position fen {fen}" + (" moves " + " ".join(moves) if moves else ""), "d")
        board_fen = self.read_until("Fen: ")[len("Fen: "):]
        self.send("go perft 1")
        count = int(self.read_until("Nodes searched: ").split()[-1])
        return board_fen, count

    def close(self):
        self.send("quit")
        self.proc.wait(timeout=30)


def castling_bytes(fen, input_format):
    """Own queenside, own kingside, enemy queenside, enemy kingside, from a Shredder FEN."""
    placement, side, rights = fen.split()[:3]
    rows = placement.split("/")

    def king_file(row, king):
        file = 0
        for c in row:
            if c.isdigit():
                file += int(c)
            else:
                if c == king:
                    return file
                file += 1
        raise ValueError(fen)

    found = {}
    for c in rights.replace("-", ""):
        colour = "w" if c.isupper() else "b"
        king = king_file(rows[7], "K") if colour == "w" else king_file(rows[0], "k")
        file = "abcdefgh".index(c.lower())
        wing = "queenside" if file < king else "kingside"
        found[(colour, wing)] = 1 if input_format == 1 else 1 << file
    enemy = "b" if side == "w" else "w"
    return [found.get((side, "queenside"), 0), found.get((side, "kingside"), 0),
            found.get((enemy, "queenside"), 0), found.get((enemy, "kingside"), 0)]


def check_record(name, record, fen, legal_count, input_format, repeated=False):
    expect(f"{name} version", record["version"], 5)
    expect(f"{name} input format", record["input_format"], input_format)
    shares = [p for p in record["policy"] if p != -1.0]
    expect(f"{name} legal-move slots", len(shares), legal_count)
    expect(f"{name} shares in 0..1", all(0.0 <= p <= 1.0 for p in shares), True)
    if abs(sum(shares) - 1.0) > 1e-5:
        failures.append(f"{name}: policy sums to {sum(shares)}")

    fields = fen.split()
    black = fields[1] == "b"
    expect(f"{name} side to move", tr.black_to_move(record), black)
    transform = record["transform_flags"] & 0x7F if input_format == 3 else 0
    expect(f"{name} transform bits", transform & ~7, 0)
    want_planes = [tr.apply_transform(p, transform) for p in tr.fen_planes(fen)]
    expect(f"{name} step 0 pieces", record["planes"][:12], want_planes)
    expect(f"{name} step 0 repetitions", record["planes"][12], (1 << 64) - 1 if repeated else 0)
    got_castling = [record["castle_own_queenside"], record["castle_own_kingside"],
                    record["castle_enemy_queenside"], record["castle_enemy_kingside"]]
    expect(f"{name} castling", got_castling, castling_bytes(fen, input_format))
    if input_format == 3:
        en_passant = 0 if fields[3] == "-" else 1 << "abcdefgh".index(fields[3][0])
        if transform & 1:
            en_passant = tr.reverse_byte_bits(en_passant)
        expect(f"{name} en passant", record["mover_or_en_passant"], en_passant)
        expect(f"{name} black flag", bool(record["transform_flags"] & 0x80), black)
    else:
        expect(f"{name} mover byte", record["mover_or_en_passant"], int(black))
        expect(f"{name} transform byte", record["transform_flags"], 0)
    expect(f"{name} plies since reset", record["plies_since_reset"], int(fields[4]) & 0xFF)
    return transform


def check_game(stockfish, path, outcome, input_format, fen, moves):
    records = tr.read_file(path)
    expect(f"{path} records", len(records), len(moves))
    transforms = set()
    # Placement, side, castling and en passant of the positions so far.
    seen = set()
    for i, record in enumerate(records):
        name = f"{os.path.basename(path)} record {i}"
        board_fen, legal_count = stockfish.fen_and_legal_count(fen, moves[:i])
        key = " ".join(board_fen.split()[:4])
        transforms.add(check_record(name, record, board_fen, legal_count, input_format,
                                    key in seen))
        seen.add(key)
        black = tr.black_to_move(record)
        want_result = {"draw": 0, "white": -1 if black else 1, "black": 1 if black else -1}
        expect(f"{name} result", record["result"], want_result[outcome])
        if i + 1 < len(records):
            expect(f"{name} plies remaining step",
                   record["plies_remaining"] - records[i + 1]["plies_remaining"], 1.0)
    # Counted down in single precision from the game's length: long games lose a little.
    if records and abs(records[-1]["plies_remaining"] - records[-1]["best_moves_left"]) > 1e-3:
        expect(f"{path} last plies remaining", records[-1]["plies_remaining"],
               records[-1]["best_moves_left"])
    return transforms
