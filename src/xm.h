// XM modules checked before MikMod plays them. In an XM, a note on an
// instrument with no sample for it keeps the channel's last envelope flags,
// which the player then applies to that instrument's missing envelope
// points. The mixer steps out of a loop shorter than its step and reads past
// the sample, so each looped sample's highest pitch is followed.
#pragma once

#include <cstddef>

struct tracker_reader_t;

// The XM at the start of `r` ("Extended Module: "), played at the output's
// `rate` in Hz (0 or less: its pitches are not followed). False with the
// reason in `why` for one MikMod would mishandle; one its loader refuses
// passes.
bool xm_check(tracker_reader_t &r, int rate, char *why, size_t why_size);
