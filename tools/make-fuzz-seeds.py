#!/usr/bin/env python3
"""Writes the file fuzzer's seeds into tests/filefuzz/seeds/: small valid
files of every image, sound and music format the engine reads, each a few
hundred bytes to a few kilobytes, so that most mutants still reach the
decoders. Each one loads with the plain IMG_Load / Mix_LoadWAV / Mix_LoadMUS.

Run from anywhere: python3 tools/make-fuzz-seeds.py [--tools]
The formats written here by hand are rewritten on every run. The Ogg seeds
come from oggenc (vorbis-tools); without it the existing ones stay.
pages.ogg (8000 samples of 11025 Hz mono in six pages of audio, a page every
six packets, made with libvorbisenc) is kept as it is: oggenc puts a short
sound on one page. JPEG,
TIFF, WebP, ADPCM WAV, FLAC and MP3 come from the Debian tools listed in
TOOL_SEEDS (ImageMagick, cwebp, sox, flac, lame) and are rewritten only
with --tools.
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


def bmp_core(w, h, bpp, rows, palette=b""):
    """OS/2 1.x: the 12-byte header, palette entries of three bytes."""
    pixels = b"".join(r + bytes(-len(r) % 4) for r in rows)
    offset = 14 + 12 + len(palette)
    info = struct.pack("<IHHHH", 12, w, h, 1, bpp)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + palette + pixels


def pack_bits(indices, bpp):
    out, acc, n = bytearray(), 0, 0
    for i in indices:
        acc = (acc << bpp) | i
        n += bpp
        if n == 8:
            out.append(acc)
            acc, n = 0, 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


def bmp_os2():
    w, h = 6, 5
    palette = b"".join(bytes((i * 30, 200 - i * 20, i * 9)) for i in range(8))
    rows = [bytes((x + y) % 8 for x in range(w)) for y in range(h)]
    return bmp_core(w, h, 8, rows, palette)


def bmp1():
    w, h = 19, 6
    palette = bytes((0, 0, 0, 0, 255, 255, 255, 0))
    rows = [pack_bits([(x * y + x) % 2 for x in range(w)], 1) for y in range(h)]
    return bmp(w, h, 1, rows, palette)


def bmp4():
    w, h = 11, 5
    palette = b"".join(bytes((i * 17, 255 - i * 17, 128, 0)) for i in range(16))
    rows = [pack_bits([(x + 3 * y) % 16 for x in range(w)], 4) for y in range(h)]
    return bmp(w, h, 4, rows, palette)


def bmp_rle8():
    """Runs, an absolute run, a delta and the end codes."""
    w, h = 12, 4
    palette = b"".join(bytes((i * 30, i * 20, 255 - i * 30, 0)) for i in range(8))
    data = bytearray()
    data += bytes((12, 1)) + b"\0\0"                  # a run of 12, end of line
    data += bytes((4, 2, 0, 5, 1, 2, 3, 4, 5, 0)) + bytes((3, 6)) + b"\0\0"  # run, absolute run (padded), run
    data += b"\0\x02\x03\x01" + bytes((5, 7)) + b"\0\0"  # delta right 3 and down 1, a run
    data += bytes((6, 3)) + b"\0\x01"                 # a run, end of bitmap
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 1, len(data), 2835, 2835, 8, 0)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + palette + bytes(data)


# --- ICO and CUR ----------------------------------------------------------------

def icocur(kind, hotspot=(0, 0)):
    """One 8-bit image with its AND mask; kind 1 is an icon, 2 a cursor."""
    w, h = 8, 8
    palette = b"".join(bytes((i * 60, 255 - i * 50, i * 30, 0)) for i in range(4))
    xor = b"".join(bytes((x + y) % 4 for x in range(w)) for y in range(h))
    mask = b"".join(pack_bits([1 if x == y else 0 for x in range(w)], 1) + b"\0\0\0" for y in range(h))
    info = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 8, 0, len(xor) + len(mask), 0, 0, 4, 0)
    image = info + palette + xor + mask
    planes, bits = (1, 8) if kind == 1 else hotspot
    entry = struct.pack("<BBBBHHII", w, h, 4, 0, planes, bits, len(image), 6 + 16)
    return struct.pack("<HHH", 0, kind, 1) + entry + image


# --- PNM --------------------------------------------------------------------------

def pnm(kind):
    w, h = 7, 5
    if kind == 1:
        body = "\n".join(" ".join(str((x + y) % 2) for x in range(w)) for y in range(h))
        return f"P1\n# tarnwick\n{w} {h}\n{body}\n".encode()
    if kind == 2:
        body = "\n".join(" ".join(str((x * 9 + y * 5) % 16) for x in range(w)) for y in range(h))
        return f"P2\n{w} {h}\n15\n{body}\n".encode()
    if kind == 3:
        body = "\n".join(" ".join(f"{x * 30} {y * 50} {200 - x * 20}" for x in range(w)) for y in range(h))
        return f"P3\n{w} {h}\n255\n{body}\n".encode()
    if kind == 4:
        return f"P4\n{w} {h}\n".encode() + b"".join(pack_bits([(x ^ y) & 1 for x in range(w)], 1) for y in range(h))
    if kind == 5:
        return f"P5\n{w} {h}\n255\n".encode() + bytes((x * 36 + y * 10) % 256 for y in range(h) for x in range(w))
    return f"P6\n# tarnwick\n{w} {h}\n255\n".encode() + b"".join(
        bytes((x * 36, y * 50, 255 - x * 30)) for y in range(h) for x in range(w))


# --- PCX --------------------------------------------------------------------------

def pcx_rle(line):
    out, i = bytearray(), 0
    while i < len(line):
        j = i
        while j < len(line) and line[j] == line[i] and j - i < 63:
            j += 1
        if j - i > 1 or line[i] >= 0xC0:
            out += bytes((0xC0 | (j - i), line[i]))
        else:
            out.append(line[i])
        i = j
    return bytes(out)


def pcx(planes):
    """8 bits a pixel: one plane with a 256-colour palette at the end, or three (RGB)."""
    w, h = 10, 6
    bpl = w + (w & 1)
    head = struct.pack("<BBBBHHHHHH", 10, 5, 1, 8, 0, 0, w - 1, h - 1, 72, 72) + bytes(48)
    head += struct.pack("<BBHHHH", 0, planes, bpl, 1, 0, 0) + bytes(54)
    body = bytearray()
    for y in range(h):
        for p in range(planes):
            line = bytes(((x // 3) * 40 + y * 20 + p * 70) % 256 for x in range(w)) + bytes(bpl - w)
            body += pcx_rle(line)
    tail = b"\x0c" + b"".join(bytes((i, 255 - i, (i * 7) % 256)) for i in range(256)) if planes == 1 else b""
    return head + bytes(body) + tail


# --- TGA --------------------------------------------------------------------------

def tga(kind):
    """true colour (2), RLE true colour (10) or colour-mapped (1, 24-bit map)."""
    w, h = 9, 4
    if kind == 1:
        cmap = b"".join(bytes((i * 30, 255 - i * 30, 100)) for i in range(8))
        head = struct.pack("<BBBHHBHHHHBB", 0, 1, 1, 0, 8, 24, 0, 0, w, h, 8, 0)
        return head + cmap + bytes((x + y) % 8 for y in range(h) for x in range(w))
    px = [bytes(((x // 4) * 100, y * 60, 200)) for y in range(h) for x in range(w)]
    if kind == 2:
        head = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, w, h, 24, 0x20)
        return head + b"".join(px)
    head = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, w, h, 24, 0)
    body, i = bytearray(), 0
    while i < len(px):  # runs within a row, raw packets elsewhere
        j = i
        while j < len(px) and px[j] == px[i] and j - i < 128 and j // w == i // w:
            j += 1
        if j - i > 1:
            body += bytes((0x80 | (j - i - 1),)) + px[i]
        else:
            body += b"\0" + px[i]
        i = j
    return head + bytes(body)


# --- ILBM -------------------------------------------------------------------------

def iff_chunk(kind, data):
    return kind + struct.pack(">I", len(data)) + data + bytes(len(data) & 1)


def byterun1(line):
    out, i = bytearray(), 0
    while i < len(line):
        j = i
        while j < len(line) and line[j] == line[i] and j - i < 128:
            j += 1
        if j - i > 2:
            out += bytes(((257 - (j - i)) & 0xFF, line[i]))
            i = j
        else:
            k = i
            while k < len(line) and k - i < 128 and not (k + 2 < len(line) and line[k] == line[k + 1] == line[k + 2]):
                k += 1
            out += bytes((k - i - 1,)) + line[i:k]
            i = k
    return bytes(out)


def ilbm(pbm):
    """ILBM: 4 planes; PBM: one byte a pixel; both ByteRun1. SDL_image takes
    neither 2, 3 nor 5 planes ("unsupported number of color planes"), and
    16 pixels wide keeps a row free of padding."""
    w, h, planes = 16, 5, 8 if pbm else 4
    img = [[(x // 2 + y) % 16 for x in range(w)] for y in range(h)]
    bmhd = struct.pack(">HHhhBBBBHBBhh", w, h, 0, 0, planes, 0, 1, 0, 0, 10, 11, w, h)
    cmap = b"".join(bytes((i * 16, 255 - i * 16, (i * 80) % 256)) for i in range(16))
    body = bytearray()
    for row in img:
        if pbm:
            body += byterun1(bytes(row))
            continue
        for p in range(planes):
            body += byterun1(pack_bits([(v >> p) & 1 for v in row], 1))
    form = (b"PBM " if pbm else b"ILBM") + iff_chunk(b"BMHD", bmhd) + iff_chunk(b"CMAP", cmap) + iff_chunk(b"BODY", bytes(body))
    return b"FORM" + struct.pack(">I", len(form)) + form


# --- XV thumbnail -----------------------------------------------------------------

def xv():
    w, h = 8, 5
    head = f"P7 332\n#XVVERSION:Version 2.28  Rev: 9/26/92\n#IMGINFO:tarnwick\n#END_OF_COMMENTS\n{w} {h} 255\n"
    return head.encode() + bytes(((x << 5) | (y << 2) | (x & 3)) & 0xFF for y in range(h) for x in range(w))


# --- GIMP XCF ---------------------------------------------------------------------

def xcf_file(base, bpp, pixels, w, h, colour_map=None):
    """Version 0, one visible layer of one tile, RLE compressed; an indexed
    image (base type 2) carries its colour map."""
    props_end = struct.pack(">II", 0, 0)

    def rle(plane):  # literal runs only
        out, i = bytearray(), 0
        while i < len(plane):
            n = min(len(plane) - i, 127)
            out += bytes((256 - n,)) + plane[i:i + n] if n > 1 else bytes((0,)) + plane[i:i + 1]
            i += n
        return bytes(out)

    img_props = struct.pack(">IIB", 17, 1, 1)  # PROP_COMPRESSION: RLE
    if colour_map is not None:  # PROP_COLORMAP: a count, then RGB triples
        img_props += struct.pack(">III", 1, 4 + 3 * len(colour_map), len(colour_map)) + b"".join(map(bytes, colour_map))
    img_props += props_end
    tile = b"".join(rle(bytes(p[c] for p in pixels)) for c in range(bpp))
    name = b"seed\0"
    layer_props = struct.pack(">III", 8, 4, 1) + struct.pack(">IIii", 15, 8, 0, 0) + props_end  # visible, offsets
    head = b"gimp xcf file\0" + struct.pack(">III", w, h, base) + img_props
    layer_at = len(head) + 8 + 4
    layer_type = base * 2 + (1 if bpp in (2, 4) else 0)  # RGBA 1, INDEXEDA 5
    layer = struct.pack(">III", w, h, layer_type) + struct.pack(">I", len(name)) + name + layer_props
    hier_at = layer_at + len(layer) + 8
    level_at = hier_at + 12 + 8
    tile_at = level_at + 8 + 8
    layer += struct.pack(">II", hier_at, 0)
    hier = struct.pack(">IIIII", w, h, bpp, level_at, 0)
    level = struct.pack(">IIII", w, h, tile_at, 0)
    return head + struct.pack(">II", layer_at, 0) + struct.pack(">I", 0) + layer + hier + level + tile


def xcf():
    """RGB, one RGBA layer."""
    w, h = 6, 4
    pixels = [((x * 40) % 256, (y * 60) % 256, 128, 255 if x else 128) for y in range(h) for x in range(w)]
    return xcf_file(0, 4, pixels, w, h)


def xcf_indexed():
    """Indexed, one layer of colour indices and alpha over a map of 5 colours."""
    w, h = 6, 4
    colour_map = [(255, 0, 0), (0, 200, 0), (0, 0, 255), (250, 250, 0), (30, 30, 30)]
    pixels = [((x + y) % 5, 255 if y else 128) for y in range(h) for x in range(w)]
    return xcf_file(2, 2, pixels, w, h, colour_map)


# --- AIFF, 8SVX and VOC -------------------------------------------------------------

def extended(v):
    """An 80-bit IEEE extended number of a positive integer."""
    e = v.bit_length() - 1
    return struct.pack(">HQ", 16383 + e, v << (63 - e))


def tone(frames, channels, rate):
    return [math.sin(2 * math.pi * (330 + 110 * c) * i / rate) * 0.6 for i in range(frames) for c in range(channels)]


def aiff(channels, bits, rate, frames):
    vals = tone(frames, channels, rate)
    data = bytes(int(127 * v) & 0xFF for v in vals) if bits == 8 else b"".join(struct.pack(">h", int(32767 * v)) for v in vals)
    comm = struct.pack(">hIh", channels, frames, bits) + extended(rate)
    form = b"AIFF" + iff_chunk(b"COMM", comm) + iff_chunk(b"SSND", struct.pack(">II", 0, 0) + data)
    return b"FORM" + struct.pack(">I", len(form)) + form


def svx(rate, frames):
    data = bytes(int(127 * v) & 0xFF for v in tone(frames, 1, rate))
    vhdr = struct.pack(">IIIHBBI", frames, 0, 0, rate, 1, 0, 0x10000)
    form = b"8SVX" + iff_chunk(b"VHDR", vhdr) + iff_chunk(b"NAME", b"seed") + iff_chunk(b"BODY", data)
    return b"FORM" + struct.pack(">I", len(form)) + form


def voc(kind):
    """kind 1: a type 1 block and a silence; 8: a type 8 block (stereo) before a type 1;
    9: a 16-bit type 9 block."""
    head = b"Creative Voice File\x1a" + struct.pack("<HHH", 26, 0x010A, 0x1129)  # 0x1129: ~version + 0x1234
    def block(t, data):
        return bytes((t,)) + struct.pack("<I", len(data))[:3] + data
    if kind == 1:
        rate = 11025
        data = bytes(int(128 + 100 * v) for v in tone(600, 1, rate))
        body = block(1, bytes((256 - 1000000 // rate, 0)) + data) + block(3, struct.pack("<HB", 200, 256 - 1000000 // rate))
    elif kind == 8:
        rate = 11025
        data = bytes(int(128 + 100 * v) for v in tone(400, 2, rate))
        tc = 65536 - 256000000 // (2 * rate)
        body = block(8, struct.pack("<HBB", tc, 0, 1)) + block(1, bytes((256 - 1000000 // (2 * rate), 0)) + data)
    else:
        rate = 8000
        data = b"".join(struct.pack("<h", int(20000 * v)) for v in tone(500, 1, rate))
        body = block(9, struct.pack("<IBBHI", rate, 16, 1, 4, 0) + data)
    return head + body + b"\0"


# --- modules and MIDI ----------------------------------------------------------------

def sample8(n, period):
    return bytes(int(100 * math.sin(2 * math.pi * i / period)) & 0xFF for i in range(n))


def mod():
    """Protracker, 4 channels, 2 samples, 2 patterns."""
    out = bytearray(b"tarnwick seed".ljust(20, b"\0"))
    s1, s2 = sample8(256, 32), sample8(128, 16)
    for i in range(31):
        if i == 0:
            out += b"sine".ljust(22, b"\0") + struct.pack(">HBBHH", len(s1) // 2, 0, 64, 0, len(s1) // 2)
        elif i == 1:
            out += b"high".ljust(22, b"\0") + struct.pack(">HBBHH", len(s2) // 2, 0, 48, 0, 1)
        else:
            out += bytes(22) + struct.pack(">HBBHH", 0, 0, 0, 0, 1)
    out += bytes((3, 127)) + bytes((0, 1, 0)).ljust(128, b"\0") + b"M.K."
    periods = [428, 381, 339, 320, 285, 254, 226, 214]
    for p in range(2):
        for row in range(64):
            for ch in range(4):
                if row % 4 == 0 and ch < 2:
                    smp, per, eff = 1 + ch, periods[(row // 4 + p + ch) % 8], 0xC00 | (40 - ch * 8)
                elif row == 63 and p == 1 and ch == 3:
                    smp, per, eff = 0, 0, 0xF06   # speed 6
                else:
                    smp = per = eff = 0
                out += struct.pack(">HH", ((smp & 0xF0) << 8) | per, ((smp & 0x0F) << 12) | eff)
    return bytes(out + s1 + s2)


def delta(data):
    out, prev = bytearray(), 0
    for b in data:
        out.append((b - prev) & 0xFF)
        prev = b
    return bytes(out)


def xm_one_sample(rows, name, smp, loop_length, loop_type):
    """An XM of 2 channels and one 16-row pattern (`rows`, packed), one
    instrument `name` with one 8-bit sample, looped from its start."""
    orders = bytes((0, 0))
    head = struct.pack("<IHHHHHHHH", 276, len(orders), 0, 2, 1, 1, 1, 6, 125) + orders.ljust(256, b"\0")
    out = bytearray(b"Extended Module: " + b"tarnwick seed".ljust(20, b"\0") + b"\x1a" +
                    b"tarnwick".ljust(20, b"\0") + struct.pack("<H", 0x0104) + head)
    out += struct.pack("<IBHH", 9, 0, 16, len(rows)) + rows
    env = bytes(48)
    inst = name.ljust(22, b"\0") + bytes((0,)) + struct.pack("<HI", 1, 40) + bytes(96) + env + env
    inst += bytes(14) + bytes((0, 0, 0, 0)) + struct.pack("<H", 0) + bytes(22)
    out += struct.pack("<I", 29 + len(inst)) + inst
    out += struct.pack("<IIIBbBBbB", len(smp), 0, loop_length, 64, 0, loop_type, 128, 0, 0) + b"sine".ljust(22, b"\0")
    return bytes(out + delta(smp))


def xm():
    """FastTracker 2: 2 channels, one pattern, one instrument with one sample."""
    rows = bytearray()
    for row in range(16):
        for ch in range(2):
            if row % 4 == ch * 2:
                rows += bytes((0x80 | 0x03, 49 + row // 2 + ch * 5, 1))  # note, instrument
            else:
                rows.append(0x80)
    return xm_one_sample(rows, b"sine", sample8(200, 25), 0, 0)


def xm_loops():
    """An XM whose sample has a ping-pong loop to its end, played from a
    sample offset (9xx) and slid up (1xx) through a pattern loop (E60, E63):
    it plays clean, and mutants reach an offset past twice the loop's end, a
    loop shorter than the step, and loops nested or left by a jump."""
    rows = bytearray()
    for row in range(16):
        if row == 0:
            rows += bytes((0x80 | 0x1B, 61, 1, 0x09, 0x01))  # note, instrument, offset 256
        elif 1 <= row <= 4:
            rows += bytes((0x80 | 0x18, 0x01, 0x04))  # slide up
        else:
            rows.append(0x80)
        if row in (1, 4):
            rows += bytes((0x80 | 0x18, 0x0E, 0x60 if row == 1 else 0x63))  # loop rows 1 to 4 three more times
        else:
            rows.append(0x80)
    smp = sample8(400, 25)
    return xm_one_sample(rows, b"pingpong", smp, len(smp), 2)


def xm_mtm_seeds():
    """An XM whose instruments include an empty one and one with volume and
    panning envelopes (sustained and looped, their position set by Lxx), and an MTM of 4 channels with jumps and breaks within
    the song: both play clean, and mutants reach the combinations MikMod
    mishandles (a note on the empty instrument after an enveloped one on the
    same channel, a jump past the song before a break)."""
    # XM 1.04: 2 channels, 2 orders of 2 patterns, instruments 1 (envelopes), 2 (empty), 3 (plain).
    orders = bytes((0, 1))
    head = struct.pack("<IHHHHHHHH", 276, len(orders), 0, 2, 2, 3, 1, 6, 125) + orders.ljust(256, b"\0")
    out = bytearray(b"Extended Module: " + b"tarnwick seed".ljust(20, b"\0") + b"\x1a" +
                    b"tarnwick".ljust(20, b"\0") + struct.pack("<H", 0x0104) + head)
    for p in range(2):
        rows = bytearray()
        for row in range(16):
            for ch in range(2):
                if row % 4 == 0:
                    # channel 0 plays the enveloped instrument, channel 1 the empty one and then the plain one
                    ins = 1 if ch == 0 else (2 if p == 0 else 3)
                    rows += bytes((0x80 | 0x03, 49 + row // 4 + ch * 7, ins))
                elif row == 15 and ch == 1 and p == 0:
                    rows += bytes((0x80 | 0x18, 0x0D, 0x00))  # break into the next order
                elif row == 10 and ch == 0 and p == 1:
                    rows += bytes((0x80 | 0x18, 0x15, 0x02))  # L02: the envelopes' position
                else:
                    rows.append(0x80)
        out += struct.pack("<IBHH", 9, 0, 16, len(rows)) + rows
    smp = sample8(200, 25)
    points = struct.pack("<12H", 0, 64, 8, 48, 24, 32, 48, 0, 0, 0, 0, 0) + bytes(24)
    for kind in ("envelopes", "empty", "plain"):
        if kind == "empty":
            out += struct.pack("<I", 29) + b"empty".ljust(22, b"\0") + bytes((0,)) + struct.pack("<H", 0)
            continue
        on = 1 if kind == "envelopes" else 0
        inst = kind.encode().ljust(22, b"\0") + bytes((0,)) + struct.pack("<HI", 1, 40) + bytes(96)
        inst += points + points + bytes((4, 4, 1, 0, 3, 1, 0, 3, on | 2 * on | 4 * on, on | 4 * on, 0, 0, 0, 0))
        inst += struct.pack("<H", 512) + bytes(22)
        out += struct.pack("<I", 4 + len(inst)) + inst
        out += struct.pack("<IIIBbBBbB", len(smp), 0, len(smp), 64, 0, 1, 128, 0, 0) + b"sine".ljust(22, b"\0")
        out += delta(smp)
    write("envelopes.xm", bytes(out))

    # MTM: 4 channels, 3 orders of 2 patterns, 4 tracks, one looped sample.
    tracks = []
    for t in range(4):
        cells = bytearray(192)
        for row in range(0, 64, 8):
            note = 24 + (row // 8 + t * 3) % 12
            cells[row * 3:row * 3 + 2] = bytes((note << 2, 1 << 4 | (0xA if t == 2 else 0)))
            cells[row * 3 + 2] = 0x01 if t == 2 else 0
        if t == 3:
            cells[31 * 3 + 1:31 * 3 + 3] = bytes((0x0B, 2))     # jump to the last order
            cells[47 * 3 + 1:47 * 3 + 3] = bytes((0x0D, 0x16))  # break to row 16
        tracks.append(bytes(cells))
    smp = sample8(256, 32)
    mtm = bytearray(b"MTM\x10" + b"tarnwick seed".ljust(20, b"\0"))
    mtm += struct.pack("<HBBHBBBB", len(tracks), 1, 2, 0, 1, 0, 64, 4) + bytes((3, 12, 12, 3) * 8)
    mtm += b"sine".ljust(22, b"\0") + struct.pack("<III", len(smp), 0, len(smp)) + bytes((0, 64, 0))
    mtm += bytes((0, 1, 1)).ljust(128, b"\0")
    for t in tracks:
        mtm += t
    for pattern in ((1, 2, 0, 4), (3, 1, 2, 0)):
        mtm += struct.pack("<32H", *(pattern + (0,) * 28))
    write("tracks.mtm", bytes(mtm + smp))


def s3m():
    """Scream Tracker 3: 4 channels, one sample, one pattern."""
    ordnum, insnum, patnum = 2, 1, 1
    head = b"tarnwick seed".ljust(28, b"\0") + b"\x1a\x10\0\0"
    head += struct.pack("<HHHHHH", ordnum, insnum, patnum, 0, 0x1320, 2) + b"SCRM"
    head += bytes((64, 6, 125, 0xB0, 16, 0)) + bytes(8) + struct.pack("<H", 0)
    head += bytes((0, 8, 1, 9)) + bytes((255,)) * 28
    orders = bytes((0, 255))
    ins_at = len(head) + ordnum + 2 * (insnum + patnum)
    ins_at += -ins_at % 16
    pat_at = ins_at + 80
    smp = bytes(b ^ 0x80 for b in sample8(256, 32))  # unsigned
    smp_at = pat_at + 0x200
    pat = bytearray()
    for row in range(64):
        if row % 8 == 0:
            pat += bytes((0x20 | 0x40 | (row // 8) % 2, 0x40 + (row // 8) % 12, 1, 40))
        pat.append(0)
    pat = struct.pack("<H", len(pat) + 2) + pat
    ins = bytes((1,)) + b"sine.raw".ljust(12, b"\0") + bytes((0,)) + struct.pack("<H", smp_at >> 4)
    ins += struct.pack("<IIIBBBBI", len(smp), 0, 0, 60, 0, 0, 0, 8363) + bytes(12) + b"sine".ljust(28, b"\0") + b"SCRS"
    out = bytearray(head + orders + struct.pack("<HH", ins_at >> 4, pat_at >> 4))
    out += bytes(ins_at - len(out)) + ins
    out += bytes(pat_at - len(out)) + pat
    out += bytes(smp_at - len(out)) + smp
    return bytes(out)


def it():
    """Impulse Tracker in sample mode: one sample, one pattern of 32 rows."""
    ordnum, smpnum, patnum = 2, 1, 1
    head = b"IMPM" + b"tarnwick seed".ljust(26, b"\0") + struct.pack("<H", 0x1004)
    head += struct.pack("<HHHHHHHH", ordnum, 0, smpnum, patnum, 0x0214, 0x0200, 1, 0)
    head += bytes((128, 48, 6, 125, 128, 0)) + struct.pack("<HII", 0, 0, 0)
    head += bytes((32,)) * 4 + bytes((160,)) * 60 + bytes((64,)) * 64
    orders = bytes((0, 255))
    smp_at = len(head) + ordnum + 4 * (smpnum + patnum)
    pat_at = smp_at + 80
    rows = bytearray()
    for row in range(32):
        if row % 4 == 0:
            rows += bytes((0x81, 0x03, 48 + row // 4, 1))  # channel 1: note and sample
        rows.append(0)
    pat = struct.pack("<HH", len(rows), 32) + bytes(4) + rows
    data_at = pat_at + len(pat)
    smp = sample8(300, 30)
    sh = b"IMPS" + b"sine.raw".ljust(12, b"\0") + bytes((0, 64, 0x01, 64)) + b"sine".ljust(26, b"\0")
    sh += bytes((0x01, 32)) + struct.pack("<IIIIIII", len(smp), 0, 0, 8363, 0, 0, data_at) + bytes(4)
    return head + orders + struct.pack("<II", smp_at, pat_at) + sh + pat + smp


def it_env(flags, points, beg=0, end=0, susbeg=0, susend=0, signed=False):
    """An IT 2 envelope: flags (1 on, 2 loop, 4 sustain) and (tick, node) points."""
    out = bytes((flags, len(points), beg, end, susbeg, susend))
    for tick, node in points:
        out += struct.pack("<bH" if signed else "<BH", node, tick)
    return out + bytes(3 * (25 - len(points)) + 1)


def it_instruments(cells, samples, envelopes, flags=0x0D, cmwt=0x0214, special=0, macros=None):
    """Impulse Tracker in instrument mode: instrument t plays sample t for
    every note; cells (row, channel, note, instrument, volpan, cmd, inf), 255
    for none, in one pattern of 64 rows; samples (8-bit data, loop begin,
    loop end, sample flags, c5spd); envelopes (volume, panning, pitch) of
    each instrument. With macros, 144 MIDI macros follow the parapointers."""
    ordnum, insnum, smpnum, patnum = 2, len(envelopes), len(samples), 1
    head = b"IMPM" + b"tarnwick seed".ljust(26, b"\0") + struct.pack("<H", 0x1004)
    head += struct.pack("<HHHHHHHH", ordnum, insnum, smpnum, patnum, 0x0214, cmwt, flags, special)
    head += bytes((128, 48, 6, 125, 128, 0)) + struct.pack("<HII", 0, 0, 0)
    head += bytes((32,)) * 64 + bytes((64,)) * 64
    midi = b""
    if macros is not None:
        midi = struct.pack("<H", 0) + bytes(0x120) + b"".join(m.ljust(32, b"\0")[:32] for m in macros)
    at = len(head) + ordnum + 4 * (insnum + smpnum + patnum) + len(midi)
    ins = []
    for t, (vol, pan, pit) in enumerate(envelopes):
        table = b"".join(struct.pack("<BB", n, t + 1) for n in range(120))
        ins.append(b"IMPI" + bytes(12) + bytes((0, 0, 0, 0)) + struct.pack("<H", 256) + bytes((0, 60, 128, 0x80, 0, 0))
                   + struct.pack("<H", 0x0214) + bytes((1, 0)) + b"instrument".ljust(26, b"\0") + bytes(6) + table
                   + vol + pan + pit + bytes(4))
    rows = bytearray()
    for row in range(64):
        for c in cells:
            if c[0] == row:
                mask = (c[2] != 255) | (c[3] != 255) << 1 | (c[4] != 255) << 2 | (c[5] != 255) << 3
                rows += bytes((0x80 | (c[1] + 1), mask)) + bytes(x for x, k in zip(c[2:5], (1, 2, 4)) if mask & k)
                rows += bytes(c[5:7]) if mask & 8 else b""
        rows.append(0)
    pat = struct.pack("<HH", len(rows), 64) + bytes(4) + bytes(rows)
    ins_at = [at + 554 * t for t in range(insnum)]
    smp_at = [at + 554 * insnum + 80 * t for t in range(smpnum)]
    pat_at = at + 554 * insnum + 80 * smpnum
    data_at = pat_at + len(pat)
    shs, datas = b"", b""
    for t, (pcm, beg, end, sflags, c5spd) in enumerate(samples):
        shs += (b"IMPS" + bytes(12) + bytes((0, 64, 0x01 | sflags, 64)) + b"wave".ljust(26, b"\0") + bytes((0x01, 32))
                + struct.pack("<IIIIIII", len(pcm), beg, end, c5spd, 0, 0, data_at + len(datas)) + bytes(4))
        datas += pcm
    return (head + bytes((0, 255)) + b"".join(struct.pack("<I", x) for x in ins_at + smp_at + [pat_at]) + midi
            + b"".join(ins) + shs + pat + datas)


def it_edges():
    """Sample mode at the edges MikMod plays right: channel 1 at volume 114
    with an offset to just under twice a ping-pong loop's end, channel 2 a
    fine slide in a pattern loop played 16 times over a loop of 20 at the end,
    channel 3 slides between notes on it after the loop; mutants reach the volume, the
    offset and the pitch that read past the mixer's memory."""
    cells = [(0, 0, 60, 1, 255, 0x0F, 0x01), (0, 1, 60, 2, 255, 255, 0), (1, 1, 255, 255, 255, 0x13, 0xB0),
             (2, 1, 255, 255, 255, 6, 0xF4), (3, 1, 255, 255, 255, 0x13, 0xBF)]
    for row in range(8, 64):  # after the pattern loop, which plays its rows again on every channel
        cells.append((row, 2, 60, 2, 255, 255, 0) if row % 8 == 0 else (row, 2, 255, 255, 255, 6, 0x08))
    samples = [(sample8(512, 32), 0, 129, 0x50, 8363), (sample8(64, 16), 44, 64, 0x10, 8363)]
    out = bytearray(it_instruments(cells, samples, [], flags=0x09))
    out[0x80] = 114
    return bytes(out)


