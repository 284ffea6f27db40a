// Module files walked as MikMod's loaders read them, to refuse what its
// player mishandles.
#include "tracker.h"

#include <bitset>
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

// A cell of a played pattern that sets an instrument or starts a note.
struct xm_cell_t {
    uint32_t row;
    uint8_t channel;
    uint8_t note;       // 1 to 96, or 0
    uint8_t instrument; // one the module has, or 0
    bool retrig;        // E9x starts the last note again
};

// What the played patterns hold, in their rows' order.
struct xm_song_t {
    std::vector<std::vector<xm_cell_t>> cells; // [pattern]
    bool repeats = false; // a jump back or a pattern loop plays rows again
};

// XM_Load's instrument as the player sees it.
struct xm_instrument_t {
    uint16_t sample[xm_notes]; // lengths.size() or more: none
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
            if ((effect == 0x0B && param <= last[p]) || (effect == 0x0E && param >> 4 == 6 && (param & 0x0F)))
                song.repeats = true;
            xm_cell_t c{static_cast<uint32_t>(i / channels), static_cast<uint8_t>(i % channels),
                        cell[0] <= xm_notes ? cell[0] : uint8_t{0}, cell[1] <= instruments ? cell[1] : uint8_t{0},
                        effect == 0x0E && param >> 4 == 9};
            if (c.note || c.instrument || c.retrig)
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
// envelopes, and the length of every sample. False where the loader fails.
bool xm_instruments(reader_t &r, unsigned version, std::vector<xm_instrument_t> &instruments,
                    std::vector<uint32_t> &lengths)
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
            d.sample[n] = static_cast<uint16_t>(pth[n] + lengths.size());
        uint64_t data = 0;
        for (unsigned u = 0; u < samples; u++) {
            uint8_t wh[40];
            if (!read_bytes(r, wh, sizeof wh))
                return false;
            uint32_t length = le16(wh) | le16(wh + 2) << 16;
            data += length;
            lengths.push_back(wh[14] & 0x10 ? length >> 1 : length);
        }
        if (version > 0x0103 && !skip_bytes(r, data))
            break;
    }
    return !lengths.empty();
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
                  const std::vector<xm_instrument_t> &instruments, const std::vector<uint32_t> &lengths, char *why,
                  size_t why_size)
{
    auto none = [&](const xm_instrument_t &d, unsigned note) { return d.sample[note] >= lengths.size(); };
    // Whether the envelope stays on with a sample to play.
    auto armed = [&](const xm_instrument_t &d, unsigned note, unsigned k) {
        return d.on[k] && lengths[d.sample[note]] > 0;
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

// XM_Load: instruments before the patterns up to version 0x0103, after them
// in 0x0104.
bool xm_check(reader_t &r, char *why, size_t why_size)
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
    std::vector<xm_instrument_t> instruments(count);
    std::vector<uint32_t> lengths;
    if (version < 0x0104 && !xm_instruments(r, version, instruments, lengths))
        return true;
    walk_t walk = xm_patterns(r, version, channels, patterns, count, order_list, orders, song, why, why_size);
    if (walk != WALK_ON)
        return walk != WALK_REFUSED;
    if (version == 0x0104 && !xm_instruments(r, version, instruments, lengths))
        return true;
    return xm_envelopes(song, order_list, orders, channels, instruments, lengths, why, why_size);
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
    if (size >= 60 && memcmp(id, "Exte", 4) == 0) {
        uint8_t sig[17];
        if (read_bytes(r, sig, sizeof sig) && memcmp(sig, "Extended Module: ", 17) == 0 && fseeko(f, 0, SEEK_SET) == 0) {
            r.at = 0;
            return xm_check(r, why, why_size);
        }
        return true;
    }
    uint8_t h[1084];
    bool trekker;
    if (read_bytes(r, h, sizeof h)) {
        unsigned channels = mod_channels(h + 1080, &trekker);
        if (channels)
            return mod_check(r, h, channels, trekker, why, why_size);
    }
    // MikMod's MOD loader comes before its MTM loader.
    if (memcmp(id, "MTM", 3) == 0 && fseeko(f, 0, SEEK_SET) == 0) {
        r = reader_t{f, size, 0, true};
        return mtm_check(r, why, why_size);
    }
    return true;
}
