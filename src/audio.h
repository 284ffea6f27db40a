// Sound samples played on a fixed table of mixer channels, tagged with a group
// (the World they belong to), with fades and a volume bound to the distance of
// two bodies; and one music stream with a volume ramp of its own.
//
// Volumes run from 0 to 128 (MIX_MAX_VOLUME), times are milliseconds of SDL's
// tick counter. The channel slots and the play counts are shared with the
// mixer's thread and are only touched under SDL's audio lock.
#pragma once

#include <cstdint>

#include "common.h"

struct Body_t;
struct Mix_Chunk;

constexpr int AUDIO_MAX_CHANNELS = 16;  // slots in `channels`; more mixer channels are never made
constexpr unsigned AUDIO_NAME_SIZE = 100; // a file name (cache key) holds at most 99 characters

struct Sound_t {
    Mix_Chunk *sample;
    char name[AUDIO_NAME_SIZE];
    int usage;
    int simult; // slots now playing this sound
    UT_hash_handle hh;
};
typedef Sound_t Sound;

// One slot per mixer channel; a free slot is all zero.
struct Channel_t {
    Sound *snd;
    uintptr_t group; // address of the World the play belongs to, 0 = none
    unsigned sound_id;
    int forever;
    uint32_t start_time;
    uint32_t duration; // one pass, in ms
    Body_t *source, *listener; // both set while the volume follows their distance
    float dist_maxvol, dist_silence;
};
typedef Channel_t Channel;

extern Channel channels[AUDIO_MAX_CHANNELS];
extern unsigned sound_id_gen; // the last sound id given out

// SDL's tick counter and the mixer's Mix_Init unless a test swaps them.
extern uint32_t (*audio_ticks)(void);
extern int (*audio_mixer_init)(int flags);

// --- start-up and shutdown --------------------------------------------------------
int audio_init(void);
int audio_enabled(void);
void audio_close(void);

// --- one sound, named by its handle (channel, sound id) ---------------------------
// A handle whose play has ended, or whose channel is not one of the mixer's,
// names no play: the operations below then do nothing.
void audio_play(const char *name, uintptr_t group, int volume, int loops, int fade_in,
                unsigned *sound_id, int *channel_id);
void audio_set_volume(int ch, unsigned sound_id, int volume);
void audio_fadeout(int ch, unsigned sound_id, int fade_time);
void audio_stop(int ch, unsigned sound_id);
void audio_bind_volume(int ch, unsigned sound_id, Body_t *source, Body_t *listener,
                       float dist_maxvol, float dist_silence);

// --- every sound of a group (a World address; 0 = every mixer channel) ------------
// Without audio these do nothing.
void audio_pause_group(uintptr_t group);
void audio_resume_group(uintptr_t group);
void audio_set_group_volume(uintptr_t group, int volume);
void audio_fadeout_group(uintptr_t group, int fade_time);
void audio_stop_group(uintptr_t group);

// --- per frame and mixer notification ---------------------------------------------
// Bound volumes, then the music volume ramp.
void audio_adjust_volume(void);
void channel_finished(int ch);

// --- music ------------------------------------------------------------------------
// loops 0 repeats without end; pos is the start position in seconds.
void audio_music_play(const char *name, int volume, int loops, int fade_in, double pos);
// Moves the music volume linearly to `volume` over `time` ms, starting `delay` ms from now.
void audio_music_set_volume(int volume, int time, int delay);
void audio_music_pause(void);
void audio_music_resume(void);
void audio_music_fadeout(int fade_time);

// --- cache clean-up, for a periodic caller -----------------------------------------
// Frees the sounds not played (and not playing) during three consecutive calls.
void audio_free_unused(void);
// Frees the music not started during five consecutive calls, playing or not.
void free_unused_music(void);
