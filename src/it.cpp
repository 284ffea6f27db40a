// IT modules walked as MikMod's IT loader reads them and its player plays
// them: notes past the sample tables, envelopes, MIDI macros and the highest
// pitch of each looped sample, and the mixer volume of each channel.
#include "it.h"

#include "tracker_read.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

constexpr unsigned it_notes = 120;      // ITNOTECNT: an instrument's sample table
constexpr unsigned it_env_points = 32;  // ENVPOINTS: the player's envelope arrays
constexpr unsigned it_macro_count = 16 + 128;

// A sample as the loader and VC2_SampleLoad leave it.
struct it_sample_t {
    uint32_t length, loop_start, loop_end;
    bool loop, bidi;
    uint32_t speed;    // c5spd / 2, or the linear finetune
    int noteindex;     // speed_to_finetune's note shift
    uint8_t vibdepth;  // auto-vibrato, 0 without
    bool pans;         // its own panning (SF_OWNPAN)
};

// An envelope as the player walks it.
struct it_env_t {
    bool on = false, loop = false, sustain = false;
    uint8_t pts = 0, beg = 0, end = 0, susbeg = 0, susend = 0;
    uint16_t pos[it_env_points] = {};
    int16_t val[it_env_points] = {};
};

struct it_instrument_t {
    uint16_t sample[it_notes]; // 0xFFFF: none
    uint8_t note[it_notes];
    it_env_t env[3]; // volume, panning, pitch
    bool pans = false; // its own, pitch, random or enveloped panning
};

// A cell of a played pattern, as IT_ConvertTrack passes it on.
struct it_cell_t {
    uint16_t row;
    uint8_t channel, note, ins, volpan, cmd, inf;
};

// --- MikMod's periods and rates ---------------------------------------------------

// GetPeriod for IT: linear periods with linear slides, getoldperiod without.
uint16_t it_period(bool linear, unsigned note2, uint32_t speed)
{
    if (linear)
        return tracker_linear_period(note2, speed);
    return tracker_old_period(note2, speed);
}

// --- envelopes --------------------------------------------------------------------

// The values StartEnvelope and ProcessEnvelope give, with the key let go at
// any tick; false where they read past the player's envelope array.
struct it_env_walk_t {
    const it_env_t &e;
    int lowest = 32767, highest = -32768;
    bool past = false;
    bool capped = false;
    std::unordered_set<uint64_t> seen;

