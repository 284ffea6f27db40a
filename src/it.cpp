// IT modules walked as MikMod's IT loader reads them and its player plays
// them: notes past the sample tables, envelopes, MIDI macros, the highest
// pitch of each looped sample, and the volumes its mixer takes on each side.
#include "it.h"

#include "tracker_read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr unsigned it_notes = 120;      // ITNOTECNT: an instrument's sample table
constexpr unsigned it_env_points = 32;  // ENVPOINTS: the player's envelope arrays
constexpr unsigned it_macro_count = 16 + 128;
constexpr int it_surround = 512;        // PAN_SURROUND

// A sample as the loader and VC2_SampleLoad leave it.
struct it_sample_t {
    uint32_t length, loop_start, loop_end;
    bool loop, bidi;
    uint32_t speed;    // c5spd / 2, or the linear finetune
    int noteindex;     // speed_to_finetune's note shift
    uint8_t vibdepth;  // auto-vibrato, 0 without
    bool own_pan;      // SF_OWNPAN
    int pan;           // its panning: up to 508 from the 7 bits the loader shifts
    unsigned volume, globvol; // as the file gives them
    uint8_t flag, convert;
    uint32_t seekpos;  // its data
    bool peaked;       // high, low and data are known
    int32_t high, low; // the highest and lowest value SL_Load leaves in 16 bits
    std::vector<int16_t> data; // as VC2_SampleLoad leaves it, 20 more after it; none where too long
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
    unsigned volfade = 0, globvol = 64;
    bool own_pan = false, pitch_pan = false;
    int pan = 0, pitpansep = 0;
    unsigned pitpancenter = 0, rpanvar = 0, rvolvar = 0;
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
        return tracker_linear_period(note2 & 0xFFFF, speed);
    return tracker_old_period(note2, speed);
}

// getfrequency, MikMod's own.
uint32_t it_rate(bool linear, uint32_t period)
{
    return linear ? tracker_linear_frequency(period) : 8363u * 1712u / (period ? period : 1);
}

// The finetunes of S2x without linear slides (mloader.c).
constexpr uint16_t it_finetune[16] = {8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
                                      7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280};

// --- envelopes --------------------------------------------------------------------

// An envelope's points as the player reads them, noting a read past its arrays.
struct it_env_reader_t {
    const it_env_t &e;
    bool past = false;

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
};

// ENVPR's points and tick.
struct it_env_run_t {
    uint8_t a = 0, b = 0;
    uint16_t p = 0;
    bool operator==(const it_env_run_t &) const = default;
};

// StartEnvelope: the first value, with the key held or let go.
int16_t it_env_start(it_env_reader_t &r, it_env_run_t &t, bool off)
{
    const it_env_t &e = r.e;
    t = {0, static_cast<uint8_t>(e.sustain && !off ? 0 : 1), 0};
    if (e.pts >= 2 && e.pos[0] == e.pos[1])
        t.a++, t.b++;
    if (t.a >= e.pts)
        t.a = static_cast<uint8_t>(e.pts - 1);
    if (t.b >= e.pts)
        t.b = static_cast<uint8_t>(e.pts - 1);
    return r.val(t.a);
}

// ProcessEnvelope: this tick's value; `end` where the envelope has run out
// (a volume envelope then starts the fade, and cuts the note on a 0).
int16_t it_env_process(it_env_reader_t &r, it_env_run_t &t, bool off, bool &end)
{
    const it_env_t &e = r.e;
    end = false;
    if (e.sustain && e.susbeg == e.susend && !off && t.p == r.pos(e.susbeg))
        return r.val(e.susbeg);
    uint8_t a = t.a, b = t.b;
    uint16_t p = t.p;
    int16_t v;
    if (e.sustain && !off && a >= e.susend) {
        a = e.susbeg;
        b = e.susbeg == e.susend ? a : static_cast<uint8_t>(a + 1);
        p = r.pos(a);
        v = r.val(a);
    } else if (e.loop && a >= e.end) {
        a = e.beg;
        b = e.beg == e.end ? a : static_cast<uint8_t>(a + 1);
        p = r.pos(a);
        v = r.val(a);
    } else if (a != b) {
        // Interpolate, in the player's 16-bit arithmetic; the points' values
        // are at most 1020 apart, so the product stays within an int.
        int16_t x = static_cast<int16_t>(p), x1 = static_cast<int16_t>(r.pos(a)), x2 = static_cast<int16_t>(r.pos(b));
        int16_t v1 = r.val(a), v2 = r.val(b);
        v = x1 == x2 || x == x1 ? v1 : static_cast<int16_t>(v1 + (x - x1) * (v2 - v1) / (x2 - x1));
    } else {
        v = r.val(a);
    }
    if (p >= r.pos(e.pts - 1u)) {
        end = true;
    } else {
        p++;
        if (p >= r.pos(b))
            a = b++;
    }
    t = {a, b, p};
    return v;
}

// The values an envelope takes with the key let go at any tick; `past`
// where the player reads past its envelope arrays on the way.
struct it_env_walk_t {
    it_env_reader_t r;
    int lowest = 32767, highest = -32768;
    bool capped = false;
    std::unordered_set<uint64_t> seen;

    explicit it_env_walk_t(const it_env_t &e) : r{e} {}
    void value(int v)
    {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    // From `t` on; `off` once the key is let go. Each state once.
    void run(it_env_run_t t, bool off, std::vector<uint64_t> *trail)
    {
        for (;;) {
            uint64_t key = uint64_t{t.a} << 32 | uint64_t{t.b} << 24 | uint64_t{t.p} << 1 | off;
            if (r.past || !seen.insert(key).second)
                return;
            if (seen.size() > 2000000) {
                capped = true;
                return;
            }
            if (trail)
                trail->push_back(key);
            bool end;
            value(it_env_process(r, t, off, end));
        }
    }
    void walk()
    {
        for (bool off : {false, true}) {
            it_env_run_t t;
            value(it_env_start(r, t, off));
            std::vector<uint64_t> held;
            run(t, off, off ? nullptr : &held);
            for (uint64_t k : held) // let go at any tick of the held walk
                run({static_cast<uint8_t>(k >> 32), static_cast<uint8_t>(k >> 24), static_cast<uint16_t>(k >> 1)}, true,
                    nullptr);
        }
    }
    bool past() const { return r.past; }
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
        x.own_pan = s[0x2F] & 128;
        x.pan = (s[0x2F] & 127) == 64 ? 255 : (s[0x2F] & 127) << 2;
        x.volume = s[19];
        x.globvol = s[17];
        x.flag = flag;
        x.convert = s[0x2E];
        x.seekpos = tracker_le32(s + 72);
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
            d.volfade = tracker_le16(ih + 0x18) << 6 & 0xFFFF;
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
            d.volfade = tracker_le16(ih + 0x14) << 5 & 0xFFFF;
            d.globvol = ih[0x18] >> 1;
            d.own_pan = !(ih[0x19] & 128);
            d.pan = (ih[0x19] & 127) == 64 ? 255 : (ih[0x19] & 127) << 2;
            d.pitch_pan = !(ih[0x16] & 128);
            d.pitpansep = ih[0x16] << 2;
            d.pitpancenter = ih[0x17];
            if (m.cwt >= 0x204) {
                d.rvolvar = ih[0x1A];
                d.rpanvar = ih[0x1B];
            }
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


// --- sample peaks -----------------------------------------------------------------

// a * b modulo `mod` (below 2^62), without a product past 64 bits.
uint64_t it_mulmod(uint64_t a, uint64_t b, uint64_t mod)
{
    uint64_t r = 0;
    for (a %= mod; b; b >>= 1, a = (a << 1) % mod)
        if (b & 1)
            r = (r + a) % mod;
    return r;
}

// A sample's data as MikMod's reader gives it, byte by byte: past the end
// of the file, EOF as a byte.
struct it_bytes_t {
    tracker_reader_t &r;
    bool past = false; // it starts past the file
    uint8_t buf[4096] = {};
    size_t have = 0, at = 0;

    uint8_t next()
    {
        if (past)
            return 0xFF;
        if (at == have) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, r.ok ? r.size - r.at : 0));
            if (!n || !tracker_read(r, buf, n))
                return 0xFF;
            have = n;
            at = 0;
        }
        return buf[at++];
    }
};

