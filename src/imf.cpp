// IMF modules walked as MikMod's IMF loader reads them and its player plays them.
#include "imf.h"

#include "tracker_read.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint64_t imf_instrument_bytes = 384, imf_sample_bytes = 64;
// The highest rate speed_to_finetune finds a note for (lintab[0] << 2, at a
// period of 0); it searches on for ever for a higher one. It drops the top
// bit of the rate first.
constexpr uint32_t imf_linear_rate_max = 2140928;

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


// --- pitches --------------------------------------------------------------------

// getfrequency, exact: the IMF walk's rates are MikMod's own.
uint32_t imf_frequency(bool linear, uint32_t period)
{
    return linear ? tracker_linear_frequency(period) : tracker_frequency(false, period);
}

// The highest rate of a period from `low` to `high` after pt_UpdateVoices
// keeps it within 40 to 50000: with linear slides every octave from
// 26112 on starts high again.
uint32_t imf_highest(bool linear, uint32_t low, uint32_t high)
{
    low = std::clamp<uint32_t>(low, 40, 50000);
    high = std::clamp<uint32_t>(high, 40, 50000);
    uint32_t best = imf_frequency(linear, low);
    for (uint32_t octave = std::max(34u, low / 768 + 1); linear && octave * 768 <= high; octave++)
        best = std::max(best, imf_frequency(true, octave * 768));
    return best;
}

// A sample as the mixer holds it, and what the player plays it with.
struct imf_sample_t {
    tracker_loop_t loop;
    bool looped;
    uint32_t speed; // the rate, or the finetune with linear slides
};

// An instrument's notes: the sample of each, and the note it plays; its
// volume and panning envelopes ([0] and [1]): whether the loader leaves
// them on, and their points.
struct imf_instrument_t {
    uint16_t sample[120];
    uint16_t note[120];
    bool on[2];
    uint8_t points[2];
};

// A cell of a played pattern with a note, an instrument or an effect, as
// IMF_ConvertTrack passes it on.
struct imf_cell_t {
    uint16_t row;
    uint8_t channel;     // the player's
    uint8_t file_channel;
    uint8_t note;        // 0 to 119, or 0xFF: none (a note cut is none)
    int16_t instrument;  // -1: none
    uint8_t effect[2], param[2]; // in the order the player runs them
};

// What a channel plays over the song's played patterns.
struct imf_channel_t {
    std::vector<bool> named;          // [instrument]
    std::vector<bool> notes, bare;    // [note]: with and without an instrument
    std::vector<bool> arpeggio;       // [semitones]
    bool vibrato = false, slides = false;
};

bool imf_refuse_envelope(int instrument, unsigned channel, unsigned envelope, char *why, size_t why_size)
{
    snprintf(why, why_size,
             "the IMF instrument %d has no sample for a note it starts on channel %u after an instrument with a %s "
             "envelope, which MikMod mishandles",
             instrument, channel, envelope ? "panning" : "volume");
    return false;
}

// pt_Notes keeps the channel's sample and envelope flags when a note's
// instrument has no sample for it (the loader maps a note past the
// instrument's samples to none, and an instrument without samples to the
// next one's first); pt_UpdateVoices then starts those envelopes on that
// instrument's points, and with none it reads far past them. Where the
// walk of the song cannot follow its rows, they may play in any order: a
// channel is refused that plays both instruments.
bool imf_envelopes_any_order(const std::vector<std::vector<imf_cell_t>> &song, const std::vector<uint8_t> &order_list,
                             const std::vector<imf_instrument_t> &kit, const std::vector<imf_sample_t> &all,
                             char *why, size_t why_size)
{
    auto has = [&](const imf_instrument_t &d, unsigned note) { return d.sample[note] < all.size(); };
    // Whether the envelope stays on with a sample the mixer plays.
    auto armed = [&](const imf_instrument_t &d, unsigned note, unsigned k) {
        return d.on[k] && all[d.sample[note]].loop.length > 0;
    };
    // Per channel: the notes each instrument plays, and those without one,
    // which may play with any instrument the channel names.
    const size_t count = kit.size();
    std::vector<std::vector<bool>> with(32), named(32);
    std::vector<bool> bare(32 * 120, false);
    for (uint8_t p : order_list)
        for (const imf_cell_t &c : song[p]) {
            const unsigned f = c.file_channel;
            if (c.instrument >= 0) {
                named[f].resize(count, false);
                named[f][c.instrument] = true;
            }
            if (c.note == 0xFF)
                continue;
            if (c.instrument < 0) {
                bare[f * 120u + c.note] = true;
                continue;
            }
            std::vector<bool> &w = with[f];
            w.resize(count * 120, false);
            w[c.instrument * size_t{120} + c.note] = true;
        }
    for (unsigned c = 0; c < 32; c++) {
        if (named[c].empty())
            continue;
        with[c].resize(count * 120, false);
        for (unsigned k = 0; k < 2; k++) {
            bool any_armed = false;
            int without = -1;
            for (size_t i = 0; i < count; i++)
                for (unsigned n = 0; named[c][i] && n < 120; n++) {
                    if (!with[c][i * 120 + n] && !bare[c * 120u + n])
                        continue;
                    if (has(kit[i], n))
                        any_armed |= armed(kit[i], n, k);
                    else if (kit[i].points[k] == 0 && without < 0)
                        without = static_cast<int>(i);
                }
            if (any_armed && without >= 0)
                return imf_refuse_envelope(without, c, k, why, why_size);
        }
    }
    return true;
}

