// Module files checked before MikMod loads them: MOD, XM, MTM and AMF modules
// built cell by cell, checked alone and through soundfile_load_music with
// the mixer open in a child process.
#include "soundfile.h"
#include "tracker.h"

#include "support.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void put_le(std::string &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

struct triplet_t {
    unsigned row, cmd;
    int arg;
};

// AMF effects: 0x8C pattern break, 0x8D pattern jump, 0x84 a slide; 0x7F
// copies the row `arg` rows back.
constexpr unsigned BREAK = 0x8C, JUMP = 0x8D, SLIDE = 0x84, COPY = 0x7F;

// A version 14 module of four channels, one sample and one track per
// channel, each order playing tracks 1 to 4; `tracks[c]` are the effects of
// track c + 1 after a note and an instrument on row 0.
std::string amf(unsigned orders, const std::vector<std::vector<triplet_t>> &tracks)
{
    const unsigned channels = 4;
    std::string out = "AMF\x0E" + std::string(32, '\0');
    out.push_back(1); // samples
    out.push_back(static_cast<char>(orders));
    put_le(out, channels, 2); // tracks
    out.push_back(channels);
    out += std::string(32, '\0'); // panning
    out += "\x7D\x06";            // 125 bpm, speed 6
    for (unsigned o = 0; o < orders; o++) {
        put_le(out, 64, 2);
        for (unsigned c = 1; c <= channels; c++)
            put_le(out, c, 2);
    }
    std::string pcm;
    for (int i = 0; i < 256; i++)
        pcm.push_back(static_cast<char>(i & 16 ? 40 : -40));
    out.push_back(1);
    out += std::string(32 + 13, '\0');
    put_le(out, 1, 4); // its place in the sample data
    put_le(out, pcm.size(), 4);
    put_le(out, 8363, 2);
    out.push_back(64);
    put_le(out, 0, 4);
    put_le(out, pcm.size(), 4);
    for (unsigned c = 1; c <= channels; c++)
        put_le(out, c, 2);
    for (unsigned c = 0; c < channels; c++) {
        std::vector<triplet_t> t = {{0, 0x3C, 63}, {0, 0x80, 0}};
        if (c < tracks.size())
            t.insert(t.end(), tracks[c].begin(), tracks[c].end());
        t.push_back({0xFF, 0xFF, -1});
        put_le(out, t.size(), 3);
        for (const triplet_t &x : t) {
            out.push_back(static_cast<char>(x.row));
            out.push_back(static_cast<char>(x.cmd));
            out.push_back(static_cast<char>(x.arg));
        }
    }
    return out + pcm;
}

struct cell_t {
    unsigned row, channel, effect, param;
};

// A four-channel M.K. module (or one of `channels` with the tag `tag`):
// `orders` orders of pattern 0, one looped sample, a note on row 0 of each
// channel and `cells` in the pattern.
std::string mod(unsigned orders, const std::vector<cell_t> &cells, const char *tag = "M.K.", unsigned channels = 4)
{
    std::string out = "tarnwick" + std::string(12, '\0');
    for (int s = 0; s < 31; s++) {
        out += std::string(22, '\0');
        put_le(out, s == 0 ? 0x8000 : 0, 2); // 128 words, big-endian
        out += s == 0 ? std::string("\x00\x40\x00\x00\x00\x80", 6) : std::string("\x00\x00\x00\x00\x00\x01", 6);
    }
    out.push_back(static_cast<char>(orders));
    out.push_back(127);
    out += std::string(128, '\0') + tag;
    std::string pattern(64 * channels * 4, '\0');
    for (unsigned c = 0; c < channels; c++)
        pattern.replace(c * 4, 4, std::string("\x11\xAC\x00\x00", 4)); // sample 1, period 428
    for (const cell_t &x : cells) {
        pattern[(x.row * channels + x.channel) * 4 + 2] = static_cast<char>(x.effect);
        pattern[(x.row * channels + x.channel) * 4 + 3] = static_cast<char>(x.param);
    }
    std::string pcm;
    for (int i = 0; i < 256; i++)
        pcm.push_back(static_cast<char>(i & 16 ? 40 : -40));
    return out + pattern + pcm;
}

// XM instruments: one looped sample with volume and panning envelopes of
// two points, the same sample without them, no sample at all (as
// FastTracker writes an unused one), or the sample with a volume envelope
// and a panning envelope of no points.
enum xm_kind_t { ENVELOPED, PLAIN, EMPTY, NOPAN };

struct xm_note_t {
    unsigned row, channel, note, instrument; // 0: none
    unsigned effect = 0, param = 0;
};

// The 8-bit sample of each XM instrument: its length, loop (type 1
// forward, 2 ping-pong) and relative note.
struct xm_wave_t {
    unsigned length = 256, loop_start = 0, loop_length = 256, type = 1;
    int relnote = 0;
};

// The envelopes of an ENVELOPED instrument: the 10 bytes of their point
// counts, sustain and loop points and flags (empty: two points, on), and
// the position of their second point.
struct xm_env_t {
    std::string header;
    unsigned last = 10;
};

// A four-channel XM: `orders` orders of pattern 0 (every cell packed),
// `cells` and `notes` in it. Version 0x0103 puts the instruments before
// the patterns and their samples after them.
std::string xm_song(unsigned orders, const std::vector<cell_t> &cells, const std::vector<xm_note_t> &notes,
                    const std::vector<xm_kind_t> &kinds, unsigned version = 0x0104, const xm_wave_t &wave = {},
                    const xm_env_t &env = {})
{
    std::string out = "Extended Module: " + std::string(20, '\0') + "\x1A" + std::string(20, '\0');
    put_le(out, version, 2);
    put_le(out, 276, 4);
    for (unsigned v : {orders, 0u, 4u, 1u, static_cast<unsigned>(kinds.size()), 1u, 6u, 125u})
        put_le(out, v, 2);
    out += std::string(256, '\0');
    std::string data;
    for (unsigned row = 0; row < 64; row++)
        for (unsigned c = 0; c < 4; c++) {
            uint8_t cell[5] = {};
            for (const cell_t &x : cells)
                if (x.row == row && x.channel == c)
                    cell[3] = static_cast<uint8_t>(x.effect), cell[4] = static_cast<uint8_t>(x.param);
            for (const xm_note_t &x : notes)
                if (x.row == row && x.channel == c)
                    cell[0] = static_cast<uint8_t>(x.note), cell[1] = static_cast<uint8_t>(x.instrument),
                    cell[3] = static_cast<uint8_t>(x.effect), cell[4] = static_cast<uint8_t>(x.param);
            uint8_t flags = 0x80;
            std::string packed;
            for (int k = 0; k < 5; k++)
                if (cell[k]) {
                    flags |= static_cast<uint8_t>(1 << k);
                    packed.push_back(static_cast<char>(cell[k]));
                }
            data += static_cast<char>(flags) + packed;
        }
    std::string pattern;
    put_le(pattern, 9, 4);
    pattern.push_back(0);
    put_le(pattern, 64, 2);
    put_le(pattern, data.size(), 2);
    pattern += data;
    std::string pcm(wave.length, '\0'); // deltas of a square wave
    for (unsigned i = 0; i < wave.length; i += 16)
        pcm[i] = static_cast<char>(i & 16 ? 80 : -80);
    std::string instruments, samples;
    for (xm_kind_t kind : kinds) {
        if (kind == EMPTY) {
            put_le(instruments, 29, 4);
            instruments += std::string(23, '\0') + std::string(2, '\0');
            continue;
        }
        std::string instrument = std::string(22 + 1, '\0');
        put_le(instrument, 1, 2);  // samples
        put_le(instrument, 40, 4); // the size of a sample header
        instrument += std::string(96, '\0');
        std::string envelope;
        for (unsigned v : {0u, 64u, env.last, 32u})
            put_le(envelope, v, 2);
        envelope += std::string(40, '\0');
        const char *on = kind == PLAIN ? "\x00\x00" : "\x01\x01";
        std::string header = std::string(kind == NOPAN ? "\x02\x00" : "\x02\x02", 2) +
                             std::string("\x00\x00\x01\x00\x00\x01", 6) + std::string(on, 2);
        if (kind == ENVELOPED && !env.header.empty())
            header = env.header;
        instrument += envelope + envelope + header + std::string(4, '\0');
        put_le(instrument, 256, 2); // fade-out
        instrument += std::string(22, '\0');
        put_le(instruments, 4 + instrument.size(), 4);
        instruments += instrument;
        for (unsigned v : {wave.length, wave.loop_start, wave.loop_length})
            put_le(instruments, v, 4);
        instruments += std::string("\x40\x00", 2) + static_cast<char>(wave.type) + '\x80' +
                       static_cast<char>(wave.relnote) + std::string(23, '\0');
        if (version == 0x0104)
            instruments += pcm;
        else
            samples += pcm;
    }
    if (version == 0x0104)
        return out + pattern + instruments;
    return out + instruments + pattern + samples;
}

// An XM of one instrument with envelopes and no notes.
std::string xm(unsigned orders, const std::vector<cell_t> &cells) { return xm_song(orders, cells, {}, {ENVELOPED}); }

// An MTM of four channels: `orders` orders, a track that plays a note on
// row 0, then tracks of one effect each on row 8; `patterns` are the tracks
// of each channel (0 the empty one).
std::string mtm(const std::vector<unsigned> &orders, const std::vector<cell_t> &effects,
                const std::vector<std::vector<unsigned>> &patterns, unsigned channels = 4)
{
    std::string out = "MTM\x10" + std::string(20, '\0');
    put_le(out, 1 + effects.size(), 2);
    out.push_back(static_cast<char>(patterns.size() - 1));
    out.push_back(static_cast<char>(orders.size() - 1));
    put_le(out, 0, 2); // comment
    out += std::string("\x01\x00\x40", 3) + static_cast<char>(channels);
    for (int c = 0; c < 8; c++)
        out += "\x03\x0C\x03\x0C"; // panning
    out += std::string(22, '\0');
    for (unsigned v : {256u, 0u, 256u})
        put_le(out, v, 4);
    out += std::string("\x00\x40\x00", 3);
    std::string list(128, '\0');
    for (size_t o = 0; o < orders.size(); o++)
        list[o] = static_cast<char>(orders[o]);
    out += list;
    std::string track(192, '\0');
    track[0] = 24 << 2;   // a note
    track[1] = 1 << 4;    // sample 1
    out += track;
    for (const cell_t &x : effects) {
        track.assign(192, '\0');
        track[x.row * 3 + 1] = static_cast<char>(x.effect);
        track[x.row * 3 + 2] = static_cast<char>(x.param);
        out += track;
    }
    for (const std::vector<unsigned> &p : patterns) {
        std::string table;
        for (unsigned c = 0; c < 32; c++)
            put_le(table, c < p.size() ? p[c] : 0, 2);
        out += table;
    }
    for (int i = 0; i < 256; i++)
        out.push_back(static_cast<char>(i & 16 ? 100 : -100));
    return out;
}

struct asy_cell_t {
    unsigned row, channel, note, sample, effect, param;
};

// An ASYLUM module: `patterns` patterns of 8 channels, the order list
// `positions`, one sample; notes of sample 1 every 8 rows on channels 0
// and 1 (0x0C sets their volume), then `cells` in pattern 0.
std::string asylum(unsigned patterns, const std::vector<unsigned> &positions, const std::vector<asy_cell_t> &cells)
{
    std::string out = "ASYLUM Music Format V1.0" + std::string(0x23 - 24, '\0');
    out.push_back(static_cast<char>(patterns));
    out.push_back(static_cast<char>(positions.size()));
    out.push_back(0);
    std::string order(256, '\0');
    for (size_t i = 0; i < positions.size(); i++)
        order[i] = static_cast<char>(positions[i]);
    out += order;
    std::string pcm;
    for (int i = 0; i < 256; i++)
        pcm.push_back(static_cast<char>(i & 16 ? 40 : -40));
    out += std::string(22, '\0') + std::string("\x00\x40\x00", 3);
    put_le(out, pcm.size(), 4);
    put_le(out, 0, 4);
    put_le(out, pcm.size(), 4); // looped
    out += std::string(63 * 37, '\0');
    for (unsigned p = 0; p < patterns; p++) {
        std::string pattern(64 * 8 * 4, '\0');
        auto put = [&](unsigned row, unsigned channel, std::string cell) { pattern.replace((row * 8 + channel) * 4, 4, cell); };
        for (unsigned row = 0; row < 64; row += 8)
            for (unsigned c = 0; c < 2; c++)
                put(row, c, {static_cast<char>(48 + c * 7 + row / 8), 1, 0x0C, static_cast<char>(40 - c * 8)});
        if (p == 0)
            for (const asy_cell_t &x : cells)
                put(x.row, x.channel,
                    {static_cast<char>(x.note), static_cast<char>(x.sample), static_cast<char>(x.effect),
                     static_cast<char>(x.param)});
        out += pattern;
    }
    return out + pcm;
}

