// Sound and music files checked before the mixer decodes them: crafted
// headers of each checked format, loaded as a sample and as music against
// the output the mixer opened. The mixer opens once per process, so each
// output runs in a child process, which reports every row that went wrong.
#include "soundfile.h"

#include "support.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void put_le(std::string &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_be(std::string &out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string chunk_le(const char *id, const std::string &body)
{
    std::string out = id;
    put_le(out, body.size(), 4);
    return out + body + (body.size() & 1 ? std::string(1, '\0') : "");
}

std::string chunk_be(const char *id, const std::string &body)
{
    std::string out = id;
    put_be(out, body.size(), 4);
    return out + body + (body.size() & 1 ? std::string(1, '\0') : "");
}

std::string riff(const std::string &chunks) { return chunk_le("RIFF", "WAVE" + chunks); }

std::string wav_fmt(uint32_t rate, unsigned chans, unsigned bits = 16, unsigned tag = 1)
{
    std::string f;
    put_le(f, tag, 2);
    put_le(f, chans, 2);
    put_le(f, rate, 4);
    put_le(f, uint64_t{rate} * chans * bits / 8, 4);
    put_le(f, chans * bits / 8, 2);
    put_le(f, bits, 2);
    return chunk_le("fmt ", f);
}

std::string pcm(unsigned frames, unsigned chans, unsigned bits)
{
    std::string d;
    for (unsigned i = 0; i < frames * (chans ? chans : 1) * bits / 8; i++)
        d.push_back(static_cast<char>(i * 37));
    return d;
}

std::string wav(uint32_t rate, unsigned chans, unsigned bits = 16, unsigned tag = 1)
{
    return riff(wav_fmt(rate, chans, bits, tag) + chunk_le("data", pcm(400, chans, bits)));
}

// An ADPCM WAV (IMA 0x11 or MS 2) with its block align and samples per
// block, and `blocks` blocks of data; MS carries its 7 standard coefficients.
std::string adpcm(unsigned tag, unsigned chans, unsigned align, unsigned per_block, unsigned blocks)
{
    std::string f;
    put_le(f, tag, 2);
    put_le(f, chans, 2);
    put_le(f, 22050, 4);
    put_le(f, 11100, 4);
    put_le(f, align, 2);
    put_le(f, 4, 2);
    put_le(f, tag == 2 ? 32 : 2, 2);
    put_le(f, per_block, 2);
    if (tag == 2) {
        put_le(f, 7, 2);
        static const int coef[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
        for (const auto &c : coef) {
            put_le(f, static_cast<uint16_t>(c[0]), 2);
            put_le(f, static_cast<uint16_t>(c[1]), 2);
        }
    }
    // Every block starts with predictor 0 (MS) or a step index of 0 (IMA).
    std::string d;
    for (unsigned i = 0; i < blocks * (align ? align : 64); i++)
        d.push_back(static_cast<char>(align && i % align < 4 * chans ? 0 : i * 37));
    return riff(chunk_le("fmt ", f) + chunk_le("data", d));
}

// An 80-bit IEEE extended number, as AIFF stores its rate.
std::string extended(unsigned sign_exp, uint64_t mantissa)
{
    std::string e;
    put_be(e, sign_exp, 2);
    put_be(e, mantissa, 8);
    return e;
}

std::string extended_of(uint32_t rate)
{
    if (rate == 0)
        return extended(0, 0);
    int top = 31;
    while (!(rate >> top))
        top--;
    return extended(16383 + top, uint64_t{rate} << (63 - top));
}

std::string aiff(const std::string &rate, unsigned chans, uint32_t frames = 400)
{
    std::string comm;
    put_be(comm, chans, 2);
    put_be(comm, frames, 4);
    put_be(comm, 16, 2);
    comm += rate;
    std::string ssnd(8, '\0');
    ssnd += pcm(400, chans, 16);
    return chunk_be("FORM", "AIFF" + chunk_be("COMM", comm) + chunk_be("SSND", ssnd));
}

// `frames` frames of tone, as many as COMM states.
std::string aiff_frames(uint32_t rate, unsigned chans, unsigned bits, uint32_t frames)
{
    std::string comm;
    put_be(comm, chans, 2);
    put_be(comm, frames, 4);
    put_be(comm, bits, 2);
    comm += extended_of(rate);
    return chunk_be("FORM", "AIFF" + chunk_be("COMM", comm) + chunk_be("SSND", std::string(8, '\0') + pcm(frames, chans, bits)));
}

// The tone with a chunk between COMM and SSND (at byte 38) that states
// `size` and holds `body`.
std::string aiff_with_junk(uint32_t size, const std::string &body = "")
{
    std::string tone = aiff(extended_of(22050), 2);
    std::string junk = "JUNK";
    put_be(junk, size, 4);
    return tone.substr(0, 38) + junk + body + tone.substr(38);
}

// body_size: what the BODY chunk states, when not its real size.
std::string svx(unsigned rate, uint32_t body_size = 0)
{
    std::string vhdr;
    put_be(vhdr, 400, 4);
    put_be(vhdr, 0, 4);
    put_be(vhdr, 0, 4);
    put_be(vhdr, rate, 2);
    vhdr += std::string("\x01\x00", 2);
    put_be(vhdr, 0x10000, 4);
    std::string file = chunk_be("FORM", "8SVX" + chunk_be("VHDR", vhdr) + chunk_be("BODY", pcm(400, 1, 8)));
    if (body_size) {
        std::string stated;
        put_be(stated, body_size, 4);
        file.replace(file.find("BODY") + 4, 4, stated);
    }
    return file;
}

std::string read_fixture(const char *name) { return read_file(std::string(TEST_SOURCE_DIR "/fixtures/") + name); }

uint32_t ogg_crc(const std::string &page)
{
    uint32_t c = 0;
    for (unsigned char byte : page) {
        c ^= uint32_t{byte} << 24;
        for (int k = 0; k < 8; k++)
            c = (c << 1) ^ (0x04C11DB7u & (0u - (c >> 31)));
    }
    return c;
}

// Recomputes the checksum of every page: libogg drops a page whose checksum is wrong.
std::string ogg_fixed(std::string d)
{
    for (size_t at = 0; at + 27 <= d.size();) {
        size_t segments = static_cast<unsigned char>(d[at + 26]);
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments && at + 27 + i < d.size(); i++)
            size += static_cast<unsigned char>(d[at + 27 + i]);
        if (at + size > d.size())
            break;
        d.replace(at + 22, 4, 4, '\0');
        std::string crc;
        put_le(crc, ogg_crc(d.substr(at, size)), 4);
        d.replace(at + 22, 4, crc);
        at += size;
    }
    return d;
}

// The first page of an Ogg stream: one packet, Vorbis's identification
// header unless `codec` says otherwise.
std::string ogg(uint32_t rate, unsigned chans, const std::string &codec = "\x01vorbis")
{
    std::string id = codec;
    put_le(id, 0, 4);
    id.push_back(static_cast<char>(chans));
    put_le(id, rate, 4);
    put_le(id, 0, 4);
    put_le(id, 128000, 4);
    put_le(id, 0, 4);
    id += std::string("\xB8\x01", 2);
    std::string page = "OggS";
    page += std::string(1, '\0') + std::string(1, '\x02');
    page += std::string(8 + 4 + 4 + 4, '\0');
    page.push_back(1);
    page.push_back(static_cast<char>(id.size()));
    return ogg_fixed(page + id);
}

// The mono seed of the file fuzzer: page 0 holds the identification header
// (58 bytes), page 1 at byte 58 the comment (68 bytes) and the setup header
// (2184 bytes) behind a table of 10 lacing values.
std::string seed() { return read_file(TEST_SOURCE_DIR "/filefuzz/seeds/mono.ogg"); }
constexpr size_t seed_page1 = 58;
constexpr size_t seed_setup_body = seed_page1 + 27 + 10 + 68 + 7; // after "\x05vorbis"

