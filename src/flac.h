// FLAC frames checked before SDL_mixer plays them: its FLAC loader and player
// trust every frame libFLAC hands them to match the stream information (they
// read a second channel that a mono frame lacks, and the loader fills a
// buffer sized from the stated sample count with whatever the frames hold).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct SDL_RWops;

// Where the stream that libFLAC decodes starts ("fLaC"), as it looks for
// it from the file's start; false when it finds none, or a frame before it.
bool flac_find_stream(FILE *f, uint64_t size, uint64_t *start);
struct flac_stream_info_t {
    uint32_t rate;
    unsigned channels, bits;
    uint64_t total_samples;
};
// The stream information libFLAC decodes the frames by and the mixer plays
// them by: the last STREAMINFO block of the metadata at `start` (each one
// replaces the one before). False with the reason in `why`.
bool flac_stream_info(FILE *f, uint64_t size, uint64_t start, flac_stream_info_t *info, char *why,
                      size_t why_size);
// Walks the metadata blocks and every frame of the FLAC file `f` (`size`
// bytes, "fLaC" at byte `start`). True when the mixer can
// take every frame libFLAC may find; else false with the whole reason in
// `why` ("a FLAC frame at byte 8123 has 1 channel, the stream 2").
bool flac_check_frames(FILE *f, uint64_t size, uint64_t start, char *why, size_t why_size);

// FLAC music as its player reads it from the open file `f`: the metadata
// and the first frame are checked now, null with the reason in `why` (as
// above); each later frame just before the player reads it. The stream ends
// at the first frame the player would mishandle or that is damaged. A seek
// ahead checks the frames up to there first, and one into the middle of a
// frame goes on at the next. The source owns the file (closed at once when
// null); SDL_RWclose frees it.
SDL_RWops *flac_music_source(FILE *f, uint64_t start, char *why, size_t why_size);