// The start of an IMF module of two channels: `orders` of `patterns`,
// `instruments`, and `linear` slides.
std::string imf_head(const std::vector<uint8_t> &orders, size_t patterns, size_t instruments, bool linear)
{
    std::string out = "tarnwick" + std::string(24, '\0');
    for (size_t v : {orders.size(), patterns, instruments, size_t{linear}})
        put_le(out, v, 2);
    out += std::string(8, '\0') + "\x06\x7D\x40\x30" + std::string(8, '\0') + "IM10";
    for (int c = 0; c < 32; c++)
        out += std::string(12, '\0') + std::string("\0\0\x80", 3) + static_cast<char>(c < 2 ? 0 : 2);
    std::string list(256, '\xFF');
    std::copy(orders.begin(), orders.end(), list.begin());
    return out + list;
}

// An IMF pattern of 32 rows, from its packed `rows`.
std::string imf_pattern(const std::string &rows)
{
    std::string out;
    put_le(out, rows.size() + 4, 2);
    put_le(out, 32, 2);
    return out + rows;
}

// An IMF sample header and its `length` bytes at `rate`, looped from `loop_start` to `loop_end`
// (`flags` 1 forward, 3 ping-pong).
std::string imf_wave(uint32_t rate, uint32_t loop_start, uint32_t loop_end = 256, unsigned flags = 1,
                     uint32_t length = 256)
{
    std::string pcm;
    for (uint32_t i = 0; i < length; i++)
        pcm.push_back(static_cast<char>(i & 16 ? 40 : -40));
    std::string out(16, '\0');
    for (uint32_t v : {length, loop_start, loop_end, rate})
        put_le(out, v, 4);
    return out + std::string("\x40\x80", 2) + std::string(14, '\0') + static_cast<char>(flags) + std::string(11, '\0') +
           "IS10" + pcm;
}

// An Imago Orpheus module of two channels, two orders of one pattern of
// 32 rows with a note every 4 rows, one instrument of one sample at `rate`
// of 256 bytes looped from `loop_start` to `loop_end` (`flags` as imf_wave's); `linear` sets
// linear slides, which convert the rate to a note.
std::string imf(uint32_t rate, bool linear = true, uint32_t loop_start = 0, uint32_t loop_end = 256, unsigned flags = 1)
{
    std::string rows;
    for (unsigned row = 0; row < 32; row++) {
        if (row % 4 == 0)
            rows += std::string("\x20", 1) + static_cast<char>(0x40 + row / 4) + '\x01';
        rows.push_back(0);
    }
    std::string out = imf_head({0, 0}, 1, 1, linear) + imf_pattern(rows);
    out += std::string(32 + 120 + 8 + 3 * 64 + 3 * 8, '\0');
    put_le(out, 0, 2); // fade-out
    put_le(out, 1, 2); // samples
    return out + "II10" + imf_wave(rate, loop_start, loop_end, flags);
}

// imf(8363) with a second instrument, whose header `second` and the bytes
// `tail` follow the first's sample, played on row 4; with `envelope` the
// first instrument's volume envelope is on, of two points.
std::string imf_second(const std::string &second, const std::string &tail, bool envelope = true)
{
    std::string out = imf(8363);
    out.replace(36, 2, std::string("\x02\x00", 2));
    out.replace(845, 1, "\x02");
    const size_t ins = 892; // the first instrument's header
    if (envelope)
        out.replace(ins + 160, 8, std::string("\x00\x00\x40\x00\x10\x00\x20\x00", 8))
            .replace(ins + 352, 1, "\x02")
            .replace(ins + 356, 1, "\x01");
    return out + second + tail;
}

// An IMF instrument header with `points` volume envelope points, and
// otherwise zeros (no samples, no signature).
std::string imf_zeroed(unsigned points = 0)
{
    std::string h(384, '\0');
    h[352] = static_cast<char>(points);
    return h;
}

// A cell of imf_module: a note number (-1: none, IMF_OFF: the byte 0xA0) with instrument `ins`
// (0: none) on `channel` at `row`, and two effects, run in this order.
struct imf_note_t {
    unsigned row, channel;
    int note;
    unsigned ins;
    unsigned eff1 = 0xFF, dat1 = 0, eff2 = 0xFF, dat2 = 0;
};

// IMF effects: 0x01 speed, 0x03 tone portamento, 0x05 vibrato, 0x12 slide
// up, 0x0F set finetune, 0x1B retrigger, 0x1D jump, 0x1E break, 0x21 0xAx
// pattern loop, 0x21 0xE0 envelopes off.
constexpr unsigned IMF_SPEED = 0x01, IMF_PORTA = 0x03, IMF_VIBRATO = 0x05, IMF_SLIDE_UP = 0x12, IMF_FINETUNE = 0x0F,
                   IMF_RETRIG = 0x1B, IMF_JUMP = 0x1D, IMF_BREAK = 0x1E, IMF_EXTRA = 0x21;
// The note of a cell whose note byte is 0xA0, which the loader takes as a note cut.
constexpr int IMF_OFF = -2;

// The packed rows of an IMF pattern of 32 rows of `cells`.
std::string imf_rows(const std::vector<imf_note_t> &cells)
{
    std::string rows;
    for (unsigned row = 0; row < 32; row++) {
        for (const imf_note_t &c : cells) {
            if (c.row != row)
                continue;
            unsigned flag = c.channel | (c.note != -1 || c.ins ? 32 : 0) | (c.eff2 != 0xFF ? 64 : 0) |
                            (c.eff1 != 0xFF ? 128 : 0);
            rows.push_back(static_cast<char>(flag));
            if (flag & 32) {
                rows.push_back(c.note >= 0 ? static_cast<char>((c.note / 12) << 4 | c.note % 12)
                                           : c.note == IMF_OFF ? '\xA0' : '\xFF');
                rows.push_back(static_cast<char>(c.ins));
            }
            if (flag & 64)
                rows += {static_cast<char>(c.eff2), static_cast<char>(c.dat2)};
            if (flag & 128)
                rows += {static_cast<char>(c.eff1), static_cast<char>(c.dat1)};
        }
        rows.push_back(0);
    }
    return rows;
}

// An Imago Orpheus module of two channels with Amiga periods (or linear
// slides): patterns of 32 rows of `cells`, played in `orders`. Instrument 1 has a sample of 256
// bytes at 8363 Hz looped from `loop_start` to its end, and its volume
// envelope (64, then 32 of 256) on with `envelope`; instrument 2 is imf_zeroed's header, without samples or
// envelope points, which the loader takes since a byte follows it.
std::string imf_module(const std::vector<std::vector<imf_note_t>> &patterns, const std::vector<uint8_t> &orders,
                       uint32_t loop_start = 0, bool linear = false, bool envelope = true)
{
    std::string out = imf_head(orders, patterns.size(), 2, linear);
    for (const std::vector<imf_note_t> &cells : patterns)
        out += imf_pattern(imf_rows(cells));
    std::string ins(384, '\0');
    ins.replace(160, 8, std::string("\x00\x00\x40\x00\x10\x00\x20\x00", 8));
    ins[352] = 2;                           // volume envelope points
    ins[356] = static_cast<char>(envelope); // on
    ins[378] = 1;                           // one sample
    ins.replace(380, 4, "II10");
    out += ins + imf_wave(8363, loop_start);
    return out + imf_zeroed() + std::string(1, '\0');
}

// An IMF sample of imf_wave's.
struct imf_sample_t {
    uint32_t rate, length, loop_start, loop_end;
    unsigned flags = 1;
};

// An Imago Orpheus module of two channels with linear slides: patterns of 32 rows of `cells`
// played in `orders`, instrument n of one sample, waves[n - 1], and no envelopes.
std::string imf_sampled(const std::vector<std::vector<imf_note_t>> &patterns, const std::vector<uint8_t> &orders,
                        const std::vector<imf_sample_t> &waves)
{
    std::string out = imf_head(orders, patterns.size(), waves.size(), true);
    for (const std::vector<imf_note_t> &cells : patterns)
        out += imf_pattern(imf_rows(cells));
    for (const imf_sample_t &w : waves) {
        std::string ins(384, '\0');
        ins[378] = 1; // one sample
        ins.replace(380, 4, "II10");
        out += ins + imf_wave(w.rate, w.loop_start, w.loop_end, w.flags, w.length);
    }
    return out;
}

// A pattern of imf_module that slides up by `param` on channel 0 from row
// `from` to before row `to`, from a note of instrument 1 on row `from` with
// `note`; with `again` row `to` breaks to row `from` and jumps back to
// order 1 there, for ever.
std::vector<imf_note_t> imf_slides(unsigned from, unsigned to, unsigned param, bool note = true, bool again = false,
                                   unsigned effect = IMF_SLIDE_UP)
{
    std::vector<imf_note_t> cells;
    for (unsigned row = from; row < to; row++)
        cells.push_back({row, 0, note && row == from ? 48 : -1, note && row == from ? 1u : 0u, effect, param});
    if (again)
        cells.push_back({to, 0, -1, 0, IMF_BREAK, from, IMF_JUMP, 1});
    return cells;
}

// A pattern of imf_module at speed 128 whose rows from 1 on slide the
// tone on channel 0 to a note of instrument 1 with a vibrato, and whose
// last row breaks to row 1, for ever.
std::vector<imf_note_t> imf_vibrato_slides()
{
    std::vector<imf_note_t> cells = {{0, 0, 48, 1}, {0, 1, -1, 0, IMF_SPEED, 128}};
    for (unsigned row = 1; row < 32; row++)
        cells.push_back({row, 0, row == 1 ? 50 : -1, row == 1 ? 1u : 0u, IMF_PORTA, 0xFF, IMF_VIBRATO, 0x0F});
    cells.push_back({31, 1, -1, 0, IMF_BREAK, 1});
    return cells;
}

std::string read_seed(const char *name)
{
    return read_file(std::string(TEST_SOURCE_DIR "/filefuzz/seeds/") + name);
}

// `bytes` at `at` in `in`.
std::string replaced(std::string in, size_t at, const std::string &bytes) { return in.replace(at, bytes.size(), bytes); }

// The fuzzer's seed `name` with `bytes` at `at`.
std::string seed_with(const char *name, size_t at, const std::string &bytes)
{
    std::string out = read_seed(name);
    return out.size() >= at + bytes.size() ? out.replace(at, bytes.size(), bytes) : out;
}

#define MISHANDLED_IN(format, row, pattern)                                                                    \
    "row " #row " of the " format " pattern " #pattern " jumps past the last order and breaks the pattern, "     \
    "which MikMod mishandles"

#define NO_SAMPLE(instrument, channel, envelope)                                                                \
    "XM instrument " #instrument " has no sample for a note it starts on channel " #channel " after an "         \
    "instrument with a " envelope " envelope, which MikMod mishandles"

#define MISHANDLED(row, order)                                                                                  \
    "row " #row " of the AMF pattern at order " #order " jumps past the last order and breaks the pattern, which " \
    "MikMod mishandles"

#define ASY_EFFECT(row, channel, pattern, effect, param)                                                   \
    "row " #row ", channel " #channel " of the ASYLUM pattern " #pattern " has effect " #effect " with parameter " \
    #param ", which MikMod's player runs as an effect past the end of its table"

