#!/usr/bin/env python3
"""Independent single-precision reference for the search formulas and time budgets.

Every step is rounded to float32 through struct, the way the engine computes it, so that the
printed values can be pinned in the C++ tests. Run: python3 tools/search_formulas_reference.py
"""
import math
import struct


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def from_bits(b):
    return struct.unpack('<f', struct.pack('<I', b))[0]


def fast_log(x):
    b = bits(f32(x))
    e = f32(b >> 23)
    f = f32(from_bits((b & 0x7FFFFF) | 0x3F800000) - 1.0)
    t = f32(f32(0.34655523) * f)
    t = f32(f32(1.3465552) - t)
    t = f32(t * f)
    t = f32(t - 127.0)
    t = f32(t + e)
    return f32(t * f32(0.6931472))


LIMIT = from_bits(0x3F7FFFFE)


def fast_atanh(x):
    x = f32(x)
    x = max(-LIMIT, min(LIMIT, x))
    r = f32(f32(1.0 + x) / f32(1.0 - x))
    return f32(0.5 * fast_log(r))


def cpuct(n, init, base, factor):
    init, base, factor = f32(init), f32(base), f32(factor)
    if factor == 0:
        return init
    ratio = f32(f32(f32(n) + base) / base)
    return f32(init + f32(factor * fast_log(ratio)))


def fpu_reduction(draw, d, wl, value, visited_policy):
    own = f32(f32(f32(draw) * f32(d)) - f32(wl))
    return f32(own - f32(f32(value) * f32(math.sqrt(f32(visited_policy)))))


def child_value(wl, d, draw, logit):
    q = f32(f32(wl) + f32(f32(draw) * f32(d)))
    return fast_atanh(f32(LIMIT * q)) if logit else q


def fmt(x):
    return repr(x) + 'f'


def main():
    print('# FastLog(x), std::log(x)')
    for x in [1.0, 2.0, 0.5, 1.5, 1.76, 3.0, 10.0, 1054.4, 1e-6, 12345.678]:
        print(fmt(f32(x)), fmt(fast_log(x)), math.log(f32(x)))
    print('# FastAtanh(x)')
    for x in [0.0, 0.5, -0.5, 0.9, LIMIT, -LIMIT, 1.0, -1.0, 1.0000001, -1.5]:
        print(repr(f32(x)), fmt(fast_atanh(x)))
    print('# Cpuct(N) defaults 2.147 18368 2.815')
    for n in [0, 1, 100, 1000, 18368, 100000, 1000000, 4294967295]:
        print(n, fmt(cpuct(n, 2.147, 18368, 2.815)))
    print('# Cpuct(N) 1.5 1 3')
    for n in [0, 1, 7, 1000]:
        print(n, fmt(cpuct(n, 1.5, 1, 3)))
    print('# FPU reduction (draw, d, wl, value, visited_policy)')
    for args in [(0, 0.2, 0.1, 0.443, 0.25), (0.3, 0.5, -0.4, 0.443, 0.7),
                 (-0.2, 0.1, 0.6, 1.0, 1.0), (0, 0, 0, 0.443, 0)]:
        print(args, fmt(fpu_reduction(*args)))
    print('# ChildView value (wl, d, draw, logit)')
    for args in [(0.25, 0.5, 0.0, False), (0.25, 0.5, 0.2, False), (0.25, 0.5, 0.2, True),
                 (1.0, 0.0, 0.0, True), (-1.0, 0.0, 0.0, True), (-0.5, 0.5, -1.0, True),
                 (0.0, 1.0, 1.0, True)]:
        print(args, fmt(child_value(*args)))
    print('# DrawScoreAt (stm, opp, white, black, odd, root black to move)')
    for stm, opp, w, b in [(60, 0, 40, 0), (0, -70, 0, 30), (13, -27, 5, -9)]:
        for odd in (False, True):
            for root_black in (False, True):
                base = f32(opp / 100) if odd else f32(stm / 100)
                adj = f32(w / 100) if odd == root_black else f32(b / 100)
                print((stm, opp, w, b, odd, root_black), fmt(f32(base + adj)))
    print('# EstimateMovesLeft(ply) defaults 51.5 7')
    for ply in [0, 1, 40, 100, 126, 200, 400]:
        print(ply, fmt(moves_left(ply, 51.5, 7.0)))
    print('# Legacy (own, inc, movestogo, ply, slowmover, pool) -> budget, deadline, pool')
    for args in LEGACY_CASES:
        print(args, legacy(*args))
    print('# Smooth first move (own, inc, movestogo, ply, reused) -> allocated, deadline')
    for args in SMOOTH_CASES:
        print(args, smooth_first(*args))


