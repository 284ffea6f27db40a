// Sound and music over SDL_mixer: the sample and music caches, the channel
// slots with their own choice and stealing of channels, groups, fades, the
// distance-bound volume and the music volume ramp.
#include "audio.h"

#include "body.h"
#include "config.h"
#include "geometry.h"
#include "mem.h"
#include "soundfile.h"
#include "world.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>

static_assert(AUDIO_MAX_CHANNELS == 16);
static_assert(MIX_MAX_VOLUME == 128);

Channel channels[AUDIO_MAX_CHANNELS];
unsigned sound_id_gen;
uint32_t (*audio_ticks)(void) = SDL_GetTicks;
int (*audio_mixer_init)(int flags) = Mix_Init;

namespace {

struct Music_t {
    Mix_Music *mix_music;
    mpeg_start_t mp3_start; // where the checks let it start
    char name[AUDIO_NAME_SIZE];
    int usage;
    UT_hash_handle hh;
};
typedef Music_t Music;

mem_pool mp_sound, mp_music;
Sound *sound_hash;
Music *music_hash;

int have_audio;
int frequency;
int chunksize;
int num_channels;
Uint16 out_format;
int out_channels;

int music_start_volume;
int music_target_volume;
uint32_t music_volume_start_time;
int music_volume_transition_time;

// Output rates the mixer converts every accepted sound file to (see soundfile.cpp).
constexpr int min_frequency = 8000;
constexpr int max_frequency = 192000;
// SDL_AudioSpec.samples is 16 bits: a larger chunk size would wrap.
constexpr int min_chunksize = 16;
constexpr int max_chunksize = 65535;

// Calls to the clean-up functions that an unused entry survives.
constexpr int sound_usage_fresh = 3;
constexpr int music_usage_fresh = 5;

struct format_name_t {
    Uint16 format;
    const char *name;
};
constexpr format_name_t format_names[] = {
    {AUDIO_U8, "U8"},         {AUDIO_S8, "S8"},         {AUDIO_U16LSB, "U16LSB"},
    {AUDIO_S16LSB, "S16LSB"}, {AUDIO_U16MSB, "U16MSB"}, {AUDIO_S16MSB, "S16MSB"},
};
static_assert(AUDIO_S16LSB == 0x8010 && AUDIO_U16MSB == 0x1010 && AUDIO_S8 == 0x8008);

const char *format_name(Uint16 format)
{
    for (const format_name_t &f : format_names)
        if (f.format == format)
            return f.name;
    return "Unknown";
}

const char *output_name(int channels)
{
    return channels == 1 ? "Mono" : channels == 2 ? "Stereo" : "Unknown";
}

// The cache key must fit its record; the script face does not check this.
void check_file_name(const char *name, const char *what)
{
    if (!name || !name[0])
        fatal_error("%s file name must not be empty.", what);
    if (strnlen(name, AUDIO_NAME_SIZE) >= AUDIO_NAME_SIZE)
        fatal_error("%s file name `%.40s...` is too long (at most %u characters).", what, name,
                    AUDIO_NAME_SIZE - 1);
}

bool body_alive(const Body *b)
{
    // A world's own body keeps its tag until the dead world's record is freed.
    return b->objtype == OBJTYPE_BODY && world_is_live(b->world);
}

Sound *sound_lookup_or_create(const char *name)
{
    Sound *snd;
    HASH_FIND_STR(sound_hash, name, snd);
    if (snd) {
        snd->usage = sound_usage_fresh;
        return snd;
    }
    snd = mp_alloc_as<Sound>(&mp_sound);
    strcpy(snd->name, name);
    log_msg("Loading `%s` into sound memory.", name);
    snd->sample = soundfile_load_chunk(name);
    if (!snd->sample)
        fatal_error("Could not load sound: %s (probably an incorrect filename).", SDL_GetError());
    snd->usage = sound_usage_fresh;
    HASH_ADD_STR(sound_hash, name, snd);
    return snd;
}

void sound_free(Sound *snd)
{
    log_msg("Deleting sound `%s`.", snd->name);
    Mix_FreeChunk(snd->sample);
    mp_free(&mp_sound, snd);
}

Music *music_lookup_or_create(const char *name)
{
    Music *music;
    HASH_FIND_STR(music_hash, name, music);
    if (music) {
        music->usage = music_usage_fresh;
        return music;
    }
    music = mp_alloc_as<Music>(&mp_music);
    strcpy(music->name, name);
    log_msg("Loading `%s` into music memory.", name);
    music->mix_music = soundfile_load_music(name, &music->mp3_start);
    if (!music->mix_music) {
        // A refusal's reason ends in its own full stop.
        const char *why = SDL_GetError();
        size_t n = strlen(why);
        fatal_error("Could not load music: %.*s.", static_cast<int>(n && why[n - 1] == '.' ? n - 1 : n), why);
    }
    music->usage = music_usage_fresh;
    HASH_ADD_STR(music_hash, name, music);
    return music;
}

void music_free(Music *music)
{
    log_msg("Deleting music `%s`.", music->name);
    Mix_FreeMusic(music->mix_music);
    mp_free(&mp_music, music);
}

// Playing time of one pass of a sample in the format the mixer opened.
uint32_t sample_duration(const Mix_Chunk *sample)
{
    uint64_t frame_bytes = static_cast<uint64_t>((out_format & 0xFF) / 8) *
                           static_cast<uint64_t>(out_channels);
    return static_cast<uint32_t>(static_cast<uint64_t>(sample->alen) * 1000 /
                                 (static_cast<uint64_t>(frequency) * frame_bytes));
}

// The rest run under the audio lock.

// The mixer does not report a repeated sample whose last passes all end
// within one mixing pass (nor an empty one): such a slot is cleared here.
void reclaim_if_ended(int ch)
{
    if (channels[ch].snd && !Mix_Playing(ch))
        channel_finished(ch);
}

// The slot a handle names, or null when it names no play.
Channel *handle_slot(int ch, unsigned sound_id)
{
    assert(have_audio);
    assert(ch >= 0);
    assert(sound_id != 0);
    if (ch >= num_channels)
        return nullptr;
    Channel *c = &channels[ch];
    return c->snd && c->sound_id == sound_id ? c : nullptr;
}

// Every slot is busy: halt the play of the most-played sound that ends soonest.
int steal_channel(uint32_t now)
{
    Sound *candidate = nullptr;
    for (int ch = 0; ch < num_channels; ch++) {
        const Channel &c = channels[ch];
        if (!c.forever && (!candidate || c.snd->simult > candidate->simult))
            candidate = c.snd;
    }
    if (!candidate)
        fatal_error("Out of audio channels. Please increase the number of audio channels in "
                    "configuration file.");

    bool any_sound = candidate->simult == 1;
    int victim = -1;
    int32_t least_left = INT32_MAX;
    for (int ch = 0; ch < num_channels; ch++) {
        const Channel &c = channels[ch];
        if (c.forever || (!any_sound && c.snd != candidate))
            continue;
        int32_t left = static_cast<int32_t>(c.start_time + c.duration - now);
        if (victim < 0 || left < least_left) {
            least_left = left;
            victim = ch;
        }
    }
    assert(victim >= 0);
    Mix_HaltChannel(victim); // channel_finished clears the slot before this returns
    assert(!channels[victim].snd);
    return victim;
}

void calculate_bound_volume(int ch)
{
    Channel *c = &channels[ch];
    if (!body_alive(c->source) || !body_alive(c->listener)) {
        Mix_HaltChannel(ch);
        return;
    }
    vect_f d = vect_f_sub(body_pos(c->listener), body_pos(c->source));
    float dist = sqrtf(d.x * d.x + d.y * d.y);
    int volume;
    if (dist <= c->dist_maxvol)
        volume = MIX_MAX_VOLUME;
    else if (!(dist < c->dist_silence)) // a distance that is not a number: silence
        volume = 0;
    else {
        float v = 1.0f - (dist - c->dist_maxvol) / (c->dist_silence - c->dist_maxvol);
        volume = static_cast<int>(v * 128.0f);
    }
    Mix_Volume(ch, volume);
}

// Group 0 reaches every mixer channel at once, whatever its slot holds.
template <class MixerCall> void for_group(uintptr_t group, MixerCall call)
{
    if (!have_audio)
        return;
    SDL_LockAudio();
    if (group == 0)
        call(-1);
    else
        for (int ch = 0; ch < num_channels; ch++)
            if (channels[ch].snd && channels[ch].group == group)
                call(ch);
    SDL_UnlockAudio();
}

void music_ramp_step(void)
{
    if (music_start_volume == music_target_volume)
        return;
    int32_t diff = static_cast<int32_t>(audio_ticks() - music_volume_start_time);
    if (diff < 0)
        return;
    if (diff >= music_volume_transition_time) {
        music_start_volume = music_target_volume;
        Mix_VolumeMusic(music_target_volume);
        return;
    }
    // 64 bits: a ramp of hours would overflow the product in 32.
    int64_t step = static_cast<int64_t>(diff) * (music_target_volume - music_start_volume) /
                   music_volume_transition_time;
    Mix_VolumeMusic(music_start_volume + static_cast<int>(step));
}

// Sets audio off after a failed step of the opening.
int audio_off(void)
{
    have_audio = 0;
    return 0;
}

} // namespace