// The seed with `width` bits at bit `bit` of the setup header's body set to
// `value` (LSB first, as Vorbis packs them), its checksums recomputed.
std::string seed_with_bits(uint64_t bit, int width, uint32_t value, bool fix = true)
{
    std::string d = seed();
    for (int i = 0; i < width; i++) {
        uint64_t at = seed_setup_body * 8 + bit + i;
        char mask = static_cast<char>(1 << (at & 7));
        d[at >> 3] = static_cast<char>(value >> i & 1 ? d[at >> 3] | mask : d[at >> 3] & ~mask);
    }
    return fix ? ogg_fixed(d) : d;
}

// The seed's pages 0 and 1 with the setup header's last `cut` bytes gone
// (the last lacing value shrunk with them), or without the setup header.
std::string seed_cut(size_t cut, bool no_setup = false)
{
    std::string d = seed();
    size_t lacing = seed_page1 + 27;
    size_t end = lacing + 10 + 68 + 2184;
    if (no_setup) {
        d[seed_page1 + 26] = 1;
        return ogg_fixed(d.substr(0, lacing + 1) + d.substr(lacing + 10, 68));
    }
    d[lacing + 9] = static_cast<char>(static_cast<unsigned char>(d[lacing + 9]) - cut);
    return ogg_fixed(d.substr(0, end - cut));
}

// A chained file: `first` (the mono seed unless given), then `second` (the
// stereo seed unless given) as its second link. All have serial 1: the
// second link's pages get serial 2 and their checksums recomputed.
std::string chained(std::string second = read_file(TEST_SOURCE_DIR "/filefuzz/seeds/stereo.ogg"),
                    const std::string &first = seed())
{
    for (size_t at = 0; at + 27 <= second.size();) {
        second.replace(at + 14, 4, std::string("\x02\0\0\0", 4));
        size_t segments = static_cast<unsigned char>(second[at + 26]);
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; i++)
            size += static_cast<unsigned char>(second[at + 27 + i]);
        at += size;
    }
    return first + ogg_fixed(second);
}
constexpr size_t seed_size = 2486;

std::string flac(uint32_t rate, unsigned chans, uint64_t samples = 400, unsigned bits = 16)
{
    std::string out = "fLaC";
    out.push_back('\x80'); // the last metadata block: STREAMINFO
    put_be(out, 34, 3);
    put_be(out, 4096, 2);
    put_be(out, 4096, 2);
    put_be(out, 0, 3);
    put_be(out, 0, 3);
    // 20 bits rate, 3 bits channels - 1, 5 bits bits - 1, 36 bits samples
    uint64_t packed = uint64_t{rate} << 44 | uint64_t{chans - 1} << 41 | uint64_t{bits - 1} << 36 | samples;
    put_be(out, packed, 8);
    out += std::string(16, '\0');
    return out;
}

std::string voc_header()
{
    std::string out = "Creative Voice File\x1A";
    put_le(out, 26, 2);
    put_le(out, 0x010A, 2);
    put_le(out, 0x1129, 2);
    return out;
}

std::string voc_block(int type, const std::string &body)
{
    std::string out(1, static_cast<char>(type));
    put_le(out, body.size(), 3);
    return out + body;
}

// 8-bit mono at 1000000 / (256 - tc) Hz.
std::string voc(unsigned tc)
{
    return voc_header() + voc_block(1, std::string(1, static_cast<char>(tc)) + '\0' + pcm(400, 1, 8)) +
           std::string(1, '\0');
}

// An extended block (type 8) at 22050 Hz, then its 8-bit sound block.
std::string voc8(bool stereo)
{
    std::string b;
    put_le(b, 65536 - 256000000 / (22050 * (stereo ? 2 : 1)), 2);
    b.push_back(0);
    b.push_back(stereo ? 1 : 0);
    return voc_header() + voc_block(8, b) + voc_block(1, std::string("\xA5\x00", 2) + pcm(400, 2, 8)) +
           std::string(1, '\0');
}

std::string voc9(uint32_t rate, unsigned chans)
{
    std::string b;
    put_le(b, rate, 4);
    b.push_back(8);
    b.push_back(static_cast<char>(chans));
    put_le(b, 0, 2);
    put_le(b, 0, 4);
    return voc_header() + voc_block(9, b + pcm(400, chans, 8)) + std::string(1, '\0');
}

std::string voc_silence(unsigned period, unsigned tc)
{
    std::string b;
    put_le(b, period, 2);
    b.push_back(static_cast<char>(tc));
    return voc_block(3, b);
}

// The pages of an Ogg file, as they stand.
std::vector<std::string> ogg_pages(const std::string &d)
{
    std::vector<std::string> out;
    for (size_t at = 0; at + 27 <= d.size();) {
        size_t segments = static_cast<unsigned char>(d[at + 26]);
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; i++)
            size += static_cast<unsigned char>(d[at + 27 + i]);
        out.push_back(d.substr(at, size));
        at += size;
    }
    return out;
}

std::string joined(const std::vector<std::string> &pages)
{
    std::string out;
    for (const std::string &p : pages)
        out += p;
    return ogg_fixed(out);
}

// The fixture of eight pages (8000 samples at 11025 Hz, mono) with the
// granule position of page `page` (from the end where negative) set to `granule`.
std::string pages_with_granule(int page, int64_t granule)
{
    std::vector<std::string> p = ogg_pages(read_fixture("pages.ogg"));
    std::string g;
    put_le(g, static_cast<uint64_t>(granule), 8);
    p[page < 0 ? p.size() + page : static_cast<size_t>(page)].replace(6, 8, g);
    return joined(p);
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        abort();
    fclose(f);
}

constexpr const char *LOADS = "";
constexpr const char *MIXER = "-"; // passes the check; the mixer may still refuse it, naming the file

struct row_t {
    const char *name;
    std::string bytes;
    const char *as_sound; // LOADS, MIXER or the reason of the refusal after "`path`: "
    const char *as_music;
};

int failures;

void fail(const char *what, const row_t &r, const std::string &detail)
{
    fprintf(stderr, "%s `%s`: %s\n", what, r.name, detail.c_str());
    failures++;
}

// One way of loading one file: loads, passes the check or is refused with `want`.
template <class T>
void expect_load(const char *what, const row_t &r, const std::string &path, T *loaded, const char *want)
{
    std::string error = loaded ? "" : SDL_GetError();
    std::string ours = "`" + path + "`: ";
    std::string mixer = ours + "SDL_mixer cannot load it: ";
    if (want == LOADS && !loaded)
        fail(what, r, "not loaded: " + error);
    else if (want == MIXER && !loaded && (error.rfind(mixer, 0) != 0 || error.back() != '.'))
        fail(what, r, "not the mixer's refusal with the name: " + error);
    else if (want != LOADS && want != MIXER && error != ours + want)
        fail(what, r, "error \"" + error + "\", expected \"" + ours + want + "\"");
}

// Plays music on a disk driver without delay, long enough to stream through
// the conversion several times, as a damaged heap shows only then.
void play_briefly(Mix_Music *music)
{
    Mix_PlayMusic(music, 0);
    SDL_Delay(60);
    Mix_HaltMusic();
}

void run_rows(const std::string &dir, const row_t *rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const row_t &r = rows[i];
        std::string path = dir + "/" + r.name;
        write_bytes(path, r.bytes);
        Mix_Chunk *chunk = soundfile_load_chunk(path.c_str());
        expect_load("sound", r, path, chunk, r.as_sound);
        if (chunk)
            Mix_FreeChunk(chunk);
        Mix_Music *music = soundfile_load_music(path.c_str());
        expect_load("music", r, path, music, r.as_music);
        if (music) {
            play_briefly(music);
            Mix_FreeMusic(music);
        }
    }
}