    uint16_t pos(unsigned k)
    {
        if (k >= it_env_points)
            past = true;
        return k < it_env_points ? e.pos[k] : 0;
    }
    int16_t val(unsigned k)
    {
        if (k >= it_env_points)
            past = true;
        return k < it_env_points ? e.val[k] : 0;
    }
    void value(int v)
    {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    // One tick of ProcessEnvelope.
    void tick(uint8_t &a, uint8_t &b, uint16_t &p, bool off)
    {
        if (e.sustain && e.susbeg == e.susend && !off && p == pos(e.susbeg)) {
            value(val(e.susbeg));
            return;
        }
        int v;
        if (e.sustain && !off && a >= e.susend) {
            a = e.susbeg;
            b = e.susbeg == e.susend ? a : static_cast<uint8_t>(a + 1);
            p = pos(a);
            v = val(a);
        } else if (e.loop && a >= e.end) {
            a = e.beg;
            b = e.beg == e.end ? a : static_cast<uint8_t>(a + 1);
            p = pos(a);
            v = val(a);
        } else if (a != b) {
            // Interpolate, in the player's 16-bit arithmetic.
            int16_t x = static_cast<int16_t>(p), x1 = static_cast<int16_t>(pos(a)), x2 = static_cast<int16_t>(pos(b));
            int16_t v1 = val(a), v2 = val(b);
            v = x1 == x2 || x == x1 ? v1 : static_cast<int16_t>(v1 + (x - x1) * (v2 - v1) / (x2 - x1));
        } else {
            v = val(a);
        }
        value(v);
        if (p >= pos(e.pts - 1u))
            return;
        p++;
        if (p >= pos(b))
            a = b++;
    }
    // From (a, b, p) on; `off` once the key is let go. Each state once.
    void run(uint8_t a, uint8_t b, uint16_t p, bool off, std::vector<uint64_t> *trail)
    {
        for (;;) {
            uint64_t key = uint64_t{a} << 32 | uint64_t{b} << 24 | uint64_t{p} << 1 | off;
            if (past || !seen.insert(key).second)
                return;
            if (seen.size() > 2000000) {
                capped = true;
                return;
            }
            if (trail)
                trail->push_back(key);
            tick(a, b, p, off);
        }
    }
    void walk()
    {
        for (bool off : {false, true}) { // StartEnvelope: the key held or let go
            uint8_t a = 0, b = e.sustain && !off ? 0 : 1;
            if (e.pts >= 2 && e.pos[0] == e.pos[1])
                a++, b++;
            if (a >= e.pts)
                a = static_cast<uint8_t>(e.pts - 1);
            if (b >= e.pts)
                b = static_cast<uint8_t>(e.pts - 1);
            value(val(a));
            std::vector<uint64_t> held;
            run(a, b, 0, off, off ? nullptr : &held);
            for (uint64_t k : held) // let go at any tick of the held walk
                run(static_cast<uint8_t>(k >> 32), static_cast<uint8_t>(k >> 24), static_cast<uint16_t>(k >> 1), true,
                    nullptr);
        }
    }
};

const char *const it_env_names[3] = {"volume", "panning", "pitch"};

// --- the header and what the loader reads ---------------------------------------

struct it_module_t {
    uint8_t h[192];
    unsigned orders, instruments, samples, patterns, cwt, cmwt, flags, special;
    bool linear, instrument_mode, old_effect;
    std::vector<uint8_t> order_list;
    std::vector<uint32_t> para;
    std::vector<it_sample_t> sample;
    std::vector<it_instrument_t> instrument; // the player's: one a sample in sample mode with linear slides
    std::vector<std::vector<it_cell_t>> cells; // [pattern], in row and channel order
    std::vector<unsigned> rows;                // [pattern]
    std::vector<int> remap;                    // [channel]: the loader's, -1 unused
    std::vector<bool> played;                  // [pattern]
};

// LoadMidiString: 32 characters read into 33 and walked to their first NUL.
bool it_macros(tracker_reader_t &r, char *why, size_t why_size)
{
    uint8_t w[2];
    if (!tracker_read(r, w, 2))
        return true;
    uint64_t at = r.at + 8 * uint64_t{tracker_le16(w)} + 0x120;
    for (unsigned m = 0; m < it_macro_count; m++) {
        uint8_t line[32];
        if (!tracker_seek(r, at + 32 * uint64_t{m}) || !tracker_read(r, line, sizeof line)) {
            snprintf(why, why_size,
                     "the IT's MIDI macros are cut short at byte %llu, which MikMod's loader reads on past its buffer",
                     static_cast<unsigned long long>(r.size));
            return false;
        }
        if (!memchr(line, 0, sizeof line)) {
            snprintf(why, why_size,
                     "MIDI macro %u of the IT fills its 32 characters without an end, which MikMod's loader reads on "
                     "past its buffer",
                     m);
            return false;
        }
    }
    return true;
}

// IT_Load's samples; false where the loader fails.
bool it_samples(tracker_reader_t &r, it_module_t &m)
{
    for (unsigned t = 0; t < m.samples; t++) {
        uint8_t s[80];
        if (!tracker_seek(r, uint64_t{m.para[m.instruments + t]} + 4) || !tracker_read(r, s + 4, 76))
            return false;
        uint32_t length = tracker_le32(s + 48), beg = tracker_le32(s + 52), end = tracker_le32(s + 56),
                 c5spd = tracker_le32(s + 60);
        uint8_t flag = s[18];
        if (c5spd > 0x7FFFF || length > 0xFFFFFFF || ((flag & 16) && (beg > 0xFFFFFFF || end > 0xFFFFFFF)))
            return false;
        it_sample_t x{};
        x.length = length;
        x.loop_start = beg;
        x.loop_end = std::min(end, length);
        x.loop = (flag & 16) && x.loop_start < x.loop_end;
        x.bidi = x.loop && (flag & 64);
        x.speed = c5spd / 2;
        if (m.linear)
            x.speed = static_cast<uint32_t>(tracker_finetune(c5spd, &x.noteindex));
        x.vibdepth = s[78] ? s[77] : 0;
        x.pans = s[0x2F] & 128;
        m.sample.push_back(x);
    }
    return true;
}

void it_read_env(const uint8_t *p, bool pitch, it_env_t &e)
{
    e.on = p[0] & 1;
    e.loop = p[0] & 2;
    e.sustain = p[0] & 4;
    e.pts = std::min<uint8_t>(p[1], 25);
    e.beg = p[2];
    e.end = p[3];
    e.susbeg = p[4];
    e.susend = p[5];
    for (unsigned u = 0; u < e.pts; u++) {
        e.pos[u] = static_cast<uint16_t>(tracker_le16(p + 6 + 3 * u + 1));
        int node = p[6 + 3 * u];
        e.val[u] = static_cast<int16_t>(pitch ? static_cast<int8_t>(node) + 32 : node << 2);
    }
    if (e.on && e.pts < 2)
        e.on = false;
    if (pitch && (p[0] & 0x80))
        e.on = false; // a filter envelope, which MikMod does not play
}

// IT_Load's instruments, or the loader's own in sample mode with linear
// slides; false where the loader fails.
bool it_instruments(tracker_reader_t &r, it_module_t &m)
{
    auto note = [&](it_instrument_t &d, unsigned u) {
        if (d.sample[u] >= m.samples)
            d.note[u] = 255;
        else if (m.linear)
            d.note[u] = static_cast<uint8_t>(std::clamp(d.note[u] + m.sample[d.sample[u]].noteindex, 0, 255));
    };
    if (!m.instrument_mode) {
        if (!m.linear)
            return true;
        m.instrument.resize(m.samples);
        for (unsigned t = 0; t < m.samples; t++)
            for (unsigned u = 0; u < it_notes; u++) {
                m.instrument[t].sample[u] = static_cast<uint16_t>(t);
                m.instrument[t].note[u] = static_cast<uint8_t>(u);
                note(m.instrument[t], u);
            }
        return true;
    }
    m.instrument.resize(m.instruments);
    for (unsigned t = 0; t < m.instruments; t++) {
        it_instrument_t &d = m.instrument[t];
        uint8_t ih[554];
        bool old = m.cwt < 0x200;
        if (!tracker_seek(r, uint64_t{m.para[t]} + 4) || !tracker_read(r, ih + 4, old ? 550 : 550 - 4))
            return false;
        for (unsigned u = 0; u < it_notes; u++) {
            unsigned entry = tracker_le16(ih + 64 + 2 * u);
            d.note[u] = static_cast<uint8_t>(entry & 255);
            d.sample[u] = entry >> 8 ? static_cast<uint16_t>((entry >> 8) - 1) : 0xFFFF;
            note(d, u);
        }
        if (old) {
            // IT 1.xx: a volume envelope of tick and node pairs up to a tick of 0xFF.
            it_env_t &e = d.env[0];
            e.on = ih[17] & 1;
            e.loop = ih[17] & 2;
            e.sustain = ih[17] & 4;
            e.beg = ih[18];
            e.end = ih[19];
            e.susbeg = ih[20];
            e.susend = ih[21];
            if (e.on)
                for (unsigned u = 0; u < 25 && ih[504 + 2 * u] != 0xFF; u++) {
                    e.pos[e.pts] = ih[504 + 2 * u];
                    e.val[e.pts] = static_cast<int16_t>(ih[505 + 2 * u] << 2);
                    e.pts++;
                }
            // The loader never clears the flag of an envelope of one point here.
        } else {
            for (unsigned k = 0; k < 3; k++)
                it_read_env(ih + 304 + 82 * k, k == 2, d.env[k]);
            d.pans = !(ih[0x19] & 128) || (!(ih[0x16] & 128) && ih[0x16]) || (m.cwt >= 0x204 && ih[0x1B]) ||
                     d.env[1].on;
        }
    }
    return true;
}

enum walk_t { WALK_ON, WALK_UNLOADED, WALK_REFUSED };

// IT_GetNumChannels and IT_ReadPattern over every pattern, with the mask
// of each channel kept from pattern to pattern as the loader keeps it;
// WALK_UNLOADED where the loader fails (a cell IT_ConvertTrack takes for
// damage). IT_ConvertTrack reads rows times channels cells of a buffer of
// 200 rows of 64.
walk_t it_patterns(tracker_reader_t &r, it_module_t &m, char *why, size_t why_size)
{
    int remap[64];
    std::fill(remap, remap + 64, -1);
    unsigned channels = 0;
    uint8_t mask[64] = {};
    uint8_t last[64][5] = {};
    m.cells.assign(m.patterns, {});
    m.rows.assign(m.patterns, 64);
    for (int pass = 0; pass < 2; pass++) {
        if (pass)
            for (int &c : remap)
                c = c == 0 ? static_cast<int>(channels++) : -1;
        for (unsigned t = 0; t < m.patterns; t++) {
            uint32_t at = m.para[m.instruments + m.samples + t];
            if (!at)
                continue; // an empty pattern of 64 rows
            uint8_t ph[8];
            if (!tracker_seek(r, at) || !tracker_read(r, ph, 8))
                return WALK_UNLOADED;
            unsigned rows = tracker_le16(ph + 2);
            if (rows > 256)
                return WALK_UNLOADED;
            if (pass)
                m.rows[t] = rows;
            unsigned row = 0;
            it_cell_t cell[64];
            bool touched[64] = {};
            // IT_ConvertTrack: a cell it takes for damage fails the load. It
            // converts channel by channel over all rows: the first damage in
            // that order.
            uint64_t damage = UINT64_MAX;
            auto flush = [&] {
                for (unsigned c = 0; c < 64; c++)
                    if (touched[c]) {
                        const it_cell_t &x = cell[c];
                        if ((x.ins != 255 && (x.ins == 0 || (x.ins >= 100 && x.ins != 253))) ||
                            (x.volpan >= 125 && x.volpan <= 127) ||
                            (x.volpan >= 213 && x.volpan != 239 && x.volpan != 255))
                            damage = std::min(damage, uint64_t(remap[c]) << 16 | row);
                        else if (m.played[t] && row < rows)
                            m.cells[t].push_back(x);
                        touched[c] = false;
                    }
            };
            do {
                uint8_t flag;
                if (!tracker_read(r, &flag, 1))
                    return WALK_UNLOADED;
                if (!flag) {
                    if (pass)
                        flush();
                    row++;
                    continue;
                }
                unsigned c = (flag - 1u) & 63;
                if (!pass)
                    remap[c] = 0;
                if ((flag & 128) && !tracker_read(r, &mask[c], 1))
                    return WALK_UNLOADED;
                uint8_t n[5] = {255, 255, 255, 255, 255};
                for (unsigned k = 0; k < 4; k++)
                    if (mask[c] & (1 << k) && !tracker_read(r, n + k, k == 3 ? 2 : 1))
                        return WALK_UNLOADED;
                if (!pass)
                    continue;
                if ((mask[c] & 1) && n[0] == 255)
                    n[0] = 253; // IT's note off
                for (unsigned k = 0; k < 4; k++)
                    if (mask[c] & (1 << k))
                        memcpy(last[c] + k, n + k, k == 3 ? 2 : 1);
                for (unsigned k = 0; k < 4; k++)
                    if (mask[c] & (16 << k))
                        memcpy(n + k, last[c] + k, k == 3 ? 2 : 1);
                if (uint64_t{row} * channels + static_cast<unsigned>(remap[c]) >= 200 * 64)
                    return WALK_UNLOADED; // past the loader's pattern buffer: it refuses the file
                it_cell_t &x = cell[c];
                if (!touched[c])
                    x = it_cell_t{static_cast<uint16_t>(row), static_cast<uint8_t>(c), 255, 255, 255, 255, 255};
                touched[c] = true;
                if (mask[c] & 17)
                    x.note = n[0];
                if (mask[c] & 34)
                    x.ins = n[1];
                if (mask[c] & 68)
                    x.volpan = n[2];
                if (mask[c] & 136)
                    x.cmd = n[3], x.inf = n[4];
            } while (row < rows);
            if (!pass)
                continue;
            flush();
            // The first cell past the buffer in that order: the channel
            // whose last row lands there first, and that row.
            const uint64_t cells = 200 * 64;
            if (uint64_t{rows} * channels > cells) {
                uint64_t first = uint64_t{rows - 1} * channels >= cells ? 0 : cells - uint64_t{rows - 1} * channels;
                uint64_t past = first << 16 | (cells - first + channels - 1) / channels;
                if (damage > past) {
                    snprintf(why, why_size,
                             "IT pattern %u has %u rows of %u channels, past the %u cells of MikMod's loader's pattern "
                             "buffer, which it reads past",
                             t, rows, channels, 200 * 64);
                    return WALK_REFUSED;
                }
            }
            if (damage != UINT64_MAX)
                return WALK_UNLOADED;
        }
    }
    m.remap.assign(remap, remap + 64);
    return WALK_ON;
}

// --- what the song plays ----------------------------------------------------------

// Per channel: the notes and instruments it plays, and what moves its pitch.
struct it_channel_t {
    std::vector<bool> notes = std::vector<bool>(256, false);
    std::vector<bool> instruments = std::vector<bool>(256, false);
    bool any_instrument = false, bare = false;
    unsigned arpeggio = 0;         // the most semitones up
    int64_t reach_low = INT64_MAX, reach_high = INT64_MIN; // the periods its slides reach
    bool offsets = false, renamed = false, restarts = false;
    bool pans = false, volumes = false; // panning and channel volume effects
    std::vector<bool> low_offsets = std::vector<bool>(256, false), high_offsets = std::vector<bool>(16, false);
    std::vector<bool> plays;       // [sample]
    bool ups = false, downs = false, vibrato = false;
    int bad_note = -1;
    unsigned bad_row = 0, bad_pattern = 0;
};

// pt_UpdateVoices' volume in 32-bit unsigned arithmetic (ULONG), and the
// mixer's share of it on each side (VC2_WriteSamples): its click removal
// multiplies a side's volume by a sample's value and by up to 256 in 32
// bits, which overflows past 256 there. The player takes the header's
// channel volumes as signed bytes, in the order of the loader's channels;
// from 128 on they wrap to volumes out of all measure. The loader keeps the
// header's panning only for a mono song: a stereo one pans its channels
// half left and half right, like a MOD's. Anything that pans a channel may
// take it to a side. The loudest envelope point, sample, instrument and
// song volume set the rest.
bool it_volumes(const it_module_t &m, const std::vector<it_channel_t> &ch, const std::vector<int> &loudest, char *why,
                size_t why_size)
{
    bool sample_pans = false;
    for (const it_sample_t &x : m.sample)
        sample_pans |= x.pans;
    for (unsigned c = 0; c < 64; c++) {
        const it_channel_t &x = ch[c];
        if (m.remap[c] < 0 || std::find(x.notes.begin(), x.notes.end(), true) == x.notes.end())
            continue;
        const unsigned r = static_cast<unsigned>(m.remap[c]);
        const unsigned volume = m.h[0x80 + r];
        if (volume > 127) {
            snprintf(why, why_size,
                     "channel %u of the IT has a volume of %u, which MikMod's player takes as %d, and its mixer's volume "
                     "arithmetic overflows",
                     c + 1, volume, static_cast<int>(volume) - 256);
            return false;
        }
        int loud = 256;
        unsigned culprit = 0;
        bool pans = x.pans || sample_pans;
        if (m.instrument_mode)
            for (unsigned t = 0; t < m.instrument.size(); t++)
                if (x.instruments[t]) {
                    pans |= m.instrument[t].pans;
                    if (m.instrument[t].env[0].on && loudest[t] > loud) {
                        loud = loudest[t];
                        culprit = t + 1;
                    }
                }
        const unsigned pan = !(m.flags & 1) ? 128 : (r + 1) & 2 ? 192 : 64; // PAN_CENTER, PAN_HALFRIGHT, PAN_HALFLEFT
        const unsigned side = pans ? 255 : std::max(pan, 255 - pan);
        // The most a side gets from a channel volume of v: below the
        // refusal nothing wraps, so the most of each factor gives it.
        auto mixed = [&](uint32_t v) {
            uint32_t total = 32768 * v * 256 / (256 * 64);
            total = static_cast<uint32_t>(uint64_t{total} * static_cast<uint32_t>(loud) * 128 % (uint64_t{1} << 32)) /
                    (128 * 256 * 128);
            uint32_t vol = (total & 0xFFFF) * 96 * 128 / 16384; // Voice_SetVolume_internal at SDL_mixer's md_volume
            return (vol * side) >> 8;
        };
        const unsigned most = std::max(volume, x.volumes ? 64u : 0u);
        if (mixed(most) <= 256)
            continue;
        if (culprit && loud > 256)
            snprintf(why, why_size,
                     "the volume envelope of IT instrument %u reaches %d, past what MikMod's mixer holds on channel %u "
                     "(its volume arithmetic overflows)",
                     culprit, loud, c + 1);
        else {
            unsigned limit = 0;
            while (limit < 127 && mixed(limit + 1) <= 256)
                limit++;
            snprintf(why, why_size,
                     "channel %u of the IT has a volume of %u, past the %u that MikMod's mixer holds there (its volume "
                     "arithmetic overflows)",
                     c + 1, most, limit);
        }
        return false;
    }
    return true;
}

bool it_refuse_env(unsigned instrument, unsigned k, const it_env_walk_t &w, char *why, size_t why_size)
{
    if (w.past)
        snprintf(why, why_size,
                 "the %s envelope of IT instrument %u leads MikMod's player past its %u points, which it reads past "
                 "their end",
                 it_env_names[k], instrument, it_env_points);
    else
        snprintf(why, why_size,
                 "the volume envelope of IT instrument %u reaches %d, which MikMod's player mixes as a volume past "
                 "what its mixer holds (its volume arithmetic overflows)",
                 instrument, w.capped ? 32767 : w.lowest);
    return false;
}

} // namespace