// --- start-up and shutdown --------------------------------------------------------

int audio_init(void)
{
    const SDL_version *linked = Mix_Linked_Version();
    log_msg("SDL_mixer runtime version: %u.%u.%u", unsigned{linked->major},
            unsigned{linked->minor}, unsigned{linked->patch});
    SDL_version compiled;
    SDL_MIXER_VERSION(&compiled);
    log_msg("SDL_mixer compile version: %u.%u.%u", unsigned{compiled.major},
            unsigned{compiled.minor}, unsigned{compiled.patch});

    // Without Ogg Vorbis there is no sound at all.
    if (!(audio_mixer_init(MIX_INIT_OGG) & MIX_INIT_OGG)) {
        log_warn("Mix_Init() failed: %s.", SDL_GetError());
        return audio_off();
    }

    frequency = cfg_get_int_in("frequency", min_frequency, max_frequency);
    int wanted_channels = cfg_get_int("channels");
    chunksize = cfg_get_int_in("chunksize", min_chunksize, max_chunksize);
    int output = cfg_get_bool("stereo") ? 2 : 1;

    if (Mix_OpenAudio(frequency, AUDIO_S16LSB, output, chunksize) == -1) {
        log_warn("Mix_OpenAudio failed: %s.", SDL_GetError());
        Mix_Quit();
        return audio_off();
    }

    // The slot table is fixed; a negative count would ask the mixer for its own.
    int allowed = wanted_channels < 0 ? 0 : wanted_channels > AUDIO_MAX_CHANNELS
                                                ? AUDIO_MAX_CHANNELS
                                                : wanted_channels;
    if (allowed != wanted_channels)
        log_warn("config.lua: %d audio channels asked for; using %d (at most %d).",
                 wanted_channels, allowed, AUDIO_MAX_CHANNELS);
    num_channels = Mix_AllocateChannels(allowed);
    assert(num_channels >= 0 && num_channels <= AUDIO_MAX_CHANNELS);

    if (!Mix_QuerySpec(&frequency, &out_format, &out_channels)) {
        log_warn("Mix_QuerySpec error: %s.", SDL_GetError());
        Mix_Quit();
        return audio_off();
    }
    // A device may give another output than asked; the checks of the sound
    // files hold for these only.
    if (frequency < min_frequency || frequency > max_frequency ||
        (out_channels != 1 && out_channels != 2) || !strcmp(format_name(out_format), "Unknown")) {
        log_warn("The mixer opened %d Hz, %d channels, format 0x%04X: sound needs %d to %d Hz, "
                 "mono or stereo, 8 or 16 bits; running without sound.",
                 frequency, out_channels, unsigned{out_format}, min_frequency, max_frequency);
        Mix_CloseAudio();
        Mix_Quit();
        return audio_off();
    }
    log_msg("Audio opened: frequency=%dHz format=%s output=%s num_channels=%d chunksize=%d",
            frequency, format_name(out_format), output_name(out_channels), num_channels,
            chunksize);

    int n = Mix_GetNumChunkDecoders();
    log_msg("There are %d sample chunk deocoders available:", n);
    for (int i = 0; i < n; i++)
        log_msg("\tSample chunk decoder %d is for %s", i, Mix_GetChunkDecoder(i));
    n = Mix_GetNumMusicDecoders();
    log_msg("There are %d music deocoders available:", n);
    for (int i = 0; i < n; i++)
        log_msg("\tMusic decoder %d is for %s", i, Mix_GetMusicDecoder(i));

    Mix_ChannelFinished(channel_finished);

    mp_init_as<Sound>(&mp_sound, static_cast<unsigned>(config.poolsize.sound), "Sound");
    mp_init_as<Music>(&mp_music, static_cast<unsigned>(config.poolsize.music), "Music");

    have_audio = 1;
    return 1;
}

