// Module files checked before SDL_mixer hands them to MikMod: the entry
// point, which picks the format as MikMod's loaders do, and the simple
// formats' checks (the IMF, IT and XM walks are in imf.h, it.h and xm.h). MikMod's
// player follows a pattern jump past the end of the order list and, when a
// pattern break follows in the same row, reads its order and row tables at
// that position (past their end, a crash). The MOD, XM, MTM and AMF loaders
// let such a jump through (S3M and IT map jumps to orders that exist). MTM
// orders past the pattern after the last one, MTM channels past 32 and
// sample finetunes past 15 fall outside the player's and loader's tables.
// The player looks up a played order's pattern unchecked, and the ASYLUM
// AMF, FAR, GDM, IMF, MED, OKT, STX and ULT loaders take orders of any
// pattern. The FAR, GDM and ULT loaders scale channel pannings past the
// mixer's 255; the ULT loader takes sample lengths in 32-bit signed
// arithmetic. OKT: the loader follows a chunk size that wraps back into the
// file. ASYLUM AMF: the loader passes effects on unchecked, and four land on
// opcodes without an operand, so the player runs the parameter as an effect
// (past its table from 62 on); notes index a table of 96 periods unchecked.
// The other formats MikMod reads (669, STM, S3M and the rest) are not
// checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Checks the open file of `size` bytes that MikMod would load and play at
// the output's `rate` in Hz. False with the reason in `why` for a module
// MikMod would mishandle; anything else passes (MikMod refuses what it
// cannot read itself).
bool tracker_check(FILE *f, uint64_t size, int rate, char *why, size_t why_size);
