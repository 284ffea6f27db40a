#!/usr/bin/env python3
"""Draws the example game's small images (PNG, RGBA) into example/image/.

Run from anywhere: python3 tools/make-example-images.py
"""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "example", "image")
CLEAR = (0, 0, 0, 0)


def write_png(name, rows):
    h, w = len(rows), len(rows[0])
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(png)


def shade(color, k):
    return tuple(min(255, int(c * k)) for c in color[:3]) + (255,)


def gems():
    """Four 16 x 16 diamonds side by side, lit from the top left."""
    colors = [(230, 40, 40), (40, 200, 70), (50, 90, 240), (240, 210, 40)]
    rows = []
    for y in range(16):
        row = []
        for color in colors:
            for x in range(16):
                dx, dy = x - 7.5, y - 7.5
                if abs(dx) + abs(dy) > 7.5:
                    row.append(CLEAR)
                elif abs(dx) + abs(dy) > 6.5:
                    row.append(shade(color, 0.5))
                elif dx + dy < -3:
                    row.append(shade(color, 1.6))
                else:
                    row.append(shade(color, 1.0))
        rows.append(row)
    return rows


def ship():
    """A 24 x 16 arrow-shaped ship facing right."""
    hull, window = (200, 200, 215, 255), (90, 200, 255, 255)
    rows = []
    for y in range(16):
        row = []
        for x in range(24):
            half = abs(y - 7.5)
            if half > 7.5 - x * 7.5 / 23 + 0.5 and x > 3:
                row.append(CLEAR)
            elif x <= 3 and half > 6:
                row.append((255, 140, 30, 255))  # the engines
            elif 12 <= x <= 16 and half < 2:
                row.append(window)
            else:
                row.append(hull)
        rows.append(row)
    return rows


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    write_png("gems.png", gems())
    write_png("ship.png", ship())
