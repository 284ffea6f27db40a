// FLAC frames checked before the mixer plays them: small streams built here
// frame by frame (right CRCs; constant, verbatim, fixed and LPC subframes), each with
// one frame the mixer's loader or player mishandles, or none.
#include "flac.h"

#include "soundfile.h"
#include "support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct bit_writer_t {
    std::string out;
    uint32_t acc = 0;
    unsigned n = 0;
};

void put_bits(bit_writer_t &w, uint64_t v, unsigned bits)
{
    while (bits-- > 0) {
        w.acc = w.acc << 1 | ((v >> bits) & 1);
        if (++w.n == 8) {
            w.out.push_back(static_cast<char>(w.acc));
            w.acc = 0;
            w.n = 0;
        }
    }
}

void put_align(bit_writer_t &w)
{
    while (w.n)
        put_bits(w, 0, 1);
}

uint8_t crc8(const std::string &s)
{
    unsigned crc = 0;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1) & 0xFF;
    }
    return static_cast<uint8_t>(crc);
}

uint16_t crc16(const std::string &s)
{
    unsigned crc = 0;
    for (unsigned char c : s) {
        crc ^= unsigned{c} << 8;
        for (int k = 0; k < 8; k++)
            crc = (crc & 0x8000 ? crc << 1 ^ 0x8005 : crc << 1) & 0xFFFF;
    }
    return static_cast<uint16_t>(crc);
}

struct stream_t {
    uint32_t rate = 44100;
    unsigned channels = 2;
    unsigned bits = 16;
    uint64_t total = 0; // 0: the sum of the frames' blocks
    uint32_t min_block = 1024, max_block = 1024;
};

struct frame_t {
    uint32_t block = 1024;
    uint64_t number = 0;      // frame number; -1: the next one
    unsigned assignment = 1;  // channels - 1, or 8 to 10 for a stereo pair
    unsigned bits_code = 4;   // 16-bit; 0: the stream's
    unsigned rate_code = 9;   // 44100 Hz; 0: the stream's
    bool rice = true;         // a FIXED subframe with a Rice residual, else CONSTANT
    bool variable = false;    // the number counts samples
    std::string verbatim;     // the first channel's bytes as VERBATIM samples, zeros after
    unsigned order = 0;       // of the FIXED subframes: from 1 on, warm-up samples of 0
    int32_t residual = 0;     // and this residual throughout
    // LPC subframes instead, of these coefficients, warm-up samples and the
    // residual above.
    std::vector<int32_t> lpc;
    unsigned precision = 15, shift = 0;
    int32_t warmup = 0;
    std::vector<int32_t> constant; // CONSTANT subframes of these values instead
    unsigned wasted = 0;           // bits of the FIXED or LPC subframes
    // From 1 on: the first channel's residual code of this sample (past the
    // warm-up ones) written with 2^11 zeros more, a quotient past what an
    // int residual can have that libFLAC's 32-bit value wraps away.
    uint32_t wrapped = 0;
};

void put_utf8(std::string &out, uint64_t v)
{
    if (v < 0x80) {
        out.push_back(static_cast<char>(v));
        return;
    }
    unsigned extra = 1;
    while (extra < 6 && v >> (6 * extra + 6 - extra) != 0)
        extra++;
    out.push_back(static_cast<char>(((0xFF00 >> (extra + 1)) & 0xFF) | v >> (6 * extra)));
    for (unsigned i = extra; i-- > 0;)
        out.push_back(static_cast<char>(0x80 | ((v >> (6 * i)) & 0x3F)));
}

