// Sound and music files checked before SDL_mixer decodes them: the sample
// rate and channel count of each format that states them (WAV, AIFF, 8SVX,
// Ogg Vorbis, FLAC, VOC) must be ones the mixer can convert to the output it
// opened; a damaged header is refused too. Music goes to the check of the
// decoder Mix_LoadMUS picks: MP3 frames (mpeg.h), MOD, XM and AMF
// patterns (tracker.h) and MIDI events, as the MIDI player the mixer opened
// reads them (midi.h), are walked.
#pragma once

#include "mpeg.h"

#include <SDL_mixer.h>

// Both need the mixer open. Null when the file cannot be read, the check
// refuses it or the mixer does not load it; SDL_GetError() tells why, a
// refusal as "`path`: reason.". Music that passes gives in `mp3_start` where
// MP3 music may start (anywhere for other music).
Mix_Chunk *soundfile_load_chunk(const char *path);
Mix_Music *soundfile_load_music(const char *path, mpeg_start_t *mp3_start = nullptr);