[[noreturn]] void child_runs(int rate, int chans, const std::string &dir, const row_t *rows, size_t n)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0 ||
        Mix_OpenAudio(rate, AUDIO_S16LSB, chans, 512) != 0) {
        fprintf(stderr, "mixer: %s\n", SDL_GetError());
        _exit(9);
    }
    Mix_Init(MIX_INIT_OGG | MIX_INIT_FLAC);
    run_rows(dir, rows, n);
    std::string absent = dir + "/absent.wav";
    if (soundfile_load_chunk(absent.c_str()) ||
        SDL_GetError() != "`" + absent + "` cannot be opened: No such file or directory." ||
        soundfile_load_music(absent.c_str())) {
        fprintf(stderr, "absent file: %s\n", SDL_GetError());
        failures++;
    }
    // A FIFO with no writer would block open for ever; the alarm ends the
    // child, and fails the test, should it block.
    const char *fifos[] = {"pipe.wav", "pipe.ogg", "pipe.flac", "pipe.mp3", "pipe.mid", "pipe.mod"};
    for (const char *name : fifos) {
        const std::string path = dir + "/" + name, want = "`" + path + "` is a FIFO, not a regular file.";
        if (mkfifo(path.c_str(), 0600) != 0) {
            fprintf(stderr, "%s: no FIFO made\n", name);
            failures++;
            continue;
        }
        alarm(60);
        Mix_Chunk *chunk = soundfile_load_chunk(path.c_str());
        const std::string as_sound = chunk ? "loaded" : SDL_GetError();
        Mix_Music *music = soundfile_load_music(path.c_str());
        const std::string as_music = music ? "loaded" : SDL_GetError();
        alarm(0);
        if (as_sound != want || as_music != want) {
            fprintf(stderr, "%s: as sound \"%s\", as music \"%s\"\n", name, as_sound.c_str(), as_music.c_str());
            failures++;
        }
        unlink(path.c_str());
    }
    Mix_CloseAudio();
    SDL_Quit();
    child_exit(failures);
}

class SoundFile : public testing::Test {
protected:
    void SetUp() override
    {
        if (mixer_open_here())
            GTEST_SKIP() << "the mixer is already open in this process; run this test alone";
    }
    void run(int rate, int chans, const row_t *rows, size_t n)
    {
        std::string dir = make_temp_dir();
        EXPECT_EXIT(child_runs(rate, chans, dir, rows, n), testing::ExitedWithCode(0), "failures: 0\n")
            << rate << " Hz, " << chans << " channels";
    }
};

// Ranges at the 22050 Hz stereo output. 16-bit stereo has no format or
// channel step: nine doublings or halvings of the rate; 16-bit mono and
// big-endian AIFF one step, 8-bit signed mono two (size, channels), 8-bit
// unsigned mono three.
#define RATE_REFUSED(hz) "a sample rate of " hz " Hz cannot be converted to the 22050 Hz output (22 to 22579199 Hz)."
#define ONE_STEP_REFUSED(hz) "a sample rate of " hz " Hz cannot be converted to the 22050 Hz output (44 to 11289599 Hz)."
#define S8_MONO_REFUSED(hz) "a sample rate of " hz " Hz cannot be converted to the 22050 Hz output (87 to 5644799 Hz)."
#define FLAC_FORMAT_REFUSED(chans, s, bits) \
    "FLAC with " #chans " channel" s " of " #bits "-bit samples cannot be played (the mixer plays 16-bit stereo only)."
// The files are headers alone: the rate passes, the frames are missing.
#define NO_FLAC_FRAMES "the FLAC file has no audio frames."
#define U8_MONO_REFUSED(hz) "a sample rate of " hz " Hz cannot be converted to the 22050 Hz output (173 to 2822399 Hz)."

