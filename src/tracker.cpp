// Module files walked as MikMod's loaders read them, to refuse what its
// player mishandles.
#include "tracker.h"

#include "imf.h"
#include "it.h"
#include "tracker_read.h"
#include "xm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// --- refusals the families share --------------------------------------------------

bool tracker_refuse_order(const char *format, unsigned order, unsigned pattern, unsigned patterns, char *why,
                  size_t why_size)
{
    snprintf(why, why_size,
             "order %u of the %s module plays pattern %u of %u, past the end of MikMod's pattern tables", order,
             format, pattern, patterns);
    return false;
}

bool tracker_refuse_pattern(const char *format, size_t row, unsigned pattern, char *why, size_t why_size)
{
    snprintf(why, why_size,
             "row %zu of the %s pattern %u jumps past the last order and breaks the pattern, which MikMod "
             "mishandles",
             row, format, pattern);
    return false;
}

namespace {

// A sample offset `start` on a loop of at least two steps: AddChannel
// turns the position round at the loop's end once, and mixes one sample
// there only when that lands less than a step short of the loop (forward
// at start - loop length, ping-pong mirrored about the loop's end, which
// is before the sample from twice the loop's end on); then it is back in
// the loop. False where that sample is outside the buffer, `after` it.
bool tracker_start_fits(const tracker_loop_t &x, uint64_t step, uint32_t start, bool *after)
{
    const int64_t past = int64_t{x.loop_start} + start - 2 * int64_t{x.loop_end};
    if (past < 0 || (static_cast<uint64_t>(past) << 28) + 2 >= step)
        return true;
    *after = !x.bidi;
    if (x.bidi)
        return start < 2 * uint64_t{x.loop_end};
    return int64_t{x.loop_start} + start - x.loop_end + 1 < int64_t{x.length} + 20;
}

// VC2_WriteSamples steps frequency / (4 * rate) samples a step, in 28-bit
// fractions, and AddChannel takes a loop's length off the position once
// a step: past a loop shorter than a step it mixes on up to a step beyond
// the loop's end, and a ping-pong loop up to a step before its start. The
// sample's buffer holds 20 more. `starts`, where known, are the sample
// offsets; else `offsets` says whether there are any, from anywhere.
bool tracker_loop_steps(const char *format, size_t number, const tracker_loop_t &x, uint32_t top, bool offsets,
                        const std::vector<uint32_t> *starts, int rate, char *why, size_t why_size)
{
    const uint64_t step = (uint64_t{top} << 26) / static_cast<unsigned>(rate);
    const uint32_t loop = x.loop_end - x.loop_start;
    const bool escapes = step >= uint64_t{loop} << 28;
    bool after = false, before = false;
    if (starts && 2 * step < uint64_t{loop} << 28) {
        for (size_t k = 0; k < starts->size() && !after && !before; k++) {
            bool forward = false;
            if (!tracker_start_fits(x, step, (*starts)[k], &forward))
                (forward ? after : before) = true;
        }
    } else {
        // An offset past the loop's end (a sample's may stay for the next
        // one, unchecked) lands up to a step beyond it too.
        offsets |= starts && !starts->empty();
        const uint64_t last = (((uint64_t{x.loop_end} << 28) - 2 + step) >> 28) + 1;
        after = (escapes || offsets) && last >= uint64_t{x.length} + 20;
        before = x.bidi && (escapes || offsets) && (int64_t{x.loop_start} << 28) + 1 < static_cast<int64_t>(step);
    }
    if (!after && !before)
        return true;
    snprintf(why, why_size,
             "%s sample %zu loops over %u sample%s, which MikMod's mixer at %d Hz oversteps to read %s the "
             "sample when it plays it at %u Hz",
             format, number, loop, loop == 1 ? "" : "s", rate, after ? "past the end of" : "before", top);
    return false;
}

} // namespace

bool tracker_loop_fits(const char *format, size_t number, const tracker_loop_t &x, uint32_t top, bool offsets,
                       int rate, char *why, size_t why_size)
{
    return tracker_loop_steps(format, number, x, top, offsets, nullptr, rate, why, why_size);
}

bool tracker_loop_fits(const char *format, size_t number, const tracker_loop_t &x, uint32_t top,
                       const std::vector<uint32_t> &starts, int rate, char *why, size_t why_size)
{
    return tracker_loop_steps(format, number, x, top, false, &starts, rate, why, why_size);
}

// --- MikMod's periods and rates --------------------------------------------------

