// IMF modules walked as MikMod's IMF loader reads them.
#include "imf.h"

#include "tracker_read.h"

#include <algorithm>
#include <cstring>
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
    for (uint32_t octave = 34; linear && octave * 768 <= high; octave++)
        if (octave * 768 > low)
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

// A cell of a played pattern that names an instrument, plays a note or
// retriggers one, in the order the player reads them.
struct imf_cell_t {
    uint8_t channel;
    uint8_t note;     // 0 to 119, or 0xFF: none (a note cut is none)
    int16_t instrument; // -1: none
    bool retrig;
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
// instrument's points, and with none it reads far past them. SDL_mixer
// plays the song again with its channels cleared, so the rows are followed
// in order; where a jump, a break or a pattern loop may play them in
// another, a channel is refused that plays both instruments.
bool imf_envelopes(const std::vector<std::vector<imf_cell_t>> &song, const std::vector<uint8_t> &order_list,
                   bool repeats, const std::vector<imf_instrument_t> &kit, const std::vector<imf_sample_t> &all,
                   char *why, size_t why_size)
{
    auto has = [&](const imf_instrument_t &d, unsigned note) { return d.sample[note] < all.size(); };
    // Whether the envelope stays on with a sample the mixer plays.
    auto armed = [&](const imf_instrument_t &d, unsigned note, unsigned k) {
        return d.on[k] && all[d.sample[note]].loop.length > 0;
    };
    if (!repeats) {
        struct state_t {
            int instrument = -1;
            unsigned note = 0;
            bool played = false, armed[2] = {false, false};
        };
        std::vector<state_t> state(32);
        for (uint8_t p : order_list)
            for (const imf_cell_t &c : song[p]) {
                state_t &ch = state[c.channel];
                bool starts = c.note != 0xFF || (c.retrig && ch.played);
                if (c.note != 0xFF) {
                    ch.note = c.note;
                    ch.played = true;
                }
                if (c.instrument >= 0)
                    ch.instrument = c.instrument;
                if (ch.instrument < 0) {
                    ch.armed[0] = ch.armed[1] = false; // no instrument: no envelopes
                    continue;
                }
                const imf_instrument_t &d = kit[ch.instrument];
                if (has(d, ch.note)) {
                    if (c.note != 0xFF || c.instrument >= 0)
                        for (unsigned k = 0; k < 2; k++)
                            ch.armed[k] = armed(d, ch.note, k);
                    continue;
                }
                for (unsigned k = 0; k < 2; k++)
                    if (starts && ch.armed[k] && d.points[k] == 0)
                        return imf_refuse_envelope(ch.instrument, c.channel, k, why, why_size);
            }
        return true;
    }
    // Per channel: the notes each instrument plays, and those without one,
    // which may play with any instrument the channel names.
    const size_t count = kit.size();
    std::vector<std::vector<bool>> with(32), named(32);
    std::vector<bool> bare(32 * 120, false);
    for (uint8_t p : order_list)
        for (const imf_cell_t &c : song[p]) {
            if (c.instrument >= 0) {
                named[c.channel].resize(count, false);
                named[c.channel][c.instrument] = true;
            }
            if (c.note == 0xFF)
                continue;
            if (c.instrument < 0) {
                bare[c.channel * 120u + c.note] = true;
                continue;
            }
            std::vector<bool> &w = with[c.channel];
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
// Then the highest rate each looped sample plays at (`rate` 0 or less: not
// followed): the notes each channel plays, with the instruments it names,
// and for a bare note, when the song plays again, the sample numbered as the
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
    bool offsets = false, repeats = false;
    std::vector<uint8_t> data, grid;
    std::vector<std::vector<imf_cell_t>> song(patterns);
    for (unsigned p = 0; p < patterns; p++) {
        uint8_t ph[4];
        if (!tracker_read(r, ph, sizeof ph))
            return true;
        unsigned size = tracker_le16(ph), rows = tracker_le16(ph + 2);
        // The loader refuses a pattern that does not fill its size exactly.
        if (rows > 256 || size < 4)
            return true;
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
        for (unsigned y = 0; y < rows; y++)
            for (unsigned c = 0; c < 32; c++) {
                const uint8_t *cell = &grid[(size_t{c} * 256 + y) * 6];
                imf_cell_t x{static_cast<uint8_t>(c), 0xFF, -1, false};
                if (cell[1] && cell[1] != 0xFF && cell[1] - 1u < instruments)
                    x.instrument = static_cast<int16_t>(cell[1] - 1);
                if (cell[0] != 0xFF && cell[0] != 0xA0)
                    x.note = static_cast<uint8_t>((cell[0] >> 4) * 12u + (cell[0] & 0x0F));
                for (unsigned e : {2u, 4u}) {
                    x.retrig |= cell[e] == 0x1B;
                    // A jump, a break or a pattern loop: rows play out of order.
                    repeats |= cell[e] == 0x1D || cell[e] == 0x1E || (cell[e] == 0x21 && cell[e + 1] >> 4 == 0xA);
                }
                if (remap[c] >= 0 && (x.instrument >= 0 || x.note != 0xFF || x.retrig))
                    song[p].push_back(x);
            }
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
    std::vector<uint8_t> order_list;
    for (unsigned o = 0; o < orders; o++)
        if (h[576 + o] < patterns)
            order_list.push_back(h[576 + o]);
    if (!imf_envelopes(song, order_list, repeats, kit, all, why, why_size))
        return false;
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
    if (rate <= 0)
        return true;
    std::vector<uint32_t> top(samples, 0);
    for (const imf_channel_t &ch : state) {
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