#define IMF_RATE(rate)                                                                                          \
    "sample 0 of the IMF module has a rate of " #rate " Hz, above the 2140928 Hz that MikMod's loader can "     \
    "convert for linear slides (it never finishes)"

#define IMF_NO_SAMPLE(instrument, channel)                                                                   \
    "the IMF instrument " #instrument " has no sample for a note it starts on channel " #channel " after an "     \
    "instrument with a volume envelope, which MikMod mishandles"

#define IMF_STEPS_OUT(loop, rate)                                                                              \
    "IMF sample 0 loops over " loop ", which MikMod's mixer at 22050 Hz oversteps to read past the end of the "    \
    "sample when it plays it at " rate " Hz"

#define IMF_BEFORE(loop, rate)                                                                              \
    "IMF sample 0 loops over " loop ", which MikMod's mixer at 22050 Hz oversteps to read before the sample "    \
    "when it plays it at " rate " Hz"

#define PAST_PATTERNS(order, format, pattern, patterns)                                                   \
    "order " #order " of the " format " module plays pattern " #pattern " of " #patterns                         \
    ", past the end of MikMod's pattern tables"

#define PAN_PAST(channel, format, pan)                                                                       \
    "channel " #channel " of the " format " module pans to " #pan ", past the 255 of MikMod's mixer (it mixes the " \
    "left side negative, and its volumes can overflow)"

// The 10 bytes of an XM instrument's envelope header: both point counts `points`, then the volume
// envelope's sustain, loop start and end, the panning's, and the flags of each (1 on, 2 sustain, 4 loop).
#define ENV(points, vs, vb, ve, ps, pb, pe, vf, pf)                                                              \
    std::string{static_cast<char>(points), static_cast<char>(points), vs, vb, ve, ps, pb, pe, vf, pf}

#define ENV_PAST(envelope, what)                                                                                \
    "the " envelope " envelope of XM instrument 1 " what " of 2, past the 32 points MikMod's player holds (it "  \
    "reads past them)"

struct row_t {
    const char *name;
    std::string bytes;
    const char *refusal; // nullptr: passes
    bool plays = false;  // MikMod loads it
};

#define STEPS_OUT(loop, where, rate)                                                                           \
    "XM sample 1 loops over " loop ", which MikMod's mixer at 22050 Hz oversteps to read " where " the sample when " \
    "it plays it at " rate " Hz"

#define IT_LOUD_ENVELOPE(value)                                                                              \
    "the volume envelope of IT instrument 1 reaches " #value ", past what MikMod's mixer holds on channel 1 (its " \
    "volume arithmetic overflows)"

#define IT_STEPS(loop, where, rate)                                                                           \
    "IT sample 1 loops over " loop ", which MikMod's mixer at 22050 Hz oversteps to read " where " the sample when " \
    "it plays it at " rate " Hz"

// A sample of 64 with a loop over its last 16, played 48 semitones up, or as it is.
const xm_wave_t END_LOOP{64, 48, 16, 1, 48}, C4_END_LOOP{64, 48, 16, 1, 0};

// Rows 1 to 4 slide up 20 periods a tick on channel 1 and loop `times` more on channel 2.
std::vector<cell_t> loop_slide(unsigned times)
{
    return {{1, 0, 1, 5}, {2, 0, 1, 5}, {3, 0, 1, 5}, {4, 0, 1, 5}, {1, 1, 0xE, 0x60}, {4, 1, 0xE, 0x60 + times}};
}

std::vector<cell_t> with(std::vector<cell_t> cells, const cell_t &more)
{
    cells.push_back(more);
    return cells;
}

// An effect on every row of channel 0 (two in turn).
std::vector<cell_t> every_row(unsigned from, unsigned effect, unsigned param, unsigned other = 0, unsigned other_param = 0)
{
    std::vector<cell_t> cells;
    for (unsigned row = from; row < 64; row++)
        cells.push_back(other && row % 2 ? cell_t{row, 0, other, other_param} : cell_t{row, 0, effect, param});
    return cells;
}


// IT: a cell of pattern 0 (255: none), as the pattern stores it.
struct it_cell_t {
    unsigned row, channel, note, ins, volpan, cmd, inf;
};

// An IT sample of 8-bit data: its length, loop (flags 0x10 forward, 0x50
// ping-pong), rate at C-5 and peak (128: the full scale).
struct it_wave_t {
    unsigned length, loop_start, loop_end, flags, c5spd, peak = 100;
};

// An IT envelope: its flags (1 on, 2 loop, 4 sustain), points of (tick, node), loop and sustain loop.
struct it_env_t {
    unsigned flags;
    std::vector<std::pair<unsigned, int>> points;
    unsigned beg = 0, end = 0, susbeg = 0, susend = 0;
};

// An IT of one pattern played twice, each sample played by the instrument
// of its number for every note (or alone without `instrument_mode`), with
// `flags` (4 instruments, 8 linear slides); `env[t]` the volume and pitch
// envelopes of instrument t. With `macros`, 144 MIDI macros of
// `macro_length` characters each. The pattern has `rows` rows.
std::string it_song(const std::vector<it_cell_t> &cells, const std::vector<it_wave_t> &waves,
                    const std::vector<std::pair<it_env_t, it_env_t>> &env = {}, unsigned flags = 0x0D,
                    int macro_length = -1, unsigned cmwt = 0x0216, unsigned rows = 64)
{
    const bool instruments = flags & 4;
    const unsigned ins = instruments ? static_cast<unsigned>(waves.size()) : 0, smp = static_cast<unsigned>(waves.size());
    std::string out = "IMPM" + std::string(26, '\0') + std::string(2, '\0');
    for (unsigned v : {2u, ins, smp, 1u, 0x0214u, cmwt, flags, macro_length >= 0 ? 8u : 0u})
        put_le(out, v, 2);
    out += std::string("\x80\x30\x06\x7D\x80\x00", 6) + std::string(10, '\0');
    out += std::string(64, '\x20') + std::string(64, '\x40');
    out += std::string("\x00\x00", 2); // pattern 0, twice
    std::string midi;
    if (macro_length >= 0) {
        midi = std::string(2 + 0x120, '\0');
        for (int m = 0; m < 144; m++)
            midi += std::string(static_cast<size_t>(macro_length), 'A') + std::string(32 - static_cast<size_t>(macro_length), '\0');
    }
    size_t at = out.size() + 4 * (ins + smp + 1) + midi.size();
    std::string heads, data;
    for (unsigned t = 0; t < ins; t++) {
        std::string d = "IMPI" + std::string(16, '\0');
        put_le(d, 0, 2); // no fade-out
        d += std::string("\x00\x3C\x80\x80\x00\x00", 6);
        put_le(d, 0x0214, 2);
        d += std::string("\x01\x00", 2) + std::string(32, '\0');
        for (unsigned n = 0; n < 120; n++) {
            d.push_back(static_cast<char>(n));
            d.push_back(static_cast<char>(t + 1));
        }
        it_env_t none{0, {}};
        const it_env_t *e[3] = {t < env.size() ? &env[t].first : &none, &none, t < env.size() ? &env[t].second : &none};
        for (const it_env_t *x : e) {
            d.push_back(static_cast<char>(x->flags));
            d.push_back(static_cast<char>(x->points.size()));
            d += {static_cast<char>(x->beg), static_cast<char>(x->end), static_cast<char>(x->susbeg),
                  static_cast<char>(x->susend)};
            for (const auto &[tick, node] : x->points) {
                d.push_back(static_cast<char>(node));
                put_le(d, tick, 2);
            }
            d += std::string(3 * (25 - x->points.size()) + 1, '\0');
        }
        heads += d + std::string(4, '\0');
    }
    std::string pattern;
    for (unsigned row = 0; row < rows; row++) {
        for (const it_cell_t &c : cells) {
            if (c.row != row)
                continue;
            unsigned mask = (c.note != 255) | (c.ins != 255) << 1 | (c.volpan != 255) << 2 | (c.cmd != 255) << 3;
            pattern.push_back(static_cast<char>(0x80 | (c.channel + 1)));
            pattern.push_back(static_cast<char>(mask));
            for (unsigned k = 0; k < 3; k++)
                if (mask & (1 << k))
                    pattern.push_back(static_cast<char>(k == 0 ? c.note : k == 1 ? c.ins : c.volpan));
            if (mask & 8)
                pattern += {static_cast<char>(c.cmd), static_cast<char>(c.inf)};
        }
        pattern.push_back(0);
    }
    const size_t smp_at = at + heads.size(), pat_at = smp_at + 80 * smp, data_at = pat_at + 8 + pattern.size();
    std::string samples;
    for (const it_wave_t &w : waves) {
        samples += "IMPS" + std::string(13, '\0');
        samples += {'\x40', static_cast<char>(0x01 | w.flags), '\x40'};
        samples += std::string(26, '\0') + "\x01\x20";
        for (uint64_t v : {uint64_t{w.length}, uint64_t{w.loop_start}, uint64_t{w.loop_end}, uint64_t{w.c5spd}, uint64_t{0},
                           uint64_t{0}, uint64_t{data_at + data.size()}})
            put_le(samples, v, 4);
        samples += std::string(4, '\0');
        for (unsigned i = 0; i < w.length; i++)
            data.push_back(static_cast<char>(i & 4 ? std::min(w.peak, 127u) : 0u - w.peak));
    }
    for (unsigned t = 0; t < ins; t++)
        put_le(out, at + 554 * t, 4);
    for (unsigned t = 0; t < smp; t++)
        put_le(out, smp_at + 80 * t, 4);
    put_le(out, pat_at, 4);
    out += midi + heads + samples;
    put_le(out, pattern.size(), 2);
    put_le(out, rows, 2);
    put_le(out, 0, 4);
    return out + pattern + data;
}

// Channel 0 plays note `note` of instrument 1 on row 0, then `effect` on every row after it.
std::vector<it_cell_t> it_slide(unsigned note, unsigned effect, unsigned param)
{
    std::vector<it_cell_t> cells = {{0, 0, note, 1, 255, 255, 0}};
    for (unsigned row = 1; row < 64 && effect != 255; row++)
        cells.push_back({row, 0, 255, 255, 255, effect, param});
    return cells;
}

// Channel 0 plays note 60 on row 0 and every `every` rows after, `effect` on the rows between.
std::vector<it_cell_t> it_renote(unsigned every, unsigned effect, unsigned param)
{
    std::vector<it_cell_t> cells;
    for (unsigned row = 0; row < 64; row++)
        cells.push_back(row % every ? it_cell_t{row, 0, 255, 255, 255, effect, param} : it_cell_t{row, 0, 60, 1, 255, 255, 0});
    return cells;
}

// Channel 0 plays note 60, then `effect` on the second of a pattern loop of three rows played 16 times.
std::vector<it_cell_t> it_looped(unsigned effect, unsigned param)
{
    return {{0, 0, 60, 1, 255, 255, 0}, {1, 0, 255, 255, 255, 0x13, 0xB0}, {2, 0, 255, 255, 255, effect, param},
            {3, 0, 255, 255, 255, 0x13, 0xBF}};
}

// Channel 0 plays a loop of `peak` (128: full scale) four times at channel volume `volume`, with
// header `flags`; the instrument's panning byte `pan` (0 to 64 its own, 128: none).
std::string it_loud(char volume, unsigned flags = 0x0D, unsigned peak = 128, unsigned pan = 128)
{
    std::vector<it_cell_t> cells;
    for (unsigned row = 0; row < 64; row += 16)
        cells.push_back({row, 0, 60, 1, 255, 255, 0});
    std::string out = it_song(cells, {{256, 0, 256, 0x10, 8363, peak}}, {}, flags).replace(0x80, 1, 1, volume);
    return replaced(out, out.find("IMPI") + 0x19, std::string(1, static_cast<char>(pan)));
}

// The same at volume 64 without instruments or linear slides, the sample with a panning of its own:
// the header's byte for it, of which the loader shifts 7 bits up to 508.
std::string it_own_pan(unsigned flags, char pan)
{
    std::string out = it_loud(64, flags);
    return replaced(out, out.find("IMPS") + 0x2F, std::string(1, pan));
}

