// MP3 frames walked as libmad finds them: streams built frame by frame, and
// the decoder SDL_mixer picks for a music file; then the check through
// soundfile_load_music, with the mixer open in a child process.
#include "mpeg.h"
#include "musictype.h"
#include "soundfile.h"

#include "support.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum version_t { MPEG25 = 0, MPEG2 = 2, MPEG1 = 3 };

struct frame_t {
    version_t version;
    unsigned layer;      // 1 to 3
    unsigned bitrate;    // index, 0: free format
    unsigned rate;       // index 0 to 2
    bool mono;
    unsigned free_bytes; // the size of a free-format frame
};

constexpr frame_t L3_44K_STEREO{MPEG1, 3, 9, 0, false, 0}; // 128 kbit/s, 417 bytes
constexpr frame_t L3_44K_MONO{MPEG1, 3, 9, 0, true, 0};
constexpr frame_t L3_22K_STEREO{MPEG2, 3, 8, 0, false, 0}; // 64 kbit/s, 208 bytes
constexpr frame_t L3_8K_MONO{MPEG25, 3, 4, 2, true, 0};    // 32 kbit/s, 288 bytes
constexpr frame_t L1_44K_STEREO{MPEG1, 1, 4, 0, false, 0}; // 128 kbit/s, 136 bytes of 384 samples (layer III: 1152)
constexpr frame_t L1_44K_MONO{MPEG1, 1, 4, 0, true, 0};

// One frame: its header and zero bytes (libmad decodes them as silence).
std::string frame(const frame_t &f)
{
    static const unsigned rates[3] = {44100, 48000, 32000};
    static const unsigned v1[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const unsigned v2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    unsigned rate = rates[f.rate] >> (f.version == MPEG1 ? 0 : f.version == MPEG2 ? 1 : 2);
    unsigned kbit = f.version == MPEG1 ? v1[f.layer - 1][f.bitrate] : v2[f.bitrate];
    unsigned size = f.bitrate == 0 ? f.free_bytes
                    : f.layer == 1  ? 12 * kbit * 1000 / rate * 4
                                    : (f.layer == 3 && f.version != MPEG1 ? 72 : 144) * kbit * 1000 / rate;
    std::string out(size, '\0');
    out[0] = '\xFF';
    out[1] = static_cast<char>(0xE0 | f.version << 3 | (4 - f.layer) << 1 | 1);
    out[2] = static_cast<char>(f.bitrate << 4 | f.rate << 2);
    out[3] = static_cast<char>(f.mono ? 0xC0 : 0x00);
    return out;
}

std::string frames(const frame_t &f, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += frame(f);
    return out;
}

// An ID3v2 tag of `body` bytes, as lame writes one before the frames.
std::string id3v2(size_t body)
{
    std::string out = "ID3\x03";
    out += std::string(2, '\0');
    for (int shift = 21; shift >= 0; shift -= 7)
        out.push_back(static_cast<char>((body >> shift) & 0x7F));
    return out + std::string(body, 'T');
}

std::string id3v1() { return "TAG" + std::string(125, ' '); }

struct check_row_t {
    const char *name;
    std::string bytes;
    uint32_t out_rate;
    unsigned out_channels;
    const char *refusal; // nullptr: passes with `rate`, `channels` and `frames`
    uint32_t rate = 0;
    unsigned channels = 0;
    uint64_t frames = 0;
};

void check_rows(const check_row_t *rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const check_row_t &r = rows[i];
        FILE *f = tmpfile();
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(r.bytes.data(), 1, r.bytes.size(), f), r.bytes.size());
        mpeg_stream_t s;
        char why[200] = "";
        bool passed = mpeg_check(f, r.bytes.size(), AUDIO_S16LSB, r.out_rate, r.out_channels, &s, why, sizeof why);
        fclose(f);
        if (r.refusal) {
            EXPECT_FALSE(passed) << r.name;
            EXPECT_STREQ(why, r.refusal) << r.name;
        } else {
            EXPECT_TRUE(passed) << r.name << ": " << why;
            EXPECT_EQ(s.rate, r.rate) << r.name;
            EXPECT_EQ(s.channels, r.channels) << r.name;
            EXPECT_EQ(s.frames, r.frames) << r.name;
        }
    }
}