TEST_F(SoundFile, EachFormatStatingARateIsCheckedAgainstTheOutput)
{
    // SDL 1.2 cuts an error argument at 128 bytes: the whole reason must come through.
    static const std::string long_name = std::string(150, 'n') + ".wav";
    static const row_t rows[] = {
        // WAV
        {"tone.wav", wav(22050, 2), LOADS, LOADS},
        {"mono8.wav", wav(11025, 1, 8), LOADS, LOADS},
        {"four.wav", wav(44100, 4), LOADS, LOADS},
        {"lowest.wav", wav(1000, 1, 8), LOADS, LOADS},
        {"highest.wav", wav(176400, 6, 8), LOADS, LOADS},
        {"zero.wav", wav(0, 1), ONE_STEP_REFUSED("0"), ONE_STEP_REFUSED("0")},
        {"boom.wav", wav(1, 1), ONE_STEP_REFUSED("1"), ONE_STEP_REFUSED("1")},
        {"ten.wav", wav(10, 2), RATE_REFUSED("10"), RATE_REFUSED("10")},
        {"studio.wav", wav(192000, 2), LOADS, LOADS},
        {"studiomono.wav", wav(192000, 1), LOADS, LOADS},
        {"below.wav", wav(21, 2), RATE_REFUSED("21"), RATE_REFUSED("21")},
        {"above.wav", wav(22579200, 2), RATE_REFUSED("22579200"), RATE_REFUSED("22579200")},
        {"huge.wav", wav(4294967295u, 2), RATE_REFUSED("4294967295"), RATE_REFUSED("4294967295")},
        {"nochannels.wav", wav(22050, 0), "WAV with 0 channels cannot be played (1 to 8).",
         "WAV with 0 channels cannot be played (1 to 8)."},
        {"eight.wav", wav(22050, 8), LOADS, LOADS},
        {"nine.wav", wav(22050, 9), "WAV with 9 channels cannot be played (1 to 8).",
         "WAV with 9 channels cannot be played (1 to 8)."},
        // SDL converts no three channels, at the output's own rate neither.
        {"three.wav", wav(22050, 3), "WAV with 3 channels cannot be converted to the 2-channel output.",
         "WAV with 3 channels cannot be converted to the 2-channel output."},
        {"three44.wav", wav(44100, 3), "WAV with 3 channels cannot be converted to the 2-channel output.",
         "WAV with 3 channels cannot be converted to the 2-channel output."},
        // Only LIST and fact may come before `fmt `: the mixer's WAV music frees any other twice.
        {"junkfirst.wav", riff(chunk_le("JUNK", std::string(28, '\0')) + wav_fmt(44100, 2) + chunk_le("data", pcm(400, 2, 16))),
         "the WAV chunk `JUNK` comes before `fmt `.", "the WAV chunk `JUNK` comes before `fmt `."},
        {"bextfirst.wav", riff(chunk_le("LIST", "INFO") + chunk_le("bext", std::string(602, 'b')) + wav_fmt(22050, 1, 8) + chunk_le("data", pcm(400, 1, 8))),
         "the WAV chunk `bext` comes before `fmt `.", "the WAV chunk `bext` comes before `fmt `."},
        {"listfirst.wav", riff(chunk_le("LIST", "INFO") + chunk_le("fact", "\x90\x01\0\0") + wav_fmt(44100, 2) + chunk_le("data", pcm(400, 2, 16))),
         LOADS, LOADS},
        {"junkafter.wav", riff(wav_fmt(44100, 2) + chunk_le("JUNK", std::string(28, '\0')) + chunk_le("data", pcm(400, 2, 16))),
         LOADS, LOADS},
        // SDL's loader and the mixer's music reader skip no pad byte: past an
        // odd chunk the loader misreads, the music reader seeks for ever.
        {"oddjunk.wav", riff(wav_fmt(22050, 2) + chunk_le("JUNK", "abc") + chunk_le("data", pcm(400, 2, 16))),
         "the WAV chunk `JUNK` has an odd size (3 bytes): SDL's WAV loader does not skip its pad byte and misreads the chunks after it.",
         "the WAV chunk `JUNK` has an odd size (3 bytes): SDL_mixer's WAV music reader does not skip its pad byte and never finds the `data` chunk."},
        {"oddlist.wav", riff(chunk_le("LIST", "INFOx") + wav_fmt(22050, 2) + chunk_le("data", pcm(400, 2, 16))),
         "the WAV chunk `LIST` has an odd size (5 bytes): SDL's WAV loader does not skip its pad byte and misreads the chunks after it.",
         "the WAV chunk `LIST` has an odd size (5 bytes): SDL_mixer's WAV music reader does not skip its pad byte and never finds the `data` chunk."},
        {"oddbyte.wav", riff(wav_fmt(22050, 1) + chunk_le("JUNK", "a") + chunk_le("data", pcm(400, 1, 16))),
         "the WAV chunk `JUNK` has an odd size (1 byte): SDL's WAV loader does not skip its pad byte and misreads the chunks after it.",
         "the WAV chunk `JUNK` has an odd size (1 byte): SDL_mixer's WAV music reader does not skip its pad byte and never finds the `data` chunk."},
        // Odd data, and an odd chunk after it: neither reader looks further.
        {"odddata.wav", riff(wav_fmt(22050, 1, 8) + chunk_le("data", pcm(401, 1, 8)) + chunk_le("JUNK", "abc")), LOADS, LOADS},
        // ADPCM: the decoders divide by the block align and allocate for the
        // samples per block before decoding. WAV music reads PCM only.
        {"ima.wav", adpcm(0x11, 1, 256, 505, 4), LOADS, MIXER},
        {"imastereo.wav", adpcm(0x11, 2, 512, 505, 4), LOADS, MIXER},
        {"ms.wav", adpcm(2, 1, 256, 500, 4), LOADS, MIXER},
        {"imaalign0.wav", adpcm(0x11, 1, 0, 505, 4), "the ADPCM WAV has a block align of 0.",
         "the ADPCM WAV has a block align of 0."},
        {"msalign0.wav", adpcm(2, 1, 0, 500, 4), "the ADPCM WAV has a block align of 0.",
         "the ADPCM WAV has a block align of 0."},
        {"imablock.wav", adpcm(0x11, 1, 256, 65535, 4),
         "the ADPCM WAV's 65535 samples per block do not fit its block align of 256 bytes.",
         "the ADPCM WAV's 65535 samples per block do not fit its block align of 256 bytes."},
        {"msblock.wav", adpcm(2, 1, 256, 502, 4),
         "the ADPCM WAV's 502 samples per block do not fit its block align of 256 bytes.",
         "the ADPCM WAV's 502 samples per block do not fit its block align of 256 bytes."},
        {"adpcm4.wav", wav(22050, 4, 4, 0x11), "WAV with 4 channels cannot be played (1 to 2).",
         "WAV with 4 channels cannot be played (1 to 2)."},
        {"fmtpast.wav", riff("fmt " + std::string("\xFF\xFF\xFF\x7F", 4) + wav_fmt(22050, 2)),
         "the WAV chunk `fmt ` runs past the end of the file.",
         "the WAV chunk `fmt ` runs past the end of the file."},
        {"listpast.wav", riff(std::string("LIST\x00\x00\x01\x00", 8) + wav_fmt(22050, 2)),
         "the WAV chunk `LIST` runs past the end of the file.",
         "the WAV chunk `LIST` runs past the end of the file."},
        {"datapast.wav", riff(wav_fmt(22050, 2) + "data" + std::string("\x00\x00\x10\x00", 4) + pcm(4, 2, 16)),
         "the WAV chunk `data` runs past the end of the file.",
         "the WAV chunk `data` runs past the end of the file."},
        {"nofmt.wav", riff(chunk_le("data", pcm(4, 2, 16))), "the WAV chunk `data` comes before `fmt `.",
         "the WAV chunk `data` comes before `fmt `."},
        {"listonly.wav", riff(chunk_le("LIST", "INFO")), "the WAV file has no `fmt ` chunk.",
         "the WAV file has no `fmt ` chunk."},
        // AIFF and 8SVX
        {"tone.aiff", aiff(extended_of(22050), 2), LOADS, LOADS},
        {"one.aiff", aiff(extended_of(1), 2), ONE_STEP_REFUSED("1"), ONE_STEP_REFUSED("1")},
        {"negative.aiff", aiff(extended(0x8000 | (16383 + 14), uint64_t{22050} << 49), 2),
         ONE_STEP_REFUSED("0"), ONE_STEP_REFUSED("0")},
        // The mixer reads rates from 2^30 on as fixed values.
        {"vast.aiff", aiff(extended(0x7FFF, 1ull << 63), 2), ONE_STEP_REFUSED("67108864"), ONE_STEP_REFUSED("67108864")},
        {"nochannels.aiff", aiff(extended_of(22050), 0), "AIFF with 0 channels cannot be played (1 to 8).",
         "AIFF with 0 channels cannot be played (1 to 8)."},
        // The sound loader allocates the frames COMM states before reading
        // them and refuses a short read; music streamed up to where they
        // would end, mixing what it could not read for ever.
        {"vastcount.aiff", aiff(extended_of(44100), 2, 0x3FFFFF00), "the AIFF's 1073741568 frames run past the end of the file.",
         "the AIFF's 1073741568 frames run past the end of the file."},
        {"overcount.aiff", aiff(extended_of(44100), 2, 401), "the AIFF's 401 frames run past the end of the file.",
         "the AIFF's 401 frames run past the end of the file."},
        {"cut1.aiff", aiff(extended_of(22050), 2).substr(0, aiff(extended_of(22050), 2).size() - 1),
         "the AIFF's 400 frames run past the end of the file.", "the AIFF's 400 frames run past the end of the file."},
        {"cut64.aiff", aiff(extended_of(22050), 1).substr(0, aiff(extended_of(22050), 1).size() - 64),
         "the AIFF's 400 frames run past the end of the file.", "the AIFF's 400 frames run past the end of the file."},
        {"cutoffset.aiff", aiff(extended_of(22050), 1).substr(0, 12 + 26 + 8 + 5),
         "the AIFF chunk `SSND` ends inside its offset and block size.",
         "the AIFF chunk `SSND` ends inside its offset and block size."},
        // The sound loader skips the pad byte of an odd chunk, the music
        // reader does not; both stop at an empty chunk.
        {"oddname.aiff", chunk_be("FORM", "AIFF" + chunk_be("NAME", "abc") + aiff(extended_of(22050), 2).substr(12)), LOADS,
         "the AIFF chunk `NAME` has an odd size (3 bytes): SDL_mixer's AIFF music reader does not skip its pad byte and misreads the chunks after it."},
        {"oddlast.aiff", aiff(extended_of(22050), 2) + chunk_be("ANNO", "abc"), LOADS, LOADS},
        {"emptyname.aiff", chunk_be("FORM", "AIFF" + chunk_be("NAME", "") + aiff(extended_of(22050), 2).substr(12)),
         "the AIFF chunk `NAME` is empty, and the mixer's AIFF reader stops at it.",
         "the AIFF chunk `NAME` is empty, and the mixer's AIFF reader stops at it."},
        {"studio.aiff", aiff(extended_of(192000), 2), LOADS, LOADS},
        // Both readers seek to the next chunk by an int: a size that takes
        // it past 2 GiB wraps (the sound loader adds the pad byte first).
        {"junkback.aiff", aiff_with_junk(0xFFFFFFF8),
         "the AIFF chunk `JUNK` at byte 38 has a size of 4294967288 bytes, which SDL_mixer's AIFF sound loader takes "
         "for a step back to byte 38 (it seeks by an int): it reads the chunks there again, for ever once it is back on one.",
         "the AIFF chunk `JUNK` at byte 38 has a size of 4294967288 bytes, which SDL_mixer's AIFF music reader takes "
         "for a step back to byte 38 (it seeks by an int): it reads the chunks there again, for ever once it is back on one."},
        {"junkfar.aiff", aiff_with_junk(0x80000000),
         "the AIFF chunk `JUNK` at byte 38 has a size of 2147483648 bytes, past where SDL_mixer's AIFF sound loader can "
         "seek (by an int): it reads the chunk's contents as chunks.",
         "SDL_mixer cannot load it: Bad AIFF file (no SSND chunk)."},
        {"junkedge.aiff", aiff_with_junk(0x7FFFFFFF - 46),
         "the AIFF chunk `JUNK` at byte 38 has a size of 2147483601 bytes, past where SDL_mixer's AIFF sound loader can "
         "seek (by an int): it reads the chunk's contents as chunks.",
         "the AIFF chunk `JUNK` has an odd size (2147483601 bytes): SDL_mixer's AIFF music reader does not skip its "
         "pad byte and misreads the chunks after it."},
        {"junkodd.aiff", aiff_with_junk(0xFFFFFFFF),
         "the AIFF chunk `JUNK` at byte 38 has a size of 4294967295 bytes, past where SDL_mixer's AIFF sound loader can "
         "seek (by an int): it reads the chunk's contents as chunks.",
         "the AIFF chunk `JUNK` has an odd size (4294967295 bytes): SDL_mixer's AIFF music reader does not skip its "
         "pad byte and misreads the chunks after it."},
        // The sound loader reads past the end without end (music: no SSND).
        {"nossnd.aiff", aiff(extended_of(22050), 2).substr(0, 38),
         "the AIFF file ends before its `SSND` chunk: SDL_mixer's AIFF sound loader looks for it past the end for ever.",
         "SDL_mixer cannot load it: Bad AIFF file (no SSND chunk)."},
        {"junkpast.aiff", aiff_with_junk(1000, std::string(10, 'j')).substr(0, 38 + 18),
         "the AIFF file ends before its `SSND` chunk: SDL_mixer's AIFF sound loader looks for it past the end for ever.",
         MIXER},
        {"ssndfirst.aiff", chunk_be("FORM", "AIFF" + aiff(extended_of(22050), 2).substr(38)),
         "the AIFF file ends before its `COMM` chunk: SDL_mixer's AIFF sound loader looks for it past the end for ever.",
         "the AIFF file has no `COMM` chunk."},
        {"junkbig.aiff", aiff_with_junk(1 << 20, std::string(1 << 20, 'j')), LOADS, LOADS},
        // Neither seeks past the chunk that completes COMM and SSND.
        {"annohuge.aiff", aiff(extended_of(22050), 2) + "ANNO\xFF\xFF\xFF\xF8", LOADS, LOADS},
        // The mixer's own refusals name the file too.
        {"bits24.aiff", aiff(extended_of(22050), 2, 200).replace(27, 1, 1, '\x18'),
         "SDL_mixer cannot load it: Unsupported AIFF samplesize.",
         "SDL_mixer cannot load it: Unknown samplesize in data format."},
        {"zero.8svx", svx(0), S8_MONO_REFUSED("0"), S8_MONO_REFUSED("0")},
        {"tone.8svx", svx(8000), LOADS, MIXER},
        // The sound loader would allocate the 4 GiB first.
        {"hugebody.8svx", svx(8000, 0xFFFFFFF0u), "the 8SVX chunk `BODY` runs past the end of the file.", MIXER},
        // Ogg: the fixture, headers alone, and the fuzzer's seed damaged
        {"tone.ogg", read_fixture("tone-2s.ogg"), LOADS, LOADS},
        {"seed.ogg", seed(), LOADS, LOADS},
        {"one.ogg", ogg(1, 2), RATE_REFUSED("1"), RATE_REFUSED("1")},
        {"nochannels.ogg", ogg(22050, 0), "Ogg Vorbis with 0 channels cannot be played (1 to 8).",
         "Ogg Vorbis with 0 channels cannot be played (1 to 8)."},
        // libogg skips bytes that hold no page, as an ID3v1 tag appended.
        {"tagged.ogg", seed() + "TAG" + std::string(125, 'x'), LOADS, LOADS},
        {"taggedpage.ogg", seed() + "TAG" + std::string(125, 'x') + "OggS", "the Ogg page at byte 2486 is cut short.",
         "the Ogg page at byte 2486 is cut short."},
        {"cuttagged.ogg", seed_cut(100) + "TAG" + std::string(125, 'x'), "the Vorbis setup header is cut short.",
         "the Vorbis setup header is cut short."},
        {"opus.ogg", ogg(1, 0, "OpusHead"), MIXER, MIXER},
        // The music decoder finds its first page past other bytes; sounds need it first.
        {"prefixed.ogg", std::string(10, '\0') + seed(), MIXER, LOADS},
        {"prefixedcut.ogg", std::string(10, '\0') + seed_cut(100), MIXER, "the Vorbis setup header is cut short."},
        {"short.ogg", ogg(1, 2).substr(0, 40), "the Ogg page at byte 0 is cut short.",
         "the Ogg page at byte 0 is cut short."},
        {"nocomment.ogg", ogg(44100, 2), "the Vorbis comment header is missing or cut short.",
         "the Vorbis comment header is missing or cut short."},
        {"nosetup.ogg", seed_cut(0, true), "the Vorbis setup header is missing or cut short.",
         "the Vorbis setup header is missing or cut short."},
        {"cutsetup.ogg", seed_cut(100), "the Vorbis setup header is cut short.",
         "the Vorbis setup header is cut short."},
        {"checksum.ogg", seed_with_bits(2057 + 24, 16, 0, false),
         "the Ogg page at byte 58 is damaged (a wrong checksum).",
         "the Ogg page at byte 58 is damaged (a wrong checksum)."},
        // Book 5, the residue's classification book: the decoder divides by its dimension.
        {"dimension0.ogg", seed_with_bits(2057 + 24, 16, 0),
         "the Vorbis setup header is damaged (a codebook of dimension 0).",
         "the Vorbis setup header is damaged (a codebook of dimension 0)."},
        // Book 1 has codeword lengths 1, 3, 2, 3 (5 bits each, less one, from
        // bit 1424). libvorbis refuses the tree only once music plays, then
        // decodes with the book emptied: the same division by 0.
        {"overfull.ogg", seed_with_bits(1429, 5, 1),
         "the Vorbis setup header is damaged (a codebook with an over-full Huffman tree).",
         "the Vorbis setup header is damaged (a codebook with an over-full Huffman tree)."},
        {"incomplete.ogg", seed_with_bits(1424, 5, 1),
         "the Vorbis setup header is damaged (a codebook with an incomplete Huffman tree).",
         "the Vorbis setup header is damaged (a codebook with an incomplete Huffman tree)."},
        // Chained: libvorbisfile plays every link, so each is checked.
        {"chained.ogg", chained(), LOADS, LOADS},
        {"overfull2.ogg", chained(seed_with_bits(1429, 5, 1)),
         "the Vorbis setup header of link 2 is damaged (a codebook with an over-full Huffman tree).",
         "the Vorbis setup header of link 2 is damaged (a codebook with an over-full Huffman tree)."},
        {"one2.ogg", chained(ogg(1, 2)), RATE_REFUSED("1"), RATE_REFUSED("1")},
        {"nocomment2.ogg", chained(ogg(44100, 2)), "the Vorbis comment header of link 2 is missing or cut short.",
         "the Vorbis comment header of link 2 is missing or cut short."},
        // Every page is walked: one cut short or not where the last one ends hides what follows.
        {"cutaudio.ogg", chained().substr(0, chained().size() - 10), "the Ogg page at byte 5228 is cut short.",
         "the Ogg page at byte 5228 is cut short."},
        {"junk.ogg", seed() + "junk" + chained().substr(seed_size),
         "the Ogg page at byte 2486 is damaged (no `OggS`).",
         "the Ogg page at byte 2486 is damaged (no `OggS`)."},
        // FLAC: headers alone
        {"header.flac", flac(44100, 2), NO_FLAC_FRAMES, NO_FLAC_FRAMES},
        {"zero.flac", flac(0, 2), RATE_REFUSED("0"), RATE_REFUSED("0")},
        // libFLAC finds the stream past other bytes; the sound loader needs it first.
        {"prefixed.flac", std::string(10, '\0') + flac(0, 2), MIXER, RATE_REFUSED("0")},
        {"nostream.flac", std::string(10, '\0') + "\xFF\xF8" + flac(44100, 2), MIXER,
         "the FLAC file has no stream information before its frames."},
        {"one.flac", flac(1, 2), RATE_REFUSED("1"), RATE_REFUSED("1")},
        // The mixer's sound loader refuses any other FLAC, its player plays
        // it as silence: three channels would also not convert to this rate.
        {"mono.flac", flac(22050, 1), FLAC_FORMAT_REFUSED(1, "", 16), FLAC_FORMAT_REFUSED(1, "", 16)},
        {"three.flac", flac(44100, 3), FLAC_FORMAT_REFUSED(3, "s", 16), FLAC_FORMAT_REFUSED(3, "s", 16)},
        {"eight.flac", flac(44100, 8), FLAC_FORMAT_REFUSED(8, "s", 16), FLAC_FORMAT_REFUSED(8, "s", 16)},
        {"deep.flac", flac(44100, 2, 400, 24), FLAC_FORMAT_REFUSED(2, "s", 24), FLAC_FORMAT_REFUSED(2, "s", 24)},
        {"narrow.flac", flac(44100, 2, 400, 8), FLAC_FORMAT_REFUSED(2, "s", 8), FLAC_FORMAT_REFUSED(2, "s", 8)},
        {"unknownlength.flac", flac(44100, 2, 0), "FLAC that does not state its length cannot be played (the mixer needs it).",
         "FLAC that does not state its length cannot be played (the mixer needs it)."},
        // The sound loader's buffer holds the stated samples' bytes in 32 bits.
        {"wrapping.flac", flac(44100, 2, 0x40000000), "the FLAC's 1073741824 samples are too many to load as a sound.", NO_FLAC_FRAMES},
        {"largest.flac", flac(44100, 2, 0x3FFFFFFF), NO_FLAC_FRAMES, NO_FLAC_FRAMES},
        {"bare.flac", "fLaC", "the FLAC stream information is missing or cut short.",
         "the FLAC stream information is missing or cut short."},
        // VOC: a sound format only (as music it goes to MikMod, which refuses it)
        {"tone.voc", voc(165), LOADS, MIXER}, // 10989 Hz
        {"fast.voc", voc(240), LOADS, MIXER}, // 62500 Hz: two halvings
        // The mixer keeps a time constant's rate in 16 bits.
        {"faster.voc", voc(241), "the VOC's time constant 241 is 66666 Hz, past the 65535 Hz SDL_mixer's VOC reader keeps.",
         MIXER},
        {"fastest.voc", voc9(2822400, 1), U8_MONO_REFUSED("2822400"), MIXER},
        {"one.voc", voc9(1, 1), U8_MONO_REFUSED("1"), MIXER},
        {"nochannels.voc", voc9(22050, 0), "VOC with 0 channels cannot be played (1 to 8).", MIXER},
        {"stereo8.voc", voc8(true), LOADS, MIXER},
        {long_name.c_str(), wav(1, 1), ONE_STEP_REFUSED("1"), ONE_STEP_REFUSED("1")},
        // Others pass unchecked to the mixer.
        {"text.wav", "hello, not a sound", MIXER, MIXER},
        {"empty.ogg", "", MIXER, MIXER},
    };
    run(22050, 2, rows, sizeof rows / sizeof rows[0]);
}