// The state read_itcompr8 and read_itcompr16 keep within a block.
struct it_pack_t {
    uint16_t bits = 0, bufbits = 0;
    int16_t last = 0;
    uint8_t buf = 0;
    uint16_t incnt = 0;

    uint8_t byte(it_bytes_t &in)
    {
        // The count of the block's bytes wraps past 0, and reading goes on.
        return incnt-- ? in.next() : 0;
    }
};

// read_itcompr8 and read_itcompr16, in their integer types: `count` values
// into `out`, false where MikMod gives the data up as invalid.
bool it_unpack(it_pack_t &s, it_bytes_t &in, bool wide, int16_t *out, unsigned count)
{
    bool new_count = false;
    for (unsigned done = 0; done < count;) {
        int32_t needbits = new_count ? (wide ? 4 : 3) : s.bits, x = 0, havebits = 0;
        while (needbits) {
            if (!s.bufbits) {
                s.buf = s.byte(in);
                s.bufbits = 8;
            }
            int32_t y = std::min<int32_t>(needbits, s.bufbits);
            x |= (s.buf & ((1 << y) - 1)) << havebits;
            s.buf = static_cast<uint8_t>(s.buf >> y);
            s.bufbits = static_cast<uint16_t>(s.bufbits - y);
            needbits -= y;
            havebits += y;
        }
        if (!wide)
            x = static_cast<uint16_t>(x);
        if (new_count) {
            new_count = false;
            if (++x >= s.bits)
                x++;
            s.bits = static_cast<uint16_t>(x);
            continue;
        }
        const unsigned full = wide ? 16 : 8;
        if (s.bits < 7) {
            if (x == 1 << (s.bits - 1)) {
                new_count = true;
                continue;
            }
        } else if (s.bits < full + 1) {
            int32_t y = ((wide ? 0xFFFF : 0xFF) >> (full + 1 - s.bits)) - (wide ? 8 : 4);
            if (x > y && x <= y + static_cast<int32_t>(full)) {
                if ((x -= y) >= s.bits)
                    x++;
                s.bits = static_cast<uint16_t>(x);
                continue;
            }
        } else if (s.bits < full + 2) {
            if (x >= (1 << full)) {
                s.bits = static_cast<uint16_t>(x - (1 << full) + 1);
                continue;
            }
        } else {
            return false;
        }
        if (wide) {
            if (s.bits < 16)
                x = static_cast<int16_t>(x << (16 - s.bits)) >> (16 - s.bits);
            s.last = static_cast<int16_t>(s.last + x);
            out[done++] = s.last;
        } else {
            if (s.bits < 8)
                x = static_cast<uint16_t>(static_cast<int8_t>(x << (8 - s.bits)) >> (8 - s.bits));
            s.last = static_cast<int8_t>(s.last + x);
            out[done++] = static_cast<int16_t>(s.last * 256);
        }
    }
    return true;
}

constexpr uint32_t it_kept = 1u << 22; // the longest sample whose data is kept

// The highest and lowest value SL_LoadInternal leaves of the sample's data
// in 16 bits (delta and unsigned data decoded, IT compression unpacked);
// full scale where it reads past the file into what its buffer held
// before. The data is kept as VC1_SampleLoad leaves it for the mixer: the
// 16 samples after a loop repeat it, or are 0 after a sample without one.
void it_peak(tracker_reader_t &r, unsigned cwt, it_sample_t &x)
{
    if (x.peaked)
        return;
    x.peaked = true;
    x.high = 32767;
    x.low = -32768;
    const bool wide = x.flag & 2, packed = (x.flag & 8) && cwt >= 0x214;
    const bool is_signed = cwt >= 0x200 && (x.convert & 1), delta = cwt >= 0x200 && (x.convert & 4);
    if (!packed && uint64_t{x.seekpos} + uint64_t{x.length} * (wide ? 2 : 1) > r.size)
        return;
    it_bytes_t in{r, x.seekpos >= r.size};
    if (!in.past && !tracker_seek(r, x.seekpos))
        return;
    const bool keep = x.length <= it_kept;
    std::vector<int16_t> data;
    if (keep)
        data.reserve(x.length + 20);
    it_pack_t s;
    int32_t high = 0, low = 0;
    int16_t old = 0, chunk[2048];
    int64_t block = 0;
    for (uint32_t left = x.length; left;) {
        const unsigned n = std::min<uint32_t>(left, 2048);
        if (packed) {
            if (!block) {
                s.bits = wide ? 17 : 9;
                s.last = 0;
                s.bufbits = 0;
                uint8_t lo = in.next(), hi = in.next();
                s.incnt = static_cast<uint16_t>(lo | hi << 8);
                block = wide ? 0x4000 : 0x8000;
                if (delta)
                    old = 0;
            }
            if (!it_unpack(s, in, wide, chunk, n))
                return;
            block -= n;
        } else {
            for (unsigned k = 0; k < n; k++) {
                uint8_t b = in.next();
                chunk[k] = wide ? static_cast<int16_t>(b | in.next() << 8)
                                : static_cast<int16_t>(static_cast<int8_t>(b) * 256);
            }
        }
        for (unsigned k = 0; k < n; k++) {
            int16_t v = chunk[k];
            if (delta)
                v = old = static_cast<int16_t>(old + v);
            if (!is_signed)
                v = static_cast<int16_t>(static_cast<uint16_t>(v) ^ 0x8000);
            high = std::max<int32_t>(high, v);
            low = std::min<int32_t>(low, v);
            if (keep)
                data.push_back(v);
        }
        left -= n;
    }
    if (!r.ok)
        return;
    x.high = high;
    x.low = low;
    if (!keep)
        return;
    data.resize(size_t{x.length} + 20, 0);
    const uint32_t looplen = x.loop_end - x.loop_start;
    for (uint32_t t = 0; t < 16 && x.loop && t < looplen; t++)
        data[x.loop_end + t] = x.bidi ? data[x.loop_end - t - 1] : data[t + x.loop_start];
    x.data = std::move(data);
}

// The mixer's interpolated value at `pos`, in 28-bit fractions of a sample.
int32_t it_value_at(const it_sample_t &x, uint64_t pos)
{
    const uint64_t i = pos >> 28, f = pos & ((uint64_t{1} << 28) - 1);
    if (i + 1 >= x.data.size())
        return 0;
    return static_cast<int16_t>((int64_t{x.data[i]} * static_cast<int64_t>((uint64_t{1} << 28) - f) +
                                 int64_t{x.data[i + 1]} * static_cast<int64_t>(f)) >> 28);
}

// AddChannel's position for the n-th frame of a sample started from `start`
// (in samples, at most a loop past the loop's end) at a step of `inc`: to
// the loop's end, then round the loop, forward or there and back (`back` on
// the way back). `ended` where a sample without a loop has already ended.
uint64_t it_frame_at(const it_sample_t &x, uint64_t inc, uint64_t start, uint64_t n, bool &back, bool &ended)
{
    back = ended = false;
    const uint64_t from = start << 28;
    if (!x.loop) {
        const uint64_t size = (uint64_t{x.length} << 28) - 1;
        ended = from > size || n > (size - from) / inc;
        return ended ? 0 : from + n * inc;
    }
    const uint64_t lpos = uint64_t{x.loop_start} << 28, lend = (uint64_t{x.loop_end} << 28) - 1, loop = lend - lpos;
    const uint64_t first = from <= lend ? (lend - from) / inc + 1 : 0;
    if (n < first)
        return from + n * inc;
    const uint64_t past = from + first * inc - lend; // past the loop's end on the first wrap
    if (!x.bidi)
        return lpos + (past - 1 + it_mulmod(n - first, inc, loop)) % loop + 1;
    const uint64_t w = (past + it_mulmod(n - first, inc, 2 * loop)) % (2 * loop);
    back = w <= loop;
    return back ? lend - w : lpos + (w - loop);
}

// --- what the song plays ----------------------------------------------------------

// Per channel: the notes and instruments it plays, and what moves its pitch,
// volume and panning.
struct it_channel_t {
    std::vector<bool> notes = std::vector<bool>(256, false);
    bool any_instrument = false, bare = false;
    bool offsets = false, renamed = false, restarts = false;
    std::vector<bool> low_offsets = std::vector<bool>(256, false), high_offsets = std::vector<bool>(16, false);
    uint32_t top_offset = 0;       // the furthest start a sample offset sets
    bool ups = false, downs = false, vibrato = false, arpeggio = false, porta = false, finetune = false;
    bool pan_slides = false;       // P and Y: anywhere from left to right
    std::vector<int> pans_channel; // X, S8x, S9x: the channel's panning, and so the note's
    std::vector<int> pans_note;    // and the volume column's: the note's alone
    bool volumes = false;          // M and N
    unsigned chanvol_top = 0;      // the loudest they set
    bool note_volumes = false;     // the volume column, D, K, L, Q and R: up to 64
    int bad_note = -1;
    unsigned bad_row = 0, bad_pattern = 0;
};