// --- the song as the player plays it ----------------------------------------------

// The played patterns as the loader leaves them.
struct imf_song_t {
    std::vector<std::vector<imf_cell_t>> cells; // [pattern], row by row, in channel order
    std::vector<std::vector<uint32_t>> first;   // [pattern][row]: the row's first cell; one past the last row
    std::vector<unsigned> rows;                 // [pattern], and the empty one after the last (64)
    std::vector<uint8_t> positions;             // the orders but 0xFF
    unsigned channels = 0, speed = 6;
    bool linear = false;
};

// A slack that lets a period of 16 bits be any.
constexpr int32_t imf_any_period = 0x10000;

// A channel as MikMod's player keeps it: MP_CONTROL and its voice. All
// 32-bit, so that a state is its bytes (the walk tells repeats by them).
struct imf_voice_t {
    int32_t instrument = -1; // main.i
    int32_t sample = -1;     // main.s
    int32_t numbered = 0;    // main.sample: the last instrument's number
    int32_t anote = 0, oldnote = 0, note = 0;
    uint32_t speed = 0;
    // tmpperiod, wantedperiod, main.period and the voice's, with how far a
    // vibrato may have moved each from the value followed (imf_any_period
    // at most: vibratos after a tone slide add up)
    int32_t tmp = 0, wanted = 0, period = 0, voice_period = 0;
    int32_t tmp_slack = 0, slack = 0, voice_slack = 0;
    int32_t voice = 0; // a->slave: set by the first note
    int32_t slide = 0, porta = 0, depth = 0, arp = 0;
    int32_t flags[2] = {0, 0}; // main.volflg, main.panflg: on
    int32_t reppos = -1, repcnt = 0;
};
static_assert(std::has_unique_object_representations_v<imf_voice_t>);

enum imf_walk_t { IMF_WALKED, IMF_LOST, IMF_REFUSED };

// Follows the song through Player_HandleTick, row by row and tick by tick,
// with SDL_mixer's loop and wrap off, as often as SDL_mixer may play it
// (Player_SetPosition(0) clears main.i and main.s and keeps the rest): the
// notes that start an envelope on no points, the jumps past the last order
// that a break follows, and the highest rate each sample plays at. Where
// its state at a jump comes back, or at a play's start, the song repeats
// what the walk has seen; past its budget it is lost.
struct imf_walker_t {
    const imf_song_t &song;
    const std::vector<imf_instrument_t> &kit;
    const std::vector<imf_sample_t> &all;
    std::vector<imf_voice_t> ch = {};
    std::vector<uint32_t> top = {}; // [sample]
    bool offsets = false;
    std::vector<std::array<int32_t, 3>> recorded = {}; // [channel]: the last sample, period and slack recorded
    char *why;
    size_t why_size;

    uint64_t ticks = uint64_t{1} << 25; // channel ticks left to the walk, rows counting one a channel
    std::unordered_set<uint64_t> seen = {};

    // mod's position: sngpos, patpos, patbrk, posjmp, patdly, patdly2, pat_repcrazy, numrow, sngspd
    int sngpos = 0, patpos = 0, patbrk = 0, posjmp = 2, patdly = 0, patdly2 = 0, numrow = -1;
    bool crazy = false;
    unsigned speed = 6;
    int pattern = -1, row = -1; // the row pt_Notes last fetched (a->row), or none

    static constexpr int pos_none = -2;

    // FNV-1a over the state that decides what plays from here: the
    // channels', and with `position` the player's place in the song.
    uint64_t state_hash(bool position) const
    {
        uint64_t h = 1469598103934665603ull;
        auto add = [&](const void *p, size_t n) {
            for (size_t i = 0; i < n; i++)
                h = (h ^ static_cast<const uint8_t *>(p)[i]) * 1099511628211ull;
        };
        const int32_t pos[] = {sngpos, patpos, patbrk, patdly, patdly2, numrow, crazy, static_cast<int32_t>(speed),
                               patdly2 ? pattern : -1, patdly2 ? row : -1};
        if (position)
            add(pos, sizeof pos);
        add(ch.data(), ch.size() * sizeof(imf_voice_t));
        return h;
    }