// A file converts while SDL's converter needs at most nine filters: each
// format step (sign, size, byte order) and channel step takes one from the
// doublings or halvings of the rate left. Rows at both edges, for a few
// outputs and sources; the studio rates load at each.
#define EDGE(hz, out, lo, hi) "a sample rate of " #hz " Hz cannot be converted to the " #out " Hz output (" #lo " to " #hi " Hz)."

TEST_F(SoundFile, TheRateRangeFollowsTheConverter)
{
    static const row_t mono_8000[] = {
        // 8-bit six channels: sign, size, six to two, two to one; five rate steps.
        {"low.wav", wav(127, 6, 8), LOADS, LOADS},
        {"high.wav", wav(511999, 6, 8), LOADS, LOADS},
        {"below.wav", wav(126, 6, 8), EDGE(126, 8000, 127, 511999), EDGE(126, 8000, 127, 511999)},
        {"above.wav", wav(512000, 6, 8), EDGE(512000, 8000, 127, 511999), EDGE(512000, 8000, 127, 511999)},
        {"low16.wav", wav(8, 1), LOADS, LOADS},
        {"below16.wav", wav(7, 1), EDGE(7, 8000, 8, 8191999), EDGE(7, 8000, 8, 8191999)},
        {"studio.wav", wav(192000, 2), LOADS, LOADS},
        {"studio.aiff", aiff(extended_of(176400), 2), LOADS, LOADS},
    };
    run(8000, 1, mono_8000, sizeof mono_8000 / sizeof mono_8000[0]);
    static const row_t mono_192000[] = {
        {"low.wav", wav(3002, 6, 8), LOADS, LOADS},
        {"below.wav", wav(3001, 6, 8), EDGE(3001, 192000, 3002, 12287999), EDGE(3001, 192000, 3002, 12287999)},
        {"high.wav", wav(12287999, 6, 8), LOADS, LOADS},
        {"above.wav", wav(12288000, 6, 8), EDGE(12288000, 192000, 3002, 12287999),
         EDGE(12288000, 192000, 3002, 12287999)},
        {"low16.wav", wav(376, 2), LOADS, LOADS},
        {"below16.wav", wav(375, 2), EDGE(375, 192000, 376, 98303999), EDGE(375, 192000, 376, 98303999)},
        {"studio.wav", wav(44100, 2), LOADS, LOADS},
        {"studio8.wav", wav(88200, 1, 8), LOADS, LOADS},
    };
    run(192000, 1, mono_192000, sizeof mono_192000 / sizeof mono_192000[0]);
    static const row_t stereo_44100[] = {
        {"low.wav", wav(44, 2), LOADS, LOADS},
        {"below.wav", wav(43, 2), EDGE(43, 44100, 44, 45158399), EDGE(43, 44100, 44, 45158399)},
        // Big-endian 16-bit mono: byte order and mono to stereo.
        {"low.aiff", aiff(extended_of(173), 1), LOADS, LOADS},
        {"below.aiff", aiff(extended_of(172), 1), EDGE(172, 44100, 173, 11289599), EDGE(172, 44100, 173, 11289599)},
        {"above.aiff", aiff(extended_of(11289600), 1), EDGE(11289600, 44100, 173, 11289599),
         EDGE(11289600, 44100, 173, 11289599)},
        {"studio48.wav", wav(48000, 2), LOADS, LOADS},
        {"studio96.wav", wav(96000, 1), LOADS, LOADS},
        {"studio192.wav", wav(192000, 2), LOADS, LOADS},
        {"studio192.ogg", ogg(192000, 2), "the Vorbis comment header is missing or cut short.",
         "the Vorbis comment header is missing or cut short."},
        {"studio192.flac", flac(192000, 2), NO_FLAC_FRAMES, NO_FLAC_FRAMES},
    };
    run(44100, 2, stereo_44100, sizeof stereo_44100 / sizeof stereo_44100[0]);
}