std::string frame(const frame_t &f, unsigned stream_bits)
{
    std::string head = {'\xFF', static_cast<char>(f.variable ? 0xF9 : 0xF8),
                        static_cast<char>(0x70 | f.rate_code),
                        static_cast<char>(f.assignment << 4 | f.bits_code << 1)};
    put_utf8(head, f.number);
    head.push_back(static_cast<char>((f.block - 1) >> 8));
    head.push_back(static_cast<char>((f.block - 1) & 0xFF));
    head.push_back(static_cast<char>(crc8(head)));
    static const unsigned bits_of[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    unsigned bits = f.bits_code ? bits_of[f.bits_code] : stream_bits;
    unsigned channels = f.assignment < 8 ? f.assignment + 1 : 2;
    bit_writer_t w;
    w.out = head;
    for (unsigned c = 0; c < channels; c++) {
        bool side = (f.assignment == 8 || f.assignment == 10) ? c == 1 : f.assignment == 9 && c == 0;
        if (c == 0 && !f.verbatim.empty()) {
            put_bits(w, 1 << 1, 8); // VERBATIM
            for (uint32_t i = 0; i < f.block * bits / 8; i++)
                put_bits(w, i < f.verbatim.size() ? static_cast<uint8_t>(f.verbatim[i]) : 0, 8);
            continue;
        }
        if (!f.constant.empty()) {
            put_bits(w, 0, 8); // CONSTANT
            put_bits(w, static_cast<uint32_t>(f.constant[c]) & ((1u << (bits + side)) - 1), bits + side);
            continue;
        }
        if (!f.rice) {
            put_bits(w, 0, 8); // CONSTANT
            put_bits(w, 5 + c, bits + side);
            continue;
        }
        if (f.order || !f.lpc.empty()) {
            const unsigned order = f.lpc.empty() ? f.order : static_cast<unsigned>(f.lpc.size());
            put_bits(w, (f.lpc.empty() ? 8 + order : 31 + order) << 1 | (f.wasted ? 1 : 0), 8);
            if (f.wasted) {
                put_bits(w, 0, f.wasted - 1);
                put_bits(w, 1, 1);
            }
            const unsigned sub_bits = bits + side - f.wasted;
            for (unsigned k = 0; k < order; k++)
                put_bits(w, static_cast<uint32_t>(f.warmup) & ((1u << sub_bits) - 1), sub_bits);
            if (!f.lpc.empty()) {
                put_bits(w, f.precision - 1, 4);
                put_bits(w, f.shift, 5);
                for (int32_t q : f.lpc)
                    put_bits(w, static_cast<uint32_t>(q) & ((1u << f.precision) - 1), f.precision);
            }
            put_bits(w, 1, 2);  // Rice, 5-bit parameters
            put_bits(w, 0, 4);  // one partition
            put_bits(w, 21, 5); // parameter 21
            uint32_t v = f.residual >= 0 ? 2u * static_cast<uint32_t>(f.residual)
                                         : 2u * static_cast<uint32_t>(-(f.residual + 1)) + 1;
            for (uint32_t i = order; i < f.block; i++) {
                const uint32_t more = c == 0 && i - order + 1 == f.wrapped ? 1u << 11 : 0;
                for (uint32_t z = 0; z < (v >> 21) + more; z++)
                    put_bits(w, 0, 1);
                put_bits(w, 1, 1);
                put_bits(w, v & 0x1FFFFF, 21);
            }
            continue;
        }
        put_bits(w, 8 << 1, 8); // FIXED, order 0
        put_bits(w, 0, 2);      // Rice, 4-bit parameters
        put_bits(w, 0, 4);      // one partition
        put_bits(w, 2, 4);      // parameter 2
        for (uint32_t i = 0; i < f.block; i++) {
            put_bits(w, 0, i % 11); // quotients up to 10 cross bytes
            put_bits(w, 1, 1);
            put_bits(w, i & 3, 2);
        }
    }
    put_align(w);
    uint16_t crc = crc16(w.out);
    w.out.push_back(static_cast<char>(crc >> 8));
    w.out.push_back(static_cast<char>(crc & 0xFF));
    return w.out;
}

// `extra`: metadata blocks, whole, between STREAMINFO and the last block.
std::string flac_file(const stream_t &s, const std::vector<frame_t> &frames, const std::string &extra = "")
{
    uint64_t total = s.total;
    if (!total)
        for (const frame_t &f : frames)
            total += f.block;
    std::string out = "fLaC";
    out.push_back('\0'); // STREAMINFO, then a PADDING block
    out += std::string{'\0', '\0', 34};
    auto put_be = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; i--)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put_be(s.min_block, 2);
    put_be(s.max_block, 2);
    put_be(0, 3);
    put_be(0, 3);
    put_be(uint64_t{s.rate} << 44 | uint64_t{s.channels - 1} << 41 | uint64_t{s.bits - 1} << 36 |
               (total & 0xFFFFFFFFF),
           8);
    out += std::string(16, '\0');
    out += extra;
    out += std::string{'\x81', '\0', '\0', 3, 0, 0, 0};
    for (const frame_t &f : frames)
        out += frame(f, s.bits);
    return out;
}

// Frames numbered 0, 1, ... of `block` samples, the last one `last` long.
std::vector<frame_t> frames_of(unsigned count, uint32_t block = 1024, uint32_t last = 1024)
{
    std::vector<frame_t> frames(count);
    for (unsigned i = 0; i < count; i++) {
        frames[i].number = i;
        frames[i].block = i + 1 == count ? last : block;
    }
    return frames;
}

// The reason, or "" when the frames pass.
std::string check(const std::string &bytes)
{
    FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    if (!f)
        return "fmemopen failed";
    char why[200] = "";
    bool ok = flac_check_frames(f, bytes.size(), 0, why, sizeof why);
    fclose(f);
    return ok ? "" : why[0] ? why : "refused without a reason";
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// Opens `bytes` as music; null with the reason in `why`.
SDL_RWops *open_music(const std::string &dir, const std::string &bytes, std::string *why)
{
    std::string path = dir + "/music.flac";
    write_bytes(path, bytes);
    char text[200] = "";
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot open " + path;
        return nullptr;
    }
    SDL_RWops *rw = flac_music_source(f, 0, text, sizeof text);
    *why = text;
    return rw;
}