def it_voices():
    """Instrument mode at the edges of what the mixer's click removal holds,
    which MikMod plays right: channel 1's volume envelope has points out of
    order that extrapolate past 256, but each note starts at 0; channel 2's
    holds a sustain loop before its points out of order; channel 3 plays a
    full-scale square wave at volume 86 with its instrument panned left.
    Mutants reach the loud values as a note starts."""
    unordered = it_env(0x01, [(0, 0), (20, 64), (5, 0), (10, 64), (21, 64)])
    sustained = it_env(0x05, [(0, 64), (4, 64), (2, 0), (3, 64), (5, 64)], 0, 0, 0, 1)
    off = it_env(0, [])
    square = bytes(0x7F if i & 4 else 0x80 for i in range(256))
    cells = [(row, channel, note, channel + 1, 255, 255, 0)
             for channel, rows, note in ((0, (0, 32), 60), (1, (0, 32), 64), (2, (0, 16, 32, 48), 60)) for row in rows]
    samples = [(sample8(64, 16), 0, 64, 0x10, 8363), (sample8(64, 16), 0, 64, 0x10, 8363), (square, 0, 256, 0x10, 8363)]
    out = bytearray(it_instruments(cells, samples, [(unordered, off, off), (sustained, off, off), (off, off, off)]))
    out[0x80 + 2] = 86
    out[out.find(b"IMPI", out.find(b"IMPI", out.find(b"IMPI") + 1) + 1) + 0x19] = 0
    return bytes(out)