namespace {

// lintab: 535232 Hz an octave down over 768 periods, truncated.
struct tracker_lintab_t {
    uint32_t rate[768];
    tracker_lintab_t()
    {
        for (int i = 0; i < 768; i++)
            rate[i] = static_cast<uint32_t>(535232.0 * exp2(-i / 768.0));
    }
};

const tracker_lintab_t &tracker_lintab()
{
    static const tracker_lintab_t lintab;
    return lintab;
}

// getfrequency's linear rate from one table entry; x86 takes a shift by 32
// or more modulo 32.
uint32_t tracker_shift(uint32_t top, uint32_t period)
{
    int shift = static_cast<int>(period / 768) - 2;
    return shift >= 0 ? top >> (shift & 31) : top << (-shift & 31);
}

} // namespace

uint32_t tracker_linear_frequency(uint32_t period)
{
    return tracker_shift(tracker_lintab().rate[period % 768], period);
}

uint32_t tracker_frequency(bool linear, uint32_t period)
{
    if (!linear)
        return 8363u * 1712u / (period ? period : 1);
    return tracker_shift(tracker_lintab().rate[period % 768] + 1, period);
}

uint32_t tracker_highest_rate(bool linear, uint32_t low, uint32_t high)
{
    uint32_t best = tracker_frequency(linear, low);
    for (uint32_t octave = 34; linear && octave * 768 <= high; octave++)
        if (octave * 768 > low)
            best = std::max(best, tracker_frequency(true, octave * 768));
    return best;
}

uint16_t tracker_linear_period(uint32_t note, uint32_t fine)
{
    return static_cast<uint16_t>((290 - static_cast<int64_t>(note)) * 32 - (fine >> 1));
}

uint16_t tracker_old_period(uint32_t note2, uint32_t speed)
{
    static const uint16_t old[24] = {0x6b00, 0x6800, 0x6500, 0x6220, 0x5f50, 0x5c80, 0x5a00, 0x5740,
                                     0x54d0, 0x5260, 0x5010, 0x4dc0, 0x4b90, 0x4960, 0x4750, 0x4540,
                                     0x4350, 0x4160, 0x3f90, 0x3dc0, 0x3c10, 0x3a40, 0x38b0, 0x3700};
    if (!speed)
        return 4242;
    note2 &= 0xFFFF;
    return static_cast<uint16_t>(((8363ull * old[note2 % 24]) >> (note2 / 24)) / speed);
}

int tracker_finetune(uint32_t speed, int *noteindex)
{
    uint32_t ctmp = 0, tmp;
    int note = 1, ft = 0;
    speed >>= 1;
    while ((tmp = tracker_linear_frequency(tracker_linear_period(note << 1, 0))) < speed) {
        ctmp = tmp;
        note++;
    }
    if (tmp != speed) {
        if (tmp - speed < speed - ctmp) {
            while (tmp > speed)
                tmp = tracker_linear_frequency(tracker_linear_period(note << 1, static_cast<uint32_t>(--ft)));
        } else {
            note--;
            while (ctmp < speed)
                ctmp = tracker_linear_frequency(tracker_linear_period(note << 1, static_cast<uint32_t>(++ft)));
        }
    }
    *noteindex = note - 48;
    return ft;
}

