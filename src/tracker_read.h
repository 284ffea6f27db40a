// The file reader, byte orders and refusals that the checks of every module
// family share (tracker.cpp, imf.cpp, it.cpp, xm.cpp), with the mixer's loop step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Sequential reads of the open file, as MikMod's loaders do them.
struct tracker_reader_t {
    FILE *f;
    uint64_t size;
    uint64_t at;
    bool ok;
};

inline bool tracker_read(tracker_reader_t &r, uint8_t *out, size_t n)
{
    if (!r.ok || n > r.size - r.at || (n && fread(out, 1, n, r.f) != n))
        return r.ok = false;
    r.at += n;
    return true;
}

inline bool tracker_skip(tracker_reader_t &r, uint64_t n)
{
    if (!r.ok || n > r.size - r.at || fseeko(r.f, static_cast<off_t>(r.at + n), SEEK_SET) != 0)
        return r.ok = false;
    r.at += n;
    return true;
}

// To `at` from the start, as the loaders seek; false past the end.
inline bool tracker_seek(tracker_reader_t &r, uint64_t at)
{
    if (!r.ok || at > r.size || fseeko(r.f, static_cast<off_t>(at), SEEK_SET) != 0)
        return r.ok = false;
    r.at = at;
    return true;
}

inline uint32_t tracker_le16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }
inline uint32_t tracker_le32(const uint8_t *p) { return tracker_le16(p) | tracker_le16(p + 2) << 16; }

// The player looks a played order's pattern up in its tables unchecked. The
// loaders make one more pattern than the module has (no tracks: it plays
// as silence), so only an order past that one reads past them. The 669
// and STM loaders end the song at such an order; the DSMI AMF loader makes
// its orders itself.
bool tracker_refuse_order(const char *format, unsigned order, unsigned pattern, unsigned patterns, char *why,
                  size_t why_size);

// Rows of one pattern that jump past the last order and that break it.
struct tracker_rows_t {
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

// A row of a played pattern that both jumps past the last order and breaks the pattern.
bool tracker_refuse_pattern(const char *format, size_t row, unsigned pattern, char *why, size_t why_size);

// getfrequency: the rate MikMod plays a period at. tracker_frequency, which
// the pitch bounds take, adds a Hz to each linear table entry, so that it is
// never below MikMod's; tracker_linear_frequency is MikMod's own.
uint32_t tracker_linear_frequency(uint32_t period);
uint32_t tracker_frequency(bool linear, uint32_t period);
// The highest rate tracker_frequency gives a period from `low` to `high`:
// with linear slides every octave from 26112 on starts high again.
uint32_t tracker_highest_rate(bool linear, uint32_t low, uint32_t high);
// getlinearperiod, in 16 bits.
uint16_t tracker_linear_period(uint32_t note, uint32_t fine);
// getoldperiod of a doubled note `note2` for a sample's rate `speed`.
uint16_t tracker_old_period(uint32_t note2, uint32_t speed);
// speed_to_finetune: a sample's finetune for linear slides from its rate
// `speed` doubled, and the notes the loader adds to its instruments' notes.
int tracker_finetune(uint32_t speed, int *noteindex);

// A looped sample as MikMod's mixer holds it, in samples.
struct tracker_loop_t {
    uint32_t length, loop_start, loop_end;
    bool bidi; // ping-pong
};

// Whether the mixer at the output's `rate` stays inside the sample's buffer
// when it plays loop `x` at `top` Hz (`offsets`: a sample offset may start it
// past the loop's end); false with the reason, naming the `format`'s sample
// `number`, in `why`.
bool tracker_loop_fits(const char *format, size_t number, const tracker_loop_t &x, uint32_t top, bool offsets,
                       int rate, char *why, size_t why_size);
// The same where the sample offsets the song may start a sample from are
// known: `starts`, in samples.
bool tracker_loop_fits(const char *format, size_t number, const tracker_loop_t &x, uint32_t top,
                       const std::vector<uint32_t> &starts, int rate, char *why, size_t why_size);
