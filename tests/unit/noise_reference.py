#!/usr/bin/env python3
"""Expected values of the engine's gradient noise, computed on their own.

Written from the algorithm's description, not from the engine's code: every
single-precision step is a double computation rounded to float32 (exact for
+, -, *, / and sqrt), cosine and sine are the double ones rounded to float32.
Prints the rows that tests/unit/test_noise.cpp holds.

usage: python3 tests/unit/noise_reference.py
"""
import math
import struct

PERM = [
    225, 155, 210, 108, 175, 199, 221, 144, 203, 116, 70, 213, 69, 158, 33, 252,
    5, 82, 173, 133, 222, 139, 174, 27, 9, 71, 90, 246, 75, 130, 91, 191,
    169, 138, 2, 151, 194, 235, 81, 7, 25, 113, 228, 159, 205, 253, 134, 142,
    248, 65, 224, 217, 22, 121, 229, 63, 89, 103, 96, 104, 156, 17, 201, 129,
    36, 8, 165, 110, 237, 117, 231, 56, 132, 211, 152, 20, 181, 111, 239, 218,
    170, 163, 51, 172, 157, 47, 80, 212, 176, 250, 87, 49, 99, 242, 136, 189,
    162, 115, 44, 43, 124, 94, 150, 16, 141, 247, 32, 10, 198, 223, 255, 72,
    53, 131, 84, 57, 220, 197, 58, 50, 208, 11, 241, 28, 3, 192, 62, 202,
    18, 215, 153, 24, 76, 41, 15, 179, 39, 46, 55, 6, 128, 167, 23, 188,
    106, 34, 187, 140, 164, 73, 112, 182, 244, 195, 227, 13, 35, 77, 196, 185,
    26, 200, 226, 119, 31, 123, 168, 125, 249, 68, 183, 230, 177, 135, 160, 180,
    12, 1, 243, 148, 102, 166, 38, 238, 251, 37, 240, 126, 64, 74, 161, 40,
    184, 149, 171, 178, 101, 66, 29, 59, 146, 61, 254, 107, 42, 86, 154, 4,
    236, 232, 120, 21, 233, 209, 45, 98, 193, 114, 78, 19, 206, 14, 118, 127,
    48, 79, 147, 85, 30, 207, 219, 54, 88, 234, 190, 122, 95, 67, 143, 109,
    137, 214, 145, 93, 92, 100, 245, 0, 216, 186, 60, 83, 105, 97, 204, 52,
]
SEED = 12347
TWO_PI = 6.283185307179586