// Instrument 1 plays note 60 on rows 0 and 32 (and `more`), with the volume envelope `env`, of the
// sample `wave`, and the instrument's `fadeout`.
std::string it_enveloped(const it_env_t &env, const it_wave_t &wave, const std::vector<it_cell_t> &more = {},
                         unsigned fadeout = 0)
{
    std::vector<it_cell_t> cells = {{0, 0, 60, 1, 255, 255, 0}, {32, 0, 60, 1, 255, 255, 0}};
    cells.insert(cells.end(), more.begin(), more.end());
    std::string out = it_song(cells, {wave}, {{env, {}}});
    return replaced(out, out.find("IMPI") + 0x14, {static_cast<char>(fadeout & 255), static_cast<char>(fadeout >> 8)});
}

// Points that go back in time (from 20 to 5): the player extrapolates the line from (5, 0) to
// (10, 256) to 819 at tick 21, where the envelope ends and stays. Every note starting at 0, or at 256;
// held in a sustain loop of points 0 and 1 before them; from 0 to 1020 in a tick.
const it_env_t UNORDERED{1, {{0, 0}, {20, 64}, {5, 0}, {10, 64}, {21, 64}}},
    UNORDERED_LOUD{1, {{0, 64}, {20, 64}, {5, 0}, {10, 64}, {21, 64}}},
    SUSTAINED{5, {{0, 64}, {4, 64}, {2, 0}, {3, 64}, {5, 64}}, 0, 0, 0, 1}, LEAP{1, {{0, 0}, {1, 255}, {2, 255}}};
// A looped sample of 64 at full scale, and one of 16000 without a loop.
const it_wave_t FULL_LOOP{64, 0, 64, 0x10, 8363, 128}, LONG_WAVE{16000, 0, 0, 0, 8363, 128};

// A pattern of 256 rows of 64 channels (past the loader's 200 rows of 64), with an instrument 0 on row 0 of `channel`.
std::string it_wide(unsigned channel)
{
    std::vector<it_cell_t> cells;
    for (unsigned c = 0; c < 64; c++)
        cells.push_back({0, c, 60, c == channel ? 0u : 1u, 255, 255, 0});
    return it_song(cells, {{64, 0, 0, 0, 8363}}, {}, 0x0D, -1, 0x0216, 256);
}

// Sample A of 1000 at 8363 Hz looped over its last 16, and sample B at 199727 Hz looped whole.
const imf_sample_t RENAME_A{8363, 1000, 984, 1000}, RENAME_B{199727, 256, 0, 256};

