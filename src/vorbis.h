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
};

// Each is true for a sound packet; else false with the whole reason in `why`
// ("the Vorbis setup header is damaged (a codebook of dimension 0)").
bool vorbis_check_identification(const uint8_t *p, size_t n, vorbis_id_t *id, char *why,
                                 size_t why_size);
bool vorbis_check_comment(const uint8_t *p, size_t n, char *why, size_t why_size);
// `channels` from the identification header (at least 1).
bool vorbis_check_setup(const uint8_t *p, size_t n, unsigned channels, char *why, size_t why_size);