// The pitch each channel takes over the song, for the loop bounds.
struct it_pitch_t {
    std::vector<uint64_t> periods; // [65536 bits]: main.period over every tick, before the voice clamps it
    std::vector<bool> plays;       // [sample]
    int64_t env_low = 0, env_high = 0; // the most a pitch envelope takes the period down and up
    bool wild = false;             // a pitch envelope that could not be followed
    uint32_t autovib = 0;          // the deepest auto-vibrato, in periods
    uint32_t rate_low = 0, rate_high = 0; // the lowest rate MikMod plays the channel at, and the highest (a Hz over)

    void mark(uint16_t p)
    {
        if (periods.empty())
            periods.assign(1024, 0);
        periods[p >> 6] |= uint64_t{1} << (p & 63);
    }
};

// A channel's tmpperiod as the walk follows it: from `lo` on, `width` more,
// in the player's 16 bits (a range where a tone portamento's course is not
// followed); none before the first note.
struct it_period_t {
    bool set = false;
    uint16_t lo = 0;
    uint32_t width = 0;
};

// The volume factors that hold while a voice of one instrument and sample
// plays on a channel, at their loudest, and the pannings it mixes at.
struct it_mix_t {
    uint32_t chanvol[2] = {};      // SBYTE, as the player multiplies it
    unsigned chanvols = 0;
    uint32_t outvolume = 0;        // its note volume times the sample's and instrument's, at most 256
    int pans[6] = {};              // from 0 to 508, or surround
    unsigned npans = 0;
    int32_t high = 32767, low = -32768; // the sample's peak: full scale until it is read
    bool peaked = false;
    unsigned sample = 0;
};

// pt_UpdateVoices' volume (ULONG, at the song's volume of 128) and
// Voice_SetVolume's share of it at SDL_mixer's md_volume of 96, for the
// note's fadeout, channel volume, note volume and volume envelope.
uint32_t it_voice_volume(uint32_t fadevol, uint32_t chanvol, uint32_t outvolume, int16_t env)
{
    uint32_t t = fadevol;
    t *= chanvol;
    t *= outvolume;
    t /= 256 * 64;
    t *= static_cast<uint32_t>(static_cast<int32_t>(env));
    t *= 128;
    t /= 128 * 256 * 128;
    return static_cast<uint16_t>(static_cast<uint16_t>(t) * 96u * 128u / 16384u);
}

// Whether the click removal overflows on this side: the mixer keeps the
// side's volume times the last sample it mixed, and multiplies that in 32
// bits by what is left of its count (256 as a note starts) when it goes on
// in a call of its own.
bool it_side_overflows(int64_t side, const it_mix_t &x, int64_t clicks)
{
    int64_t a = side * x.high * clicks, b = side * x.low * clicks;
    return std::max(a, b) > INT32_MAX || std::min(a, b) < INT32_MIN;
}

// Whether a voice mixing at fadeout `fadevol` and envelope value `env`
// leaves a value past what the click removal holds; the channel volume and
// panning that take it there in `chanvol` and `pan`.
bool it_loud(const it_mix_t &x, uint32_t fadevol, int16_t env, uint32_t *chanvol = nullptr, int *pan = nullptr,
             int64_t clicks = 256)
{
    for (unsigned c = 0; c < x.chanvols; c++) {
        const int32_t v = static_cast<int32_t>(it_voice_volume(fadevol, x.chanvol[c], x.outvolume, env));
        for (unsigned k = 0; k < x.npans; k++) {
            const int p = x.pans[k];
            const int64_t left = p == it_surround ? int64_t{v} * 256 / 480 : (v * (255 - p)) >> 8;
            const int64_t right = p == it_surround ? left : (v * p) >> 8;
            if (it_side_overflows(left, x, clicks) || it_side_overflows(right, x, clicks)) {
                if (chanvol)
                    *chanvol = x.chanvol[c];
                if (pan)
                    *pan = p;
                return true;
            }
        }
    }
    return false;
}

// Whether the mixer mixes it at all (a volume of 0 it skips).
bool it_audible(const it_mix_t &x, uint32_t fadevol, int16_t env)
{
    for (unsigned c = 0; c < x.chanvols; c++)
        if (it_voice_volume(fadevol, x.chanvol[c], x.outvolume, env))
            return true;
    return false;
}

// A tick a voice mixes: its instrument (-1: none), sample, fadeout and
// volume envelope value.
struct it_mixed_t {
    int instrument = -1;
    unsigned sample = 0;
    uint32_t fadevol = 0;
    int16_t env = 256;
};

// --- the voices' volumes ----------------------------------------------------------

// One channel's voice as pt_UpdateVoices and the mixer play it, tick by
// tick: its note's volume envelope and fadeout against the times of the
// notes, key-offs and cuts, and the value its last mixed tick leaves for the
// click removal when the next note starts. A note that carries on past the
// next (NNA) is taken as that channel's voice too.
struct it_voice_t {
    bool live = false;            // playing: started and not stopped
    int instrument = -1;
    unsigned sample = 0;
    it_mix_t *mix = nullptr;
    const it_env_t *env = nullptr; // its volume envelope, where on
    it_env_run_t run;
    bool off = false, kill = false, silent = false; // KEY_OFF, KEY_FADE after it, a volume of 0
    uint32_t fadevol = 0, volfade = 0;
    uint32_t rate = 0;            // MikMod's rate of its note
    uint64_t tick = 0;            // the next tick to play
    uint64_t started = 0;         // the tick its sample started on
    uint32_t start = 0;           // and where in it (a sample offset)
    uint64_t inc = 0;             // its step, where it plays at one rate and tempo from its start: then
                                  // where it is in its sample at each tick is known
    uint64_t end_lo = UINT64_MAX, end_hi = UINT64_MAX; // ticks after the start a sample without a loop ends between
    bool end_seen = false;        // it may have ended, on a value not known
    bool seeking = false;         // its first audible tick is still to come
    bool kick = false, restart = false; // Voice_Play, StartEnvelope on the next tick
    bool mixed = false, loud = false;   // what its last mixed tick left
    it_mixed_t last;
};

struct it_sim_t {
    tracker_reader_t &r;
    it_module_t &m;
    const std::vector<it_channel_t> &ch;
    const std::vector<it_pitch_t> &pitch;
    const int rate;                 // the output's, 44100 where not known
    const bool rate_known;
    unsigned bpm_lo = 125, bpm_hi = 125;
    std::vector<bool> hot = std::vector<bool>(64, false); // channels whose voices can get too loud
    std::vector<bool> moves = std::vector<bool>(64, false); // channels whose pitch moves within a note
    std::vector<it_voice_t> voice = std::vector<it_voice_t>(64);
    std::unordered_map<unsigned, it_mix_t> mixes;
    uint64_t budget = uint64_t{1} << 22; // ticks to follow; past them the voices are not followed
    bool refused = false;
    char *why;
    size_t why_size;

    it_sim_t(tracker_reader_t &r_, it_module_t &m_, const std::vector<it_channel_t> &ch_,
             const std::vector<it_pitch_t> &pitch_, int rate_, char *why_, size_t why_size_)
        : r(r_), m(m_), ch(ch_), pitch(pitch_), rate(rate_ > 0 ? rate_ : 44100), rate_known(rate_ > 0), why(why_),
          why_size(why_size_)
    {
    }

    it_mix_t &mix(unsigned c, int instrument, unsigned sample);
    std::vector<std::pair<int, int>> pan_ranges; // [instrument]: its panning envelope's lowest and highest
    std::pair<int, int> pan_range(unsigned instrument)
    {
        pan_ranges.resize(m.instrument.size(), {1, 0});
        std::pair<int, int> &range = pan_ranges[instrument];
        if (range.first > range.second) {
            it_env_walk_t w(m.instrument[instrument].env[1]);
            w.walk();
            range = w.capped ? std::pair{-32768, 32767} : std::pair{w.lowest, w.highest};
        }
        return range;
    }
    void refuse(unsigned c, const it_mixed_t &at);

