// Sound and music: opening the mixer, the channel slots and their stealing,
// handles, groups, distance-bound volume, the music ramp, and plays ending on
// the mixer's thread while the main thread starts others.
//
// The mixer opens once per process, so each way of opening runs in a child
// process; the other tests share one mixer on SDL's dummy driver and start
// from silence. tests/fixtures/tone-2s.ogg is a 2 s, 22050 Hz mono tone
// made with `oggenc -q -1`; tests/fixtures/tone-05s.flac a 0.5 s, 22050 Hz
// 16-bit stereo one made with `flac -8 --no-padding --no-seektable` (blocks
// of 4096 frames, which SDL_mixer's player copies without overlap).
#include "audio.h"
#include "body.h"
#include "config.h"
#include "mem.h"
#include "support.h"
#include "world.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_mixer.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Test WAVs are written at this rate and in stereo, so the mixer plays them without converting and
// a sound of ms milliseconds lasts out_rate * ms / 1000 frames. A quarter second of output is
// out_rate / 4 = 5512 frames.
constexpr unsigned out_rate = 22050; // the test configuration's output: stereo S16

// Made on the first call and then reused. Because the directory is shared, it lasts until the
// program ends, so a file written by one test is still there for the next one that asks for the
// same name.
const std::string &files_dir()
{
    static const std::string dir = make_shared_temp_dir();
    return dir;
}