int audio_enabled(void)
{
    return have_audio;
}

void audio_close(void)
{
    if (!have_audio)
        return;
    Mix_CloseAudio();
    Mix_Quit();
    // Samples and streams go with the process; only the records are released.
    HASH_CLEAR(hh, sound_hash);
    HASH_CLEAR(hh, music_hash);
    mp_free_all(&mp_sound);
    mp_free_all(&mp_music);
}

// --- one sound --------------------------------------------------------------------

void audio_play(const char *name, uintptr_t group, int volume, int loops, int fade_in,
                unsigned *sound_id, int *channel_id)
{
    assert(have_audio);
    check_file_name(name, "Sound");
    assert(volume >= 0 && volume <= MIX_MAX_VOLUME);
    assert(fade_in >= 0);
    assert(loops >= -1);
    assert(sound_id && channel_id);

    Sound *snd = sound_lookup_or_create(name);
    uint32_t now = audio_ticks();

    // Held until the slot is filled, so that a play ending at once is
    // reported only after its slot records it.
    SDL_LockAudio();
    int ch = 0;
    for (; ch < num_channels; ch++) {
        reclaim_if_ended(ch);
        if (!channels[ch].snd)
            break;
    }
    if (ch == num_channels)
        ch = steal_channel(now);
    Channel *c = &channels[ch];
    assert(!c->snd && !c->sound_id);

    Mix_Volume(ch, volume);
    int played = fade_in > 0 ? Mix_FadeInChannelTimed(ch, snd->sample, loops, fade_in, -1)
                             : Mix_PlayChannelTimed(ch, snd->sample, loops, -1);
    if (played == -1)
        fatal_error("Playing sound failed: %s.", SDL_GetError());
    assert(played == ch);

    unsigned id = sound_id_gen + 1;
    if (id == 0)
        id++;
    sound_id_gen = id;
    c->snd = snd;
    c->sound_id = id;
    c->group = group;
    c->start_time = now;
    c->duration = sample_duration(snd->sample);
    c->forever = loops == -1;
    snd->simult++;
    assert(snd->simult <= num_channels);
    SDL_UnlockAudio();

    *sound_id = id;
    *channel_id = ch;
}

