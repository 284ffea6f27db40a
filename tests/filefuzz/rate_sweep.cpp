// Sweeps the sound check's conversion rule against SDL 1.2's converter:
// PCM WAVs (8 and 16 bits) and AIFFs (8 and 16 bits) across rates and
// channel counts, each loaded as a sound and as music (played a while)
// against outputs of 8000 to 192000 Hz, mono and stereo (a tenth of a
// second of music each), one child process
// per load. It reports the loads the check accepts that crash, and the ones
// it refuses that would have loaded and played without a fault.
//
//   rate_sweep [-j JOBS] [-r RANDOM_RATES] [-s SEED] [-v]
//
// Run it on the sanitizer build (ASAN_OPTIONS=detect_leaks=0); it exits 1
// when an accepted load crashed.
#include "soundfile.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The four kinds of file make_file can build; FORMATS sizes format_names, and every value from
// AIFF8 up produces an AIFF file, which is how paths get the .aiff extension.
enum format_t { WAV8, WAV16, AIFF8, AIFF16, FORMATS };
const char *const format_names[FORMATS] = {"wav8", "wav16", "aiff8", "aiff16"};

// One load: the file's format, channel count and sample rate, the mixer output rate and channel
// count it is opened with, and whether it is loaded as music or as a sound.
struct case_t {
    format_t format;
    unsigned channels;
    uint32_t rate;
    int out_rate;
    int out_channels;
    bool music;
};

// REFUSED_BOTH: the library refuses the plain load cleanly too.
enum outcome_t { ACCEPTED_CLEAN, ACCEPTED_CRASH, REFUSED_CRASH, REFUSED_BOTH, REFUSED_CLEAN, OUTCOMES };