// Binary mode keeps the bytes exact. ASSERT_TRUE returns only from this helper, so the caller goes
// on even when the file could not be opened.
void write_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Writes the low `bytes` bytes of value, lowest first (little-endian). For example, value 16 with
// 2 bytes gives 0x10 0x00.
void put_le(std::string &out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A PCM WAV whose every sample is `value`.
std::string wav_bytes(unsigned rate, unsigned chans, unsigned frames, int16_t value)
{
    // For example, 240 ms at 22050 Hz stereo is 5292 frames, so data_size is 5292 * 2 * 2 = 21168.
    // The RIFF size adds 36 bytes: "WAVE", the 24-byte fmt chunk and the 8-byte data header.
    uint32_t data_size = frames * chans * 2;
    std::string out = "RIFF";
    put_le(out, 36 + data_size, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2); // PCM
    put_le(out, chans, 2);
    put_le(out, rate, 4);
    // Byte rate, then block align: bytes per second, then bytes per frame, for 16-bit samples.
    put_le(out, rate * chans * 2, 4);
    put_le(out, chans * 2, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data_size, 4);
    // Each sample is written as the bit pattern of value, so a negative value keeps its
    // two's-complement form.
    for (unsigned i = 0; i < frames * chans; i++)
        put_le(out, static_cast<uint16_t>(value), 2);
    return out;
}

// A sound of `ms` milliseconds in the output format, so the mixer keeps its length.
std::string sound_file(const std::string &name, unsigned ms, int16_t value = 2000)
{
    // A file that already exists is returned as it is, whatever ms and value this call asks for. A
    // name therefore always means the same sound for the whole run.
    std::string path = files_dir() + "/" + name + ".wav";
    if (access(path.c_str(), R_OK) != 0)
        write_bytes(path, wav_bytes(out_rate, 2, out_rate * ms / 1000, value));
    // The full path must fit under the engine's name limit. If the temp dir is too deep, later
    // plays of this file would not match the cache.
    EXPECT_LT(path.size(), AUDIO_NAME_SIZE) << "temp dir too deep for the sound cache";
    return path;
}

std::string ogg_file()
{
    // The fixture is copied once into the shared directory, and later calls find the copy.
    std::string path = files_dir() + "/tone.ogg";
    if (access(path.c_str(), R_OK) != 0) {
        std::ifstream in(TEST_SOURCE_DIR "/fixtures/tone-2s.ogg", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        write_bytes(path, bytes.str());
    }
    return path;
}

// The overrides come after the default file's text, so their assignments run last and win. Each
// call writes a new numbered file. Resetting config before cfg_read makes sure nothing from an
// earlier read stays.
void read_config(const std::string &overrides)
{
    std::ifstream in(TEST_SOURCE_DIR "/scripts/default-config.lua");
    std::stringstream text;
    text << in.rdbuf() << "\n" << overrides << "\n";
    static int n;
    std::string path = files_dir() + "/config" + std::to_string(++n) + ".lua";
    write_file(path, text.str());
    config = config_t{};
    cfg_read(path.c_str());
}

// Because each search restarts one past the last match, overlapping matches all count: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The Audio fixture points the engine's audio_ticks at fake_ticks, so start times, durations and
// volume ramps follow fake_now exactly. Tests that wait on real mixing set audio_ticks back to
// SDL_GetTicks themselves.
uint32_t fake_now;
uint32_t fake_ticks() { return fake_now; }

// --- opening, one child process each ------------------------------------------------

// SDL, configuration and pools as start-up makes them, then the opening.
int open_in_child(const char *driver, const std::string &overrides)
{
    // This replaces the dummy driver that support sets for the whole program. Exit code 9 marks a
    // failed SDL_Init, so it is never mistaken for a test result.
    setenv("SDL_AUDIODRIVER", driver, 1);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0)
        _exit(9);
    // The configuration is read before setup_memory because the pools take their sizes from it.
    // The return value is audio_init's: 1 when the mixer opened, 0 when the engine runs silent.
    read_config(overrides);
    setup_memory();
    return audio_init();
}

// Closes the mixer and SDL before exiting. Exit code 3 marks a failed check, and the parent's
// ExitedWithCode(0) rejects it.
[[noreturn]] void end_child(bool ok)
{
    audio_close();
    SDL_Quit();
    exit(ok ? 0 : 3);
}

// Assigned to audio_mixer_init in a child. It reports only FLAC support and sets the SDL error
// text, which the engine's warning then carries, followed by a full stop.
int mixer_without_ogg(int flags)
{
    (void)flags;
    SDL_SetError("Ogg Vorbis support is missing");
    return MIX_INIT_FLAC;
}

// The mixer opens once per process, so these tests open it only in children forked by EXPECT_EXIT.
// If it is already open here, every child would inherit it.
class AudioStart : public testing::Test {
protected:
    void SetUp() override
    {
        // Making the directory in the parent gives every child the same directory, which the
        // parent owns and removes.
        if (audio_enabled())
            GTEST_SKIP() << "audio is already open in this process; run this test alone";
        (void)files_dir(); // made once, in the parent
    }
};

// Matches the decoder list as the engine logs it, letter for letter, and requires it to be the
// last output before the child exits.
const char *const decoder_lines =
    "There are [0-9]+ sample chunk deocoders available:\n"
    "(\tSample chunk decoder [0-9]+ is for [A-Z0-9]+\n)+"
    "There are [0-9]+ music deocoders available:\n"
    "(\tMusic decoder [0-9]+ is for [A-Z0-9]+\n)+$";

// Mix_AllocateChannels(-1) only queries the count. All three conditions must hold for exit code 0.
void child_opens(const char *overrides, int channel_count)
{
    bool ok = open_in_child("dummy", overrides) == 1 && audio_enabled() == 1 &&
              Mix_AllocateChannels(-1) == channel_count;
    end_child(ok);
}

TEST_F(AudioStart, OpeningLogsVersionsTheOpenedFormatAndTheDecoders)
{
    struct {
        const char *overrides;
        int channels;
        const char *opened;
    } cases[] = {
        {"", 16,
         "Audio opened: frequency=22050Hz format=S16LSB output=Stereo num_channels=16 chunksize=512"},
        {"Cfg.frequency = 11025; Cfg.channels = 3; Cfg.chunksize = 256; Cfg.stereo = false", 3,
         "Audio opened: frequency=11025Hz format=S16LSB output=Mono num_channels=3 chunksize=256"},
    };
    for (const auto &c : cases) {
        // The pattern is anchored at both ends, so the child must print exactly these lines and no
        // others.
        std::string lines = std::string("^SDL_mixer runtime version: [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                        "SDL_mixer compile version: [0-9]+\\.[0-9]+\\.[0-9]+\n") +
                            c.opened + "\n" + decoder_lines;
        EXPECT_EXIT(child_opens(c.overrides, c.channels), testing::ExitedWithCode(0), lines)
            << c.overrides;
    }
}

// A negative count leaves no channel, so audio_play is expected to end the process. That is why
// this child has no end_child.
void child_plays_without_channels()
{
    std::string file = sound_file("short", 50);
    open_in_child("dummy", "Cfg.channels = -3");
    unsigned id;
    int ch;
    audio_play(file.c_str(), 0, 128, 0, 0, &id, &ch);
}

TEST_F(AudioStart, ChannelCountIsBoundedByTheSlotTable)
{
    // 40 is clamped to the table size, 16, with a warning.
    EXPECT_EXIT(child_opens("Cfg.channels = 40", AUDIO_MAX_CHANNELS), testing::ExitedWithCode(0),
                "\\[WARNING\\] config.lua: 40 audio channels asked for; using 16 \\(at most 16\\)\\.\n"
                "Audio opened: .* num_channels=16 ");
    // No channel at all: the first play finds nothing to take.
    EXPECT_DEATH(child_plays_without_channels(), "using 0 \\(at most 16\\).*num_channels=0 .*Out of audio channels\\. Please increase the "
        "number of audio channels in configuration file\\.");
}

// Silent: the game's audio calls that stay reachable do nothing.
bool silent_calls_do_nothing()
{
    // Each group call uses group 0, which reaches every channel. The calls run after audio_close,
    // so all of them run against a closed mixer.
    audio_pause_group(0);
    audio_resume_group(0);
    audio_set_group_volume(0, 10);
    audio_fadeout_group(0, 100);
    audio_stop_group(0);
    audio_adjust_volume();
    audio_free_unused();
    free_unused_music();
    audio_close();
    return audio_enabled() == 0;
}

void child_without_ogg()
{
    // The hook must be set before open_in_child, because audio_init calls it.
    audio_mixer_init = mixer_without_ogg;
    // A nil frequency would matter only if the audio keys were read. The open still succeeds with
    // 0.
    bool ok = open_in_child("dummy", "Cfg.frequency = nil") == 0;
    end_child(ok && silent_calls_do_nothing());
}

void child_without_device()
{
    // No such driver exists, so Mix_OpenAudio fails and the engine falls back to silence.
    bool ok = open_in_child("nosuchdriver", "") == 0;
    end_child(ok && silent_calls_do_nothing());
}

TEST_F(AudioStart, RunsSilentWithoutOggVorbis)
{
    // The audio keys are not read: a missing one does not matter.
    EXPECT_EXIT(child_without_ogg(), testing::ExitedWithCode(0),
        "SDL_mixer compile version: [0-9.]+\n"
        "\\[WARNING\\] Mix_Init\\(\\) failed: Ogg Vorbis support is missing\\.\n$");
}

TEST_F(AudioStart, RunsSilentWithoutAnAudioDevice)
{
    EXPECT_EXIT(child_without_device(), testing::ExitedWithCode(0),
                "SDL_mixer compile version: [0-9.]+\n"
                "\\[WARNING\\] Mix_OpenAudio failed: No available audio device\\.\n$");
}

// The disk driver writes the mixed output: the sample at its volume, nothing else.
void child_mixes_to_disk(const std::string &out, const std::string &wav)
{
    // SDL's disk driver writes the raw mixed output to this file. A delay of 1 ms per buffer keeps
    // the run short.
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    bool ok = open_in_child("disk", "") == 1;
    unsigned id;
    int ch;
    // Volume 64 of 128 halves each sample: 1000 becomes 500. 200 ms of stereo at 22050 Hz is 4410
    // frames, or 8820 samples, which is the count the parent expects.
    audio_play(wav.c_str(), 0, 64, 0, 0, &id, &ch);
    // A loaded machine under qemu-i386 can take seconds for 0.2 s of sound.
    for (int i = 0; i < 6000 && Mix_Playing(ch); i++)
        SDL_Delay(5);
    // The engine must also have emptied its own slot once the mixer reported the end.
    ok = ok && !Mix_Playing(ch) && !channels[ch].snd;
    // Gives the driver time to write the passes mixed after the play ended before the mixer
    // closes.
    SDL_Delay(50);
    audio_close();

    std::ifstream in(out, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string raw = bytes.str();
    size_t at_volume = 0;
    size_t other = 0;
    // Reads pairs of bytes as little-endian 16-bit samples, ignoring a trailing odd byte. Zeros
    // are silence. Any other value counts as "other".
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        int16_t s = static_cast<int16_t>(static_cast<uint8_t>(raw[i]) |
                                         static_cast<uint8_t>(raw[i + 1]) << 8);
        if (s == 500)
            at_volume++;
        else if (s != 0)
            other++;
    }
    // The counts go to stderr because the exit code alone cannot show them. The parent matches
    // them with its regex.
    fprintf(stderr, "samples at volume %zu, other %zu of %zu\n", at_volume, other, raw.size() / 2);
    SDL_Quit();
    exit(ok ? 0 : 3);
}

TEST_F(AudioStart, OutputCarriesTheSampleAtItsVolume)
{
    std::string out = files_dir() + "/mixed.raw";
    std::string wav = sound_file("level1000", 200, 1000);
    EXPECT_EXIT(child_mixes_to_disk(out, wav), testing::ExitedWithCode(0),
                "samples at volume 8820, other 0 of");
}

// --- one mixer for the rest -----------------------------------------------------------

void open_audio_once()
{
    // opened is set before the asserts. If opening fails, later tests do not retry, and each of
    // them fails in SetUp on audio_enabled instead.
    static bool opened;
    if (opened)
        return;
    opened = true;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO), 0) << SDL_GetError();
    read_config("");
    setup_memory();
    ASSERT_EQ(audio_init(), 1);
    // The mixer stamps a pause with the tick count; at tick 0 it would not hold.
    while (SDL_GetTicks() == 0)
        SDL_Delay(1);
}

