// Module files walked as MikMod's loaders read them, to refuse what its
// player mishandles.
#include "tracker.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Sequential reads of the open file, as MikMod's loaders do them.
struct reader_t {
    FILE *f;
    uint64_t size;
    uint64_t at;
    bool ok;
};

bool read_bytes(reader_t &r, uint8_t *out, size_t n)
{
    if (!r.ok || n > r.size - r.at || (n && fread(out, 1, n, r.f) != n))
        return r.ok = false;
    r.at += n;
    return true;
}

bool skip_bytes(reader_t &r, uint64_t n)
{
    if (!r.ok || n > r.size - r.at || fseeko(r.f, static_cast<off_t>(r.at + n), SEEK_SET) != 0)
        return r.ok = false;
    r.at += n;
    return true;
}

// To `at` from the start, as the loaders seek; false past the end.
bool seek_to(reader_t &r, uint64_t at)
{
    if (!r.ok || at > r.size || fseeko(r.f, static_cast<off_t>(at), SEEK_SET) != 0)
        return r.ok = false;
    r.at = at;
    return true;
}

uint32_t le16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }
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
bool amf_unpack(reader_t &r, unsigned orders, amf_track_t *out)
{
    uint8_t size[3];
    if (!read_bytes(r, size, 3))
        return false;
    uint32_t triplets = le16(size) | uint32_t{size[2]} << 16;
    amf_row_t rows[amf_rows] = {};
    for (uint32_t left = triplets; left > 0; left--) {
        uint8_t t[3];
        if (!read_bytes(r, t, 3))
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
bool amf_check(reader_t &r, char *why, size_t why_size)
{
    uint8_t h[41];
    if (!read_bytes(r, h, sizeof h))
        return true;
    unsigned version = h[3], samples = h[36], orders = h[37], tracks = le16(h + 38), channels = h[40];
    if (channels == 0 || channels > (version >= 12 ? 32u : 16u))
        return true;
    if (!skip_bytes(r, (version >= 13 ? 32 : 16) + (version >= 13 ? 2 : 0)))
        return true;
    std::vector<uint16_t> patterns(size_t{orders} * channels);
    for (unsigned o = 0; o < orders; o++) {
        if (version >= 14 && !skip_bytes(r, 2))
            return true;
        for (unsigned c = 0; c < channels; c++) {
            uint8_t w[2];
            if (!read_bytes(r, w, 2))
                return true;
            patterns[size_t{o} * channels + c] = static_cast<uint16_t>(le16(w));
        }
    }
    if (!skip_bytes(r, uint64_t{samples} * 65))
        return true;
    std::vector<uint16_t> remap(size_t{tracks} + 1, 0);
    unsigned real = 0;
    for (unsigned t = 1; t <= tracks; t++) {
        uint8_t w[2];
        if (!read_bytes(r, w, 2))
            return true;
        remap[t] = static_cast<uint16_t>(le16(w));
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

// --- orders --------------------------------------------------------------------------

// The player looks a played order's pattern up in its tables unchecked. The
// loaders make one more pattern than the module has (no tracks: it plays
// as silence), so only an order past that one reads past them. The 669
// and STM loaders end the song at such an order; the DSMI AMF loader makes
// its orders itself.
bool refuse_order(const char *format, unsigned order, unsigned pattern, unsigned patterns, char *why,
                  size_t why_size)
{
    snprintf(why, why_size,
             "order %u of the %s module plays pattern %u of %u, past the end of MikMod's pattern tables", order,
             format, pattern, patterns);
    return false;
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
bool asy_check(reader_t &r, char *why, size_t why_size)
{
    uint8_t h[0x126];
    if (r.size <= asy_patterns_at || !read_bytes(r, h, sizeof h))
        return true; // the loader refuses a file that ends with the sample headers
    unsigned patterns = h[0x23], orders = h[0x24];
    const uint8_t *positions = h + 0x26;
    if (patterns == 0 || orders == 0)
        return true;
    std::vector<bool> played(patterns, false);
    for (unsigned o = 0; o < orders; o++) {
        // Pattern `patterns` has no tracks; past it the player reads past its tables.
        if (positions[o] > patterns)
            return refuse_order("ASYLUM", o, positions[o], patterns, why, why_size);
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
    if (!skip_bytes(r, asy_patterns_at - r.at))
        return true;
    std::vector<uint8_t> pattern(asy_pattern_bytes);
    for (unsigned p = 0; p < patterns; p++) {
        if (!read_bytes(r, pattern.data(), pattern.size()))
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

// --- IMF --------------------------------------------------------------------------

constexpr uint64_t imf_instrument_bytes = 384, imf_sample_bytes = 64;
// The highest rate speed_to_finetune finds a note for (lintab[0] << 2, at a
// period of 0); it searches on for ever for a higher one. It drops the top
// bit of the rate first.
constexpr uint32_t imf_linear_rate_max = 2140928;

uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

// IMF_Test.
bool imf_is(const uint8_t *h)
{
    if (memcmp(h + 0x3C, "IM10", 4) != 0 || le16(h + 32) > 256 || le16(h + 34) > 256 || le16(h + 36) > 256)
        return false;
    bool any = false;
    for (int c = 0; c < 32; c++) {
        uint8_t status = h[64 + c * 16 + 15];
        if (status > 2)
            return false;
        any |= status != 2;
    }
    return any;
}

bool imf_cut_instrument(unsigned instrument, char *why, size_t why_size)
{
    snprintf(why, why_size,
             "the header of the IMF instrument %u is cut short, which MikMod's loader reads uninitialised",
             instrument);
    return false;
}

bool imf_cut_sample(unsigned sample, unsigned instrument, char *why, size_t why_size)
{
    snprintf(why, why_size,
             "the header of sample %u of the IMF instrument %u is cut short, which MikMod's loader reads past the "
             "end of the file",
             sample, instrument);
    return false;
}

// Whether a loader MikMod tries before the IMF one may take the file: 669,
// DSM, FAR, GDM and IT by their signatures (AMF is told apart before).
bool imf_taken_before(const uint8_t *id)
{
    return memcmp(id, "if", 2) == 0 || memcmp(id, "JN", 2) == 0 || memcmp(id, "RIFF", 4) == 0 ||
           memcmp(id, "FAR\xFE", 4) == 0 || memcmp(id, "GDM\xFE", 4) == 0 || memcmp(id, "IMPM", 4) == 0;
}

// IMF_Load past the header (read by the caller): patterns by their sizes,
// then the instrument and sample headers; a file the loader refuses passes.
bool imf_check(reader_t &r, const uint8_t *h, char *why, size_t why_size)
{
    unsigned orders = le16(h + 32), patterns = le16(h + 34), instruments = le16(h + 36);
    bool linear = le16(h + 38) & 1;
    if (r.size <= 832 || !skip_bytes(r, 832 - r.at))
        return true;
    unsigned positions = 0;
    for (unsigned o = 0; o < orders; o++)
        positions += h[576 + o] != 0xFF;
    if (positions == 0)
        return true;
    for (unsigned o = 0; o < orders; o++)
        if (h[576 + o] != 0xFF && h[576 + o] > patterns)
            return refuse_order("IMF", o, h[576 + o], patterns, why, why_size);
    for (unsigned p = 0; p < patterns; p++) {
        uint8_t ph[4];
        if (!read_bytes(r, ph, sizeof ph))
            return true;
        unsigned size = le16(ph), rows = le16(ph + 2);
        // The loader refuses a pattern that does not fill its size exactly.
        if (rows > 256 || size < 4 || !skip_bytes(r, size - 4))
            return true;
    }
    unsigned samples = 0, old_samples = 0, fast = UINT32_MAX;
    uint32_t fast_rate = 0;
    for (unsigned i = 0; i < instruments; i++) {
        uint8_t ih[imf_instrument_bytes];
        // The loader takes a short read for the name and the signature before it sees the end.
        if (!read_bytes(r, ih, sizeof ih))
            return imf_cut_instrument(i, why, why_size);
        unsigned numsmp = le16(ih + 378);
        const uint8_t *id = ih + 380;
        if ((memcmp(id, "II10", 4) != 0 && old_samples && memcmp(id, "\0\0\0\0", 4) != 0) || numsmp > 16 ||
            ih[352] > 16 || ih[360] > 16 || ih[368] > 16 || r.at >= r.size)
            return true;
        old_samples = numsmp;
        // The player takes a volume envelope's values up to 256 (from 0); the loader copies them.
        if ((ih[356] & 1) && ih[352] >= 2)
            for (unsigned k = 0; k < ih[352]; k++) {
                int value = static_cast<int16_t>(le16(ih + 160 + 4 * k + 2));
                if (value < 0 || value > 256) {
                    snprintf(why, why_size,
                             "point %u of the volume envelope of the IMF instrument %u is %d, outside the 0 to 256 "
                             "that MikMod's player mixes (its volumes overflow)",
                             k, i, value);
                    return false;
                }
            }
        for (unsigned s = 0; s < numsmp; s++, samples++) {
            uint8_t sh[imf_sample_bytes];
            if (!read_bytes(r, sh, sizeof sh))
                return imf_cut_sample(s, i, why, why_size);
            if ((memcmp(sh + 60, "IS10", 4) != 0 && memcmp(sh + 60, "IW10", 4) != 0) || r.at >= r.size)
                return true;
            uint32_t rate = le32(sh + 28);
            if (linear && (rate & 0x7FFFFFFF) > imf_linear_rate_max && fast == UINT32_MAX) {
                fast = samples;
                fast_rate = rate;
            }
            // Sample data may run past the end; a header after it is cut.
            uint64_t length = le32(sh + 16);
            r.at += length < r.size - r.at ? length : r.size - r.at;
            if (fseeko(r.f, static_cast<off_t>(r.at), SEEK_SET) != 0)
                return true;
        }
    }
    if (samples == 0 || fast == UINT32_MAX)
        return true;
    snprintf(why, why_size,
             "sample %u of the IMF module has a rate of %lu Hz, above the %lu Hz that MikMod's loader can "
             "convert for linear slides (it never finishes)",
             fast, static_cast<unsigned long>(fast_rate), static_cast<unsigned long>(imf_linear_rate_max));
    return false;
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
bool far_check(reader_t &r, char *why, size_t why_size)
{
    uint8_t h[98];
    if (!seek_to(r, 0) || !read_bytes(r, h, sizeof h) || !skip_bytes(r, le16(h + 96)) || r.at >= r.size)
        return true;
    for (unsigned c = 0; c < 16; c++)
        if (h[76 + c] > 15)
            return refuse_panning("FAR", c, h[76 + c] << 4, why, why_size);
    uint8_t h2[256 + 3 + 512];
    if (!read_bytes(r, h2, sizeof h2))
        return true;
    unsigned patterns = 0, songlen = h2[257];
    for (unsigned p = 0; p < 256; p++)
        if (le16(h2 + 259 + p * 2))
            patterns = p + 1;
    for (unsigned o = 0; o < songlen && h2[o] != 0xFF; o++)
        if (h2[o] > patterns)
            return refuse_order("FAR", o, h2[o], patterns, why, why_size);
    return true;
}

// GDM_Test.
bool gdm_is(const uint8_t *h, size_t n) { return n >= 75 && memcmp(h, "GDM\xFE", 4) == 0 && memcmp(h + 71, "GMFS", 4) == 0; }

// GDM_Load: the order list where the header puts it; 254 is skipped, 255
// ends the song.
bool gdm_check(reader_t &r, const uint8_t *h, char *why, size_t why_size)
{
    unsigned count = h[122] + 1u, patterns = h[127] + 1u;
    uint8_t orders[256];
    if (h[122] == 255 || !seek_to(r, le32(h + 118)) || !read_bytes(r, orders, count) || r.at >= r.size)
        return true;
    for (unsigned o = 0; o < count; o++)
        if (orders[o] < 254 && orders[o] > patterns)
            return refuse_order("GDM", o, orders[o], patterns, why, why_size);
    // 16 is surround and 255 an unused channel; the loader takes the rest times 8.
    for (unsigned c = 0; c < 32; c++) {
        unsigned pan = h[81 + c];
        if (pan >= 32 && pan != 255)
            return refuse_panning("GDM", c, pan << 3, why, why_size);
    }
    return true;
}

// MED_Load (MMD0 and MMD1): the play sequence of the song's blocks.
bool med_check(reader_t &r, const uint8_t *h, char *why, size_t why_size)
{
    uint8_t song[788];
    if (!seek_to(r, be32(h + 8)) || !read_bytes(r, song, sizeof song) || r.at >= r.size)
        return true;
    unsigned blocks = be16(song + 504), songlen = be16(song + 506);
    if (blocks > 255 || songlen > 256)
        return true;
    for (unsigned o = 0; o < songlen; o++)
        if (song[508 + o] > blocks)
            return refuse_order("MED", o, song[508 + o], blocks, why, why_size);
    return true;
}

// OKT_Load: chunks from byte 8 on, each followed to its end (the loader
// adds the size as a 32-bit number); SLEN gives the patterns, PLEN the
// orders and PATT them (128 at most).
bool okt_check(reader_t &r, char *why, size_t why_size)
{
    int patterns = -1, orders = -1;
    uint8_t list[128];
    bool listed = false;
    for (uint64_t at = 8;;) {
        uint8_t c[8];
        if (!seek_to(r, at) || !read_bytes(r, c, sizeof c) || r.at >= r.size)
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
        if (memcmp(c, "SLEN", 4) == 0 && patterns < 0 && read_bytes(r, w, 2))
            patterns = static_cast<int>(be16(w));
        else if (memcmp(c, "PLEN", 4) == 0 && orders < 0 && read_bytes(r, w, 2))
            orders = static_cast<int>(be16(w));
        else if (memcmp(c, "PATT", 4) == 0 && orders > 0 && !listed) {
            size_t n = orders < 128 ? static_cast<size_t>(orders) : 128;
            if (!read_bytes(r, list, n))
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
            return refuse_order("OKT", static_cast<unsigned>(o), list[o], static_cast<unsigned>(patterns), why,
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
bool stx_check(reader_t &r, const uint8_t *h, char *why, size_t why_size)
{
    unsigned patterns = le16(h + 48), orders = le16(h + 52);
    if (r.size <= 64 || orders > 256 || le16(h + 50) > 256 || patterns > 254)
        return true;
    // The loader takes the first pattern's place for its version.
    if (patterns == 0) {
        snprintf(why, why_size, "the STX module has no pattern, and MikMod's loader reads past its table of them");
        return false;
    }
    if (!seek_to(r, uint64_t{le16(h + 36)} * 16 + 32))
        return true;
    std::vector<uint8_t> list(size_t{orders} * 5);
    if (!read_bytes(r, list.data(), list.size()) || r.at >= r.size)
        return true;
    for (unsigned o = 0; o < orders && list[o * 5] != 255; o++)
        if (list[o * 5] < 254 && list[o * 5] > patterns)
            return refuse_order("STX", o, list[o * 5], patterns, why, why_size);
    return true;
}

// ULT_Test.
bool ult_is(const uint8_t *h, size_t n) { return n >= 15 && memcmp(h, "MAS_UTrack_V00", 14) == 0 && h[14] >= '1' && h[14] <= '4'; }

// ULT_Load: past the text and the sample headers, 256 orders up to 255,
// then the patterns' count less one.
bool ult_check(reader_t &r, char *why, size_t why_size)
{
    uint8_t h[48], samples;
    if (!seek_to(r, 0) || !read_bytes(r, h, sizeof h))
        return true;
    unsigned version = h[14];
    if (version > '1' && !skip_bytes(r, uint64_t{h[47]} * 32))
        return true;
    if (!read_bytes(r, &samples, 1) || r.at >= r.size)
        return true;
    for (unsigned s = 0; s < samples; s++) {
        uint8_t sh[66];
        if (!read_bytes(r, sh, version >= '4' ? 66 : 64))
            return true;
        // The loader takes the length, and a 16-bit sample's doubled end, in 32-bit signed arithmetic.
        int64_t start = static_cast<int32_t>(le32(sh + 52)), end = static_cast<int32_t>(le32(sh + 56));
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
    if (!read_bytes(r, orders, sizeof orders))
        return true;
    unsigned patterns = orders[257] + 1u;
    for (unsigned o = 0; o < 256 && orders[o] != 255; o++)
        if (orders[o] > patterns)
            return refuse_order("ULT", o, orders[o], patterns, why, why_size);
    // From version 3 on, a panning for each channel, times 16.
    uint8_t pans[256];
    unsigned channels = orders[256] + 1u;
    if (version >= '3' && read_bytes(r, pans, channels))
        for (unsigned c = 0; c < channels; c++)
            if (pans[c] > 15)
                return refuse_panning("ULT", c, pans[c] << 4, why, why_size);
    return true;
}

// --- patterns of cells (MOD and XM) --------------------------------------------

// Rows of one pattern that jump past the last order and that break it.
struct pattern_rows_t {
    std::vector<bool> escapes, breaks;
    void start(size_t rows)
    {
        escapes.assign(rows, false);
        breaks.assign(rows, false);
    }
    void effect(size_t row, unsigned effect, unsigned param, unsigned orders)
    {
        if (effect == 0x0B && param >= orders)
            escapes[row] = true;
        if (effect == 0x0D)
            breaks[row] = true;
    }
    // The first row with both, or SIZE_MAX.
    size_t mishandled() const
    {
        for (size_t row = 0; row < escapes.size(); row++)
            if (escapes[row] && breaks[row])
                return row;
        return SIZE_MAX;
    }
};

bool refuse_pattern(const char *format, size_t row, unsigned pattern, char *why, size_t why_size)
{
    snprintf(why, why_size,
             "row %zu of the %s pattern %u jumps past the last order and breaks the pattern, which MikMod "
             "mishandles",
             row, format, pattern);
    return false;
}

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

// MOD_Load's order list and patterns of 64 rows of 4-byte cells.
bool mod_check(reader_t &r, const uint8_t *h, unsigned channels, bool trekker, char *why, size_t why_size)
{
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
    pattern_rows_t rows;
    for (unsigned p = 0; p < 256; p++) {
        if (!played[p])
            continue;
        if (!skip_bytes(r, 1084 + uint64_t{p} * pattern.size() - r.at) || !read_bytes(r, pattern.data(), pattern.size()))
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
            return refuse_pattern("MOD", row, p, why, why_size);
    }
    return true;
}

// --- XM --------------------------------------------------------------------------

constexpr unsigned xm_notes = 96;

// A cell of a played pattern that is not empty.
struct xm_cell_t {
    uint32_t row;
    uint8_t channel;
    uint8_t note;       // 1 to 96, or 0
    uint8_t instrument; // one the module has, or 0
    bool retrig;        // E9x starts the last note again
    uint8_t volume, effect, param;
};

// What the played patterns hold, in their rows' order.
struct xm_song_t {
    std::vector<std::vector<xm_cell_t>> cells; // [pattern]
    std::vector<unsigned> rows;                // [pattern]
    bool repeats = false; // a jump back or a pattern loop plays rows again
    bool loops = false;   // a pattern loop does
    bool linear = false;  // linear frequencies
    unsigned speed = 6;   // ticks per row at the start
};

// XM_Load's sample as the mixer gets it, after VC2_SampleLoad's check of
// the loop.
struct xm_sample_t {
    uint32_t length; // in samples
    uint32_t loop_start, loop_end;
    bool loop, bidi;
    int8_t relnote;
    uint8_t speed;    // finetune + 128
    uint8_t vibrato;  // the instrument's auto-vibrato depth, in periods
};

// XM_Load's instrument as the player sees it.
struct xm_instrument_t {
    uint16_t sample[xm_notes]; // samples.size() or more: none
    uint8_t points[2];         // volume, panning
    bool on[2];
};

enum walk_t { WALK_ON, WALK_UNLOADED, WALK_REFUSED };

// LoadPatterns: jumps past the song with a break in the row, and the cells
// that choose samples.
walk_t xm_patterns(reader_t &r, unsigned version, unsigned channels, unsigned patterns, unsigned instruments,
                   const uint8_t *order_list, unsigned orders, xm_song_t &song, char *why, size_t why_size)
{
    // The last order of each pattern: a jump to it or before comes back.
    std::vector<unsigned> last(256, orders);
    for (unsigned o = 0; o < orders; o++)
        last[order_list[o]] = o;
    std::vector<uint8_t> data;
    pattern_rows_t rows;
    song.cells.assign(patterns, {});
    song.rows.assign(patterns, 0);
    const unsigned header = version == 0x0102 ? 8 : 9;
    for (unsigned p = 0; p < patterns; p++) {
        uint8_t ph[9];
        if (!read_bytes(r, ph, header))
            return WALK_UNLOADED;
        uint64_t size = le16(ph) | uint64_t{le16(ph + 2)} << 16;
        unsigned numrows = version == 0x0102 ? ph[5] + 1u : le16(ph + 5);
        unsigned packed = le16(ph + header - 2);
        if (size < header || ph[4] != 0 || !skip_bytes(r, size - header))
            return WALK_UNLOADED;
        if (numrows == 0)
            continue; // the loader reads no cells, whatever the packed size
        song.rows[p] = numrows;
        data.resize(packed);
        if (!read_bytes(r, data.data(), packed))
            return WALK_UNLOADED;
        if (last[p] == orders)
            continue;
        rows.start(numrows);
        size_t at = 0;
        for (size_t i = 0; i < size_t{numrows} * channels && at < packed; i++) {
            uint8_t cell[5] = {};
            uint8_t flags = data[at];
            if (flags & 0x80) {
                at++;
                for (int k = 0; k < 5; k++)
                    if (flags & (1 << k))
                        cell[k] = at < packed ? data[at++] : 0;
            } else {
                for (int k = 0; k < 5; k++)
                    cell[k] = at < packed ? data[at++] : 0;
            }
            unsigned effect = cell[3], param = cell[4];
            rows.effect(i / channels, effect, param, orders);
            bool loop = effect == 0x0E && param >> 4 == 6 && (param & 0x0F);
            if ((effect == 0x0B && param <= last[p]) || loop)
                song.repeats = true;
            song.loops |= loop;
            xm_cell_t c{static_cast<uint32_t>(i / channels),
                        static_cast<uint8_t>(i % channels),
                        cell[0] <= xm_notes ? cell[0] : uint8_t{0},
                        cell[1] <= instruments ? cell[1] : uint8_t{0},
                        effect == 0x0E && param >> 4 == 9,
                        cell[2],
                        cell[3],
                        cell[4]};
            if (c.note || c.instrument || c.volume || c.effect || c.param)
                song.cells[p].push_back(c);
        }
        size_t row = rows.mishandled();
        if (row != SIZE_MAX) {
            refuse_pattern("XM", row, p, why, why_size);
            return WALK_REFUSED;
        }
    }
    return WALK_ON;
}

// LoadInstruments: the sample each note of each instrument plays, its
// envelopes, and every sample. False where the loader fails.
bool xm_instruments(reader_t &r, unsigned version, std::vector<xm_instrument_t> &instruments,
                    std::vector<xm_sample_t> &all)
{
    // AllocInstruments: note n of instrument t plays sample t.
    for (size_t t = 0; t < instruments.size(); t++) {
        xm_instrument_t &d = instruments[t];
        for (uint16_t &s : d.sample)
            s = static_cast<uint16_t>(t);
        d.points[0] = d.points[1] = 0;
        d.on[0] = d.on[1] = false;
    }
    for (xm_instrument_t &d : instruments) {
        for (uint16_t &s : d.sample)
            s = 0xFFFF;
        uint64_t start = r.at;
        uint8_t ih[29];
        if (!read_bytes(r, ih, 4))
            break;
        uint32_t size = le16(ih) | le16(ih + 2) << 16;
        if (size < 4 || size > r.size - start)
            break; // the loader stops here; the instruments left keep sample t
        if (!read_bytes(r, ih + 4, 25))
            break;
        unsigned samples = le16(ih + 27);
        if (static_cast<int16_t>(size) <= 29)
            continue; // nothing more is read: the next header follows
        uint64_t end = start + size;
        uint8_t ssize[4];
        if (!read_bytes(r, ssize, 4))
            break;
        if (static_cast<int16_t>(samples) <= 0 || samples > xm_notes) {
            if (end < r.at || !skip_bytes(r, end - r.at))
                break;
            continue;
        }
        uint8_t pth[208];
        if (!read_bytes(r, pth, sizeof pth) || (end > r.at && !skip_bytes(r, end - r.at)))
            return false;
        for (unsigned k = 0; k < 2; k++) {
            d.points[k] = pth[192 + k] > 12 ? 12 : pth[192 + k];
            d.on[k] = (pth[200 + k] & 1) && d.points[k] >= 2;
        }
        for (unsigned n = 0; n < xm_notes; n++)
            d.sample[n] = static_cast<uint16_t>(pth[n] + all.size());
        uint64_t data = 0;
        for (unsigned u = 0; u < samples; u++) {
            uint8_t wh[40];
            if (!read_bytes(r, wh, sizeof wh))
                return false;
            uint32_t length = le32(wh), start = le32(wh + 4), end = start + le32(wh + 8);
            data += length;
            if (wh[14] & 0x10)
                length >>= 1, start >>= 1, end >>= 1;
            end = end > length ? length : end;
            bool loop = (wh[14] & 3) && start < end;
            all.push_back(xm_sample_t{length, start, end, loop, loop && (wh[14] & 2), static_cast<int8_t>(wh[16]),
                                      static_cast<uint8_t>(static_cast<int8_t>(wh[13]) + 128), pth[204]});
        }
        if (version > 0x0103 && !skip_bytes(r, data))
            break;
    }
    return !all.empty();
}

bool refuse_envelope(size_t instrument, unsigned channel, unsigned envelope, char *why, size_t why_size)
{
    snprintf(why, why_size,
             "XM instrument %zu has no sample for a note it starts on channel %u after an instrument with a %s "
             "envelope, which MikMod mishandles",
             instrument + 1, channel + 1, envelope ? "panning" : "volume");
    return false;
}

// pt_Notes keeps the channel's sample and envelope flags when a note's
// instrument has no sample for it; pt_UpdateVoices then starts those
// envelopes on that instrument's points, and with none it reads past them.
// The song's rows play in order (SDL_mixer restarts a song with its
// channels cleared), or, where rows play again, in any order.
bool xm_envelopes(const xm_song_t &song, const uint8_t *order_list, unsigned orders, unsigned channels,
                  const std::vector<xm_instrument_t> &instruments, const std::vector<xm_sample_t> &samples, char *why,
                  size_t why_size)
{
    auto none = [&](const xm_instrument_t &d, unsigned note) { return d.sample[note] >= samples.size(); };
    // Whether the envelope stays on with a sample to play.
    auto armed = [&](const xm_instrument_t &d, unsigned note, unsigned k) {
        return d.on[k] && samples[d.sample[note]].length > 0;
    };
    if (!song.repeats) {
        struct channel_t {
            int instrument = -1;
            unsigned note = 0;
            bool played = false, armed[2] = {false, false};
        };
        std::vector<channel_t> state(channels);
        for (unsigned o = 0; o < orders; o++) {
            if (order_list[o] >= song.cells.size())
                continue; // the empty pattern in its place
            for (const xm_cell_t &c : song.cells[order_list[o]]) {
                channel_t &ch = state[c.channel];
                bool starts = c.note || (c.retrig && ch.played);
                if (c.note) {
                    ch.note = c.note - 1u;
                    ch.played = true;
                }
                if (c.instrument)
                    ch.instrument = c.instrument - 1;
                if (ch.instrument < 0) {
                    ch.armed[0] = ch.armed[1] = false; // no instrument: no envelopes
                    continue;
                }
                const xm_instrument_t &d = instruments[ch.instrument];
                if (!none(d, ch.note)) {
                    if (c.note || c.instrument)
                        for (unsigned k = 0; k < 2; k++)
                            ch.armed[k] = armed(d, ch.note, k);
                    continue;
                }
                for (unsigned k = 0; k < 2; k++)
                    if (starts && ch.armed[k] && d.points[k] == 0)
                        return refuse_envelope(ch.instrument, c.channel, k, why, why_size);
            }
        }
        return true;
    }
    // Per channel: which instrument may start which note, and which set
    // the envelopes; a cell with an instrument alone takes the last note.
    struct uses_t {
        std::vector<std::bitset<xm_notes>> with; // [instrument]
        std::bitset<256> chosen;
        std::bitset<xm_notes> bare, all;
        bool retrig = false;
    };
    std::vector<uses_t> uses(channels);
    for (uses_t &u : uses)
        u.with.resize(instruments.size());
    for (const std::vector<xm_cell_t> &cells : song.cells)
        for (const xm_cell_t &c : cells) {
            uses_t &u = uses[c.channel];
            if (c.instrument)
                u.chosen.set(c.instrument - 1u);
            if (c.note) {
                u.all.set(c.note - 1u);
                if (c.instrument)
                    u.with[c.instrument - 1u].set(c.note - 1u);
                else
                    u.bare.set(c.note - 1u);
            }
            u.retrig |= c.retrig;
        }
    for (unsigned channel = 0; channel < channels; channel++) {
        const uses_t &u = uses[channel];
        bool on[2] = {false, false};
        size_t dead[2] = {SIZE_MAX, SIZE_MAX};
        for (size_t t = 0; t < instruments.size(); t++) {
            const xm_instrument_t &d = instruments[t];
            std::bitset<xm_notes> sets = u.with[t], starts = u.with[t];
            if (u.chosen[t]) {
                sets |= u.all;
                sets.set(0); // before the first note
                starts |= u.retrig ? u.all : u.bare;
            }
            if (sets.none() && starts.none())
                continue;
            for (unsigned n = 0; n < xm_notes; n++)
                for (unsigned k = 0; k < 2; k++) {
                    on[k] |= sets[n] && !none(d, n) && armed(d, n, k);
                    if (starts[n] && none(d, n) && d.points[k] == 0 && dead[k] == SIZE_MAX)
                        dead[k] = t;
                }
        }
        for (unsigned k = 0; k < 2; k++)
            if (on[k] && dead[k] != SIZE_MAX)
                return refuse_envelope(dead[k], channel, k, why, why_size);
    }
    return true;
}

// Triton's table of getfrequency: 535232 Hz an octave down over 768
// periods, rounded; one more Hz keeps it at or above every entry.
struct xm_octave_t {
    uint32_t rate[768];
    xm_octave_t()
    {
        for (int i = 0; i < 768; i++)
            rate[i] = static_cast<uint32_t>(535232.0 * exp2(-i / 768.0) + 1.0);
    }
};

// getfrequency: the rate MikMod plays a period at.
uint32_t xm_frequency(bool linear, uint32_t period)
{
    if (!linear)
        return 8363u * 1712u / (period ? period : 1);
    static const xm_octave_t octave;
    uint32_t top = octave.rate[period % 768];
    int shift = static_cast<int>(period / 768) - 2;
    return shift >= 0 ? top >> (shift & 31) : top << -shift;
}

// getlinearperiod of a note with the sample's finetune, kept to 16 bits
// as the player keeps it.
uint16_t xm_period(unsigned note, unsigned speed)
{
    return static_cast<uint16_t>((290 - 2 * static_cast<int>(note)) * 32 - static_cast<int>(speed >> 1));
}

// The channel as MikMod's player keeps its pitch.
struct xm_pitch_t {
    int instrument = -1; // main.i
    int chosen = 0;      // main.sample: the last instrument cell's, a bare note's sample
    int sample = -1;     // the mixer's voice
    int next = -1;       // main.s, which a retrigger or a key-off starts
    uint8_t key = 0, note = 0, speed = 128; // the last note; the sample's note and finetune
    uint16_t period = 0, target = 0;        // tmpperiod, wantedperiod
    uint16_t slide = 0, porta = 0;          // in periods a tick
    uint8_t fine[2] = {}, extra[2] = {}, depth = 0;
    bool lost = false;  // the auto-vibrato piles up under a tone portamento
    bool rises = false; // slides up somewhere in the song
    uint16_t lowest = 0xFFFF;
    uint8_t highest = 0;      // over a walk, for rows that play again
    std::vector<bool> played; // [sample]
};

// The highest rate getfrequency gives a period between `low` and `high`:
// x86 takes its shift of a rate by 32 or more modulo 32, so every octave
// of periods from 26112 on starts high again.
uint32_t xm_highest_rate(bool linear, uint32_t low, uint32_t high)
{
    uint32_t best = xm_frequency(linear, low);
    for (uint32_t octave = 34; linear && octave * 768 <= high; octave++)
        if (octave * 768 > low)
            best = std::max(best, xm_frequency(true, octave * 768));
    return best;
}

// pt_UpdateVoices: the period within 40 to 50000, then the auto-vibrato
// (`times` over, where X1x and X2x leave it in the period). Amiga periods
// are not followed: their highest is octaves down.
uint32_t xm_rate(bool linear, uint32_t low, uint32_t high, uint32_t vibrato, unsigned times)
{
    if (!linear)
        return xm_frequency(false, 40 > vibrato ? 40 - vibrato : 0);
    vibrato *= times;
    uint32_t lo = std::clamp<uint32_t>(low, 40, 50000), hi = std::clamp<uint32_t>(high, 40, 50000) + vibrato;
    return xm_highest_rate(true, lo > vibrato ? lo - vibrato : 0, hi);
}

enum xm_walk_t { XM_WALKED, XM_AGAIN, XM_BARE };

struct xm_walker_t {
    const xm_song_t &song;
    const uint8_t *order_list;
    unsigned orders;
    const std::vector<xm_instrument_t> &instruments;
    const std::vector<xm_sample_t> &samples;
    std::vector<xm_pitch_t> &state;
    std::vector<uint32_t> &top;
    bool again;        // rows play again: every order in turn, no jump or break
    bool offsets = false;
    int bare = -1;     // the channel of a bare note past the samples

    void played(xm_pitch_t &ch, uint32_t low, uint32_t high, unsigned vibratos)
    {
        if (ch.lost)
            low = 0, high = 0xFFFF;
        for (int s : {ch.sample, ch.next})
            if (s >= 0) {
                top[s] = std::max(top[s], xm_rate(song.linear, low, high, samples[s].vibrato, vibratos));
                ch.played[s] = true;
            }
    }

    // One play of the song from the top.
    xm_walk_t walk(unsigned first_speed)
    {
        unsigned speed = first_speed;
        unsigned o = 0, first_row = 0;
        while (o < orders) {
            unsigned pattern = order_list[o], next = o + 1, next_row = 0;
            if (pattern >= song.cells.size()) { // the empty pattern in its place
                o = next;
                first_row = 0;
                continue;
            }
            const std::vector<xm_cell_t> &cells = song.cells[pattern];
            const unsigned rows = song.rows[pattern];
            size_t at = 0;
            while (at < cells.size() && cells[at].row < first_row)
                at++;
            unsigned brk = 0; // mod->patbrk, which E60 sets too
            bool leaves = false;
            for (size_t end = at; at < cells.size() && !leaves; at = end) {
                const unsigned row = cells[at].row;
                unsigned delay = 0;
                while (end < cells.size() && cells[end].row == row)
                    end++;
                for (size_t k = at; k < end; k++) {
                    const xm_cell_t &c = cells[k];
                    if (c.effect == 0x0F && c.param && c.param < 32)
                        speed = c.param;
                    if (c.effect == 0x0E && c.param >> 4 == 0x0E)
                        delay = c.param & 0x0F;
                }
                for (size_t k = at; k < end; k++)
                    if (!cell(cells[k], speed, 1 + delay))
                        return XM_BARE;
                if (again)
                    continue;
                // DoPTEffectB and D in channel order, with SDL_mixer's loop off
                // and the XM flags (no wrap, FT2's quirks).
                int jump = 0; // posjmp
                unsigned to = o;
                for (size_t k = at; k < end; k++) {
                    const xm_cell_t &c = cells[k];
                    if (c.effect == 0x0E && c.param == 0x60)
                        brk = row + 1;
                    if (c.effect == 0x0B) {
                        if (c.param == o && brk == row + 1)
                            continue;
                        if (!brk && (c.param <= o || o + 1 == orders)) {
                            jump = 3;
                        } else {
                            if (c.param <= o)
                                return XM_AGAIN;
                            to = c.param;
                            jump = 2;
                            brk = 0;
                        }
                    } else if (c.effect == 0x0D) {
                        unsigned dat = c.param >> 4 <= 9 && (c.param & 0x0F) <= 9
                                           ? (c.param >> 4) * 10 + (c.param & 0x0F)
                                           : c.param;
                        // Clamped to the rows of the order it is at by then.
                        unsigned at_rows = rows;
                        if (jump == 2)
                            at_rows = to < orders && order_list[to] < song.rows.size() ? song.rows[order_list[to]] : 64;
                        brk = std::min(dat, at_rows);
                        if (!jump)
                            jump = 3;
                    }
                }
                if (jump) {
                    next = jump == 2 ? to : o + 1;
                    leaves = true;
                }
            }
            // The pattern's end or a jump: the next starts at the break's row.
            next_row = rows ? brk % rows : 0;
            o = next;
            first_row = next < orders && order_list[next] < song.rows.size() && next_row >= song.rows[order_list[next]]
                            ? 0
                            : next_row;
        }
        return XM_WALKED;
    }

    // pt_Notes, then the effects of a cell over its row's ticks; false for a
    // bare note on a sample the module does not have.
    bool cell(const xm_cell_t &c, unsigned speed, uint32_t reps)
    {
        xm_pitch_t &ch = state[c.channel];
        const uint32_t ticks = (speed - 1) * reps;
        const bool porta = c.effect == 3 || c.effect == 5 || c.volume >> 4 == 0x0F;
        if (c.instrument)
            ch.instrument = ch.chosen = c.instrument - 1;
        if (c.note)
            ch.key = static_cast<uint8_t>(c.note - 1);
        if (c.note || c.instrument) {
            int s = -1;
            uint8_t note = ch.key;
            if (ch.instrument >= 0) {
                uint16_t n = instruments[ch.instrument].sample[ch.key];
                if (n < samples.size()) {
                    s = n;
                    int shifted = ch.key + samples[n].relnote;
                    note = static_cast<uint8_t>(shifted < 0 ? 0 : shifted);
                }
            } else if (static_cast<size_t>(ch.chosen) < samples.size()) {
                s = ch.chosen; // no instrument since the start: the sample of that number
            } else {
                bare = c.channel;
                return false;
            }
            if (s >= 0) {
                ch.next = s;
                ch.note = note;
                ch.speed = samples[s].speed;
                ch.target = xm_period(note, ch.speed);
                ch.highest = std::max(ch.highest, note);
                if (!porta || !ch.period) { // a tone portamento keeps the period it slides from
                    ch.period = ch.target;
                    if (c.note) {
                        ch.sample = s;
                        ch.lost = false;
                    }
                }
            }
        }
        if (c.effect == 9)
            offsets = true;
        if ((c.effect == 0x0E && c.param >> 4 == 9 && (c.param & 0x0F)) || c.effect == 'R' - 55)
            ch.sample = ch.next >= 0 ? ch.next : ch.sample; // a retrigger starts main.s
        // The lowest and highest period of the row; the full range where it wraps.
        const bool plays = ch.sample >= 0;
        uint32_t low = ch.period, high = ch.period;
        bool vibrato = false;
        unsigned vibratos = 1;
        auto wrap = [&] {
            low = 0;
            high = 0xFFFF;
        };
        auto up = [&](uint32_t by, uint32_t times) {
            uint32_t total = by * times;
            if (total > ch.period)
                wrap();
            low = std::min(low, ch.period - std::min(total, uint32_t{ch.period}));
            ch.period = static_cast<uint16_t>(ch.period - total);
            ch.rises |= total > 0 && plays;
        };
        auto down = [&](uint32_t by, uint32_t times) {
            uint32_t total = ch.period + by * times;
            if (total > 0xFFFF)
                wrap();
            high = std::max(high, std::min<uint32_t>(total, 0xFFFF));
            ch.period = static_cast<uint16_t>(total);
        };
        auto slide_to = [&](uint32_t by) { // DoToneSlide from the clamped period
            uint32_t from = std::clamp<uint32_t>(ch.period, 40, 50000), to = ch.target, moved = by * ticks;
            low = std::min({low, from, to});
            high = std::max({high, from, to});
            ch.period = static_cast<uint16_t>(from > to ? std::max(to, from > moved ? from - moved : 0)
                                                        : std::min<uint32_t>(to, from + moved));
            // pt_EffectsPass1 takes the voice's period back with the
            // auto-vibrato in it; a slower slide lets it pile up.
            if (plays && samples[ch.sample].vibrato && by < samples[ch.sample].vibrato)
                ch.lost = true;
        };
        auto note_period = [&](unsigned note) {
            uint32_t p = xm_period(note, ch.speed);
            low = std::min(low, p);
            high = std::max(high, p);
        };
        const unsigned hi = c.param >> 4, lo = c.param & 0x0F;
        switch (c.volume >> 4) {
        case 0x0A: // the vibrato's speed, and the vibrato
            vibrato = true;
            break;
        case 0x0B:
            if (c.volume & 0x0F)
                ch.depth = c.volume & 0x0F;
            vibrato = true;
            break;
        case 0x0F:
            if (c.volume & 0x0F)
                ch.porta = static_cast<uint16_t>((c.volume & 0x0F) << 6);
            slide_to(ch.porta);
            break;
        default:
            break;
        }
        switch (c.effect) {
        case 0: // arpeggio: the note, or x or y semitones up
            for (unsigned semis : {hi, lo})
                if (semis) {
                    note_period(ch.note + semis);
                    if (again)
                        note_period(ch.highest + semis);
                }
            break;
        case 1:
        case 2:
            if (c.param)
                ch.slide = static_cast<uint16_t>(c.param << 2);
            if (c.effect == 1)
                up(ch.slide, ticks);
            else
                down(ch.slide, ticks);
            break;
        case 3:
        case 5:
            if (c.effect == 3 && c.param)
                ch.porta = static_cast<uint16_t>(c.param << 2);
            slide_to(ch.porta);
            break;
        case 4:
        case 6:
            if (c.effect == 4 && lo)
                ch.depth = static_cast<uint8_t>(lo);
            vibrato = true;
            break;
        case 0x0E:
            if (hi == 1 || hi == 2) {
                uint8_t &by = ch.fine[hi - 1];
                by = lo ? static_cast<uint8_t>(lo) : by;
                hi == 1 ? up(by << 2, reps) : down(by << 2, reps);
            } else if (hi == 5) { // a new finetune
                ch.speed = static_cast<uint8_t>(lo + 128);
                ch.period = xm_period(ch.note, ch.speed);
                note_period(ch.note);
                if (again)
                    note_period(ch.highest);
            }
            break;
        case 'X' - 55:
            if (hi == 1 || hi == 2) {
                uint8_t &by = ch.extra[hi - 1];
                by = lo ? static_cast<uint8_t>(lo) : by;
                hi == 1 ? up(by, reps) : down(by, reps);
                vibratos = 2;
            }
            break;
        default:
            break;
        }
        if (again) // the row may play from any period the channel had
            low = std::min<uint32_t>(low, ch.lowest);
        if (vibrato) { // DoVibrato: up to 255 * depth / 128 periods, times 4
            uint32_t swing = ((255u * ch.depth) >> 7) << 2;
            if (uint32_t{ch.period} + swing > 0xFFFF || (again && ch.lowest < swing))
                wrap();
            low = low > swing ? low - swing : 0;
            high = std::min<uint32_t>(high + swing, 0xFFFF);
        }
        ch.lowest = std::min(ch.lowest, ch.period);
        if (plays || ch.next >= 0)
            played(ch, low, high, vibratos);
        return true;
    }
};

// The highest rate at which each sample plays, in Hz (0: never), and
// whether a sample offset is played; false with the reason for a note
// MikMod plays from past its samples. SDL_mixer plays the song twice, and
// the second time MikMod keeps the channels but their instruments. Where
// rows play again (a jump back, a pattern loop) every order plays in turn
// with its rows from any pitch the channel had, and a channel that slides
// up anywhere reaches the player's highest.
bool xm_top_rates(const xm_song_t &song, const uint8_t *order_list, unsigned orders, unsigned channels,
                  const std::vector<xm_instrument_t> &instruments, const std::vector<xm_sample_t> &samples,
                  std::vector<uint32_t> &top, bool *offsets, char *why, size_t why_size)
{
    std::vector<xm_pitch_t> state;
    bool again = song.loops;
    for (int round = 0;; round++) {
        top.assign(samples.size(), 0);
        std::vector<xm_pitch_t> first = state;
        state.assign(channels, xm_pitch_t{});
        for (unsigned c = 0; c < channels; c++) {
            state[c].played.assign(samples.size(), false);
            if (again && round > 0) { // the extremes of the first round
                state[c].lowest = first[c].lowest;
                state[c].highest = first[c].highest;
            }
        }
        xm_walker_t w{song, order_list, orders, instruments, samples, state, top, again};
        xm_walk_t result = XM_WALKED;
        for (int play = 0; play < 2 && result == XM_WALKED; play++) {
            for (xm_pitch_t &ch : state) {
                if (play && ch.instrument >= 0)
                    ch.chosen = ch.instrument; // main.sample stays the last instrument cell's
                ch.instrument = -1;
                ch.next = -1;
            }
            result = w.walk(song.speed);
        }
        if (result == XM_BARE) {
            snprintf(why, why_size,
                     "a note without an instrument on XM channel %d plays, when the song starts again, sample %d of "
                     "%zu, which MikMod reads past its samples",
                     w.bare + 1, state[w.bare].chosen + 1, samples.size());
            return false;
        }
        if (result == XM_AGAIN && !again) {
            again = true;
            round = -1;
            state.clear();
            continue;
        }
        *offsets = w.offsets;
        if (!again || round == 1)
            break;
    }
    for (const xm_pitch_t &ch : state)
        for (size_t s = 0; again && ch.rises && s < samples.size(); s++)
            if (ch.played[s])
                top[s] = std::max(top[s], xm_rate(song.linear, 0, 0xFFFF, samples[s].vibrato, 1));
    return true;
}

// VC2_WriteSamples steps frequency / (4 * rate) samples a step, in 28-bit
// fractions, and AddChannel takes a loop's length off the position once
// a step: past a loop shorter than a step (or from an offset past its end)
// it mixes on up to a step beyond the loop's end, and a ping-pong loop up
// to a step before its start. The sample's buffer holds 20 more.
bool xm_steps(const std::vector<xm_sample_t> &samples, const std::vector<uint32_t> &top, bool offsets, int rate,
              char *why, size_t why_size)
{
    for (size_t s = 0; s < samples.size(); s++) {
        const xm_sample_t &x = samples[s];
        if (!x.loop || !top[s])
            continue;
        const uint64_t step = (uint64_t{top[s]} << 26) / static_cast<unsigned>(rate);
        const uint32_t loop = x.loop_end - x.loop_start;
        // An offset past the loop's end (a sample's may stay for the next
        // one, unchecked) lands up to a step beyond it too.
        const bool escapes = step >= uint64_t{loop} << 28;
        const uint64_t last = (((uint64_t{x.loop_end} << 28) - 2 + step) >> 28) + 1;
        const bool after = (escapes || offsets) && last >= uint64_t{x.length} + 20;
        const bool before = x.bidi && (escapes || offsets) && (int64_t{x.loop_start} << 28) + 1 < static_cast<int64_t>(step);
        if (after || before) {
            snprintf(why, why_size,
                     "XM sample %zu loops over %u sample%s, which MikMod's mixer at %d Hz oversteps to read %s the "
                     "sample when it plays it at %u Hz",
                     s + 1, loop, loop == 1 ? "" : "s", rate, after ? "past the end of" : "before", top[s]);
            return false;
        }
    }
    return true;
}

// XM_Load: instruments before the patterns up to version 0x0103, after them
// in 0x0104.
bool xm_check(reader_t &r, int rate, char *why, size_t why_size)
{
    uint8_t h[80];
    if (!read_bytes(r, h, sizeof h))
        return true;
    unsigned version = le16(h + 58);
    uint64_t header = le16(h + 60) | uint64_t{le16(h + 62)} << 16;
    unsigned orders = le16(h + 64), channels = le16(h + 68), patterns = le16(h + 70), count = le16(h + 72);
    if (version < 0x0102 || version > 0x0104 || orders > 256 || header < 20 || header > 20 + 256 ||
        patterns > 256 || channels == 0 || channels > 64 || count == 0 || count > 255)
        return true;
    uint8_t order_list[256] = {};
    if (!read_bytes(r, order_list, orders) || !skip_bytes(r, 60 + header - r.at))
        return true;
    xm_song_t song;
    song.linear = h[74] & 1;
    song.speed = le16(h + 76) ? std::min(le16(h + 76), 32u) : 6;
    std::vector<xm_instrument_t> instruments(count);
    std::vector<xm_sample_t> samples;
    if (version < 0x0104 && !xm_instruments(r, version, instruments, samples))
        return true;
    walk_t walk = xm_patterns(r, version, channels, patterns, count, order_list, orders, song, why, why_size);
    if (walk != WALK_ON)
        return walk != WALK_REFUSED;
    if (version == 0x0104 && !xm_instruments(r, version, instruments, samples))
        return true;
    if (!xm_envelopes(song, order_list, orders, channels, instruments, samples, why, why_size))
        return false;
    if (rate <= 0)
        return true;
    bool offsets;
    std::vector<uint32_t> top;
    if (!xm_top_rates(song, order_list, orders, channels, instruments, samples, top, &offsets, why, why_size))
        return false;
    return xm_steps(samples, top, offsets, rate, why, why_size);
}

// --- MTM -------------------------------------------------------------------------

constexpr unsigned mtm_channels = 32;  // the loader's pattern table holds 32 tracks
constexpr unsigned mtm_finetunes = 16; // and its table of sample rates 16 finetunes

// MTM_Load: tracks of 64 rows of 3-byte cells, and patterns of 32 track
// numbers (0 the empty track).
bool mtm_check(reader_t &r, char *why, size_t why_size)
{
    uint8_t h[66];
    if (!read_bytes(r, h, sizeof h))
        return true;
    unsigned tracks = le16(h + 24), patterns = h[26] + 1u, orders = h[27] + 1u, samples = h[30], channels = h[33];
    // The loader reads the samples' headers before it looks at the rest.
    for (unsigned s = 0; s < samples; s++) {
        uint8_t sample[37];
        if (!read_bytes(r, sample, sizeof sample))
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
    if (!read_bytes(r, positions, orders > 128 ? orders : 128))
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
        if (!read_bytes(r, cells, sizeof cells))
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
        if (!read_bytes(r, table, left < sizeof table ? left : sizeof table))
            return true;
        if (!inside[p] && !last[p])
            continue;
        for (unsigned row = 0; row < 64; row++) {
            bool later = false, jumped = false;
            for (unsigned c = 0; c < channels; c++) {
                unsigned t = le16(table + 2 * c);
                move_t move = t <= tracks ? moves[size_t{t} * 64 + row] : ROW_PLAYS;
                if (move == ROW_ESCAPES && (inside[p] || later))
                    jumped = true;
                else if (move == ROW_BREAKS || move == ROW_BREAKS_LATER) {
                    if (jumped)
                        return refuse_pattern("MTM", row, p, why, why_size);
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
    reader_t r{f, size, 0, fseeko(f, 0, SEEK_SET) == 0};
    uint8_t id[4];
    if (!read_bytes(r, id, 4) || fseeko(f, 0, SEEK_SET) != 0)
        return true;
    r.at = 0;
    // AMF_Test: MikMod tries loaders in turn, and no earlier one takes "AMF".
    if (memcmp(id, "AMF", 3) == 0 && id[3] >= 10 && id[3] <= 14)
        return amf_check(r, why, why_size);
    if (memcmp(id, "ASYL", 4) == 0) {
        char magic[sizeof asy_magic - 1];
        bool asylum = read_bytes(r, reinterpret_cast<uint8_t *>(magic), sizeof magic) &&
                      memcmp(magic, asy_magic, sizeof magic) == 0;
        if (fseeko(f, 0, SEEK_SET) != 0)
            return true;
        r = reader_t{f, size, 0, true};
        if (asylum)
            return asy_check(r, why, why_size);
    }
    if (size >= 60 && memcmp(id, "Exte", 4) == 0) {
        uint8_t sig[17];
        if (read_bytes(r, sig, sizeof sig) && memcmp(sig, "Extended Module: ", 17) == 0 && fseeko(f, 0, SEEK_SET) == 0) {
            r.at = 0;
            return xm_check(r, rate, why, why_size);
        }
        return true;
    }
    // The rest in the order MikMod tries its loaders.
    uint8_t h[1084] = {};
    size_t head = size < sizeof h ? static_cast<size_t>(size) : sizeof h;
    if (!read_bytes(r, h, head))
        return true;
    if (far_is(h, head))
        return far_check(r, why, why_size);
    if (gdm_is(h, head))
        return gdm_check(r, h, why, why_size);
    if (head >= 832 && imf_is(h) && !imf_taken_before(id)) {
        if (!seek_to(r, 832))
            return true;
        return imf_check(r, h, why, why_size);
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
        r = reader_t{f, size, 0, true};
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