void audio_set_volume(int ch, unsigned sound_id, int volume)
{
    assert(volume >= 0 && volume <= MIX_MAX_VOLUME);
    SDL_LockAudio();
    if (handle_slot(ch, sound_id))
        Mix_Volume(ch, volume);
    SDL_UnlockAudio();
}

void audio_fadeout(int ch, unsigned sound_id, int fade_time)
{
    assert(fade_time >= 0);
    SDL_LockAudio();
    if (handle_slot(ch, sound_id))
        Mix_FadeOutChannel(ch, fade_time);
    SDL_UnlockAudio();
}

void audio_stop(int ch, unsigned sound_id)
{
    SDL_LockAudio();
    if (handle_slot(ch, sound_id))
        Mix_HaltChannel(ch);
    SDL_UnlockAudio();
}

void audio_bind_volume(int ch, unsigned sound_id, Body *source, Body *listener,
                       float dist_maxvol, float dist_silence)
{
    assert(source && listener);
    assert(dist_maxvol >= 0.0f);
    assert(dist_silence > dist_maxvol);
    SDL_LockAudio();
    if (Channel *c = handle_slot(ch, sound_id)) {
        c->source = source;
        c->listener = listener;
        c->dist_maxvol = dist_maxvol;
        c->dist_silence = dist_silence;
        calculate_bound_volume(ch);
    }
    SDL_UnlockAudio();
}

// --- groups -----------------------------------------------------------------------

void audio_pause_group(uintptr_t group)
{
    for_group(group, [](int ch) { Mix_Pause(ch); });
}

void audio_resume_group(uintptr_t group)
{
    for_group(group, [](int ch) { Mix_Resume(ch); });
}

void audio_set_group_volume(uintptr_t group, int volume)
{
    assert(volume >= 0 && volume <= MIX_MAX_VOLUME);
    for_group(group, [volume](int ch) { Mix_Volume(ch, volume); });
}

