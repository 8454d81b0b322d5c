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


if __name__ == '__main__':
    main()
