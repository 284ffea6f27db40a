// Ogg Vorbis loaded as a sound, followed as SDL_mixer's loader runs it: it
// sizes its buffer from the total libvorbisfile states and fills it with
// what the decode gives until the decode ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct oggsound_t {
    bool opens;        // false: libvorbisfile refuses the file (the mixer says so)
    int64_t stated;    // ov_pcm_total: the samples of every link, summed
    unsigned channels; // of the link the loader takes the format from
    uint32_t rate;
    uint64_t bytes;    // the buffer it allocates: stated x channels x 2
    uint64_t written;  // what the decode writes into it (only while bytes < 2 GiB)
    bool hole;         // the decode ended at a gap in the pages
};

// Follows the open, the stated total and the decode of the Ogg file `f`
// (`size` bytes) without decoding a sample. False with the reason in `why`
// where a header the walk reads is one the mixer's checks refuse.
bool oggsound_follow(FILE *f, uint64_t size, oggsound_t *out, char *why, size_t why_size);