// SDL 1.2 halves 2, 4, 6 and 8 channels to the output's one or two and
// doubles one to two; 3, 5 and 7 it leaves as they are, and the output then
// plays them garbled, at any rate.
#define CHANNELS_REFUSED(format, n, out) format " with " #n " channels cannot be converted to the " #out "-channel output."
#define NO_COMMENT "the Vorbis comment header is missing or cut short."

TEST_F(SoundFile, OnlyChannelCountsSdlConvertsPlay)
{
    static const row_t stereo[] = {
        {"three.ogg", ogg(44100, 3), CHANNELS_REFUSED("Ogg Vorbis", 3, 2), CHANNELS_REFUSED("Ogg Vorbis", 3, 2)},
        {"five.ogg", ogg(44100, 5), CHANNELS_REFUSED("Ogg Vorbis", 5, 2), CHANNELS_REFUSED("Ogg Vorbis", 5, 2)},
        {"seven.ogg", ogg(48000, 7), CHANNELS_REFUSED("Ogg Vorbis", 7, 2), CHANNELS_REFUSED("Ogg Vorbis", 7, 2)},
        {"seven11.ogg", ogg(11025, 7), CHANNELS_REFUSED("Ogg Vorbis", 7, 2), CHANNELS_REFUSED("Ogg Vorbis", 7, 2)},
        {"three2.ogg", chained(ogg(44100, 3)), CHANNELS_REFUSED("Ogg Vorbis link 2", 3, 2),
         CHANNELS_REFUSED("Ogg Vorbis link 2", 3, 2)},
        {"one.ogg", ogg(44100, 1), NO_COMMENT, NO_COMMENT},
        {"four.ogg", ogg(44100, 4), NO_COMMENT, NO_COMMENT},
        {"six.ogg", ogg(22050, 6), NO_COMMENT, NO_COMMENT},
        {"eight.ogg", ogg(48000, 8), NO_COMMENT, NO_COMMENT},
        {"five.wav", wav(44100, 5), CHANNELS_REFUSED("WAV", 5, 2), CHANNELS_REFUSED("WAV", 5, 2)},
        {"seven.aiff", aiff(extended_of(44100), 7), CHANNELS_REFUSED("AIFF", 7, 2), CHANNELS_REFUSED("AIFF", 7, 2)},
        {"six.wav", wav(44100, 6), LOADS, LOADS},
    };
    run(44100, 2, stereo, sizeof stereo / sizeof stereo[0]);
    static const row_t mono[] = {
        {"three.ogg", ogg(22050, 3), CHANNELS_REFUSED("Ogg Vorbis", 3, 1), CHANNELS_REFUSED("Ogg Vorbis", 3, 1)},
        {"five.wav", wav(22050, 5), CHANNELS_REFUSED("WAV", 5, 1), CHANNELS_REFUSED("WAV", 5, 1)},
        {"two.ogg", ogg(22050, 2), NO_COMMENT, NO_COMMENT},
        {"eight.wav", wav(44100, 8), LOADS, LOADS},
    };
    run(22050, 1, mono, sizeof mono / sizeof mono[0]);
}

