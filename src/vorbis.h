// The three header packets of a Vorbis stream, checked as the decoder reads
// them: libvorbis takes setup headers that it cannot play safely (a codebook
// of dimension 0, or one whose Huffman tree it refuses only when decoding
// starts and then uses emptied, divides by zero while music plays).
#pragma once

#include <cstddef>
#include <cstdint>

struct vorbis_id_t {
    unsigned channels;
    uint32_t rate;
    unsigned blocksize[2]; // in samples: short and long blocks
};

// What an audio packet's first bits mean: the count of modes and which of
// them take long blocks.
struct vorbis_modes_t {
    unsigned count;
    uint64_t long_block; // bit i: mode i
};

// Each is true for a sound packet; else false with the whole reason in `why`
// ("the Vorbis setup header is damaged (a codebook of dimension 0)").
bool vorbis_check_identification(const uint8_t *p, size_t n, vorbis_id_t *id, char *why,
                                 size_t why_size);
bool vorbis_check_comment(const uint8_t *p, size_t n, char *why, size_t why_size);
// `channels` from the identification header (at least 1); `modes` may be null.
bool vorbis_check_setup(const uint8_t *p, size_t n, unsigned channels, char *why, size_t why_size,
                        vorbis_modes_t *modes = nullptr);
