// Mutation fuzzer for the image and sound loaders: every mutant of every seed
// file is loaded in a child process of its own, so that a crash, a sanitizer
// report or a hang ends that child only and the mutant is kept. A UBSan
// report from an instrumented library, which goes on past it, is a fault too.
//
//   file_fuzz [-m SECONDS] [-M PLAYER] SEEDDIR SEED COUNT TIMEOUT OUTDIR [SEEDS]
//       COUNT mutants of every file in SEEDDIR for each seed number from SEED
//       on (SEEDS of them, default 1); a case may take TIMEOUT seconds. Faults
//       are saved in OUTDIR as STEM.sSEED.iINDEX.rRATE.HOW.EXT with the
//       child's output beside them (.log); a case that was slow without a
//       fault is saved the same way with HOW "slow" but does not count as a
//       fault. Each format's counts follow the summary line.
//   file_fuzz -w SEEDDIR SEED COUNT OUTDIR [SEEDS]
//       writes the same mutants into OUTDIR as STEM.sSEED.iINDEX.EXT and loads
//       none of them (for tools/fuzz.sh -F -D to play).
//   file_fuzz [-m SECONDS] [-M PLAYER] [-R RATE] [-u | -s] [-p] -r TIMEOUT FILE...
//       loads the files as they are, at each output rate or at RATE alone
//       (any rate the engine's configuration takes, 8000 to 192000 Hz);
//       TIMEOUT 0 loads them in this process (for a debugger). -u loads a
//       sound file as music only, -s as a sound only; -p loads through
//       SDL_mixer and SDL_image directly, without the engine's checks, to
//       compare with them; -M picks the MIDI player.
// Sound and music files (told by their extension) are loaded as a sound and
// as music, and both play through SDL's disk driver faster than real time:
// the sound to its end, the music as eapi.PlayMusic plays it, to its end and
// once more from the start, or until SECONDS of audio (default 5) have been
// mixed. The mixer opens the example's 22050 Hz and 44100 Hz by turns: a
// seed file and a file of -r at both, a mutant at one. Every other file is
// loaded as an image.
// MIDI plays through the player the mixer opens, or with -M through
// SDL_mixer's Timidity ("timidity": no sound font, the configuration that
// TIMIDITY_CFG names if set) or FluidSynth ("fluidsynth"); a child whose
// mixer opened another is a set-up error.
// Exit status: 0 without faults, 1 with one, 2 on a usage or set-up error.

// readdir and stat fail with EOVERFLOW on 64-bit inode numbers in a 32-bit
// build without it.
#define _FILE_OFFSET_BITS 64

#include "common.h"
#include "imagefile.h"
#include "midi.h"
#include "soundfile.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// SDL_mixer's FLAC player moves the rest of a decoded block to the front of
// its overflow buffer with memcpy (music_flac.c, FLAC_getsome inlined into
// FLAC_playAudio); the ranges overlap when a block holds more than twice the
// 8192 bytes it takes at once (over 4096 frames of 16-bit stereo), as valid
// files with blocks of 4608 or 65535 frames may. glibc's memcpy moves them
// right, so the release build plays those files right, but ASan stops the
// child with memcpy-param-overlap. An ASan suppression (interceptor_via_fun)
// would be too wide: it hides every memcpy report, out-of-bounds ones too,
// with that function anywhere on the stack, libFLAC's decoding below it
// included. So this build's memcpy, which every library's calls reach before
// ASan's, turns exactly that copy into a memmove, whose ASan interceptor
// still checks both ranges; every other memcpy goes to ASan's as it is.
extern "C" void *__interceptor_memcpy(void *to, const void *from, size_t n);
extern "C" void *__interceptor_memmove(void *to, const void *from, size_t n);

namespace {

bool called_from_flac_player(void *return_address)
{
    Dl_info info;
    return dladdr(return_address, &info) != 0 && info.dli_sname && info.dli_fname &&
           strcmp(info.dli_sname, "FLAC_playAudio") == 0 && strstr(info.dli_fname, "libSDL_mixer");
}

} // namespace

extern "C" void *memcpy(void *__restrict to, const void *__restrict from, size_t n) noexcept
{
    auto t = reinterpret_cast<uintptr_t>(to), f = reinterpret_cast<uintptr_t>(from);
    if (n > 0 && t != f && t < f + n && f < t + n && called_from_flac_player(__builtin_return_address(0)))
        return __interceptor_memmove(to, from, n);
    return __interceptor_memcpy(to, from, n);
}
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// --- deterministic randomness ------------------------------------------------

struct Rng {
    uint64_t state;
};

uint64_t splitmix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t rng_next(Rng &r)
{
    r.state += 0x9E3779B97F4A7C15ull;
    return splitmix(r.state);
}

// Uniform enough in [0, n) for the small n used here; n > 0.
size_t rng_below(Rng &r, size_t n) { return static_cast<size_t>(rng_next(r) % n); }

Rng rng_for(uint64_t seed, const std::string &file, uint64_t index)
{
    uint64_t h = 0xCBF29CE484222325ull; // FNV-1a of the seed file's name
    for (char c : file)
        h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    return Rng{splitmix(h ^ splitmix(seed * 0x100000001ull + splitmix(index)))};
}