// Frames of MPEG 2.5 layer III at 8000 Hz, 32 kbit/s, of zero bytes (silence).
std::string mp3_8k(bool stereo, int n = 40)
{
    std::string frame(288, '\0');
    frame.replace(0, 4, std::string("\xFF\xE3\x48", 3) + (stereo ? '\0' : '\xC0'));
    std::string out;
    for (int i = 0; i < n; i++)
        out += frame;
    return out;
}

// The player converts each frame in its 8192-byte buffer: stereo halves to
// mono before the rate doubles twice to 48000 Hz (4608 bytes), a third
// doubling to 64000 Hz would overrun it.
TEST_F(SoundFile, StereoMp3HalvedToMonoFitsThePlayersBuffer)
{
    static const row_t mono_48000[] = {
        {"stereo8k.mp3", mp3_8k(true), MIXER, LOADS},
        {"mono8k.mp3", mp3_8k(false), MIXER, LOADS},
    };
    run(48000, 1, mono_48000, sizeof mono_48000 / sizeof mono_48000[0]);
    static const row_t mono_64000[] = {
        {"stereo8k.mp3", mp3_8k(true), MIXER,
         "MP3 frames of 8000 Hz stereo cannot be converted to the 64000 Hz mono output (they overrun the player's buffer)."},
    };
    run(64000, 1, mono_64000, sizeof mono_64000 / sizeof mono_64000[0]);
}

// An 8SVX whose COMM (6 channels of 16 bits at 22050 Hz), before or after
// its VHDR, the sound loader reads as an AIFF's: the last one read wins.
// Its BODY of 201 bytes is the length in frames; the frames' bytes follow.
std::string svx_comm(bool after_vhdr)
{
    std::string comm;
    put_be(comm, 6, 2);
    put_be(comm, 0, 4);
    put_be(comm, 16, 2);
    comm += extended_of(22050);
    std::string file = svx(8000).substr(12);
    std::string vhdr = file.substr(0, file.find("BODY"));
    std::string body = chunk_be("BODY", pcm(201, 1, 8)) + chunk_be("JUNK", pcm(201, 11, 8));
    return chunk_be("FORM", "8SVX" + (after_vhdr ? vhdr + chunk_be("COMM", comm) : chunk_be("COMM", comm) + vhdr) + body);
}

#define FRAMES_OVERRUN(format, frame, chans, bits, bytes, kept, alloc) \
    "the " format "'s " #frame "-byte frames (" #chans " channels of " #bits "-bit samples) overrun SDL_mixer's " \
    "sound loader: it rounds the " #bytes " bytes down to " #kept " by a mask that only fits frames of 1, 2, 4 or 8 " \
    "bytes, allocates " #alloc " for the conversion and copies all " #bytes " in."

// Mix_LoadWAV_RW masks a sound's length with its frame size less one and
// copies it all into the masked length times the converter's growth: 3, 5,
// 6 and 7 channels make frames the mask does not fit, and of those only six
// convert. The AIFF loader alone leaves such a length for it (SDL's WAV
// loader and the mixer's others mask first).
TEST_F(SoundFile, SixChannelAiffFramesTheMixersMaskCutsAreRefused)
{
    static const row_t stereo_22050[] = {
        // 1001 frames: 12012 bytes, bit 3 cut; 1003 and 1004 keep it.
        {"six1001.aiff", aiff_frames(22050, 6, 16, 1001), FRAMES_OVERRUN("AIFF", 12, 6, 16, 12012, 12004, 12004), LOADS},
        {"six1002.aiff", aiff_frames(44100, 6, 16, 1002), FRAMES_OVERRUN("AIFF", 12, 6, 16, 12024, 12016, 12016), LOADS},
        {"six1003.aiff", aiff_frames(22050, 6, 16, 1003), LOADS, LOADS},
        {"six1004.aiff", aiff_frames(22050, 6, 16, 1004), LOADS, LOADS},
        // Doubled to the output's rate, the buffer grows enough; from one
        // frame of 6 bytes, masked to 2, it does not.
        {"six1001half.aiff", aiff_frames(11025, 6, 16, 1001), LOADS, LOADS},
        {"six8bit.aiff", aiff_frames(22050, 6, 8, 1001), LOADS, LOADS},
        {"six8bit1.aiff", aiff_frames(22050, 6, 8, 1), FRAMES_OVERRUN("AIFF", 6, 6, 8, 6, 2, 4), LOADS},
        {"eight1001.aiff", aiff_frames(22050, 8, 16, 1001), LOADS, LOADS},
        {"six1001.wav", riff(wav_fmt(22050, 6) + chunk_le("data", pcm(1001, 6, 16))), LOADS, LOADS},
        {"commlast.8svx", svx_comm(true), FRAMES_OVERRUN("8SVX", 12, 6, 16, 2412, 2404, 2404), MIXER},
        {"commfirst.8svx", svx_comm(false), LOADS, MIXER},
    };
    run(22050, 2, stereo_22050, sizeof stereo_22050 / sizeof stereo_22050[0]);
    static const row_t mono_44100[] = {
        {"six1001.aiff", aiff_frames(44100, 6, 16, 1001), FRAMES_OVERRUN("AIFF", 12, 6, 16, 12012, 12004, 12004), LOADS},
        {"six201.aiff", aiff_frames(22050, 6, 16, 201), LOADS, LOADS},
    };
    run(44100, 1, mono_44100, sizeof mono_44100 / sizeof mono_44100[0]);
}