bool it_check(tracker_reader_t &r, int rate, char *why, size_t why_size)
{
    it_module_t m;
    if (!tracker_read(r, m.h, sizeof m.h))
        return true;
    const uint8_t *h = m.h;
    m.orders = tracker_le16(h + 0x20);
    m.instruments = tracker_le16(h + 0x22);
    m.samples = tracker_le16(h + 0x24);
    m.patterns = tracker_le16(h + 0x26);
    m.cwt = tracker_le16(h + 0x28);
    m.cmwt = tracker_le16(h + 0x2A);
    m.flags = tracker_le16(h + 0x2C);
    m.special = tracker_le16(h + 0x2E);
    if (m.orders > 256 || m.instruments > 255 || m.samples > 255 || m.patterns > 255)
        return true;
    m.linear = m.flags & 8;
    m.instrument_mode = m.flags & 4;
    m.old_effect = m.cwt >= 0x106 && (m.flags & 16);
    if (m.flags & 1)
        for (unsigned t = 0; t < 64; t++) {
            unsigned pan = h[0x40 + t] & 0x7F;
            if (pan > 64 && pan != 100 && pan != 127)
                return true;
        }
    m.order_list.resize(m.orders);
    if (!tracker_read(r, m.order_list.data(), m.orders))
        return true;
    m.para.resize(size_t{m.instruments} + m.samples + m.patterns);
    for (uint32_t &p : m.para) {
        uint8_t w[4];
        if (!tracker_read(r, w, 4))
            return true;
        p = tracker_le32(w);
    }
    if (m.cmwt >= 0x216 && (m.special & 8) && !it_macros(r, why, why_size))
        return false;
    // S3MIT_CreateOrders: orders up to the first 255; 254 is skipped.
    std::vector<unsigned> song;
    for (unsigned o = 0; o < m.orders; o++) {
        unsigned p = m.order_list[o] > m.patterns && m.order_list[o] < 254 ? 255 : m.order_list[o];
        if (p == 255)
            break;
        if (p < 254)
            song.push_back(p);
    }
    m.played.assign(m.patterns, false);
    for (unsigned p : song)
        if (p < m.patterns)
            m.played[p] = true;
    if (!it_samples(r, m) || !it_instruments(r, m))
        return true;
    walk_t walk = it_patterns(r, m, why, why_size);
    if (walk != WALK_ON)
        return walk != WALK_REFUSED;
    const unsigned numins = m.instrument_mode ? m.instruments : m.samples;
    const bool tables = !m.instrument.empty(); // UF_INST: pt_Notes looks notes up

    // What each channel plays over the song's orders, twice over.
    std::vector<it_channel_t> ch(64);
    bool repeats = false;
    std::vector<bool> used(256, false);
    // poslookup: an order's place among the played ones.
    std::vector<int> place(256, -1);
    for (unsigned o = 0, n = 0; o < m.orders; o++) {
        unsigned q = m.order_list[o] > m.patterns && m.order_list[o] < 254 ? 255 : m.order_list[o];
        if (q == 255)
            break;
        place[o] = static_cast<int>(n);
        n += q < 254;
    }
    for (unsigned o = 0; o < song.size(); o++) {
        unsigned p = song[o];
        if (p >= m.patterns)
            continue;
        const std::vector<it_cell_t> &cells = m.cells[p];
        for (size_t k = 0; k < cells.size(); k++) {
            const it_cell_t &c = cells[k];
            // DoPTEffectB with SDL_mixer's loop off: a jump back plays rows
            // again only after a break in its row, a jump to its own order always.
            if (c.cmd == 2 && c.inf < m.orders && place[c.inf] >= 0) {
                unsigned to = static_cast<unsigned>(place[c.inf]);
                bool broken = false;
                for (const it_cell_t &d : cells)
                    broken |= d.row == c.row && d.cmd == 3;
                if (to == o || (to < o && broken))
                    repeats = true;
            }
        }
    }
    for (unsigned o = 0; o < song.size(); o++) {
        unsigned p = song[o];
        if (p >= m.patterns)
            continue;
        for (const it_cell_t &c : m.cells[p]) {
            it_channel_t &x = ch[c.channel];
            if (c.ins >= 1 && c.ins < 100 && c.ins - 1u < numins) {
                x.instruments[c.ins - 1u] = true;
                x.any_instrument = true;
                used[c.ins - 1u] = true;
            }
            if (c.note < 253) {
                x.notes[c.note] = true;
                if (c.ins == 255)
                    x.bare = true;
                if (c.note >= it_notes && x.bad_note < 0) {
                    x.bad_note = c.note;
                    x.bad_row = c.row;
                    x.bad_pattern = p;
                }
            }
            if (c.cmd == 0x0A)
                x.arpeggio = std::max({x.arpeggio, static_cast<unsigned>(c.inf >> 4), static_cast<unsigned>(c.inf & 15)});
            if (c.cmd == 8 || c.cmd == 0x0B || c.cmd == 0x15 || (c.volpan >= 203 && c.volpan <= 212))
                x.vibrato = true;
            // The starts a sample offset sets (DoPTEffect9, SAy), and what may
            // take one to another sample: an instrument alone, then a retrigger
            // or a tone portamento that starts it again without a note.
            if (c.cmd == 0x0F) {
                x.offsets = true;
                x.low_offsets[c.inf] = true;
            }
            if (c.cmd == 0x13 && c.inf >> 4 == 0xA) {
                x.offsets = true;
                x.high_offsets[c.inf & 15] = true;
            }
            x.pans |= c.cmd == 0x10 || c.cmd == 0x18 || c.cmd == 0x19 ||
                      (c.cmd == 0x13 && (c.inf >> 4 == 8 || c.inf >> 4 == 9)) || (c.volpan >= 128 && c.volpan <= 192);
            x.volumes |= c.cmd == 0x0D || c.cmd == 0x0E;
            x.renamed |= c.note >= 253 && c.ins >= 1 && c.ins < 100;
            x.restarts |= c.cmd == 0x11 || c.cmd == 7 || (c.volpan >= 193 && c.volpan <= 202);
            x.ups |= c.cmd == 6 || (c.volpan >= 115 && c.volpan <= 124);
            x.downs |= c.cmd == 5 || (c.volpan >= 105 && c.volpan <= 114);
        }
    }
    // The slides, with E and F (and the volume column's) sharing their memory:
    // a fine one once a row, the others on each tick after the first, at the
    // row's speed; a row delay plays the row again. A note or an instrument
    // sets the period again (pt_Notes), but not under a tone portamento: the
    // most each channel slides from one such cell to the next, with the
    // song's pattern loops followed as the player follows them, twice through.
    {
        constexpr int pos_none = -2;
        std::vector<int> reppos(64), repcnt(64, 0), current(64, -1);
        // The range of each channel's period since its last note (empty before one).
        std::vector<int64_t> low(64, 1), high(64, 0);
        // The periods pt_Notes gives note `n` on channel `c`, and with the channel's arpeggio.
        auto base = [&](unsigned c, unsigned n, int64_t &bl, int64_t &bh) {
            unsigned s = current[c] < 0 ? 0 : static_cast<unsigned>(current[c]);
            unsigned note = n;
            if (tables && current[c] >= 0) {
                if (n >= it_notes)
                    return false;
                s = m.instrument[s].sample[n];
                note = m.instrument[static_cast<unsigned>(current[c])].note[n];
            }
            if (s >= m.samples)
                return false;
            bh = it_period(m.linear, note << 1, m.sample[s].speed);
            bl = std::min<int64_t>(bh, it_period(m.linear, (note + ch[c].arpeggio) << 1, m.sample[s].speed));
            return true;
        };
        std::vector<unsigned> anote(64, 0), memory(64, 0);
        unsigned tempo = h[0x32] ? std::min<unsigned>(h[0x32], 32) : 6;
        uint64_t budget = 1u << 20; // rows the walk may play; a song past it repeats for all we know
        for (int pass = 0; pass < 2 && !repeats; pass++)
            for (unsigned o = 0; o < song.size() && !repeats; o++) {
                unsigned p = song[o];
                if (p >= m.patterns)
                    continue;
                const std::vector<it_cell_t> &cells = m.cells[p];
                std::vector<size_t> first(m.rows[p] + 1, cells.size());
                for (size_t k = cells.size(); k-- > 0;)
                    first[cells[k].row] = k;
                for (unsigned row = m.rows[p]; row-- > 0;)
                    first[row] = std::min(first[row], first[row + 1]);
                std::fill(reppos.begin(), reppos.end(), -1);
                for (unsigned row = 0; row < m.rows[p];) {
                    if (!budget--) {
                        repeats = true;
                        break;
                    }
                    unsigned row_delay = 0;
                    for (size_t k = first[row]; k < first[row + 1]; k++) {
                        const it_cell_t &c = cells[k];
                        if (c.cmd == 1 && c.inf)
                            tempo = c.inf > 128 ? c.inf - 128u : c.inf;
                        if (c.cmd == 0x13 && c.inf >> 4 == 0xE)
                            row_delay = std::max<unsigned>(row_delay, c.inf & 15);
                    }
                    // DoS3MSlideDn and DoS3MSlideUp, in periods over the row.
                    auto slide = [&](unsigned channel, unsigned inf) -> uint64_t {
                        if (inf)
                            memory[channel] = inf;
                        unsigned v = memory[channel];
                        if (v >> 4 == 0xF)
                            return uint64_t{(v & 15u) << 2} * (1 + row_delay);
                        if (v >> 4 == 0xE)
                            return uint64_t{v & 15u} * (1 + row_delay);
                        return (uint64_t{v} << 2) * (tempo - 1) * (1 + row_delay);
                    };
                    int patpos = static_cast<int>(row);
                    bool crazy = false;
                    for (size_t k = first[row]; k < first[row + 1]; k++) {
                        const it_cell_t &c = cells[k];
                        it_channel_t &x = ch[c.channel];
                        bool porta = c.cmd == 7 || (c.volpan >= 193 && c.volpan <= 202);
                        bool named = c.ins >= 1 && c.ins < 100 && c.ins - 1u < numins;
                        if (named)
                            current[c.channel] = c.ins - 1;
                        if (c.note < 253)
                            anote[c.channel] = c.note;
                        bool sets = c.note < 253 || named;
                        if (sets && m.instrument_mode && current[c.channel] >= 0 && anote[c.channel] < it_notes &&
                            m.instrument[static_cast<unsigned>(current[c.channel])].sample[anote[c.channel]] >= m.samples)
                            sets = false; // no sample: pt_Notes leaves the channel as it is
                        int64_t &lo = low[c.channel], &hi = high[c.channel];
                        int64_t bl, bh;
                        if (sets && base(c.channel, anote[c.channel], bl, bh)) {
                            if (porta && lo <= hi) {
                                lo = std::min(lo, bl); // towards the new note
                                hi = std::max(hi, bh);
                            } else {
                                lo = bl;
                                hi = bh;
                            }
                        }
                        // The volume column's effect comes first; without a
                        // period the slides do nothing.
                        uint64_t ups = 0, downs = 0;
                        if (c.volpan >= 115 && c.volpan <= 124)
                            ups += slide(c.channel, c.volpan - 115u);
                        if (c.volpan >= 105 && c.volpan <= 114)
                            downs += slide(c.channel, c.volpan - 105u);
                        if (c.cmd == 6)
                            ups += slide(c.channel, c.inf);
                        if (c.cmd == 5)
                            downs += slide(c.channel, c.inf);
                        if (lo > hi)
                            continue;
                        lo = std::max<int64_t>(lo - static_cast<int64_t>(std::min<uint64_t>(ups, 1u << 30)), INT32_MIN);
                        hi = std::min<int64_t>(hi + static_cast<int64_t>(std::min<uint64_t>(downs, 1u << 30)), INT32_MAX);
                        x.reach_low = std::min(x.reach_low, lo);
                        x.reach_high = std::max(x.reach_high, hi);
                        // DoEEffects' pattern loop, on the position as earlier channels left it.
                        if (c.cmd == 0x13 && c.inf >> 4 == 0xB) {
                            int &at = reppos[c.channel], &count = repcnt[c.channel];
                            if (!(c.inf & 15)) {
                                at = patpos - 1;
                                continue;
                            }
                            if (count)
                                count--;
                            else
                                count = c.inf & 15;
                            if (!count) {
                                at = pos_none;
                                continue;
                            }
                            if (at == pos_none)
                                at = patpos - 1;
                            crazy = at == -1;
                            patpos = crazy ? 0 : at;
                        }
                    }
                    row = static_cast<unsigned>(crazy ? patpos : patpos + 1);
                }
            }
    }

    // Notes past the sample tables: pt_Notes looks up the note of a cell with a
    // note or an instrument once the channel has an instrument.
    for (unsigned c = 0; c < 64; c++)
        if (tables && ch[c].bad_note >= 0 && ch[c].any_instrument) {
            snprintf(why, why_size,
                     "row %u, channel %u of the IT pattern %u plays note %d, past the %u notes of MikMod's "
                     "instrument tables, which its player reads past",
                     ch[c].bad_row, c + 1, ch[c].bad_pattern, ch[c].bad_note, it_notes);
            return false;
        }

    // The envelopes of the instruments the song plays.
    std::vector<int> pitch_up(m.instrument.size(), 0), loudest(m.instrument.size(), 256);
    std::vector<bool> pitch_wild(m.instrument.size(), false);
    if (m.instrument_mode)
        for (unsigned t = 0; t < m.instrument.size(); t++) {
            if (!used[t])
                continue;
            for (unsigned k = 0; k < 3; k++) {
                const it_env_t &e = m.instrument[t].env[k];
                if (!e.on)
                    continue;
                it_env_walk_t w{e, 32767, -32768, false, false, {}};
                w.walk();
                if (w.past || (k == 0 && (w.capped || w.lowest < 0)))
                    return it_refuse_env(t + 1, k, w, why, why_size);
                if (k == 0)
                    loudest[t] = w.highest;
                if (k == 2) {
                    pitch_up[t] = std::max(0, w.highest - 32);
                    pitch_wild[t] = w.capped;
                }
            }
        }
    if (!it_volumes(m, ch, loudest, why, why_size))
        return false;
    if (rate <= 0)
        return true;

    // The highest rate of each channel, which every sample it plays takes:
    // a tone portamento keeps the period across a change of sample.
    std::vector<uint32_t> top(m.samples, 0);
    const uint32_t vibrato = m.old_effect ? 116 : 56;
    for (unsigned c = 0; c < 64; c++) {
        it_channel_t &x = ch[c];
        std::vector<bool> &plays = x.plays;
        plays.assign(m.samples, false);
        uint32_t low = 0xFFFF, high = 0;
        int64_t env_low = 0; // the pitch envelope's most negative offset
        bool wild = false;
        uint32_t autovib = 0;
        auto pair = [&](unsigned s, unsigned note, int instrument) {
            if (s >= m.samples)
                return;
            plays[s] = true;
            for (unsigned semis : {0u, x.arpeggio}) {
                unsigned n2 = (note + semis) << 1;
                uint32_t period = it_period(m.linear, n2, m.sample[s].speed);
                low = std::min(low, period);
                high = std::max(high, period);
                if (instrument >= 0 && pitch_up[instrument]) {
                    int64_t p1 = int64_t{it_period(m.linear, n2 + pitch_up[instrument], m.sample[s].speed)} - period;
                    env_low = std::min(env_low, p1);
                }
                if (instrument >= 0)
                    wild |= pitch_wild[instrument];
            }
            uint32_t depth = m.sample[s].vibdepth;
            autovib = std::max(autovib, ((64 * depth * 256) >> 16) >> (m.linear ? 0 : 1));
        };
        for (unsigned n = 0; n < 256; n++) {
            if (!x.notes[n])
                continue;
            if (x.bare || !x.any_instrument)
                pair(0, n, -1); // before any instrument: sample 0 at the note itself
            for (unsigned i = 0; i < numins && x.any_instrument; i++) {
                if (!x.instruments[i])
                    continue;
                if (!tables)
                    pair(i, n, -1);
                else if (n < it_notes)
                    pair(m.instrument[i].sample[n], m.instrument[i].note[n], m.instrument_mode ? static_cast<int>(i) : -1);
            }
        }
        if (high == 0)
            continue;
        uint64_t swing = x.vibrato ? vibrato : 0;
        int64_t reach_low = std::min<int64_t>(low, x.reach_low) - swing,
                reach_high = std::max<int64_t>(high, x.reach_high) + swing;
        bool floor = (x.ups && repeats) || reach_low < 40;
        bool wraps = (x.downs && repeats) || reach_high > 0xFFFF;
        uint64_t lo = floor || wraps ? 40 : static_cast<uint64_t>(reach_low);
        uint64_t hi = wraps ? 0xFFFF : std::min<uint64_t>(0xFFFF, static_cast<uint64_t>(reach_high) + autovib);
        lo = lo > autovib ? lo - autovib : 0;
        int64_t lowest = static_cast<int64_t>(lo) + env_low;
        if (wild || lowest < 0)
            lowest = 0;
        uint32_t best = tracker_highest_rate(m.linear, static_cast<uint32_t>(lowest), static_cast<uint32_t>(hi));
        for (unsigned s = 0; s < m.samples; s++)
            if (plays[s])
                top[s] = std::max(top[s], best);
    }
    for (unsigned s = 0; s < m.samples; s++) {
        const it_sample_t &x = m.sample[s];
        if (!x.loop || !top[s])
            continue;
        // AddChannel from a start past the loop's end: forward, it wraps back
        // by the loop and goes on inside the sample; a ping-pong loop bounces
        // back before it by as much, where a step may fall before the sample
        // (before its loop, a step does no more). A start kept from a longer
        // sample lands anywhere.
        const uint64_t step = (uint64_t{top[s]} << 26) / static_cast<unsigned>(rate);
        bool offsets = false;
        for (unsigned c = 0; c < 64 && !offsets; c++) {
            const it_channel_t &y = ch[c];
            if (!y.offsets || y.plays.size() <= s || !y.plays[s])
                continue;
            offsets = y.renamed && y.restarts;
            for (unsigned hi = 0; hi < 16 && x.bidi && 2 * uint64_t{x.loop_end} <= x.length && !offsets; hi++)
                for (unsigned lo = 0; lo < 256 && !offsets; lo++) {
                    if (!(hi ? y.high_offsets[hi] : true) || !(lo ? y.low_offsets[lo] : true))
                        continue;
                    uint64_t start = uint64_t{hi} << 16 | lo << 8;
                    offsets = start <= x.length && start >= 2 * uint64_t{x.loop_end} &&
                              ((x.loop_start + start - 2 * uint64_t{x.loop_end}) << 28) + 2 < step;
                }
        }
        // Stepping past a forward loop, AddChannel plays one step at a time
        // from a loop's length back, each a step less a loop further, until
        // the next would pass a step past the loop's end: the last lands
        // between a loop and a step past it, where the steps' phase puts it.
        // Refused only where even the nearest reads past the sample.
        const uint64_t end = (uint64_t{x.loop_end} << 28) - 1, loop = end - (uint64_t{x.loop_start} << 28);
        if (!x.bidi && !offsets && step > loop && ((end + loop) >> 28) + 1 < uint64_t{x.length} + 20)
            continue;
        if (!tracker_loop_fits("IT", s + 1, {x.length, x.loop_start, x.loop_end, x.bidi}, top[s], offsets, rate, why,
                               why_size))
            return false;
    }
    return true;
}
