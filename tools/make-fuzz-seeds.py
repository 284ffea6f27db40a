#!/usr/bin/env python3
"""Writes the file fuzzer's seeds into tests/filefuzz/seeds/: small valid
images (PNG, GIF, BMP, XPM) and sounds (WAV, Ogg Vorbis), each a few hundred
bytes to a few kilobytes, so that most mutants still reach the decoders.

Run from anywhere: python3 tools/make-fuzz-seeds.py
The Ogg seeds come from oggenc (vorbis-tools); without it the existing ones stay.
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "filefuzz", "seeds")


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    print(f"{name}: {len(data)} bytes")


# --- PNG ----------------------------------------------------------------------

def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(ihdr, rows, extra=b""):
    """rows: the filtered scanlines (filter byte first), already in pass order."""
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra +
            png_chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + png_chunk(b"IEND", b""))


def png_rgba():
    w, h = 8, 6
    rows = []
    for y in range(h):
        px = b"".join(bytes((x * 32, y * 40, 255 - x * 20, 255 if (x + y) % 3 else 128)) for x in range(w))
        rows.append(b"\0" + px)
    return png(struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0), rows)


def png_palette():
    """4-bit indices with a palette and per-entry transparency."""
    w, h = 10, 5
    plte = b"".join(bytes((i * 50, 255 - i * 40, (i * 90) % 256)) for i in range(6))
    trns = bytes((0, 128, 255))
    rows = []
    for y in range(h):
        idx = [(x + y) % 6 for x in range(w)]
        packed = bytes((idx[i] << 4) | idx[i + 1] for i in range(0, w, 2))
        rows.append(b"\0" + packed)
    extra = png_chunk(b"PLTE", plte) + png_chunk(b"tRNS", trns)
    return png(struct.pack(">IIBBBBB", w, h, 4, 3, 0, 0, 0), rows, extra)


def png_gray_interlaced():
    """8-bit grey, Adam7, with Sub and Up filters in the passes."""
    w, h = 9, 7
    img = [[(x * 29 + y * 37) % 256 for x in range(w)] for y in range(h)]
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    rows = []
    for x0, y0, dx, dy in passes:
        prev = None
        for y in range(y0, h, dy):
            line = [img[y][x] for x in range(x0, w, dx)]
            if not line:
                continue
            if prev is None:  # Sub
                f = bytes([1]) + bytes((line[i] - (line[i - 1] if i else 0)) % 256 for i in range(len(line)))
            else:  # Up
                f = bytes([2]) + bytes((line[i] - prev[i]) % 256 for i in range(len(line)))
            rows.append(f)
            prev = line
    return png(struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 1), rows)


# --- GIF ----------------------------------------------------------------------

def lzw_encode(indices, min_size):
    """GIF's variable-width LZW, codes packed least significant bit first."""
    clear, eoi = 1 << min_size, (1 << min_size) + 1
    out, acc, nbits = bytearray(), 0, 0

    def emit(code, size):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    def reset():
        return {bytes([i]): i for i in range(clear)}, min_size + 1, eoi + 1

    table, size, nxt = reset()
    emit(clear, size)
    w = bytes([indices[0]])
    for c in indices[1:]:
        wc = w + bytes([c])
        if wc in table:
            w = wc
            continue
        emit(table[w], size)
        if nxt < 4096:
            table[wc] = nxt
            nxt += 1
            # the decoder adds its entry one code later, hence ">" and not ">="
            if nxt > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear, size)
            table, size, nxt = reset()
        w = bytes([c])
    emit(table[w], size)
    emit(eoi, size)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        out += bytes([len(part)]) + part
    return bytes(out) + b"\0"


def gif(w, h, pixels, gct=None, lct=None, interlaced=False, transparent=None, comment=None):
    def table_bits(table):
        n = len(table) // 3
        return max(1, (n - 1).bit_length()) - 1  # size field: 2^(k+1) entries

    out = bytearray(b"GIF89a" + struct.pack("<HH", w, h))
    out += bytes([(0x80 | 0x10 | table_bits(gct)) if gct else 0, 0, 0])
    if gct:
        out += gct
    if comment:
        out += b"\x21\xFE" + gif_blocks(comment)
    flags = 1 if transparent is not None else 0
    out += b"\x21\xF9\x04" + bytes([flags | (1 << 2)]) + struct.pack("<H", 10) + bytes([transparent or 0, 0])
    out += b"\x2C" + struct.pack("<HHHH", 0, 0, w, h)
    out += bytes([(0x80 | table_bits(lct) if lct else 0) | (0x40 if interlaced else 0)])
    if lct:
        out += lct
    ncolors = len(lct or gct) // 3
    min_size = max(2, (ncolors - 1).bit_length())
    rows = [pixels[y * w:(y + 1) * w] for y in range(h)]
    if interlaced:
        order = list(range(0, h, 8)) + list(range(4, h, 8)) + list(range(2, h, 4)) + list(range(1, h, 2))
        rows = [rows[y] for y in order]
    out += bytes([min_size]) + gif_blocks(lzw_encode([p for r in rows for p in r], min_size))
    return bytes(out + b"\x3B")