def it_seed():
    """Instrument mode with linear slides: two looped samples (forward and
    ping-pong), volume envelope with a sustain loop, panning and pitch
    envelopes, MIDI macros, slides, a vibrato, an arpeggio and a portamento."""
    vol = it_env(0x07, [(0, 64), (8, 48), (16, 40), (40, 0)], 1, 2, 1, 2)
    pan = it_env(0x01, [(0, -16), (30, 16)], signed=True)
    pit = it_env(0x01, [(0, 0), (10, 4), (20, 0)], signed=True)
    off = it_env(0, [])
    cells = [(0, 0, 60, 1, 64, 255, 0), (0, 1, 48, 2, 255, 255, 0), (4, 0, 255, 255, 255, 6, 0x04),
             (8, 1, 255, 255, 203 + 4, 8, 0x44), (12, 0, 62, 255, 255, 7, 0x10), (16, 1, 55, 2, 255, 0x0A, 0x37),
             (20, 0, 255, 255, 110, 5, 0x02), (24, 1, 254, 255, 255, 255, 0), (28, 0, 253, 255, 255, 255, 0),
             (32, 0, 64, 1, 255, 0x0F, 0x01), (40, 1, 50, 2, 120, 0x13, 0x80), (60, 0, 255, 255, 255, 3, 0)]
    samples = [(sample8(1200, 40), 200, 1200, 0x10, 16726), (sample8(800, 25), 100, 700, 0x50, 8363)]
    macros = [b"F0F000z"] + [b""] * 15 + [b"F0F001%02X" % (i * 2) for i in range(128)]
    return it_instruments(cells, samples, [(vol, pan, pit), (vol, off, off)], cmwt=0x0216, special=8, macros=macros)


