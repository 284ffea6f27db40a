// XM modules walked as MikMod's XM loader reads them and its player plays
// them: the envelopes a note keeps and the highest pitch of each looped sample.
#include "xm.h"

#include "tracker_read.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <vector>

namespace {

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

// One of an XM instrument's envelopes as the player holds it: 32 points,
// the file's 12 and zeros, their positions as FixEnvelope leaves them.
struct xm_envelope_t {
    int16_t pos[32];
    uint8_t points; // the file's count, up to 12
    uint8_t sustain, start, end; // points the file names, unchecked
    bool on, sustains, loops;
};

// XM_Load's instrument as the player sees it.
struct xm_instrument_t {
    uint16_t sample[xm_notes]; // samples.size() or more: none
    uint8_t points[2];         // volume, panning
    bool on[2];
    xm_envelope_t envelope[2];
};

// FixEnvelope: positions saved as their low byte alone get their high byte back.
void xm_fix_envelope(int16_t *pos, unsigned points)
{
    int old = pos[0];
    for (unsigned u = 1; u < points; u++) {
        if (pos[u] < pos[u - 1] && pos[u] < 0x100) {
            int fixed = pos[u] > old ? pos[u] + (pos[u - 1] - old) : (pos[u] | ((pos[u - 1] + 0x100) & 0xFF00));
            old = pos[u];
            pos[u] = static_cast<int16_t>(fixed);
        } else {
            old = pos[u];
        }
    }
}

enum walk_t { WALK_ON, WALK_UNLOADED, WALK_REFUSED };

// LoadPatterns: jumps past the song with a break in the row, and the cells
// that choose samples.
walk_t xm_patterns(tracker_reader_t &r, unsigned version, unsigned channels, unsigned patterns, unsigned instruments,
                   const uint8_t *order_list, unsigned orders, xm_song_t &song, char *why, size_t why_size)
{
    // The last order of each pattern: a jump to it or before comes back.
    std::vector<unsigned> last(256, orders);
    for (unsigned o = 0; o < orders; o++)
        last[order_list[o]] = o;
    std::vector<uint8_t> data;
    tracker_rows_t rows;
    song.cells.assign(patterns, {});
    song.rows.assign(patterns, 0);
    const unsigned header = version == 0x0102 ? 8 : 9;
    for (unsigned p = 0; p < patterns; p++) {
        uint8_t ph[9];
        if (!tracker_read(r, ph, header))
            return WALK_UNLOADED;
        uint64_t size = tracker_le16(ph) | uint64_t{tracker_le16(ph + 2)} << 16;
        unsigned numrows = version == 0x0102 ? ph[5] + 1u : tracker_le16(ph + 5);
        unsigned packed = tracker_le16(ph + header - 2);
        if (size < header || ph[4] != 0 || !tracker_skip(r, size - header))
            return WALK_UNLOADED;
        if (numrows == 0)
            continue; // the loader reads no cells, whatever the packed size
        song.rows[p] = numrows;
        data.resize(packed);
        if (!tracker_read(r, data.data(), packed))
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
            tracker_refuse_pattern("XM", row, p, why, why_size);
            return WALK_REFUSED;
        }
    }
    return WALK_ON;
}