    // pt_Notes on a cell with a note or an instrument; false for a bare
    // note on the sample of an instrument's number past the samples.
    bool notes(const imf_cell_t &c, bool &kick)
    {
        imf_voice_t &v = ch[c.channel];
        if (c.note != 0xFF) {
            v.oldnote = v.anote;
            v.anote = c.note;
            kick = true;
        }
        if (c.instrument >= 0)
            v.instrument = v.numbered = c.instrument;
        if (c.note == 0xFF && c.instrument < 0)
            return true;
        int s;
        if (v.instrument >= 0) {
            const imf_instrument_t &d = kit[v.instrument];
            if (d.sample[v.anote] >= all.size())
                return true; // the channel keeps its sample and flags
            s = d.sample[v.anote];
            v.note = d.note[v.anote];
            v.flags[0] = d.on[0];
            v.flags[1] = d.on[1];
        } else {
            s = v.numbered;
            v.note = v.anote;
            v.flags[0] = v.flags[1] = 0;
            if (static_cast<size_t>(s) >= all.size()) {
                snprintf(why, why_size,
                         "a note without an instrument on IMF channel %u plays, when the song starts again, sample %d "
                         "of %zu, which MikMod reads past its samples",
                         c.file_channel, s, all.size());
                return false;
            }
        }
        v.sample = s;
        v.speed = all[s].speed;
        v.tmp = v.wanted = tracker_old_period(static_cast<uint32_t>(v.note) << 1, v.speed);
        v.tmp_slack = 0;
        return true;
    }

    // pt_UpdateVoices: the rate the voice plays its sample at.
    void record(imf_voice_t &v, std::array<int32_t, 3> &last)
    {
        if (!v.voice || v.sample < 0 || all[v.sample].loop.length == 0)
            return;
        v.voice_period = std::clamp(v.voice_period, 40, 50000);
        if (last[0] == v.sample && last[1] == v.period && last[2] == v.slack)
            return;
        last = {v.sample, v.period, v.slack};
        const int32_t low = v.period - v.slack, high = v.period + v.slack;
        uint32_t rate = low < 0 || high > 0xFFFF ? imf_highest(song.linear, 0, 0xFFFF)
                                                 : imf_highest(song.linear, static_cast<uint32_t>(low),
                                                               static_cast<uint32_t>(high));
        top[v.sample] = std::max(top[v.sample], rate);
    }

    // DoS3MSlideUp and DoS3MSlideDn (E and F share their memory), `sign`
    // -1 up; UWORD arithmetic.
    void slide(imf_voice_t &v, unsigned inf, int sign, unsigned tick)
    {
        if (!v.period)
            return;
        if (inf)
            v.slide = static_cast<int32_t>(inf);
        else
            inf = static_cast<unsigned>(v.slide);
        unsigned hi = inf >> 4, lo = inf & 15, by = 0;
        if (hi == 0xF)
            by = tick ? 0 : lo << 2;
        else if (hi == 0xE)
            by = tick ? 0 : lo;
        else
            by = tick ? inf << 2 : 0;
        v.tmp = (v.tmp + sign * static_cast<int32_t>(by)) & 0xFFFF;
    }

    // A jump (0x1D) and a break (0x1E) of a row, on its first tick; false
    // for a break after a jump past the last order (DoPTEffectD reads the
    // order there).
    bool position(const imf_cell_t &c, unsigned effect, unsigned param)
    {
        const int numpos = static_cast<int>(song.positions.size());
        if (effect == 0x1D && !patdly2) {
            const int dat = static_cast<int>(param);
            if (dat == sngpos && patbrk == patpos)
                return true;
            if (!patbrk && (dat < sngpos || sngpos == numpos - 1)) {
                posjmp = 3;
            } else {
                sngpos = dat;
                posjmp = 2;
                patpos = 0;
            }
        } else if (effect == 0x1E && !patdly2) {
            if (sngpos >= numpos) {
                tracker_refuse_pattern("IMF", c.row, static_cast<unsigned>(pattern), why, why_size);
                return false;
            }
            const unsigned p = song.positions[sngpos];
            int dat = std::min<int>(static_cast<int>((param >> 4) * 10 + (param & 15)), static_cast<int>(song.rows[p]));
            patbrk = dat;
            if (!posjmp) {
                if (sngpos == numpos - 1 && dat && p + 1 == song.cells.size()) {
                    sngpos = 0;
                    posjmp = 2;
                } else {
                    posjmp = 3;
                }
            }
        } else if (effect == 0x21 && param >> 4 == 0xA) { // DoEEffects' pattern loop
            imf_voice_t &v = ch[c.channel];
            const int nib = static_cast<int>(param & 15);
            if (!nib) {
                v.reppos = patpos - 1;
            } else {
                v.repcnt = v.repcnt ? v.repcnt - 1 : nib;
                if (v.repcnt) {
                    if (v.reppos == pos_none)
                        v.reppos = patpos - 1;
                    if (v.reppos == -1) {
                        crazy = true;
                        patpos = 0;
                    } else {
                        patpos = v.reppos;
                    }
                } else {
                    v.reppos = pos_none;
                }
            }
        } else if (effect == 0x21 && param >> 4 == 0xB && !patdly2) {
            patdly = static_cast<int>(param & 15) + 1;
        } else if (effect == 0x01 && !patdly2) {
            unsigned s = param > 128 ? param - 128 : param;
            if (s)
                speed = s;
        }
        return true;
    }