std::string with_byte(std::string d, size_t at, char value)
{
    d[at] = value;
    return d;
}

// `d` with byte `at` of every `size`-byte frame set to `value`.
std::string each_frame(std::string d, size_t size, size_t at, char value)
{
    for (size_t i = at; i < d.size(); i += size)
        d[i] = value;
    return d;
}

// The player converts every frame as the first it decodes, which damage can
// make a later one: frames of another rate or channel count pass unless one
// kind converted as the other overruns its buffer (a stereo frame converted
// as mono doubles).
#define OVERRUNS ", which the player cannot convert (one converted as the other overruns its buffer)"

TEST(Mpeg, FramesOfAnotherKindMustFitConvertedAsTheOther)
{
    constexpr frame_t L3_48K_MONO{MPEG1, 3, 9, 1, true, 0}; // 384 bytes
    const std::string stereo = frames(L3_44K_STEREO, 20);
    // A damaged header, and in its frame a header of another rate: libmad,
    // out of sync, takes a header only when another one follows it.
    std::string lost = frame(L3_44K_STEREO);
    lost[2] = '\xFF';
    lost.replace(50, 4, frame(L3_22K_STEREO).substr(0, 4));
    std::string stray = frames(L3_44K_STEREO, 3) + lost + frames(L3_44K_STEREO, 3);
    static const check_row_t rows[] = {
        {"stereo", stereo, 22050, 2, nullptr, 44100, 2, 20},
        {"mono", frames(L3_44K_MONO, 20), 22050, 2, nullptr, 44100, 1, 20},
        {"mpeg2", frames(L3_22K_STEREO, 20), 22050, 2, nullptr, 22050, 2, 20},
        {"layer1", frames(L1_44K_STEREO, 20), 22050, 2, nullptr, 44100, 2, 20},
        {"tags", id3v2(3000) + stereo + id3v1(), 22050, 2, nullptr, 44100, 2, 20},
        {"free", frames(frame_t{MPEG1, 3, 0, 0, false, 300}, 20), 22050, 2, nullptr, 44100, 2, 20},
        {"stray", stray, 22050, 2, nullptr, 44100, 2, 6},
        // Damage to one header: libmad loses sync there and finds the next frame.
        {"damaged", with_byte(stereo, 417 * 2 + 2, '\xFF'), 22050, 2, nullptr, 44100, 2, 19},
        {"empty", "", 22050, 2, nullptr, 0, 0, 0},
        {"noframes", id3v2(100) + std::string(5000, 'x'), 22050, 2, nullptr, 0, 0, 0},
        // Measured under valgrind: a stereo frame converted as mono doubles
        // to 9216 bytes, at 22050 Hz inside SDL's converter, at 44100 Hz in
        // the copy out of the buffer too.
        {"monostereo", frames(L3_44K_MONO, 5) + frames(L3_44K_STEREO, 5), 22050, 2,
         "the MP3 frame at byte 2085 is 44100 Hz stereo after frames of 44100 Hz mono" OVERRUNS},
        // The first frame decoded is stereo: mono frames converted as stereo keep their size.
        {"stereomono", frames(L3_44K_STEREO, 10) + frames(L3_44K_MONO, 5), 44100, 2, nullptr, 44100, 2, 15},
        // Stereo frames that reach 256 bytes back: libmad rejects the first,
        // whose reservoir is empty, and decodes the second from what the
        // first left it.
        {"unsure", each_frame(frames(L3_44K_STEREO, 10), 417, 4, '\x80') + frames(L3_44K_MONO, 5), 44100, 2,
         nullptr, 44100, 2, 15},
        {"unsure_once", each_frame(frames(L3_44K_STEREO, 1), 417, 4, '\x80') + frames(L3_44K_STEREO, 9) +
         frames(L3_44K_MONO, 5), 44100, 2, nullptr, 44100, 2, 15},
        // Free-format stereo frames of 32 bytes hold no 32 bytes of side
        // information: libmad rejects them, the first decoded is mono.
        {"tooshort", frames(frame_t{MPEG1, 3, 0, 0, false, 32}, 5) + frames(L3_44K_MONO, 5), 22050, 2, nullptr,
         44100, 2, 10},
        {"tooshort_after", frames(L3_44K_MONO, 5) + frames(frame_t{MPEG1, 3, 0, 0, false, 32}, 5), 22050, 2,
         nullptr, 44100, 1, 10},
        {"stereomono_to_mono", frames(L3_44K_STEREO, 10) + frames(L3_44K_MONO, 5), 44100, 1, nullptr, 44100, 2, 15},
        // Another rate only plays slower or faster, as plain SDL_mixer plays it.
        {"version", frames(L3_44K_STEREO, 2) + frame(L3_22K_STEREO) + frames(L3_44K_STEREO, 5), 22050, 2, nullptr,
         44100, 2, 8},
        // Its frame is 576 bytes long: libmad loses sync in the next and finds the one after.
        {"rate", with_byte(stereo, 834 + 2, static_cast<char>(9 << 4 | 2 << 2)), 22050, 2, nullptr, 44100, 2, 19},
        {"mono44to48", frames(L3_44K_MONO, 5) + frames(L3_48K_MONO, 5), 44100, 2, nullptr, 44100, 1, 10},
        {"aftertag", id3v2(50) + frames(L3_22K_STEREO, 3) + frames(L3_44K_STEREO, 3), 22050, 2, nullptr, 22050, 2, 6},
        // Doubled to 44100 Hz, the 22050 Hz frames' converter takes a 44100 Hz frame to 9216 bytes.
        {"aftertag44", id3v2(50) + frames(L3_22K_STEREO, 3) + frames(L3_44K_STEREO, 3), 44100, 2,
         "the MP3 frame at byte 684 is 44100 Hz stereo after frames of 22050 Hz stereo" OVERRUNS},
    };
    check_rows(rows, sizeof rows / sizeof rows[0]);
}