def moves_left(ply, midpoint, steepness):
    move = f32(ply * 0.5)
    power = f32(math.pow(f32(move / f32(midpoint)), f32(steepness)))
    inner = f32(1.0 + f32(2.0 * power))
    return f32(f32(f32(midpoint) * f32(math.pow(inner, f32(1.0 / f32(steepness))))) - move)


def moves_and_total(own, inc, movestogo, ply, overhead):
    """The moves left and the time to spread over them, as both managers compute them."""
    moves = moves_left(ply, 51.5, 7.0)
    if movestogo > 0:
        moves = min(moves, f32(movestogo))
    total = f32(f32(f32(f32(moves - 1.0) * f32(inc)) + f32(own)) - f32(overhead))
    if not total > 0:
        total = 0.0
    return moves, total


def trunc(x):
    return int(x)


# (own time, increment, moves to go, ply, slowmover, pool before), overhead 200.
LEGACY_CASES = [
    (60000, 0, 0, 0, 1.0, 0), (60000, 1000, 0, 0, 1.0, 0), (5000, 0, 1, 0, 1.0, 0),
    (100, 0, 0, 0, 1.0, 0), (60000, 0, 0, 0, 1.0, 1000), (60000, 500, 20, 80, 1.0, 0),
    (10000, 0, 0, 0, 1.0, 0), (10000, 0, 0, 0, 0.5, 0), (60000, 0, 0, 0, 1.5, 0),
    (7000, 100, 0, 150, 1.0, 0),
]


def legacy(own, inc, movestogo, ply, slowmover, pool, overhead=200, immediate=1.0):
    moves, total = moves_and_total(own, inc, movestogo, ply, overhead)
    squander = 0
    if pool > 0:
        squander = trunc(f32(f32(pool) * f32(immediate)))
        pool -= squander
        total = f32(total - squander)
    budget = f32(total / moves)
    slowmover = f32(slowmover)
    if slowmover < 1 or f32(slowmover * budget) > 200:
        pool = trunc(f32(f32(pool) - f32(f32(slowmover - 1.0) * f32(slowmover * budget))))
        budget = f32(slowmover * budget)
    deadline = min(own - overhead, trunc(f32(f32(squander) + budget)))
    return repr(budget) + 'f', squander, deadline, pool


# (own time, increment, moves to go, ply, reused visits), overhead 200, default parameters.
SMOOTH_CASES = [
    (60000, 0, 0, 0, 0), (60000, 0, 0, 0, 10000), (60000, 1000, 0, 0, 0), (5000, 0, 1, 0, 0),
    (250, 0, 0, 0, 0), (100000, 0, 0, 60, 1000000), (250, 1000, 0, 0, 0),
]


def smooth_first(own, inc, movestogo, ply, reused, overhead=200, speed=20000.0, reuse=0.5,
                 timeuse=0.5, budget=0.3):
    moves, total = moves_and_total(own, inc, movestogo, ply, overhead)
    rgn = f32(f32(total * f32(speed)) / 1000.0)
    fresh = f32(rgn / moves)
    etn = f32(fresh / f32(1.0 - f32(reuse)))
    new = f32(etn - f32(reused))
    emt = f32(f32(new / f32(speed)) * 1000.0)
    alloc = f32(emt / f32(timeuse))
    cap = f32(f32(own) * f32(budget))
    if alloc > cap:
        alloc = cap
    if not alloc <= f32(own - overhead):
        alloc = f32(own - overhead)
    return repr(alloc) + 'f', trunc(alloc)


if __name__ == '__main__':
    main()