// --- mutations -----------------------------------------------------------------

constexpr uint8_t interesting8[] = {0, 0xFF, 0x7F, 0x80, 1, 0xFE, 0x40};
constexpr uint32_t interesting16[] = {0, 1, 10, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000,
                                      0xFFFF, 16384, 4096, 0xFFFE};
constexpr uint32_t interesting32[] = {0, 1, 10, 0xFFFF, 0x7FFFFFFF, 16384, 65535, 65536,
                                      0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x01000000,
                                      0x40000000, 1000000};
constexpr size_t max_mutant = 1 << 16;

// A position, half the time in the first 64 bytes where the headers are.
size_t pick_pos(Rng &r, size_t size)
{
    if (rng_below(r, 2) == 0 && size > 64)
        return rng_below(r, 64);
    return rng_below(r, size);
}

void put_field(Bytes &d, size_t pos, int width, uint32_t v, bool big_endian)
{
    for (int i = 0; i < width && pos + i < d.size(); i++) {
        int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
        d[pos + i] = static_cast<uint8_t>(v >> shift);
    }
}

uint32_t get_field(const Bytes &d, size_t pos, int width, bool big_endian)
{
    uint32_t v = 0;
    for (int i = 0; i < width && pos + i < d.size(); i++) {
        int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
        v |= static_cast<uint32_t>(d[pos + i]) << shift;
    }
    return v;
}

void mutate_once(Bytes &d, Rng &r)
{
    if (d.empty()) {
        d.push_back(static_cast<uint8_t>(rng_next(r)));
        return;
    }
    size_t pos = pick_pos(r, d.size());
    bool big = rng_below(r, 2) == 0;
    switch (rng_below(r, 12)) {
    case 0:
    case 1:
        d[pos] ^= static_cast<uint8_t>(1u << rng_below(r, 8));
        break;
    case 2:
        d[pos] = interesting8[rng_below(r, std::size(interesting8))];
        break;
    case 3:
        put_field(d, pos, 2, interesting16[rng_below(r, std::size(interesting16))], big);
        break;
    case 4:
    case 5:
        put_field(d, pos, 4, interesting32[rng_below(r, std::size(interesting32))], big);
        break;
    case 6: { // a length or count a little off
        int width = 1 << rng_below(r, 3);
        int32_t delta = static_cast<int32_t>(rng_below(r, 33)) - 16;
        put_field(d, pos, width, get_field(d, pos, width, big) + static_cast<uint32_t>(delta), big);
        break;
    }
    case 7:
        d.resize(pos);
        break;
    case 8: { // a block duplicated, right after itself or elsewhere
        size_t len = 1 + rng_below(r, std::min<size_t>(d.size() - pos, 64));
        Bytes block(d.begin() + pos, d.begin() + pos + len);
        size_t at = rng_below(r, 2) ? pos + len : rng_below(r, d.size() + 1);
        d.insert(d.begin() + at, block.begin(), block.end());
        break;
    }
    case 9: {
        size_t len = 1 + rng_below(r, std::min<size_t>(d.size() - pos, 64));
        d.erase(d.begin() + pos, d.begin() + pos + len);
        break;
    }
    case 10: {
        size_t len = 1 + rng_below(r, 16);
        Bytes block(len);
        uint8_t fill = interesting8[rng_below(r, std::size(interesting8))];
        bool run = rng_below(r, 2) == 0;
        for (auto &b : block)
            b = run ? fill : static_cast<uint8_t>(rng_next(r));
        d.insert(d.begin() + pos, block.begin(), block.end());
        break;
    }
    default:
        d[pos] = static_cast<uint8_t>(rng_next(r));
        break;
    }
    if (d.size() > max_mutant)
        d.resize(max_mutant);
}

// --- checksums, so that mutants get past the checks they would fail -----------

uint32_t crc32_png(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

uint32_t crc32_ogg(const uint8_t *p, size_t n)
{
    uint32_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= static_cast<uint32_t>(p[i]) << 24;
        for (int k = 0; k < 8; k++)
            c = (c << 1) ^ (0x04C11DB7u & (0u - (c >> 31)));
    }
    return c;
}

// libpng refuses a critical chunk whose CRC is wrong: recompute them.
void fix_png(Bytes &d)
{
    size_t pos = 8;
    while (pos + 12 <= d.size()) {
        uint64_t len = get_field(d, pos, 4, true);
        if (pos + 12 + len > d.size())
            break;
        put_field(d, pos + 8 + len, 4, crc32_png(&d[pos + 4], 4 + len), true);
        pos += 12 + len;
    }
}

// libogg drops a page whose checksum is wrong: recompute them.
void fix_ogg(Bytes &d)
{
    size_t pos = 0;
    while (pos + 27 <= d.size()) {
        if (memcmp(&d[pos], "OggS", 4) != 0) {
            pos++;
            continue;
        }
        size_t segs = d[pos + 26];
        if (pos + 27 + segs > d.size())
            break;
        size_t len = 27 + segs;
        for (size_t i = 0; i < segs; i++)
            len += d[pos + 27 + i];
        if (pos + len > d.size())
            break;
        put_field(d, pos + 22, 4, 0, false);
        put_field(d, pos + 22, 4, crc32_ogg(&d[pos], len), false);
        pos += len;
    }
}