// SDL_mixer's VOC loader reads a block header, takes its bytes, and grows
// its buffer by the next block it reads; one it fetches itself after an
// empty block or the terminator it writes past the end. A silence block's
// length is rescaled by the rate code before it.
TEST_F(SoundFile, VocBlocksAreFollowedAsTheMixerReadsThem)
{
    auto head = voc_header();
    auto tone = voc_block(1, "\xA5" + std::string(1, '\0') + pcm(400, 1, 8));
    auto hz = [](uint32_t rate, unsigned bits, const std::string &data, size_t cut = 0) {
        std::string b;
        put_le(b, rate, 4);
        b.push_back(static_cast<char>(bits));
        b.push_back(1);
        put_le(b, bits == 16 ? 4 : 0, 2);
        put_le(b, 0, 4);
        std::string block = voc_block(9, b + data);
        std::string stated;
        put_le(stated, b.size() + data.size() - cut, 3);
        return block.replace(1, 3, stated);
    };
    auto extended = [](unsigned tc, bool stereo) {
        std::string b;
        put_le(b, tc, 2);
        b.push_back(0);
        b.push_back(stereo ? 1 : 0);
        return voc_block(8, b);
    };
    const std::string end(1, '\0');
    static const row_t rows[] = {
        // A silence block at its own time constant is rescaled by the one before.
        {"silence.voc", head + tone + voc_silence(200, 0xA5) + voc_silence(200, 200) + end, LOADS, MIXER},
        {"silence256hz.voc", head + hz(256, 8, pcm(400, 1, 8)) + voc_silence(100, 200) + end,
         "the VOC silence block (type 3) at byte 442 follows a rate in Hz of 256 (type 9), and SDL_mixer's VOC "
         "loader rescales the silence by 256 less that rate: a division by zero.",
         MIXER},
        {"silencetc256.voc", head + extended(256, true) + tone + voc_silence(100, 200) + end,
         "the VOC silence block (type 3) at byte 440 follows a time constant of 256 (type 8), and SDL_mixer's VOC "
         "loader rescales the silence by 256 less that rate: a division by zero.",
         MIXER},
        {"only256hz.voc", head + hz(256, 8, pcm(400, 1, 8)) + end, LOADS, MIXER},
        // The rate of an extended block is divided by the channels so far:
        // none before the first sound block, one after a mono one.
        {"mono8.voc", head + extended(0xF000, false) + tone + end,
         "the VOC's mono extended block (type 8) at byte 26 comes while SDL_mixer's VOC loader's channel count is "
         "still 0, and it divides the block's rate by that count.",
         MIXER},
        {"mono8second.voc", head + tone + extended(0xA5, false) + tone + end, LOADS, MIXER},
        // After the terminator it reads one block more, and after an empty one.
        {"afterend.voc", head + tone + end + tone + end,
         "the VOC block of type 1 at byte 433 follows the terminator (type 0), and SDL_mixer's VOC loader writes its "
         "400 bytes past the end of its buffer.",
         MIXER},
        {"endend.voc", head + tone + end + end, LOADS, MIXER},
        {"empty.voc", head + voc_block(1, "\xA5" + std::string(1, '\0')) + tone + end,
         "the VOC block of type 1 at byte 32 follows an empty block of type 1, and SDL_mixer's VOC loader writes its "
         "400 bytes past the end of its buffer.",
         MIXER},
        // Data past the end of the file is never written, but played.
        {"cut.voc", head + tone.substr(0, tone.size() - 50),
         "the VOC block of type 1 at byte 26 runs past the end of the file, and SDL_mixer's VOC loader plays the "
         "rest of its buffer unwritten.",
         MIXER},
        {"shortblock.voc", head + voc_block(1, "\xA5" + std::string(1, '\0') + pcm(100, 1, 8)).replace(1, 3, std::string("\x01\0\0", 3)) + end,
         "the VOC block of type 1 at byte 26 states a length shorter than its own header, which SDL_mixer's VOC "
         "loader takes for about 4 GiB.",
         MIXER},
        // Without a sound block first it reads its format from memory it never set.
        {"silencefirst.voc", head + voc_silence(100, 0xA5) + tone + end,
         "the first VOC block SDL_mixer's VOC loader takes (type 3 at byte 26) is no sound block: it then reads the "
         "sample size and channel count from memory it never set.",
         MIXER},
        // As sox writes 16-bit VOC: the length 8 bytes short. The loader
        // reads samples as the next block and refuses the file there.
        {"sox16.voc", head + hz(8000, 16, pcm(400, 1, 16), 8) + end,
         "the VOC block of type 120 at byte 834 is damaged or cut short, and SDL_mixer's VOC loader refuses the sound "
         "there without freeing what it has read.",
         MIXER},
        {"sox16right.voc", head + hz(8000, 16, pcm(400, 1, 16)) + end, LOADS, MIXER},
        {"nosound.voc", head + end, MIXER, MIXER},
    };
    run(22050, 2, rows, sizeof rows / sizeof rows[0]);
    run(44100, 2, rows, 3);
}

// Mix_LoadOGG_RW allocates the samples ov_pcm_total states (each link's
// last granule position less its first sample's) and decodes into that;
// what the packets do not fill plays unwritten. As music the same files
// play as they decode.
TEST_F(SoundFile, OggSoundsHoldWhatTheirGranulePositionsState)
{
    const std::string pages = read_fixture("pages.ogg");
    std::vector<std::string> p = ogg_pages(pages);
    std::string damaged = pages; // a wrong checksum: libogg drops the page after that one
    damaged[p[0].size() + p[1].size() + p[2].size() + p[3].size() + p[4].size() + 40] ^= 1;
    std::vector<std::string> lost = p; // the page that ends at sample 4352
    lost.erase(lost.begin() + 4);
    static const row_t rows[] = {
        {"pages.ogg", pages, LOADS, LOADS},
        // Chained: every link decodes, each with its own rate and channels.
        {"chained.ogg", chained(pages, pages), LOADS, LOADS},
        {"chainedseeds.ogg", chained(), LOADS, LOADS},
        // The open ends with a seek to the first audio page; in a chain that
        // drops the packets of a first link that has only one.
        {"chainedone.ogg", chained(seed()),
         "the Ogg Vorbis packets decode to no more after 1100 of the 2200 samples its granule positions state, and "
         "SDL_mixer's sound loader plays the rest of its buffer unwritten.",
         LOADS},
        {"past.ogg", pages_with_granule(-1, 8000 + 22050),
         "the Ogg Vorbis packets decode to no more after 8192 of the 30050 samples its granule positions state, and "
         "SDL_mixer's sound loader plays the rest of its buffer unwritten.",
         LOADS},
        {"early.ogg", pages_with_granule(-1, 7000), LOADS, LOADS},
        {"huge.ogg", pages_with_granule(-1, int64_t{1} << 30),
         "the Ogg Vorbis granule positions state 1073741824 samples of 1 channel, 2 GiB or more, which SDL_mixer's "
         "sound loader holds in an int that goes negative.",
         LOADS},
        {"largest.ogg", pages_with_granule(-1, (int64_t{1} << 30) - 1),
         "the Ogg Vorbis packets decode to no more after 8192 of the 1073741823 samples its granule positions "
         "state, and SDL_mixer's sound loader plays the rest of its buffer unwritten.",
         LOADS},
        {"negative.ogg", pages_with_granule(-1, -5), LOADS, LOADS},
        // A page lost or dropped: the decode stops at the gap.
        {"lost.ogg", joined(lost),
         "the Ogg Vorbis decode stops at a gap in the pages (one missing, damaged or out of sequence) after 2816 of "
         "the 8000 samples its granule positions state, and SDL_mixer's sound loader plays the rest of its buffer "
         "unwritten.",
         LOADS},
        {"damaged.ogg", damaged,
         "the Ogg Vorbis decode stops at a gap in the pages (one missing, damaged or out of sequence) after 4352 of "
         "the 8000 samples its granule positions state, and SDL_mixer's sound loader plays the rest of its buffer "
         "unwritten.",
         LOADS},
    };
    run(22050, 2, rows, sizeof rows / sizeof rows[0]);
    run(44100, 1, rows, sizeof rows / sizeof rows[0]);
}

void child_without_mixer(const std::string &dir)
{
    std::string path = dir + "/tone.wav";
    write_bytes(path, wav(22050, 2));
    bool ok = !soundfile_load_chunk(path.c_str()) &&
              std::string(SDL_GetError()) == "`" + path + "`: the audio device is not open." &&
              !soundfile_load_music(path.c_str());
    _exit(ok ? 0 : 1);
}

TEST_F(SoundFile, NothingLoadsWithoutTheMixer)
{
    std::string dir = make_temp_dir();
    EXPECT_EXIT(child_without_mixer(dir), testing::ExitedWithCode(0), "");
}

} // namespace