// A death test forks; the mixer's thread must not hold the audio lock then.
struct quiet_mixer_t {
    // Once the device is paused, no new mixing pass starts. Taking and releasing the lock waits
    // out a pass already running. After that, a fork copies no held lock.
    quiet_mixer_t()
    {
        SDL_PauseAudio(1);
        SDL_LockAudio(); // waits for a mixing pass in progress
        SDL_UnlockAudio();
    }
    // Restarts mixing when the guard leaves scope, after the death tests.
    ~quiet_mixer_t() { SDL_PauseAudio(0); }
};

// The play's id and its channel, as audio_play returns them. Every call aimed at one play takes
// the pair.
struct handle_t {
    unsigned id;
    int ch;
};

class Audio : public testing::Test {
protected:
    // The fake clock starts at 1000, so start times in the checks are never 0.
    void SetUp() override
    {
        open_audio_once();
        ASSERT_EQ(audio_enabled(), 1);
        audio_ticks = fake_ticks;
        fake_now = 1000;
        reset();
    }
    // reset stops every play first, so no sound is in use when the caches are emptied. Only then
    // does the real clock come back.
    void TearDown() override
    {
        reset();
        empty_caches();
        audio_ticks = SDL_GetTicks;
    }
    // The caches keep every file for the run, as in a game; emptied after
    // each test, the test configuration's pools need to hold only one test's
    // files, however many tests run in this process.
    static void empty_caches()
    {
        // Five rounds are enough to free both caches, sounds and music.
        for (int i = 0; i < 5; i++) {
            audio_free_unused();
            free_unused_music();
        }
    }
    static void reset()
    {
        // Group 0 means every channel. Volume -1 and Resume -1 likewise apply to all channels,
        // undoing whatever the last test set.
        audio_stop_group(0);
        Mix_Volume(-1, MIX_MAX_VOLUME);
        Mix_Resume(-1);
        Mix_HaltMusic();
    }
    // A finite play repeats 50 times by default, so it outlasts the test. If audio_play writes
    // nothing, h stays zero.
    static handle_t play(const std::string &file, uintptr_t group = 0, int loops = 50,
                         int volume = 128, int fade_in = 0)
    {
        handle_t h{};
        audio_play(file.c_str(), group, volume, loops, fade_in, &h.id, &h.ch);
        return h;
    }
    static int simult(int ch)
    {
        // The mixer thread changes simult when a play ends, so it is read under the audio lock. -1
        // means the slot holds no sound.
        SDL_LockAudio();
        int n = channels[ch].snd ? channels[ch].snd->simult : -1;
        SDL_UnlockAudio();
        return n;
    }
};

TEST_F(Audio, PlayingAFileTwiceLoadsItOnceAndCountsBothPlays)
{
    std::string file = sound_file("twice", 240);
    testing::internal::CaptureStderr();
    // Plays take channels from 0 upward. The second play starts at 1300 with loops -1, so it
    // repeats forever.
    handle_t a = play(file, 0, 2);
    fake_now = 1300;
    handle_t b = play(file, 0, -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "Loading `" + file + "` into sound memory.\n"), 1u) << log;

    EXPECT_EQ(a.ch, 0);
    EXPECT_EQ(b.ch, 1);
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(channels[0].snd, channels[1].snd);
    EXPECT_EQ(simult(0), 2);
    EXPECT_EQ(channels[0].sound_id, a.id);
    EXPECT_EQ(channels[0].start_time, 1000u);
    // The duration counts one pass of the sound, whatever the number of repeats.
    EXPECT_EQ(channels[0].duration, 240u); // one pass, whatever the repeats
    EXPECT_EQ(channels[0].forever, 0);
    EXPECT_EQ(channels[1].start_time, 1300u);
    EXPECT_EQ(channels[1].forever, 1);
    EXPECT_EQ(channels[1].source, nullptr);

    // Stopping one play empties only its slot and drops the shared sound's count from 2 to 1.
    audio_stop(a.ch, a.id);
    EXPECT_EQ(channels[0].snd, nullptr);
    EXPECT_EQ(simult(1), 1);
    EXPECT_EQ(Mix_Playing(0), 0);
    EXPECT_EQ(Mix_Playing(1), 1);
}

TEST_F(Audio, OggSamplesLoadAndTheirPlayingTimeFollowsTheOutputFormat)
{
    handle_t h = play(ogg_file());
    EXPECT_EQ(Mix_Playing(h.ch), 1);
    // The 2 s tone lasts 2000 ms once converted to the output format.
    EXPECT_EQ(channels[h.ch].duration, 2000u);
}

TEST_F(Audio, SoundIdsSkipZeroWhenTheCounterWraps)
{
    std::string file = sound_file("wrap", 100);
    // The counter steps to UINT_MAX, and then, skipping 0, to 1.
    sound_id_gen = UINT_MAX - 1;
    EXPECT_EQ(play(file).id, UINT_MAX);
    EXPECT_EQ(play(file).id, 1u);
    EXPECT_EQ(sound_id_gen, 1u);
}