// Appends the low n bytes of v, least significant first; put_le(o, 0x1234, 2) appends 0x34 and
// then 0x12.
void put_le(std::string &o, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        o.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// Appends the low n bytes of v, most significant first, as AIFF headers need.
void put_be(std::string &o, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--)
        o.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// Every generated file holds this many sample frames, so its data is frames × channels × bytes per
// sample; a case with zero channels gets an empty data chunk.
constexpr unsigned frames = 4096;

// Builds the whole file in memory: a RIFF/WAVE file with a PCM fmt chunk and a data chunk, or a
// FORM/AIFF file with a COMM chunk and an SSND chunk.
std::string make_file(const case_t &c)
{
    unsigned bits = c.format == WAV8 || c.format == AIFF8 ? 8 : 16;
    std::string data;
    // The sample bytes are a repeating pattern derived from the byte index, not real audio, since
    // only the loaders and the converter are being exercised.
    for (unsigned i = 0; i < frames * c.channels * bits / 8; i++)
        data.push_back(static_cast<char>(i * 37));
    std::string out;
    if (c.format == WAV8 || c.format == WAV16) {
        std::string fmt;
        put_le(fmt, 1, 2);
        put_le(fmt, c.channels, 2);
        put_le(fmt, c.rate, 4);
        // Byte rate and block align follow from the other fields; 44100 Hz stereo at 16 bits gives
        // 176400 and 4.
        put_le(fmt, uint64_t{c.rate} * c.channels * bits / 8, 4);
        put_le(fmt, c.channels * bits / 8, 2);
        put_le(fmt, bits, 2);
        std::string body = "WAVEfmt ";
        // Each size is written only after its contents are complete, so the lengths are exact.
        put_le(body, fmt.size(), 4);
        body += fmt + "data";
        put_le(body, data.size(), 4);
        body += data;
        out = "RIFF";
        put_le(out, body.size(), 4);
        return out + body;
    }
    std::string comm;
    put_be(comm, c.channels, 2);
    put_be(comm, frames, 4);
    put_be(comm, bits, 2);
    // AIFF stores the rate as an 80-bit IEEE extended float, so this finds the rate's highest set
    // bit; the mantissa is shifted to put that bit at bit 63, and the exponent is biased by 16383.
    // For 44100 the highest bit is 15, giving exponent 16398 and mantissa 44100 << 48.
    int top = 31;
    while (top > 0 && !(c.rate >> top))
        top--;
    // A zero rate is written as an all-zero exponent and mantissa, the extended-format zero.
    put_be(comm, c.rate ? 16383 + top : 0, 2);
    put_be(comm, c.rate ? uint64_t{c.rate} << (63 - top) : 0, 8);
    std::string body = "AIFFCOMM";
    put_be(body, comm.size(), 4);
    body += comm + "SSND";
    // The SSND size also counts its offset and block-size words, written as the eight zero bytes
    // in front of the data.
    put_be(body, data.size() + 8, 4);
    body += std::string(8, '\0') + data;
    out = "FORM";
    put_be(out, body.size(), 4);
    return out + body;
}

// Bytes of mixed output seen since music began; each child is a fresh process, so it starts at
// zero for every case.
long mixed;

void count_mixed(void *, Uint8 *, int len) { mixed += len; }

// The child: a load through the check; when the check refuses it, the plain
// library load. The verdict goes to `fd` first as "accepted", then
// "refused" if so, so a crash inside the checked load counts as accepted.
[[noreturn]] void child(const case_t &c, const std::string &path, int fd)
{
    // A load or playback that hangs is ended by SIGALRM after 20 seconds, which the parent sees as
    // a signal and so counts as a crash.
    alarm(20);
    // The disk driver writing to /dev/null with no delay lets the mixer run without a sound device
    // and as fast as it can.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    // A setup failure exits 9 before "a" is written, so the parent finds no verdict and files the
    // case as an accepted crash reported with "no verdict, exit 9".
    if (SDL_Init(SDL_INIT_AUDIO) != 0 || Mix_OpenAudio(c.out_rate, AUDIO_S16LSB, c.out_channels, 1024) != 0)
        _exit(9);
    std::string bytes = make_file(c);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
        _exit(9);
    std::string ours = "`" + path + "`: ";
    if (write(fd, "a", 1) != 1)
        _exit(9);
    if (c.music) {
        Mix_Music *music = soundfile_load_music(path.c_str());
        // A null result counts as a refusal only when the error text starts with the backquoted
        // path and ": "; any other failure leaves the verdict at "a" and skips the plain load.
        if (!music && std::string(SDL_GetError()).rfind(ours, 0) == 0) {
            if (write(fd, "r", 1) != 1)
                _exit(9);
            music = Mix_LoadMUS(path.c_str());
        }
        // "l" records that music came back from either load; the parent uses it only to split
        // clean refused cases.
        if (music && write(fd, "l", 1) != 1)
            _exit(9);
        if (music) {
            Mix_SetPostMix(count_mixed, nullptr);
            Mix_PlayMusic(music, -1);
            // S16 output is 2 bytes per sample, so a tenth of a second is rate × channels × 2 / 10
            // bytes; 48000 Hz stereo waits for 19200 bytes. The wait gives up after about 2000
            // one-millisecond delays if the mixer falls short.
            long want = static_cast<long>(c.out_rate) * c.out_channels / 5; // a tenth of a second
            for (int i = 0; i < 2000 && mixed < want; i++)
                SDL_Delay(1);
            Mix_HaltMusic();
            Mix_FreeMusic(music);
        }
    } else {
        Mix_Chunk *chunk = soundfile_load_chunk(path.c_str());
        if (!chunk && std::string(SDL_GetError()).rfind(ours, 0) == 0) {
            if (write(fd, "r", 1) != 1)
                _exit(9);
            SDL_RWops *rw = SDL_RWFromFile(path.c_str(), "rb");
            chunk = rw ? Mix_LoadWAV_RW(rw, 1) : nullptr;
        }
        if (chunk && write(fd, "l", 1) != 1)
            _exit(9);
        if (chunk) {
            // A sound plays for only about 5 ms before every channel is halted.
            Mix_PlayChannel(-1, chunk, 0);
            SDL_Delay(5);
            Mix_HaltChannel(-1);
            Mix_FreeChunk(chunk);
        }
    }
    // Reaching the exit with status 0 means the whole load and playback finished, which the parent
    // reads as clean.
    Mix_CloseAudio();
    SDL_Quit();
    _exit(0);
}

// One forked child: its process id, the read end of its verdict pipe, and the index of its case,
// which also names its file.
struct running_t {
    pid_t pid;
    int fd;
    size_t index;
};

// One-line label used in reports; snprintf cuts anything past 159 characters.
std::string describe(const case_t &c)
{
    char s[160];
    snprintf(s, sizeof s, "%s %u ch %u Hz -> %d Hz %d ch as %s", format_names[c.format], c.channels,
             c.rate, c.out_rate, c.out_channels, c.music ? "music" : "sound");
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    int jobs = 4;
    int random_rates = 40;
    unsigned seed = 1;
    bool verbose = false;
    int opt;
    while ((opt = getopt(argc, argv, "j:r:s:v")) != -1) {
        if (opt == 'j')
            jobs = atoi(optarg);
        else if (opt == 'r')
            random_rates = atoi(optarg);
        else if (opt == 's')
            seed = static_cast<unsigned>(strtoul(optarg, nullptr, 10));
        else if (opt == 'v')
            verbose = true;
        else {
            fprintf(stderr, "usage: %s [-j JOBS] [-r RANDOM_RATES] [-s SEED] [-v]\n", argv[0]);
            return 2;
        }
    }
    // The fixed rates include zero, one, and rates above any output rate.
    std::vector<uint32_t> rates = {0,     1,     100,   999,   1000,   2756,   5512,   8000,   11025,
                                   22050, 44100, 48000, 88200, 96000, 176400, 192000, 384000, 768000};
    std::mt19937 rng(seed);
    // Drawing the exponent uniformly makes the random rates log-uniform, so low rates are tried as
    // often as high ones.
    std::uniform_real_distribution<double> log_rate(0.0, 20.0); // 1 to 2^20 Hz
    for (int i = 0; i < random_rates; i++)
        rates.push_back(static_cast<uint32_t>(exp2(log_rate(rng))));
    const int out_rates[] = {8000, 22050, 48000, 192000};
    std::vector<case_t> cases;
    // 4 output rates × 2 output channel counts × 4 formats × 7 channel counts × every rate × 2
    // load kinds; with the default 40 random rates there are 58 rates and 25984 cases.
    for (int out_rate : out_rates)
        for (int out_channels = 1; out_channels <= 2; out_channels++)
            for (int format = 0; format < FORMATS; format++)
                for (unsigned channels : {0, 1, 2, 3, 4, 6, 8})
                    for (uint32_t rate : rates)
                        for (bool music : {false, true})
                            cases.push_back(case_t{static_cast<format_t>(format), channels, rate, out_rate,
                                                   out_channels, music});
    // Every case's file goes into one private temporary directory, named by the case index.
    char dir_template[] = "/tmp/rate-sweep-XXXXXX";
    if (!mkdtemp(dir_template)) {
        perror("mkdtemp");
        return 2;
    }
    std::string dir = dir_template;
    size_t counts[OUTCOMES] = {};
    std::vector<std::string> bad, over;
    std::vector<running_t> running;
    size_t next = 0;
    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && static_cast<int>(running.size()) < jobs) {
            int fds[2];
            if (pipe(fds) != 0) {
                perror("pipe");
                return 2;
            }
            std::string path = dir + "/" + std::to_string(next) + (cases[next].format >= AIFF8 ? ".aiff" : ".wav");
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                child(cases[next], path, fds[1]);
            }
            // The parent must close its copy of the write end, or reading the pipe after the child
            // exits would never reach end of file.
            close(fds[1]);
            running.push_back(running_t{pid, fds[0], next});
            next++;
        }
        // Wait for any child, then collect it.
        int status;
        // Polls without blocking and sleeps a millisecond when no child has finished, then loops
        // back to start more children.
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done <= 0) {
            usleep(1000);
            continue;
        }
        for (size_t i = 0; i < running.size(); i++) {
            if (running[i].pid != done)
                continue;
            running_t r = running[i];
            running.erase(running.begin() + static_cast<long>(i));
            char buf[4];
            char verdict = 0;
            bool loaded = false;
            ssize_t n;
            // The child has already exited, so all its bytes are in the pipe and the reads stop at
            // end of file; the last byte other than "l" is the verdict, so "a" followed by "r"
            // reads as refused.
            while ((n = read(r.fd, buf, sizeof buf)) > 0)
                for (ssize_t k = 0; k < n; k++) {
                    if (buf[k] == 'l')
                        loaded = true;
                    else
                        verdict = buf[k];
                }
            close(r.fd);
            // Clean means a normal exit with status 0; a signal, including the alarm, or a nonzero
            // exit such as 9 is not clean.
            bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            std::string why = WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                              : clean            ? ""
                                                 : "exit " + std::to_string(WEXITSTATUS(status));
            const case_t &c = cases[r.index];
            // No verdict, or a crash after only "a", counts as accepted and crashed; after "r", a
            // crash is REFUSED_CRASH, and a clean exit splits on whether the plain load produced
            // something.
            outcome_t o = verdict == 0   ? ACCEPTED_CRASH
                          : verdict == 'a' ? (clean ? ACCEPTED_CLEAN : ACCEPTED_CRASH)
                          : !clean         ? REFUSED_CRASH
                          : loaded         ? REFUSED_CLEAN
                                           : REFUSED_BOTH;
            counts[o]++;
            if (o == ACCEPTED_CRASH)
                bad.push_back(describe(c) + ": " + (verdict ? why : "no verdict, " + why));
            else if (o == REFUSED_CLEAN)
                over.push_back(describe(c));
            // Verbose output prints the outcome as its enum number, in the order of outcome_t.
            if (verbose)
                printf("%s: %d %s\n", describe(c).c_str(), o, why.c_str());
            // The path is rebuilt exactly as it was at fork time, so the case's file can be
            // removed.
            std::string path = dir + "/" + std::to_string(r.index) + (c.format >= AIFF8 ? ".aiff" : ".wav");
            unlink(path.c_str());
            break;
        }
    }
    rmdir(dir.c_str());
    printf("%zu loads: %zu accepted and clean, %zu accepted and crashed, %zu refused that crash, "
           "%zu refused that the library refuses too, %zu refused that would load and play clean\n",
           cases.size(), counts[ACCEPTED_CLEAN], counts[ACCEPTED_CRASH], counts[REFUSED_CRASH],
           counts[REFUSED_BOTH], counts[REFUSED_CLEAN]);
    for (const std::string &b : bad)
        printf("ACCEPTED, CRASHED: %s\n", b.c_str());
    // Only the first 200 over-strict refusals are printed, though all of them are counted in the
    // summary.
    size_t shown = 0;
    for (const std::string &o : over)
        if (shown++ < 200)
            printf("refused, loads clean: %s\n", o.c_str());
    // Only accepted loads that crashed fail the run; refusals of any kind never change the exit
    // status.
    return bad.empty() ? 0 : 1;
}
