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

// A four-channel M.K. module: `orders` orders of pattern 0, one looped
// sample, a note on row 0 of each channel and `cells` in the pattern.
std::string mod(unsigned orders, const std::vector<cell_t> &cells)
{
    std::string out = "tarnwick" + std::string(12, '\0');
    for (int s = 0; s < 31; s++) {
        out += std::string(22, '\0');
        put_le(out, s == 0 ? 0x8000 : 0, 2); // 128 words, big-endian
        out += s == 0 ? std::string("\x00\x40\x00\x00\x00\x80", 6) : std::string("\x00\x00\x00\x00\x00\x01", 6);
    }
    out.push_back(static_cast<char>(orders));
    out.push_back(127);
    out += std::string(128, '\0') + "M.K.";
    std::string pattern(64 * 4 * 4, '\0');
    for (unsigned c = 0; c < 4; c++)
        pattern.replace(c * 4, 4, std::string("\x11\xAC\x00\x00", 4)); // sample 1, period 428
    for (const cell_t &x : cells) {
        pattern[(x.row * 4 + x.channel) * 4 + 2] = static_cast<char>(x.effect);
        pattern[(x.row * 4 + x.channel) * 4 + 3] = static_cast<char>(x.param);
    }
    std::string pcm;
    for (int i = 0; i < 256; i++)
        pcm.push_back(static_cast<char>(i & 16 ? 40 : -40));
    return out + pattern + pcm;
}

// XM instruments: one looped sample with volume and panning envelopes of
// two points, the same sample without them, or no sample at all (as
// FastTracker writes an unused one).
enum xm_kind_t { ENVELOPED, PLAIN, EMPTY };

struct xm_note_t {
    unsigned row, channel, note, instrument; // 0: none
    unsigned effect = 0, param = 0;
};

// A four-channel XM: `orders` orders of pattern 0 (every cell packed),
// `cells` and `notes` in it. Version 0x0103 puts the instruments before
// the patterns and their samples after them.
std::string xm_song(unsigned orders, const std::vector<cell_t> &cells, const std::vector<xm_note_t> &notes,
                    const std::vector<xm_kind_t> &kinds, unsigned version = 0x0104)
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
    std::string pcm(256, '\0'); // deltas of a square wave
    for (int i = 0; i < 256; i += 16)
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
        for (unsigned v : {0u, 64u, 10u, 32u})
            put_le(envelope, v, 2);
        envelope += std::string(40, '\0');
        const char *on = kind == ENVELOPED ? "\x01\x01" : "\x00\x00";
        instrument += envelope + envelope + std::string("\x02\x02\x00\x00\x01\x00\x00\x01", 8) + std::string(on, 2) +
                      std::string(4, '\0');
        put_le(instrument, 256, 2); // fade-out
        instrument += std::string(22, '\0');
        put_le(instruments, 4 + instrument.size(), 4);
        instruments += instrument;
        for (unsigned v : {256u, 0u, 256u})
            put_le(instruments, v, 4);
        instruments += std::string("\x40\x00\x01\x80\x00\x00", 6) + std::string(22, '\0');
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

#define MISHANDLED_IN(format, row, pattern)                                                                    \
    "row " #row " of the " format " pattern " #pattern " jumps past the last order and breaks the pattern, "     \
    "which MikMod mishandles"

#define NO_SAMPLE(instrument, channel, envelope)                                                                \
    "XM instrument " #instrument " has no sample for a note it starts on channel " #channel " after an "         \
    "instrument with a " envelope " envelope, which MikMod mishandles"

#define MISHANDLED(row, order)                                                                                  \
    "row " #row " of the AMF pattern at order " #order " jumps past the last order and breaks the pattern, which " \
    "MikMod mishandles"

struct row_t {
    const char *name;
    std::string bytes;
    const char *refusal; // nullptr: passes
    bool plays = false;  // MikMod loads it
};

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
        {"finetune.mtm", mtm({0}, {}, {{1, 1, 1, 1}}).replace(66 + 34, 1, "\x10"),
         "MTM sample 1 has a finetune of 16, past the 16 of MikMod's table, which it mishandles"},
        {"silent.mtm", mtm({0}, {}, {{1, 1, 1, 1}}, 0).replace(66 + 34, 1, "\x20"),
         "MTM sample 1 has a finetune of 32, past the 16 of MikMod's table, which it mishandles"},
        {"tuned.mtm", mtm({0}, {}, {{1, 1, 1, 1}}).replace(66 + 34, 1, "\x0F"), nullptr, true},
        {"cut.mtm", mtm({0, 1}, {{8, 0, 0xB, 0x50}, {8, 0, 0xD, 0}}, {{1, 2, 3, 1}, {1, 1, 1, 1}}).substr(0, 600),
         nullptr},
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
        bool passed = tracker_check(f, r.bytes.size(), why, sizeof why);
        fclose(f);
        EXPECT_EQ(passed, r.refusal == nullptr) << r.name << ": " << why;
        if (r.refusal) {
            EXPECT_STREQ(why, r.refusal) << r.name;
        }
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
    fprintf(stderr, "failures: %d\n", failures);
    _exit(failures ? 1 : 0);
}

TEST(Tracker, ModulesAreCheckedBeforeMikModLoadsThem)
{
    int rate;
    Uint16 format;
    int chans;
    if (Mix_QuerySpec(&rate, &format, &chans))
        GTEST_SKIP() << "the mixer is already open in this process; run this test alone";
    std::string dir = make_temp_dir();
    EXPECT_EXIT(child_loads(dir), testing::ExitedWithCode(0), "failures: 0\n");
}

} // namespace
