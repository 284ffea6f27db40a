// Which decoder SDL_mixer's Mix_LoadMUS hands a music file to: by the name's
// extension first, then by its first twelve bytes; whatever is not
// recognised goes to MikMod.
#pragma once

#include <cstddef>
#include <cstdint>

enum music_decoder_t {
    MUSIC_UNREAD, // shorter than the twelve bytes the mixer reads: it refuses the file
    MUSIC_WAV,
    MUSIC_MIDI,
    MUSIC_OGG,
    MUSIC_FLAC,
    MUSIC_MP3,
    MUSIC_MIKMOD,
};

// `head` holds the file's first `n` bytes (all of them when shorter than 12).
music_decoder_t musictype_of(const char *path, const uint8_t *head, size_t n);