TEST_F(Audio, StealingTakesTheMostPlayedSoundThatEndsSoonest)
{
    // Durations 100, 200 and 300 ms; finite plays repeat long enough to outlast the test.
    const std::string A = sound_file("steal-a", 100), B = sound_file("steal-b", 200),
                      C = sound_file("steal-c", 300), L = sound_file("steal-loop", 100),
                      N = sound_file("steal-new", 100);
    // One play: which file, its start time on the fake clock, and its loops.
    struct play_t {
        const std::string *file;
        uint32_t start;
        int loops;
    };
    const play_t loop = {&L, 0, -1};
    struct {
        const char *what;
        std::vector<play_t> tail; // channels after the leading forever loops
        uint32_t now;
        int taken;
    } cases[] = {
        {"no sound plays twice: the overdue one", {{&A, 1000, 50}, {&B, 800, 50}}, 1050, 15},
        {"the most-played sound, not the one that ends sooner",
         {{&A, 1020, 50}, {&A, 1000, 50}, {&B, 800, 50}, {&C, 1000, 50}}, 1050, 13},
        {"equal time left: the lowest channel",
         {{&A, 1000, 50}, {&B, 900, 50}, {&C, 800, 50}}, 1050, 13},
        {"forever plays count for their sound but are never taken",
         {{&L, 1000, 3}, {&A, 900, 50}}, 1050, 14},
        {"time left across the tick counter's wrap",
         {{&A, 0xFFFFFFF0u, 50}, {&B, 5, 50}}, 20, 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // The leading forever loops fill the table, so the tail always lands on the last channels
        // and the taken index is fixed.
        std::vector<play_t> plays(AUDIO_MAX_CHANNELS - c.tail.size(), loop);
        plays.insert(plays.end(), c.tail.begin(), c.tail.end());
        std::vector<handle_t> handles;
        for (const play_t &p : plays) {
            fake_now = p.start;
            handles.push_back(play(*p.file, 0, p.loops));
            // Each play must take the next free channel, so list index and channel agree.
            ASSERT_EQ(handles.back().ch, static_cast<int>(handles.size()) - 1);
        }
        // The victim's sound and its play count are read before the steal.
        Sound *victim = channels[c.taken].snd;
        int victim_plays = simult(c.taken);

        fake_now = c.now;
        handle_t fresh = play(N);
        EXPECT_EQ(fresh.ch, c.taken);
        EXPECT_EQ(channels[c.taken].sound_id, fresh.id);
        SDL_LockAudio();
        // The stolen play no longer counts for its sound.
        EXPECT_EQ(victim->simult, victim_plays - 1);
        SDL_UnlockAudio();

        // The taken play's handle now names nothing.
        const handle_t &old = handles[c.taken];
        audio_set_volume(old.ch, old.id, 3);
        audio_stop(old.ch, old.id);
        // Neither call may touch the new play: its volume stays 128 and it keeps playing.
        EXPECT_EQ(Mix_Volume(c.taken, -1), 128);
        EXPECT_EQ(Mix_Playing(c.taken), 1);
    }
}

TEST_F(Audio, EveryChannelLoopingEndsTheProgram)
{
    std::string file = sound_file("forever", 100);
    // Every channel holds a forever loop, and forever loops are never taken.
    for (int i = 0; i < AUDIO_MAX_CHANNELS; i++)
        play(file, 0, -1);
    quiet_mixer_t quiet;
    EXPECT_DEATH(play(file),
                 "Out of audio channels\\. Please increase the number of audio channels in "
                 "configuration file\\.");
}

TEST_F(Audio, AHandleThatNamesNoPlayDoesNothing)
{
    std::string file = sound_file("stale", 100);
    // The world only provides a body for the bind call.
    World *w = world_new("stale", 10, BB{-100, 100, -100, 100}, 50, 0);
    Body *body = body_new(&w->static_body, {0, 0}, 0);

    handle_t ended = play(file);
    audio_stop(ended.ch, ended.id);
    handle_t live = play(file);
    // The channel freed by the stop is reused, under a new id.
    ASSERT_EQ(live.ch, ended.ch);
    ASSERT_NE(live.id, ended.id);

    // Each handle names no live play. Either the id has ended, or the channel is past the table,
    // or the channel is free (only live plays here, so 5 is free).
    struct {
        handle_t h;
        const char *what;
    } handles[] = {
        {ended, "ended play"},
        {{live.id, AUDIO_MAX_CHANNELS}, "channel past the table"},
        {{live.id, 1000}, "channel far past the table"},
        {{live.id, 5}, "free channel"},
    };
    const std::function<void(handle_t)> ops[] = {
        [](handle_t h) { audio_set_volume(h.ch, h.id, 7); },
        [](handle_t h) { audio_fadeout(h.ch, h.id, 500); },
        [body](handle_t h) { audio_bind_volume(h.ch, h.id, body, body, 0.0f, 1.0f); },
        [](handle_t h) { audio_stop(h.ch, h.id); },
    };
    // Every operation, on every bad handle, must leave the live play as it was: playing, at 128,
    // not fading, unbound and under its own id.
    for (const auto &h : handles)
        for (const auto &op : ops) {
            op(h.h);
            EXPECT_EQ(Mix_Playing(live.ch), 1) << h.what;
            EXPECT_EQ(Mix_Volume(live.ch, -1), 128) << h.what;
            EXPECT_EQ(Mix_FadingChannel(live.ch), MIX_NO_FADING) << h.what;
            EXPECT_EQ(channels[live.ch].source, nullptr) << h.what;
            EXPECT_EQ(channels[live.ch].sound_id, live.id) << h.what;
        }

    quiet_mixer_t quiet;
    // Each precondition failure ends the program. The expected text is the failed condition.
    EXPECT_DEATH(audio_stop(-1, live.id), "ch >= 0");
    EXPECT_DEATH(audio_set_volume(live.ch, 0, 10), "sound_id != 0");
    EXPECT_DEATH(audio_set_volume(live.ch, live.id, 129), "volume <= MIX_MAX_VOLUME");
    EXPECT_DEATH(audio_fadeout(live.ch, live.id, -1), "fade_time >= 0");
    EXPECT_DEATH(audio_bind_volume(live.ch, live.id, body, body, 2.0f, 2.0f),
                 "dist_silence > dist_maxvol");
    world_kill(w);
    world_free(w);
}

TEST_F(Audio, FileNamesAndStartPositionsOutsideTheLimitsEndTheProgram)
{
    // long_name is one character too long. longest is the directory plus a filler that brings the
    // path to exactly AUDIO_NAME_SIZE - 1 characters, so it must still play.
    std::string long_name(AUDIO_NAME_SIZE, 'x');
    std::string longest = files_dir() + "/" + std::string(AUDIO_NAME_SIZE - 2 - files_dir().size(), 'y');
    ASSERT_EQ(longest.size(), AUDIO_NAME_SIZE - 1);
    write_bytes(longest, wav_bytes(out_rate, 2, 100, 1));
    EXPECT_EQ(Mix_Playing(play(longest).ch), 1); // 99 characters still fit

    quiet_mixer_t quiet;
    EXPECT_DEATH(play(""), "Sound file name must not be empty\\.");
    // The error quotes only the first 40 characters of the name.
    EXPECT_DEATH(play(long_name), "Sound file name `x{40}\\.\\.\\.` is too long \\(at most 99 characters\\)\\.");
    EXPECT_DEATH(audio_music_play("", 128, 0, 0, 0.0), "Music file name must not be empty\\.");
    EXPECT_DEATH(audio_music_play(long_name.c_str(), 128, 0, 0, 0.0), "Music file name `x{40}.* is too long");
    EXPECT_DEATH(audio_music_play(ogg_file().c_str(), 128, 0, 0, -0.5),
                 "Music start position must be 0 or more seconds, not -0\\.500000\\.");
    // NaN is rejected like a negative position.
    EXPECT_DEATH(audio_music_play(ogg_file().c_str(), 128, 0, 0, NAN), "must be 0 or more seconds, not nan");
    EXPECT_DEATH(play(files_dir() + "/absent.wav"),
                 "Could not load sound: .* \\(probably an incorrect filename\\)\\.");
    EXPECT_DEATH(audio_music_play((files_dir() + "/absent.ogg").c_str(), 128, 0, 0, 0.0),
                 "Could not load music: .+\\.");
    // A refusal's reason ends in a full stop of its own, which the error keeps alone.
    std::string refused = files_dir() + "/refused.wav";
    // A mono WAV at 1 Hz loads as a file but cannot be converted, so the engine's refusal text is
    // what is checked.
    write_bytes(refused, wav_bytes(1, 1, 100, 1));
    EXPECT_DEATH(audio_music_play(refused.c_str(), 128, 0, 0, 0.0),
                 "Could not load music: `[^`]*refused\\.wav`: a sample rate of 1 Hz cannot be converted to the "
                 "[0-9]+ Hz output \\([0-9]+ to [0-9]+ Hz\\)\\.\n");
}

// Two worlds per test, whose pointers serve as group ids. Group 0 reaches every channel.
class AudioWorlds : public Audio {
protected:
    World *a = nullptr, *b = nullptr;
    void SetUp() override
    {
        Audio::SetUp();
        a = world_new("a", 10, BB{-100, 100, -100, 100}, 50, 0);
        b = world_new("b", 10, BB{-100, 100, -100, 100}, 50, 0);
    }
    void TearDown() override
    {
        // Plays stop first. Only worlds still live are freed, because a test may free one itself.
        Audio::TearDown();
        for (World *w : {a, b})
            if (world_is_live(w)) {
                world_kill(w);
                world_free(w);
            }
    }
    uintptr_t group(World *w) { return reinterpret_cast<uintptr_t>(w); }
};

TEST_F(AudioWorlds, BoundVolumeFollowsTheDistanceOfTheTwoBodies)
{
    // Full volume up to 10 units, silence from 30. In between, the volume falls in a straight
    // line: at 20 it is (30 - 20) / 20 * 128 = 64, and at 29 it is 6.4, which becomes 6.
    Body *source = body_new(&a->static_body, {0, 0}, 0);
    Body *listener = body_new(&a->static_body, {10, 0}, 0);
    handle_t h = play(sound_file("bound", 100), group(a), -1);
    audio_bind_volume(h.ch, h.id, source, listener, 10.0f, 30.0f);
    // Binding sets the volume at once. The listener starts 10 away, so the volume is the full 128.
    EXPECT_EQ(Mix_Volume(h.ch, -1), 128); // at once
    EXPECT_EQ(channels[h.ch].source, source);

    struct {
        vect_f listener_at;
        int volume;
    } cases[] = {
        {{0, 0}, 128}, {{10, 0}, 128}, {{20, 0}, 64},  {{12, 16}, 64},
        {{25, 0}, 32}, {{30, 0}, 0},   {{0, -45}, 0},  {{29, 0}, 6},
        {{NAN, 0}, 0},
    };
    // (12, 16) is 20 from the source, the same as (20, 0). A NaN position counts as silent.
    for (const auto &c : cases) {
        body_set_pos(listener, c.listener_at);
        audio_adjust_volume();
        EXPECT_EQ(Mix_Volume(h.ch, -1), c.volume) << c.listener_at.x << ", " << c.listener_at.y;
    }

    // A volume set by hand lasts until the next frame.
    body_set_pos(listener, {20, 0});
    audio_adjust_volume();
    audio_set_volume(h.ch, h.id, 100);
    EXPECT_EQ(Mix_Volume(h.ch, -1), 100);
    audio_adjust_volume();
    EXPECT_EQ(Mix_Volume(h.ch, -1), 64);

    // Freeing a bound body does not stop the play at once. The next frame does, and it empties the
    // slot and the binding.
    body_free(listener);
    EXPECT_EQ(Mix_Playing(h.ch), 1);
    audio_adjust_volume();
    EXPECT_EQ(Mix_Playing(h.ch), 0);
    EXPECT_EQ(channels[h.ch].snd, nullptr);
    EXPECT_EQ(channels[h.ch].source, nullptr);
}

TEST_F(AudioWorlds, ABoundWorldBodyStopsTheSoundWhenItsWorldDies)
{
    // A world's own body keeps its tag until the frame frees the world record.
    Body *source = body_new(&a->static_body, {20, 0}, 0);
    // The source is 20 from b's static body, which gives 64.
    handle_t h = play(sound_file("bound-world", 100), 0, -1);
    audio_bind_volume(h.ch, h.id, source, &b->static_body, 10.0f, 30.0f);
    EXPECT_EQ(Mix_Volume(h.ch, -1), 64);
    // Killing b makes its static body invalid for the next frame, which stops the play. The world
    // record is freed only afterwards.
    world_kill(b);
    audio_adjust_volume();
    EXPECT_EQ(Mix_Playing(h.ch), 0);
    EXPECT_EQ(channels[h.ch].snd, nullptr);
    world_free(b);
}

// One channel as the mixer reports it. The defaulted == and the << below let EXPECT_EQ compare
// states and print them on failure.
struct channel_state_t {
    int playing, paused, volume, fading;
    bool operator==(const channel_state_t &) const = default;
};

std::ostream &operator<<(std::ostream &os, const channel_state_t &s)
{
    return os << "{playing " << s.playing << ", paused " << s.paused << ", volume " << s.volume
              << ", fading " << s.fading << "}";
}

// The volume of a fading channel moves with each mixing pass: -1 there.
channel_state_t state_of(int ch)
{
    // A fading channel's volume changes with each pass, so -1 stands in for it and the comparison
    // stays stable.
    int fading = Mix_FadingChannel(ch);
    return {Mix_Playing(ch), Mix_Paused(ch), fading == MIX_NO_FADING ? Mix_Volume(ch, -1) : -1,
            fading};
}

TEST_F(AudioWorlds, AGroupOperationReachesOnlyItsGroupAndGroupZeroEveryChannel)
{
    std::string file = sound_file("group", 100);
    // The state of a play that nothing has touched.
    const channel_state_t on = {1, 0, 128, MIX_NO_FADING};
    struct {
        const char *what;
        std::function<void(uintptr_t a, uintptr_t b)> op;
        // channels 0 and 3 play in world a, 1 in world b, 2 in none; 4 is free
        channel_state_t expect[5];
    } cases[] = {
        {"volume of a", [](uintptr_t a, uintptr_t) { audio_set_group_volume(a, 20); },
         {{1, 0, 20, MIX_NO_FADING}, on, on, {1, 0, 20, MIX_NO_FADING}, {0, 0, 128, MIX_NO_FADING}}},
        {"pause b", [](uintptr_t, uintptr_t b) { audio_pause_group(b); },
         {on, {1, 1, 128, MIX_NO_FADING}, on, on, {0, 0, 128, MIX_NO_FADING}}},
        {"pause and resume b",
         [](uintptr_t, uintptr_t b) {
             audio_pause_group(b);
             audio_resume_group(b);
         },
         {on, on, on, on, {0, 0, 128, MIX_NO_FADING}}},
        {"fade out a", [](uintptr_t a, uintptr_t) { audio_fadeout_group(a, 60000); },
         {{1, 0, -1, MIX_FADING_OUT}, on, on, {1, 0, -1, MIX_FADING_OUT}, {0, 0, 128, MIX_NO_FADING}}},
        {"stop b", [](uintptr_t, uintptr_t b) { audio_stop_group(b); },
         {on, {0, 0, 128, MIX_NO_FADING}, on, on, {0, 0, 128, MIX_NO_FADING}}},
        {"volume of all", [](uintptr_t, uintptr_t) { audio_set_group_volume(0, 7); },
         {{1, 0, 7, MIX_NO_FADING}, {1, 0, 7, MIX_NO_FADING}, {1, 0, 7, MIX_NO_FADING},
          {1, 0, 7, MIX_NO_FADING}, {0, 0, 7, MIX_NO_FADING}}},
        {"pause all", [](uintptr_t, uintptr_t) { audio_pause_group(0); },
         {{1, 1, 128, MIX_NO_FADING}, {1, 1, 128, MIX_NO_FADING}, {1, 1, 128, MIX_NO_FADING},
          {1, 1, 128, MIX_NO_FADING}, {0, 0, 128, MIX_NO_FADING}}},
        {"stop all", [](uintptr_t, uintptr_t) { audio_stop_group(0); },
         {{0, 0, 128, MIX_NO_FADING}, {0, 0, 128, MIX_NO_FADING}, {0, 0, 128, MIX_NO_FADING},
          {0, 0, 128, MIX_NO_FADING}, {0, 0, 128, MIX_NO_FADING}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from silence and plays in the same order, so groups a, b, none and a
        // land on channels 0 to 3.
        reset();
        play(file, group(a));
        play(file, group(b));
        play(file, 0);
        play(file, group(a));
        c.op(group(a), group(b));
        for (int ch = 0; ch < 5; ch++)
            EXPECT_EQ(state_of(ch), c.expect[ch]) << "channel " << ch;
        // The engine's slots must agree with the mixer: a slot holds a sound exactly when its
        // channel plays.
        for (int ch = 0; ch < 5; ch++)
            EXPECT_EQ(channels[ch].snd != nullptr, c.expect[ch].playing == 1) << "slot " << ch;
    }
}

TEST_F(Audio, UnusedSoundsAreFreedAfterThreeCleanUpsButNotWhilePlaying)
{
    std::string idle = sound_file("idle", 100), busy = sound_file("busy", 100);
    // idle is stopped at once and never used again. busy loops forever, so it stays in use.
    handle_t h = play(idle);
    audio_stop(h.ch, h.id);
    play(busy, 0, -1);

    testing::internal::CaptureStderr();
    audio_free_unused();
    audio_free_unused();
    std::string two = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++)
        audio_free_unused();
    play(idle);
    std::string more = testing::internal::GetCapturedStderr();

    // Two clean-ups must not yet touch idle. After seven, idle is deleted exactly once and
    // reloaded by the next play, while busy is never deleted.
    EXPECT_EQ(count_of(two, "`" + idle + "`"), 0u) << two;
    EXPECT_EQ(count_of(more, "Deleting sound `" + idle + "`.\n"), 1u) << more;
    EXPECT_EQ(count_of(more, "Deleting sound `" + busy + "`."), 0u) << more;
    EXPECT_EQ(count_of(more, "Loading `" + idle + "` into sound memory.\n"), 1u) << more;
}

// --- music ------------------------------------------------------------------------------

TEST_F(Audio, MusicFadesInFromAPositionPausesResumesAndFadesOut)
{
    // Fades and their ends need real mixing time, so the engine reads SDL's clock.
    audio_ticks = SDL_GetTicks;
    std::string file = ogg_file();
    testing::internal::CaptureStderr();
    // Volume 100, one pass, a 300 ms fade-in, starting 1 s into the tone.
    audio_music_play(file.c_str(), 100, 1, 300, 1.0);
    EXPECT_EQ(Mix_PlayingMusic(), 1);
    EXPECT_EQ(Mix_FadingMusic(), MIX_FADING_IN);
    EXPECT_EQ(Mix_VolumeMusic(-1), 100);
    // The same file again is not reloaded. The new play ends the fade-in and sets the volume to
    // 90.
    audio_music_play(file.c_str(), 90, 0, 0, 0.5);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "Loading `" + file + "` into music memory.\n"), 1u) << log;
    EXPECT_EQ(Mix_FadingMusic(), MIX_NO_FADING);
    EXPECT_EQ(Mix_VolumeMusic(-1), 90);

    audio_music_pause();
    EXPECT_EQ(Mix_PausedMusic(), 1);
    audio_music_resume();
    EXPECT_EQ(Mix_PausedMusic(), 0);
    // A fade of INT_MAX ms leaves the music playing. A 100 ms fade afterwards must end it within 4
    // s.
    audio_music_fadeout(INT_MAX); // the longest fade: the music plays on
    EXPECT_EQ(Mix_FadingMusic(), MIX_FADING_OUT);
    EXPECT_EQ(Mix_PlayingMusic(), 1);
    audio_music_fadeout(100);
    EXPECT_EQ(Mix_FadingMusic(), MIX_FADING_OUT);
    for (int i = 0; i < 400 && Mix_PlayingMusic(); i++)
        SDL_Delay(10);
    EXPECT_EQ(Mix_PlayingMusic(), 0);
}