def gif_global():
    w, h = 16, 12
    gct = bytes((0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255))
    pixels = [((x // 3) + (y // 2)) % 4 for y in range(h) for x in range(w)]
    return gif(w, h, pixels, gct=gct, transparent=3, comment=b"tarnwick fuzz seed")


def gif_local():
    w, h = 13, 11
    lct = b"".join(bytes((i * 16, 255 - i * 16, (i * 64) % 256)) for i in range(16))
    pixels = [(x * x + y * 3) % 16 for y in range(h) for x in range(w)]
    return gif(w, h, pixels, lct=lct, interlaced=True, comment=b"local table, interlaced")


# --- BMP ----------------------------------------------------------------------

def bmp(w, h, bpp, rows, palette=b""):
    """rows bottom-up, each padded to four bytes."""
    pixels = b"".join(r + bytes(-len(r) % 4) for r in rows)
    offset = 14 + 40 + len(palette)
    colors = len(palette) // 4
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, 0, len(pixels), 2835, 2835, colors, 0)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + palette + pixels


def bmp8():
    w, h = 9, 6
    palette = b"".join(bytes((i * 15, 255 - i * 15, i * 7, 0)) for i in range(16))
    rows = [bytes((x + 2 * y) % 16 for x in range(w)) for y in range(h)]
    return bmp(w, h, 8, rows, palette)


def bmp24():
    w, h = 7, 5  # 21 bytes a row: three bytes of padding
    rows = [b"".join(bytes((x * 36, y * 50, 200 - x * 20)) for x in range(w)) for y in range(h)]
    return bmp(w, h, 24, rows)


# --- XPM ----------------------------------------------------------------------

def xpm():
    w, h = 8, 6
    chars = ". #+"
    lines = ["/* XPM */", "static char *seed[] = {", f'"{w} {h} 4 1",',
             '". c None",', '"# c #FF0000",', '"+ c #00ff80",', '"  c black",']
    for y in range(h):
        row = "".join(chars[(x + y) % 4] for x in range(w))
        lines.append(f'"{row}"' + ("," if y < h - 1 else ""))
    lines.append("};")
    return ("\n".join(lines) + "\n").encode()


# --- WAV and Ogg Vorbis -------------------------------------------------------

def wav(rate, channels, bits, frames):
    samples = []
    for i in range(frames):
        for c in range(channels):
            v = math.sin(2 * math.pi * (440 + 220 * c) * i / rate) * 0.6
            samples.append(v)
    if bits == 8:
        data = bytes(int(128 + 127 * v) for v in samples)
    else:
        data = b"".join(struct.pack("<h", int(32767 * v)) for v in samples)
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def ogg(name, rate, channels, frames):
    path = os.path.join(OUT, name)
    oggenc = shutil.which("oggenc")
    if not oggenc:
        state = "keeping the existing one" if os.path.exists(path) else "there is none"
        print(f"{name}: oggenc (vorbis-tools) is missing; {state}", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.wav")
        with open(src, "wb") as f:
            f.write(wav(rate, channels, 16, frames))
        # a fixed serial number keeps the seed the same from run to run
        subprocess.run([oggenc, "-Q", "-q", "-1", "-s", "1", "-o", path, src], check=True)
    print(f"{name}: {os.path.getsize(path)} bytes")


def main():
    os.makedirs(OUT, exist_ok=True)
    write("rgba.png", png_rgba())
    write("palette.png", png_palette())
    write("gray-interlaced.png", png_gray_interlaced())
    write("global.gif", gif_global())
    write("local-interlaced.gif", gif_local())
    write("paletted8.bmp", bmp8())
    write("rgb24.bmp", bmp24())
    write("colors.xpm", xpm())
    write("pcm8-mono.wav", wav(22050, 1, 8, 300))
    write("pcm8-stereo.wav", wav(44100, 2, 8, 250))
    write("pcm16-mono.wav", wav(11025, 1, 16, 400))
    write("pcm16-stereo.wav", wav(22050, 2, 16, 300))
    ogg("mono.ogg", 11025, 1, 1100)
    ogg("stereo.ogg", 11025, 2, 1100)


if __name__ == "__main__":
    main()