    // The sample's peak, read where full scale would be too loud.
    void peak(it_mix_t &x)
    {
        if (x.peaked)
            return;
        x.peaked = true;
        it_peak(r, m.cwt, m.sample[x.sample]);
        x.high = m.sample[x.sample].high;
        x.low = m.sample[x.sample].low;
    }
    bool loud(it_mix_t &x, uint32_t fadevol, int16_t env)
    {
        if (!it_loud(x, fadevol, env))
            return false;
        peak(x);
        return it_loud(x, fadevol, env);
    }
    // The same where the last value mixed is the one at `pos`, and
    // `clicks` are left of the click removal's count.
    bool loud_at(it_mix_t &x, uint32_t fadevol, int16_t env, uint64_t pos, int64_t clicks = 256)
    {
        if (!loud(x, fadevol, env) || m.sample[x.sample].data.empty())
            return false;
        it_mix_t one = x;
        const int32_t value = it_value_at(m.sample[x.sample], pos);
        one.high = std::max(0, value);
        one.low = std::min(0, value);
        return it_loud(one, fadevol, env, nullptr, nullptr, clicks);
    }

    // A tick's length at `bpm`, in the mixer's oversampled frames.
    uint64_t tick_frames(unsigned bpm) const
    {
        const uint64_t frames = uint64_t{static_cast<unsigned>(rate)} * 125 * 4 / (uint64_t{bpm} * 50);
        return std::max<uint64_t>(4, frames & ~uint64_t{3});
    }
    // The step at MikMod's rate `f`, in 28-bit fractions of a sample.
    uint64_t step(uint32_t f) const { return (uint64_t{f} << 26) / static_cast<unsigned>(rate); }
    // The frames AddChannel plays a sample without a loop for from `start`.
    uint64_t frames(const it_sample_t &x, uint32_t f, uint64_t start) const
    {
        const uint64_t inc = step(f);
        if (!inc || start >= x.length)
            return 0;
        return ((uint64_t{x.length} << 28) - 1 - (start << 28)) / inc + 1;
    }
    // The lowest rate the voice's note may play at.
    uint32_t slowest(unsigned c, const it_voice_t &v) const
    {
        return moves[c] && pitch[c].rate_low ? std::min(pitch[c].rate_low, v.rate) : v.rate;
    }

    // The first tick a voice is heard on after its start (`frame` its first
    // frame): its volume ramp, where the volume jumps from 0, and then the
    // click removal take a window of frames, and where a loop's end ends
    // the mixer's call within it, the rest takes the voice's own last value
    // there. Followed where the voice's place in its sample is known; other
    // calls (the tick's end, the end of SDL's buffer) are not foreseen.
    bool cut_short(const it_voice_t &v, uint64_t frame, uint32_t fadevol, int16_t e, bool at_start)
    {
        const it_sample_t &x = m.sample[v.sample];
        if (!rate_known || !v.inc || !x.loop || x.data.empty())
            return false;
        const uint32_t vol = it_voice_volume(fadevol, v.mix->chanvol[0], v.mix->outvolume, e);
        const uint64_t window = at_start || vol <= 32 ? 256 : 512, clicks = window - 256;
        bool back, ended, was;
        uint64_t before = it_frame_at(x, v.inc, v.start, frame, was, ended);
        std::vector<uint64_t> ends; // the last frame of each call within the window
        for (uint64_t j = 1; j < window; j++) {
            const uint64_t at = it_frame_at(x, v.inc, v.start, frame + j, back, ended);
            if (x.bidi ? back != was : at < before)
                ends.push_back(j - 1);
            before = at;
            was = back;
        }
        for (size_t i = 0; i < ends.size(); i++) {
            const uint64_t next = i + 1 < ends.size() ? ends[i + 1] + 1 : window;
            if (next <= clicks)
                continue; // the click removal starts after the next call
            const uint64_t from = ends[i] + 1, left = 256 - (from > clicks ? from - clicks : 0);
            bool b, d;
            if (loud_at(*v.mix, fadevol, e, it_frame_at(x, v.inc, v.start, frame + ends[i], b, d),
                        static_cast<int64_t>(left)))
                return true;
        }
        return false;
    }

    // The ticks up to `to` (not included).
    void advance(unsigned c, uint64_t to)
    {
        it_voice_t &v = voice[c];
        while (v.tick < to && !refused && budget) {
            budget--;
            const bool pending = v.kick || v.restart;
            const it_env_run_t run = v.run;
            const uint32_t fadevol = v.fadevol;
            const bool was_live = v.live;
            play(c);
            if (pending || !was_live || !v.live || !(run == v.run) || fadevol != v.fadevol || v.seeking || v.inc)
                continue;
            // Nothing changes from here on: the ticks up to `to` mix as this
            // one, up to where a sample without a loop may end.
            const uint64_t last = to - 1 - v.started;
            if (v.end_hi != UINT64_MAX && last >= v.end_lo)
                v.tick = std::min(to, v.started + v.end_lo);
            else
                v.tick = to;
        }
    }

    // One tick of pt_UpdateVoices and the mixer for channel c's voice.
    void play(unsigned c)
    {
        it_voice_t &v = voice[c];
        const uint64_t k = v.tick++;
        const bool kick = v.kick, restart = v.restart;
        v.kick = v.restart = false;
        // What the voice left before this note's start: its last mixed tick,
        // unless its sample may have ended since on a value not known.
        const bool before = v.mixed && !v.end_seen && v.loud;
        const it_mixed_t left = v.last;
        const it_sample_t &x = m.sample[v.sample];
        const uint64_t tick = tick_frames(bpm_lo);
        if (kick) {
            v.live = true;
            v.fadevol = 32768;
            v.started = k;
            v.end_lo = v.end_hi = UINT64_MAX;
            v.end_seen = false;
            v.seeking = true;
            const bool inside = !x.loop || v.start <= 2 * uint64_t{x.loop_end} - x.loop_start;
            v.inc = !moves[c] && bpm_lo == bpm_hi && inside ? step(v.rate) : 0;
            if (!x.loop) {
                const uint32_t fast = std::max(v.rate, moves[c] ? pitch[c].rate_high : 0);
                const uint64_t shortest = v.inc ? frames(x, v.rate, v.start) : frames(x, fast, ch[c].top_offset);
                const uint64_t longest = v.inc ? shortest : frames(x, slowest(c, v), 0);
                if (!longest) {
                    v.live = false; // it stops before it mixes
                    return;
                }
                v.end_lo = shortest ? (shortest - 1) / tick_frames(bpm_lo) : 0;
                v.end_hi = (longest - 1) / tick_frames(bpm_hi);
            }
        }
        if (!v.live)
            return;
        if (v.end_hi != UINT64_MAX && k - v.started > v.end_hi) {
            v.live = false;
            return;
        }
        int16_t e = 256;
        bool at_end = false;
        if (v.env) {
            it_env_reader_t rd{*v.env};
            e = restart ? it_env_start(rd, v.run, v.off) : it_env_process(rd, v.run, v.off, at_end);
        }
        if (at_end && !e)
            v.fadevol = 0;
        if (!v.fadevol) { // Voice_Stop: not mixed
            v.live = false;
            return;
        }
        const bool audible = !v.silent && it_audible(*v.mix, v.fadevol, e);
        // The value the tick leaves: where the voice is in its sample at its
        // last frame, or at the sample's end; the sample's peak otherwise.
        bool loud = audible && this->loud(*v.mix, v.fadevol, e);
        const uint64_t frame = (k - v.started) * tick;
        if (loud && v.inc) {
            bool back, ended;
            uint64_t pos = it_frame_at(x, v.inc, v.start, frame + tick - 1, back, ended);
            if (ended) {
                const uint64_t from = uint64_t{v.start} << 28;
                pos = from + ((uint64_t{x.length} << 28) - 1 - from) / v.inc * v.inc;
            }
            loud = loud_at(*v.mix, v.fadevol, e, pos);
        }
        const it_mixed_t now{v.instrument, v.sample, v.fadevol, e};
        if (kick && audible && before)
            return refuse(c, left);
        if (v.seeking && audible) {
            v.seeking = false;
            if (this->loud(*v.mix, v.fadevol, e) && cut_short(v, frame, v.fadevol, e, kick))
                return refuse(c, now);
        }
        v.mixed = true;
        v.loud = loud;
        v.last = now;
        if (!v.inc && v.end_lo != UINT64_MAX && k - v.started >= v.end_lo)
            v.end_seen = true;
        if (v.kill || at_end)
            v.fadevol = v.fadevol >= v.volfade ? v.fadevol - v.volfade : 0;
    }

