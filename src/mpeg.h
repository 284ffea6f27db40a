// MP3 files checked before SDL_mixer's libmad player streams them. The
// player sets up its sample conversion from the first frame it decodes and
// converts every later frame as that one, in place in a buffer of 8192
// bytes, also when the loop plays the file again: a frame that a conversion
// grows past that buffer overruns the heap.
#pragma once

#include <cstdint>
#include <cstdio>

struct mpeg_stream_t {
    uint32_t rate;     // of the first frame
    unsigned channels; // 1 or 2
    uint64_t frames;   // frames libmad finds in the first pass
};

// Walks the frames of the open file of `size` bytes as the player finds
// them, in its first pass and in those that follow, for an output of SDL
// format `out_format`, `out_rate` Hz and `out_channels`. False with the reason in `why` when it would be
// mishandled; a file without frames passes (the player plays nothing).
bool mpeg_check(FILE *f, uint64_t size, uint16_t out_format, uint32_t out_rate, unsigned out_channels,
                mpeg_stream_t *out, char *why, size_t why_size);