TEST_F(Audio, MusicLoopsZeroRepeatsWithoutEnd)
{
    audio_ticks = SDL_GetTicks;
    std::string file = sound_file("music-60ms", 60);
    // With loops 1, the 60 ms file ends within the wait. With loops 0, it must still play after
    // 400 ms, so it repeated.
    audio_music_play(file.c_str(), 128, 1, 0, 0.0); // one pass
    for (int i = 0; i < 400 && Mix_PlayingMusic(); i++)
        SDL_Delay(10);
    EXPECT_EQ(Mix_PlayingMusic(), 0);

    audio_music_play(file.c_str(), 128, 0, 0, 0.0);
    SDL_Delay(400);
    EXPECT_EQ(Mix_PlayingMusic(), 1);
}

// The mixer turns a start position into an int of seconds for MP3 (a 16-bit
// order number for modules) without a range check: one past what that holds
// starts, as any position past the end, with the music over, not from a
// wrapped position.
TEST_F(Audio, MusicStartPositionsPastWhatTheMixerHoldsAreTheEnd)
{
    audio_ticks = SDL_GetTicks;
    // 70000 is past a 16-bit order number, and 3e9 is past an int.
    for (const char *file : {TEST_SOURCE_DIR "/fixtures/tone-16k.mp3", TEST_SOURCE_DIR "/filefuzz/seeds/four.mod"})
        for (double pos : {0.0, 100.0, 70000.0, 3e9, 1e30, static_cast<double>(INFINITY)}) {
            SCOPED_TRACE(std::string(file) + " at " + std::to_string(pos));
            audio_music_play(file, 128, 1, 0, pos);
            SDL_Delay(50);
            // Only position 0 plays. Every other position must leave the music over.
            EXPECT_EQ(Mix_PlayingMusic(), pos == 0.0);
        }
}