const std::vector<row_t> &rows()
{
    static const std::vector<row_t> all = {
        {"tone.amf", amf(2, {{{4, SLIDE, 2}}, {{16, SLIDE, -2}}}), nullptr, true},
        // MikMod follows the jump past the last order, then the break reads its tables there.
        {"escape.amf", amf(1, {{{8, BREAK, 1}}, {{8, JUMP, 100}}, {{8, BREAK, 1}}}), MISHANDLED(8, 0)},
        {"negative.amf", amf(3, {{{5, JUMP, -1}, {5, BREAK, 0}}}), MISHANDLED(5, 0)},
        {"second.amf", amf(3, {{}, {}, {}, {{63, JUMP, 3}, {63, BREAK, 2}}}), MISHANDLED(63, 0)},
        // The loader's copy of an earlier row brings its effects, or drops the row's own.
        {"copied.amf", amf(2, {{{8, JUMP, 9}, {12, COPY, -4}}, {{12, BREAK, 0}}}), MISHANDLED(12, 0)},
        {"overwritten.amf", amf(2, {{{12, JUMP, 9}, {12, BREAK, 0}, {12, COPY, -12}}}), nullptr, true},
        // Either alone, or a jump within the song, plays as it should.
        {"jump.amf", amf(2, {{{8, JUMP, 100}}}), nullptr, true},
        {"break.amf", amf(2, {{{8, BREAK, 10}}, {{8, BREAK, 10}}}), nullptr, true},
        {"within.amf", amf(2, {{{8, JUMP, 1}}, {{8, BREAK, 4}}}), nullptr, true},
        {"otherrows.amf", amf(2, {{{8, JUMP, 100}}, {{9, BREAK, 4}}}), nullptr, true},
        // MOD and XM: effect 0xB jumps, 0xD breaks.
        {"tone.mod", mod(2, {{8, 0, 0xA, 0x01}}), nullptr, true},
        {"escape.mod", mod(2, {{8, 0, 0xD, 0x01}, {8, 1, 0xB, 0x50}, {8, 2, 0xD, 0x01}}),
         MISHANDLED_IN("MOD", 8, 0)},
        {"last.mod", mod(2, {{63, 3, 0xB, 2}, {63, 0, 0xD, 0}}), MISHANDLED_IN("MOD", 63, 0)},
        {"within.mod", mod(2, {{8, 1, 0xB, 1}, {8, 2, 0xD, 0x01}}), nullptr, true},
        {"jump.mod", mod(2, {{8, 1, 0xB, 0x50}, {9, 2, 0xD, 0x01}}), nullptr, true},
        // The loader takes up to 99 channels from the tag, the player's tables hold 64.
        {"wide.mod", mod(1, {}, "65CH", 65), "the MOD has 65 channels, past the 64 of MikMod's channel tables, which it mishandles"},
        {"widest.mod", mod(1, {}, "99CN", 99), "the MOD has 99 channels, past the 64 of MikMod's channel tables, which it mishandles"},
        {"full.mod", mod(1, {}, "64CH", 64), nullptr, true},
        {"tone.xm", xm(2, {{8, 0, 0xA, 0x01}}), nullptr, true},
        {"escape.xm", xm(1, {{8, 0, 0xD, 0x01}, {8, 1, 0xB, 0x50}, {8, 2, 0xD, 0x01}}), MISHANDLED_IN("XM", 8, 0)},
        {"within.xm", xm(2, {{8, 1, 0xB, 1}, {8, 2, 0xD, 0x01}}), nullptr, true},
        {"cut.xm", xm(1, {{8, 0, 0xD, 0x01}, {8, 1, 0xB, 0x50}}).substr(0, 400), nullptr},
        // A note on an instrument without a sample for it keeps the channel's last sample and
        // envelope flags, and MikMod starts those envelopes on the empty one's missing points.
        {"empty.xm", xm_song(1, {}, {{0, 0, 49, 1}, {16, 0, 49, 2}}, {ENVELOPED, EMPTY}),
         NO_SAMPLE(2, 1, "volume")},
        {"empty103.xm", xm_song(1, {}, {{0, 1, 49, 1}, {16, 1, 49, 2}}, {ENVELOPED, EMPTY}, 0x0103),
         NO_SAMPLE(2, 2, "volume")},
        {"emptybare.xm", xm_song(1, {}, {{0, 0, 49, 1}, {8, 0, 0, 2}, {16, 0, 50, 0}}, {ENVELOPED, EMPTY}),
         NO_SAMPLE(2, 1, "volume")},
        {"emptyretrig.xm", xm_song(1, {}, {{0, 0, 49, 1}, {8, 0, 0, 2}, {16, 0, 0, 0, 0xE, 0x93}}, {ENVELOPED, EMPTY}),
         NO_SAMPLE(2, 1, "volume")},
        // Before the envelopes it is harmless, unless a pattern loop plays it again after them.
        {"emptyfirst.xm", xm_song(1, {}, {{0, 0, 49, 1}, {16, 0, 49, 3}}, {EMPTY, PLAIN, ENVELOPED}), nullptr, true},
        {"emptyloop.xm",
         xm_song(1, {{0, 1, 0xE, 0x60}, {31, 1, 0xE, 0x61}}, {{0, 0, 49, 1}, {16, 0, 49, 3}},
                 {EMPTY, PLAIN, ENVELOPED}),
         NO_SAMPLE(1, 1, "volume")},
        // Empty instruments that no note starts, on channels without envelopes, or without
        // envelopes at all play as they should.
        {"unused.xm", xm_song(1, {}, {{0, 0, 49, 1}, {16, 0, 49, 3}}, {ENVELOPED, EMPTY, PLAIN}), nullptr, true},
        {"elsewhere.xm", xm_song(1, {}, {{0, 0, 49, 1}, {16, 1, 49, 2}, {20, 0, 49, 1}}, {ENVELOPED, EMPTY}), nullptr,
         true},
        {"flat.xm", xm_song(1, {}, {{0, 0, 49, 1}, {16, 0, 49, 2}, {32, 0, 49, 1}}, {PLAIN, EMPTY}), nullptr, true},
        {"invalid.xm", xm_song(1, {}, {{0, 0, 49, 1}, {16, 0, 49, 9}}, {ENVELOPED, EMPTY}), nullptr, true},
        // MikMod's mixer steps pitch / (4 x 22050 Hz) samples: past a loop shorter than a step
        // it reads up to a step beyond the loop, and the sample has 20 spare samples after it.
        // B-7 48 semitones up is a step of 22.9 samples.
        // Past a loop of 20 it reaches at least 20 beyond the loop's end, whatever the step's
        // phase (past one of 16 only where the phase takes it there).
        {"high.xm", xm_song(1, {}, {{0, 0, 96, 1}}, {PLAIN}, 0x0104, {64, 44, 20, 1, 48}),
         STEPS_OUT("20 samples", "past the end of", "2020768")},
        {"highloop.xm", xm_song(1, {}, {{0, 0, 96, 1}}, {PLAIN}, 0x0104, {64, 0, 64, 1, 48}), nullptr, true},
        {"highbidi.xm", xm_song(1, {}, {{0, 0, 96, 1}}, {PLAIN}, 0x0104, {64, 32, 32, 2, 48}), nullptr, true},
        {"lowbidi.xm", xm_song(1, {}, {{0, 0, 96, 1}}, {PLAIN}, 0x0104, {64, 0, 8, 2, 48}),
         STEPS_OUT("8 samples", "before", "2020768")},
        {"offset.xm", xm_song(1, {}, {{0, 0, 96, 1, 9, 1}}, {PLAIN}, 0x0104, {300, 0, 120, 2, 48}),
         STEPS_OUT("120 samples", "before", "2020768")},
        {"nooffset.xm", xm_song(1, {}, {{0, 0, 96, 1}}, {PLAIN}, 0x0104, {300, 0, 120, 2, 48}), nullptr, true},
        // An offset past a loop's end turns round at it once: before twice the end a ping-pong
        // loop stays in the sample, and one to the sample's end (the common case) always does.
        {"offsetbidi.xm", xm_song(1, {}, {{0, 0, 96, 1, 9, 1}}, {PLAIN}, 0x0104, {300, 0, 300, 2, 48}), nullptr, true},
        {"offsetloop.xm", xm_song(1, {}, {{0, 0, 96, 1, 9, 1}}, {PLAIN}, 0x0104, {300, 0, 300, 1, 48}), nullptr, true},
        {"offsetnear.xm", xm_song(1, {}, {{0, 0, 96, 1, 9, 1}}, {PLAIN}, 0x0104, {300, 0, 129, 2, 48}), nullptr, true},
        {"offsetedge.xm", xm_song(1, {}, {{0, 0, 96, 1, 9, 1}}, {PLAIN}, 0x0104, {300, 0, 128, 2, 48}),
         STEPS_OUT("128 samples", "before", "2020768")},
        // Slides up past the highest pitch, whatever note they start from; slides back down,
        // and a new note, start again from there.
        {"slide.xm", xm_song(1, every_row(0, 1, 0xFF), {{0, 0, 49, 1}}, {PLAIN}, 0x0104, {64, 44, 20, 1, 0}),
         STEPS_OUT("20 samples", "past the end of", "2065016")},
        {"fine.xm", xm_song(1, every_row(0, 0xE, 0x1F), {{0, 0, 49, 1}}, {PLAIN}, 0x0104, C4_END_LOOP), nullptr, true},
        {"wobble.xm", xm_song(1, every_row(0, 1, 0x40, 2, 0x40), {{0, 0, 49, 1}}, {PLAIN}, 0x0104, C4_END_LOOP),
         nullptr, true},
        {"renote.xm", xm_song(4, every_row(0, 1, 0x02), {{0, 0, 49, 1}}, {PLAIN}, 0x0104, C4_END_LOOP), nullptr, true},
        {"porta.xm", xm_song(1, {{2, 0, 3, 0}, {3, 0, 3, 0}}, {{0, 0, 49, 1}, {1, 0, 96, 0, 3, 0xFF}}, {PLAIN}, 0x0104, END_LOOP),
         STEPS_OUT("16 samples", "past the end of", "2020768")},
        {"arpeggio.xm", xm_song(1, {}, {{0, 0, 84, 1, 0, 0x0C}}, {PLAIN}, 0x0104, END_LOOP),
         STEPS_OUT("16 samples", "past the end of", "2020768")},
        {"vibrato.xm", xm_song(1, {}, {{0, 0, 84, 1, 4, 0x8F}}, {PLAIN}, 0x0104, END_LOOP), nullptr, true},
        // A slide's speed is kept from before the first note; SDL_mixer's MikMod takes no jump
        // back without a break before it, so B00 at the end plays the song once.
        {"memory.xm", xm_song(1, with(every_row(2, 1, 0), {0, 0, 1, 0xFF}), {{1, 0, 49, 1, 1, 0}}, {PLAIN}, 0x0104, C4_END_LOOP),
         STEPS_OUT("16 samples", "past the end of", "2065016")},
        // A pattern loop (E60 ... E6x) plays its rows x more times, and its slides with them:
        // the pitch climbs no further than they take it. 15 times over, C-4 slides up to a step
        // of 21 samples past a loop of 20 at the sample's end.
        {"loopslide.xm", xm_song(1, loop_slide(3), {{0, 0, 49, 1, 9, 1}}, {PLAIN}, 0x0104, {64, 44, 20, 1, 0}),
         nullptr, true},
        {"loopslidehigh.xm", xm_song(1, loop_slide(14), {{0, 0, 49, 1, 9, 1}}, {PLAIN}, 0x0104, {64, 44, 20, 1, 0}),
         "XM sample 1 loops over 20 samples, which MikMod's mixer at 22050 Hz oversteps to read past the end of the "
         "sample when it plays it at 1880008 Hz"},
        // Without an E60 the loop starts at the pattern's first row, and its note starts again each time.
        {"looptop.xm",
         xm_song(1, {{1, 0, 1, 5}, {2, 0, 1, 5}, {3, 0, 1, 5}, {4, 0, 1, 5}, {4, 1, 0xE, 0x6E}}, {{0, 0, 49, 1, 9, 1}},
                 {PLAIN}, 0x0104, {64, 44, 20, 1, 0}),
         nullptr, true},
        // Nested on two channels, 5 times rows 2 and 3 inside 5 times rows 1 to 4 slide as far.
        {"loopnested.xm",
         xm_song(1, {{1, 0, 1, 5}, {2, 0, 1, 5}, {3, 0, 1, 5}, {4, 0, 1, 5}, {2, 1, 0xE, 0x60}, {3, 1, 0xE, 0x64},
                     {1, 2, 0xE, 0x60}, {4, 2, 0xE, 0x64}},
                 {{0, 0, 49, 1, 9, 1}}, {PLAIN}, 0x0104, {64, 44, 20, 1, 0}),
         "XM sample 1 loops over 20 samples, which MikMod's mixer at 22050 Hz oversteps to read past the end of the "
         "sample when it plays it at 1880008 Hz"},
        {"b00.xm", xm_song(1, with(every_row(1, 1, 0x02), {63, 1, 0xB, 0}), {{0, 0, 49, 1}}, {PLAIN}, 0x0104, C4_END_LOOP),
         nullptr, true},
        // Played again, a note without an instrument plays the sample of the last instrument's number.
        {"bare.xm", xm_song(1, {}, {{0, 1, 49, 0}, {8, 1, 49, 2}}, {PLAIN, EMPTY}),
         "a note without an instrument on XM channel 2 plays, when the song starts again, sample 2 of 1, which "
         "MikMod reads past its samples"},
        // IT notes past the 120 of the instrument tables; 253 to 255 are note off and cut.
        {"note135.it", it_song({{0, 0, 135, 1, 255, 255, 0}}, {{64, 0, 0, 0, 8363}}),
         "row 0, channel 1 of the IT pattern 0 plays note 135, past the 120 notes of MikMod's instrument tables, "
         "which its player reads past"},
        {"note252.it", it_song({{0, 2, 60, 1, 255, 255, 0}, {9, 2, 252, 255, 255, 255, 0}}, {{64, 0, 0, 0, 8363}}, {}, 0x09),
         "row 9, channel 3 of the IT pattern 0 plays note 252, past the 120 notes of MikMod's instrument tables, "
         "which its player reads past"},
        {"note119.it", it_song({{0, 0, 119, 1, 255, 255, 0}, {8, 0, 253, 255, 255, 255, 0}}, {{64, 0, 0, 0, 8363}}),
         nullptr, true},
        // Amiga periods in sample mode: no table to look the note up in.
        {"amiga135.it", it_song({{0, 0, 135, 1, 255, 255, 0}}, {{64, 0, 0, 0, 8363}}, {}, 0x01), nullptr, true},
        // A volume envelope past 256 (its points out of order) overflows the mixer's click removal
        // where the next note starts on the loud value the voice left. Each note here starts at
        // 0, which the mixer does not mix, and the sample ends before the envelope rises.
        {"unordered.it", it_song({{0, 0, 60, 1, 255, 255, 0}, {32, 0, 60, 1, 255, 255, 0}}, {{64, 0, 0, 0, 8363, 128}},
                                 {{UNORDERED, {}}}),
         nullptr, true},
        {"unorderedloop.it", it_enveloped(UNORDERED, FULL_LOOP), nullptr, true},
        {"unorderedloud.it", it_enveloped(UNORDERED_LOUD, FULL_LOOP), IT_LOUD_ENVELOPE(819)},
        // A note after a sample without a loop starts on the last value the mixer took from it,
        // towards the silence after it, unless the sample still plays.
        {"longsample.it", it_enveloped(UNORDERED_LOUD, LONG_WAVE), nullptr, true},
        {"longsample8.it",
         it_song({{0, 0, 60, 1, 255, 255, 0}, {8, 0, 60, 1, 255, 255, 0}}, {LONG_WAVE}, {{UNORDERED_LOUD, {}}}),
         IT_LOUD_ENVELOPE(819)},
        // The voice's envelope against the song's times: held in a sustain loop (of points 0 and
        // 1) it never reaches the points out of order; let go it does. A fade to silence, a cut,
        // or the next note before tick 21 end it before its loud value.
        {"sustained.it", it_enveloped(SUSTAINED, FULL_LOOP), nullptr, true},
        {"released.it", it_enveloped(SUSTAINED, FULL_LOOP, {{8, 0, 253, 255, 255, 255, 0}}), IT_LOUD_ENVELOPE(768)},
        {"fadeout.it", it_enveloped(UNORDERED_LOUD, FULL_LOOP, {}, 256), nullptr, true},
        {"quickfade.it", it_enveloped(UNORDERED_LOUD, FULL_LOOP, {}, 1024), IT_LOUD_ENVELOPE(819)},
        {"cuts.it",
         it_enveloped(UNORDERED_LOUD, FULL_LOOP, {{30, 0, 254, 255, 255, 255, 0}, {62, 0, 254, 255, 255, 255, 0}}),
         nullptr, true},
        {"quick.it", it_song(it_renote(3, 255, 0), {FULL_LOOP}, {{UNORDERED_LOUD, {}}}), nullptr, true},
        // From silence to 1020 in a tick: the volume ramp and click removal take 512 frames, and
        // the mixer's next call within them, at the end of a loop of 64 at C-6, takes the loud
        // value; a loop of 4096 goes on past them.
        {"jump.it", it_song({{0, 0, 72, 1, 255, 255, 0}}, {FULL_LOOP}, {{LEAP, {}}}), IT_LOUD_ENVELOPE(1020)},
        {"jumplong.it", it_song({{0, 0, 72, 1, 255, 255, 0}}, {{4096, 0, 4096, 0x10, 8363, 128}}, {{LEAP, {}}}),
         nullptr, true},
        {"ordered.it",
         it_song({{0, 0, 60, 1, 255, 255, 0}, {32, 0, 60, 1, 255, 255, 0}}, {{64, 0, 0, 0, 8363}},
                 {{{1, {{0, 0}, {5, 0}, {6, 64}, {20, 64}, {21, 64}}}, {}}}),
         nullptr, true},
        {"loopback.it",
         it_song({{0, 0, 60, 1, 255, 255, 0}}, {{64, 0, 0, 0, 8363}}, {{{3, {{0, 0}, {5, 64}, {9, 0}}, 250, 1}, {}}}),
         "the volume envelope of IT instrument 1 leads MikMod's player past its 32 points, which it reads past their "
         "end"},
        // MIDI macros, read with the header's flag from version 2.16 on.
        {"macro.it", it_song({{0, 0, 60, 1, 255, 255, 0}}, {{64, 0, 0, 0, 8363}}, {}, 0x0D, 32),
         "MIDI macro 0 of the IT fills its 32 characters without an end, which MikMod's loader reads on past its "
         "buffer"},
        {"macro31.it", it_song({{0, 0, 60, 1, 255, 255, 0}}, {{64, 0, 0, 0, 8363}}, {}, 0x0D, 31), nullptr, true},
        {"macro215.it", it_song({{0, 0, 60, 1, 255, 255, 0}}, {{64, 0, 0, 0, 8363}}, {}, 0x0D, 32, 0x0215), nullptr,
         true},
        // Short loops played high: a ping-pong loop at the start slid up, a pitch
        // envelope under the period's floor, linear slides at their top.
        {"pingpong.it", it_song(it_slide(60, 6, 0x40), {{64, 0, 8, 0x50, 8363}}),
         IT_STEPS("8 samples", "before", "2065016")},
        {"pingpongflat.it", it_song(it_slide(60, 255, 0), {{64, 0, 8, 0x50, 8363}}), nullptr, true},
        {"pitchenv.it", it_song(it_slide(60, 6, 0x01), {{64, 44, 64, 0x10, 8363}}, {{{}, {1, {{0, 32}, {1, 32}}}}}, 0x05),
         IT_STEPS("20 samples", "past the end of", "14317456")},
        // A step past a loop of 2 (or 16) ends between 2 (16) and a step past its end, which the
        // steps' phase picks: refused only where every phase reads past the sample.
        {"pitchenv2.it", it_song(it_slide(60, 6, 0x01), {{64, 62, 64, 0x10, 8363}}, {{{}, {1, {{0, 32}, {1, 32}}}}}, 0x05),
         nullptr, true},
        {"amigaslide.it", it_song(it_slide(60, 6, 0x01), {{64, 62, 64, 0x10, 8363}}, {}, 0x05), nullptr, true},
        {"lineartop.it", it_song(it_slide(60, 6, 0x40), {{64, 44, 64, 0x10, 8363}}),
         IT_STEPS("20 samples", "past the end of", "2065016")},
        {"linear16.it", it_song(it_slide(60, 6, 0x40), {{64, 48, 64, 0x10, 8363}}), nullptr, true},
        {"linearlong.it", it_song(it_slide(60, 6, 0x40), {{2000, 0, 2000, 0x10, 8363}}), nullptr, true},
        {"ordinary.it",
         it_song({{0, 0, 60, 1, 255, 255, 0}, {4, 0, 255, 255, 255, 6, 0x08}, {8, 0, 72, 1, 255, 8, 0x44},
                  {16, 0, 84, 255, 255, 10, 0x47}, {24, 0, 255, 255, 120, 255, 0}},
                 {{64, 32, 64, 0x10, 8363}}),
         nullptr, true},
        // A note sets the period again: slides between notes, and a fine one in a pattern loop
        // played 16 times, stay low; a full slide there reaches the top.
        {"renote.it", it_song(it_renote(8, 6, 0x08), {{64, 44, 64, 0x10, 8363}}), nullptr, true},
        {"noreset.it", it_song(it_renote(64, 6, 0x08), {{64, 44, 64, 0x10, 8363}}),
         IT_STEPS("20 samples", "past the end of", "2065016")},
        {"loopfine.it", it_song(it_looped(6, 0xF4), {{64, 44, 64, 0x10, 8363}}), nullptr, true},
        {"loopslide.it", it_song(it_looped(6, 0x40), {{64, 44, 64, 0x10, 8363}}),
         IT_STEPS("20 samples", "past the end of", "2065016")},
        // The period in the player's 16 bits: F DF wraps it past 0 to the lowest pitches and on
        // down in steps of 892, none of which land under 40; E DF the other way round.
        {"loopwrap.it", it_song(it_looped(6, 0xDF), {{64, 44, 64, 0x10, 8363}}), nullptr, true},
        {"loopwrapdown.it", it_song(it_looped(5, 0xDF), {{64, 44, 64, 0x10, 8363}}), nullptr, true},
        // A sample offset past a ping-pong loop's end mirrors back before the loop: from twice its
        // end, before the sample. A forward loop wraps back inside it.
        {"pingoffset.it", it_song({{0, 0, 60, 1, 255, 0x0F, 0x01}}, {{512, 0, 128, 0x50, 8363}}),
         IT_STEPS("128 samples", "before", "8363")},
        {"pingoffset129.it", it_song({{0, 0, 60, 1, 255, 0x0F, 0x01}}, {{512, 0, 129, 0x50, 8363}}), nullptr, true},
        {"fastoffset.it", it_song({{0, 0, 60, 1, 255, 0x0F, 0x02}}, {{1024, 0, 1024, 0x10, 500000}}), nullptr, true},
        {"fastpingoffset.it", it_song({{0, 0, 60, 1, 255, 0x0F, 0x02}}, {{1024, 0, 1024, 0x50, 500000}}), nullptr,
         true},
        // Channel volumes: the player's is a signed byte, and the mixer's click removal overflows
        // past 256 on one side: past 114 in a stereo song, which MikMod pans half left and half
        // right whatever the header says; a mono one plays in the middle.
        {"volume255.it", it_loud('\xFF'),
         "channel 1 of the IT has a volume of 255, which MikMod's player takes as -1, and its mixer's volume "
         "arithmetic overflows"},
        {"volume128.it", it_loud('\x80'),
         "channel 1 of the IT has a volume of 128, which MikMod's player takes as -128, and its mixer's volume "
         "arithmetic overflows"},
        {"volume115.it", it_loud('\x73'),
         "channel 1 of the IT has a volume of 115, past the 114 that MikMod's mixer holds there (its volume "
         "arithmetic overflows)"},
        {"volume114.it", it_loud('\x72'), nullptr, true},
        {"mono127.it", it_loud('\x7F', 0x0C), nullptr, true},
        // The sample's own peak and the panning the channel takes: a sample at half scale holds
        // 127, and so does the middle; an instrument panned to a side holds 86.
        {"quiet127.it", it_loud('\x7F', 0x0D, 64), nullptr, true},
        {"centre127.it", it_loud('\x7F', 0x0D, 128, 32), nullptr, true},
        {"side87.it", it_loud('\x57', 0x0D, 128, 0),
         "channel 1 of the IT has a volume of 87, past the 86 that MikMod's mixer holds there (its volume "
         "arithmetic overflows)"},
        {"side86.it", it_loud('\x56', 0x0D, 128, 0), nullptr, true},
        // A sample's own panning past 255 mixes one side past what the mixer holds at any volume;
        // an instrument named on the note clamps it to 255.
        {"ownpan.it", it_own_pan(0x01, '\xFF'),
         "IT sample 1 pans to 508, past the 255 of MikMod's mixer (it mixes one side negative and the other past "
         "what its volume arithmetic holds)"},
        {"ownpaninst.it", it_own_pan(0x09, '\xFF'), nullptr, true},
        // MikMod converts a pattern channel by channel over all its rows: past its buffer in
        // channel 0 before damage in channel 1, or not.
        {"wide.it", it_wide(1),
         "IT pattern 0 has 256 rows of 64 channels, past the 12800 cells of MikMod's loader's pattern buffer, which "
         "it reads past"},
        {"widedamaged.it", it_wide(0), nullptr},
        // XM envelope points past the 32 that MikMod's player holds: a sustain point, a loop's start, the
        // position Lxx sets from the last point's (none: index -1), or back after the end it has played to.
        {"sustain.xm", xm_song(1, {}, {{0, 0, 49, 1}}, {ENVELOPED}, 0x0104, {}, {ENV(2, 100, 0, 1, 0, 0, 1, 3, 1)}),
         ENV_PAST("volume", "sustains at point 100")},
        {"sustain12.xm", xm_song(1, {}, {{0, 0, 49, 1}}, {ENVELOPED}, 0x0104, {}, {ENV(2, 12, 0, 1, 0, 0, 1, 3, 1)}),
         nullptr, true},
        {"loopback.xm", xm_song(1, {}, {{0, 0, 49, 1}}, {ENVELOPED}, 0x0104, {}, {ENV(2, 0, 0, 1, 0, 100, 0, 1, 5)}),
         ENV_PAST("panning", "loops back to point 100")},
        {"loopback30.xm", xm_song(1, {}, {{0, 0, 49, 1}}, {ENVELOPED}, 0x0104, {}, {ENV(2, 0, 0, 1, 0, 30, 0, 1, 5)}),
         nullptr, true},
        {"nopoints.xm", xm_song(1, {}, {{0, 0, 49, 1}, {8, 0, 0, 2, 0x15, 0}}, {ENVELOPED, EMPTY}),
         "an L00 on XM channel 1 with instrument 2, whose volume envelope has no points, makes MikMod's player read "
         "before them"},
        {"points.xm", xm_song(1, {}, {{0, 0, 49, 1}, {8, 0, 0, 2, 0x15, 0}}, {ENVELOPED, PLAIN}), nullptr, true},
        {"nopan.xm", xm_song(1, {}, {{0, 0, 49, 1}, {8, 0, 0, 2, 0x15, 0}}, {ENVELOPED, NOPAN}),
         "an L00 on XM channel 1 with instrument 2, whose panning envelope has no points, makes MikMod's player read "
         "before them"},
        // Only the instrument the channel has at the Lxx counts, and only once a note started the envelope.
        {"nopanelse.xm", xm_song(1, {}, {{0, 0, 49, 1, 0x15, 0}, {8, 0, 49, 2}}, {ENVELOPED, NOPAN}), nullptr, true},
        {"nopanunplayed.xm", xm_song(1, {}, {{0, 0, 0, 1}, {8, 0, 49, 2, 0x15, 0}}, {ENVELOPED, NOPAN}), nullptr, true},
        // Rows played again by a pattern loop: an Lxx whose cell names no instrument may run with
        // any the channel names; one whose cell names one (with a note or without) runs with that.
        {"nopanlooped.xm",
         xm_song(1, {{0, 1, 0xE, 0x60}, {31, 1, 0xE, 0x61}}, {{0, 0, 49, 1}, {8, 0, 49, 2}, {16, 0, 0, 0, 0x15, 0}},
                 {ENVELOPED, NOPAN}),
         "an L00 on XM channel 1 with instrument 2, whose panning envelope has no points, makes MikMod's player read "
         "before them"},
        {"nopanloopnote.xm",
         xm_song(1, {{0, 1, 0xE, 0x60}, {31, 1, 0xE, 0x61}}, {{0, 0, 49, 1}, {8, 0, 49, 2}, {16, 0, 49, 1, 0x15, 1}},
                 {ENVELOPED, NOPAN}),
         nullptr, true},
        {"nopanloopnamed.xm",
         xm_song(1, {{0, 1, 0xE, 0x60}, {31, 1, 0xE, 0x61}}, {{0, 0, 49, 1}, {8, 0, 49, 2}, {16, 0, 0, 1, 0x15, 1}},
                 {ENVELOPED, NOPAN}),
         nullptr, true},
        {"farpoint.xm", xm_song(1, {}, {{0, 0, 49, 1}, {8, 0, 0, 0, 0x15, 120}}, {ENVELOPED}, 0x0104, {}, {"", 200}),
         "an L78 on XM channel 1 with instrument 1 sets the volume envelope to the position of point 120, past the 32 "
         "points MikMod's player holds"},
        {"nearpoint.xm", xm_song(1, {}, {{0, 0, 49, 1}, {8, 0, 0, 0, 0x15, 40}}, {ENVELOPED}), nullptr, true},
        {"rewind.xm", xm_song(1, {}, {{0, 0, 49, 1}, {40, 0, 0, 0, 0x15, 0}}, {ENVELOPED}, 0x0104, {}, {"", 200}),
         "an L00 on XM channel 1 sets the volume envelope of instrument 1 back after its end, from where MikMod's "
         "player moves on past the 32 points it holds"},
        {"rewindloop.xm", xm_song(1, {}, {{0, 0, 49, 1}, {40, 0, 0, 0, 0x15, 0}}, {ENVELOPED}, 0x0104, {},
                                  {ENV(2, 0, 0, 1, 0, 0, 1, 5, 5), 200}),
         nullptr, true},
        // MTM: the player follows a jump past the last order unless it is in the last one and
        // no break to a later row came first; a break on a later channel then reads past the
        // order table.
        {"tone.mtm", mtm({0, 0}, {{8, 0, 0xA, 0x01}}, {{1, 2, 1, 1}}), nullptr, true},
        {"escape.mtm", mtm({0, 1}, {{8, 0, 0xB, 0x50}, {8, 0, 0xD, 0}}, {{1, 2, 3, 1}, {1, 1, 1, 1}}),
         MISHANDLED_IN("MTM", 8, 0)},
        {"lastbreak.mtm",
         mtm({0, 1}, {{8, 0, 0xB, 0x50}, {8, 0, 0xD, 0}, {8, 0, 0xD, 1}}, {{1, 1, 1, 1}, {4, 2, 3, 1}}),
         MISHANDLED_IN("MTM", 8, 1)},
        {"breakfirst.mtm", mtm({0, 1}, {{8, 0, 0xB, 0x50}, {8, 0, 0xD, 1}}, {{1, 3, 2, 1}, {1, 1, 1, 1}}), nullptr,
         true},
        {"last.mtm", mtm({0, 1}, {{8, 0, 0xB, 0x50}, {8, 0, 0xD, 0}}, {{1, 1, 1, 1}, {3, 2, 3, 1}}), nullptr, true},
        {"within.mtm", mtm({0, 0}, {{8, 0, 0xB, 0x01}, {8, 0, 0xD, 0}}, {{1, 2, 3, 1}}), nullptr, true},
        // Orders past the last pattern and the one after it, and channels past 32, fall
        // outside MikMod's tables.
        {"farorder.mtm", mtm({0, 2}, {}, {{1, 1, 1, 1}}),
         "order 1 of the MTM plays pattern 2, past the last one (0), which MikMod mishandles"},
        {"nextorder.mtm", mtm({0, 1}, {}, {{1, 1, 1, 1}}), nullptr, true},
        {"wide.mtm", mtm({0}, {}, {{1, 1, 1, 1}}, 33),
         "the MTM has 33 channels, past the 32 of MikMod's pattern table, which it mishandles"},
        {"full.mtm", mtm({0}, {}, {{1, 1, 1, 1}}, 32), nullptr, true},
        // Pannings past 15 are past the mixer's 255 once the loader has multiplied them by 16.
        {"panned.mtm", mtm({0}, {}, {{1, 1, 1, 1}}).replace(34 + 1, 1, "\x10"),
         "channel 1 of the MTM module pans to 256, past the 255 of MikMod's mixer (it mixes the left side negative, "
         "and its volumes can overflow)"},
        {"unusedpan.mtm", mtm({0}, {}, {{1, 1, 1, 1}}).replace(34 + 4, 1, "\xFF"), nullptr, true},
        {"finetune.mtm", mtm({0}, {}, {{1, 1, 1, 1}}).replace(66 + 34, 1, "\x10"),
         "MTM sample 1 has a finetune of 16, past the 16 of MikMod's table, which it mishandles"},
        {"silent.mtm", mtm({0}, {}, {{1, 1, 1, 1}}, 0).replace(66 + 34, 1, "\x20"),
         "MTM sample 1 has a finetune of 32, past the 16 of MikMod's table, which it mishandles"},
        {"tuned.mtm", mtm({0}, {}, {{1, 1, 1, 1}}).replace(66 + 34, 1, "\x0F"), nullptr, true},
        {"cut.mtm", mtm({0, 1}, {{8, 0, 0xB, 0x50}, {8, 0, 0xD, 0}}, {{1, 2, 3, 1}, {1, 1, 1, 1}}).substr(0, 600),
         nullptr},
        // ASYLUM effects 0x19 and 0x37 to 0x39 become opcodes without an operand: the player runs
        // their parameter as an opcode, past its table of effects from 62 on.
        {"tone.asy.amf", asylum(2, {0, 1, 0}, {{20, 2, 52, 1, 0x0A, 0x0F}}), nullptr, true},
        {"keyoff.asy.amf", asylum(1, {0}, {{20, 3, 0, 0, 0x19, 62}}), ASY_EFFECT(20, 3, 0, 0x19, 62)},
        {"retrig.asy.amf", asylum(1, {0}, {{63, 7, 0, 0, 0x39, 255}}), ASY_EFFECT(63, 7, 0, 0x39, 255)},
        {"opcode.asy.amf", asylum(1, {0}, {{20, 3, 0, 0, 0x19, 61}}), nullptr, true},
        {"operand.asy.amf", asylum(1, {0}, {{20, 3, 0, 0, 0x3A, 255}}), nullptr, true},
        {"unplayed.asy.amf", asylum(2, {1}, {{20, 3, 0, 0, 0x37, 200}}), nullptr, true},
        // The loader converts every pattern's notes through a table of 96 periods.
        {"note.asy.amf", asylum(2, {1}, {{9, 4, 96, 1, 0, 0}}),
         "row 9, channel 4 of the ASYLUM pattern 0 has note 96, past the end of MikMod's period table"},
        {"highest.asy.amf", asylum(1, {0}, {{9, 4, 95, 1, 0, 0}}), nullptr, true},
        {"cut.asy.amf", asylum(2, {0}, {}).substr(0, 0xA66 + 2048 + 100),
         "the ASYLUM patterns are cut short at byte 4810, and MikMod reads what is missing as notes past the "
         "end of its period table"},
        // Pattern `patterns` plays as empty; past it the player reads past its tables.
        {"empty.asy.amf", asylum(1, {0, 1}, {}), nullptr, true},
        {"order.asy.amf", asylum(1, {0, 2}, {}),
         "order 1 of the ASYLUM module plays pattern 2 of 1, past the end of MikMod's pattern tables"},
        // IMF with linear slides: MikMod's search for the rate's note never ends above 2140928 Hz,
        // after it drops the rate's top bit.
        {"tone.imf", imf(8363), nullptr, true},
        {"highest.imf", imf(2140928), nullptr, true},
        {"above.imf", imf(2140929), IMF_RATE(2140929)},
        {"huge.imf", imf(1u << 30), IMF_RATE(1073741824)},
        {"topbit.imf", imf(0x80000000u + 8363), nullptr, true},
        {"periods.imf", imf(1u << 30, false), nullptr, true},
        // MikMod reads a cut instrument header's name and signature before it sees the end.
        {"instrument.imf", imf(8363).substr(0, imf(8363).size() - 256 - 64 - 300),
         "the header of the IMF instrument 0 is cut short, which MikMod's loader reads uninitialised"},
        {"sample.imf", imf(8363).substr(0, imf(8363).size() - 256 - 20),
         "the header of sample 0 of the IMF instrument 0 is cut short, which MikMod's loader reads past the "
         "end of the file"},
        {"data.imf", imf(8363).substr(0, imf(8363).size() - 100), nullptr, true},
        // With linear slides MikMod plays a sample of 22050 Hz at 2065012 Hz, one of 8363 Hz at 46545 Hz.
        {"shortloop.imf", imf(22050, true, 240), IMF_STEPS_OUT("16 samples", "2065012")},
        {"loop32.imf", imf(22050, true, 224), nullptr, true},
        {"slowloop.imf", imf(8363, true, 240), nullptr, true},
        {"periodsloop.imf", imf(22050, false, 240), nullptr, true},
        // A ping-pong loop over samples 4 to 11 at 2065012 Hz: at 22050 Hz a step of 23.4 samples
        // turns back from the loop's end to before the sample.
        {"pingphase.imf", imf(22050, true, 4, 11, 3), IMF_BEFORE("7 samples", "2065012")},
        // Notes past octave 9's B, and a note of the instrument's own number without a sample (linear slides).
        {"note120.imf", replaced(imf(8363), 837, "\x9C"),
         "row 0 of the IMF pattern 0 plays note 120 on channel 0, past the 120 of MikMod's instruments"},
        {"note119.imf", replaced(imf(8363), 837, "\x9B"), nullptr, true},
        {"unmapped.imf", replaced(imf(8363), 924, "\x02"),
         "note 0 of the IMF instrument 0 has no sample, which MikMod's loader looks up for linear slides past the "
         "end of its table"},
        {"unmappedperiods.imf", replaced(imf(8363, false), 924, "\x02"), nullptr, true},
        // The loader takes a zeroed header after an instrument with samples, unless the file ends
        // there; its notes have no sample, and the player starts the first instrument's envelope
        // on its points, of which it has none.
        {"zeroed.imf", imf_second(imf_zeroed(), std::string(1, '\0')),
         "the IMF instrument 1 has no sample for a note it starts on channel 0 after an instrument with a volume "
         "envelope, which MikMod mishandles"},
        {"zeroedend.imf", imf_second(imf_zeroed(), ""), nullptr},
        {"onepoint.imf", imf_second(imf_zeroed(1), std::string(1, '\0')), nullptr, true},
        {"unenveloped.imf", imf_second(imf_zeroed(), std::string(1, '\0'), false), nullptr, true},
        // The same notes as the player plays them: jumps, breaks and pattern loops followed, the
        // envelopes turned off for their row by 0x21 0xE0, a retrigger starting no envelope.
        {"envoff.imf", imf_module({{{0, 0, 48, 1}, {4, 0, 48, 2, IMF_EXTRA, 0xE0}}}, {0}), nullptr, true},
        {"envofflate.imf", imf_module({{{0, 0, 48, 1}, {3, 0, -1, 0, IMF_EXTRA, 0xE0}, {4, 0, 48, 2}}}, {0}),
         IMF_NO_SAMPLE(1, 0)},
        {"retrig.imf", imf_module({{{0, 0, 48, 1}, {4, 0, -1, 2, IMF_RETRIG, 0x01}}}, {0}), nullptr, true},
        // A note delayed within the row starts there; one delayed past its 6 ticks, in the next row.
        {"envoffdelay.imf", imf_module({{{0, 0, 48, 1}, {4, 0, 48, 2, IMF_EXTRA, 0xE0, IMF_EXTRA, 0xD3}}}, {0}),
         nullptr, true},
        {"envoffpast.imf", imf_module({{{0, 0, 48, 1}, {4, 0, 48, 2, IMF_EXTRA, 0xE0, IMF_EXTRA, 0xDF}}}, {0}),
         IMF_NO_SAMPLE(1, 0)},
        {"broken.imf", imf_module({{{0, 0, 48, 2}, {4, 0, 48, 1}, {8, 0, -1, 0, IMF_BREAK, 0}}, {{0, 0, 48, 1}}}, {0, 1}),
         nullptr, true},
        {"jumpback.imf",
         imf_module({{{2, 0, 48, 2}, {4, 0, 48, 1}}, {{8, 0, -1, 0, IMF_BREAK, 1}, {8, 1, -1, 0, IMF_JUMP, 0}}}, {0, 1}),
         IMF_NO_SAMPLE(1, 0)},
        {"loopback.imf", imf_module({{{0, 0, 48, 2}, {4, 0, 48, 1}, {8, 0, -1, 0, IMF_EXTRA, 0xA1}}}, {0}),
         IMF_NO_SAMPLE(1, 0)},
        {"loopafter.imf",
         imf_module({{{0, 0, 48, 2}, {2, 0, -1, 0, IMF_EXTRA, 0xA0}, {4, 0, 48, 1}, {8, 0, -1, 0, IMF_EXTRA, 0xA1}}},
                    {0}),
         nullptr, true},
        // Played again, a note before any instrument takes the sample of the last instrument's number.
        {"bare.imf", imf_module({{{0, 0, 48, 0}, {4, 0, -1, 2}}}, {0}),
         "a note without an instrument on IMF channel 0 plays, when the song starts again, sample 1 of 1, which "
         "MikMod reads past its samples"},
        {"named.imf", imf_module({{{0, 0, 48, 0}, {4, 0, -1, 1}}}, {0}), nullptr, true},
        // An instrument named without a note sets the channel's rate from its own sample but
        // leaves the voice playing the one it plays; named again, the same.
        {"renamesame.imf", imf_sampled({{{0, 0, 48, 1}, {4, 0, -1, 1}}}, {0}, {RENAME_A, RENAME_B}), nullptr, true},
        // A jump past the last order reads the order there when a break follows it in the row.
        {"jumpout.imf", imf_module({{{8, 0, -1, 0, IMF_JUMP, 5}, {8, 1, -1, 0, IMF_BREAK, 0}}}, {0, 0}),
         MISHANDLED_IN("IMF", 8, 0)},
        {"jumpoutlast.imf", imf_module({{{8, 0, -1, 0, IMF_JUMP, 5}, {8, 1, -1, 0, IMF_BREAK, 0}}}, {0}), nullptr, true},
        {"breakout.imf", imf_module({{{8, 0, -1, 0, IMF_BREAK, 0}, {8, 1, -1, 0, IMF_JUMP, 5}}}, {0, 0}), nullptr, true},
        // Slides followed as they play, the rates checked against MikMod's under a debugger. With
        // linear slides MikMod gives every note of a sample of 8363 Hz a period of 4242 (46545 Hz);
        // the loop check refuses a loop of 16 samples at the end from a period of about 270 down
        // (1.68 MHz) at 22050 Hz. A slide goes on round through 0, where the period is held at 40
        // (2065012 Hz); fine slides hold it at 42 (2061288 Hz).
        {"slide.imf", imf_module({imf_slides(0, 3, 0x20)}, {0}, 240, true, false), nullptr, true},
        {"slidetop.imf", imf_module({imf_slides(0, 8, 0x20)}, {0}, 240, true, false), IMF_STEPS_OUT("16 samples", "2065012")},
        {"slidehold.imf",
         imf_module({imf_slides(0, 6, 0x20), imf_slides(0, 6, 0xF0, false, false, 0x14)}, {0, 1}, 240, true, false),
         IMF_STEPS_OUT("16 samples", "2061288")},
        {"finetune.imf", imf_module({{{0, 0, 48, 1, IMF_FINETUNE, 0x70}}}, {0}, 240, true, false), nullptr, true},
        // Songs that play for ever: a slide that goes on round their loop reaches the highest, one
        // from a note in the loop does not.
        {"slideloop.imf", imf_module({{{0, 0, 48, 1}}, imf_slides(1, 9, 0x02, false, true)}, {0, 1}, 240, true, false),
         IMF_STEPS_OUT("16 samples", "2065012")},
        {"noteloop.imf", imf_module({{{0, 0, 48, 1}}, imf_slides(1, 4, 0x10, true, true)}, {0, 1}, 240, true, false), nullptr,
         true},
        // How far vibratos after tone slides may move the period adds up row
        // after row, past what an int holds before the walk runs out.
        {"vibratoslides.imf", imf_module({imf_vibrato_slides()}, {0}), nullptr, true},
        {"order.far", seed_with("sixteen.far", 99, "\x02"), PAST_PATTERNS(1, "FAR", 2, 1)},
        {"order.gdm", seed_with("packed.gdm", 158, "\x02"), PAST_PATTERNS(1, "GDM", 2, 1)},
        {"order.imf", seed_with("linear.imf", 577, "\x02"), PAST_PATTERNS(1, "IMF", 2, 1)},
        {"order.med", seed_with("mmd0.med", 561, "\x02"), PAST_PATTERNS(1, "MED", 2, 1)},
        {"order.okt", seed_with("four.okt", 103, "\x02"), PAST_PATTERNS(1, "OKT", 2, 1)},
        {"order.stx", seed_with("stmik.stx", 133, "\x02"), PAST_PATTERNS(1, "STX", 2, 1)},
        {"order.ult", seed_with("events.ult", 116, "\x02"), PAST_PATTERNS(1, "ULT", 2, 1)},
        {"empty.far", seed_with("sixteen.far", 99, "\x01"), nullptr, true},
        {"empty.gdm", seed_with("packed.gdm", 158, "\x01"), nullptr, true},
        {"skipped.gdm", seed_with("packed.gdm", 158, "\xFE"), nullptr, true},
        {"empty.med", seed_with("mmd0.med", 561, "\x01"), nullptr, true},
        {"empty.okt", seed_with("four.okt", 103, "\x01"), nullptr, true},
        {"ended.stx", seed_with("stmik.stx", 133, "\xFF"), nullptr, true},
        {"empty.ult", seed_with("events.ult", 116, "\x01"), nullptr, true},
        {"nopattern.stx", seed_with("stmik.stx", 48, std::string("\0", 1)),
         "the STX module has no pattern, and MikMod's loader reads past its table of them"},
        // Channel pannings past 255, which the mixer takes unclamped; GDM's 16 is surround.
        {"pan.far", seed_with("sixteen.far", 76 + 5, "\x10"), PAN_PAST(5, "FAR", 256)},
        {"pan.gdm", seed_with("packed.gdm", 81 + 2, "\x20"), PAN_PAST(2, "GDM", 256)},
        {"pan.ult", seed_with("events.ult", 374, "\xFF"), PAN_PAST(1, "ULT", 4080)},
        {"right.far", seed_with("sixteen.far", 76 + 5, "\x0F"), nullptr, true},
        {"surround.gdm", seed_with("packed.gdm", 81 + 2, "\x10"), nullptr, true},
        {"right.gdm", seed_with("packed.gdm", 81 + 2, "\x1F"), nullptr, true},
        {"right.ult", seed_with("events.ult", 374, "\x0F"), nullptr, true},
        // The IMF loader copies volume envelopes as they are; the player mixes 0 to 256.
        {"loud.imf", seed_with("linear.imf", 895 + 160 + 2, std::string("\x01\x01", 2)),
         "point 0 of the volume envelope of the IMF instrument 0 is 257, outside the 0 to 256 that MikMod's player "
         "mixes (its volumes overflow)"},
        {"negative.imf", seed_with("linear.imf", 895 + 160 + 6, std::string("\xFF\xFE", 2)),
         "point 1 of the volume envelope of the IMF instrument 0 is -257, outside the 0 to 256 that MikMod's player "
         "mixes (its volumes overflow)"},
        {"full.imf", seed_with("linear.imf", 895 + 160 + 2, std::string("\x00\x01", 2)), nullptr, true},
        // The ULT loader takes a sample's length in 32-bit signed arithmetic.
        {"length.ult", seed_with("events.ult", 101, std::string("\0\0\0\x80", 4)),
         "sample 0 of the ULT module runs from -2147483648 to 256, past the 32-bit arithmetic of MikMod's loader"},
        // An OKT chunk size that wraps past 4 GiB sends MikMod's loader back, here to the chunk itself.
        {"back.okt", seed_with("four.okt", 64, std::string("XXXX\xFF\xFF\xFF\xF8", 8)),
         "the size of the OKT chunk at byte 64 leads back into the file, which MikMod's loader follows back "
         "(round for ever, on some files)"},
        // Damage MikMod's loader refuses itself.
        {"badrow.amf", amf(1, {{{64, JUMP, 100}, {8, BREAK, 1}}, {{8, JUMP, 100}}}), nullptr},
        {"cut.amf", amf(1, {{{8, BREAK, 1}}, {{8, JUMP, 100}}}).substr(0, 200), nullptr},
        {"empty.amf", "", nullptr},
    };
    return all;
}