// `d` with the `n` bits of `value` at bit `at`, the top bit of a byte first.
std::string with_bits(std::string d, size_t at, unsigned n, unsigned value)
{
    for (unsigned i = 0; i < n; i++, at++) {
        const char bit = static_cast<char>(1 << (7 - at % 8));
        d[at / 8] = static_cast<char>(value >> (n - 1 - i) & 1 ? d[at / 8] | bit : d[at / 8] & ~bit);
    }
    return d;
}

// The first frame libmad decodes is found as its layer decoders find it:
// layer III's side information, bit reservoir and Huffman data, layer I and
// II's allocations and check words. A mono frame before stereo ones:
// decoded, the stereo frames are converted as mono.
TEST(Mpeg, TheFirstFrameLibmadDecodesIsFollowedThroughItsData)
{
    // Bits of granule 0 of a mono MPEG-1 frame: part2_3_length at 50,
    // big_values at 62, scalefac_compress at 79, table_select[0 to 2] at
    // 84, 89 and 94 (here table 1 in each region). Its main data start at
    // byte 21.
    const std::string mono = frame(L3_44K_MONO);
    const std::string coded = with_bits(with_bits(with_bits(mono, 50, 12, 12), 62, 9, 5), 84, 15, 1 << 10 | 1 << 5 | 1);
    auto data = [](std::string f, char byte) {
        return f.replace(21, f.size() - 21, f.size() - 21, byte);
    };
    const std::string after = frames(L3_44K_STEREO, 5) + frames(L3_44K_MONO, 5);
    static const check_row_t rows[] = {
        // Table 1 codes the pair (0, 0) in the 1 bit "1": 5 pairs in 12 bits.
        {"huffman_fits", data(coded, '\xFF') + after, 44100, 2,
         "the MP3 frame at byte 417 is 44100 Hz stereo after frames of 44100 Hz mono" OVERRUNS},
        // "000" is (1, 1), with two sign bits: the third pair runs past the 12.
        {"huffman_overrun", data(coded, '\0') + after, 44100, 2, nullptr, 44100, 1, 11},
        {"table_unused", with_bits(data(coded, '\xFF'), 84, 5, 4) + after, 44100, 2, nullptr, 44100, 1, 11},
        // Scalefactors of 4 and 3 bits take 74 bits of the 12.
        {"scalefactors_too_long", with_bits(data(coded, '\xFF'), 79, 4, 15) + after, 44100, 2, nullptr, 44100, 1,
         11},
        {"big_values_past_576", with_bits(data(coded, '\xFF'), 62, 9, 289) + after, 44100, 2, nullptr, 44100, 1,
         11},
        // Granules that claim more bits than the frame holds: upstream libmad
        // decodes it (table 0 reads none), Debian's rejects it.
        {"claims_more_than_it_holds", with_bits(with_bits(mono, 50, 12, 4095), 109, 12, 4095) + after, 44100, 2,
         "the MP3 frame at byte 417 is 44100 Hz stereo after frames of 44100 Hz mono" OVERRUNS},
        // Layer I frames of silence decode; with a check word (0, wrong) they
        // are rejected. Measured: plain SDL_mixer overruns its buffer on the
        // first at 44100 Hz and plays the second clean.
        {"layer1_mono", frames(L1_44K_MONO, 5) + frames(L3_44K_STEREO, 10), 44100, 2,
         "the MP3 frame at byte 680 is 44100 Hz stereo after frames of 44100 Hz mono" OVERRUNS},
        {"layer1_mono_bad_check_word", each_frame(frames(L1_44K_MONO, 5), 136, 1, '\xFE') + frames(L3_44K_STEREO, 10),
         44100, 2, nullptr, 44100, 1, 15},
        // libmad takes mono layer II up to 192 kbit/s, and rejects it above
        // (measured as the rows above).
        {"layer2_mono_192k", frames(frame_t{MPEG1, 2, 10, 0, true, 0}, 5) + frames(L3_44K_STEREO, 10), 44100, 2,
         "the MP3 frame at byte 3130 is 44100 Hz stereo after frames of 44100 Hz mono" OVERRUNS},
        {"layer2_mono_224k", frames(frame_t{MPEG1, 2, 11, 0, true, 0}, 5) + frames(L3_44K_STEREO, 10), 44100, 2,
         nullptr, 44100, 1, 15},
    };
    check_rows(rows, sizeof rows / sizeof rows[0]);
}