# --- the other module formats MikMod reads, as its loaders (load_*.c) read them ---

def tone8(n, period, signed=True):
    """A sine of n 8-bit samples, signed or unsigned."""
    data = sample8(n, period)
    return data if signed else bytes(b ^ 0x80 for b in data)


def amf_dsmi():
    """DSMI AMF version 14: 4 channels, one track per channel, one sample."""
    channels, orders = 4, 2
    out = bytearray(b"AMF\x0e" + b"tarnwick seed".ljust(32, b"\0"))
    out += bytes((1, orders)) + struct.pack("<H", channels) + bytes((channels,))
    out += bytes((0xE0, 0x20, 0x20, 0xE0)).ljust(32, b"\0") + bytes((125, 3))
    for o in range(orders):
        out += struct.pack("<H", 16) + b"".join(struct.pack("<H", c + 1) for c in range(channels))
    pcm = sample8(256, 32)
    out += bytes((1,)) + b"sine".ljust(32, b"\0") + bytes(13)
    out += struct.pack("<IIHBII", 1, len(pcm), 8363, 64, 0, len(pcm))
    out += b"".join(struct.pack("<H", c + 1) for c in range(channels))
    for c in range(channels):
        # row, command, argument: a note (< 0x7F) with its volume, 0x80 the instrument
        t = [(0, 0x30 + c * 4, 48), (0, 0x80, 0)]
        if c == 1:
            t += [(4, 0x84, 2), (8, 0x3C, 40), (8, 0x80, 0), (9, 0x7F, -1)]
        if c == 2:
            t += [(12, 0x8C, 0)]  # pattern break
        t.append((0xFF, 0xFF, -1))
        out += struct.pack("<I", len(t))[:3]
        out += b"".join(struct.pack("<BBb", *x) for x in t)
    return bytes(out + pcm)


def amf_asylum():
    """ASYLUM Music Format: 8 channels, patterns of 64 rows of 4-byte cells
    (period index, sample, effect, parameter) after 64 sample headers."""
    patterns, positions = 2, (0, 1)
    out = bytearray(b"ASYLUM Music Format V1.0".ljust(0x23, b"\0"))
    out += bytes((patterns, len(positions), 0)) + bytes(positions).ljust(256, b"\0")
    pcm = [sample8(256, 32), sample8(128, 16)]
    for i in range(64):
        if i < len(pcm):
            out += b"sine".ljust(22, b"\0") + struct.pack("<BBBIII", 0, 64 - i * 16, 0, len(pcm[i]), 0,
                                                        len(pcm[i]))
        else:
            out += bytes(37)
    for p in range(patterns):
        pat = bytearray(64 * 8 * 4)
        for row in range(0, 16, 2):
            for ch in range(3):
                effect = [(0x0C, 40), (0x0A, 0x02), (0x04, 0x44)][ch]
                pat[(row * 8 + ch) * 4:][:4] = bytes((36 + ch * 7 + row + p, 1 + ch % 2) + effect)
        pat[0:4] = bytes((36, 1, 0x0F, 3))             # speed 3
        pat[(15 * 8 + 7) * 4:][:4] = bytes((0, 0, 0x0D, 0))  # pattern break after 16 rows
        out += pat
    return bytes(out + b"".join(pcm))


def s669():
    """Composer 669: 8 channels, rows of 3-byte cells, unsigned samples."""
    out = bytearray(b"if" + b"tarnwick seed".ljust(108, b" ") + bytes((1, 2, 0)))
    out += bytes((0, 1)).ljust(128, b"\xff") + bytes((2,)) * 128 + bytes((15, 11)).ljust(128, b"\0")
    pcm = tone8(300, 30, signed=False)
    out += b"sine.smp".ljust(13, b"\0") + struct.pack("<iii", len(pcm), 0, len(pcm))
    for p in range(2):
        for row in range(64):
            for ch in range(8):
                if row % 4 == 0 and ch < 2:
                    note, vol = 24 + row // 4 + ch * 5 + p, 12 - ch * 4
                    out += bytes((note << 2, vol, (0x40 | 0x2) if ch else 0xFF))  # sample 0, vibrato
                else:
                    out += b"\xff\x00\xff"
    return bytes(out + pcm)