    // A note (or an instrument under a tone portamento) on channel c from
    // tick `at`: `kick` where the player restarts its sample, the envelope
    // restarting in any case.
    void note(unsigned c, uint64_t at, int instrument, unsigned sample, uint16_t period, uint32_t start, bool kick)
    {
        if (!hot[c])
            return;
        advance(c, at);
        it_voice_t &v = voice[c];
        v.instrument = instrument;
        v.sample = sample;
        v.mix = &mix(c, instrument, sample);
        const it_instrument_t *i = instrument >= 0 ? &m.instrument[static_cast<unsigned>(instrument)] : nullptr;
        v.env = i && m.instrument_mode && i->env[0].on ? &i->env[0] : nullptr;
        v.volfade = i ? i->volfade : 0;
        v.rate = it_rate(m.linear, std::clamp<uint32_t>(period, 40, 50000));
        if (kick)
            v.start = start;
        v.off = v.kill = false;
        v.restart = true;
        v.kick |= kick;
    }
    void key_off(unsigned c, uint64_t at)
    {
        if (!hot[c])
            return;
        advance(c, at);
        it_voice_t &v = voice[c];
        v.off = true;
        if (!v.env || v.env->loop)
            v.kill = true;
    }
    void retrigger(unsigned c, uint64_t at)
    {
        if (!hot[c])
            return;
        advance(c, at);
        if (voice[c].mix)
            voice[c].kick = true;
    }
    void volume(unsigned c, uint64_t at, bool silent)
    {
        if (!hot[c])
            return;
        advance(c, at);
        voice[c].silent = silent;
    }
    // The song's end: the mixer goes on with the voices as they are to the
    // end of SDL's buffer, which the song's length does not tell, before the
    // player stops them, so the last value a voice leaves is anywhere in its
    // sample.
    void stop(uint64_t at)
    {
        for (unsigned c = 0; c < 64; c++)
            if (hot[c]) {
                advance(c, at);
                it_voice_t &v = voice[c];
                if (v.live && v.mixed && !v.silent)
                    v.loud = loud(*v.mix, v.last.fadevol, v.last.env);
                v.live = false;
            }
    }
};

// DoPan: a panning envelope's value applied to the note's panning.
int it_env_pan(int env, int pan)
{
    int p = pan + ((env - 128) * (128 - std::abs(pan - 128))) / 128;
    return std::clamp(p, 0, 255);
}

// The pannings a voice of the instrument (-1: none) and sample mixes at on
// channel c, and its volume factors at their loudest.
it_mix_t &it_sim_t::mix(unsigned c, int instrument, unsigned sample)
{
    const unsigned key = c << 16 | static_cast<unsigned>(instrument + 1) << 8 | sample;
    auto found = mixes.find(key);
    if (found != mixes.end())
        return found->second;
    it_mix_t x;
    const it_channel_t &y = ch[c];
    it_sample_t &s = m.sample[sample];
    const it_instrument_t *i = instrument >= 0 ? &m.instrument[static_cast<unsigned>(instrument)] : nullptr;
    // The channel volume: the header's, as a signed byte, or what M and N set.
    const unsigned slot = static_cast<unsigned>(m.remap[c]);
    x.chanvol[x.chanvols++] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(m.h[0x80 + slot])));
    if (y.volumes)
        x.chanvol[x.chanvols++] = y.chanvol_top;
    // pt_EffectsPass1's outvolume, from the note volume (the sample's own,
    // random variations and effects up to 64), at most 256.
    const unsigned note_volume = std::max(s.volume, y.note_volumes || (i && i->rvolvar) ? 64u : 0u);
    x.outvolume = std::min(256u, i ? note_volume * s.globvol * i->globvol >> 10 : note_volume * s.globvol >> 4);
    // The pannings: the channel's (half left or right in a stereo song, the
    // loader ignoring the header's) or the sample's or instrument's own, moved
    // by the instrument's pitch and random panning, which clamp to 0 to 255
    // where a cell names the instrument, then by effects and the envelope.
    std::vector<int> at;
    if (s.own_pan) {
        at.push_back(s.pan);
    } else if (i && i->own_pan) {
        at.push_back(i->pan);
    } else {
        at.push_back(!(m.flags & 1) ? 128 : (slot + 1) & 2 ? 192 : 64);
        at.insert(at.end(), y.pans_channel.begin(), y.pans_channel.end());
    }
    std::vector<int> pans;
    for (int p : at) {
        std::vector<int> moved = {p};
        if (i && i->pitch_pan && p != it_surround) {
            moved.clear();
            for (int n = 0; n < 256; n++)
                if (y.notes[static_cast<unsigned>(n)])
                    moved.push_back(
                        std::clamp(p + ((n - static_cast<int>(i->pitpancenter)) * i->pitpansep) / 8, 0, 255));
        }
        for (int q : moved) {
            if (!i || q == it_surround || y.bare)
                pans.push_back(q);
            if (i && q != it_surround) {
                pans.push_back(std::clamp(q, 0, 255));
                pans.push_back(std::clamp(q + (q * static_cast<int>(i->rpanvar) * 511) / 25600, 0, 255));
            }
        }
    }
    pans.insert(pans.end(), y.pans_channel.begin(), y.pans_channel.end());
    pans.insert(pans.end(), y.pans_note.begin(), y.pans_note.end());
    if (y.pan_slides)
        pans.insert(pans.end(), {0, 255});
    if (i && m.instrument_mode && i->env[1].on) {
        auto [lo, hi] = pan_range(static_cast<unsigned>(instrument));
        std::vector<int> enveloped;
        for (int p : pans)
            if (p == it_surround) {
                enveloped.push_back(p);
            } else {
                enveloped.push_back(it_env_pan(lo, p));
                enveloped.push_back(it_env_pan(hi, p));
            }
        pans = enveloped;
    }
    int lo = 256, hi = -1;
    bool surround = false;
    for (int p : pans) {
        if (p == it_surround)
            surround = true;
        else if (p > 255 && x.npans < 3 && std::find(x.pans, x.pans + x.npans, p) == x.pans + x.npans)
            x.pans[x.npans++] = p;
        else if (p <= 255)
            lo = std::min(lo, p), hi = std::max(hi, p);
    }
    if (lo <= hi) {
        x.pans[x.npans++] = lo;
        x.pans[x.npans++] = hi;
    }
    if (surround)
        x.pans[x.npans++] = it_surround;
    x.sample = sample;
    return mixes.emplace(key, x).first->second;
}

// The refusal for a voice's tick that takes the click removal past what it
// holds, naming what took it there.
void it_sim_t::refuse(unsigned c, const it_mixed_t &at)
{
    refused = true;
    it_mix_t &x = mix(c, at.instrument, at.sample);
    loud(x, at.fadevol, at.env);
    uint32_t chanvol = x.chanvol[0];
    int pan = 0;
    it_loud(x, at.fadevol, at.env, &chanvol, &pan);
    const unsigned header = m.h[0x80 + static_cast<unsigned>(m.remap[c])];
    if (at.instrument >= 0 && at.env < 0)
        snprintf(why, why_size,
                 "the volume envelope of IT instrument %d reaches %d, which MikMod's player mixes as a volume past "
                 "what its mixer holds (its volume arithmetic overflows)",
                 at.instrument + 1, at.env);
    else if (at.instrument >= 0 && at.env > 256)
        snprintf(why, why_size,
                 "the volume envelope of IT instrument %d reaches %d, past what MikMod's mixer holds on channel %u "
                 "(its volume arithmetic overflows)",
                 at.instrument + 1, at.env, c + 1);
    else if (pan > 255 && pan != it_surround)
        snprintf(why, why_size,
                 "IT %s %u pans to %d, past the 255 of MikMod's mixer (it mixes one side negative and the other past "
                 "what its volume arithmetic holds)",
                 m.sample[at.sample].own_pan ? "sample" : "instrument",
                 m.sample[at.sample].own_pan ? at.sample + 1 : static_cast<unsigned>(at.instrument + 1), pan);
    else if (chanvol == static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(header))) && header > 127)
        snprintf(why, why_size,
                 "channel %u of the IT has a volume of %u, which MikMod's player takes as %d, and its mixer's volume "
                 "arithmetic overflows",
                 c + 1, header, static_cast<int>(header) - 256);
    else {
        it_mix_t lower = x;
        lower.chanvols = 1;
        unsigned limit = 0;
        for (; limit < 127; limit++) {
            lower.chanvol[0] = limit + 1;
            if (it_loud(lower, at.fadevol, at.env))
                break;
        }
        snprintf(why, why_size,
                 "channel %u of the IT has a volume of %u, past the %u that MikMod's mixer holds there (its volume "
                 "arithmetic overflows)",
                 c + 1, chanvol, limit);
    }
}