// A start position makes mad_seek decode frames until their durations
// reach it, and the player convert every frame as the one decoded next:
// a file whose stereo frames turn mono must not start where that one may
// be mono. Each frame of 1152 samples lasts 1152/44100 s.
TEST(Mpeg, AStartMustNotMakeTheFirstDecodedFrameOneOthersOverrun)
{
    const std::string stereo = frames(L3_44K_STEREO, 10);
    struct row_t {
        const char *name;
        std::string bytes;
        double start;
        const char *refusal;
    };
    static const row_t rows[] = {
        {"stereo", stereo, 100.0, nullptr},
        {"mono", frames(L3_44K_MONO, 10), 100.0, nullptr},
        // The seek stops before the last stereo frame once it reaches the
        // durations of the 9 before it: 0.235102 s.
        {"stereo_mono_at_0", stereo + frames(L3_44K_MONO, 5), 0.0, nullptr},
        {"stereo_mono_last", stereo + frames(L3_44K_MONO, 5), 0.2351, nullptr},
        {"stereo_mono_past", stereo + frames(L3_44K_MONO, 5), 0.2352,
         "the MP3 music cannot start at 0.2352 s: the first frame the player decodes there may be 44100 Hz mono, "
         "and frames of 44100 Hz stereo converted as it overrun its buffer (it may start up to 0.235 s)"},
        // The first frame, rejected, adds no time: 8 frames, 0.208980 s.
        {"rejected_first_last", each_frame(stereo, 417, 4, '\x80') + frames(L3_44K_MONO, 5), 0.2089, nullptr},
        {"rejected_first_past", each_frame(stereo, 417, 4, '\x80') + frames(L3_44K_MONO, 5), 0.209,
         "the MP3 music cannot start at 0.209 s: the first frame the player decodes there may be 44100 Hz mono, "
         "and frames of 44100 Hz stereo converted as it overrun its buffer (it may start up to 0.208 s)"},
        {"huge", stereo + frames(L3_44K_MONO, 5), 1e300,
         "the MP3 music cannot start at 1e+300 s: the first frame the player decodes there may be 44100 Hz mono, "
         "and frames of 44100 Hz stereo converted as it overrun its buffer (it may start up to 0.235 s)"},
    };
    for (const row_t &r : rows) {
        FILE *f = tmpfile();
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(r.bytes.data(), 1, r.bytes.size(), f), r.bytes.size());
        mpeg_stream_t s;
        char why[300] = "";
        EXPECT_TRUE(mpeg_check(f, r.bytes.size(), AUDIO_S16LSB, 44100, 2, &s, why, sizeof why)) << r.name << ": " << why;
        fclose(f);
        why[0] = '\0';
        EXPECT_EQ(mpeg_start_check(s.start, r.start, why, sizeof why), r.refusal == nullptr) << r.name << ": " << why;
        if (r.refusal) {
            EXPECT_STREQ(why, r.refusal) << r.name;
        }
    }
}