def f(x):
    """Round to float32."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


class Rand:
    """The classic three-step linear congruential generator (glibc's rand_r)."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def step(self):
        self.state = (self.state * 1103515245 + 12345) & 0xFFFFFFFF
        return self.state

    def next(self):
        r = (self.step() >> 16) % 2048
        r = (r << 10) ^ ((self.step() >> 16) % 1024)
        r = (r << 10) ^ ((self.step() >> 16) % 1024)
        return r


def table(rng, seed):
    rng.state = seed
    out = []
    for _ in range(256):
        u = f(f(rng.next() & 0x7FFFFFFF) / 2147483648.0)
        z = f(1.0 - 2.0 * u)
        r = f(math.sqrt(f(1.0 - f(z * z))))
        u2 = f(f(rng.next() & 0x7FFFFFFF) / 2147483648.0)
        theta = f(u2 * TWO_PI)
        out.append([f(f(math.cos(theta)) * r), f(f(math.sin(theta)) * r), z])
    return out


def rotate(v, axis, angle):
    ln = f(math.sqrt(f(f(f(axis[0] * axis[0]) + f(axis[1] * axis[1])) + f(axis[2] * axis[2]))))
    if not ln > 0:
        return v
    c = f(math.cos(-angle))
    s = f(math.sin(-angle))
    x, y, z = f(axis[0] / ln), f(axis[1] / ln), f(axis[2] / ln)
    t = f(1.0 - c)

    def diag(a):
        return f(f(f(1.0 - f(a * a)) * c) + f(a * a))

    def tt(a, b):
        return f(f(a * b) * t)

    m = [
        [diag(x), f(tt(x, y) - f(z * s)), f(tt(x, z) + f(y * s))],
        [f(tt(x, y) + f(z * s)), diag(y), f(tt(y, z) - f(x * s))],
        [f(tt(x, z) - f(y * s)), f(tt(y, z) + f(x * s)), diag(z)],
    ]
    out = []
    for row in m:
        acc = 0.0
        for a, b in zip(row, v):
            acc = f(acc + f(a * b))
        out.append(acc)
    return out


def bank_table(i):
    """Table i of the bank, and the generator's state once the bank is built."""
    rng = Rand(0)
    axes = table(rng, SEED + 1)
    base = table(rng, SEED)
    angle = f(i * TWO_PI / 1000)
    return [rotate(g, a, angle) for g, a in zip(base, axes)], rng


def noise(grads, x, y, z):
    def axis(v):
        i = math.floor(v)
        f0 = f(v - i)
        f1 = f(f0 - 1.0)
        w = f(f(3.0 - f(2.0 * f0)) * f(f0 * f0))
        return i, f0, f1, w

    (ix, fx0, fx1, wx), (iy, fy0, fy1, wy), (iz, fz0, fz1, wz) = axis(x), axis(y), axis(z)

    def lat(i, j, k, fx, fy, fz):
        g = grads[PERM[(i + PERM[(j + PERM[k & 255]) & 255]) & 255]]
        return f(f(f(g[0] * fx) + f(g[1] * fy)) + f(g[2] * fz))

    def lerp(a, b, w):
        return f(a + f(f(b - a) * w))

    planes = []
    for k, fz in ((iz, fz0), (iz + 1, fz1)):
        rows = []
        for j, fy in ((iy, fy0), (iy + 1, fy1)):
            rows.append(lerp(lat(ix, j, k, fx0, fy, fz), lat(ix + 1, j, k, fx1, fy, fz), wx))
        planes.append(lerp(rows[0], rows[1], wy))
    return f((lerp(planes[0], planes[1], wz) + 0.7) * 0.71428573)


def fractal(grads, x, y, z, s, octaves):
    total = 0.0
    for i in range(octaves):
        scale = f(2.0 ** i)
        m = f(scale * s)
        total = f(total + f(noise(grads, f(m * x), f(m * y), f(m * z)) / scale))
    return f(0.5 * total)


NOISE_POINTS = [
    (0.5, 0.5, 0.5), (0.25, 1.75, 3.125), (-0.3, 2.6, -7.9), (12.34, -56.78, 9.1),
    (100.125, 200.375, 300.625), (-1000.5, 0.001, 44.44), (3.7, 3.7, 0.0), (0.1, 0.2, 0.3),
]
FRACTAL_CASES = [
    (0.1, 0.2, 0.3, 1.0, 1), (0.1, 0.2, 0.3, 1.0, 4), (1.5, -2.25, 0.75, 0.5, 6),
    (-12.5, 3.25, 8.0, 0.03125, 8), (7.0, 11.0, 13.0, 1.0, 3),
]
ROTATED_TABLES = [(250, (0.5, 0.5, 0.5)), (999, (0.25, 1.75, 3.125))]


def lit(v):
    """A C++ float literal that reads back as exactly this float."""
    s = "%.9g" % v
    if "." not in s and "e" not in s:
        s += ".0"
    return s + "f"


def main():
    grads, rng = bank_table(0)
    print("// noise(x, y, z) on the first table")
    for x, y, z in NOISE_POINTS:
        x, y, z = f(x), f(y), f(z)
        print("    {%s, %s, %s, %s}," % (lit(x), lit(y), lit(z), lit(noise(grads, x, y, z))))
    print("// fractal(x, y, z, s, octaves)")
    for x, y, z, s, o in FRACTAL_CASES:
        x, y, z, s = f(x), f(y), f(z), f(s)
        print("    {%s, %s, %s, %s, %d, %s}," % (lit(x), lit(y), lit(z), lit(s), o, lit(fractal(grads, x, y, z, s, o))))
    print("// first gradient of table 0, and its axis-rotated forms in tables 1 and 500")
    for i in (0, 1, 500):
        g = bank_table(i)[0][0]
        print("    {%d, {%s, %s, %s}}," % (i, lit(g[0]), lit(g[1]), lit(g[2])))
    print("// noise on table i (selected by angle i * 2pi / 1000 + a little)")
    for i, (x, y, z) in ROTATED_TABLES:
        x, y, z = f(x), f(y), f(z)
        print("    {%d, %s, %s, %s, %s}," % (i, lit(x), lit(y), lit(z), lit(noise(bank_table(i)[0], x, y, z))))
    print("// the generator's next three values once the bank is built")
    print("    %d, %d, %d" % (rng.next(), rng.next(), rng.next()))


if __name__ == "__main__":
    main()