// --- the song's walk ----------------------------------------------------------------

// The song as the player plays it, row by row and tick by tick, twice
// through: each channel's period in the player's 16 bits (notes set it,
// slides move it one tick at a time with E and F sharing their memory, a
// tone portamento leads it to the note), the samples it plays, and the
// notes, key-offs, cuts and retriggers the voices follow.
struct it_walk_t {
    const it_module_t &m;
    const std::vector<unsigned> &song;
    std::vector<it_pitch_t> &pitch;
    it_sim_t *sim;                  // the voices, on the second walk
    const bool tables;              // UF_INST: pt_Notes looks notes up
    const unsigned numins;
    const std::vector<int> &pitch_up, &pitch_down; // [instrument]: a pitch envelope's most up and down
    const std::vector<bool> &pitch_wild;
    bool repeats;                   // the song jumps back for ever, or past the walk's rows
    uint64_t steps = uint64_t{1} << 26; // ticks of slides to follow; past them any period is taken as reached
    // The instruments and samples each channel plays.
    std::vector<std::vector<uint64_t>> pairs = std::vector<std::vector<uint64_t>>(64);
    unsigned bpm_lo = 255, bpm_hi = 32;

    // pt_Notes' per channel state.
    struct play_t {
        int instrument = -1;        // main.i, or main.sample without instruments
        unsigned anote = 0, oldnote = 0;
        int sample = -1;            // main.s
        unsigned note = 0;          // main.note
        uint32_t speed = 0;
        it_period_t period;
        unsigned memory = 0, arpmem = 0, retrig = 0, rtgspeed = 0;
        uint32_t soffset = 0, hioffset = 0;
        int reppos = -1, repcnt = 0;
    };
    std::vector<play_t> play = std::vector<play_t>(64);

    void mark(unsigned c, const it_period_t &p)
    {
        if (!p.set)
            return;
        it_pitch_t &q = pitch[c];
        if (p.width >= 0xFFFF) {
            q.mark(0);
            if (q.periods.size())
                std::fill(q.periods.begin(), q.periods.end(), ~uint64_t{0});
            return;
        }
        for (uint32_t k = 0; k <= p.width; k++)
            q.mark(static_cast<uint16_t>(p.lo + k));
    }
    // The periods a slide of `d` a tick for `ticks` ticks takes channel c through.
    void slide(unsigned c, int d, unsigned ticks)
    {
        it_period_t &p = play[c].period;
        if (!d || !p.set)
            return;
        for (unsigned t = 0; t < ticks; t++) {
            if (!steps) {
                p.width = 0xFFFF;
                mark(c, p);
                return;
            }
            steps -= std::min<uint64_t>(steps, 1 + p.width / 64);
            p.lo = static_cast<uint16_t>(p.lo + d);
            mark(c, p);
        }
    }
    // A pitch envelope on a note: how far it takes the period from the note's.
    void envelope(unsigned c, int instrument, unsigned note, uint32_t speed)
    {
        if (instrument < 0 || !m.instrument_mode)
            return;
        const unsigned t = static_cast<unsigned>(instrument);
        it_pitch_t &q = pitch[c];
        q.wild |= pitch_wild[t];
        const int64_t base = it_period(m.linear, note << 1, speed);
        if (pitch_up[t])
            q.env_low = std::min(q.env_low, int64_t{it_period(m.linear, (note << 1) + pitch_up[t], speed)} - base);
        if (pitch_down[t]) {
            int down = std::max(-static_cast<int>(note << 1), -pitch_down[t]);
            q.env_high = std::max(q.env_high, int64_t{it_period(m.linear, (note << 1) + down, speed)} - base);
        }
    }

    void pair(unsigned c, int instrument, unsigned sample)
    {
        const uint64_t key = static_cast<uint64_t>(instrument + 1) << 8 | sample;
        if (std::find(pairs[c].begin(), pairs[c].end(), key) == pairs[c].end())
            pairs[c].push_back(key);
    }
    void run(uint64_t budget);
    void cell(const it_cell_t &c, uint64_t now, unsigned tempo, unsigned row_delay);
};

