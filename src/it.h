// IT modules checked before MikMod plays them. Its IT loader passes notes
// 120 to 252 on, which the player looks up past an instrument's 120-entry
// sample table; it copies envelope points as they are, which the player
// walks past their end or interpolates outside their values (a volume
// outside 0 to 256 overflows the mixer); it reads MIDI macros of 32
// characters on past their buffer. The mixer steps out of a loop shorter
// than its step and reads past the sample, so each looped sample's highest
// pitch is bounded.
#pragma once

#include <cstddef>

struct tracker_reader_t;

// The IT at the start of `r` ("IMPM"), played at the output's `rate` in Hz
// (0 or less: its pitches are not followed). False with the reason in `why`
// for one MikMod would mishandle; one its loader refuses passes.
bool it_check(tracker_reader_t &r, int rate, char *why, size_t why_size);