void audio_fadeout_group(uintptr_t group, int fade_time)
{
    assert(fade_time >= 0);
    for_group(group, [fade_time](int ch) { Mix_FadeOutChannel(ch, fade_time); });
}

void audio_stop_group(uintptr_t group)
{
    for_group(group, [](int ch) { Mix_HaltChannel(ch); });
}

// --- per frame and mixer notification ---------------------------------------------

void audio_adjust_volume(void)
{
    if (!have_audio)
        return;
    SDL_LockAudio();
    for (int ch = 0; ch < num_channels; ch++) {
        reclaim_if_ended(ch);
        if (channels[ch].snd && channels[ch].source)
            calculate_bound_volume(ch);
    }
    SDL_UnlockAudio();
    music_ramp_step();
}

// On the mixer's thread when a play ends by itself, on the caller's inside
// Mix_HaltChannel.
void channel_finished(int ch)
{
    SDL_LockAudio();
    assert(ch >= 0 && ch < num_channels);
    Channel *c = &channels[ch];
    if (c->snd) {
        assert(c->snd->simult > 0 && c->snd->simult <= num_channels);
        c->snd->simult--;
        *c = Channel{};
    }
    SDL_UnlockAudio();
}

// --- music ------------------------------------------------------------------------

void audio_music_play(const char *name, int volume, int loops, int fade_in, double pos)
{
    assert(have_audio);
    check_file_name(name, "Music");
    if (!(pos >= 0.0))
        fatal_error("Music start position must be 0 or more seconds, not %f.", pos);
    assert(volume >= 0 && volume <= MIX_MAX_VOLUME);
    assert(loops >= 0);
    assert(fade_in >= 0);

    Music *music = music_lookup_or_create(name);
    char why[300];
    if (!mpeg_start_check(music->mp3_start, pos, why, sizeof why))
        fatal_error("Could not play music: `%s`: %s.", name, why);
    Mix_VolumeMusic(volume);
    if (loops == 0)
        loops = -1;
    Mix_HaltMusic();
    // The mixer turns the position into an int of seconds (MP3), a sample
    // count (FLAC) or a 16-bit order number (modules) unchecked: a position
    // past those is their end.
    const double last = Mix_GetMusicType(music->mix_music) == MUS_MOD ? 65535.0 : 2147483647.0;
    pos = pos < last ? pos : last;
    // The mixer sets a start position only in Ogg, FLAC, MP3 and modules;
    // in other music it plays nothing at all, which the log should tell.
    if (Mix_FadeInMusicPos(music->mix_music, loops, fade_in, pos) != 0)
        log_warn("Music `%s` does not play: %s.", name, Mix_GetError());
    music_start_volume = music_target_volume = volume;
}

void audio_music_set_volume(int volume, int time, int delay)
{
    assert(volume >= 0 && volume <= MIX_MAX_VOLUME);
    music_target_volume = volume;
    music_volume_start_time = audio_ticks() + static_cast<uint32_t>(delay);
    music_volume_transition_time = time;
}

void audio_music_pause(void)
{
    Mix_PauseMusic();
}

void audio_music_resume(void)
{
    Mix_ResumeMusic();
}

void audio_music_fadeout(int fade_time)
{
    assert(fade_time >= 0);
    // The mixer rounds the time up to whole steps in an int: keep it clear of
    // the top (a fade of weeks is the same as the longest).
    Mix_FadeOutMusic(std::min(fade_time, INT_MAX - 1000));
}

// --- cache clean-up ---------------------------------------------------------------

void audio_free_unused(void)
{
    if (!have_audio)
        return;
    SDL_LockAudio(); // the play counts
    Sound *snd, *tmp;
    HASH_ITER(hh, sound_hash, snd, tmp) {
        snd->usage--;
        if (snd->usage <= 0 && snd->simult == 0) {
            HASH_DEL(sound_hash, snd);
            sound_free(snd);
        }
    }
    SDL_UnlockAudio();
}

void free_unused_music(void)
{
    if (!have_audio)
        return;
    Music *music, *tmp;
    HASH_ITER(hh, music_hash, music, tmp) {
        music->usage--;
        if (music->usage <= 0) {
            HASH_DEL(music_hash, music);
            music_free(music);
        }
    }
}