// Past the end of the music: Ogg Vorbis and FLAC, whose failed seek the mixer
// ignores, play from their start; MP3 and modules are over at once, and
// start again from the beginning when they repeat; WAV takes no position.
TEST_F(Audio, MusicStartedPastItsEndPlaysByFormat)
{
    audio_ticks = SDL_GetTicks;
    const struct {
        std::string file;
        bool once, repeating; // sound with loops 1, and with loops 0
    } cases[] = {
        {ogg_file(), true, true},
        {TEST_SOURCE_DIR "/fixtures/tone-05s.flac", true, true},
        {TEST_SOURCE_DIR "/fixtures/tone-16k.mp3", false, true},
        {TEST_SOURCE_DIR "/filefuzz/seeds/four.mod", false, true},
        {sound_file("music-past-end", 500), false, false},
    };
    // The hook counts the frames mixed and keeps the loudest sample.
    Mix_SetPostMix(mix_measure, nullptr);
    for (const auto &c : cases)
        for (int loops : {1, 0}) {
            SCOPED_TRACE(c.file + " with loops " + std::to_string(loops));
            audio_music_play(c.file.c_str(), 128, loops, 0, 1000.0);
            // The peak and the starting frame count are set under the lock, so the audio thread
            // cannot update them in between.
            SDL_LockAudio();
            mix_peak = 0;
            const uint32_t from = mix_frames;
            SDL_UnlockAudio();
            // A quarter of a second of output, however slowly it is mixed.
            for (int i = 0; i < 4000 && mix_frames - from < out_rate / 4; i++)
                SDL_Delay(5);
            EXPECT_GE(mix_frames - from, out_rate / 4);
            // Any sound above zero counts as playing.
            EXPECT_EQ(mix_peak > 0, loops == 1 ? c.once : c.repeating) << "peak " << mix_peak;
            if (loops == 0)
                empty_caches(); // more files than the test pool holds
        }
    Mix_SetPostMix(nullptr, nullptr);
}