// --- files ---------------------------------------------------------------------

std::string extension(const std::string &name)
{
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char &c : ext)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The extensions that go to the sound path (soundfile_load_chunk and
// soundfile_load_music): what Mix_LoadWAV and Mix_LoadMUS read, MikMod's
// module formats among them. Every other file goes to imagefile_load, which
// takes the type from the signature or the extension. "iff" is both: an
// 8SVX sound or an ILBM image, told by its FORM type.
constexpr const char *sound_extensions[] = {
    "wav", "ogg", "voc", "aiff", "aif", "aifc", "8svx", "svx", "flac", "mp3", "mid", "midi", "kar",
    "mod", "xm", "s3m", "it", "669", "amf", "apun", "dsm", "far", "gdm", "imf", "med", "mtm",
    "okt", "stm", "stx", "ult", "umx", "uni"};

// Whether the file (whose first bytes are head) is a sound or music file.
bool is_sound(const std::string &name, const Bytes &head)
{
    std::string ext = extension(name);
    if (ext == "iff")
        return head.size() >= 12 && memcmp(head.data(), "FORM", 4) == 0 &&
               memcmp(head.data() + 8, "8SVX", 4) == 0;
    for (const char *e : sound_extensions) {
        if (ext == e)
            return true;
    }
    return false;
}

bool read_file(const std::string &path, Bytes &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool write_file(const std::string &path, const Bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// --- one case --------------------------------------------------------------------

// What the child leaves for the parent: shared memory, since exit statuses
// are for faults.
struct Verdict {
    int loaded;
    uint32_t played_ms; // audio mixed while the sound or music played
    uint32_t load_ms;   // wall time of the loads
    uint32_t play_ms;   // wall time of the playing
    char error[240];
};

enum { CHILD_SETUP_FAILED = 77 };

void note_error(Verdict *v)
{
    if (!v->error[0])
        snprintf(v->error, sizeof v->error, "%s", SDL_GetError());
}

// The outputs the mixer opens, as the example's config.lua does (16-bit
// stereo, 512-frame chunks) at its 22050 Hz and at 44100 Hz: some module
// faults come at one rate only.
constexpr int mix_rates[] = {22050, 44100};
// The rates -R takes: those the engine's configuration does.
constexpr unsigned long long min_rate = 8000, max_rate = 192000;
constexpr int mix_frame_bytes = 4; // 16-bit stereo
constexpr int mix_chunk_frames = 512;

// How much audio a case plays at most: faults of a decoder or of MikMod's
// player may come only late in a file (a later frame, block or pattern), so
// music plays on well past its first buffers. Set once from -m.
uint32_t play_limit_ms = 5000;

// A game's music loops; twice is enough to take MikMod and the decoders
// through their restart from the top.
constexpr int music_loops = 2;

// -u, -s and -p of -r.
bool music_only = false;
bool sound_only = false;
bool plain_library = false;
// The MIDI player a case must have, from -M; none: any.
midi_player_t want_midi_player = MIDI_PLAYER_NONE;

// The case's output and limit; set in the child before the mixer opens.
int mix_rate = mix_rates[0];
uint32_t play_bytes;

// Bytes the mixer has produced; written by the audio thread.
volatile uint32_t mixed_bytes;

uint32_t ms_since(const timespec &from)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>((now.tv_sec - from.tv_sec) * 1000 + (now.tv_nsec - from.tv_nsec) / 1000000);
}

// The audio thread pauses itself at the limit: with the disk driver it
// mixes far faster than real time, and a main thread that a loaded machine
// lets sleep for long would otherwise find many more seconds played.
void count_mixed(void *, Uint8 *, int len)
{
    mixed_bytes = mixed_bytes + static_cast<uint32_t>(len);
    if (mixed_bytes >= play_bytes)
        SDL_PauseAudio(1);
}

uint32_t mixed_ms() { return static_cast<uint32_t>(uint64_t{mixed_bytes} * 1000 / (mix_rate * mix_frame_bytes)); }

// Loads the file, and plays a sound or music at rate until it ends or
// play_limit_ms of audio have been mixed (the disk driver mixes faster than
// real time); returns false only when SDL or the mixer cannot be opened.
bool load_case(const char *path, bool sound, int rate, Verdict *v)
{
    v->loaded = 0;
    v->played_ms = v->load_ms = v->play_ms = 0;
    v->error[0] = '\0';
    mix_rate = rate;
    play_bytes = static_cast<uint32_t>(uint64_t{play_limit_ms} * static_cast<uint32_t>(rate) * mix_frame_bytes / 1000);
    timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    if (!sound) {
        SDL_Surface *s = plain_library ? IMG_Load(path) : imagefile_load(path);
        if (s) {
            v->loaded = 1;
            SDL_FreeSurface(s);
        } else {
            note_error(v);
        }
        v->load_ms = ms_since(started);
        return true;
    }
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_NOPARACHUTE) != 0 ||
        Mix_OpenAudio(mix_rate, AUDIO_S16LSB, 2, mix_chunk_frames) != 0) {
        snprintf(v->error, sizeof v->error, "cannot open the mixer: %s", SDL_GetError());
        return false;
    }
    if (want_midi_player != MIDI_PLAYER_NONE && midi_player() != want_midi_player) {
        snprintf(v->error, sizeof v->error, "the mixer opened no %s for MIDI",
                 want_midi_player == MIDI_PLAYER_TIMIDITY ? "Timidity (is a Timidity configuration installed?)"
                                                          : "FluidSynth (is a sound font installed?)");
        Mix_CloseAudio();
        SDL_Quit();
        return false;
    }
    Mix_Chunk *chunk = music_only ? nullptr : plain_library ? Mix_LoadWAV(path) : soundfile_load_chunk(path);
    if (!chunk && !music_only)
        note_error(v);
    Mix_Music *music = sound_only ? nullptr : plain_library ? Mix_LoadMUS(path) : soundfile_load_music(path);
    if (!music && !sound_only)
        note_error(v);
    v->load_ms = ms_since(started);
    if (chunk || music) {
        v->loaded = 1;
        clock_gettime(CLOCK_MONOTONIC, &started);
        SDL_LockAudio();
        mixed_bytes = 0;
        SDL_UnlockAudio();
        Mix_SetPostMix(count_mixed, nullptr);
        int channel = -1;
        if (chunk) { // as audio_sound_play
            Mix_Volume(0, MIX_MAX_VOLUME);
            channel = Mix_PlayChannelTimed(0, chunk, 0, -1);
        }
        if (music) { // as audio_music_play, at eapi.PlayMusic's default volume
            Mix_VolumeMusic(MIX_MAX_VOLUME);
            Mix_HaltMusic();
            Mix_FadeInMusicPos(music, music_loops, 0, 0.0);
        }
        while (mixed_bytes < play_bytes &&
               ((channel >= 0 && Mix_Playing(channel)) || (music && Mix_PlayingMusic())))
            SDL_Delay(1);
        v->played_ms = mixed_ms();
        v->play_ms = ms_since(started);
    }
    Mix_HaltChannel(-1);
    Mix_HaltMusic();
    Mix_SetPostMix(nullptr, nullptr);
    if (chunk)
        Mix_FreeChunk(chunk);
    if (music)
        Mix_FreeMusic(music);
    Mix_CloseAudio();
    SDL_Quit();
    return true;
}