    // One tick of pt_EffectsPass1 on the channel's cell (none: no effects).
    void effects(imf_voice_t &v, const imf_cell_t *c, unsigned tick)
    {
        if (v.voice) {
            v.period = v.voice_period;
            v.slack = v.voice_slack;
        }
        bool own = false;
        auto vibrato = [&](int32_t swing) {
            v.period = v.tmp;
            v.slack = std::min(v.tmp_slack + swing, imf_any_period);
            own = true;
        };
        for (unsigned e = 0; c && e < 2; e++) {
            const unsigned effect = c->effect[e], param = c->param[e];
            switch (effect) {
            case 0x03:
            case 0x04: // DoITToneSlide
                if (param)
                    v.porta = static_cast<int32_t>(param);
                if (!v.oldnote || !v.period)
                    break;
                if (tick) {
                    const int32_t dist = v.period - v.wanted, step = v.porta << 2;
                    if (!dist || step > std::abs(dist)) {
                        v.tmp = v.period = v.wanted;
                        v.tmp_slack = v.slack;
                    } else {
                        const int32_t by = dist > 0 ? -step : step;
                        v.tmp = (v.tmp + by) & 0xFFFF;
                        v.period = (v.period + by) & 0xFFFF;
                    }
                } else {
                    v.tmp = v.period;
                    v.tmp_slack = v.slack;
                }
                own = true;
                break;
            case 0x05:
            case 0x06: // DoVibrato: up to 255 * depth >> 7 << 2, from the second tick
                if (effect == 0x05 && !tick && (param & 15))
                    v.depth = static_cast<int32_t>(param & 15);
                if (v.period && tick)
                    vibrato(((255 * v.depth) >> 7) << 2);
                break;
            case 0x07: // DoITEffectU: 255 * depth >> 8, on every tick
                if (!tick && (param & 15))
                    v.depth = static_cast<int32_t>(param & 15);
                if (v.period)
                    vibrato((255 * v.depth) >> 8);
                break;
            case 0x09: // DoPTEffect0 with UF_ARPMEM
                if (!tick) {
                    if (param)
                        v.arp = static_cast<int32_t>(param);
                }
                if (v.period && v.arp) {
                    unsigned note = static_cast<unsigned>(v.note);
                    note += tick % 3 == 1 ? static_cast<unsigned>(v.arp) >> 4 : tick % 3 == 2 ? v.arp & 15 : 0;
                    v.period = tracker_old_period((note & 0xFF) << 1, v.speed);
                    v.slack = 0;
                    own = true;
                }
                break;
            case 0x0F: // E5x: a finetune from MikMod's table
                if (v.period) {
                    static constexpr uint16_t finetune[16] = {8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
                                                              7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280};
                    v.speed = finetune[param >> 4];
                    v.tmp = tracker_old_period(static_cast<uint32_t>(v.note) << 1, v.speed);
                    v.tmp_slack = 0;
                }
                break;
            case 0x12:
            case 0x13:
            case 0x14:
            case 0x15: {
                unsigned inf = param;
                if (effect >= 0x14 && inf)
                    inf = inf < 0x40 ? 0xE0 | (inf >> 2) : 0xF0 | (inf >> 4);
                slide(v, inf, effect == 0x12 || effect == 0x14 ? -1 : 1, tick);
                break;
            }
            case 0x18:
                offsets = true;
                break;
            default:
                break;
            }
        }
        if (!own) {
            v.period = v.tmp;
            v.slack = v.tmp_slack;
        }
    }