TEST(Tracker, AJumpPastTheSongWithABreakInOneRowIsRefused)
{
    for (const row_t &r : rows()) {
        FILE *f = tmpfile();
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(r.bytes.data(), 1, r.bytes.size(), f), r.bytes.size());
        char why[200] = "";
        bool passed = tracker_check(f, r.bytes.size(), 22050, why, sizeof why);
        fclose(f);
        EXPECT_EQ(passed, r.refusal == nullptr) << r.name << ": " << why;
        if (r.refusal) {
            EXPECT_STREQ(why, r.refusal) << r.name;
        }
    }
}

// With TRACKER_ROWS_DIR naming a directory, writes every row there as a file
// of its name, for tools/game-music.sh -d (or tools/fuzz.sh -F -D -S) to play
// through plain SDL_mixer and the instrumented libraries; skipped otherwise.
TEST(Tracker, RowsWrittenOutForTheLibraryToPlay)
{
    const char *dir = getenv("TRACKER_ROWS_DIR");
    if (!dir || !*dir)
        GTEST_SKIP() << "TRACKER_ROWS_DIR is not set";
    for (const row_t &r : rows()) {
        if (r.bytes.empty())
            continue;
        std::string path = std::string(dir) + "/" + r.name;
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f) << path;
        EXPECT_EQ(fwrite(r.bytes.data(), 1, r.bytes.size(), f), r.bytes.size()) << path;
        fclose(f);
    }
}

