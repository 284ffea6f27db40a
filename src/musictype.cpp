// Which decoder SDL_mixer's Mix_LoadMUS hands a music file to, as its
// music.c decides: the extension first, then the content.
#include "musictype.h"

#include <cstring>
#include <strings.h>

namespace {

bool is_mp3_start(const uint8_t *m)
{
    if (memcmp(m, "ID3", 3) == 0)
        return true;
    // The mixer's test: a sync, a layer, and a bit rate and sample rate
    // index that are neither free nor reserved.
    return m[0] == 0xFF && (m[1] & 0xF0) == 0xF0 && (m[2] & 0xF0) != 0 && (m[2] & 0xF0) != 0xF0 &&
           (m[2] & 0x0C) != 0x0C && (m[1] & 0x06) != 0;
}

} // namespace

music_decoder_t musictype_of(const char *path, const uint8_t *head, size_t n)
{
    const char *dot = strrchr(path, '.');
    if (dot) {
        const char *ext = dot + 1;
        if (strcasecmp(ext, "wav") == 0)
            return MUSIC_WAV;
        if (strcasecmp(ext, "mid") == 0 || strcasecmp(ext, "midi") == 0 || strcasecmp(ext, "kar") == 0)
            return MUSIC_MIDI;
        if (strcasecmp(ext, "ogg") == 0)
            return MUSIC_OGG;
        if (strcasecmp(ext, "flac") == 0)
            return MUSIC_FLAC;
        if (strcasecmp(ext, "mpg") == 0 || strcasecmp(ext, "mpeg") == 0 || strcasecmp(ext, "mp3") == 0 ||
            strcasecmp(ext, "mad") == 0)
            return MUSIC_MP3;
    }
    if (n < 12)
        return MUSIC_UNREAD;
    if ((memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0) || memcmp(head, "FORM", 4) == 0)
        return MUSIC_WAV;
    if (memcmp(head, "OggS", 4) == 0)
        return MUSIC_OGG;
    if (memcmp(head, "fLaC", 4) == 0)
        return MUSIC_FLAC;
    if (memcmp(head, "MThd", 4) == 0)
        return MUSIC_MIDI;
    if (is_mp3_start(head))
        return MUSIC_MP3;
    return MUSIC_MIKMOD;
}