    // The ticks of the row the player holds, `fetched` where pt_Notes has
    // just read it (not in a pattern delay's repeats).
    imf_walk_t play_row(bool fetched)
    {
        const std::vector<imf_cell_t> *cells = nullptr;
        uint32_t at = 0, end = 0;
        if (pattern >= 0) {
            cells = &song.cells[pattern];
            at = song.first[pattern][row];
            end = song.first[pattern][row + 1];
        }
        // Per channel: its cell, whether its envelopes are off for the row
        // (DoNNAEffects on the voice, after pt_SetupVoices has copied the
        // channel to it: every tick of the row), and whether it moves the pitch.
        const imf_cell_t *cell[32] = {};
        bool off[32] = {}, moves[32] = {};
        unsigned delay[32] = {}; // a note delay's ticks
        for (uint32_t k = at; k < end; k++) {
            const imf_cell_t &c = (*cells)[k];
            cell[c.channel] = &c;
            for (unsigned e = 0; e < 2; e++) {
                const unsigned effect = c.effect[e], param = c.param[e];
                off[c.channel] |= effect == 0x21 && param >> 4 == 0xE;
                moves[c.channel] |= (effect >= 0x03 && effect <= 0x07) || effect == 0x09 || effect == 0x0F ||
                                    (effect >= 0x12 && effect <= 0x15);
                if (effect == 0x21 && param >> 4 == 0xD)
                    delay[c.channel] = param & 15;
            }
        }
        bool kick[32] = {};
        if (fetched)
            for (uint32_t k = at; k < end; k++)
                if (!notes((*cells)[k], kick[(*cells)[k].channel]))
                    return IMF_REFUSED;
        // Tick 0: the row's effects in channel order, jumps, breaks and loops among them.
        for (uint32_t k = at; k < end; k++)
            for (unsigned e = 0; e < 2; e++)
                if (!position((*cells)[k], (*cells)[k].effect[e], (*cells)[k].param[e]))
                    return IMF_REFUSED;
        const bool has_row = pattern >= 0;
        for (unsigned c = 0; c < song.channels; c++) {
            imf_voice_t &v = ch[c];
            if (has_row)
                effects(v, cell[c], 0);
            else if (v.voice)
                v.period = v.voice_period, v.slack = v.voice_slack;
            if (kick[c]) {
                v.voice = 1;
                // pt_UpdateVoices starts the envelopes the channel has on,
                // on the points of its instrument, unless the row turns them
                // off first (a note delayed past the row's ticks starts in
                // the next).
                for (unsigned k = 0; k < 2; k++)
                    if (v.flags[k] && v.instrument >= 0 && v.sample >= 0 && all[v.sample].loop.length > 0 &&
                        kit[v.instrument].points[k] == 0 && (!off[c] || delay[c] >= speed)) {
                        imf_refuse_envelope(v.instrument, cell[c]->file_channel, k, why, why_size);
                        return IMF_REFUSED;
                    }
            }
            if (v.voice)
                v.voice_period = v.period, v.voice_slack = v.slack;
            record(v, recorded[c]);
        }
        // The other ticks, on the channels whose effects move the pitch.
        for (unsigned c = 0; c < song.channels; c++) {
            if (!moves[c] || !has_row)
                continue;
            imf_voice_t &v = ch[c];
            for (unsigned tick = 1; tick < speed; tick++) {
                if (!ticks--)
                    return IMF_LOST;
                effects(v, cell[c], tick);
                if (v.voice)
                    v.voice_period = v.period, v.voice_slack = v.slack;
                record(v, recorded[c]);
            }
        }
        return IMF_WALKED;
    }

    // One play from the top, Player_Init_internal's position first.
    imf_walk_t play(bool &forever)
    {
        const int numpos = static_cast<int>(song.positions.size());
        sngpos = patpos = patbrk = patdly = patdly2 = 0;
        posjmp = 2;
        numrow = -1;
        crazy = false;
        speed = song.speed;
        pattern = row = -1;
        for (;;) {
            if (ticks < song.channels + 1u)
                return IMF_LOST;
            ticks -= song.channels + 1u;
            if (crazy)
                crazy = false;
            else
                patpos++;
            if (patdly)
                patdly2 = patdly, patdly = 0;
            if (patdly2 && --patdly2 && patpos)
                patpos--;
            if (patpos >= numrow && numrow > 0 && !posjmp)
                posjmp = 3;
            if (posjmp) {
                patpos = numrow ? patbrk % numrow : 0;
                crazy = false;
                sngpos += posjmp - 2;
                for (imf_voice_t &v : ch)
                    v.reppos = -1;
                patbrk = posjmp = 0;
                if (sngpos >= numpos)
                    return IMF_WALKED;
                if (!seen.insert(state_hash(true)).second || seen.size() > (1u << 16)) {
                    forever = true; // it plays what it has played, for ever
                    return seen.size() > (1u << 16) ? IMF_LOST : IMF_WALKED;
                }
            }
            if (!patdly2) {
                const unsigned p = song.positions[sngpos];
                numrow = static_cast<int>(song.rows[p]);
                const bool tracks = p < song.cells.size() && patpos < numrow;
                pattern = tracks ? static_cast<int>(p) : -1;
                row = tracks ? patpos : -1;
                if (numrow == 0) {
                    forever = true; // a pattern without rows: the player stays on it
                    return IMF_WALKED;
                }
            }
            imf_walk_t result = play_row(!patdly2);
            if (result != IMF_WALKED)
                return result;
        }
    }

    imf_walk_t walk()
    {
        ch.assign(song.channels, imf_voice_t{});
        top.assign(all.size(), 0);
        recorded.assign(song.channels, {-1, 0, 0});
        std::unordered_set<uint64_t> starts;
        for (int plays = 0; plays < 16; plays++) {
            seen.clear();
            const uint64_t start = state_hash(false);
            if (!starts.insert(start).second)
                return IMF_WALKED;
            bool forever = false;
            imf_walk_t result = play(forever);
            if (result != IMF_WALKED || forever)
                return result;
            for (imf_voice_t &v : ch) // Player_SetPosition(0)
                v.instrument = v.sample = -1;
        }
        return IMF_LOST;
    }
};

} // namespace

