// Module files walked as MikMod's loaders read them, to refuse what its
// player mishandles.
#include "tracker.h"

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

uint32_t le16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }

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

} // namespace

bool tracker_check(FILE *f, uint64_t size, char *why, size_t why_size)
{
    reader_t r{f, size, 0, fseeko(f, 0, SEEK_SET) == 0};
    uint8_t id[4];
    if (!read_bytes(r, id, 4) || fseeko(f, 0, SEEK_SET) != 0)
        return true;
    r.at = 0;
    // AMF_Test: MikMod tries loaders in turn, and no earlier one takes "AMF".
    if (memcmp(id, "AMF", 3) == 0 && id[3] >= 10 && id[3] <= 14)
        return amf_check(r, why, why_size);
    return true;
}