// A case whose loads take longer, or whose playing takes longer than that
// plus a tenth of the audio it played, is kept as slow: reported, but not a
// fault, since a sanitizer build or an emulator is several times slower and
// that would make the result depend on the machine.
constexpr uint32_t slow_ms = 2000;
constexpr uint32_t slow_play_ratio = 10;

bool is_slow(const Verdict &v)
{
    return v.load_ms > slow_ms || v.play_ms > slow_ms + v.played_ms / slow_play_ratio;
}

enum Outcome { OUTCOME_REFUSED, OUTCOME_LOADED, OUTCOME_FAULT, OUTCOME_SETUP };

struct Result {
    Outcome outcome;
    double seconds;    // from the fork to the child's end
    char how[32];      // for a fault: SEGV, exit1, timeout ...
    char detail[240];  // the refusal, or the fault's first sanitizer line
};

// The first line of the child's output that names the fault (or holds
// `only`), if any.
void first_report_line(const std::string &log, char *out, size_t size, const char *only = nullptr)
{
    out[0] = '\0';
    FILE *f = fopen(log.c_str(), "r");
    if (!f)
        return;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        if (only ? strstr(line, only) != nullptr
                 : strstr(line, "ERROR: AddressSanitizer") || strstr(line, "runtime error:") ||
                       strstr(line, "ERROR: LeakSanitizer") || strstr(line, "Assertion") || strstr(line, "[ERROR]")) {
            size_t n = std::min(strcspn(line, "\n"), size - 1);
            memcpy(out, line, n);
            out[n] = '\0';
            break;
        }
    }
    fclose(f);
}