// IMF_Test.
bool imf_is(const uint8_t *h)
{
    if (memcmp(h + 0x3C, "IM10", 4) != 0 || tracker_le16(h + 32) > 256 || tracker_le16(h + 34) > 256 ||
        tracker_le16(h + 36) > 256)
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

// Whether a loader MikMod tries before the IMF one may take the file: 669,
// DSM, FAR, GDM and IT by their signatures (AMF is told apart before).
bool imf_taken_before(const uint8_t *id)
{
    return memcmp(id, "if", 2) == 0 || memcmp(id, "JN", 2) == 0 || memcmp(id, "RIFF", 4) == 0 ||
           memcmp(id, "FAR\xFE", 4) == 0 || memcmp(id, "GDM\xFE", 4) == 0 || memcmp(id, "IMPM", 4) == 0;
}

// IMF_Load past the header (read by the caller): patterns by their sizes,
// then the instrument and sample headers; a file the loader refuses passes.
// Then the song as the player plays it, and the highest rate each looped
// sample plays at (`rate` 0 or less: not followed). Where the walk is lost,
// the notes each channel plays, with the instruments it names, and for a
// bare note, when the song plays again, the sample numbered as the
// channel's last instrument; arpeggios and vibratos about them, and the
// player's highest for a channel that slides (its period wraps round
// either way) or changes the finetune.
bool imf_check(tracker_reader_t &r, const uint8_t *h, int rate, char *why, size_t why_size)
{
    unsigned orders = tracker_le16(h + 32), patterns = tracker_le16(h + 34), instruments = tracker_le16(h + 36);
    bool linear = tracker_le16(h + 38) & 1;
    if (r.size <= 832 || !tracker_skip(r, 832 - r.at))
        return true;
    unsigned positions = 0;
    std::vector<bool> played(patterns, false);
    for (unsigned o = 0; o < orders; o++)
        if (h[576 + o] != 0xFF) {
            positions++;
            if (h[576 + o] < patterns)
                played[h[576 + o]] = true;
        }
    if (positions == 0)
        return true;
    for (unsigned o = 0; o < orders; o++)
        if (h[576 + o] != 0xFF && h[576 + o] > patterns)
            return tracker_refuse_order("IMF", o, h[576 + o], patterns, why, why_size);
    int remap[32];
    unsigned channels = 0;
    for (int c = 0; c < 32; c++)
        remap[c] = h[64 + c * 16 + 15] != 2 ? static_cast<int>(channels++) : -1;
    std::vector<imf_channel_t> state(channels);
    for (imf_channel_t &ch : state) {
        ch.named.assign(instruments, false);
        ch.notes.assign(124, false);
        ch.bare.assign(124, false);
        ch.arpeggio.assign(16, false);
    }
    bool offsets = false;
    std::vector<uint8_t> data, grid;
    imf_song_t song;
    song.cells.resize(patterns);
    song.first.resize(patterns);
    song.rows.assign(patterns + 1, 64);
    song.channels = channels;
    song.speed = h[48] ? std::min<unsigned>(h[48], 32) : 6;
    song.linear = linear;
    for (unsigned o = 0; o < orders; o++)
        if (h[576 + o] != 0xFF)
            song.positions.push_back(h[576 + o]);
    for (unsigned p = 0; p < patterns; p++) {
        uint8_t ph[4];
        if (!tracker_read(r, ph, sizeof ph))
            return true;
        unsigned size = tracker_le16(ph), rows = tracker_le16(ph + 2);
        // The loader refuses a pattern that does not fill its size exactly.
        if (rows > 256 || size < 4)
            return true;
        song.rows[p] = rows;
        if (!played[p]) {
            if (!tracker_skip(r, size - 4))
                return true;
            continue;
        }
        data.resize(size - 4);
        if (!tracker_read(r, data.data(), data.size()))
            return true;
        // IMF_ReadPattern: each channel's cell of a row, the last written.
        grid.assign(size_t{32} * 256 * 6, 0xFF);
        size_t at = 0;
        unsigned row = 0;
        while (at < data.size() && row < rows) {
            uint8_t flag = data[at++];
            if (!flag) {
                row++;
                continue;
            }
            uint8_t junk[6], *cell = remap[flag & 31] >= 0 ? &grid[(size_t{flag & 31u} * 256 + row) * 6] : junk;
            for (unsigned bit : {32u, 64u, 128u}) // note and instrument, the second effect, the first
                if (flag & bit) {
                    if (at + 2 > data.size())
                        return true;
                    uint8_t *to = cell + (bit == 32 ? 0 : bit == 64 ? 4 : 2);
                    to[0] = data[at], to[1] = data[at + 1];
                    at += 2;
                }
            if (flag & 32)
                cell[0] = std::min<uint8_t>(cell[0], 0xA0);
        }
        if (at != data.size() || row != rows)
            return true;
        song.first[p].assign(rows + 1, 0);
        for (unsigned y = 0; y < rows; y++) {
            song.first[p][y] = static_cast<uint32_t>(song.cells[p].size());
            for (unsigned c = 0; c < 32; c++) {
                const uint8_t *cell = &grid[(size_t{c} * 256 + y) * 6];
                if (remap[c] < 0)
                    continue;
                imf_cell_t x{static_cast<uint16_t>(y), static_cast<uint8_t>(remap[c]), static_cast<uint8_t>(c), 0xFF,
                             -1, {cell[2], cell[4]}, {cell[3], cell[5]}};
                if (cell[1] && cell[1] != 0xFF && cell[1] - 1u < instruments)
                    x.instrument = static_cast<int16_t>(cell[1] - 1);
                if (cell[0] != 0xFF && cell[0] != 0xA0)
                    x.note = static_cast<uint8_t>(std::min((cell[0] >> 4) * 12u + (cell[0] & 0x0F), 0xFEu));
                if (x.instrument >= 0 || x.note != 0xFF || cell[2] != 0xFF || cell[4] != 0xFF)
                    song.cells[p].push_back(x);
            }
        }
        song.first[p][rows] = static_cast<uint32_t>(song.cells[p].size());
        for (unsigned c = 0; c < 32; c++) {
            if (remap[c] < 0)
                continue;
            imf_channel_t &ch = state[remap[c]];
            for (unsigned y = 0; y < rows; y++) {
                const uint8_t *cell = &grid[(size_t{c} * 256 + y) * 6];
                bool named = cell[1] && cell[1] != 0xFF && cell[1] - 1u < instruments;
                if (named)
                    ch.named[cell[1] - 1u] = true;
                if (cell[0] != 0xFF && cell[0] != 0xA0) {
                    unsigned note = (cell[0] >> 4) * 12u + (cell[0] & 0x0F);
                    if (note >= 120) {
                        snprintf(why, why_size,
                                 "row %u of the IMF pattern %u plays note %u on channel %u, past the 120 of "
                                 "MikMod's instruments",
                                 y, p, note, c);
                        return false;
                    }
                    (named ? ch.notes : ch.bare)[note] = true;
                }
                for (unsigned e : {2u, 4u}) {
                    unsigned effect = cell[e], param = cell[e + 1];
                    if (effect >= 0x12 && effect <= 0x15)
                        ch.slides = true;
                    else if (effect == 0x0F)
                        ch.slides = true; // a finetune of the channel's own
                    else if (effect >= 0x05 && effect <= 0x07)
                        ch.vibrato = true;
                    else if (effect == 0x09)
                        ch.arpeggio[param >> 4] = ch.arpeggio[param & 0x0F] = true;
                    else if (effect == 0x18)
                        offsets = true;
                }
            }
        }
    }
    unsigned samples = 0, old_samples = 0, fast = UINT32_MAX;
    uint32_t fast_rate = 0;
    std::vector<imf_instrument_t> kit(instruments);
    std::vector<imf_sample_t> all;
    std::vector<int> noteindex;
    for (unsigned i = 0; i < instruments; i++) {
        uint8_t ih[imf_instrument_bytes];
        // The loader takes a short read for the name and the signature before it sees the end.
        if (!tracker_read(r, ih, sizeof ih))
            return imf_cut_instrument(i, why, why_size);
        unsigned numsmp = tracker_le16(ih + 378);
        const uint8_t *id = ih + 380;
        if ((memcmp(id, "II10", 4) != 0 && old_samples && memcmp(id, "\0\0\0\0", 4) != 0) || numsmp > 16 ||
            ih[352] > 16 || ih[360] > 16 || ih[368] > 16 || r.at >= r.size)
            return true;
        old_samples = numsmp;
        for (unsigned n = 0; n < 120; n++) {
            kit[i].sample[n] = ih[32 + n] > numsmp ? 0xFFFF : static_cast<uint16_t>(ih[32 + n] + samples);
            kit[i].note[n] = static_cast<uint16_t>(n);
        }
        for (unsigned k = 0; k < 2; k++) {
            kit[i].points[k] = ih[352 + 8 * k];
            kit[i].on[k] = (ih[356 + 8 * k] & 1) && ih[352 + 8 * k] >= 2;
        }
        // The player takes a volume envelope's values up to 256 (from 0); the loader copies them.
        if ((ih[356] & 1) && ih[352] >= 2)
            for (unsigned k = 0; k < ih[352]; k++) {
                int value = static_cast<int16_t>(tracker_le16(ih + 160 + 4 * k + 2));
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
            if (!tracker_read(r, sh, sizeof sh))
                return imf_cut_sample(s, i, why, why_size);
            if ((memcmp(sh + 60, "IS10", 4) != 0 && memcmp(sh + 60, "IW10", 4) != 0) || r.at >= r.size)
                return true;
            uint32_t rate_hz = tracker_le32(sh + 28);
            if (linear && (rate_hz & 0x7FFFFFFF) > imf_linear_rate_max && fast == UINT32_MAX) {
                fast = samples;
                fast_rate = rate_hz;
            }
            // Sample data may run past the end; a header after it is cut.
            uint64_t length = tracker_le32(sh + 16);
            r.at += length < r.size - r.at ? length : r.size - r.at;
            if (fseeko(r.f, static_cast<off_t>(r.at), SEEK_SET) != 0)
                return true;
            // The mixer's loop, after SL_Load's check.
            uint32_t bytes = tracker_le32(sh + 16), start = tracker_le32(sh + 20), end = tracker_le32(sh + 24);
            if (sh[48] & 4)
                bytes >>= 1, start >>= 1, end >>= 1;
            end = std::min(end, bytes);
            imf_sample_t x{{bytes, start, end, (sh[48] & 2) != 0}, (sh[48] & 1) && start < end, rate_hz};
            if (linear && fast == UINT32_MAX) {
                int index;
                x.speed = static_cast<uint32_t>(tracker_finetune(rate_hz << 1, &index));
                noteindex.push_back(index);
            }
            all.push_back(x);
        }
    }
    if (samples == 0)
        return true;
    if (fast != UINT32_MAX) {
        snprintf(why, why_size,
                 "sample %u of the IMF module has a rate of %lu Hz, above the %lu Hz that MikMod's loader can "
                 "convert for linear slides (it never finishes)",
                 fast, static_cast<unsigned long>(fast_rate), static_cast<unsigned long>(imf_linear_rate_max));
        return false;
    }
    // With linear slides the loader adds, for every note with a sample, the
    // sample of note u to note u of instrument u, unchecked.
    for (unsigned u = 0; linear && u < instruments; u++) {
        imf_instrument_t &d = kit[u];
        for (unsigned t = 0; t < 120; t++) {
            if (d.sample[t] >= samples)
                continue;
            if (u >= 120) {
                snprintf(why, why_size,
                         "the IMF module has %u instruments, past the 120 whose notes MikMod's loader converts for "
                         "linear slides (it writes past them)",
                         instruments);
                return false;
            }
            if (d.sample[u] >= samples) {
                snprintf(why, why_size,
                         "note %u of the IMF instrument %u has no sample, which MikMod's loader looks up for linear "
                         "slides past the end of its table",
                         u, u);
                return false;
            }
            d.note[u] = static_cast<uint16_t>(std::clamp(d.note[u] + noteindex[d.sample[u]], 0, 255));
        }
    }
    // The song as the player plays it; where the walk cannot follow it, the
    // rows in any order.
    imf_walker_t walker{.song = song, .kit = kit, .all = all, .why = why, .why_size = why_size};
    const imf_walk_t walked = walker.walk();
    if (walked == IMF_REFUSED)
        return false;
    if (walked == IMF_LOST) {
        std::vector<uint8_t> order_list;
        for (uint8_t p : song.positions)
            if (p < patterns)
                order_list.push_back(p);
        if (!imf_envelopes_any_order(song.cells, order_list, kit, all, why, why_size))
            return false;
    }
    if (rate <= 0)
        return true;
    std::vector<uint32_t> top(samples, 0);
    if (walked == IMF_WALKED) {
        top = walker.top;
        offsets = walker.offsets;
    }
    for (const imf_channel_t &ch : state) {
        if (walked == IMF_WALKED)
            break;
        uint32_t low = 0xFFFF, high = 0;
        std::vector<bool> plays(samples, false);
        auto note = [&](unsigned s, unsigned n) {
            plays[s] = true;
            for (unsigned x = 0; x < 16; x++)
                if (x == 0 || ch.arpeggio[x]) {
                    uint32_t period = tracker_old_period(((n + x) & 0xFF) << 1, all[s].speed);
                    low = std::min(low, period);
                    high = std::max(high, period);
                }
        };
        for (unsigned i = 0; i < instruments; i++) {
            if (!ch.named[i])
                continue;
            for (unsigned n = 0; n < 120; n++) {
                if (ch.notes[n] && kit[i].sample[n] < samples)
                    note(kit[i].sample[n], kit[i].note[n]);
                if (ch.bare[n]) {
                    if (kit[i].sample[n] < samples)
                        note(kit[i].sample[n], kit[i].note[n]);
                    if (i < samples)
                        note(i, n);
                }
            }
        }
        for (unsigned n = 0; n < 120; n++) // before any instrument: the first sample
            if (ch.bare[n])
                note(0, n);
        if (std::none_of(plays.begin(), plays.end(), [](bool b) { return b; }))
            continue;
        // DoVibrato: up to 255 * 15 / 128 periods, times 4, either way, in 16 bits.
        const uint32_t swing = ch.vibrato ? 116 : 0;
        uint32_t best = ch.slides || high + swing > 0xFFFF ? imf_highest(linear, 0, 0xFFFF)
                        : imf_highest(linear, low > swing ? low - swing : 0, high + swing);
        for (unsigned s = 0; s < samples; s++)
            if (plays[s])
                top[s] = std::max(top[s], best);
    }
    for (unsigned s = 0; s < samples; s++)
        if (all[s].looped && top[s] &&
            !tracker_loop_fits("IMF", s, all[s].loop, top[s], offsets, rate, why, why_size))
            return false;
    return true;
}