// pt_Notes, the period's effects and the voices' events of one cell of a
// row that starts at tick `now` and plays `tempo` ticks 1 + `row_delay` times.
void it_walk_t::cell(const it_cell_t &c, uint64_t now, unsigned tempo, unsigned row_delay)
{
    const unsigned n = c.channel;
    play_t &q = play[n];
    const unsigned ticks = tempo * (1 + row_delay);
    const bool porta = c.cmd == 7 || c.cmd == 0x0C || (c.volpan >= 193 && c.volpan <= 202);
    const bool named = c.ins >= 1 && c.ins < 100 && c.ins - 1u < numins;
    if (named)
        q.instrument = c.ins - 1;
    if (c.note < 253) {
        q.oldnote = q.anote;
        q.anote = c.note;
    }
    if (c.note == 254)
        q.anote = 0; // DoPTEffectC's note cut
    // SDx: the note starts on tick x, or with the next row where the row has
    // no tick x.
    unsigned delay = 0;
    if (c.cmd == 0x13 && c.inf >> 4 == 0xD)
        delay = (c.inf & 15) < tempo ? c.inf & 15 : ticks;
    // DoPTEffect9 and SAy: where the note starts, kept between them.
    const bool offset = c.cmd == 0x0F || (c.cmd == 0x13 && c.inf >> 4 == 0xA);
    if (c.cmd == 0x0F && c.inf)
        q.soffset = uint32_t{c.inf} << 8;
    if (c.cmd == 0x13 && c.inf >> 4 == 0xA)
        q.hioffset = uint32_t{c.inf & 15u} << 16;
    auto start = [&](unsigned s) {
        const it_sample_t &x = m.sample[s];
        const uint32_t at = offset ? q.hioffset | q.soffset : 0;
        return at > x.length ? (x.loop ? x.loop_start : x.length) : at;
    };
    if (c.note < 253 || named) {
        int s = -1;
        unsigned note = q.anote;
        if (tables && q.instrument >= 0) {
            const it_instrument_t &i = m.instrument[static_cast<unsigned>(q.instrument)];
            if (q.anote < it_notes && i.sample[q.anote] < m.samples) {
                s = i.sample[q.anote];
                note = i.note[q.anote];
            }
        } else {
            s = q.instrument < 0 ? 0 : q.instrument;
        }
        if (s >= 0 && static_cast<unsigned>(s) < m.samples) {
            const bool changed = q.sample != s;
            const bool had = q.period.set;
            q.sample = s;
            q.note = note;
            q.speed = m.sample[static_cast<unsigned>(s)].speed;
            const uint16_t target = it_period(m.linear, note << 1, q.speed);
            // A tone portamento keeps the period it comes from, and leads it
            // to the note over the range between.
            const bool slides = porta && had && (q.oldnote || m.old_effect);
            if (slides) {
                const uint32_t from = q.period.lo, to = from + q.period.width;
                if (to > 0xFFFF) {
                    q.period.width = 0xFFFF; // past the top and round: anywhere
                } else {
                    const uint32_t lo = std::min<uint32_t>(from, target), hi = std::max<uint32_t>(to, target);
                    q.period = {true, static_cast<uint16_t>(lo), hi - lo};
                }
            } else {
                q.period = {true, target, 0};
            }
            mark(n, q.period);
            if (c.note < 253) {
                pitch[n].plays[static_cast<unsigned>(s)] = true;
                const it_sample_t &x = m.sample[static_cast<unsigned>(s)];
                pitch[n].autovib = std::max(pitch[n].autovib, ((64u * x.vibdepth * 256) >> 16) >> (m.linear ? 0 : 1));
                envelope(n, tables ? q.instrument : -1, note, q.speed);
                const int instrument = tables ? q.instrument : -1;
                pair(n, instrument, static_cast<unsigned>(s));
                if (sim && x.length)
                    sim->note(n, now + delay, instrument, static_cast<unsigned>(s), target,
                              start(static_cast<unsigned>(s)), !slides || (changed && !m.old_effect));
            }
        } else if (c.note < 253 && q.sample >= 0) {
            // No sample for the note: the player starts the last one again.
            const int instrument = tables ? q.instrument : -1;
            pair(n, instrument, static_cast<unsigned>(q.sample));
            if (sim && m.sample[static_cast<unsigned>(q.sample)].length)
                sim->note(n, now + delay, instrument, static_cast<unsigned>(q.sample), q.period.set ? q.period.lo : 0,
                          start(static_cast<unsigned>(q.sample)), true);
        }
        if (named)
            q.retrig = 0;
    }
    if (sim) {
        // The note's volume: the instrument's sample sets it, the volume
        // column and effects may raise it; a cut and a volume of 0 silence it.
        if (named || (c.volpan >= 1 && c.volpan <= 74) || (c.volpan >= 85 && c.volpan <= 94) || c.cmd == 4 ||
            c.cmd == 0x0B || c.cmd == 0x0C || c.cmd == 0x12)
            sim->volume(n, now + delay, false);
        if (c.volpan == 0 || c.note == 254)
            sim->volume(n, now + delay, true);
        if (c.note == 253 || c.ins == 253)
            sim->key_off(n, now + delay);
        if (c.cmd == 0x13 && c.inf >> 4 == 0xC && std::max(1, c.inf & 15) < static_cast<int>(tempo))
            sim->volume(n, now + std::max(1, c.inf & 15), true);
    }
    // The period's effects, tick by tick.
    if (!q.period.set)
        return;
    // DoS3MSlideDn and DoS3MSlideUp, the volume column's first: a fine slide
    // on the first tick, the others on each tick after it.
    int fine = 0, coarse = 0;
    auto speed = [&](unsigned inf, int sign) {
        if (inf)
            q.memory = inf;
        const unsigned v = q.memory;
        if (v >> 4 == 0xF)
            fine += sign * static_cast<int>((v & 15) << 2);
        else if (v >> 4 == 0xE)
            fine += sign * static_cast<int>(v & 15);
        else
            coarse += sign * static_cast<int>(v << 2);
    };
    if (c.volpan >= 105 && c.volpan <= 114)
        speed(c.volpan - 105u, 1);
    if (c.volpan >= 115 && c.volpan <= 124)
        speed(c.volpan - 115u, -1);
    if (c.cmd == 5)
        speed(c.inf, 1);
    if (c.cmd == 6)
        speed(c.inf, -1);
    // S2x: another finetune for the note.
    if (c.cmd == 0x13 && c.inf >> 4 == 2) {
        q.speed = m.linear ? (c.inf & 15) + 128u : it_finetune[c.inf & 15];
        q.period = {true, it_period(m.linear, q.note << 1, q.speed), 0};
        mark(n, q.period);
    }
    // Jxy: the note and its two others, from the arpeggio's memory.
    if (c.cmd == 0x0A) {
        if (c.inf)
            q.arpmem = c.inf;
        for (unsigned x : {q.arpmem >> 4, q.arpmem & 15u})
            pitch[n].mark(it_period(m.linear, static_cast<uint8_t>(q.note + x) << 1, q.speed));
    }
    for (unsigned r = 0; r <= row_delay && (fine || coarse); r++) {
        slide(n, fine, 1);
        slide(n, coarse, tempo - 1);
    }
    // Qxy: the sample starts again each y ticks.
    if (c.cmd == 0x11) {
        if (c.inf)
            q.rtgspeed = c.inf & 15;
        if (q.rtgspeed && q.sample >= 0)
            pitch[n].plays[static_cast<unsigned>(q.sample)] = true;
        for (unsigned t = 0; t < ticks && q.rtgspeed && sim && sim->hot[n] && sim->budget; t++) {
            if (!q.retrig) {
                if (t || c.note >= 253)
                    sim->retrigger(n, now + t);
                q.retrig = q.rtgspeed;
            }
            q.retrig--;
        }
    }
}