// All that the player can read, in reads of `piece` bytes as libFLAC's
// decoder makes them: asking whether the end is reached before each one.
std::string read_through(SDL_RWops *rw, int piece = 1000)
{
    std::string out;
    std::vector<char> buf(static_cast<size_t>(piece));
    for (;;) {
        int at = SDL_RWtell(rw);
        int end = SDL_RWseek(rw, 0, RW_SEEK_END);
        if (at == end || SDL_RWseek(rw, at, RW_SEEK_SET) != at)
            break;
        int n = SDL_RWread(rw, buf.data(), 1, piece);
        if (n <= 0)
            break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

struct case_t {
    const char *name;
    std::string bytes;
    const char *refusal; // "" when the frames pass
    // Music: where the stream the player reads ends (0: the file's end), or
    // the reason it is refused at once.
    size_t music_end;
    const char *music_refusal;
};

std::vector<frame_t> with(std::vector<frame_t> frames, size_t i, frame_t f)
{
    frames[i] = f;
    return frames;
}

frame_t numbered(uint64_t number, frame_t f = {})
{
    f.number = number;
    return f;
}

std::string first_frames_skipped()
{
    // The first frame's CRC-8 damaged: libFLAC drops it and hands on frame 1.
    std::string s = flac_file({}, frames_of(3));
    s[49 + 7] ^= 1; // the header's CRC-8 (frame 0 starts after 49 bytes of metadata)
    return s;
}

std::string crc16_damaged()
{
    // A sample bit of frame 1 flipped: libFLAC 1.4 drops the frame and hands
    // its silence on with frame 2.
    std::string s = flac_file({}, frames_of(3));
    s[2111 + 100] ^= 0x10;
    return s;
}

TEST(FlacFrames, RefusesOnlyWhatTheMixerMishandles)
{
    // An old encoder's variable blocks with frame numbers: libFLAC reads a
    // sample number there, since STREAMINFO states blocks of varying size.
    stream_t varying{};
    varying.min_block = 300;
    varying.max_block = 2048;
    std::vector<frame_t> numbered_varying = frames_of(4, 1024, 300);
    numbered_varying[1].block = 2048;
    stream_t mono8{};
    mono8.channels = 1;
    mono8.bits = 8;
    stream_t nosize{};
    nosize.total = 0xFFFFFFFFF; // unknown sizes are 0; this is the largest
    stream_t total_small{};
    total_small.total = 2000;
    frame_t mono_frame = numbered(1);
    mono_frame.assignment = 0;
    frame_t bits24 = numbered(1);
    bits24.bits_code = 6;
    frame_t rate48 = numbered(1);
    rate48.rate_code = 10;
    frame_t from_stream = numbered(1);
    from_stream.bits_code = 0;
    from_stream.rate_code = 0;
    frame_t mid_side = numbered(1);
    mid_side.assignment = 10;
    frame_t left_side = numbered(1);
    left_side.assignment = 8;
    left_side.rice = false;
    std::vector<frame_t> variable = frames_of(3);
    for (unsigned i = 0; i < 3; i++) {
        variable[i].variable = true;
        variable[i].number = 1024u * i;
    }
    std::vector<frame_t> mono8_frames = frames_of(2, 1024, 100);
    for (frame_t &f : mono8_frames) {
        f.assignment = 0;
        f.bits_code = 1;
    }
    // A mono frame's header, right CRC-8 and all, inside a frame's samples,
    // where libFLAC never looks for one.
    frame_t hidden = numbered(1);
    hidden.verbatim = frame(mono_frame, 16).substr(0, 8);

    const case_t cases[] = {
        {"stereo", flac_file({}, frames_of(4, 1024, 300)), "", 0, ""},
        {"constant", flac_file({}, with(frames_of(2), 1, left_side)), "", 0, ""},
        {"mid side", flac_file({}, with(frames_of(3), 1, mid_side)), "", 0, ""},
        {"fields from STREAMINFO", flac_file({}, with(frames_of(2), 1, from_stream)), "", 0, ""},
        {"variable block numbers", flac_file({}, variable), "", 0, ""},
        {"frame numbers of varying blocks", flac_file(varying, numbered_varying), "", 0, ""},
        {"mono 8-bit", flac_file(mono8, mono8_frames), "", 0, ""},
        // The sound loader copies from a buffer it never set up, or plays
        // the part of it that no frame wrote.
        {"no frames", flac_file({}, {}), "the FLAC file has no audio frames", 0,
         "the FLAC file has no audio frames"},
        {"a header inside the samples", flac_file({}, with(frames_of(2), 1, hidden)), "", 0, ""},
        {"mono frame", flac_file({}, with(frames_of(3), 1, mono_frame)),
         "a FLAC frame at byte 2111 has 1 channel, the stream 2", 2111, ""},
        {"24-bit frame", flac_file({}, with(frames_of(2), 1, bits24)),
         "a FLAC frame at byte 2111 has 24-bit samples, the stream 16-bit", 2111, ""},
        {"48 kHz frame", flac_file({}, with(frames_of(2), 1, rate48)),
         "a FLAC frame at byte 2111 is at 48000 Hz, the stream at 44100 Hz", 2111, ""},
        {"more samples than stated", flac_file(total_small, frames_of(2)),
         "the FLAC frames hold more samples than the 2000 the stream states", 2111, ""},
        {"first frame lost", first_frames_skipped(),
         "the first FLAC frame (at byte 2111) is not the stream's first", 0,
         "the FLAC frame at byte 49 is damaged or cut short"},
        {"a frame's CRC-16 wrong", crc16_damaged(), "the FLAC frames before byte 4173 are damaged or missing",
         2111, ""},
        {"first frame numbered 1", flac_file({}, with(frames_of(2), 0, numbered(1))),
         "the first FLAC frame (at byte 49) is not the stream's first", 0,
         "the first FLAC frame (at byte 49) is not the stream's first"},
        {"a frame cut short", flac_file({}, frames_of(3)).substr(0, 4173 + 1000),
         "the FLAC frames hold 2048 of the 3072 samples the stream states", 4173, ""},
        // The sound loader's 32-bit buffer is checked before the walk (for
        // sounds alone: music streams).
        {"more samples stated than the frames hold", flac_file(nosize, frames_of(1)),
         "the FLAC frames hold 1024 of the 68719476735 samples the stream states", 0, ""},
        {"metadata cut", flac_file({}, {}).substr(0, 45), "the FLAC metadata is cut short", 0,
         "the FLAC metadata is cut short"},
    };
    const std::string dir = make_temp_dir();
    for (const case_t &c : cases) {
        EXPECT_EQ(check(c.bytes), c.refusal) << c.name;
        // The player gets every byte up to the frame it would mishandle, none after.
        std::string why;
        SDL_RWops *rw = open_music(dir, c.bytes, &why);
        EXPECT_EQ(why, c.music_refusal) << c.name;
        if (!rw)
            continue;
        EXPECT_EQ(read_through(rw), c.bytes.substr(0, c.music_end ? c.music_end : c.bytes.size())) << c.name;
        SDL_RWclose(rw);
    }
}

// Three frames whose middle one is `damaged` or not: a damaged one refuses
// the sound and ends the music where it starts.
void expect_middle_frame(const std::string &dir, const std::vector<frame_t> &frames, bool damaged, const char *name,
                         const stream_t &stream = {})
{
    const std::string bytes = flac_file(stream, frames);
    const size_t second = 49 + frame(frames[0], 16).size();
    const size_t third = second + frame(frames[1], 16).size();
    EXPECT_EQ(check(bytes), damaged ? "the FLAC frames before byte " + std::to_string(third) + " are damaged or missing"
                                    : "")
        << name;
    std::string why;
    SDL_RWops *rw = open_music(dir, bytes, &why);
    EXPECT_EQ(why, "") << name;
    if (!rw)
        return;
    EXPECT_EQ(read_through(rw), bytes.substr(0, damaged ? second : bytes.size())) << name;
    SDL_RWclose(rw);
}

// libFLAC restores a fixed predictor's samples in 32-bit arithmetic: a
// frame with right CRCs whose samples overflow it is damage (UBSan reports
// it, and libFLAC drops the frame), refused as a wrong CRC-16 is. So is
// one whose samples stay in an int but leave 16 bits: libFLAC checks them
// and drops the frame.
TEST(FlacFrames, FixedPredictorsThatOverflowAreDamage)
{
    struct row_t {
        const char *name;
        unsigned order, assignment;
        int32_t residual;
        bool overflows;
        unsigned wasted = 0;
    };
    static const row_t rows[] = {
        {"order 1", 1, 1, 1 << 4, false},      // 1023 steps of 16: under 2^15
        {"order 1 past 16 bits", 1, 1, 1 << 20, true}, // under 2^30
        {"order 1 overflowing", 1, 1, 1 << 22, true},
        {"order 2 left/side", 2, 8, 0, false}, // a line through its warm-up samples
        {"order 2 left/side overflowing", 2, 8, 1 << 12, true},
        {"order 2 falling", 2, 9, -(1 << 10), true}, // -2^10 i^2 / 2: over -2^31, under -2^16
        {"order 2 falling overflowing", 2, 9, -(1 << 12), true},
        {"order 3 independent", 3, 1, 1, true}, // i^3 / 6 past 2^15
        {"order 3 in range", 3, 1, 0, false},
        {"order 4 mid/side overflowing", 4, 10, 64, true},
        {"order 4 in range", 4, 10, 0, false},
        // Multiples of 2^20 in 4 bits, shifted by 12 wasted bits in unsigned
        // arithmetic: they wrap to 0, which libFLAC takes.
        {"wasted bits wrapping into range", 1, 1, 1 << 20, false, 12},
        {"wasted bits, past 16 bits", 1, 1, 1 << 10, true, 12},
    };
    const std::string dir = make_temp_dir();
    for (const row_t &r : rows) {
        std::vector<frame_t> frames = frames_of(3);
        frames[1].order = r.order;
        frames[1].assignment = r.assignment;
        frames[1].residual = r.residual;
        frames[1].wasted = r.wasted;
        expect_middle_frame(dir, frames, r.overflows, r.name);
    }
}

// libFLAC's Rice reader gives a frame up for a quotient no int residual can
// have only where the code's zeros end inside its input buffer's whole
// words; the sound loader fills that buffer 8 KiB at a time from the file's
// start. A code whose zeros run past the first 8 KiB is read on the slow
// way, unchecked, and its wrapped value plays right; one whose last zero
// and 1 bit lie just inside is checked, and the first frame dropped (the
// loader then writes the next one through a null pointer). Music never
// hands libFLAC such a frame (the player reads it otherwise, and restores
// the residual it gave up on): it is refused at its first.
TEST(FlacFrames, AnOversizedRiceQuotientCountsWhereLibFLACChecksIt)
{
    struct row_t {
        const char *name;
        uint64_t stop_bit; // of the wrapped code
        bool damaged;
    } const rows[] = {
        {"the 1 bit the buffer's last", 8 * 8192 - 1, true},
        {"the 1 bit past the buffer", 8 * 8192 + 1, false},
    };
    const std::string dir = make_temp_dir();
    for (const row_t &r : rows) {
        // A PADDING block of `pad` bytes moves the frames so that the code
        // (22 bits apart in the first subframe) ends where the row says.
        std::vector<frame_t> frames = frames_of(3);
        frames[0].order = 1;
        std::string bytes;
        for (uint64_t pad = 0; pad < 8192 && bytes.empty(); pad++) {
            // The metadata, the frame header, the subframe header, a 16-bit
            // warm-up sample, then 11 bits before the first code.
            const uint64_t first = (49 + 4 + pad + 8) * 8 + 8 + 16 + 11, start = r.stop_bit - (1u << 11);
            if (start < first || (start - first) % 22 != 0 || (start - first) / 22 >= 1023)
                continue;
            frames[0].wrapped = static_cast<uint32_t>((start - first) / 22 + 1);
            const std::string padding = std::string{'\x01', '\0', static_cast<char>(pad >> 8), static_cast<char>(pad & 0xFF)} +
                                        std::string(static_cast<size_t>(pad), '\0');
            bytes = flac_file({}, frames, padding);
        }
        ASSERT_FALSE(bytes.empty()) << r.name;
        const size_t first = bytes.size() - frame(frames[2], 16).size() - frame(frames[1], 16).size() -
                             frame(frames[0], 16).size();
        EXPECT_EQ(check(bytes), r.damaged ? "the FLAC frames before byte " +
                                                std::to_string(first + frame(frames[0], 16).size()) +
                                                " are damaged or missing"
                                          : "")
            << r.name;
        std::string why;
        EXPECT_EQ(open_music(dir, bytes, &why), nullptr) << r.name;
        EXPECT_EQ(why, "the FLAC frame at byte " + std::to_string(first) + " is damaged or cut short") << r.name;
    }
}

// LPC subframes and stereo coding as libFLAC restores them: its 32-bit
// restore where the coefficients' bits allow (an overflow there is
// undefined, and the wrapped samples make it drop the frame), its 64-bit one
// past that, then the stereo coding undone and every sample checked
// against 16 bits. A frame it drops is damage.
TEST(FlacFrames, RestoredSamplesOutsideSixteenBitsAreDamage)
{
    struct row_t {
        const char *name;
        std::vector<int32_t> lpc;
        unsigned precision, shift;
        int32_t warmup, residual;
        unsigned assignment;
        std::vector<int32_t> constant;
        bool damaged;
    };
    static const row_t rows[] = {
        {"LPC in range", {1}, 2, 0, 0, 1, 1, {}, false}, // a ramp to 1023
        {"LPC of order 12 in range", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 15, 0, -700, 1, 10, {}, false},
        // 16 + silog2(16383) = 31 bits before the shift: the 32-bit restore,
        // whose second product overflows.
        {"LPC overflowing 32 bits", {16383}, 15, 1, 30000, 0, 1, {}, true},
        // 16 + silog2(3 * 16383) = 33 bits: the 64-bit restore, which cannot
        // overflow, and samples past 16 bits.
        {"LPC past 16 bits", {16383, 16383, 16383}, 15, 0, 30000, 0, 1, {}, true},
        {"LPC in range, 64-bit", {16383, 16383, 16383}, 15, 0, 0, 0, 1, {}, false},
        {"LPC of order 32 past 16 bits", std::vector<int32_t>(32, 2), 3, 0, 1, 0, 8, {}, true},
        {"left/side in range", {}, 0, 0, 0, 0, 8, {100, -100}, false},
        {"left/side, right past 16 bits", {}, 0, 0, 0, 0, 8, {32767, -65536}, true},
        {"side/right, left past 16 bits", {}, 0, 0, 0, 0, 9, {-65536, -32768}, true},
        {"mid/side in range", {}, 0, 0, 0, 0, 10, {-1, 65535}, false}, // 32767 and -32768
        {"mid/side past 16 bits", {}, 0, 0, 0, 0, 10, {32767, -65536}, true},
    };
    const std::string dir = make_temp_dir();
    for (const row_t &r : rows) {
        std::vector<frame_t> frames = frames_of(3);
        frames[1].lpc = r.lpc;
        frames[1].precision = r.precision;
        frames[1].shift = r.shift;
        frames[1].warmup = r.warmup;
        frames[1].residual = r.residual;
        frames[1].assignment = r.assignment;
        frames[1].constant = r.constant;
        expect_middle_frame(dir, frames, r.damaged, r.name);
        if (!r.damaged)
            continue;
        // As the first frame: libFLAC drops it, the sound loader then writes
        // the next one through a null pointer; music is refused at once.
        std::swap(frames[0], frames[1]);
        frames[0].number = 0;
        frames[1].number = 1;
        const std::string first = flac_file({}, frames);
        std::string why;
        EXPECT_EQ(check(first), "the FLAC frames before byte " + std::to_string(49 + frame(frames[0], 16).size()) +
                                    " are damaged or missing")
            << r.name;
        EXPECT_EQ(open_music(dir, first, &why), nullptr) << r.name;
        EXPECT_EQ(why, "the FLAC frame at byte 49 is damaged or cut short") << r.name;
    }
}

// The sound's walk follows libFLAC's 8 KiB input buffer, reading the codes
// at each of its ends one at a time; the restore that goes along with the
// reading stops there and goes on after it, sample for sample. Blocks of
// 4096 put the second end (byte 16384) inside the middle frame's first LPC
// subframe, a ramp that leaves 16 bits only past it (at sample 4064, with a
// step of 12).
TEST(FlacFrames, ARestoreCutByLibFLACsBufferGoesOnWhereItStopped)
{
    struct row_t {
        const char *name;
        int32_t residual;
        bool damaged;
    } const rows[] = {
        {"a ramp inside 16 bits", 11, false},
        {"a ramp leaving 16 bits past the buffer's end", 12, true},
    };
    stream_t blocks{};
    blocks.min_block = blocks.max_block = 4096;
    const std::string dir = make_temp_dir();
    for (const row_t &r : rows) {
        std::vector<frame_t> frames = frames_of(3, 4096, 4096);
        frames[1].lpc = {1};
        frames[1].precision = 2;
        frames[1].warmup = -16000;
        frames[1].residual = r.residual;
        expect_middle_frame(dir, frames, r.damaged, r.name, blocks);
    }
}

// A STREAMINFO block whose fields are these, whole.
std::string streaminfo_block(unsigned channels, unsigned bits, uint64_t total, uint32_t length = 34)
{
    std::string out = {'\0', static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
    const uint64_t packed = uint64_t{44100} << 44 | uint64_t{channels - 1} << 41 | uint64_t{bits - 1} << 36 | total;
    const uint8_t head[10] = {4, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    out.append(reinterpret_cast<const char *>(head), 10);
    for (int i = 7; i >= 0; i--)
        out.push_back(static_cast<char>((packed >> (8 * i)) & 0xFF));
    out += std::string(16 + (length > 34 ? length - 34 : 0), '\0');
    return out.substr(0, 4 + (length < 34 ? length : 34) + (length > 34 ? length - 34 : 0));
}

// libFLAC reads every STREAMINFO block over the one before and hands each
// to the mixer, which keeps the last: its frames are checked against that
// one, and the engine's checks of the stream read it too. The mixer's
// decoders have libFLAC parse no other block but the seek table, so a
// damaged Vorbis comment or picture is passed over by its length: what
// follows it counts, and a frame inside it is never seen.
TEST(FlacFrames, TheLastStreamInfoCounts)
{
    const std::string padding_as_streaminfo = std::string{'\0', '\0', '\0', 40} + std::string(40, '\0');
    // Its vendor string's length runs far past the block.
    const std::string damaged_comment = std::string{'\x04', '\0', '\0', 8, '\xF0', '\xFF', '\xFF', '\xFF'} + "abcd";
    // Its type's length and MIME type's length run past the block, and a
    // whole mono frame follows them.
    frame_t mono = numbered(0);
    mono.assignment = 0;
    mono.block = 64;
    const std::string mono_frame = frame(mono, 16);
    std::string damaged_picture = {'\x06', '\0', static_cast<char>((mono_frame.size() + 8) >> 8),
                                   static_cast<char>((mono_frame.size() + 8) & 0xFF)};
    damaged_picture += std::string{'\x7F', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF'} + mono_frame;
    struct row_t {
        const char *name;
        std::string bytes;
        const char *refusal;
        unsigned channels, bits; // of the stream information that counts
        uint64_t total;
    } const rows[] = {
        {"one", flac_file({}, frames_of(3)), "", 2, 16, 3072},
        {"a second, the same", flac_file({}, frames_of(3), streaminfo_block(2, 16, 3072)), "", 2, 16, 3072},
        {"a second, mono", flac_file({}, frames_of(3), streaminfo_block(1, 16, 3072)),
         "a FLAC frame at byte 87 has 2 channels, the stream 1", 1, 16, 3072},
        {"a second, fewer samples", flac_file({}, frames_of(3), streaminfo_block(2, 16, 2048)),
         "the FLAC frames hold more samples than the 2048 the stream states", 2, 16, 2048},
        // A PADDING block's type byte turned 0: no channels, bits or length.
        {"padding read as one", flac_file({}, frames_of(3), padding_as_streaminfo),
         "a FLAC frame at byte 93 has 2 channels, the stream 1", 1, 1, 0},
        {"a second cut short", flac_file({}, frames_of(3), streaminfo_block(2, 16, 3072, 20)),
         "the FLAC stream information at byte 42 is cut short", 0, 0, 0},
        {"a second, mono, after a damaged comment",
         flac_file({}, frames_of(3), damaged_comment + streaminfo_block(1, 16, 3072)),
         "a FLAC frame at byte 99 has 2 channels, the stream 1", 1, 16, 3072},
        {"a damaged picture holding a frame", flac_file({}, frames_of(3), damaged_picture), "", 2, 16, 3072},
    };
    for (const row_t &r : rows) {
        EXPECT_EQ(check(r.bytes), r.refusal) << r.name;
        FILE *f = fmemopen(const_cast<char *>(r.bytes.data()), r.bytes.size(), "rb");
        ASSERT_TRUE(f);
        flac_stream_info_t si{};
        char why[200] = "";
        const bool read = flac_stream_info(f, r.bytes.size(), 0, &si, why, sizeof why);
        fclose(f);
        EXPECT_EQ(read, r.channels != 0) << r.name << ": " << why;
        if (read) {
            EXPECT_EQ(std::to_string(si.channels) + " " + std::to_string(si.bits) + " " + std::to_string(si.total_samples),
                      std::to_string(r.channels) + " " + std::to_string(r.bits) + " " + std::to_string(r.total))
                << r.name;
        }
    }
}

// libFLAC, sent into the middle of a frame by a seek, would look for a
// header among its samples: the reads after a seek go on at the next frame
// start, while a return to where the reader stopped goes on there. A seek
// ahead checks the frames up to there first; past the damage it finds the end.
TEST(FlacMusic, ASeekGoesOnAtTheNextFrameStart)
{
    // Enough short frames that the table of frame starts is thinned twice.
    stream_t s{};
    s.min_block = s.max_block = 32;
    const std::vector<frame_t> frames = frames_of(2600, 32, 32);
    std::vector<size_t> starts;
    size_t at = 49;
    for (const frame_t &f : frames) {
        starts.push_back(at);
        at += frame(f, 16).size();
    }
    starts.push_back(at); // where the damage starts
    const std::string bytes = flac_file(s, frames) + std::string(100, 'x');
    const std::string dir = make_temp_dir();
    std::string why;
    for (bool ahead_first : {false, true}) {
        SDL_RWops *rw = open_music(dir, bytes, &why);
        ASSERT_TRUE(rw) << why;
        if (!ahead_first)
            read_through(rw);
        for (size_t i = 0; i < frames.size(); i += ahead_first ? 397 : 37) {
            for (size_t into : {size_t{0}, size_t{1}, starts[i + 1] - starts[i] - 1}) {
                ASSERT_EQ(SDL_RWseek(rw, static_cast<int>(starts[i] + into), RW_SEEK_SET),
                          static_cast<int>(starts[i] + into));
                const size_t from = into ? starts[i + 1] : starts[i];
                char got[10];
                const int n = SDL_RWread(rw, got, 1, sizeof got);
                ASSERT_EQ(std::string(got, static_cast<size_t>(n > 0 ? n : 0)),
                          bytes.substr(from, from < at ? sizeof got : 0))
                    << "frame " << i << " + " << into;
                EXPECT_EQ(SDL_RWtell(rw), static_cast<int>(from + static_cast<size_t>(n > 0 ? n : 0)));
            }
        }
        // Back into the metadata, and past the damage.
        char got[10];
        EXPECT_EQ(SDL_RWseek(rw, 10, RW_SEEK_SET), 10);
        EXPECT_EQ(SDL_RWread(rw, got, 1, sizeof got), 10);
        EXPECT_EQ(std::string(got, 10), bytes.substr(10, 10));
        EXPECT_EQ(SDL_RWseek(rw, static_cast<int>(at + 50), RW_SEEK_SET), static_cast<int>(at + 50));
        EXPECT_EQ(SDL_RWread(rw, got, 1, sizeof got), 0);
        EXPECT_EQ(SDL_RWseek(rw, 0, RW_SEEK_END), static_cast<int>(bytes.size()));
        SDL_RWclose(rw);
    }
}

// The PCM the mixer makes of frames_of(): each sample of a block is the
// Rice residual that frame() writes, in both channels.
std::string pcm_of_blocks(unsigned blocks, uint32_t block = 1024)
{
    std::string out;
    for (unsigned b = 0; b < blocks; b++) {
        for (uint32_t i = 0; i < block; i++) {
            const unsigned u = (i % 11) << 2 | (i & 3);
            const int v = u & 1 ? -static_cast<int>(u >> 1) - 1 : static_cast<int>(u >> 1);
            for (int c = 0; c < 2; c++) {
                out.push_back(static_cast<char>(v & 0xFF));
                out.push_back(static_cast<char>((v >> 8) & 0xFF));
            }
        }
    }
    return out;
}

// Frame 0's first channel holds a whole mono frame numbered 0 (at byte 80:
// 71 of metadata, 8 of frame header, 1 of subframe header); a seek point
// for sample 0 names it.
std::string hidden_by_seek_point()
{
    frame_t mono = numbered(0);
    mono.assignment = 0;
    mono.block = 64;
    frame_t outer = numbered(0);
    outer.verbatim = frame(mono, 16);
    std::string seektable = {'\x03', '\0', '\0', 18};
    auto put_be = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; i--)
            seektable.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put_be(0, 8);  // sample
    put_be(9, 8);  // offset from the first frame
    put_be(64, 2); // samples in the frame
    std::vector<frame_t> frames = with(frames_of(3), 0, outer);
    return flac_file({}, frames, seektable);
}

[[noreturn]] void child_plays(const std::string &music, const std::string &out)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0 || Mix_OpenAudio(44100, AUDIO_S16LSB, 2, 512) != 0)
        _exit(2);
    Mix_Init(MIX_INIT_FLAC);
    Mix_Music *m = soundfile_load_music(music.c_str());
    if (!m) {
        fprintf(stderr, "%s\n", SDL_GetError());
        _exit(3);
    }
    Mix_PlayMusic(m, 0);
    for (int ms = 0; Mix_PlayingMusic() && ms < 5000; ms++)
        SDL_Delay(1);
    const bool ended = !Mix_PlayingMusic();
    Mix_FreeMusic(m);
    Mix_CloseAudio();
    SDL_Quit();
    _exit(ended ? 0 : 4);
}

// Through the mixer: the player plays the frames that pass, then the music
// ends; the frame it would mishandle never reaches it.
TEST(FlacMusic, PlaysTheCheckedFramesThenEnds)
{
    if (mixer_open_here())
        GTEST_SKIP() << "the mixer is already open in this process; run this test alone";
    frame_t mono = numbered(3);
    mono.assignment = 0;
    std::string crc = flac_file({}, frames_of(4));
    crc[49 + 2 * 2062 + 100] ^= 0x10; // a sample bit of frame 2
    const struct {
        const char *name;
        std::string bytes;
        unsigned blocks; // played
    } cases[] = {
        {"whole", flac_file({}, frames_of(4)), 4},
        {"a mono frame", flac_file({}, with(frames_of(5), 3, mono)), 3},
        {"a CRC-16 wrong", crc, 2},
        // Every play seeks to the start: a seek point there sends libFLAC into
        // frame 0, onto a mono frame among its samples, which it would hand
        // to the player (a crash on the null second channel). It reads the
        // frame after instead, finds no earlier one and gives the seek up:
        // a crafted file that plays nothing.
        {"a seek point into a frame", hidden_by_seek_point(), 0},
    };
    const std::string dir = make_temp_dir();
    for (const auto &c : cases) {
        const std::string music = dir + "/music.flac", out = dir + "/out.raw";
        write_bytes(music, c.bytes);
        EXPECT_EXIT(child_plays(music, out), testing::ExitedWithCode(0), "") << c.name;
        FILE *f = fopen(out.c_str(), "rb");
        ASSERT_TRUE(f);
        std::string mixed;
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            mixed.append(buf, n);
        fclose(f);
        const std::string played = pcm_of_blocks(c.blocks);
        const size_t at = mixed.find(played);
        ASSERT_NE(at, std::string::npos) << c.name;
        // Silence after it, not one more block.
        const std::string after = mixed.substr(at + played.size(), 1024);
        EXPECT_EQ(after, std::string(after.size(), '\0')) << c.name;
        EXPECT_GE(after.size(), 64u) << c.name;
    }
}

// Where libFLAC starts decoding: at "fLaC" past an ID3v2 tag or stray bytes,
// never at a signature it passed half-matched, nor past a frame sync code.
TEST(Flac, TheStreamIsFoundWhereLibFLACFindsIt)
{
    const std::string tag = std::string("ID3\x04\x00\x00\x00\x00\x01\x05", 10) + std::string(133, 'x');
    struct find_t {
        const char *name;
        std::string bytes;
        long long start; // -1: none
    } const cases[] = {
        {"at the start", "fLaC....", 0},
        {"after a tag", tag + "fLaC....", 143},
        {"after zeros", std::string(10, '\0') + "fLaC", 10},
        {"after a half signature", "fLaXfLaC", 4},
        {"a doubled first letter", "ffLaC", -1},
        {"after a frame sync", "\xFF\xF8..fLaC", -1},
        {"after 0xFF twice", std::string("\xFF\xFF\x00", 3) + "fLaC", 3},
        {"a tag cut short", "ID3\x04\x00\x00\x00", -1},
        {"none", "RIFF....WAVE", -1},
    };
    for (const find_t &c : cases) {
        FILE *f = fmemopen(const_cast<char *>(c.bytes.data()), c.bytes.size(), "rb");
        ASSERT_TRUE(f);
        uint64_t start = 0;
        const bool found = flac_find_stream(f, c.bytes.size(), &start);
        fclose(f);
        EXPECT_EQ(found ? static_cast<long long>(start) : -1, c.start) << c.name;
    }
}

} // namespace