// LoadInstruments: the sample each note of each instrument plays, its
// envelopes, and every sample. False where the loader fails.
bool xm_instruments(tracker_reader_t &r, unsigned version, std::vector<xm_instrument_t> &instruments,
                    std::vector<xm_sample_t> &all)
{
    // AllocInstruments: note n of instrument t plays sample t.
    for (size_t t = 0; t < instruments.size(); t++) {
        xm_instrument_t &d = instruments[t];
        for (uint16_t &s : d.sample)
            s = static_cast<uint16_t>(t);
        d.points[0] = d.points[1] = 0;
        d.on[0] = d.on[1] = false;
        d.envelope[0] = d.envelope[1] = xm_envelope_t{};
    }
    for (xm_instrument_t &d : instruments) {
        for (uint16_t &s : d.sample)
            s = 0xFFFF;
        uint64_t start = r.at;
        uint8_t ih[29];
        if (!tracker_read(r, ih, 4))
            break;
        uint32_t size = tracker_le16(ih) | tracker_le16(ih + 2) << 16;
        if (size < 4 || size > r.size - start)
            break; // the loader stops here; the instruments left keep sample t
        if (!tracker_read(r, ih + 4, 25))
            break;
        unsigned samples = tracker_le16(ih + 27);
        if (static_cast<int16_t>(size) <= 29)
            continue; // nothing more is read: the next header follows
        uint64_t end = start + size;
        uint8_t ssize[4];
        if (!tracker_read(r, ssize, 4))
            break;
        if (static_cast<int16_t>(samples) <= 0 || samples > xm_notes) {
            if (end < r.at || !tracker_skip(r, end - r.at))
                break;
            continue;
        }
        uint8_t pth[208];
        if (!tracker_read(r, pth, sizeof pth) || (end > r.at && !tracker_skip(r, end - r.at)))
            return false;
        for (unsigned k = 0; k < 2; k++) {
            d.points[k] = pth[192 + k] > 12 ? 12 : pth[192 + k];
            d.on[k] = (pth[200 + k] & 1) && d.points[k] >= 2;
            xm_envelope_t &e = d.envelope[k];
            for (unsigned u = 0; u < 12; u++)
                e.pos[u] = static_cast<int16_t>(tracker_le16(pth + 96 + 48 * k + 4 * u));
            e.points = d.points[k];
            e.sustain = pth[194 + 3 * k];
            e.start = pth[195 + 3 * k];
            e.end = pth[196 + 3 * k];
            e.on = d.on[k];
            e.sustains = pth[200 + k] & 2;
            e.loops = pth[200 + k] & 4;
            if (e.on)
                xm_fix_envelope(e.pos, e.points);
        }
        for (unsigned n = 0; n < xm_notes; n++)
            d.sample[n] = static_cast<uint16_t>(pth[n] + all.size());
        uint64_t data = 0;
        for (unsigned u = 0; u < samples; u++) {
            uint8_t wh[40];
            if (!tracker_read(r, wh, sizeof wh))
                return false;
            uint32_t length = tracker_le32(wh), start = tracker_le32(wh + 4), end = start + tracker_le32(wh + 8);
            data += length;
            if (wh[14] & 0x10)
                length >>= 1, start >>= 1, end >>= 1;
            end = end > length ? length : end;
            bool loop = (wh[14] & 3) && start < end;
            all.push_back(xm_sample_t{length, start, end, loop, loop && (wh[14] & 2), static_cast<int8_t>(wh[16]),
                                      static_cast<uint8_t>(static_cast<int8_t>(wh[13]) + 128), pth[204]});
        }
        if (version > 0x0103 && !tracker_skip(r, data))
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

// What pt_Notes keeps of a channel, for the walks of the rows in play
// order: its instrument (main.i), last note and envelope flags.
struct xm_channel_notes_t {
    int instrument = -1;
    unsigned note = 0;
    bool played = false, armed[2] = {false, false};
};

// pt_Notes on one cell: a note or an instrument sets the envelope flags
// from an instrument with a sample for the note, and keeps them where it
// has none. True where the cell starts a note (a retrigger restarts the
// last one).
bool xm_cell_notes(xm_channel_notes_t &ch, const xm_cell_t &c, const std::vector<xm_instrument_t> &instruments,
                   const std::vector<xm_sample_t> &samples)
{
    const bool starts = c.note || (c.retrig && ch.played);
    if (c.note) {
        ch.note = c.note - 1u;
        ch.played = true;
    }
    if (c.instrument)
        ch.instrument = c.instrument - 1;
    if (ch.instrument >= 0 && (c.note || c.instrument)) {
        const xm_instrument_t &d = instruments[ch.instrument];
        if (d.sample[ch.note] < samples.size())
            for (unsigned k = 0; k < 2; k++)
                ch.armed[k] = d.on[k] && samples[d.sample[ch.note]].length > 0;
    }
    return starts;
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
        std::vector<xm_channel_notes_t> state(channels);
        for (unsigned o = 0; o < orders; o++) {
            if (order_list[o] >= song.cells.size())
                continue; // the empty pattern in its place
            for (const xm_cell_t &c : song.cells[order_list[o]]) {
                xm_channel_notes_t &ch = state[c.channel];
                // Flags are never armed before the channel's first instrument.
                if (!xm_cell_notes(ch, c, instruments, samples) || ch.instrument < 0)
                    continue;
                const xm_instrument_t &d = instruments[ch.instrument];
                if (none(d, ch.note))
                    for (unsigned k = 0; k < 2; k++)
                        if (ch.armed[k] && d.points[k] == 0)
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

const char *const xm_envelope_names[2] = {"volume", "panning"};

// ProcessEnvelope after DoXMEffectL has set the position to that of point
// `at` of an envelope that has played to its end: it moves on a point a
// tick while the position is short of the last point's. Whether it reaches
// past the 32 points the player holds; a loop that ends within them takes
// it back first.
bool xm_runs_off(const xm_envelope_t &e, unsigned at)
{
    if (e.loops && e.end < 32)
        return false;
    const int last = e.pos[e.points - 1];
    int p = static_cast<uint16_t>(e.pos[at]); // the player's position is unsigned
    for (unsigned b = e.points; b < 32; b++) {
        if (p >= last)
            return false;
        p = std::max(p + 1, std::min<int>(e.pos[b], last)); // the tick that reaches point b
        if (p < e.pos[b])
            return false;
    }
    return true;
}

// ProcessEnvelope reads the sustain point each tick and the loop's start
// when it loops, and DoXMEffectL (Lxx) indexes the envelope that plays
// with the last point's position of the channel's instrument, unchecked,
// the last point being at index -1 where the instrument has none (UBSan's
// bounds check stops there; an instrument whose envelope has under 2 points
// has it off, but the voice keeps the envelope an earlier one started).
// The instrument the Lxx's cell names is the channel's there (pt_Notes
// sets it before the effect runs); where the cell names none and rows play
// again, every instrument the channel names may be. Each with the envelope
// on may have started the one that plays, in either play.
bool refuse_no_points(unsigned dat, unsigned channel, size_t instrument, unsigned envelope, char *why,
                      size_t why_size)
{
    snprintf(why, why_size,
             "an L%02X on XM channel %u with instrument %zu, whose %s envelope has no points, makes MikMod's player "
             "read before them",
             dat, channel + 1, instrument + 1, xm_envelope_names[envelope]);
    return false;
}

// DoXMEffectL reads the last point of the channel's instrument (main.i, which
// the cell's instrument sets first) for each envelope the voice has started,
// and an envelope starts at the end of the tick, with the note that
// pt_UpdateVoices kicks. Where rows play in order, followed through both
// plays: SDL_mixer's restart clears main.i and main.s but not the voice's
// envelopes.
bool xm_lxx_in_order(const xm_song_t &song, const uint8_t *order_list, unsigned orders, unsigned channels,
                     const std::vector<xm_instrument_t> &instruments, const std::vector<xm_sample_t> &samples,
                     char *why, size_t why_size)
{
    struct channel_t : xm_channel_notes_t {
        bool started[2] = {false, false}; // the voice's envelopes
    };
    std::vector<channel_t> state(channels);
    for (int play = 0; play < 2; play++) {
        for (channel_t &ch : state) { // main.i and main.s
            ch.instrument = -1;
            ch.armed[0] = ch.armed[1] = false;
        }
        for (unsigned o = 0; o < orders; o++) {
            if (order_list[o] >= song.cells.size())
                continue;
            for (const xm_cell_t &c : song.cells[order_list[o]]) {
                channel_t &ch = state[c.channel];
                const bool starts = xm_cell_notes(ch, c, instruments, samples);
                if (c.effect == 'L' - 55 && ch.instrument >= 0)
                    for (unsigned k = 0; k < 2; k++)
                        if (ch.started[k] && instruments[ch.instrument].points[k] == 0)
                            return refuse_no_points(c.param, c.channel, ch.instrument, k, why, why_size);
                for (unsigned k = 0; k < 2; k++)
                    ch.started[k] |= starts && ch.armed[k] && ch.instrument >= 0;
            }
        }
    }
    return true;
}

bool xm_envelope_points(const xm_song_t &song, const uint8_t *order_list, unsigned orders, unsigned channels,
                        const std::vector<xm_instrument_t> &instruments, const std::vector<xm_sample_t> &samples,
                        char *why, size_t why_size)
{
    if (!song.repeats && !xm_lxx_in_order(song, order_list, orders, channels, instruments, samples, why, why_size))
        return false;
    std::vector<std::vector<bool>> named(channels, std::vector<bool>(instruments.size(), false));
    // Lxx parameters: of cells that name no instrument, and of those that do, with it.
    std::vector<std::bitset<256>> bare(channels);
    std::vector<std::vector<std::pair<uint8_t, uint8_t>>> cell_lxx(channels);
    for (const std::vector<xm_cell_t> &cells : song.cells)
        for (const xm_cell_t &c : cells) {
            if (c.instrument)
                named[c.channel][c.instrument - 1u] = true;
            if (c.effect == 'L' - 55 && c.instrument)
                cell_lxx[c.channel].push_back({c.param, static_cast<uint8_t>(c.instrument - 1u)});
            else if (c.effect == 'L' - 55)
                bare[c.channel].set(c.param);
        }
    for (size_t t = 0; t < instruments.size(); t++)
        for (unsigned k = 0; k < 2; k++) {
            const xm_envelope_t &e = instruments[t].envelope[k];
            bool used = false;
            for (unsigned c = 0; c < channels; c++)
                used |= named[c][t];
            if (!used || !e.on)
                continue;
            if (e.sustains && e.sustain >= 32) {
                snprintf(why, why_size,
                         "the %s envelope of XM instrument %zu sustains at point %u of %u, past the 32 points "
                         "MikMod's player holds (it reads past them)",
                         xm_envelope_names[k], t + 1, e.sustain, e.points);
                return false;
            }
            // The loop goes back when it reaches its end, to its start and the point after.
            if (e.loops && e.end < e.points && e.start >= 31) {
                snprintf(why, why_size,
                         "the %s envelope of XM instrument %zu loops back to point %u of %u, past the 32 points "
                         "MikMod's player holds (it reads past them)",
                         xm_envelope_names[k], t + 1, e.start, e.points);
                return false;
            }
        }
    for (unsigned c = 0; c < channels; c++)
        for (unsigned k = 0; k < 2; k++) {
            size_t started = SIZE_MAX; // an instrument that starts this envelope on the channel
            for (size_t v = 0; v < instruments.size() && started == SIZE_MAX; v++)
                if (named[c][v] && instruments[v].envelope[k].on)
                    started = v;
            if (started == SIZE_MAX)
                continue;
            // The instrument an Lxx runs with: the one its cell names, or
            // any the channel names.
            std::vector<std::bitset<256>> with(instruments.size()); // [instrument]: Lxx parameters
            std::bitset<256> any = bare[c];
            for (size_t i = 0; i < instruments.size(); i++)
                if (named[c][i])
                    with[i] = bare[c];
            for (const auto &[dat, i] : cell_lxx[c]) {
                with[i].set(dat);
                any.set(dat);
            }
            // The points Lxx may set the position to, with an Lxx and instrument that do.
            struct by_t {
                unsigned dat;
                size_t instrument;
            } by[32];
            std::bitset<32> points;
            for (unsigned dat = 0; dat < 256; dat++) {
                for (size_t i = 0; any[dat] && i < instruments.size(); i++) {
                    const xm_envelope_t &own = instruments[i].envelope[k];
                    if (!with[i][dat])
                        continue;
                    if (own.points == 0) {
                        if (song.repeats) // in any order
                            return refuse_no_points(dat, c, i, k, why, why_size);
                        continue;
                    }
                    unsigned at = std::min<unsigned>(dat, static_cast<uint16_t>(own.pos[own.points - 1]));
                    if (at >= 32) {
                        snprintf(why, why_size,
                                 "an L%02X on XM channel %u with instrument %zu sets the %s envelope to the position "
                                 "of point %u, past the 32 points MikMod's player holds",
                                 dat, c + 1, i + 1, xm_envelope_names[k], at);
                        return false;
                    }
                    if (!points[at])
                        by[at] = {dat, i};
                    points.set(at);
                }
            }
            for (unsigned at = 0; at < 32; at++)
                for (size_t v = 0; points[at] && v < instruments.size(); v++)
                    if (named[c][v] && instruments[v].envelope[k].on && xm_runs_off(instruments[v].envelope[k], at)) {
                        snprintf(why, why_size,
                                 "an L%02X on XM channel %u sets the %s envelope of instrument %zu back after its "
                                 "end, from where MikMod's player moves on past the 32 points it holds",
                                 by[at].dat, c + 1, xm_envelope_names[k], v + 1);
                        return false;
                    }
        }
    return true;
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
    int reppos = -1;          // pat_reppos: the row before a pattern loop's start
    uint8_t repcnt = 0;       // pat_repcnt, which a restart keeps
    std::vector<bool> played; // [sample]
};

// pt_UpdateVoices: the period within 40 to 50000, then the auto-vibrato
// (`times` over, where X1x and X2x leave it in the period). Amiga periods
// are not followed: their highest is octaves down.
uint32_t xm_rate(bool linear, uint32_t low, uint32_t high, uint32_t vibrato, unsigned times)
{
    if (!linear)
        return tracker_frequency(false, 40 > vibrato ? 40 - vibrato : 0);
    vibrato *= times;
    uint32_t lo = std::clamp<uint32_t>(low, 40, 50000), hi = std::clamp<uint32_t>(high, 40, 50000) + vibrato;
    return tracker_highest_rate(true, lo > vibrato ? lo - vibrato : 0, hi);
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
    std::bitset<256> offsets = {}; // the 9xx parameters played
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

    // One play of the song from the top, pattern loops as the player takes
    // them; XM_AGAIN where it cannot follow them: a jump back, a loop in a
    // delayed row (its effects run again each time), or one that goes on
    // past `visits` rows.
    xm_walk_t walk(unsigned first_speed)
    {
        constexpr int pos_none = -2;
        constexpr uint32_t visits = 1u << 20;
        uint32_t visited = 0;
        unsigned speed = first_speed;
        unsigned o = 0, first_row = 0;
        while (o < orders) {
            unsigned pattern = order_list[o], next = o + 1, next_row = 0;
            for (xm_pitch_t &ch : state)
                ch.reppos = -1; // posjmp sets every channel's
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
                if (++visited > visits)
                    return XM_AGAIN;
                while (end < cells.size() && cells[end].row == row)
                    end++;
                bool loops = false;
                for (size_t k = at; k < end; k++) {
                    const xm_cell_t &c = cells[k];
                    if (c.effect == 0x0F && c.param && c.param < 32)
                        speed = c.param;
                    if (c.effect == 0x0E && c.param >> 4 == 0x0E)
                        delay = c.param & 0x0F;
                    loops |= c.effect == 0x0E && c.param >> 4 == 6 && (c.param & 0x0F);
                }
                if (loops && delay && !again)
                    return XM_AGAIN;
                for (size_t k = at; k < end; k++)
                    if (!cell(cells[k], speed, 1 + delay))
                        return XM_BARE;
                if (again)
                    continue;
                // DoPTEffectB, D and E6x in channel order, with SDL_mixer's
                // loop off and the XM flags (no wrap, FT2's quirks).
                int jump = 0; // posjmp
                int patpos = static_cast<int>(row);
                bool crazy = false; // pat_repcrazy: row 0 plays again
                unsigned to = o;
                for (size_t k = at; k < end; k++) {
                    const xm_cell_t &c = cells[k];
                    xm_pitch_t &ch = state[c.channel];
                    if (c.effect == 0x0E && c.param == 0x60) {
                        ch.reppos = patpos - 1;
                        brk = static_cast<unsigned>(patpos);
                    } else if (c.effect == 0x0E && c.param >> 4 == 6) {
                        ch.repcnt = ch.repcnt ? static_cast<uint8_t>(ch.repcnt - 1) : c.param & 0x0F;
                        if (!ch.repcnt) {
                            ch.reppos = pos_none;
                        } else {
                            if (ch.reppos == pos_none)
                                ch.reppos = patpos - 1;
                            crazy |= ch.reppos == -1;
                            patpos = std::max(ch.reppos, 0);
                        }
                    }
                    if (c.effect == 0x0B) {
                        if (c.param == o && brk == static_cast<unsigned>(patpos))
                            continue;
                        if (!brk && (c.param <= o || o + 1 == orders)) {
                            jump = 3;
                        } else {
                            if (c.param <= o)
                                return XM_AGAIN;
                            to = c.param;
                            jump = 2;
                            patpos = 0;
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
                    continue;
                }
                // The next row: past the pattern's end, the next order.
                const unsigned ahead = static_cast<unsigned>(crazy ? patpos : patpos + 1);
                if (ahead >= rows) {
                    leaves = true;
                    continue;
                }
                if (ahead <= row) // back to the loop's start
                    end = 0;
                while (end < cells.size() && cells[end].row < ahead)
                    end++;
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
            offsets.set(c.param);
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
// the sample offsets played; false with the reason for a note MikMod
// plays from past its samples. SDL_mixer plays the song twice, and the
// second time MikMod keeps the channels but their instruments. Pattern
// loops play as the player takes them; where rows play again otherwise (a
// jump back, a loop the walk cannot follow) every order plays in turn
// with its rows from any pitch the channel had, and a channel that slides
// up anywhere reaches the player's highest.
bool xm_top_rates(const xm_song_t &song, const uint8_t *order_list, unsigned orders, unsigned channels,
                  const std::vector<xm_instrument_t> &instruments, const std::vector<xm_sample_t> &samples,
                  std::vector<uint32_t> &top, std::bitset<256> *offsets, char *why, size_t why_size)
{
    std::vector<xm_pitch_t> state;
    bool again = false;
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

// Every looped sample, each at the highest rate the song may play it.
// DoPTEffect9 takes a start past the channel's sample to that sample's loop
// start or length (a start may stay for another sample), and none without
// a sample.
bool xm_steps(const std::vector<xm_sample_t> &samples, const std::vector<uint32_t> &top,
              const std::bitset<256> &offsets, int rate, char *why, size_t why_size)
{
    std::vector<uint32_t> starts;
    for (unsigned v = 1; v < 256; v++)
        if (offsets[v]) {
            starts.push_back(v << 8);
            for (const xm_sample_t &y : samples)
                if (y.length < v << 8) {
                    starts.push_back(y.length);
                    starts.push_back(y.loop_start);
                }
        }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    for (size_t s = 0; s < samples.size(); s++) {
        const xm_sample_t &x = samples[s];
        if (x.loop && top[s] &&
            !tracker_loop_fits("XM", s + 1, {x.length, x.loop_start, x.loop_end, x.bidi}, top[s], starts, rate,
                               why, why_size))
            return false;
    }
    return true;
}

} // namespace

// XM_Load: instruments before the patterns up to version 0x0103, after them
// in 0x0104.
bool xm_check(tracker_reader_t &r, int rate, char *why, size_t why_size)
{
    uint8_t h[80];
    if (!tracker_read(r, h, sizeof h))
        return true;
    unsigned version = tracker_le16(h + 58);
    uint64_t header = tracker_le16(h + 60) | uint64_t{tracker_le16(h + 62)} << 16;
    unsigned orders = tracker_le16(h + 64), channels = tracker_le16(h + 68), patterns = tracker_le16(h + 70),
             count = tracker_le16(h + 72);
    if (version < 0x0102 || version > 0x0104 || orders > 256 || header < 20 || header > 20 + 256 ||
        patterns > 256 || channels == 0 || channels > 64 || count == 0 || count > 255)
        return true;
    uint8_t order_list[256] = {};
    if (!tracker_read(r, order_list, orders) || !tracker_skip(r, 60 + header - r.at))
        return true;
    xm_song_t song;
    song.linear = h[74] & 1;
    song.speed = tracker_le16(h + 76) ? std::min(tracker_le16(h + 76), 32u) : 6;
    std::vector<xm_instrument_t> instruments(count);
    std::vector<xm_sample_t> samples;
    if (version < 0x0104 && !xm_instruments(r, version, instruments, samples))
        return true;
    walk_t walk = xm_patterns(r, version, channels, patterns, count, order_list, orders, song, why, why_size);
    if (walk != WALK_ON)
        return walk != WALK_REFUSED;
    if (version == 0x0104 && !xm_instruments(r, version, instruments, samples))
        return true;
    if (!xm_envelopes(song, order_list, orders, channels, instruments, samples, why, why_size) ||
        !xm_envelope_points(song, order_list, orders, channels, instruments, samples, why, why_size))
        return false;
    if (rate <= 0)
        return true;
    std::bitset<256> offsets;
    std::vector<uint32_t> top;
    if (!xm_top_rates(song, order_list, orders, channels, instruments, samples, top, &offsets, why, why_size))
        return false;
    return xm_steps(samples, top, offsets, rate, why, why_size);
}
