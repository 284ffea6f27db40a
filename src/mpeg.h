// MP3 files checked before SDL_mixer's libmad player streams them. The
// player sets up its sample conversion from the first frame it decodes and
// converts every later frame as that one, in place in a buffer of 8192
// bytes, also when the loop plays the file again: a frame that a conversion
// grows past that buffer overruns the heap.
#pragma once

#include <cstdint>
#include <cstdio>

// Where the music may start. A start position makes the player decode its
// first frame after mad_seek: past `limit` (in libmad's timer units of
// 1/352800000 s) that frame may be of the kind `rate` and `channels`,
// which frames of `other_rate` and `other_channels` overrun the buffer
// converted as.
struct mpeg_start_t {
    uint64_t limit; // UINT64_MAX: anywhere
    uint32_t rate;
    unsigned channels;
    uint32_t other_rate;
    unsigned other_channels;
};

struct mpeg_stream_t {
    uint32_t rate;     // of the first frame
    unsigned channels; // 1 or 2
    uint64_t frames;   // frames libmad finds in the first pass
    mpeg_start_t start;
};

// Walks the frames of the open file of `size` bytes as the player finds
// them, in its first pass and in those that follow, for an output of SDL
// format `out_format`, `out_rate` Hz and `out_channels`. False with the reason in `why` when it would be
// mishandled; a file without frames passes (the player plays nothing).
bool mpeg_check(FILE *f, uint64_t size, uint16_t out_format, uint32_t out_rate, unsigned out_channels,
                mpeg_stream_t *out, char *why, size_t why_size);

// False with the reason in `why` when the music must not start at
// `seconds` (0 or more), as SDL_mixer's mad_seek reaches it.
bool mpeg_start_check(const mpeg_start_t &start, double seconds, char *why, size_t why_size);
