// MIDI files checked before SDL_mixer hands them to its MIDI player, read as
// that player's reader reads them. SDL_mixer plays MIDI through FluidSynth
// where a sound font is installed and otherwise through its own Timidity.
// Timidity's reader overflows a 4-byte buffer on every RIFF-wrapped file,
// waits for ever on a delta time or length cut off by the file's end, ends
// the program on an event or song past its 2 MiB allocation limit, writes
// past its 16 channels for XG parts of another port, and overflows its
// 32-bit tick and sample sums. Its player, with the installed patch set,
// resamples some patches as it loads them to a length past an int (or under
// three samples), reads through a null drum set or tone bank that GS and XG
// parts and their repeats lead it to, past its 128 drum keys where an XG
// part transposes drums, overflows the envelope of voices under attack and
// release times and XG variation banks, and a voice's frequency or step
// through its sample (past an int, a step of 0, or past a short loop) under
// high notes and bends. FluidSynth's parser reads only plain SMF with ticks
// per quarter note and drops a file it cannot parse (it plays as silence);
// its player turns a tempo of 0 into an overflowing tick count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum midi_player_t {
    MIDI_PLAYER_NONE, // the mixer has no MIDI player: it refuses MIDI itself
    MIDI_PLAYER_TIMIDITY,
    MIDI_PLAYER_FLUIDSYNTH,
};

// The player SDL_mixer opened for MIDI, by its list of music decoders (it
// lists "FLUIDSYNTH" only when it found a sound font). Needs the mixer open.
midi_player_t midi_player();

// Checks the open MIDI file of `size` bytes as `player` reads it for output
// at `rate` Hz. False with the reason in `why` for a file the player would
// mishandle or drop; other files pass (the player refuses what it cannot
// read itself).
bool midi_check(FILE *f, uint64_t size, midi_player_t player, int rate, char *why, size_t why_size);
