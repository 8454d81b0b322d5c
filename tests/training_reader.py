"""Reads training files: gzip streams of fixed 8308-byte little-endian records.

Written from the published layout alone, so that it checks the program's writer independently.
"""
import gzip
import struct

RECORD = struct.Struct("<II1858f104Q7Bb7f")
assert RECORD.size == 8308
POLICY_SLOTS = 1858
STORED_PLANES = 104
FIELDS = ("castle_own_queenside", "castle_own_kingside", "castle_enemy_queenside",
          "castle_enemy_kingside", "mover_or_en_passant", "plies_since_reset", "transform_flags",
          "result", "root_value", "best_value", "root_draw", "best_draw", "root_moves_left",
          "best_moves_left", "plies_remaining")


def reverse_byte_bits(byte):
    return int(f"{byte:08b}"[::-1], 2)


def unmirror_plane(stored):
    """The stored mask has the bits of every byte reversed; bit file + 8 * rank is a square."""
    return sum(reverse_byte_bits((stored >> (8 * r)) & 0xFF) << (8 * r) for r in range(8))


def parse_record(data):
    values = RECORD.unpack(data)
    record = {"version": values[0], "input_format": values[1],
              "policy": list(values[2:2 + POLICY_SLOTS])}
    planes_at = 2 + POLICY_SLOTS
    record["planes"] = [unmirror_plane(p) for p in values[planes_at:planes_at + STORED_PLANES]]
    record.update(zip(FIELDS, values[planes_at + STORED_PLANES:]))
    return record


def read_file(path):
    """The records of one file; raises ValueError when its length is no whole number of them."""
    with gzip.open(path, "rb") as f:
        data = f.read()
    if len(data) % RECORD.size:
        raise ValueError(f"{path}: {len(data)} bytes is no multiple of {RECORD.size}")
    return [parse_record(data[i:i + RECORD.size]) for i in range(0, len(data), RECORD.size)]


def black_to_move(record):
    if record["input_format"] == 3:
        return bool(record["transform_flags"] & 0x80)
    return record["mover_or_en_passant"] != 0


# Square masks, bit file + 8 * rank.
def mirror_files(mask):
    return sum(reverse_byte_bits((mask >> (8 * r)) & 0xFF) << (8 * r) for r in range(8))


def mirror_ranks(mask):
    return int.from_bytes(mask.to_bytes(8, "little"), "big")


def flip_anti_diagonal(mask):
    out = 0
    for sq in range(64):
        if mask >> sq & 1:
            f, r = sq % 8, sq // 8
            out |= 1 << ((7 - f) * 8 + (7 - r))
    return out


def apply_transform(mask, transform):
    if transform & 1:
        mask = mirror_files(mask)
    if transform & 2:
        mask = mirror_ranks(mask)
    if transform & 4:
        mask = flip_anti_diagonal(mask)
    return mask


def fen_planes(fen):
    """The twelve piece planes of a FEN (own P N B R Q K, then the opponent's) in the side to
    move's frame, where black's ranks are mirrored."""
    placement, side = fen.split()[:2]
    black = side == "b"
    planes = [0] * 12
    for row, text in enumerate(placement.split("/")):
        rank = 7 - row
        file = 0
        for c in text:
            if c.isdigit():
                file += int(c)
                continue
            own = c.isupper() != black
            index = "pnbrqk".index(c.lower()) + (0 if own else 6)
            planes[index] |= 1 << (file + 8 * ((7 - rank) if black else rank))
            file += 1
    return planes