namespace {

uint32_t be16(const uint8_t *p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be32(const uint8_t *p) { return be16(p) << 16 | be16(p + 2); }

// --- AMF (DSMI) -------------------------------------------------------------------

constexpr unsigned amf_rows = 64;

// What a row of a track does to the song's position, after the loader's
// unpacking (a row may copy an earlier one).
struct amf_row_t {
    uint8_t effect[3];
    uint8_t param[3];
    uint8_t fxcnt;
};

struct amf_track_t {
    bool escapes[amf_rows]; // a pattern jump past the last order
    bool breaks[amf_rows];  // a pattern break
};

// AMF_UnpackTrack: false where the loader fails (MikMod refuses the file).
bool amf_unpack(tracker_reader_t &r, unsigned orders, amf_track_t *out)
{
    uint8_t size[3];
    if (!tracker_read(r, size, 3))
        return false;
    uint32_t triplets = tracker_le16(size) | uint32_t{size[2]} << 16;
    amf_row_t rows[amf_rows] = {};
    for (uint32_t left = triplets; left > 0; left--) {
        uint8_t t[3];
        if (!tracker_read(r, t, 3))
            return false;
        unsigned row = t[0], cmd = t[1];
        int arg = static_cast<int8_t>(t[2]);
        if (left == 1 && row == 0xFF && cmd == 0xFF && arg == -1)
            break;
        if (row >= amf_rows)
            return false;
        if (cmd < 0x7F || cmd == 0x80 || cmd == 0x83 || cmd == 0xFF)
            continue; // notes, instruments and volumes
        if (cmd == 0x7F) {
            if (arg < 0 && static_cast<int>(row) + arg >= 0)
                rows[row] = rows[row + arg];
            continue;
        }
        amf_row_t &at = rows[row];
        if (at.fxcnt >= 3 || cmd > 0x97)
            return false;
        at.effect[at.fxcnt] = static_cast<uint8_t>(cmd & 0x7F);
        at.param[at.fxcnt] = t[2];
        at.fxcnt++;
    }
    for (unsigned row = 0; row < amf_rows; row++) {
        out->escapes[row] = out->breaks[row] = false;
        for (unsigned k = 0; k < rows[row].fxcnt; k++) {
            if (rows[row].effect[k] == 0x0D && rows[row].param[k] >= orders)
                out->escapes[row] = true;
            if (rows[row].effect[k] == 0x0C)
                out->breaks[row] = true;
        }
    }
    return true;
}

// AMF_Load up to its tracks; a file the loader refuses passes.
bool amf_check(tracker_reader_t &r, char *why, size_t why_size)
{
    uint8_t h[41];
    if (!tracker_read(r, h, sizeof h))
        return true;
    unsigned version = h[3], samples = h[36], orders = h[37], tracks = tracker_le16(h + 38), channels = h[40];
    if (channels == 0 || channels > (version >= 12 ? 32u : 16u))
        return true;
    if (!tracker_skip(r, (version >= 13 ? 32 : 16) + (version >= 13 ? 2 : 0)))
        return true;
    std::vector<uint16_t> patterns(size_t{orders} * channels);
    for (unsigned o = 0; o < orders; o++) {
        if (version >= 14 && !tracker_skip(r, 2))
            return true;
        for (unsigned c = 0; c < channels; c++) {
            uint8_t w[2];
            if (!tracker_read(r, w, 2))
                return true;
            patterns[size_t{o} * channels + c] = static_cast<uint16_t>(tracker_le16(w));
        }
    }
    if (!tracker_skip(r, uint64_t{samples} * 65))
        return true;
    std::vector<uint16_t> remap(size_t{tracks} + 1, 0);
    unsigned real = 0;
    for (unsigned t = 1; t <= tracks; t++) {
        uint8_t w[2];
        if (!tracker_read(r, w, 2))
            return true;
        remap[t] = static_cast<uint16_t>(tracker_le16(w));
        if (remap[t] > real)
            real = remap[t];
    }
    if (real > tracks)
        return true;
    std::vector<amf_track_t> unpacked(real);
    for (unsigned t = 0; t < real; t++)
        if (!amf_unpack(r, orders, &unpacked[t]))
            return true;
    for (unsigned o = 0; o < orders; o++)
        for (unsigned row = 0; row < amf_rows; row++) {
            bool escapes = false, breaks = false;
            for (unsigned c = 0; c < channels; c++) {
                unsigned p = patterns[size_t{o} * channels + c];
                if (p == 0 || p > tracks || remap[p] == 0)
                    continue; // no track, or the empty one
                const amf_track_t &track = unpacked[remap[p] - 1];
                escapes |= track.escapes[row];
                breaks |= track.breaks[row];
            }
            if (escapes && breaks) {
                snprintf(why, why_size,
                         "row %u of the AMF pattern at order %u jumps past the last order and breaks the "
                         "pattern, which MikMod mishandles",
                         row, o);
                return false;
            }
        }
    return true;
}

// --- AMF (ASYLUM) -----------------------------------------------------------------

constexpr char asy_magic[] = "ASYLUM Music Format V1.0";
constexpr uint64_t asy_patterns_at = 0xA66; // after 64 sample headers of 37 bytes
constexpr size_t asy_pattern_bytes = 64 * 8 * 4; // 64 rows of 8 channels
constexpr unsigned asy_periods = 96;             // ConvertNote's period table
constexpr unsigned uni_opcodes = 62;             // UNI_LAST, the player's table of effects

// Effects ConvertNote passes on unchecked as UNI_PTEFFECT0 + effect that land
// on opcodes without an operand (key off, the OctaMED retriggers): the player
// takes the parameter MikMod stored after them for the next opcode.
bool asy_operandless(unsigned effect) { return effect == 0x19 || (effect >= 0x37 && effect <= 0x39); }

// ASY_Load: the order list and every pattern, which the loader converts
// whether or not the song plays it; a file the loader refuses passes.
bool asy_check(tracker_reader_t &r, char *why, size_t why_size)
{
    uint8_t h[0x126];
    if (r.size <= asy_patterns_at || !tracker_read(r, h, sizeof h))
        return true; // the loader refuses a file that ends with the sample headers
    unsigned patterns = h[0x23], orders = h[0x24];
    const uint8_t *positions = h + 0x26;
    if (patterns == 0 || orders == 0)
        return true;
    std::vector<bool> played(patterns, false);
    for (unsigned o = 0; o < orders; o++) {
        // Pattern `patterns` has no tracks; past it the player reads past its tables.
        if (positions[o] > patterns)
            return tracker_refuse_order("ASYLUM", o, positions[o], patterns, why, why_size);
        if (positions[o] < patterns)
            played[positions[o]] = true;
    }
    if (r.size - asy_patterns_at < uint64_t{patterns} * asy_pattern_bytes) {
        snprintf(why, why_size,
                 "the ASYLUM patterns are cut short at byte %llu, and MikMod reads what is missing as notes "
                 "past the end of its period table",
                 static_cast<unsigned long long>(r.size));
        return false;
    }
    if (!tracker_skip(r, asy_patterns_at - r.at))
        return true;
    std::vector<uint8_t> pattern(asy_pattern_bytes);
    for (unsigned p = 0; p < patterns; p++) {
        if (!tracker_read(r, pattern.data(), pattern.size()))
            return true;
        for (size_t cell = 0; cell < 64 * 8; cell++) {
            const uint8_t *c = &pattern[cell * 4];
            unsigned row = static_cast<unsigned>(cell / 8), channel = static_cast<unsigned>(cell % 8);
            if (c[0] >= asy_periods) {
                snprintf(why, why_size,
                         "row %u, channel %u of the ASYLUM pattern %u has note %u, past the end of MikMod's "
                         "period table",
                         row, channel, p, c[0]);
                return false;
            }
            if (played[p] && asy_operandless(c[2]) && c[3] >= uni_opcodes) {
                snprintf(why, why_size,
                         "row %u, channel %u of the ASYLUM pattern %u has effect 0x%02X with parameter %u, "
                         "which MikMod's player runs as an effect past the end of its table",
                         row, channel, p, c[2], c[3]);
                return false;
            }
        }
    }
    return true;
}

// A channel's panning, which the player takes unclamped for the mixer:
// past PAN_RIGHT (255) the mixer's volumes for the left side turn negative
// and their products overflow.
bool refuse_panning(const char *format, unsigned channel, unsigned pan, char *why, size_t why_size)
{
    snprintf(why, why_size,
             "channel %u of the %s module pans to %u, past the 255 of MikMod's mixer (it mixes the left side "
             "negative, and its volumes can overflow)",
             channel, format, pan);
    return false;
}

// --- FAR, GDM, MED, OKT, STX and ULT: their orders ---------------------------------

// FAR_Test.
bool far_is(const uint8_t *h, size_t n) { return n >= 47 && memcmp(h, "FAR\xFE", 4) == 0 && memcmp(h + 44, "\r\n\x1A", 3) == 0; }

// FAR_Load: the song length's orders up to 0xFF, of the patterns up to the
// last one with a size.
bool far_check(tracker_reader_t &r, char *why, size_t why_size)
{
    uint8_t h[98];
    if (!tracker_seek(r, 0) || !tracker_read(r, h, sizeof h) || !tracker_skip(r, tracker_le16(h + 96)) ||
        r.at >= r.size)
        return true;
    for (unsigned c = 0; c < 16; c++)
        if (h[76 + c] > 15)
            return refuse_panning("FAR", c, h[76 + c] << 4, why, why_size);
    uint8_t h2[256 + 3 + 512];
    if (!tracker_read(r, h2, sizeof h2))
        return true;
    unsigned patterns = 0, songlen = h2[257];
    for (unsigned p = 0; p < 256; p++)
        if (tracker_le16(h2 + 259 + p * 2))
            patterns = p + 1;
    for (unsigned o = 0; o < songlen && h2[o] != 0xFF; o++)
        if (h2[o] > patterns)
            return tracker_refuse_order("FAR", o, h2[o], patterns, why, why_size);
    return true;
}

// GDM_Test.
bool gdm_is(const uint8_t *h, size_t n) { return n >= 75 && memcmp(h, "GDM\xFE", 4) == 0 && memcmp(h + 71, "GMFS", 4) == 0; }

// GDM_Load: the order list where the header puts it; 254 is skipped, 255
// ends the song.
bool gdm_check(tracker_reader_t &r, const uint8_t *h, char *why, size_t why_size)
{
    unsigned count = h[122] + 1u, patterns = h[127] + 1u;
    uint8_t orders[256];
    if (h[122] == 255 || !tracker_seek(r, tracker_le32(h + 118)) || !tracker_read(r, orders, count) || r.at >= r.size)
        return true;
    for (unsigned o = 0; o < count; o++)
        if (orders[o] < 254 && orders[o] > patterns)
            return tracker_refuse_order("GDM", o, orders[o], patterns, why, why_size);
    // 16 is surround and 255 an unused channel; the loader takes the rest times 8.
    for (unsigned c = 0; c < 32; c++) {
        unsigned pan = h[81 + c];
        if (pan >= 32 && pan != 255)
            return refuse_panning("GDM", c, pan << 3, why, why_size);
    }
    return true;
}

// MED_Load (MMD0 and MMD1): the play sequence of the song's blocks.
bool med_check(tracker_reader_t &r, const uint8_t *h, char *why, size_t why_size)
{
    uint8_t song[788];
    if (!tracker_seek(r, be32(h + 8)) || !tracker_read(r, song, sizeof song) || r.at >= r.size)
        return true;
    unsigned blocks = be16(song + 504), songlen = be16(song + 506);
    if (blocks > 255 || songlen > 256)
        return true;
    for (unsigned o = 0; o < songlen; o++)
        if (song[508 + o] > blocks)
            return tracker_refuse_order("MED", o, song[508 + o], blocks, why, why_size);
    return true;
}

// OKT_Load: chunks from byte 8 on, each followed to its end (the loader
// adds the size as a 32-bit number); SLEN gives the patterns, PLEN the
// orders and PATT them (128 at most).
bool okt_check(tracker_reader_t &r, char *why, size_t why_size)
{
    int patterns = -1, orders = -1;
    uint8_t list[128];
    bool listed = false;
    for (uint64_t at = 8;;) {
        uint8_t c[8];
        if (!tracker_seek(r, at) || !tracker_read(r, c, sizeof c) || r.at >= r.size)
            break;
        uint32_t end = static_cast<uint32_t>(r.at + be32(c + 4));
        if (end < r.at) {
            snprintf(why, why_size,
                     "the size of the OKT chunk at byte %llu leads back into the file, which MikMod's loader "
                     "follows back (round for ever, on some files)",
                     static_cast<unsigned long long>(at));
            return false;
        }
        uint8_t w[2];
        if (memcmp(c, "SLEN", 4) == 0 && patterns < 0 && tracker_read(r, w, 2))
            patterns = static_cast<int>(be16(w));
        else if (memcmp(c, "PLEN", 4) == 0 && orders < 0 && tracker_read(r, w, 2))
            orders = static_cast<int>(be16(w));
        else if (memcmp(c, "PATT", 4) == 0 && orders > 0 && !listed) {
            size_t n = orders < 128 ? static_cast<size_t>(orders) : 128;
            if (!tracker_read(r, list, n))
                return true;
            listed = true;
        }
        r.ok = true;
        at = end;
    }
    if (!listed || patterns < 0)
        return true;
    for (int o = 0; o < orders && o < 128; o++)
        if (list[o] > patterns)
            return tracker_refuse_order("OKT", static_cast<unsigned>(o), list[o], static_cast<unsigned>(patterns), why,
                                why_size);
    return true;
}

// STX_Test.
bool stx_is(const uint8_t *h, size_t n)
{
    if (n < 64 || memcmp(h + 0x3C, "SCRM", 4) != 0)
        return false;
    for (const char *sig : {"!Scream!", "BMOD2STM", "WUZAMOD!"})
        if (memcmp(h + 0x14, sig, 8) == 0)
            return true;
    return false;
}

// STX_Load: orders 5 bytes apart, 32 bytes into the channel paragraph;
// 254 is skipped, 255 ends the song.
bool stx_check(tracker_reader_t &r, const uint8_t *h, char *why, size_t why_size)
{
    unsigned patterns = tracker_le16(h + 48), orders = tracker_le16(h + 52);
    if (r.size <= 64 || orders > 256 || tracker_le16(h + 50) > 256 || patterns > 254)
        return true;
    // The loader takes the first pattern's place for its version.
    if (patterns == 0) {
        snprintf(why, why_size, "the STX module has no pattern, and MikMod's loader reads past its table of them");
        return false;
    }
    if (!tracker_seek(r, uint64_t{tracker_le16(h + 36)} * 16 + 32))
        return true;
    std::vector<uint8_t> list(size_t{orders} * 5);
    if (!tracker_read(r, list.data(), list.size()) || r.at >= r.size)
        return true;
    for (unsigned o = 0; o < orders && list[o * 5] != 255; o++)
        if (list[o * 5] < 254 && list[o * 5] > patterns)
            return tracker_refuse_order("STX", o, list[o * 5], patterns, why, why_size);
    return true;
}

// ULT_Test.
bool ult_is(const uint8_t *h, size_t n) { return n >= 15 && memcmp(h, "MAS_UTrack_V00", 14) == 0 && h[14] >= '1' && h[14] <= '4'; }

// ULT_Load: past the text and the sample headers, 256 orders up to 255,
// then the patterns' count less one.
bool ult_check(tracker_reader_t &r, char *why, size_t why_size)
{
    uint8_t h[48], samples;
    if (!tracker_seek(r, 0) || !tracker_read(r, h, sizeof h))
        return true;
    unsigned version = h[14];
    if (version > '1' && !tracker_skip(r, uint64_t{h[47]} * 32))
        return true;
    if (!tracker_read(r, &samples, 1) || r.at >= r.size)
        return true;
    for (unsigned s = 0; s < samples; s++) {
        uint8_t sh[66];
        if (!tracker_read(r, sh, version >= '4' ? 66 : 64))
            return true;
        // The loader takes the length, and a 16-bit sample's doubled end, in 32-bit signed arithmetic.
        int64_t start = static_cast<int32_t>(tracker_le32(sh + 52)), end = static_cast<int32_t>(tracker_le32(sh + 56));
        int64_t length = end - start, doubled = (sh[61] & 4) ? end + length : 0;
        if (length != static_cast<int32_t>(length) || doubled != static_cast<int32_t>(doubled)) {
            snprintf(why, why_size,
                     "sample %u of the ULT module runs from %lld to %lld, past the 32-bit arithmetic of MikMod's "
                     "loader",
                     s, static_cast<long long>(start), static_cast<long long>(end));
            return false;
        }
    }
    uint8_t orders[258];
    if (!tracker_read(r, orders, sizeof orders))
        return true;
    unsigned patterns = orders[257] + 1u;
    for (unsigned o = 0; o < 256 && orders[o] != 255; o++)
        if (orders[o] > patterns)
            return tracker_refuse_order("ULT", o, orders[o], patterns, why, why_size);
    // From version 3 on, a panning for each channel, times 16.
    uint8_t pans[256];
    unsigned channels = orders[256] + 1u;
    if (version >= '3' && tracker_read(r, pans, channels))
        for (unsigned c = 0; c < channels; c++)
            if (pans[c] > 15)
                return refuse_panning("ULT", c, pans[c] << 4, why, why_size);
    return true;
}

// --- MOD -------------------------------------------------------------------------

// MOD_CheckType: the channels of a signature MikMod's MOD loader takes, or 0.
unsigned mod_channels(const uint8_t *id, bool *trekker)
{
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    *trekker = false;
    if (memcmp(id, "M.K.", 4) == 0 || memcmp(id, "M!K!", 4) == 0)
        return 4;
    if ((memcmp(id, "FLT", 3) == 0 || memcmp(id, "EXO", 3) == 0) && digit(id[3])) {
        *trekker = true;
        return id[3] == '4' || id[3] == '8' ? id[3] - '0' : 0;
    }
    if (memcmp(id, "OKTA", 4) == 0 || memcmp(id, "CD81", 4) == 0)
        return 8;
    if (memcmp(id + 1, "CHN", 3) == 0 && digit(id[0]))
        return id[0] - '0';
    if ((memcmp(id + 2, "CH", 2) == 0 || memcmp(id + 2, "CN", 2) == 0) && digit(id[0]) && digit(id[1]))
        return (id[0] - '0') * 10u + (id[1] - '0');
    return 0;
}

// The channels of MikMod's per-channel tables (UF_MAXCHAN): the loader
// takes up to 99 from an xxCH tag, and the player sets each one's panning
// and volume there.
constexpr unsigned mod_max_channels = 64;

// MOD_Load's order list and patterns of 64 rows of 4-byte cells.
bool mod_check(tracker_reader_t &r, const uint8_t *h, unsigned channels, bool trekker, char *why, size_t why_size)
{
    if (channels > mod_max_channels) {
        snprintf(why, why_size, "the MOD has %u channels, past the %u of MikMod's channel tables, which it mishandles",
                 channels, mod_max_channels);
        return false;
    }
    unsigned orders = h[950];
    uint8_t positions[128];
    memcpy(positions, h + 952, sizeof positions);
    bool flt8 = trekker && channels == 8;
    for (uint8_t p : positions)
        if (flt8 && (p & 1)) {
            channels = 4; // a FLT8 with odd patterns is read as FLT4
            flt8 = false;
        }
    if (channels == 0 || orders == 0 || orders > 128)
        return true;
    std::vector<bool> played(256, false);
    for (unsigned o = 0; o < orders; o++)
        played[flt8 ? positions[o] >> 1 : positions[o]] = true;
    const size_t cells = size_t{64} * channels;
    std::vector<uint8_t> pattern(cells * 4);
    tracker_rows_t rows;
    for (unsigned p = 0; p < 256; p++) {
        if (!played[p])
            continue;
        if (!tracker_skip(r, 1084 + uint64_t{p} * pattern.size() - r.at) ||
            !tracker_read(r, pattern.data(), pattern.size()))
            return true; // cut short: the loader refuses it
        rows.start(64);
        for (size_t i = 0; i < cells; i++) {
            // FLT8 stores each pattern as two of four channels.
            size_t row = flt8 ? (i / 4) % 64 : i / channels;
            const uint8_t *c = &pattern[i * 4];
            rows.effect(row, c[2] & 0x0F, c[3], orders);
        }
        size_t row = rows.mishandled();
        if (row != SIZE_MAX)
            return tracker_refuse_pattern("MOD", row, p, why, why_size);
    }
    return true;
}

// --- MTM -------------------------------------------------------------------------

constexpr unsigned mtm_channels = 32;  // the loader's pattern table holds 32 tracks
constexpr unsigned mtm_finetunes = 16; // and its table of sample rates 16 finetunes

// MTM_Load: tracks of 64 rows of 3-byte cells, and patterns of 32 track
// numbers (0 the empty track).
bool mtm_check(tracker_reader_t &r, char *why, size_t why_size)
{
    uint8_t h[66];
    if (!tracker_read(r, h, sizeof h))
        return true;
    unsigned tracks = tracker_le16(h + 24), patterns = h[26] + 1u, orders = h[27] + 1u, samples = h[30],
             channels = h[33];
    // The loader reads the samples' headers before it looks at the rest.
    for (unsigned s = 0; s < samples; s++) {
        uint8_t sample[37];
        if (!tracker_read(r, sample, sizeof sample))
            return true;
        if (sample[34] >= mtm_finetunes) {
            snprintf(why, why_size,
                     "MTM sample %u has a finetune of %u, past the %u of MikMod's table, which it mishandles", s + 1,
                     sample[34], mtm_finetunes);
            return false;
        }
    }
    if (channels == 0 || tracks == 0xFFFF)
        return true;
    if (channels > mtm_channels) {
        snprintf(why, why_size, "the MTM has %u channels, past the %u of MikMod's pattern table, which it mishandles",
                 channels, mtm_channels);
        return false;
    }
    // The loader takes each channel's panning times 16.
    for (unsigned c = 0; c < channels; c++)
        if (h[34 + c] > 15)
            return refuse_panning("MTM", c, h[34 + c] << 4, why, why_size);
    uint8_t positions[256];
    if (!tracker_read(r, positions, orders > 128 ? orders : 128))
        return true;
    // Orders up to one past the last pattern stay in the player's tables.
    for (unsigned o = 0; o < orders; o++)
        if (positions[o] > patterns) {
            snprintf(why, why_size,
                     "order %u of the MTM plays pattern %u, past the last one (%u), which MikMod mishandles", o,
                     positions[o], patterns - 1);
            return false;
        }
    // What each row of each track does to the song's position.
    enum move_t : uint8_t { ROW_PLAYS, ROW_ESCAPES, ROW_BREAKS, ROW_BREAKS_LATER };
    std::vector<move_t> moves((size_t{tracks} + 1) * 64, ROW_PLAYS);
    for (unsigned t = 1; t <= tracks; t++) {
        uint8_t cells[64 * 3];
        if (!tracker_read(r, cells, sizeof cells))
            return true;
        for (unsigned row = 0; row < 64; row++) {
            unsigned effect = cells[row * 3 + 1] & 0x0F, param = cells[row * 3 + 2];
            move_t &move = moves[size_t{t} * 64 + row];
            if (effect == 0x0B && param >= orders)
                move = ROW_ESCAPES;
            if (effect == 0x0D)
                move = param ? ROW_BREAKS_LATER : ROW_BREAKS;
        }
    }
    // DoPTEffectB follows a jump unless it is in the last order and no
    // break to a later row came before it; DoPTEffectD then reads the order
    // and row tables at the position jumped to.
    std::vector<bool> inside(256, false), last(256, false);
    for (unsigned o = 0; o + 1 < orders; o++)
        inside[positions[o]] = true;
    last[positions[orders - 1]] = true;
    for (unsigned p = 0; p < patterns; p++) {
        uint8_t table[mtm_channels * 2];
        // A table cut short reads as tracks that do not exist.
        memset(table, 0xFF, sizeof table);
        uint64_t left = r.size - r.at;
        if (!tracker_read(r, table, left < sizeof table ? left : sizeof table))
            return true;
        if (!inside[p] && !last[p])
            continue;
        for (unsigned row = 0; row < 64; row++) {
            bool later = false, jumped = false;
            for (unsigned c = 0; c < channels; c++) {
                unsigned t = tracker_le16(table + 2 * c);
                move_t move = t <= tracks ? moves[size_t{t} * 64 + row] : ROW_PLAYS;
                if (move == ROW_ESCAPES && (inside[p] || later))
                    jumped = true;
                else if (move == ROW_BREAKS || move == ROW_BREAKS_LATER) {
                    if (jumped)
                        return tracker_refuse_pattern("MTM", row, p, why, why_size);
                    later |= move == ROW_BREAKS_LATER;
                }
            }
        }
    }
    return true;
}

} // namespace

bool tracker_check(FILE *f, uint64_t size, int rate, char *why, size_t why_size)
{
    // SDL_mixer hands MikMod the output's rate in md_mixfreq, 16 bits: from
    // 65536 Hz on it mixes at the rate less a multiple of that (a tick of 0
    // frames at 65536, where its mixer never returns), too fast and too high.
    if (rate > 65535) {
        snprintf(why, why_size,
                 "MikMod holds the output's rate in 16 bits, and at %d Hz would mix modules at %d Hz", rate,
                 rate & 0xFFFF);
        return false;
    }
    tracker_reader_t r{f, size, 0, fseeko(f, 0, SEEK_SET) == 0};
    uint8_t id[4];
    if (!tracker_read(r, id, 4) || fseeko(f, 0, SEEK_SET) != 0)
        return true;
    r.at = 0;
    // AMF_Test: MikMod tries loaders in turn, and no earlier one takes "AMF".
    if (memcmp(id, "AMF", 3) == 0 && id[3] >= 10 && id[3] <= 14)
        return amf_check(r, why, why_size);
    if (memcmp(id, "ASYL", 4) == 0) {
        char magic[sizeof asy_magic - 1];
        bool asylum = tracker_read(r, reinterpret_cast<uint8_t *>(magic), sizeof magic) &&
                      memcmp(magic, asy_magic, sizeof magic) == 0;
        if (fseeko(f, 0, SEEK_SET) != 0)
            return true;
        r = tracker_reader_t{f, size, 0, true};
        if (asylum)
            return asy_check(r, why, why_size);
    }
    if (size >= 60 && memcmp(id, "Exte", 4) == 0) {
        uint8_t sig[17];
        if (tracker_read(r, sig, sizeof sig) && memcmp(sig, "Extended Module: ", 17) == 0 &&
            fseeko(f, 0, SEEK_SET) == 0) {
            r.at = 0;
            return xm_check(r, rate, why, why_size);
        }
        return true;
    }
    // The rest in the order MikMod tries its loaders.
    uint8_t h[1084] = {};
    size_t head = size < sizeof h ? static_cast<size_t>(size) : sizeof h;
    if (!tracker_read(r, h, head))
        return true;
    if (far_is(h, head))
        return far_check(r, why, why_size);
    if (gdm_is(h, head))
        return gdm_check(r, h, why, why_size);
    if (memcmp(id, "IMPM", 4) == 0) {
        if (!tracker_seek(r, 0))
            return true;
        return it_check(r, rate, why, why_size);
    }
    if (head >= 832 && imf_is(h) && !imf_taken_before(id)) {
        if (!tracker_seek(r, 832))
            return true;
        return imf_check(r, h, rate, why, why_size);
    }
    bool trekker;
    if (head == sizeof h) {
        unsigned channels = mod_channels(h + 1080, &trekker);
        if (channels)
            return mod_check(r, h, channels, trekker, why, why_size);
    }
    if (head >= 52 && (memcmp(h, "MMD0", 4) == 0 || memcmp(h, "MMD1", 4) == 0))
        return med_check(r, h, why, why_size);
    // MikMod's MOD and MED loaders come before its MTM loader.
    if (memcmp(id, "MTM", 3) == 0 && fseeko(f, 0, SEEK_SET) == 0) {
        r = tracker_reader_t{f, size, 0, true};
        return mtm_check(r, why, why_size);
    }
    if (head >= 8 && memcmp(h, "OKTASONG", 8) == 0)
        return okt_check(r, why, why_size);
    if (stx_is(h, head))
        return stx_check(r, h, why, why_size);
    if (ult_is(h, head))
        return ult_check(r, why, why_size);
    return true;
}