// PlayMusic's loop plays the file again through mad_seek, which rewinds the
// file but not libmad's stream: a last header whose frame runs past the end
// stops the first pass, and heads the next one with the file's first bytes
// as its frame. Measured under valgrind: the second pass overruns the buffer
// of the fixture here, the first does not.
TEST(Mpeg, TheFramesOfTheNextPassAreCheckedToo)
{
    constexpr frame_t L3_44K_STEREO_320{MPEG1, 3, 14, 0, false, 0}; // 1044 bytes
    constexpr frame_t L3_44K_MONO_320{MPEG1, 3, 14, 0, true, 0};
    const std::string mono = frames(L3_44K_MONO, 10);
    const std::string stereo = frames(L3_44K_STEREO, 10);
    static const check_row_t rows[] = {
        {"stereo_last", mono + frame(L3_44K_STEREO_320).substr(0, 104), 22050, 2,
         "when the music plays again, libmad finds an MP3 frame of 44100 Hz stereo at byte 4170 after frames of "
         "44100 Hz mono" OVERRUNS},
        {"stereo_last_to_mono", mono + frame(L3_44K_STEREO_320).substr(0, 104), 22050, 1, nullptr, 44100, 1, 10},
        {"mono_last", mono + frame(L3_44K_MONO_320).substr(0, 104), 22050, 2, nullptr, 44100, 1, 10},
        // A file cut short inside its last frame.
        {"cut", stereo.substr(0, stereo.size() - 200), 44100, 2, nullptr, 44100, 2, 9},
        {"cut_tagged", id3v2(500) + stereo.substr(0, stereo.size() - 200), 44100, 2, nullptr, 44100, 2, 9},
        // Longer than the player's window: its refills fall elsewhere in the next pass.
        {"long", frames(L3_44K_STEREO, 300) + id3v1(), 44100, 2, nullptr, 44100, 2, 300},
        {"long_stereo_last", frames(L3_44K_MONO, 300) + frame(L3_44K_STEREO_320).substr(0, 500), 44100, 2,
         "when the music plays again, libmad finds an MP3 frame of 44100 Hz stereo at byte 125100 after frames "
         "of 44100 Hz mono" OVERRUNS},
    };
    check_rows(rows, sizeof rows / sizeof rows[0]);
}