TEST(Tracker, TheStepPastAShortLoopFollowsTheOutputRate)
{
    // A step is half as long at 44100 Hz and twice as long at 11025 Hz.
    const struct {
        const char *name;
        int rate;
        bool refused;
    } cases[] = {
        {"high.xm", 44100, false},     {"slide.xm", 44100, false},   {"lowbidi.xm", 44100, true},
        {"highloop.xm", 11025, false}, {"highbidi.xm", 11025, true}, {"high.xm", 0, false},
        {"lineartop.it", 44100, false}, {"pingpong.it", 44100, true}, {"pitchenv.it", 0, false},
        {"loopslide.it", 44100, false}, {"noreset.it", 44100, false}, {"pingoffset.it", 44100, true},
        {"shortloop.imf", 44100, false}, {"loop32.imf", 11025, true}, {"offset.xm", 44100, false},
        {"loopslidehigh.xm", 44100, false},
    };
    for (const auto &c : cases) {
        const row_t *r = nullptr;
        for (const row_t &x : rows())
            if (strcmp(x.name, c.name) == 0)
                r = &x;
        ASSERT_TRUE(r) << c.name;
        FILE *f = tmpfile();
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(r->bytes.data(), 1, r->bytes.size(), f), r->bytes.size());
        char why[200] = "";
        EXPECT_EQ(tracker_check(f, r->bytes.size(), c.rate, why, sizeof why), !c.refused)
            << c.name << " at " << c.rate << " Hz: " << why;
        fclose(f);
    }
}