// Runs one case in a child process with the timeout; the child's output goes to log.
Result run_case(const std::string &path, bool sound, int rate, unsigned timeout, const std::string &log,
                Verdict *shared)
{
    Result res{};
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    fflush(nullptr);
    timespec started, ended;
    clock_gettime(CLOCK_MONOTONIC, &started);
    pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        res.outcome = OUTCOME_SETUP;
        snprintf(res.detail, sizeof res.detail, "fork: %s", strerror(errno));
        return res;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        for (int sig : {SIGALRM, SIGINT, SIGTERM, SIGHUP})
            signal(sig, SIG_DFL);
        alarm(timeout);
        bool ok = load_case(path.c_str(), sound, rate, shared);
        _exit(ok ? 0 : CHILD_SETUP_FAILED);
    }
    // The child's own alarm ends most hangs; this one is for a child that
    // blocks SIGALRM.
    timespec wait_for{static_cast<time_t>(timeout) + 5, 0};
    bool killed = false;
    for (;;) {
        int sig = sigtimedwait(&chld, nullptr, &wait_for);
        if (sig == SIGCHLD)
            break;
        if (sig < 0 && errno == EINTR)
            continue;
        kill(pid, SIGKILL);
        killed = true;
        break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &ended);
    res.seconds = static_cast<double>(ended.tv_sec - started.tv_sec) +
                  static_cast<double>(ended.tv_nsec - started.tv_nsec) / 1e9;

    if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // The instrumented libraries report undefined behaviour and go on.
        first_report_line(log, res.detail, sizeof res.detail, "runtime error:");
        if (res.detail[0]) {
            res.outcome = OUTCOME_FAULT;
            snprintf(res.how, sizeof res.how, "ubsan");
            return res;
        }
        res.outcome = shared->loaded ? OUTCOME_LOADED : OUTCOME_REFUSED;
        snprintf(res.detail, sizeof res.detail, "%s", shared->error);
        return res;
    }
    if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == CHILD_SETUP_FAILED) {
        res.outcome = OUTCOME_SETUP;
        snprintf(res.detail, sizeof res.detail, "%s", shared->error);
        return res;
    }
    res.outcome = OUTCOME_FAULT;
    if (killed || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM))
        snprintf(res.how, sizeof res.how, "timeout");
    else if (WIFSIGNALED(status))
        snprintf(res.how, sizeof res.how, "SIG%s", sigabbrev_np(WTERMSIG(status)));
    else
        snprintf(res.how, sizeof res.how, "exit%d", WEXITSTATUS(status));
    first_report_line(log, res.detail, sizeof res.detail);
    return res;
}

// --- the two modes ---------------------------------------------------------------

struct Work {
    char dir[64];
    Verdict *shared;
};

// What an interrupted run leaves behind, removed by the signal handler.
char work_files[3][128];

void work_interrupted(int sig)
{
    unlink(work_files[1]);
    unlink(work_files[2]);
    rmdir(work_files[0]);
    signal(sig, SIG_DFL);
    raise(sig);
}

void work_note(int slot, const std::string &path)
{
    snprintf(work_files[slot], sizeof work_files[slot], "%s", path.c_str());
}

bool work_open(Work &w)
{
    const char *tmp = getenv("TMPDIR");
    snprintf(w.dir, sizeof w.dir, "%s/file_fuzz-XXXXXX", tmp && *tmp && strlen(tmp) < 40 ? tmp : "/tmp");
    if (!mkdtemp(w.dir)) {
        fprintf(stderr, "file_fuzz: cannot make a work directory in %s: %s\n", w.dir, strerror(errno));
        return false;
    }
    void *p = mmap(nullptr, sizeof(Verdict), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "file_fuzz: mmap: %s\n", strerror(errno));
        return false;
    }
    w.shared = static_cast<Verdict *>(p);
    work_note(0, w.dir);
    work_note(2, std::string(w.dir) + "/child.log");
    signal(SIGINT, work_interrupted);
    signal(SIGTERM, work_interrupted);
    signal(SIGHUP, work_interrupted);
    return true;
}