// A conversion that doubles a frame's bytes more than its 8192-byte buffer
// takes overruns it even when every frame matches.
TEST(Mpeg, FramesMustFitThePlayersBufferOnceConverted)
{
    static const check_row_t rows[] = {
        {"8k_to_22k", frames(L3_8K_MONO, 10), 22050, 2, nullptr, 8000, 1, 10},
        {"8k_to_44k", frames(L3_8K_MONO, 10), 44100, 2,
         "MP3 frames of 8000 Hz mono cannot be converted to the 44100 Hz stereo output (they overrun the player's buffer)"},
        {"44k_to_48k", frames(L3_44K_STEREO, 10), 48000, 2, nullptr, 44100, 2, 10},
        {"44k_to_88k_mono", frames(L3_44K_MONO, 10), 88200, 1, nullptr, 44100, 1, 10},
        // Halved to mono before the rate doubles: 4608 bytes at most.
        {"44k_to_96k", frames(L3_44K_STEREO, 10), 96000, 1, nullptr, 44100, 2, 10},
        {"44k_to_176k", frames(L3_44K_STEREO, 10), 176400, 1,
         "MP3 frames of 44100 Hz stereo cannot be converted to the 176400 Hz mono output (they overrun the player's buffer)"},
        {"22k_to_88k", frames(L3_22K_STEREO, 10), 88200, 2,
         "MP3 frames of 22050 Hz stereo cannot be converted to the 88200 Hz stereo output (they overrun the player's buffer)"},
    };
    check_rows(rows, sizeof rows / sizeof rows[0]);
}

// The buffer's peak as the converter's filters run in order: a stereo
// frame halved to mono, or 16-bit samples to 8, before the rate doubles.
// Each edge measured clean (or overrunning) under valgrind.
TEST(Mpeg, TheBufferPeakFollowsTheFiltersInOrder)
{
    constexpr frame_t L3_8K_STEREO{MPEG25, 3, 4, 2, false, 0};   // 576 samples a channel: 2304 bytes
    constexpr frame_t L3_11K_STEREO{MPEG25, 3, 4, 0, false, 0};
    constexpr frame_t L3_12K_STEREO{MPEG25, 3, 4, 1, false, 0};
    struct row_t {
        const char *name;
        frame_t frame;
        uint16_t out_format;
        uint32_t out_rate;
        unsigned out_channels;
        bool fits;
    };
    static const row_t rows[] = {
        {"8k_stereo_to_32k_mono", L3_8K_STEREO, AUDIO_S16LSB, 32000, 1, true},   // 2304, 1152, 2304, 4608
        {"8k_stereo_to_48k_mono", L3_8K_STEREO, AUDIO_S16LSB, 48000, 1, true},
        {"8k_stereo_to_64k_mono", L3_8K_STEREO, AUDIO_S16LSB, 64000, 1, false},  // 9216
        {"8k_stereo_to_48k_stereo", L3_8K_STEREO, AUDIO_S16LSB, 48000, 2, false}, // 9216
        {"11k_stereo_to_44k_mono", L3_11K_STEREO, AUDIO_S16LSB, 44100, 1, true},
        {"11k_stereo_to_32k_mono", L3_11K_STEREO, AUDIO_S16LSB, 32000, 1, true},
        {"12k_stereo_to_48k_mono", L3_12K_STEREO, AUDIO_S16LSB, 48000, 1, true},
        {"12k_stereo_to_48k_mono_msb", L3_12K_STEREO, AUDIO_S16MSB, 48000, 1, true},
        {"8k_mono_to_32k_mono", L3_8K_MONO, AUDIO_S16LSB, 32000, 1, true},       // 1152 to 4608
        {"8k_mono_to_64k_mono", L3_8K_MONO, AUDIO_S16LSB, 64000, 1, false},      // 9216
        {"8k_mono_to_22k_stereo", L3_8K_MONO, AUDIO_S16LSB, 22050, 2, true},     // 2304, then 4608
        {"8k_mono_to_44k_stereo_u8", L3_8K_MONO, AUDIO_U8, 44100, 2, true},      // 576, 1152, 4608
        {"8k_mono_to_44k_stereo", L3_8K_MONO, AUDIO_S16LSB, 44100, 2, false},    // 9216
        {"22k_stereo_to_88k_stereo_u8", L3_22K_STEREO, AUDIO_U8, 88200, 2, true},
        {"22k_stereo_to_88k_stereo_s8", L3_22K_STEREO, AUDIO_S8, 88200, 2, true},
        {"44k_stereo_to_22k_stereo", L3_44K_STEREO, AUDIO_S16LSB, 22050, 2, true}, // 4608 before it halves
    };
    for (const row_t &r : rows) {
        const std::string bytes = frames(r.frame, 4);
        FILE *f = tmpfile();
        ASSERT_TRUE(f);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        mpeg_stream_t s;
        char why[200] = "";
        EXPECT_EQ(mpeg_check(f, bytes.size(), r.out_format, r.out_rate, r.out_channels, &s, why, sizeof why), r.fits)
            << r.name << ": " << why;
        if (!r.fits) {
            EXPECT_NE(std::string(why).find("(they overrun the player's buffer)"), std::string::npos) << r.name;
        }
        fclose(f);
    }
}

