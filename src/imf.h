// IMF modules checked before MikMod loads them. With linear slides the
// loader searches for a note of the sample's rate and never ends above the
// highest it can reach; it reads instrument headers cut short uninitialised,
// and copies volume envelopes past the 0 to 256 the player mixes. Its orders
// of any pattern are checked as the other formats' are. The song is played
// as MikMod's player plays it, for what the player mishandles: an envelope
// started on the points of an instrument without a sample for the note, a
// bare note on the sample of a number past them, a break after a jump past
// the last order, and each looped sample's highest rate, which the mixer
// steps out of a loop at.
#pragma once

#include <cstddef>
#include <cstdint>

struct tracker_reader_t;

// IMF_Test on the file's first 832 bytes `h`.
bool imf_is(const uint8_t *h);
// Whether a loader MikMod tries before the IMF one may take the file, by its
// first four bytes `id`.
bool imf_taken_before(const uint8_t *id);
// The IMF whose header `h` (832 bytes) `r` has read, played at the output's
// `rate` in Hz (0 or less: its pitches are not followed). False with the
// reason in `why` for one MikMod would mishandle; one its loader refuses
// passes.
bool imf_check(tracker_reader_t &r, const uint8_t *h, int rate, char *why, size_t why_size);