def far():
    """Farandole: 16 channels, one pattern of 16 rows, one sample."""
    head = b"FAR\xfe" + b"tarnwick seed".ljust(40, b" ") + b"\r\n\x1a"
    head += struct.pack("<HB", 869, 0x10) + bytes((1,)) * 16 + bytes(9) + bytes((4,))
    head += bytes((0, 15) * 8) + bytes(4) + struct.pack("<H", 0)
    rows = 16
    patsiz = [2 + rows * 16 * 4] + [0] * 255
    head += bytes((0, 0)).ljust(256, b"\xff") + bytes((1, 2, 0)) + struct.pack("<256H", *patsiz)
    assert len(head) == 869
    pat = bytearray(bytes((rows - 1, 0)))
    for row in range(rows):
        for ch in range(16):
            if row % 4 == 0 and ch < 2:
                pat += bytes((1 + row // 2 + ch * 5, 0, 0x0C - ch * 4, 0x63 if ch else 0))  # vibrato
            else:
                pat += bytes(4)
    pcm = sample8(256, 32)
    smp = b"sine".ljust(32, b"\0") + struct.pack("<IBBIIBB", len(pcm), 0, 15, 0, len(pcm), 0, 8)
    return bytes(head + pat + bytes((1,)).ljust(8, b"\0") + smp + pcm)


def gdm():
    """General Digital Music: 4 channels, one pattern of packed rows, one
    unsigned sample."""
    pantable = bytes((0, 15, 15, 0)).ljust(32, b"\xff")
    pat = bytearray()
    for row in range(64):
        if row < 16 and row % 4 == 0:
            pat += bytes((0x20 | 0, 0x41 + row // 4, 1))                      # note, sample
            pat += bytes((0x60 | 1, 0x45 + row // 4, 1, 0x0C, 40))           # and volume
            pat += bytes((0x40 | 2, 0x04, 0x44))                            # vibrato
        if row == 15:
            pat += bytes((0x40 | 3, 0x0D, 0))                               # pattern break
        pat.append(0)
    pat = struct.pack("<H", len(pat) + 2) + pat
    orders_at = 157
    pattern_at = orders_at + 2
    samhead = pattern_at + len(pat)
    samdata = samhead + 62
    head = b"GDM\xfe" + b"tarnwick seed".ljust(32, b"\0") + b"tarnwick".ljust(32, b"\0") + b"\r\n\x1aGMFS"
    head += bytes((1, 0)) + struct.pack("<HBB", 0, 1, 0) + pantable + bytes((64, 3, 125))
    head += struct.pack("<HIBIBIIB", 0, orders_at, 1, pattern_at, 0, samhead, samdata, 0)
    head += struct.pack("<IIIHIH", 0, 0, 0, 0, 0, 0)
    assert len(head) == orders_at
    pcm = tone8(256, 32, signed=False)
    smp = b"sine".ljust(32, b"\0") + b"sine.smp".ljust(12, b"\0") + bytes((0,))
    smp += struct.pack("<IIIBHBB", len(pcm), 0, len(pcm), 1, 8363, 64, 255)
    return bytes(head + bytes((0, 0)) + pat + smp + pcm)


def imf():
    """Imago Orpheus: 2 channels, one pattern of 16 rows, one instrument of
    one sample, linear slides."""
    out = bytearray(b"tarnwick seed".ljust(32, b"\0"))
    out += struct.pack("<HHHH", 2, 1, 1, 1) + bytes(8) + bytes((3, 125, 64, 48)) + bytes(8) + b"IM10"
    for ch in range(32):
        out += bytes(12) + bytes((0, 0, 0x40 + ch * 0x80 % 256, 0 if ch < 2 else 2))
    out += bytes((0, 0)).ljust(256, b"\xff")
    data = bytearray()
    for row in range(16):
        if row % 4 == 0:
            data += bytes((0x20 | 0x80, 0x40 + row // 4, 1, 0x05, 0x44))  # note, vibrato
            data += bytes((0x20 | 0x40 | 1, 0x47 + row // 4, 1, 0x0D, 0x02))  # note, volume slide
        if row == 15:
            data += bytes((0x80 | 1, 0x1E, 0))  # pattern break
        data.append(0)
    out += struct.pack("<HH", len(data) + 4, 16) + data
    pcm = sample8(256, 32)
    env = struct.pack("<4H", 0, 64, 20, 32).ljust(64, b"\0")
    ins = b"sine".ljust(32, b"\0") + bytes(120) + bytes(8) + env + bytes(64) * 2
    ins += bytes((2, 0, 0, 0, 1, 0, 0, 0)) + bytes(8) * 2 + struct.pack("<HH", 256, 1) + b"II10"
    sh = b"sine".ljust(13, b"\0") + bytes(3) + struct.pack("<IIII", len(pcm), 0, len(pcm), 8363)
    sh += bytes((64, 128)) + bytes(14) + bytes((1,)) + bytes(11) + b"IS10"
    return bytes(out + ins + sh + pcm)


def imf_instruments(loop_starts):
    """IMF instruments of one looped sample of 256 bytes at 8363 Hz each,
    from each of `loop_starts`; the first with a volume envelope on."""
    out = bytearray()
    pcm = sample8(256, 32)
    for i, start in enumerate(loop_starts):
        env = struct.pack("<4H", 0, 64, 20, 32).ljust(64, b"\0") if i == 0 else bytes(64)
        out += b"ins".ljust(32, b"\0") + bytes(120) + bytes(8) + env + bytes(64) * 2
        out += bytes((2, 0, 0, 0, 1, 0, 0, 0) if i == 0 else 8) + bytes(8) * 2 + struct.pack("<HH", 256, 1) + b"II10"
        out += b"sine".ljust(13, b"\0") + bytes(3) + struct.pack("<IIII", len(pcm), start, len(pcm), 8363)
        out += bytes((64, 128)) + bytes(14) + bytes((1,)) + bytes(11) + b"IS10" + pcm
    return bytes(out)


def imf_two():
    """Imago Orpheus: one channel whose notes take turns on two instruments
    of one sample each, the first with a volume envelope; without the second's
    samples, MikMod's player would start that envelope on its missing points."""
    out = bytearray(b"tarnwick seed".ljust(32, b"\0"))
    out += struct.pack("<HHHH", 1, 1, 2, 1) + bytes(8) + bytes((3, 125, 64, 48)) + bytes(8) + b"IM10"
    for ch in range(32):
        out += bytes(12) + bytes((0, 0, 0x80, 0 if ch < 1 else 2))
    out += bytes((0,)).ljust(256, b"\xff")
    data = bytearray()
    for row in range(16):
        if row % 4 == 0:
            data += bytes((0x20, 0x40 + row // 4, 1 + row // 4 % 2))
        data.append(0)
    out += struct.pack("<HH", len(data) + 4, 16) + data
    return bytes(out + imf_instruments((0, 0)))


def imf_walk():
    """Imago Orpheus: two channels over two orders, linear slides, one
    instrument with a volume envelope and a short loop at its sample's end,
    one without; rows that MikMod's player plays out of order (a pattern
    loop, a pattern delay, a break, a break and then a jump past the end)
    with slides, a tone portamento, arpeggios, vibratos, a finetune, a
    retrigger and the envelopes turned off."""
    out = bytearray(b"tarnwick seed".ljust(32, b"\0"))
    out += struct.pack("<HHHH", 2, 2, 2, 1) + bytes(8) + bytes((3, 125, 64, 48)) + bytes(8) + b"IM10"
    for ch in range(32):
        out += bytes(12) + bytes((0, 0, 0x40 + ch * 0x80 % 256, 0 if ch < 2 else 2))
    out += bytes((0, 1)).ljust(256, b"\xff")

    def cell(ch, note=None, ins=0, eff1=None, eff2=None):
        flag = ch | (0x20 if note is not None else 0) | (0x40 if eff2 else 0) | (0x80 if eff1 else 0)
        data = bytes((flag,))
        if note is not None:
            data += bytes((note, ins))
        return data + (bytes(eff2) if eff2 else b"") + (bytes(eff1) if eff1 else b"")

    patterns = [
        {0: cell(0, 0x40, 1, (0x12, 0x10)) + cell(1, 0x44, 2, (0x09, 0x37)),
         2: cell(0, eff1=(0x21, 0xA0)),
         4: cell(0, 0x42, 2, (0x21, 0xE0)) + cell(1, 0x47, 2, (0x03, 0x08)),
         6: cell(0, eff1=(0x13, 0x08), eff2=(0x0F, 0x30)),
         8: cell(0, eff1=(0x21, 0xA1)) + cell(1, eff1=(0x1B, 0x02)),
         10: cell(1, eff1=(0x21, 0xB1), eff2=(0x14, 0x20)),
         12: cell(0, eff1=(0x05, 0x44)) + cell(1, eff1=(0x07, 0x24)),
         15: cell(0, eff1=(0x1E, 0x00))},
        {0: cell(0, 0x40, 1) + cell(1, eff1=(0x01, 0x04)),
         4: cell(1, eff1=(0x15, 0x44)),
         8: cell(0, eff1=(0x1E, 0x00)) + cell(1, eff1=(0x1D, 0x05))},
    ]
    for rows in patterns:
        data = bytearray()
        for row in range(16):
            data += rows.get(row, b"")
            data.append(0)
        out += struct.pack("<HH", len(data) + 4, 16) + data
    return bytes(out + imf_instruments((240, 0)))


def imf_vibrato_slides():
    """Imago Orpheus: two channels, one instrument of a looped sample; at
    speed 128 every row but the first slides the tone on channel 0 with a
    vibrato, and the last breaks back to the second, for ever: how far the
    vibratos may have moved the period adds up."""
    out = bytearray(b"tarnwick seed".ljust(32, b"\0"))
    out += struct.pack("<HHHH", 1, 1, 1, 0) + bytes(8) + bytes((6, 125, 64, 48)) + bytes(8) + b"IM10"
    for ch in range(32):
        out += bytes(12) + bytes((0, 0, 0x40 + ch * 0x80 % 256, 0 if ch < 2 else 2))
    out += bytes((0,)).ljust(256, b"\xff")
    data = bytearray()
    for row in range(32):
        if row == 0:
            data += bytes((0x20, 0x40, 1)) + bytes((0x80 | 1, 0x01, 128))  # note, speed
        else:
            note = bytes((0x42, 1)) if row == 1 else b""
            data += bytes((0xC0 | (0x20 if note else 0),)) + note + bytes((0x05, 0x0F, 0x03, 0xFF))  # vibrato, porta
        if row == 31:
            data += bytes((0x80 | 1, 0x1E, 0x01))  # break to row 1
        data.append(0)
    out += struct.pack("<HH", len(data) + 4, 32) + data
    return bytes(out + imf_instruments((0,)))


def mod_wide():
    """Fasttracker: the 64 channels that MikMod's tables hold (its loader
    takes up to 99 from the tag), one pattern at speed 1 with notes on the
    first and last four."""
    out = bytearray(b"tarnwick seed".ljust(20, b"\0"))
    s1 = sample8(256, 32)
    for i in range(31):
        out += (b"sine".ljust(22, b"\0") + struct.pack(">HBBHH", len(s1) // 2, 0, 64, 0, len(s1) // 2) if i == 0
                else bytes(22) + struct.pack(">HBBHH", 0, 0, 0, 0, 1))
    out += bytes((1, 127)) + bytes(128) + b"64CH"
    pattern = bytearray(64 * 64 * 4)
    for ch in list(range(4)) + list(range(60, 64)):
        pattern[ch * 4:ch * 4 + 4] = struct.pack(">HH", 428, (1 << 12) | (0xF01 if ch == 0 else 0xC20))
    return bytes(out + pattern + s1)


def med():
    """OctaMED MMD0: 4 tracks, one block of 16 lines, one sample."""
    song_at, lines = 52, 16
    samples_at = song_at + 788
    blocks_at = samples_at + 4
    block_at = blocks_at + 4
    block = bytearray(bytes((4, lines - 1)))
    for line in range(lines):
        for tr in range(4):
            if line % 4 == 0 and tr < 2:
                # note in a's low 6 bits, sample 1 in b's high nibble, effect C (volume)
                block += bytes((13 + line // 2 + tr * 5, 0x10 | 0x0C, 48 - tr * 16))
            elif line == lines - 1 and tr == 3:
                block += bytes((0, 0x0F, 0))  # pattern break (F00)
            else:
                block += bytes(3)
    pcm = sample8(256, 32)
    sample_at = block_at + len(block)
    head = b"MMD0" + struct.pack(">III", sample_at + 6 + len(pcm), song_at, 0)
    head += struct.pack(">IIIIII", blocks_at, 0, samples_at, 0, 0, 0) + bytes(12)
    assert len(head) == song_at
    song = struct.pack(">HHBBBb", 0, 1, 0, 0, 64, 0) + bytes(8 * 62)
    song += struct.pack(">HH", 1, 2) + bytes((0, 0)).ljust(256, b"\0")
    song += struct.pack(">HbBBB", 33, 0, 0x10, 0, 3) + bytes((64,)) * 16 + bytes((64, 1))
    assert len(song) == 788
    return bytes(head + song + struct.pack(">I", sample_at) + struct.pack(">I", block_at) + block +
                 struct.pack(">Ih", len(pcm), 0) + pcm)


def okt():
    """Oktalyzer: 4 channels, one pattern of 16 rows, one sample."""
    def chunk(kind, data):
        return kind + struct.pack(">I", len(data)) + data
    pcm = sample8(256, 32)
    samp = b"sine".ljust(20, b"\0") + struct.pack(">IHHBBH", len(pcm) + 1, 0, len(pcm) // 2, 0, 64, 0)
    rows = bytearray()
    for row in range(16):
        for ch in range(4):
            if row % 4 == 0 and ch < 2:
                rows += bytes((10 + row // 2 + ch * 5, 0, 31 if ch else 0, 48 if ch else 0))  # volume
            elif row == 15 and ch == 3:
                rows += bytes((0, 0, 13, 0))  # pattern break
            else:
                rows += bytes(4)
    out = b"OKTASONG" + chunk(b"CMOD", struct.pack(">4H", 0, 0, 0, 0)) + chunk(b"SAMP", samp)
    out += chunk(b"SPEE", struct.pack(">H", 3)) + chunk(b"SLEN", struct.pack(">H", 1))
    out += chunk(b"PLEN", struct.pack(">H", 2)) + chunk(b"PATT", bytes(128))
    out += chunk(b"PBOD", struct.pack(">H", 16) + rows) + chunk(b"SBOD", pcm)
    return out


def stm():
    """Scream Tracker 2: 4 channels of 4-byte cells, one sample."""
    out = bytearray(b"tarnwick seed".ljust(20, b"\0") + b"!Scream!" + bytes((0x1A, 2, 2, 21, 0x30, 1, 64)))
    out += bytes(13)
    pcm = sample8(256, 32)
    for i in range(31):
        if i == 0:
            out += b"sine.smp".ljust(12, b"\0") + struct.pack("<BBHHHHBBHIH", 0, 0, 0, len(pcm), 0, len(pcm),
                                                             64, 0, 8448, 0, 0)
        else:
            out += bytes(12) + struct.pack("<BBHHHHBBHIH", 0, 0, 0, 0, 0, 0xFFFF, 0, 0, 8448, 0, 0)
    out += bytes((0, 0, 99)).ljust(128, b"\x63")
    for row in range(64):
        for ch in range(4):
            if row < 16 and row % 4 == 0 and ch < 2:
                vol = 48 - ch * 16   # low 3 bits in insvol, the rest in volcmd's bits 4-6
                cmd = (4, 0x02) if ch else (8, 0x44)  # volume slide, vibrato
                out += bytes((0x20 + row // 4 + ch * 5, 1 << 3 | (vol & 7), (vol >> 3) << 4 | cmd[0], cmd[1]))
            elif row == 15 and ch == 3:
                out += bytes((255, 1, 0x80 | 3, 0))  # pattern break
            else:
                out += bytes((255, 1, 0x80, 0))
    out += bytes(-len(out) % 16)
    return bytes(out + pcm)


def stx():
    """STMIK (Scream Tracker Music Interface Kit): 4 channels, one pattern
    of packed rows, one sample, in paragraphs as the loader seeks them."""
    data = bytearray()
    for row in range(64):
        if row < 16 and row % 4 == 0:
            data += bytes((0x20 | 0x40, 0x40 + row // 4, 1, 48))      # note, sample, volume
            data += bytes((0x20 | 0x80 | 1, 0x45 + row // 4, 1, 8, 0x44))  # and vibrato
        if row == 15:
            data += bytes((0x80 | 3, 3, 0))  # pattern break
        data.append(0)
    pattern = struct.pack("<H", len(data) + 2) + data
    ins_at, pat_at, chn_at, smp_at, pattern_at = 4, 5, 6, 9, 14
    pcm_at = pattern_at + (len(pattern) + 15) // 16
    head = b"tarnwick seed".ljust(20, b"\0") + b"!Scream!"
    head += struct.pack("<HHHHHHHBBHHHHHHHH", len(pattern), 0, pat_at, ins_at, chn_at, 0, 0, 0x30, 0x30,
                        0, 0, 1, 1, 2, 0, 0, 0) + b"SCRM"
    assert len(head) == 64
    pcm = sample8(256, 32)
    smp = bytes((1,)) + b"sine.smp".ljust(12, b"\0") + bytes((pcm_at >> 16,)) + struct.pack("<H", pcm_at & 0xFFFF)
    smp += struct.pack("<IIIBBBBI", len(pcm), 0, len(pcm), 64, 0, 0, 1, 8448) + bytes(12)
    smp += b"sine".ljust(28, b"\0") + b"SCRS"
    out = bytearray(head + struct.pack("<H", smp_at).ljust(16, b"\0") + struct.pack("<H", pattern_at).ljust(16, b"\0"))
    out += bytes(32) + bytes((0, 0, 0, 0, 0, 0, 0, 0, 0, 0))
    out += bytes(smp_at * 16 - len(out)) + smp
    out += bytes(pattern_at * 16 - len(out)) + pattern
    out += bytes(pcm_at * 16 - len(out)) + pcm
    return bytes(out)


def ult():
    """UltraTracker 1.6 (version 4): 2 channels, one pattern, one sample;
    each track 64 rows of events, runs packed with 0xFC."""
    out = bytearray(b"MAS_UTrack_V004" + b"tarnwick seed".ljust(32, b"\0") + bytes((0, 1)))
    pcm = sample8(256, 32)
    out += b"sine".ljust(32, b"\0") + b"sine.smp".ljust(12, b"\0")
    out += struct.pack("<IIIIBBHh", 0, len(pcm), 0, len(pcm), 255, 8, 8363, 0)
    out += bytes((0, 0)).ljust(256, b"\xff") + bytes((1, 0)) + bytes((3, 12))
    for ch in range(2):
        for row in range(0, 16, 4):
            # note, sample, effects (high nibble first), their data (second, first)
            out += bytes((13 + row // 2 + ch * 5, 1, 0x0C if ch else 0x40, 0, 0xC0 if ch else 0x44))
            out += bytes((0xFC, 3, 0, 0, 0, 0, 0))
        out += bytes((0xFC, 48, 0, 0, 0x0F, 3, 0))  # speed 3 on the rest
    return bytes(out + pcm)


def midi_track(events):
    """A track chunk of (delta, bytes) events, closed by an end of track."""
    data = bytearray()
    for dt, ev in events + [(0, b"\xff\x2f\x00")]:
        vlq = [dt & 0x7F]
        while dt > 0x7F:
            dt >>= 7
            vlq.insert(0, 0x80 | (dt & 0x7F))
        data += bytes(vlq) + ev
    return b"MTrk" + struct.pack(">I", len(data)) + bytes(data)


def midi_file(fmt, tracks, division=96):
    return b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division) + b"".join(midi_track(t) for t in tracks)


def midi_notes(channel, notes, length=48, program=0):
    """A program change, then each note on and off (the offs in running
    status: a note on of velocity 0)."""
    ev = [(0, bytes((0xC0 | channel, program)))]
    for note in notes:
        ev += [(0, bytes((0x90 | channel, note, 100))), (length, bytes((note, 0)))]
    return ev


def midi():
    """Format 0: a program change and a few notes."""
    ev = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")  # tempo
    ev += b"\x00\xc0\x00"
    for i, note in enumerate((60, 64, 67, 72)):
        ev += bytes((0, 0x90, note, 100, 48, 0x80, note, 0))
    ev += b"\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(ev)) + bytes(ev)


def midi_meta_sysex():
    """Format 1: a tempo track of meta events (name, copyright, time and key
    signature, tempo changes, a marker), two tracks of notes with SysEx (GM,
    GS and XG on, master volume), controllers, pitch bend and text."""
    tempo = [
        (0, b"\xff\x03\x05tempo"),
        (0, b"\xff\x02\x04(c) "),
        (0, b"\xff\x58\x04\x04\x02\x18\x08"),
        (0, b"\xff\x59\x02\x00\x00"),
        (0, b"\xff\x51\x03\x07\xa1\x20"),
        (96, b"\xff\x06\x05verse"),
        (96, b"\xff\x51\x03\x06\x1a\x80"),
    ]
    one = [
        (0, b"\xf0\x05\x7e\x7f\x09\x01\xf7"),
        (0, b"\xf0\x0a\x41\x10\x42\x12\x40\x00\x7f\x00\x41\xf7"),
        (0, b"\xf0\x07\x7f\x7f\x04\x01\x00\x60\xf7"),
        (0, b"\xff\x03\x04lead"),
        (0, b"\xb0\x07\x64"), (0, b"\x0a\x40"), (0, b"\x65\x00"), (0, b"\x64\x00"), (0, b"\x06\x02"),
        (0, b"\xe0\x00\x40"),
    ] + midi_notes(0, (60, 62, 64, 65, 67), program=5) + [(0, b"\xff\x01\x03end")]
    two = [
        (0, b"\xf0\x08\x43\x10\x4c\x00\x00\x7e\x00\xf7"),
        (0, b"\xff\x03\x05drums"),
        (0, b"\xb9\x00\x00"), (0, b"\xd9\x40"),
    ] + midi_notes(9, (36, 38, 42, 38, 36, 42), length=32)
    return midi_file(1, [tempo, one, two])


def midi_sequences():
    """Format 2: two patterns played one after the other."""
    return midi_file(2, [midi_notes(0, (60, 64, 67)), [(0, b"\xff\x51\x03\x05\x16\x15")] + midi_notes(1, (72, 67, 64), 24, 40)])


def midi_riff():
    """A RIFF RMID file holding a format 1 file. SDL_mixer's Timidity player
    overflows a buffer on every such file, and FluidSynth 2.3 does not read
    them: the engine refuses them with either; the seed gives the fuzzer the
    wrapper's path."""
    smf = midi_file(1, [[(0, b"\xff\x51\x03\x07\xa1\x20")], midi_notes(0, (60, 67, 72))])
    return b"RIFF" + struct.pack("<I", 12 + len(smf)) + b"RMIDdata" + struct.pack("<I", len(smf)) + smf


# --- FLAC frames written by hand ---------------------------------------------------------

class Bits:
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def put(self, v, bits):
        for i in range(bits - 1, -1, -1):
            self.acc = self.acc << 1 | (v >> i) & 1
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc = self.n = 0

    def align(self):
        while self.n:
            self.put(0, 1)


def flac_crc8(data):
    crc = 0
    for c in data:
        crc ^= c
        for _ in range(8):
            crc = (crc << 1 ^ 0x07 if crc & 0x80 else crc << 1) & 0xFF
    return crc


def flac_crc16(data):
    crc = 0
    for c in data:
        crc ^= c << 8
        for _ in range(8):
            crc = (crc << 1 ^ 0x8005 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def flac_frame(number, block, assignment, subframe):
    """A 16-bit stereo frame at 22050 Hz; subframe(bits, channel, bps) writes each subframe."""
    head = bytes([0xFF, 0xF8, 0x70 | 6, assignment << 4 | 4 << 1, number])
    head += struct.pack(">H", block - 1)
    head += bytes([flac_crc8(head)])
    b = Bits()
    b.out += head
    for c in range(2):
        side = (assignment in (8, 10) and c == 1) or (assignment == 9 and c == 0)
        subframe(b, c, 16 + side)
    b.align()
    return bytes(b.out) + struct.pack(">H", flac_crc16(b.out))


def lpc_subframe(coefs, precision, shift, warmup, block):
    def write(b, c, bps):
        b.put((31 + len(coefs)) << 1, 8)
        for _ in coefs:
            b.put(warmup & ((1 << bps) - 1), bps)
        b.put(precision - 1, 4)
        b.put(shift, 5)
        for q in coefs:
            b.put(q & ((1 << precision) - 1), precision)
        b.put(0, 2)  # Rice, one partition of parameter 1: residuals 0, -1, 1, 0 ...
        b.put(0, 4)
        b.put(1, 4)
        for i in range(block - len(coefs)):
            b.put(1, 1)
            b.put((0, 1, 0, 0)[i % 4], 1)
    return write


def streaminfo(block, channels, bits, total, last=False):
    si = struct.pack(">HH", block, block) + b"\0" * 6
    si += struct.pack(">Q", 22050 << 44 | (channels - 1) << 41 | (bits - 1) << 36 | total) + b"\0" * 16
    return bytes([0x80 if last else 0]) + struct.pack(">I", len(si))[1:] + si


def flac_lpc(coefs, precision, shift, warmup, blocks=3, block=256, assignment=10, extra=b""):
    """LPC frames (the middle one of `coefs`, the others a small ramp), mid/side coded;
    `extra`: metadata blocks after STREAMINFO."""
    out = b"fLaC" + streaminfo(block, 2, 16, blocks * block, not extra) + extra
    for n in range(blocks):
        sub = lpc_subframe(coefs, precision, shift, warmup, block) if n == 1 else lpc_subframe([1], 2, 0, 0, block)
        out += flac_frame(n, block, assignment, sub)
    return out


def flac_wrapped_quotient(stop_bit):
    """Three 16-bit stereo frames of 1024 samples, the first with fixed
    order-1 subframes whose residual codes (parameter 21) are 22 bits each,
    one of them written with 2^11 zeros more: a quotient past what an int
    residual can have, whose value libFLAC's 32-bit reader wraps back to 0.
    A PADDING block places that code's 1 bit at `stop_bit`."""
    block = 1024

    def fixed1(wrapped):
        def write(b, c, bps):
            b.put(9 << 1, 8)  # FIXED, order 1
            b.put(0, bps)  # the warm-up sample
            b.put(1, 2)  # Rice with 5-bit parameters, one partition
            b.put(0, 4)
            b.put(21, 5)
            for i in range(1, block):
                b.put(0, (1 << 11) if c == 0 and i == wrapped else 0)
                b.put(1, 1)
                b.put(0, 21)
        return write

    for pad in range(8192):
        first = (42 + 4 + pad + 8) * 8 + 8 + 16 + 11  # the first code of frame 0
        start = stop_bit - (1 << 11)
        if start >= first and (start - first) % 22 == 0 and (start - first) // 22 < block - 1:
            wrapped = (start - first) // 22 + 1
            padding = bytes([0x81]) + struct.pack(">I", pad)[1:] + bytes(pad)
            out = b"fLaC" + streaminfo(block, 2, 16, 3 * block) + padding
            out += flac_frame(0, block, 1, fixed1(wrapped))
            for n in (1, 2):
                out += flac_frame(n, block, 1, lpc_subframe([1], 2, 0, 0, block))
            return out
    raise ValueError("no padding places the code there")


def midi_bend():
    """RPN 0 (pitch-bend sensitivity) at 90 semitones, a full bend up and
    note 127: SDL_mixer's Timidity overflows the note's int frequency (and
    the resampler runs past the patch), so the engine refuses it there;
    FluidSynth loads it (and plays the note silent, above its range)."""
    return midi_file(0, [[(0, b"\xb0\x65\x00"), (0, b"\x64\x00"), (0, b"\x06\x5a"), (0, b"\xe0\x7f\x7f"),
                          (0, b"\x90\x7f\x64"), (96, b"\x80\x7f\x00")]])


def midi_entry_gap():
    """A data entry (CC 6) after a gap of 2^28 - 1 ticks at the track's end:
    Timidity's reader adds it as a pitch-bend sensitivity (RPN 0/0 from a
    fresh process on), and its sums overflow on the gap: refused there."""
    return midi_file(0, [midi_notes(0, (60, 64)) + [(0x0FFFFFFF, b"\xb0\x06\x02")]])


def midi_snare_roll():
    """Drum keys 36 and 25 on channel 10: with Debian's freepats, Timidity
    pre-resamples the Snare Roll (key 25) to a length past an int as it
    loads it, so the engine refuses it there."""
    return midi_file(0, [midi_notes(9, (36, 25))])


def midi_empty_track():
    """Format 1 whose first track's length field is 0: FluidSynth reads that
    track as empty and the next header from its events, and drops the file
    (refused there); Timidity plays it."""
    smf = midi_file(1, [[(0, b"\xff\x51\x03\x07\xa1\x20")], midi_notes(0, (60, 67, 72))])
    return smf[:18] + b"\0\0\0\0" + smf[22:]


XG_ON = b"\xf0\x08\x43\x10\x4c\x00\x00\x7e\x00\xf7"


def xg_part(part, cd, value):
    """An XG multi part SysEx event (parameter cd of a part of the first port)."""
    return b"\xf0\x08\x43\x10\x4c\x08" + bytes((part, cd, value)) + b"\xf7"


def midi_xg_parts():
    """Format 1 with XG on: a part transposed, variation bank 35 (an octave
    up for the chorus voices SDL_mixer's Timidity never makes) with reverb
    and chorus, channel 2 made drums by a bank select of 127, channel 10
    made melodic by one of 0, channel 3 made drums by a GS part SysEx, and
    attack and release times at their middle (freepats' piano overflows
    SDL_mixer's Timidity at most others): it plays with both players."""
    lead = [(0, xg_part(0, 8, 64 + 2)), (0, b"\xb0\x20\x23"), (0, b"\xb0\x5b\x40"), (0, b"\xb0\x5d\x40"),
            (0, b"\xb0\x49\x40"), (0, b"\xb0\x48\x40")] + midi_notes(0, (60, 64, 67, 72, 76))
    drums = [(0, b"\xb1\x00\x7f"), (0, b"\xb9\x00\x00"),
             (0, b"\xf0\x0a\x41\x10\x42\x12\x40\x13\x15\x01\x00\xf7")]
    drums += midi_notes(1, (36, 38, 42, 38), length=24) + midi_notes(9, (48, 55), program=33)
    drums += midi_notes(2, (36, 42, 46), length=32)
    return midi_file(1, [[(0, XG_ON), (0, b"\xff\x51\x03\x07\xa1\x20")], lead, drums])


def midi_kit_repeat():
    """XG on, a program change and a note on channel 1, and at the end a bank
    select of 127 that makes it drums: as the music repeats, SDL_mixer's
    Timidity takes the program for a drum set (5), which freepats lacks,
    and reads it through a null pointer: refused there."""
    return midi_file(0, [[(0, XG_ON)] + midi_notes(0, (60, 64), program=5) + [(0, b"\xb0\x00\x7f")]])


def midi_drum_transpose():
    """An XG part SysEx transposing channel 10 by 1: SDL_mixer's Timidity adds
    it to the notes again each time the music repeats, so that drum key 126
    plays as 127, then as 128, past its drum set: refused there."""
    return midi_file(0, [[(0, xg_part(9, 8, 64 + 1))] + midi_notes(9, (36, 126))])


def midi_organ_attack():
    """XG variation bank 8 (a slower attack) on the church organ (program
    19), whose attack rate freepats sets high: SDL_mixer's Timidity
    overflows an int working out the voice's envelope, refused there."""
    return midi_file(0, [[(0, XG_ON), (0, b"\xb0\x20\x08")] + midi_notes(0, (60, 67), program=19)])


# --- MP3 ----------------------------------------------------------------------------

def mp3_frame(mono, fields=(), data=0):
    """A 417-byte MPEG-1 layer III frame of 128 kbit/s at 44100 Hz: its side
    information zero but for `fields` (bit offset, width, value), its main
    data bytes all `data`."""
    f = bytearray(417)
    f[0:4] = bytes((0xFF, 0xFB, 0x90, 0xC0 if mono else 0x00))
    f[4 + (17 if mono else 32):] = bytes((data,)) * (417 - 4 - (17 if mono else 32))
    for at, n, value in fields:
        for i in range(n):
            bit = 1 << (7 - (at + i) % 8)
            if value >> (n - 1 - i) & 1:
                f[(at + i) // 8] |= bit
            else:
                f[(at + i) // 8] &= ~bit
    return bytes(f)


def mp3_huffman_first():
    """A mono frame whose big values decode (table 1 in each region, five
    pairs of the code "1" in 12 bits), then stereo frames, then mono ones:
    libmad decodes the mono frame first, and the player converts the stereo
    frames as mono, past its buffer (refused)."""
    first = mp3_frame(True, ((50, 12, 12), (62, 9, 5), (84, 15, 1 << 10 | 1 << 5 | 1)), 0xFF)
    return first + mp3_frame(False) * 5 + mp3_frame(True) * 5


def mp3_reservoir():
    """Stereo frames whose main data begin 256 bytes back, then mono frames:
    libmad rejects the first stereo frame (its reservoir is empty) and
    decodes the next from what the first left it (plays)."""
    return mp3_frame(False, ((32, 9, 256),)) * 6 + mp3_frame(True) * 4


def mp3_layer12_rejected():
    """Mono MPEG-1 frames of silence that libmad rejects: layer I ones with a
    wrong check word, layer II ones of 224 kbit/s; then stereo layer III
    frames, which it decodes first, and mono ones (plays)."""
    layer1 = bytearray(136)
    layer1[0:4] = bytes((0xFF, 0xFE, 0x40, 0xC0))
    layer2 = bytearray(731)
    layer2[0:4] = bytes((0xFF, 0xFD, 0xB0, 0xC0))
    return bytes(layer1) * 3 + bytes(layer2) * 3 + mp3_frame(False) * 5 + mp3_frame(True) * 3


# --- seeds the Debian tools write ---------------------------------------------------

# name: the command, with {png}, {rgb}, {wav} and {stereo} for sources written here. Run again
# with --tools; the files are committed since the tools' output may change
# from one version to the next.
TOOL_SEEDS = {
    "baseline.jpg": "convert {png} -quality 80 {out}",
    "progressive.jpg": "convert {png} -quality 80 -interlace JPEG {out}",
    "lzw.tiff": "convert {png} -compress lzw {out}",
    # several strips and tiles, whose later ones libtiff may fail on alone
    "strips.tiff": "convert {png} -compress RLE -define tiff:rows-per-strip=2 {out}",
    "tiles.tiff": "convert {png} -scale 400% -compress zip -define tiff:tile-geometry=16x16 {out}",
    # Debian 12's SDL_image 1.2 takes only the simple lossy form ("VP8 "):
    # lossless (VP8L) and extended (VP8X, as with alpha) files are
    # "Unsupported image format" there, so the source has no alpha.
    "lossy.webp": "cwebp -quiet -q 60 {rgb} -o {out}",
    "ima-adpcm.wav": "sox -D {wav} -e ima-adpcm {out}",
    "ms-adpcm.wav": "sox -D {wav} -e ms-adpcm {out}",
    "mono.flac": "flac -s -f --no-padding -b 1152 -o {out} {wav}",
    # stereo blocks of 4608 frames: more than SDL_mixer's FLAC player takes
    # at once, so it moves the rest within its buffer (see file_fuzz.cpp)
    "block4608.flac": "flac -s -f --no-padding -b 4608 -o {out} {stereo}",
    "mono.mp3": "lame --quiet -b 32 --resample 22.05 {wav} {out}",
}


def tool_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        src_png = os.path.join(tmp, "in.png")
        src_wav = os.path.join(tmp, "in.wav")
        src_rgb = os.path.join(tmp, "rgb.png")
        with open(src_png, "wb") as f:
            f.write(png_rgba())
        subprocess.run(["convert", src_png, "-alpha", "off", src_rgb], check=True)
        src_stereo = os.path.join(tmp, "stereo.wav")
        with open(src_wav, "wb") as f:
            f.write(wav(22050, 1, 16, 6000))
        with open(src_stereo, "wb") as f:
            f.write(wav(22050, 2, 16, 9300))
        for name, cmd in TOOL_SEEDS.items():
            out = os.path.join(OUT, name)
            subprocess.run(cmd.format(png=src_png, rgb=src_rgb, wav=src_wav, stereo=src_stereo, out=out).split(), check=True)
            print(f"{name}: {os.path.getsize(out)} bytes")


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
    write("os2.bmp", bmp_os2())
    write("mono1.bmp", bmp1())
    write("paletted4.bmp", bmp4())
    write("rle8.bmp", bmp_rle8())
    write("icon.ico", icocur(1))
    write("cursor.cur", icocur(2, (3, 4)))
    for k in range(1, 7):
        write(f"p{k}.pnm", pnm(k))
    write("paletted.pcx", pcx(1))
    write("huffman-first.mp3", mp3_huffman_first())
    write("reservoir.mp3", mp3_reservoir())
    write("layer12-rejected.mp3", mp3_layer12_rejected())
    write("rgb.pcx", pcx(3))
    write("colormap.tga", tga(1))
    write("rgb.tga", tga(2))
    write("rle.tga", tga(10))
    write("planar.lbm", ilbm(False))
    write("chunky.lbm", ilbm(True))
    write("rgba.xcf", xcf())
    write("indexed.xcf", xcf_indexed())
    write("thumbnail.xv", xv())
    write("pcm16.aiff", aiff(1, 16, 11025, 500))
    write("pcm8-stereo.aif", aiff(2, 8, 8000, 300))
    # 12-byte frames, 201 of them: Mix_LoadWAV_RW's mask cuts the length to
    # 2404 bytes and it would copy 2412 (refused at 22050 Hz, played at 44100)
    write("six-201.aiff", aiff(6, 16, 22050, 201))
    write("tone.8svx", svx(8000, 500))
    write("type1.voc", voc(1))
    write("stereo8.voc", voc(8))
    write("type9.voc", voc(9))
    write("four.mod", mod())
    write("wide.mod", mod_wide())
    write("two.xm", xm())
    write("loops.xm", xm_loops())
    write("four.s3m", s3m())
    write("sample.it", it())
    write("instruments.it", it_seed())
    write("edges.it", it_edges())
    write("voices.it", it_voices())
    xm_mtm_seeds()
    write("notes.mid", midi())
    write("meta-sysex.mid", midi_meta_sysex())
    write("sequences.mid", midi_sequences())
    write("rmid.mid", midi_riff())
    write("bend.mid", midi_bend())
    write("entry-gap.mid", midi_entry_gap())
    write("empty-track.mid", midi_empty_track())
    write("snare-roll.mid", midi_snare_roll())
    write("xg-parts.mid", midi_xg_parts())
    write("kit-repeat.mid", midi_kit_repeat())
    write("drum-transpose.mid", midi_drum_transpose())
    write("organ-attack.mid", midi_organ_attack())
    write("dsmi.amf", amf_dsmi())
    write("asylum.amf", amf_asylum())
    write("eight.669", s669())
    write("sixteen.far", far())
    write("packed.gdm", gdm())
    write("linear.imf", imf())
    write("two.imf", imf_two())
    write("walk.imf", imf_walk())
    write("vibrato-slides.imf", imf_vibrato_slides())
    write("mmd0.med", med())
    write("four.okt", okt())
    write("scream.stm", stm())
    write("stmik.stx", stx())
    write("events.ult", ult())
    # LPC frames with right CRCs: one that libFLAC's 32-bit restore
    # overflows, and a stream with a second STREAMINFO block stating fewer
    # samples than the frames hold.
    write("lpc-overflow.flac", flac_lpc([16383], 15, 1, 30000))
    write("two-streaminfo.flac", flac_lpc([2, -1], 3, 0, 0, extra=streaminfo(256, 2, 16, 512, True)))
    # A Vorbis comment whose vendor string runs past the block, then a mono
    # STREAMINFO before stereo frames: libFLAC (which the mixer has parse no
    # comment) passes over the comment by its length and takes the mono
    # one, on which the mixer's music player hangs.
    damaged_comment = bytes([4, 0, 0, 8]) + struct.pack("<I", 0xFFFFFFF0) + b"abcd"
    # libFLAC's Rice reader checks a quotient only where the code's zeros end
    # inside its 8 KiB input buffer: this one's run past the sound loader's
    # first buffer, so the sound decodes right; the music player reads the
    # file otherwise, gives the frame up and restores the residual it left
    # half read (an int overflow).
    write("wrapped-quotient.flac", flac_wrapped_quotient(8 * 8192 + 1))
    write("comment-then-mono.flac", flac_lpc([2, -1], 3, 0, 0, blocks=5, block=4096,
                                             extra=damaged_comment + streaminfo(4096, 1, 16, 5 * 4096, True)))
    if "--tools" in sys.argv[1:]:
        tool_seeds()


if __name__ == "__main__":
    main()