TEST_F(Audio, MusicVolumeRampReachesItsTargetOverItsTime)
{
    std::string file = sound_file("ramp", 100);
    struct step_t {
        uint32_t at;
        std::function<void()> action; // run before the frame at `at`
        int volume;                   // after the frame
    };
    // set returns an action that asks for volume v over time ms, after delay ms. start returns one
    // that starts the music at v.
    auto set = [](int v, int time, int delay) {
        return [=] { audio_music_set_volume(v, time, delay); };
    };
    auto start = [&file](int v) { return [=] { audio_music_play(file.c_str(), v, 0, 0, 0.0); }; };
    // The steps run in order on the fake clock. The traces: the ramp from 128 to 64 starts at
    // 10500 and lasts 1000, so at 11000 it is at 96. At 11499 the change is 64 * 999 / 1000 =
    // 63.9, cut to 63, which gives 65. A time of 0 or less sets the volume at once. A delay of
    // -500 starts halfway: 20 + 100 / 2 = 70. From 20500 the new ramp starts at 50, the last
    // completed volume, not 75. Across the wrap, 0xFFFFFFF0 + 20 is 4, so by 54 the volume has
    // gone half of 100 past 10.
    const step_t steps[] = {
        {10000, start(128), 128},
        {10000, set(64, 1000, 500), 128}, // the delay runs
        {10499, nullptr, 128},
        {10500, nullptr, 128},
        {11000, nullptr, 96},
        {11499, nullptr, 65}, // truncated toward zero
        {11500, nullptr, 64},
        {13000, nullptr, 64},
        {13000, set(100, 0, 0), 100},
        {13000, set(20, -5, 0), 20},
        {14000, set(120, 1000, -500), 70}, // already under way
        {14100, start(50), 50},            // new music ends the ramp
        {20000, nullptr, 50},
        // A new target mid-ramp starts from the last completed volume.
        {20000, set(100, 1000, 0), 50},
        {20500, nullptr, 75},
        {20500, set(0, 1000, 0), 50},
        {21000, nullptr, 25},
        {21500, nullptr, 0},
        // A ramp of hours.
        {30000, set(128, 100000000, 0), 0},
        {50030000, nullptr, 64},
        {0xFFFFFFF0u, start(10), 10}, // across the tick counter's wrap
        {0xFFFFFFF0u, set(110, 100, 20), 10},
        {4, nullptr, 10},
        {54, nullptr, 60},
        {94, nullptr, 100},
        {104, nullptr, 110},
    };
    for (const step_t &s : steps) {
        // Each step runs its action and then one frame, as the game would.
        fake_now = s.at;
        if (s.action)
            s.action();
        audio_adjust_volume();
        EXPECT_EQ(Mix_VolumeMusic(-1), s.volume) << "at " << s.at;
    }
}

