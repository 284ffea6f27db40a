#!/usr/bin/env python3
"""Writes a copy of a Timidity configuration whose patches are all 8-bit.

SDL_mixer's Timidity writes one sample past each 16-bit patch it loads
(instrum.c copies the last sample one further; the buffer has one byte of
room), and an instrumented SDL_mixer stops there before the song plays. Its
8-bit path converts into a buffer with room for it, so the file fuzzer plays
MIDI through these copies: same rates, loop points, envelopes and lengths in
samples, each sample scaled to 3/4 and cut to 8 bits (a non-zero one
stays non-zero, as the loader trims zeros off a patch's end).

usage: tools/make-timidity-8bit.py OUTDIR [CONFIG]
  CONFIG defaults to the one SDL_mixer reads when no TIMIDITY_CFG is set;
  OUTDIR/timidity.cfg is the new configuration (point TIMIDITY_CFG at it).
"""
import os
import shlex
import struct
import sys

CONFIGS = ["/etc/timidity.cfg", "/etc/timidity/freepats.cfg"]
HEADER = 239
SAMPLE_HEADER = 96
MODE_16BIT, MODE_UNSIGNED = 1, 2


def convert_patch(data):
    """The patch with its 16-bit samples made 8-bit; None where it is not a
    plain GUS patch this knows."""
    if len(data) < HEADER or data[:22] not in (b"GF1PATCH110\0ID#000002\0", b"GF1PATCH100\0ID#000002\0"):
        return None
    if data[93:99] == b"SF2EXT":
        return None  # layered patches: left as they are
    out = bytearray(data[:HEADER])
    pos = HEADER
    for _ in range(data[198]):
        head = bytearray(data[pos:pos + SAMPLE_HEADER])
        if len(head) < SAMPLE_HEADER:
            return None
        length, loop_start, loop_end = struct.unpack_from("<iii", head, 8)
        modes = head[55]
        body = data[pos + SAMPLE_HEADER:pos + SAMPLE_HEADER + max(length, 0)]
        pos += SAMPLE_HEADER + max(length, 0)
        if modes & MODE_16BIT and length > 0:
            n = length // 2
            values = struct.unpack_from("<%d%s" % (n, "H" if modes & MODE_UNSIGNED else "h"), body)
            small = bytearray(n)
            for i, v in enumerate(values):
                if modes & MODE_UNSIGNED:
                    v -= 0x8000
                # At 3/4 of full scale: pre_resample's cubic interpolation
                # (drums) overshoots the 16-bit range by up to a quarter,
                # and does on several of freepats' own drums, whatever the
                # MIDI file; the loader evens out the patches' volumes.
                s = (v * 3) >> 10
                if s == 0 and v:
                    s = 1
                small[i] = s & 0xFF
            struct.pack_into("<iii", head, 8, n, loop_start // 2, loop_end // 2)
            head[55] = modes & ~(MODE_16BIT | MODE_UNSIGNED)
            body = bytes(small)
        out += head + body
    out += data[pos:]
    struct.pack_into("<i", out, 89, len(out) - HEADER)
    return bytes(out)


def copy_dir(src, dest):
    converted = kept = 0
    for top, _, files in os.walk(src):
        rel = os.path.relpath(top, src)
        os.makedirs(os.path.join(dest, rel), exist_ok=True)
        for name in files:
            path = os.path.join(top, name)
            target = os.path.join(dest, rel, name)
            if not name.lower().endswith(".pat"):
                continue
            with open(path, "rb") as f:
                data = f.read()
            new = convert_patch(data)
            if new is None:
                kept += 1
                new = data
            else:
                converted += 1
            with open(target, "wb") as f:
                f.write(new)
    return converted, kept


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().split("\n\n")[-1])
    out = os.path.abspath(sys.argv[1])
    config = sys.argv[2] if len(sys.argv) == 3 else next((c for c in CONFIGS if os.path.exists(c)), None)
    if not config:
        sys.exit("make-timidity-8bit: no Timidity configuration found")
    os.makedirs(out, exist_ok=True)
    lines = []
    dirs = 0
    totals = [0, 0]
    with open(config, encoding="latin-1") as f:
        for line in f:
            words = shlex.split(line, comments=True) if line.strip() else []
            if words and words[0] == "dir" and len(words) == 2:
                dest = os.path.join(out, "dir%d" % dirs)
                dirs += 1
                for i, n in enumerate(copy_dir(words[1], dest)):
                    totals[i] += n
                line = "dir %s\n" % dest
            elif words and words[0] == "source":
                sys.exit("make-timidity-8bit: %s sources another file, which this does not follow" % config)
            lines.append(line)
    with open(os.path.join(out, "timidity.cfg"), "w", encoding="latin-1") as f:
        f.writelines(lines)
    print("make-timidity-8bit: %s: %d patches made 8-bit, %d kept as they were, in %s" %
          (config, totals[0], totals[1], out))


if __name__ == "__main__":
    main()