TEST(Tracker, ModulesAreRefusedAtRatesMikModCannotHold)
{
    const row_t *r = nullptr;
    for (const row_t &x : rows())
        if (strcmp(x.name, "high.xm") == 0)
            r = &x;
    ASSERT_TRUE(r);
    const struct {
        int rate;
        const char *refusal;
    } cases[] = {
        {65535, nullptr},
        {65536, "MikMod holds the output's rate in 16 bits, and at 65536 Hz would mix modules at 0 Hz"},
        {96000, "MikMod holds the output's rate in 16 bits, and at 96000 Hz would mix modules at 30464 Hz"},
    };
    for (const auto &c : cases) {
        FILE *f = tmpfile();
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(r->bytes.data(), 1, r->bytes.size(), f), r->bytes.size());
        char why[200] = "";
        EXPECT_EQ(tracker_check(f, r->bytes.size(), c.rate, why, sizeof why), c.refusal == nullptr) << c.rate;
        if (c.refusal) {
            EXPECT_STREQ(why, c.refusal);
        }
        fclose(f);
    }
}

// Loads each module as music and plays a few seconds of it.
[[noreturn]] void child_loads(const std::string &dir)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0 || Mix_OpenAudio(22050, AUDIO_S16LSB, 2, 512) != 0)
        _exit(9);
    int failures = 0;
    for (const row_t &r : rows()) {
        if (r.bytes.empty())
            continue;
        for (const char *ext : {"", ".mod", ".dat"}) { // MikMod takes it by its content
            std::string path = dir + "/" + r.name + ext;
            FILE *f = fopen(path.c_str(), "wb");
            if (!f || fwrite(r.bytes.data(), 1, r.bytes.size(), f) != r.bytes.size())
                abort();
            fclose(f);
            Mix_Music *music = soundfile_load_music(path.c_str());
            std::string error = music ? "" : SDL_GetError();
            std::string ours = "`" + path + "`: ";
            // The mixer's own refusal names the file too, after the check passed.
            bool refused = error.rfind(ours, 0) == 0 && error.rfind(ours + "SDL_mixer cannot load it: ", 0) != 0;
            if (r.refusal ? error != ours + r.refusal + "." : refused || (r.plays && !music)) {
                fprintf(stderr, "%s: \"%s\"\n", path.c_str(), error.c_str());
                failures++;
            }
            if (music) {
                Mix_PlayMusic(music, 0);
                for (int i = 0; i < 200 && Mix_PlayingMusic(); i++)
                    SDL_Delay(2);
                Mix_FreeMusic(music);
            }
        }
    }
    Mix_CloseAudio();
    SDL_Quit();
    child_exit(failures);
}

TEST(Tracker, ModulesAreCheckedBeforeMikModLoadsThem)
{
    if (mixer_open_here())
        GTEST_SKIP() << "the mixer is already open in this process; run this test alone";
    std::string dir = make_temp_dir();
    EXPECT_EXIT(child_loads(dir), testing::ExitedWithCode(0), "failures: 0\n");
}

// The fuzzer's seeds of the module formats without a check of their own
// (tools/make-fuzz-seeds.py), played as PlayMusic plays music, twice over.
[[noreturn]] void child_plays_seeds()
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0)
        _exit(9);
    int failures = 0;
    for (int rate : {22050, 44100}) {
        if (Mix_OpenAudio(rate, AUDIO_S16SYS, 2, 1024) != 0)
            _exit(9);
        Mix_SetPostMix(mix_measure, nullptr);
        for (const char *name : {"dsmi.amf", "asylum.amf", "eight.669", "sixteen.far", "packed.gdm", "linear.imf",
                                 "walk.imf", "mmd0.med", "four.okt", "scream.stm", "stmik.stx", "events.ult"}) {
            std::string path = std::string(TEST_SOURCE_DIR "/filefuzz/seeds/") + name;
            Mix_Music *music = soundfile_load_music(path.c_str());
            if (!music) {
                fprintf(stderr, "%s: %s\n", name, SDL_GetError());
                failures++;
                continue;
            }
            SDL_LockAudio();
            mix_peak = 0;
            mix_frames = 0;
            SDL_UnlockAudio();
            Mix_VolumeMusic(MIX_MAX_VOLUME / 2);
            Mix_FadeInMusicPos(music, 2, 100, 0);
            // Each plays for a few seconds; a minute of audio is a song that does not end.
            const uint32_t limit = static_cast<uint32_t>(rate) * 60;
            while (Mix_PlayingMusic() && mix_frames < limit)
                SDL_Delay(1);
            bool ended = !Mix_PlayingMusic();
            Mix_HaltMusic();
            Mix_FreeMusic(music);
            if (!ended || mix_peak < 1000) {
                fprintf(stderr, "%s at %d Hz: %s, peak %d after %.1f s\n", name, rate, ended ? "ended" : "still playing",
                        mix_peak, mix_frames / static_cast<double>(rate));
                failures++;
            }
        }
        Mix_CloseAudio();
    }
    SDL_Quit();
    child_exit(failures);
}

TEST(Tracker, TheModuleSeedsPlayWithSoundToTheirEnd)
{
    if (mixer_open_here())
        GTEST_SKIP() << "the mixer is already open in this process; run this test alone";
    EXPECT_EXIT(child_plays_seeds(), testing::ExitedWithCode(0), "failures: 0\n");
}

} // namespace