TEST(Mpeg, TheMixerPicksTheDecoderByExtensionThenContent)
{
    const std::string mp3 = frame(L3_44K_STEREO);
    struct row_t {
        const char *path;
        std::string head;
        music_decoder_t decoder;
    } rows[] = {
        {"a.mp3", std::string("RIFF\0\0\0\0WAVEfmt ", 16), MUSIC_MP3},
        {"a.MPG", "", MUSIC_MP3},
        {"a.wav", mp3, MUSIC_WAV},
        {"a.Ogg", mp3, MUSIC_OGG},
        {"a.kar", mp3, MUSIC_MIDI},
        {"dir.mp3/a", "ID3\x03" + std::string(8, '\0'), MUSIC_MP3},
        {"a.mod", mp3.substr(0, 12), MUSIC_MP3},
        {"a.mod", "ID3" + std::string(9, 'x'), MUSIC_MP3},
        {"a.mod", std::string("FORM\0\0\0\0AIFF", 12), MUSIC_WAV},
        {"a.it", "MThd" + std::string(8, '\0'), MUSIC_MIDI},
        {"a.xm", "fLaC" + std::string(8, '\0'), MUSIC_FLAC},
        {"a", "OggS" + std::string(8, '\0'), MUSIC_OGG},
        {"a.mod", "Extended Module: ", MUSIC_MIKMOD},
        {"a.mod", std::string("\xFF\xFB\x00\x00", 4) + std::string(8, '\0'), MUSIC_MIKMOD}, // free format: not the mixer's MP3
        {"a.mod", "short", MUSIC_UNREAD},
    };
    for (const row_t &r : rows)
        EXPECT_EQ(musictype_of(r.path, reinterpret_cast<const uint8_t *>(r.head.data()), r.head.size()), r.decoder)
            << r.path << " " << r.head;
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        abort();
    fclose(f);
}

std::string read_bytes(const std::string &path)
{
    std::string out = read_file(path);
    if (out.empty())
        abort();
    return out;
}