void work_close(const Work &w)
{
    DIR *d = opendir(w.dir);
    if (d) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                unlink((std::string(w.dir) + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(w.dir);
}

std::vector<std::string> seed_files(const char *dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if (name[0] != '.' && !extension(name).empty() &&
            stat((std::string(dir) + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool parse_uint(const char *s, unsigned long long &out)
{
    char *end;
    errno = 0;
    out = strtoull(s, &end, 10);
    return *s >= '0' && *s <= '9' && *end == '\0' && errno == 0;
}

// The rates a file plays at: every one for a sound, one for an image (it
// opens no mixer).
int rates_for(bool sound) { return sound ? static_cast<int>(std::size(mix_rates)) : 1; }

// " at 22050 Hz" for a sound case, nothing for an image.
std::string rate_note(bool sound, int rate)
{
    return sound ? " at " + std::to_string(rate) + " Hz" : std::string();
}

// What a slow case took, for its line.
std::string slow_note(const Verdict &v)
{
    char text[96];
    snprintf(text, sizeof text, "loads %.1f s, playing %.1f s for %.1f s of audio", v.load_ms / 1000.0,
             v.play_ms / 1000.0, v.played_ms / 1000.0);
    return text;
}

int run_files(unsigned timeout, char **files, int n, int only_rate)
{
    Work w;
    if (!work_open(w))
        return 2;
    int faults = 0;
    for (int i = 0; i < n; i++) {
        const char *path = files[i];
        Bytes data;
        if (!read_file(path, data)) {
            printf("%s: cannot be read\n", path);
            faults++;
            continue;
        }
        bool sound = is_sound(path, data);
        for (int k = 0; k < (sound && only_rate ? 1 : rates_for(sound)); k++) {
            int rate = sound && only_rate ? only_rate : mix_rates[k];
            std::string at = rate_note(sound, rate);
            if (timeout == 0) {
                bool ok = load_case(path, sound, rate, w.shared);
                printf("%s%s: %s%s%s\n", path, at.c_str(),
                       !ok ? "set-up failed" : w.shared->loaded ? "loaded" : "refused",
                       w.shared->error[0] ? ": " : "", w.shared->error);
                continue;
            }
            std::string log = std::string(w.dir) + "/child.log";
            Result r = run_case(path, sound, rate, timeout, log, w.shared);
            if (r.outcome == OUTCOME_LOADED || r.outcome == OUTCOME_REFUSED) {
                std::string slow = is_slow(*w.shared) ? " (slow: " + slow_note(*w.shared) + ")" : "";
                if (r.outcome == OUTCOME_LOADED && sound)
                    printf("%s%s: loaded, played %.1f s%s\n", path, at.c_str(), w.shared->played_ms / 1000.0,
                           slow.c_str());
                else if (r.outcome == OUTCOME_LOADED)
                    printf("%s: loaded%s\n", path, slow.c_str());
                else
                    printf("%s%s: refused%s: %s\n", path, at.c_str(), slow.c_str(), r.detail);
                continue;
            }
            faults++;
            if (r.outcome == OUTCOME_SETUP) {
                printf("%s: set-up failed: %s\n", path, r.detail);
                continue;
            }
            printf("%s%s: fault: %s%s%s\n", path, at.c_str(), r.how, r.detail[0] ? ": " : "", r.detail);
            Bytes out;
            if (read_file(log, out) && !out.empty())
                fwrite(out.data(), 1, out.size(), stdout);
        }
    }
    work_close(w);
    return faults ? 1 : 0;
}

// Keeps a mutant that faulted as OUTDIR/STEM.sSEED.iINDEX[.rRATE].HOW.EXT,
// the child's output beside it, and says so; a slow one has HOW "slow".
void save_fault(const char *out_dir, const std::string &name, uint64_t seed, const char *index, bool sound,
                int rate, const Result &r, const Bytes &data, const std::string &log)
{
    bool slow = strcmp(r.how, "slow") == 0;
    std::string ext = extension(name);
    std::string stem = name.substr(0, name.size() - ext.size() - 1);
    std::string at = sound ? ".r" + std::to_string(rate) : "";
    char base[512];
    snprintf(base, sizeof base, "%s/%s.s%llu.i%s%s.%s.%s", out_dir, stem.c_str(),
             static_cast<unsigned long long>(seed), index, at.c_str(), r.how, ext.c_str());
    Bytes report;
    bool saved = write_file(base, data) && read_file(log, report) &&
                 write_file(std::string(base) + ".log", report);
    printf("%s: %s seed %llu index %s%s: %s%s%s -> %s%s\n", slow ? "slow" : "fault", name.c_str(),
           static_cast<unsigned long long>(seed), index, rate_note(sound, rate).c_str(), slow ? "" : r.how,
           r.detail[0] && !slow ? ": " : "", r.detail, base, saved ? "" : " (not saved)");
    fflush(stdout);
}

// Mutant `index` of seed number `seed` of the seed file `name`.
Bytes mutant(const Bytes &from, const std::string &name, uint64_t seed, uint64_t index)
{
    Rng rng = rng_for(seed, name, index);
    Bytes d = from;
    size_t n = 1 + (rng_below(rng, 4) == 0 ? rng_below(rng, 8) : rng_below(rng, 3));
    for (size_t k = 0; k < n; k++)
        mutate_once(d, rng);
    if (rng_below(rng, 4) != 0) {
        std::string ext = extension(name);
        if (ext == "png")
            fix_png(d);
        else if (ext == "ogg")
            fix_ogg(d);
    }
    return d;
}

// -w: the mutants of run_fuzz written into out_dir as STEM.sSEED.iINDEX.EXT,
// none loaded, for another program to play.
int run_write(const char *seed_dir, uint64_t first, uint64_t seeds, uint64_t count, const char *out_dir)
{
    std::vector<std::string> names = seed_files(seed_dir);
    if (names.empty()) {
        fprintf(stderr, "file_fuzz: no seed files in %s\n", seed_dir);
        return 2;
    }
    if (mkdir(out_dir, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "file_fuzz: cannot make %s: %s\n", out_dir, strerror(errno));
        return 2;
    }
    uint64_t written = 0;
    for (const std::string &name : names) {
        Bytes data;
        if (!read_file(std::string(seed_dir) + "/" + name, data)) {
            fprintf(stderr, "file_fuzz: cannot read %s/%s\n", seed_dir, name.c_str());
            return 2;
        }
        std::string ext = extension(name);
        std::string stem = name.substr(0, name.size() - ext.size() - 1);
        for (uint64_t seed = first; seed < first + seeds; seed++)
            for (uint64_t index = 0; index < count; index++) {
                char path[512];
                snprintf(path, sizeof path, "%s/%s.s%llu.i%llu.%s", out_dir, stem.c_str(),
                         static_cast<unsigned long long>(seed), static_cast<unsigned long long>(index), ext.c_str());
                if (!write_file(path, mutant(data, name, seed, index))) {
                    fprintf(stderr, "file_fuzz: cannot write %s\n", path);
                    return 2;
                }
                written++;
            }
    }
    printf("file_fuzz: seeds %llu-%llu, %zu seed files: wrote %llu mutants to %s\n",
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + seeds - 1), names.size(),
           static_cast<unsigned long long>(written), out_dir);
    return 0;
}

// Cases of one format (the seed file's extension), for the summary.
struct Format_count_t {
    uint64_t tried, refused, loaded, faults;
};

int run_fuzz(const char *seed_dir, uint64_t first, uint64_t seeds, uint64_t count, unsigned timeout,
             const char *out_dir)
{
    std::vector<std::string> names = seed_files(seed_dir);
    if (names.empty()) {
        fprintf(stderr, "file_fuzz: no seed files in %s\n", seed_dir);
        return 2;
    }
    std::vector<Bytes> seeds_data(names.size());
    std::vector<bool> sound(names.size());
    for (size_t i = 0; i < names.size(); i++) {
        if (!read_file(std::string(seed_dir) + "/" + names[i], seeds_data[i])) {
            fprintf(stderr, "file_fuzz: cannot read %s/%s\n", seed_dir, names[i].c_str());
            return 2;
        }
        sound[i] = is_sound(names[i], seeds_data[i]);
    }
    if (mkdir(out_dir, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "file_fuzz: cannot make %s: %s\n", out_dir, strerror(errno));
        return 2;
    }
    Work w;
    if (!work_open(w))
        return 2;
    std::string log = std::string(w.dir) + "/child.log";
    uint64_t tried = 0, refused = 0, loaded = 0, faults = 0, slow = 0;
    std::vector<std::pair<std::string, Format_count_t>> formats;
    int status = 0;

    // The seeds as they are, at every rate: a valid file refused points at a
    // check too strict.
    for (size_t i = 0; i < names.size(); i++) {
        std::string path = std::string(seed_dir) + "/" + names[i];
        for (int k = 0; k < rates_for(sound[i]); k++) {
            Result r = run_case(path, sound[i], mix_rates[k], timeout, log, w.shared);
            if (r.outcome == OUTCOME_SETUP) {
                fprintf(stderr, "file_fuzz: %s\n", r.detail);
                work_close(w);
                return 2;
            }
            if (r.outcome == OUTCOME_REFUSED)
                fprintf(stderr, "file_fuzz: warning: seed %s is refused%s: %s\n", names[i].c_str(),
                        rate_note(sound[i], mix_rates[k]).c_str(), r.detail);
            if (r.outcome == OUTCOME_FAULT) {
                faults++;
                save_fault(out_dir, names[i], first, "seed", sound[i], mix_rates[k], r, seeds_data[i], log);
            }
        }
    }

    for (uint64_t seed = first; seed < first + seeds && status == 0; seed++) {
        for (size_t f = 0; f < names.size() && status == 0; f++) {
            const std::string &name = names[f];
            std::string ext = extension(name);
            auto format = std::find_if(formats.begin(), formats.end(), [&](const auto &e) { return e.first == ext; });
            if (format == formats.end())
                format = formats.insert(formats.end(), {ext, Format_count_t{}});
            Format_count_t &counts = format->second;
            std::string path = std::string(w.dir) + "/case." + ext;
            work_note(1, path);
            for (uint64_t index = 0; index < count; index++) {
                Bytes d = mutant(seeds_data[f], name, seed, index);
                if (!write_file(path, d)) {
                    fprintf(stderr, "file_fuzz: cannot write %s\n", path.c_str());
                    status = 2;
                    break;
                }
                int rate = mix_rates[index % std::size(mix_rates)];
                Result r = run_case(path, sound[f], rate, timeout, log, w.shared);
                tried++;
                counts.tried++;
                if (r.outcome == OUTCOME_SETUP) {
                    fprintf(stderr, "file_fuzz: %s\n", r.detail);
                    status = 2;
                    break;
                }
                char index_text[24];
                snprintf(index_text, sizeof index_text, "%llu", static_cast<unsigned long long>(index));
                if (r.outcome == OUTCOME_FAULT) {
                    faults++;
                    counts.faults++;
                    save_fault(out_dir, name, seed, index_text, sound[f], rate, r, d, log);
                    continue;
                }
                if (r.outcome == OUTCOME_REFUSED) {
                    refused++;
                    counts.refused++;
                } else {
                    loaded++;
                    counts.loaded++;
                }
                if (is_slow(*w.shared)) {
                    slow++;
                    snprintf(r.how, sizeof r.how, "slow");
                    std::string what = (r.outcome == OUTCOME_LOADED ? "loaded" : "refused: " + std::string(r.detail)) +
                                       "; " + slow_note(*w.shared);
                    snprintf(r.detail, sizeof r.detail, "%s", what.c_str());
                    save_fault(out_dir, name, seed, index_text, sound[f], rate, r, d, log);
                }
            }
            unlink(path.c_str());
        }
    }
    work_close(w);
    printf("file_fuzz: seeds %llu-%llu, %zu seed files: files tried %llu refused %llu loaded %llu slow %llu faults %llu\n",
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + seeds - 1),
           names.size(), static_cast<unsigned long long>(tried), static_cast<unsigned long long>(refused),
           static_cast<unsigned long long>(loaded), static_cast<unsigned long long>(slow),
           static_cast<unsigned long long>(faults));
    for (const auto &[ext, c] : formats)
        printf("file_fuzz: format %s: tried %llu refused %llu loaded %llu faults %llu\n", ext.c_str(),
               static_cast<unsigned long long>(c.tried), static_cast<unsigned long long>(c.refused),
               static_cast<unsigned long long>(c.loaded), static_cast<unsigned long long>(c.faults));
    if (status)
        return status;
    return faults ? 1 : 0;
}

int usage()
{
    fprintf(stderr, "usage: file_fuzz [-m SECONDS] [-M PLAYER] SEEDDIR SEED COUNT TIMEOUT OUTDIR [SEEDS]\n"
                    "       file_fuzz -w SEEDDIR SEED COUNT OUTDIR [SEEDS]   (writes the mutants, loads none)\n"
                    "       file_fuzz [-m SECONDS] [-M PLAYER] [-R RATE] [-u | -s] [-p] -r TIMEOUT FILE...   (TIMEOUT 0: in this process)\n"
                    "  -m SECONDS  audio a case plays at most (default 5)\n"
                    "  -M PLAYER   MIDI plays through this player: timidity (no sound font; TIMIDITY_CFG\n"
                    "              names its configuration) or fluidsynth\n"
                    "  -R RATE     -r plays at this output rate only (8000 to 192000)\n"
                    "  -u          -r loads sound files as music only\n"
                    "  -s          -r loads sound files as sounds only\n"
                    "  -p          -r loads through the libraries alone, without the engine's checks\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long long timeout, seed, count, seeds = 1, limit, rate = 0;
    // The options, in any order, before the mode.
    for (; argc >= 2 && argv[1][0] == '-' && argv[1][1] && strchr("mRMusp", argv[1][1]) && !argv[1][2]; argc--, argv++) {
        char flag = argv[1][1];
        if (flag == 'u' || flag == 's' || flag == 'p') {
            (flag == 'u' ? music_only : flag == 's' ? sound_only : plain_library) = true;
            continue;
        }
        if (argc < 3)
            return usage();
        if (flag == 'm') {
            // An hour at 44100 Hz still counts in 32-bit bytes.
            if (!parse_uint(argv[2], limit) || limit == 0 || limit > 3600)
                return usage();
            play_limit_ms = static_cast<uint32_t>(limit * 1000);
        } else if (flag == 'M') {
            if (strcmp(argv[2], "timidity") == 0) {
                // SDL_mixer then finds no sound font, and FluidSynth does not open.
                setenv("SDL_FORCE_SOUNDFONTS", "1", 1);
                unsetenv("SDL_SOUNDFONTS");
                want_midi_player = MIDI_PLAYER_TIMIDITY;
            } else if (strcmp(argv[2], "fluidsynth") == 0) {
                want_midi_player = MIDI_PLAYER_FLUIDSYNTH;
            } else {
                return usage();
            }
        } else if (!parse_uint(argv[2], rate) || rate < min_rate || rate > max_rate) {
            return usage();
        }
        argc--, argv++;
    }
    // Faster than real time, and no sound device needed, whatever driver
    // the caller's environment names: the dummy driver mixes in real time.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    log_open(nullptr);
    // The decoders' libraries load once here instead of in every child.
    IMG_Init(IMG_INIT_JPG | IMG_INIT_PNG | IMG_INIT_TIF | IMG_INIT_WEBP);
    Mix_Init(MIX_INIT_OGG | MIX_INIT_FLAC | MIX_INIT_MOD | MIX_INIT_FLUIDSYNTH);

    if (argc >= 4 && strcmp(argv[1], "-r") == 0) {
        if (!parse_uint(argv[2], timeout) || timeout > 3600 || (music_only && sound_only))
            return usage();
        return run_files(static_cast<unsigned>(timeout), argv + 3, argc - 3, static_cast<int>(rate));
    }
    if (rate || music_only || sound_only || plain_library)
        return usage();
    if (argc >= 5 && strcmp(argv[1], "-w") == 0) {
        if (argc > 7 || !parse_uint(argv[3], seed) || !parse_uint(argv[4], count) ||
            (argc == 7 && (!parse_uint(argv[6], seeds) || seeds == 0)) || argc < 6)
            return usage();
        return run_write(argv[2], seed, seeds, count, argv[5]);
    }
    if (argc < 6 || argc > 7 || !parse_uint(argv[2], seed) || !parse_uint(argv[3], count) ||
        !parse_uint(argv[4], timeout) || timeout == 0 || timeout > 3600 ||
        (argc == 7 && (!parse_uint(argv[6], seeds) || seeds == 0)))
        return usage();
    return run_fuzz(argv[1], seed, seeds, count, static_cast<unsigned>(timeout), argv[5]);
}