TEST_F(Audio, UnusedMusicIsFreedAfterFiveCleanUpsEvenWhilePlaying)
{
    // Music is dropped from the cache on the fifth clean-up, even while it plays. The four calls
    // before log nothing for it.
    std::string file = sound_file("music-freed", 100);
    audio_music_play(file.c_str(), 128, 0, 0, 0.0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; i++)
        free_unused_music();
    std::string four = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    free_unused_music();
    std::string fifth = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(four, "`" + file + "`"), 0u) << four;
    EXPECT_EQ(count_of(fifth, "Deleting music `" + file + "`.\n"), 1u) << fifth;
    // Freeing the playing music stops it.
    EXPECT_EQ(Mix_PlayingMusic(), 0);
}

TEST_F(Audio, AShortRepeatedSoundEndingUnreportedFreesItsSlotAtTheNextFrame)
{
    // Two repeats of 1 ms end inside one mixing pass, and the mixer says nothing.
    audio_ticks = SDL_GetTicks;
    // 1 ms is 22 frames. Two passes fit in one mixing pass.
    std::string file = sound_file("unreported", 1);
    for (bool next_is_frame : {true, false}) {
        SCOPED_TRACE(next_is_frame ? "frame" : "play");
        reset();
        handle_t h = play(file, 0, 2);
        for (int i = 0; i < 300 && Mix_Playing(h.ch); i++)
            SDL_Delay(5);
        // The mixer has finished the play, but the slot may still hold its sound.
        ASSERT_EQ(Mix_Playing(h.ch), 0);
        Sound *snd = channels[h.ch].snd;
        // First branch: the next frame must empty the slot.
        if (next_is_frame) {
            audio_adjust_volume();
            EXPECT_EQ(channels[h.ch].snd, nullptr);
            continue;
        }
        if (!snd)
            continue; // this mixer reported it after all
        // Second branch: a new play must take the same channel and count once, not on top of the
        // old play.
        handle_t again = play(file, 0, -1);
        EXPECT_EQ(again.ch, h.ch);
        EXPECT_EQ(simult(again.ch), 1);
    }
}

// --- two threads --------------------------------------------------------------------------

TEST_F(Audio, PlaysEndingOnTheMixerThreadKeepSlotsAndCountsConsistent)
{
    audio_ticks = SDL_GetTicks;
    // The channel count as configured, used to walk every slot.
    const int n = Mix_AllocateChannels(-1);
    std::vector<std::string> files;
    for (unsigned ms : {1u, 2u, 5u, 11u, 23u, 47u})
        files.push_back(sound_file("stress-" + std::to_string(ms), ms));

    // The cached record of each file, from its first play.
    std::vector<Sound *> sounds;
    // Each file is played once and stopped, to get the pointer to its cached sound. The pointer is
    // read under the lock.
    for (const std::string &f : files) {
        handle_t h = play(f, 0, -1);
        SDL_LockAudio();
        sounds.push_back(channels[h.ch].snd);
        SDL_UnlockAudio();
        audio_stop(h.ch, h.id);
    }

    // As a frame sees them.
    auto check_consistent = [&](bool all_ended) {
        // Runs under the lock as one frame. The slot must match Mix_Playing. Once everything has
        // ended, every id must be 0. Each sound's simult must equal the number of slots that hold
        // it.
        SDL_LockAudio();
        audio_adjust_volume();
        for (int ch = 0; ch < n; ch++) {
            EXPECT_EQ(channels[ch].snd != nullptr, Mix_Playing(ch) != 0) << "channel " << ch;
            if (all_ended) {
                EXPECT_EQ(channels[ch].sound_id, 0u) << "channel " << ch;
            }
        }
        for (Sound *s : sounds) {
            int slots = 0;
            for (int ch = 0; ch < n; ch++)
                slots += channels[ch].snd == s;
            EXPECT_EQ(s->simult, slots) << s->name;
        }
        SDL_UnlockAudio();
    };

    // A fixed seed for a linear congruential sequence, so every run makes the same calls. Separate
    // bit ranges pick the file, loops (0 to 2), a 3 ms fade-in one time in four, an earlier handle
    // and an action.
    uint32_t rng = 12345;
    std::vector<handle_t> recent(8);
    unsigned last_id = sound_id_gen;
    int freed_by_mixer = 0;
    for (int i = 0; i < 3000; i++) {
        rng = rng * 1664525u + 1013904223u;
        handle_t h = play(files[(rng >> 8) % files.size()], 0, (rng >> 12) % 3, 128,
                          (rng >> 14) % 4 == 0 ? 3 : 0);
        // Ids are handed out one after another, with no gaps.
        ASSERT_EQ(h.id, last_id + 1);
        last_id = h.id;
        // The handle acted on is one of the last eight. It may have ended already, which tests
        // stale handles under load.
        handle_t other = recent[(rng >> 16) % recent.size()];
        recent[i % recent.size()] = h;
        switch ((rng >> 20) % 8) {
        case 0:
            if (other.id)
                audio_stop(other.ch, other.id);
            break;
        case 1:
            if (other.id)
                audio_fadeout(other.ch, other.id, 2);
            break;
        case 2:
            if (other.id)
                audio_set_volume(other.ch, other.id, 60);
            break;
        case 3:
            audio_adjust_volume();
            break;
        case 4:
            SDL_Delay(1);
            break;
        }
        // Every 100 plays, the test waits about one pass, counts the empty slots and checks
        // consistency.
        if (i % 100 == 99) {
            SDL_Delay(30); // about one mixing pass of the dummy driver
            SDL_LockAudio();
            for (int ch = 0; ch < n; ch++)
                freed_by_mixer += !channels[ch].snd;
            SDL_UnlockAudio();
            check_consistent(false);
        }
    }
    // At least one check must have found an empty slot.
    EXPECT_GT(freed_by_mixer, 0);

    // All loops are finite, so every play ends. The wait lasts at most 5 s.
    for (int i = 0; i < 500 && Mix_Playing(-1); i++)
        SDL_Delay(10);
    EXPECT_EQ(Mix_Playing(-1), 0);
    check_consistent(true);
    for (Sound *s : sounds)
        EXPECT_EQ(s->simult, 0) << s->name;
}

} // namespace