// Loads each file as music and plays it to its end; "" for one that loads.
[[noreturn]] void child_loads(const std::string &dir)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0 || Mix_OpenAudio(22050, AUDIO_S16LSB, 2, 512) != 0)
        _exit(9);
    // tone-16k.mp3: `sox -n -r 22050 -c 2 t.wav synth 0.3 sine 440 sine 660;
    // lame -m j -b 32 --add-id3v2 --tt tone --ta tarnwick t.wav tone-16k.mp3`
    // (16000 Hz joint stereo, ID3v2 and ID3v1 tags, a Xing frame).
    const std::string tone = read_bytes(TEST_SOURCE_DIR "/fixtures/tone-16k.mp3");
    struct {
        const char *name;
        std::string bytes;
        const char *want;
    } rows[] = {
        {"tone.mp3", tone, ""},
        {"tone.mod", tone, ""}, // by its ID3 tag
        {"mixed.mp3", frames(L3_44K_MONO, 5) + frames(L3_44K_STEREO, 5),
         "the MP3 frame at byte 2085 is 44100 Hz stereo after frames of 44100 Hz mono" OVERRUNS "."},
        {"mixed.mpeg", tone + frames(L3_44K_STEREO, 5), ""},
        // Two lame streams one after the other, each of 0.2 s at 64 kbit/s:
        // `lame -m m -b 64 --resample 48` (and 44.1) of a mono sine, `-m j`
        // of a stereo one; `cat a.mp3 b.mp3 > mono48-stereo48.mp3`.
        {"monostereo.mp3", read_bytes(TEST_SOURCE_DIR "/fixtures/mono48-stereo48.mp3"),
         "the MP3 frame at byte 2112 is 48000 Hz stereo after frames of 48000 Hz mono" OVERRUNS "."},
        {"monorate.mp3", read_bytes(TEST_SOURCE_DIR "/fixtures/mono44-mono48.mp3"), ""},
        // `lame -m j -b 64 --resample 44.1` of a stereo sine of 0.2 s, then `-m m` of a mono one.
        {"stereomono.mp3", read_bytes(TEST_SOURCE_DIR "/fixtures/stereo44-mono44.mp3"), ""},
        // The same made with `lame -t`, without the Info frame: its first
        // frame of sound decodes.
        {"noinfo.mp3", read_bytes(TEST_SOURCE_DIR "/fixtures/stereo44-mono44-noinfo.mp3"), ""},
        {"replay.mp3", frames(L3_44K_MONO, 10) + frame(frame_t{MPEG1, 3, 14, 0, false, 0}).substr(0, 104),
         "when the music plays again, libmad finds an MP3 frame of 44100 Hz stereo at byte 4170 after frames of "
         "44100 Hz mono" OVERRUNS "."},
        {"text.mp3", std::string(100, 'x'), "the MP3 file has no frame."},
    };
    int failures = 0;
    for (const auto &r : rows) {
        std::string path = dir + "/" + r.name;
        write_bytes(path, r.bytes);
        Mix_Music *music = soundfile_load_music(path.c_str());
        std::string error = music ? "" : SDL_GetError();
        std::string want = *r.want ? "`" + path + "`: " + r.want : "";
        if (error != want) {
            fprintf(stderr, "%s: \"%s\", expected \"%s\"\n", r.name, error.c_str(), want.c_str());
            failures++;
        }
        if (music) {
            Mix_PlayMusic(music, 2); // twice through, as the loop plays it
            for (int i = 0; i < 2000 && Mix_PlayingMusic(); i++)
                SDL_Delay(2);
            Mix_FreeMusic(music);
        }
    }
    // The lame file has 9 stereo frames: the seek stops before the last once
    // it reaches the 8 before it, 0.208980 s. A start past them is refused,
    // one within them plays.
    const std::string noinfo = dir + "/noinfo.mp3";
    mpeg_start_t start;
    if (Mix_Music *music = soundfile_load_music(noinfo.c_str(), &start)) {
        char why[300] = "";
        if (mpeg_start_check(start, 0.209, why, sizeof why) || !strstr(why, "may be 44100 Hz mono")) {
            fprintf(stderr, "a start at 0.209 s: \"%s\", expected a refusal\n", why);
            failures++;
        }
        if (!mpeg_start_check(start, 0.2089, why, sizeof why)) {
            fprintf(stderr, "a start at 0.2089 s: \"%s\"\n", why);
            failures++;
        }
        Mix_FadeInMusicPos(music, 2, 0, 0.2089);
        for (int i = 0; i < 2000 && Mix_PlayingMusic(); i++)
            SDL_Delay(2);
        Mix_FreeMusic(music);
    } else {
        failures++;
    }
    Mix_CloseAudio();
    SDL_Quit();
    child_exit(failures);
}

TEST(Mpeg, MusicIsCheckedBeforeTheMixerLoadsIt)
{
    if (mixer_open_here())
        GTEST_SKIP() << "the mixer is already open in this process; run this test alone";
    std::string dir = make_temp_dir();
    EXPECT_EXIT(child_loads(dir), testing::ExitedWithCode(0), "failures: 0\n");
}

} // namespace
