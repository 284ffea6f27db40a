// Module files checked before SDL_mixer hands them to MikMod. MikMod's
// player follows a pattern jump past the end of the order list and, when a
// pattern break follows in the same row, reads its order and row tables at
// that position (past their end, a crash). The MOD, XM, MTM and AMF loaders
// let such a jump through (S3M and IT map jumps to orders that exist). In an
// XM, a note on an instrument with no sample for it keeps the channel's last
// envelope flags, which the player then applies to that instrument's missing
// envelope points. MTM orders past the pattern after the last one, MTM
// channels past 32 and sample finetunes past 15 fall outside the player's
// and loader's tables. The other
// formats MikMod reads are not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Checks the open file of `size` bytes that MikMod would load. False with
// the reason in `why` for a module MikMod would mishandle; anything else
// passes (MikMod refuses what it cannot read itself).
bool tracker_check(FILE *f, uint64_t size, char *why, size_t why_size);