void it_walk_t::run(uint64_t budget)
{
    constexpr int pos_none = -2;
    unsigned tempo = m.h[0x32] ? std::min<unsigned>(m.h[0x32], 32) : 6;
    uint64_t now = 0;
    for (int pass = 0; pass < 2 && !repeats; pass++) {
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
            for (play_t &q : play)
                q.reppos = -1;
            for (unsigned row = 0; row < m.rows[p];) {
                if (!budget--) {
                    repeats = true;
                    break;
                }
                // The row's speed (Axx) and its delay (SEx, and S6x, which
                // MikMod plays as SEx): the last channel's.
                unsigned row_delay = 0;
                for (size_t k = first[row]; k < first[row + 1]; k++) {
                    const it_cell_t &c = cells[k];
                    const unsigned speed = c.inf > 128 ? c.inf - 128u : c.inf;
                    if (c.cmd == 1 && speed)
                        tempo = speed;
                    if (c.cmd == 0x13 && (c.inf >> 4 == 0xE || c.inf >> 4 == 6))
                        row_delay = c.inf & 15;
                }
                int patpos = static_cast<int>(row);
                bool crazy = false;
                for (size_t k = first[row]; k < first[row + 1]; k++) {
                    const it_cell_t &c = cells[k];
                    cell(c, now, tempo, row_delay);
                    // DoEEffects' pattern loop, on the position as earlier channels left it.
                    if (c.cmd == 0x13 && c.inf >> 4 == 0xB) {
                        int &at = play[c.channel].reppos, &count = play[c.channel].repcnt;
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
                now += uint64_t{tempo} * (1 + row_delay);
                row = static_cast<unsigned>(crazy ? patpos : patpos + 1);
            }
        }
        if (sim)
            sim->stop(now);
    }
}

// Marks periods `a` to `b` (a <= b) in a set of 65536 bits.
void it_mark_range(std::vector<uint64_t> &set, uint32_t a, uint32_t b)
{
    for (uint32_t p = a; p <= b;) {
        if (!(p & 63) && p + 63 <= b) {
            set[p >> 6] = ~uint64_t{0};
            p += 64;
        } else {
            set[p >> 6] |= uint64_t{1} << (p & 63);
            p++;
        }
    }
}

// Calls `run(a, b)` for each run of marked periods.
template <typename F> void it_runs(const std::vector<uint64_t> &set, F run)
{
    for (uint32_t p = 0; p < 65536;) {
        if (!(set[p >> 6] >> (p & 63) & 1)) {
            p++;
            continue;
        }
        uint32_t q = p;
        while (q + 1 < 65536 && (set[(q + 1) >> 6] >> ((q + 1) & 63) & 1))
            q++;
        run(p, q);
        p = q + 1;
    }
}

// The highest rate (tracker_frequency's) and the lowest (MikMod's own) the
// channel plays at: the periods the walk saw, a vibrato either side of them
// in the player's 16 bits, the voice's clamp to 40 to 50000, then its
// auto-vibrato and the pitch envelope. Where the song repeats for ever, a
// slide reaches any period.
void it_rates(const it_module_t &m, const it_channel_t &x, it_pitch_t &q, bool repeats)
{
    if (q.periods.empty())
        return;
    std::vector<uint64_t> set = q.periods;
    if ((x.ups || x.downs) && repeats)
        std::fill(set.begin(), set.end(), ~uint64_t{0});
    if (x.vibrato) {
        const uint32_t swing = m.old_effect ? 116 : 56;
        std::vector<uint64_t> wide(1024, 0);
        it_runs(set, [&](uint32_t a, uint32_t b) {
            if (b - a + 2 * swing >= 0xFFFF) {
                it_mark_range(wide, 0, 0xFFFF);
            } else if (a < swing || b + swing > 0xFFFF) {
                it_mark_range(wide, (a - swing) & 0xFFFF, 0xFFFF);
                it_mark_range(wide, 0, (b + swing) & 0xFFFF);
            } else {
                it_mark_range(wide, a - swing, b + swing);
            }
        });
        set = wide;
    }
    uint32_t best = 0, low = UINT32_MAX;
    it_runs(set, [&](uint32_t a, uint32_t b) {
        const int64_t from = std::clamp<uint32_t>(a, 40, 50000), to = std::clamp<uint32_t>(b, 40, 50000);
        const uint32_t lo = q.wild ? 0 : static_cast<uint32_t>(std::max<int64_t>(0, from - q.autovib + q.env_low));
        const uint32_t hi = static_cast<uint32_t>(std::min<int64_t>(0xFFFF, to + q.autovib + q.env_high));
        best = std::max(best, tracker_highest_rate(m.linear, lo, hi));
        // Within each octave of linear periods the rate falls, and the next starts below it up to 26112.
        low = std::min(low, it_rate(m.linear, hi));
        for (uint32_t end = (lo / 768 + 1) * 768 - 1; m.linear && end < hi; end += 768)
            low = std::min(low, it_rate(true, end));
    });
    q.rate_high = best;
    q.rate_low = low == UINT32_MAX ? 0 : low;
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

    // What each channel plays over the song's orders.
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
    // The song's tempo: T sets it, T0x and T1x slide it down and up.
    unsigned bpm_lo = std::max<unsigned>(32, h[0x33]), bpm_hi = bpm_lo;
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
            if (c.cmd == 0x14 && c.inf >= 0x20) {
                bpm_lo = std::min<unsigned>(bpm_lo, c.inf);
                bpm_hi = std::max<unsigned>(bpm_hi, c.inf);
            } else if (c.cmd == 0x14 && !m.old_effect && (c.inf & 15)) {
                if (c.inf & 0x10)
                    bpm_hi = 255;
                else
                    bpm_lo = 32;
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
            const unsigned hi = c.inf >> 4, lo = c.inf & 15;
            x.arpeggio |= c.cmd == 0x0A;
            x.porta |= c.cmd == 7 || c.cmd == 0x0C || (c.volpan >= 193 && c.volpan <= 202);
            x.finetune |= c.cmd == 0x13 && hi == 2;
            if (c.cmd == 8 || c.cmd == 0x0B || c.cmd == 0x15 || (c.volpan >= 203 && c.volpan <= 212))
                x.vibrato = true;
            // The starts a sample offset sets (DoPTEffect9, SAy), and what may
            // take one to another sample: an instrument alone, then a retrigger
            // or a tone portamento that starts it again without a note.
            if (c.cmd == 0x0F) {
                x.offsets = true;
                x.low_offsets[c.inf] = true;
            }
            if (c.cmd == 0x13 && hi == 0xA) {
                x.offsets = true;
                x.high_offsets[lo] = true;
            }
            // The pannings: X, S8x and S9x set the channel's, the volume
            // column the note's; P and Y slide anywhere.
            if (c.cmd == 0x18)
                x.pans_channel.push_back(c.inf);
            if (c.cmd == 0x13 && hi == 8)
                x.pans_channel.push_back(static_cast<int>(lo <= 8 ? lo << 4 : lo * 17));
            if (c.cmd == 0x13 && hi == 9)
                x.pans_channel.push_back(it_surround);
            if (c.volpan >= 128 && c.volpan <= 192)
                x.pans_note.push_back(c.volpan == 192 ? 255 : (c.volpan - 128) << 2);
            x.pan_slides |= c.cmd == 0x10 || c.cmd == 0x19;
            if (c.cmd == 0x0D)
                x.chanvol_top = std::max(x.chanvol_top, std::min(64u, unsigned{c.inf}));
            if (c.cmd == 0x0E)
                x.chanvol_top = 64;
            x.volumes |= c.cmd == 0x0D || c.cmd == 0x0E;
            x.note_volumes |= c.volpan <= 104 || c.cmd == 4 || c.cmd == 0x0B || c.cmd == 0x0C || c.cmd == 0x11 ||
                              c.cmd == 0x12;
            x.renamed |= c.note >= 253 && c.ins >= 1 && c.ins < 100;
            x.restarts |= c.cmd == 0x11 || c.cmd == 7 || c.cmd == 0x0C || (c.volpan >= 193 && c.volpan <= 202);
            x.ups |= c.cmd == 6 || (c.volpan >= 115 && c.volpan <= 124);
            x.downs |= c.cmd == 5 || (c.volpan >= 105 && c.volpan <= 114);
        }
    }
    for (it_channel_t &x : ch) {
        unsigned top_low = 0, top_high = 0;
        for (unsigned k = 0; k < 256; k++)
            top_low = x.low_offsets[k] ? k : top_low;
        for (unsigned k = 0; k < 16; k++)
            top_high = x.high_offsets[k] ? k : top_high;
        x.top_offset = top_high << 16 | top_low << 8;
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

    // The envelopes of the instruments the song plays: none may lead the
    // player past its points; how far the pitch envelopes move the pitch,
    // and whether the volume envelopes stay within 0 to 256.
    std::vector<int> pitch_up(m.instrument.size(), 0), pitch_down(m.instrument.size(), 0);
    std::vector<bool> pitch_wild(m.instrument.size(), false), volume_wild(m.instrument.size(), false);
    if (m.instrument_mode)
        for (unsigned t = 0; t < m.instrument.size(); t++) {
            if (!used[t])
                continue;
            for (unsigned k = 0; k < 3; k++) {
                const it_env_t &e = m.instrument[t].env[k];
                if (!e.on)
                    continue;
                it_env_walk_t w(e);
                w.walk();
                if (w.past()) {
                    snprintf(why, why_size,
                             "the %s envelope of IT instrument %u leads MikMod's player past its %u points, which it "
                             "reads past their end",
                             it_env_names[k], t + 1, it_env_points);
                    return false;
                }
                if (k == 0)
                    volume_wild[t] = w.capped || w.lowest < 0 || w.highest > 256;
                if (k == 2) {
                    pitch_up[t] = std::max(0, w.highest - 32);
                    pitch_down[t] = std::max(0, 32 - w.lowest);
                    pitch_wild[t] = w.capped;
                }
            }
        }

    // The song's pitches.
    std::vector<it_pitch_t> pitch(64);
    for (it_pitch_t &q : pitch)
        q.plays.assign(m.samples, false);
    it_walk_t first{m, song, pitch, nullptr, tables, numins, pitch_up, pitch_down, pitch_wild, repeats};
    first.run(1u << 20);
    repeats = first.repeats;
    for (unsigned c = 0; c < 64; c++)
        it_rates(m, ch[c], pitch[c], repeats);

    // The voices' volumes, where a channel's may get past what the mixer holds.
    it_sim_t sim(r, m, ch, pitch, rate, why, why_size);
    sim.bpm_lo = bpm_lo;
    sim.bpm_hi = bpm_hi;
    bool hot = false;
    for (unsigned c = 0; c < 64; c++) {
        const it_pitch_t &q = pitch[c];
        sim.moves[c] = ch[c].ups || ch[c].downs || ch[c].vibrato || ch[c].arpeggio || ch[c].porta || ch[c].finetune ||
                       q.autovib || q.env_low || q.env_high || q.wild;
        for (uint64_t pair : first.pairs[c]) {
            const int instrument = static_cast<int>(pair >> 8) - 1;
            const unsigned sample = pair & 255;
            it_mix_t &x = sim.mix(c, instrument, sample);
            const bool wild = m.instrument_mode && instrument >= 0 && used[static_cast<unsigned>(instrument)] &&
                              m.instrument[static_cast<unsigned>(instrument)].env[0].on &&
                              volume_wild[static_cast<unsigned>(instrument)];
            sim.hot[c] = sim.hot[c] || wild || m.h[0x80 + static_cast<unsigned>(m.remap[c])] > 127 ||
                         sim.loud(x, 32768, 256);
        }
        hot |= sim.hot[c];
    }
    if (hot) {
        it_walk_t second{m, song, pitch, &sim, tables, numins, pitch_up, pitch_down, pitch_wild, false};
        second.run(1u << 20);
        if (sim.refused)
            return false;
    }
    if (rate <= 0)
        return true;

    // The highest rate of each channel, which every sample it plays takes:
    // a tone portamento keeps the period across a change of sample.
    std::vector<uint32_t> top(m.samples, 0);
    for (unsigned c = 0; c < 64; c++)
        for (unsigned s = 0; s < m.samples; s++)
            if (pitch[c].plays[s])
                top[s] = std::max(top[s], pitch[c].rate_high);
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
            if (!y.offsets || !pitch[c].plays[s])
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
