// Sound and music files checked before SDL_mixer decodes them. SDL 1.2
// converts a sample to the output through a fixed table of ten filters: one
// per format step, per halving or doubling of the channels and per halving or
// doubling of the rate. A source that needs more overruns that table inside
// the mixer (a crash, or a corrupted heap once music streams), so the filters
// are counted as SDL counts them and such a file is refused with its reason;
// so are headers the mixer's readers mishandle.
#include "soundfile.h"

#include "common.h"
#include "flac.h"
#include "gamefile.h"
#include "midi.h"
#include "mpeg.h"
#include "musictype.h"
#include "oggsound.h"
#include "tracker.h"
#include "vorbis.h"

#include <SDL.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// SDL_AudioCVT holds ten filter slots and SDL_BuildAudioCVT writes a NULL
// after the last filter: a tenth filter makes the converter call through
// the slot that aliases its own index, more write past the record.
constexpr int max_filters = 9;
// The ADPCM decoders of WAV keep state for two channels only.
constexpr unsigned max_adpcm_channels = 2;
// The most channels measured to convert and play clean against every
// output (the mixer itself keeps the count in a byte).
constexpr unsigned max_channels = 8;

struct file_t {
    FILE *f;
    uint64_t size;
    const char *path;
};

// What the mixer opened.
struct output_t {
    uint16_t format;
    unsigned channels;
    uint32_t rate;
};

// What a header states, with the sample format its decoder hands SDL's
// converter and, where the header tells, the bytes a sound decodes to.
struct stream_info_t {
    const char *format;
    uint64_t rate;
    unsigned channels;
    unsigned max_channels;
    uint16_t samples;
    uint64_t bytes;
    // The sound loader rounded `bytes` down to whole samples but not to
    // whole frames (AIFF): the mixer's own rounding may then cut too much.
    bool frames_unrounded;
};

// A sound is decoded whole and converted in one buffer; music streams.
enum load_t { LOAD_SOUND, LOAD_MUSIC };

enum check_t { CHECK_REFUSED, CHECK_PASSED };

// The plural ending of a count in a reason: "1 byte", "2 bytes".
const char *plural(uint64_t n)
{
    return n == 1 ? "" : "s";
}

check_t refuse_file(const file_t &file, const char *what)
{
    sdl_set_error("`%s`: %s.", file.path, what);
    return CHECK_REFUSED;
}

bool read_at(const file_t &file, uint64_t off, uint8_t *buf, size_t n)
{
    if (off > file.size || n > file.size - off)
        return false;
    // The size came from ftello, so the offset fits off_t.
    if (fseeko(file.f, static_cast<off_t>(off), SEEK_SET) != 0)
        return false;
    return fread(buf, 1, n, file.f) == n;
}

uint32_t le16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t le24(const uint8_t *p) { return le16(p) | uint32_t{p[2]} << 16; }
uint32_t le32(const uint8_t *p) { return le24(p) | uint32_t{p[3]} << 24; }
uint32_t be16(const uint8_t *p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be32(const uint8_t *p) { return be16(p) << 16 | be16(p + 2); }

// The mixer's own reading of AIFF's 80-bit extended rate (not the number's
// value: under 1 reads 1, exponents from 2^30 on read fixed values).
uint64_t aiff_rate(const uint8_t *p)
{
    if (p[0] & 0x80)
        return 0;
    if (p[0] <= 0x3F)
        return 1;
    if (p[0] > 0x40)
        return 0x4000000;
    if (p[1] > 0x1C)
        return 800000000;
    uint32_t mantissa = uint32_t{p[2]} << 23 | uint32_t{p[3]} << 15 | uint32_t{p[4]} << 7 | p[5] >> 1;
    return mantissa >> (29 - p[1]);
}

const char *chunk_name(const uint8_t *id, char out[5])
{
    for (int i = 0; i < 4; i++)
        out[i] = id[i] >= 0x20 && id[i] < 0x7F ? static_cast<char>(id[i]) : '?';
    out[4] = 0;
    return out;
}

// --- RIFF and IFF chunks ---------------------------------------------------------

struct chunk_t {
    uint64_t data; // offset of the chunk's contents
    uint64_t size;
};

// Walks the chunks after a 12-byte form header until `want` is found. Each
// chunk passed must lie within the file. The contents of the one found are
// read into buf (at most n bytes; fewer than `need` is a refusal).
check_t find_chunk(const file_t &file, bool big_endian, const char *want, uint8_t *buf,
                   size_t n, size_t need, chunk_t *found, const char *format)
{
    char name[5];
    char what[96];
    for (uint64_t at = 12; at + 8 <= file.size;) {
        uint8_t head[8];
        if (!read_at(file, at, head, sizeof head))
            return refuse_file(file, "cannot be read");
        uint64_t size = big_endian ? be32(head + 4) : le32(head + 4);
        uint64_t data = at + 8;
        if (size > file.size - data) {
            snprintf(what, sizeof what, "the %s chunk `%s` runs past the end of the file", format,
                     chunk_name(head, name));
            return refuse_file(file, what);
        }
        if (memcmp(head, want, 4) == 0) {
            if (size < need) {
                snprintf(what, sizeof what, "the %s chunk `%s` is too short (%u byte%s)", format,
                         want, static_cast<unsigned>(size), plural(size));
                return refuse_file(file, what);
            }
            if (!read_at(file, data, buf, size < n ? static_cast<size_t>(size) : n))
                return refuse_file(file, "cannot be read");
            *found = chunk_t{data, size};
            return CHECK_PASSED;
        }
        at = data + size + (size & 1);
    }
    snprintf(what, sizeof what, "the %s file has no `%s` chunk", format, want);
    return refuse_file(file, what);
}

// --- the formats ------------------------------------------------------------------

// The bytes SDL's ADPCM decoders make of `len` bytes, which they compute
// before decoding (in 32 bits); a refusal where they divide by the block
// align or allocate for more blocks' samples than the data holds.
check_t wave_adpcm(const file_t &file, const uint8_t *fmt, uint64_t fmt_size, uint64_t len,
                   uint64_t *bytes)
{
    uint32_t tag = le16(fmt);
    uint64_t chans = le16(fmt + 2);
    uint64_t align = le16(fmt + 12);
    if (fmt_size < 20)
        return CHECK_PASSED; // the decoder refuses it itself
    uint64_t per_block = le16(fmt + 18);
    char what[128];
    if (align == 0)
        return refuse_file(file, "the ADPCM WAV has a block align of 0");
    // Bytes one block's decoding reads: a header per channel, then the
    // samples its count states, 8 per 4 bytes of a channel (IMA) or two a
    // byte across the channels (MS).
    uint64_t used;
    if (tag == 0x11)
        used = 4 * chans * (1 + (per_block > 1 ? (per_block - 1 + 7) / 8 : 0));
    else
        used = (chans == 2 ? 14 : 7) + (per_block > 2 ? ((per_block - 2) * chans + 1) / 2 : 0);
    uint64_t blocks = len / align;
    if (blocks * used > len) {
        snprintf(what, sizeof what,
                 "the ADPCM WAV's %llu sample%s per block do%s not fit its block align of %llu byte%s",
                 static_cast<unsigned long long>(per_block), plural(per_block), per_block == 1 ? "es" : "",
                 static_cast<unsigned long long>(align), plural(align));
        return refuse_file(file, what);
    }
    *bytes = blocks * per_block * chans * 2 & 0xFFFFFFFF;
    return CHECK_PASSED;
}

// SDL's WAV loader and SDL_mixer's WAV music reader step from chunk to
// chunk by the size alone, without the pad byte after an odd one: past it
// they misread every chunk header, and the music reader seeks on past the
// end of the file for ever. So no chunk before `data` may have an odd size.
check_t wave_pad_bytes(const file_t &file, load_t load)
{
    uint8_t head[8];
    for (uint64_t at = 12; read_at(file, at, head, sizeof head) && memcmp(head, "data", 4) != 0;) {
        const uint32_t size = le32(head + 4);
        if (size > file.size - at - 8)
            break; // refused as cut by the walks that follow
        if (size & 1) {
            char name[5];
            char what[200];
            snprintf(what, sizeof what,
                     "the WAV chunk `%s` has an odd size (%u byte%s): %s does not skip its pad byte and %s",
                     chunk_name(head, name), size, plural(size),
                     load == LOAD_SOUND ? "SDL's WAV loader" : "SDL_mixer's WAV music reader",
                     load == LOAD_SOUND ? "misreads the chunks after it" : "never finds the `data` chunk");
            return refuse_file(file, what);
        }
        at += 8 + uint64_t{size};
    }
    return CHECK_PASSED;
}

// SDL reads LIST and fact chunks before `fmt `, no other: SDL_mixer's WAV
// music frees any other chunk there twice, its sound loader refuses it.
check_t read_wave(const file_t &file, load_t load, stream_info_t *info)
{
    if (wave_pad_bytes(file, load) != CHECK_PASSED)
        return CHECK_REFUSED;
    uint8_t head[8];
    for (uint64_t at = 12; read_at(file, at, head, sizeof head); at += 8 + uint64_t{le32(head + 4)}) {
        if (memcmp(head, "LIST", 4) != 0 && memcmp(head, "fact", 4) != 0) {
            if (memcmp(head, "fmt ", 4) == 0)
                break;
            char name[5];
            char what[96];
            snprintf(what, sizeof what, "the WAV chunk `%s` comes before `fmt `", chunk_name(head, name));
            return refuse_file(file, what);
        }
    }
    uint8_t fmt[20] = {};
    chunk_t chunk;
    if (find_chunk(file, false, "fmt ", fmt, sizeof fmt, 16, &chunk, "WAV") != CHECK_PASSED)
        return CHECK_REFUSED;
    uint8_t none[1];
    chunk_t data;
    if (find_chunk(file, false, "data", none, 0, 0, &data, "WAV") != CHECK_PASSED)
        return CHECK_REFUSED;
    uint32_t tag = le16(fmt);
    info->format = "WAV";
    info->channels = le16(fmt + 2);
    info->rate = le32(fmt + 4);
    bool adpcm = tag == 2 || tag == 0x11;
    info->max_channels = adpcm ? max_adpcm_channels : max_channels;
    info->samples = adpcm || le16(fmt + 14) == 16 ? AUDIO_S16LSB : AUDIO_U8;
    info->bytes = data.size;
    if (adpcm && info->channels >= 1 && info->channels <= max_adpcm_channels)
        return wave_adpcm(file, fmt, chunk.size, data.size, &info->bytes);
    return CHECK_PASSED;
}

// Both of the mixer's AIFF readers seek to the chunk after the one at `at`
// by its position plus its size (and the sound loader by the pad byte
// too), as an int: past 2 GiB that wraps. A negative offset fails, and the
// sound loader reads on inside the chunk (the music reader gives up with
// "no SSND chunk"); any other is a step back, and reading the same chunks
// again never ends.
check_t aiff_seek(const file_t &file, load_t load, const uint8_t *head, uint64_t at, uint32_t size)
{
    const uint64_t next = at + 8 + size + (load == LOAD_SOUND ? size & 1 : 0);
    if (next <= INT32_MAX)
        return CHECK_PASSED;
    const int64_t to = static_cast<int32_t>(static_cast<uint32_t>(next));
    if (to < 0 && load == LOAD_MUSIC)
        return CHECK_PASSED;
    const char *reader = load == LOAD_SOUND ? "sound loader" : "music reader";
    char name[5];
    char what[240];
    if (to < 0 || to >= static_cast<int64_t>(at + 8))
        snprintf(what, sizeof what,
                 "the AIFF chunk `%s` at byte %llu has a size of %u bytes, past where SDL_mixer's AIFF %s can "
                 "seek (by an int): it reads the chunk's contents as chunks",
                 chunk_name(head, name), static_cast<unsigned long long>(at), size, reader);
    else
        snprintf(what, sizeof what,
                 "the AIFF chunk `%s` at byte %llu has a size of %u bytes, which SDL_mixer's AIFF %s takes "
                 "for a step back to byte %lld (it seeks by an int): it reads the chunks there again, for ever "
                 "once it is back on one",
                 chunk_name(head, name), static_cast<unsigned long long>(at), size, reader,
                 static_cast<long long>(to));
    return refuse_file(file, what);
}

// Both of the mixer's AIFF readers look for COMM and SSND and stop at an
// empty chunk (with "no SSND chunk"); the music reader steps by the size
// alone, without the pad byte after an odd one, and misreads the chunks
// after it. Gives where the first SSND's contents start (0: none).
check_t aiff_walk(const file_t &file, load_t load, uint64_t *ssnd_at)
{
    uint8_t head[8];
    bool comm = false, ssnd = false;
    *ssnd_at = 0;
    char name[5];
    char what[200];
    for (uint64_t at = 12; !(comm && ssnd) && read_at(file, at, head, sizeof head);) {
        const uint32_t size = be32(head + 4);
        comm = comm || memcmp(head, "COMM", 4) == 0;
        if (!ssnd && memcmp(head, "SSND", 4) == 0) {
            ssnd = true;
            *ssnd_at = at + 8;
        }
        if (size == 0) {
            snprintf(what, sizeof what, "the AIFF chunk `%s` is empty, and the mixer's AIFF reader stops at it",
                     chunk_name(head, name));
            return refuse_file(file, what);
        }
        if ((size & 1) && load == LOAD_MUSIC && !(comm && ssnd)) {
            snprintf(what, sizeof what,
                     "the AIFF chunk `%s` has an odd size (%u byte%s): SDL_mixer's AIFF music reader does not "
                     "skip its pad byte and misreads the chunks after it",
                     chunk_name(head, name), size, plural(size));
            return refuse_file(file, what);
        }
        if (!(comm && ssnd) && aiff_seek(file, load, head, at, size) != CHECK_PASSED)
            return CHECK_REFUSED;
        at += 8 + uint64_t{size} + (size & 1);
    }
    // SDL's reads past the end leave what they read into as it was: the
    // sound loader never meets an empty chunk there and seeks on for ever.
    if (load == LOAD_SOUND && !(comm && ssnd)) {
        snprintf(what, sizeof what,
                 "the AIFF file ends before its %s: SDL_mixer's AIFF sound loader looks for %s past the end for ever",
                 comm ? "`SSND` chunk" : ssnd ? "`COMM` chunk" : "`COMM` and `SSND` chunks", comm || ssnd ? "it" : "them");
        return refuse_file(file, what);
    }
    return CHECK_PASSED;
}

// What SDL_mixer's AIFF sound loader ends with: it takes COMM, VHDR, BODY
// and SSND wherever they come, each over what an earlier one set (VHDR
// sets one 8-bit channel and its rate, BODY the length in frames and where
// they start, COMM all but where), until it has COMM and SSND (AIFF) or
// VHDR and BODY (8SVX), or meets an empty chunk. Where a field is cut short
// its reads fail and leave garbage: refused.
struct aiff_loader_t {
    unsigned channels;
    uint64_t frames;
    unsigned bits;
    uint64_t rate;
};

check_t aiff_loader_fields(const file_t &file, bool svx, aiff_loader_t *got)
{
    *got = aiff_loader_t{0, 0, 0, 0};
    bool first = false, second = false; // COMM and SSND, or VHDR and BODY
    uint8_t head[8];
    for (uint64_t at = 12; !(first && second) && read_at(file, at, head, sizeof head);) {
        const uint32_t size = be32(head + 4);
        if (size == 0)
            break;
        const bool comm = memcmp(head, "COMM", 4) == 0, vhdr = memcmp(head, "VHDR", 4) == 0;
        uint8_t p[18];
        const size_t need = comm ? 18 : vhdr ? 14 : 0;
        if (need && (size < need || !read_at(file, at + 8, p, need))) {
            char name[5];
            char what[96];
            snprintf(what, sizeof what, "the %s chunk `%s` is cut short", svx ? "8SVX" : "AIFF", chunk_name(head, name));
            return refuse_file(file, what);
        }
        if (comm) {
            *got = aiff_loader_t{be16(p), be32(p + 2), be16(p + 6), aiff_rate(p + 8)};
            first = first || !svx;
        } else if (vhdr) {
            got->channels = 1;
            got->bits = 8;
            got->rate = be16(p + 12);
            first = first || svx;
        } else if (memcmp(head, "BODY", 4) == 0) {
            got->frames = size;
            second = second || svx;
        } else if (memcmp(head, "SSND", 4) == 0) {
            second = second || !svx;
        }
        at += 8 + uint64_t{size} + (size & 1);
    }
    return CHECK_PASSED;
}

// A sound is converted from what the loader ends with, whatever the
// first COMM or VHDR said.
check_t aiff_sound(const file_t &file, bool svx, stream_info_t *info)
{
    aiff_loader_t got;
    if (aiff_loader_fields(file, svx, &got) != CHECK_PASSED)
        return CHECK_REFUSED;
    info->channels = got.channels;
    info->rate = got.rate;
    info->samples = got.bits == 8 ? AUDIO_S8 : AUDIO_S16MSB;
    info->bytes = uint64_t{got.channels} * got.frames * (got.bits / 8) & 0xFFFFFFFF;
    info->max_channels = max_channels; // an 8SVX's COMM may state more than one
    info->frames_unrounded = true;
    return CHECK_PASSED;
}

// The mixer's AIFF sound loader allocates the frames COMM states and then
// reads them from the sound data on; more than the file holds it refuses,
// after allocating up to 4 GiB. Its music reader streams up to where they
// would end: past the end of the file it mixes what it did not read, for
// ever.
check_t read_aiff(const file_t &file, const uint8_t *head, load_t load, stream_info_t *info)
{
    uint8_t comm[18];
    chunk_t chunk;
    if (memcmp(head + 8, "8SVX", 4) == 0) {
        // Always one channel; samplesPerSec is a 16-bit field of the header.
        if (find_chunk(file, true, "VHDR", comm, 14, 14, &chunk, "8SVX") != CHECK_PASSED)
            return CHECK_REFUSED;
        info->format = "8SVX";
        info->channels = 1;
        info->rate = be16(comm + 12);
        info->max_channels = 1;
        info->samples = AUDIO_S8;
        // The sound loader allocates the whole BODY that the chunk states.
        uint8_t none[1];
        chunk_t body;
        if (load == LOAD_SOUND && find_chunk(file, true, "BODY", none, 0, 0, &body, "8SVX") != CHECK_PASSED)
            return CHECK_REFUSED;
        return load == LOAD_SOUND ? aiff_sound(file, true, info) : CHECK_PASSED;
    }
    uint64_t ssnd_at;
    if (aiff_walk(file, load, &ssnd_at) != CHECK_PASSED ||
        find_chunk(file, true, "COMM", comm, sizeof comm, sizeof comm, &chunk, "AIFF") != CHECK_PASSED)
        return CHECK_REFUSED;
    info->format = "AIFF";
    info->channels = be16(comm); // signed in the format: a negative count reads huge
    info->rate = aiff_rate(comm + 8);
    info->max_channels = max_channels;
    info->samples = be16(comm + 6) == 8 ? AUDIO_S8 : AUDIO_S16MSB;
    // The loader's size: channels x frames x bytes per sample, in 32 bits.
    info->bytes = uint64_t{info->channels} * be32(comm + 2) * (be16(comm + 6) / 8) & 0xFFFFFFFF;
    // The SSND chunk may itself run past the end: both readers take its offset and go on.
    uint8_t ssnd[8];
    if (ssnd_at && !read_at(file, ssnd_at, ssnd, sizeof ssnd))
        return refuse_file(file, "the AIFF chunk `SSND` ends inside its offset and block size");
    if (ssnd_at) {
        uint64_t start = ssnd_at + 8 + be32(ssnd);
        if (start > file.size || info->bytes > file.size - start) {
            char what[128];
            snprintf(what, sizeof what, "the AIFF's %llu frame%s run%s past the end of the file",
                     static_cast<unsigned long long>(be32(comm + 2)), plural(be32(comm + 2)),
                     be32(comm + 2) == 1 ? "s" : "");
            return refuse_file(file, what);
        }
    }
    return load == LOAD_SOUND ? aiff_sound(file, false, info) : CHECK_PASSED;
}

// The mixer decodes only 16-bit stereo FLAC of a stated length: its sound
// loader refuses other files, its music player plays them as silence. The
// sound loader allocates the samples STREAMINFO states, in 32 bits, and
// writes every frame's samples unchecked: a count whose bytes wrap
// allocates a sliver. The frames are walked once the rate passes
// (flac_check_frames), but those of music the FLAC decoder plays, which are
// checked as the player reads them.
check_t read_flac(const file_t &file, uint64_t start, load_t load, stream_info_t *info)
{
    // The last STREAMINFO block is the one libFLAC and the mixer go by.
    flac_stream_info_t si;
    char what[160];
    if (!flac_stream_info(file.f, file.size, start, &si, what, sizeof what))
        return refuse_file(file, what);
    info->format = "FLAC";
    info->rate = si.rate;
    info->channels = si.channels;
    info->max_channels = max_channels;
    info->samples = AUDIO_S16LSB;
    const uint64_t total = si.total_samples;
    const unsigned bits = si.bits;
    if (info->channels != 2 || bits != 16) {
        snprintf(what, sizeof what,
                 "FLAC with %u channel%s of %u-bit samples cannot be played (the mixer plays 16-bit stereo only)",
                 info->channels, info->channels == 1 ? "" : "s", bits);
        return refuse_file(file, what);
    }
    if (total == 0)
        return refuse_file(file, "FLAC that does not state its length cannot be played (the mixer needs it)");
    if (load == LOAD_SOUND && total * 4 > 0xFFFFFFFF) {
        snprintf(what, sizeof what, "the FLAC's %llu samples are too many to load as a sound",
                 static_cast<unsigned long long>(total));
        return refuse_file(file, what);
    }
    return CHECK_PASSED;
}

// SDL_mixer's VOC sound loader, followed as it runs: voc_get_block reads
// block headers until one gives bytes to take (sound, silence or a
// continuation), voc_read takes them into the buffer, and the loader grows
// the buffer by each block the loop reads, but not by one that voc_read
// itself fetches after an empty block or the terminator. Each block keeps
// to the rate code of the first (a silence block's own code rescales its
// length), later blocks leave the format and channels of the first sound
// block as they were, and the rate is the last one set.
struct voc_model_t {
    const file_t &file;
    uint64_t pos;
    // the loader's vs_t: rate is a byte code, a 16-bit time constant or Hz
    uint32_t rest, rate;
    bool silent, has_extended;
    unsigned size;     // bytes a sample, 0 while no sound block set it
    int channels;      // of the last type 1 or 9 block, -1 while unset
    unsigned rate_type; // the block type that set `rate`
    uint64_t block_at; // where the last block read starts
    unsigned block_type; // and its type (0: the terminator)
    bool wrapped; // a sound block shorter than its header came
    uint64_t wrapped_at;
    unsigned wrapped_type;
    // the SDL_AudioSpec it fills
    int32_t freq;
    unsigned spec_channels;
    char what[240];
};

enum voc_step_t { VOC_OK, VOC_FAILS, VOC_FAULT };

bool voc_read_bytes(voc_model_t &v, uint8_t *p, size_t n)
{
    bool ok = read_at(v.file, v.pos, p, n);
    v.pos = ok ? v.pos + n : v.file.size;
    return ok;
}

// A sound block's bytes after its header, in 32 bits: shorter than the
// header it wraps to about 4 GiB.
void voc_length(voc_model_t &v, uint32_t sblen, uint32_t header)
{
    v.rest = sblen - header;
    if (sblen < header && !v.wrapped) {
        v.wrapped = true;
        v.wrapped_at = v.block_at;
        v.wrapped_type = v.block_type;
    }
}

// Where the length of a block wrapped, that is the reason.
check_t voc_refuse(const file_t &file, const voc_model_t &v, const char *what)
{
    if (!v.wrapped)
        return refuse_file(file, what);
    char why[200];
    snprintf(why, sizeof why,
             "the VOC block of type %u at byte %llu states a length shorter than its own header, which SDL_mixer's "
             "VOC loader takes for about 4 GiB",
             v.wrapped_type, static_cast<unsigned long long>(v.wrapped_at));
    return refuse_file(file, why);
}

// voc_get_block: VOC_FAILS where the loader returns 0, VOC_FAULT (with the
// reason in v.what) where it divides by zero or converts a rate it cannot hold.
voc_step_t voc_get_block(voc_model_t &v)
{
    v.silent = false;
    while (v.rest == 0) {
        uint8_t b[12];
        v.block_at = v.pos;
        if (!voc_read_bytes(v, b, 1))
            return VOC_OK; // taken for the end of the file
        v.block_type = b[0];
        if (b[0] == 0 || !voc_read_bytes(v, b + 1, 3))
            return VOC_OK;
        const uint32_t sblen = le24(b + 1);
        const bool unset = v.rate == UINT32_MAX;
        switch (v.block_type) {
        case 1: // sound, at a time constant unless an extended block came first
            if (!voc_read_bytes(v, b, 1))
                return VOC_FAILS;
            if (!v.has_extended) {
                if (b[0] == 0 || (!unset && b[0] != v.rate))
                    return VOC_FAILS;
                v.rate = b[0];
                v.rate_type = 1;
                // (Uint16) of a double: past 65535 Hz the conversion is undefined.
                const unsigned hz = 1000000 / (256 - b[0]);
                if (hz > 65535) {
                    snprintf(v.what, sizeof v.what,
                             "the VOC's time constant %u is %u Hz, past the 65535 Hz SDL_mixer's VOC reader keeps",
                             unsigned{b[0]}, hz);
                    return VOC_FAULT;
                }
                v.freq = static_cast<int32_t>(hz);
                v.channels = 1;
            }
            if (!voc_read_bytes(v, b, 1) || b[0] != 0)
                return VOC_FAILS;
            v.has_extended = false;
            voc_length(v, sblen, 2);
            v.size = 1;
            return VOC_OK;
        case 9: { // sound in Hz, 8 or 16 bits, its own channel count
            if (!voc_read_bytes(v, b, 4))
                return VOC_FAILS;
            const uint32_t hz = le32(b);
            if (hz == 0 || (!unset && hz != v.rate))
                return VOC_FAILS;
            v.rate = hz;
            v.rate_type = 9;
            v.freq = static_cast<int32_t>(hz);
            if (!voc_read_bytes(v, b, 1) || (b[0] != 8 && b[0] != 16))
                return VOC_FAILS;
            v.size = b[0] / 8;
            if (!voc_read_bytes(v, b, 1))
                return VOC_FAILS;
            v.channels = b[0];
            if (!voc_read_bytes(v, b, 6))
                return VOC_FAILS;
            voc_length(v, sblen, 12);
            return VOC_OK;
        }
        case 2: // continuation: its bytes at the format of the block before
            v.rest = sblen;
            return VOC_OK;
        case 3: { // silence: a length and a time constant, whatever sblen says
            if (!voc_read_bytes(v, b, 3))
                return VOC_FAILS;
            uint32_t period = le16(b);
            const uint8_t code = b[2];
            if (code == 0)
                return VOC_FAILS;
            if (!unset && code != v.rate) {
                // (period * (256 - code)) / (256 - rate), the divisor unsigned.
                const uint32_t divisor = 256u - v.rate;
                if (divisor == 0) {
                    snprintf(v.what, sizeof v.what,
                             "the VOC silence block (type 3) at byte %llu follows a %s of 256 (type %u), and "
                             "SDL_mixer's VOC loader rescales the silence by 256 less that rate: a division by zero",
                             static_cast<unsigned long long>(v.block_at),
                             v.rate_type == 9 ? "rate in Hz" : "time constant", v.rate_type);
                    return VOC_FAULT;
                }
                period = static_cast<uint16_t>(period * (256 - code) / divisor);
            } else {
                v.rate = code;
                v.rate_type = 3;
            }
            v.rest = period;
            v.silent = true;
            return VOC_OK;
        }
        case 6:
        case 7: // loops are skipped
            if (sblen > v.file.size - v.pos) {
                v.pos = v.file.size;
                return VOC_FAILS;
            }
            v.pos += sblen;
            break;
        case 8: { // extended: the rate and channels of the type 1 block after it
            v.has_extended = true;
            if (!voc_read_bytes(v, b, 4))
                return VOC_FAILS;
            const uint32_t tc = le16(b);
            if (tc == 0 || (!unset && tc != v.rate))
                return VOC_FAILS;
            v.rate = tc;
            v.rate_type = 8;
            if (b[2] != 0)
                return VOC_FAILS;
            if (b[3])
                v.spec_channels = 2;
            if (v.spec_channels == 0) {
                snprintf(v.what, sizeof v.what,
                         "the VOC's mono extended block (type 8) at byte %llu comes while SDL_mixer's VOC loader's "
                         "channel count is still 0, and it divides the block's rate by that count",
                         static_cast<unsigned long long>(v.block_at));
                return VOC_FAULT;
            }
            v.freq = static_cast<int32_t>(256000000 / (65536 - tc) / v.spec_channels);
            break;
        }
        default: // a marker's two bytes, then any block's stated length, skipped
            if (v.block_type == 4 && !voc_read_bytes(v, b, 2))
                return VOC_FAILS;
            if (sblen > v.file.size - v.pos) {
                v.pos = v.file.size;
                return VOC_FAILS;
            }
            v.pos += sblen;
            break;
        }
    }
    return VOC_OK;
}

check_t voc_fault(const file_t &file, const voc_model_t &v)
{
    return refuse_file(file, v.what);
}

// `known` is false for a file the loader refuses itself.
check_t read_voc(const file_t &file, stream_info_t *info, bool *known)
{
    *known = false;
    uint8_t head[22];
    if (!read_at(file, 0, head, sizeof head))
        return refuse_file(file, "the VOC header is cut short");
    info->format = "VOC";
    info->max_channels = max_channels;
    voc_model_t v{file, le16(head + 20), 0, UINT32_MAX, false, false, 0, -1, 0, 0, 0, false, 0, 0, 0, 0, {}};
    voc_step_t step = voc_get_block(v);
    if (step == VOC_FAULT)
        return voc_fault(file, v);
    if (step == VOC_FAILS || v.rate == UINT32_MAX)
        return CHECK_PASSED; // the loader refuses it itself
    *known = true;
    char what[240];
    if (v.size == 0) {
        snprintf(what, sizeof what,
                 "the first VOC block SDL_mixer's VOC loader takes (type %u at byte %llu) is no sound block: it "
                 "then reads the sample size and channel count from memory it never set",
                 v.block_type, static_cast<unsigned long long>(v.block_at));
        return refuse_file(file, what);
    }
    if (v.spec_channels == 0)
        v.spec_channels = static_cast<uint8_t>(v.channels);
    const unsigned format_size = v.size; // the first sound block's
    // The buffer as allocated and as written: every write starts at or past
    // the end of the one before, so what was written from the start is one
    // stretch, and a gap stays one.
    uint32_t len = v.rest, allocated = v.rest, fill = 0;
    uint64_t written = 0;
    bool gap = false;
    unsigned short_type = 0; // the block whose data the file cuts short
    uint64_t short_at = 0;
    for (;;) {
        // voc_read
        bool own_block = false; // fetched here, into a buffer not grown for it
        const unsigned before = v.block_type;
        if (v.rest == 0) {
            step = voc_get_block(v);
            if (step == VOC_FAULT)
                return voc_fault(file, v);
            if (step == VOC_FAILS)
                break;
            own_block = true;
        }
        if (v.rest == 0)
            break;
        uint64_t n = v.rest;
        if (!v.silent) {
            n = n < file.size - v.pos ? n : file.size - v.pos;
            v.pos += n;
        }
        // Only a block fetched here can land past the buffer's end.
        if (n > 0 && uint64_t{fill} + n > allocated) {
            char after[40];
            if (before == 0)
                snprintf(after, sizeof after, "the terminator (type 0)");
            else
                snprintf(after, sizeof after, "an empty block of type %u", before);
            snprintf(what, sizeof what,
                     "the VOC block of type %u at byte %llu follows %s, and SDL_mixer's VOC loader writes its "
                     "%llu byte%s past the end of its buffer",
                     v.block_type, static_cast<unsigned long long>(v.block_at), own_block ? after : "another",
                     static_cast<unsigned long long>(n), plural(n));
            return refuse_file(file, what);
        }
        if (n < v.rest && !short_type) {
            short_type = v.block_type;
            short_at = v.block_at;
        }
        if (n > 0) {
            gap = gap || fill > written;
            if (!gap)
                written = fill + n;
        }
        const uint64_t done = v.silent ? n : v.size == 2 ? n >> 1 : n;
        v.rest -= static_cast<uint32_t>(n);
        if (v.silent)
            v.rest = 0;
        if (done == 0)
            break;
        // the loader's loop: the next block, and room for it
        step = voc_get_block(v);
        if (step == VOC_FAULT)
            return voc_fault(file, v);
        if (step == VOC_FAILS) {
            // It returns without freeing the buffer: refused here instead.
            snprintf(what, sizeof what,
                     "the VOC block of type %u at byte %llu is damaged or cut short, and SDL_mixer's VOC loader "
                     "refuses the sound there without freeing what it has read",
                     v.block_type, static_cast<unsigned long long>(v.block_at));
            return refuse_file(file, what);
        }
        if (uint64_t{len} + v.rest > UINT32_MAX)
            return voc_refuse(file, v, "its blocks add up to 4 GiB or more of sound, past the 32-bit length "
                                       "SDL_mixer's VOC loader keeps");
        len += v.rest;
        allocated = len;
        fill = len - v.rest;
    }
    // Rounded down to whole frames as the loader masks it.
    const uint32_t frame = format_size * (v.spec_channels & 0xFF);
    len &= ~(frame - 1);
    if (written < len) {
        snprintf(what, sizeof what,
                 "the VOC block of type %u at byte %llu runs past the end of the file, and SDL_mixer's VOC loader "
                 "plays the rest of its buffer unwritten",
                 short_type, static_cast<unsigned long long>(short_at));
        return voc_refuse(file, v, what);
    }
    info->rate = static_cast<uint32_t>(v.freq);
    info->channels = v.spec_channels;
    info->samples = format_size == 2 ? AUDIO_S16LSB : AUDIO_U8;
    info->bytes = len;
    return CHECK_PASSED;
}

// The player converts each frame as the first one: every frame is walked.
check_t read_mpeg(const file_t &file, const output_t &out, stream_info_t *info, mpeg_start_t *start)
{
    mpeg_stream_t stream;
    char why[200];
    if (!mpeg_check(file.f, file.size, out.format, out.rate, out.channels, &stream, why, sizeof why))
        return refuse_file(file, why);
    if (stream.frames == 0)
        return refuse_file(file, "the MP3 file has no frame");
    *start = stream.start;
    *info = stream_info_t{"MP3", stream.rate, stream.channels, 2, AUDIO_S16LSB, 0, false};
    return CHECK_PASSED;
}

check_t read_module(const file_t &file, int rate)
{
    char why[200];
    return tracker_check(file.f, file.size, rate, why, sizeof why) ? CHECK_PASSED : refuse_file(file, why);
}

check_t read_midi(const file_t &file, int rate)
{
    char why[200];
    return midi_check(file.f, file.size, midi_player(), rate, why, sizeof why) ? CHECK_PASSED
                                                                             : refuse_file(file, why);
}

// --- Ogg pages ---------------------------------------------------------------------

// libvorbisfile finds every link of a chained file (a Vorbis stream starting
// after the previous one ended) and plays each, so every page of the file is
// walked and the headers of each link are checked. The mixer's libogg drops
// a page whose checksum is wrong and looks for the next "OggS", which may lie
// inside the page dropped: a page that does not start where the previous one
// ends is refused, and every page walked while a link's headers are
// incomplete must be whole and sound, so that the packets read here are the
// ones it reads. Audio pages are skipped by their size unread.
uint32_t ogg_crc(const uint8_t *p, size_t n)
{
    uint32_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= uint32_t{p[i]} << 24;
        for (int k = 0; k < 8; k++)
            c = (c << 1) ^ (0x04C11DB7u & (0u - (c >> 31)));
    }
    return c;
}

constexpr size_t ogg_page_max = 27 + 255 + 255 * 255;

// A Vorbis stream whose three header packets are not all read yet.
struct ogg_link_t {
    uint32_t serial;
    uint32_t sequence; // of its last page
    unsigned number;   // 1 for the first Vorbis stream of the file
    int headers;       // header packets read and checked
    vorbis_id_t id;
    std::vector<uint8_t> packet; // the header packet being assembled
};

check_t ogg_refuse_page(const file_t &file, uint64_t at, const char *fault)
{
    char what[96];
    if (fault)
        snprintf(what, sizeof what, "the Ogg page at byte %llu is damaged (%s)",
                 static_cast<unsigned long long>(at), fault);
    else
        snprintf(what, sizeof what, "the Ogg page at byte %llu is cut short",
                 static_cast<unsigned long long>(at));
    return refuse_file(file, what);
}

// Names the link in a reason from the Vorbis checks when the file has more
// than one ("the Vorbis setup header of link 2 is damaged (...)").
check_t ogg_refuse_link(const file_t &file, const char *why, unsigned link)
{
    if (link == 1)
        return refuse_file(file, why);
    char what[200];
    const char *header = strstr(why, " header");
    if (header)
        snprintf(what, sizeof what, "%.*s header of link %u%s", static_cast<int>(header - why), why,
                 link, header + 7);
    else
        snprintf(what, sizeof what, "%s (link %u)", why, link);
    return refuse_file(file, what);
}

// Reads the page at `at` into `page`, its body only when it may carry a
// header (a first page, or `headers_open`), and then checks its checksum;
// its size, or 0 after a refusal.
size_t ogg_read_page(const file_t &file, uint64_t at, bool headers_open, std::vector<uint8_t> &page)
{
    page.resize(ogg_page_max);
    uint8_t *p = page.data();
    if (!read_at(file, at, p, 27) || !read_at(file, at + 27, p + 27, p[26])) {
        ogg_refuse_page(file, at, nullptr);
        return 0;
    }
    const char *fault = memcmp(p, "OggS", 4) != 0 ? "no `OggS`" : p[4] != 0 ? "not version 0" : nullptr;
    if (fault) {
        ogg_refuse_page(file, at, fault);
        return 0;
    }
    bool whole = headers_open || (p[5] & 2);
    size_t size = 27 + p[26];
    for (unsigned i = 0; i < p[26]; i++)
        size += p[27 + i];
    if (size > file.size - at || (whole && !read_at(file, at + 27 + p[26], p + 27 + p[26], size - 27 - p[26]))) {
        ogg_refuse_page(file, at, nullptr);
        return 0;
    }
    uint32_t stated = le32(p + 22);
    memset(p + 22, 0, 4);
    if (whole && ogg_crc(p, size) != stated) {
        ogg_refuse_page(file, at, "a wrong checksum");
        return 0;
    }
    return size;
}

// Takes the packets of a link's page until its headers are read; false after
// a refusal. Each header is checked as soon as it is whole, the
// identification header against the output too.
bool ogg_take_headers(const file_t &file, ogg_link_t &link, const uint8_t *page, const output_t &out,
                      check_t (*check)(const file_t &, const stream_info_t &, const output_t &))
{
    size_t body = 27 + page[26];
    for (unsigned i = 0; i < page[26] && link.headers < 3; i++) {
        unsigned len = page[27 + i];
        link.packet.insert(link.packet.end(), page + body, page + body + len);
        body += len;
        if (len == 255)
            continue;
        const uint8_t *p = link.packet.data();
        size_t n = link.packet.size();
        char why[160];
        bool sound = link.headers == 0   ? vorbis_check_identification(p, n, &link.id, why, sizeof why)
                     : link.headers == 1 ? vorbis_check_comment(p, n, why, sizeof why)
                                         : vorbis_check_setup(p, n, link.id.channels, why, sizeof why);
        if (!sound) {
            ogg_refuse_link(file, why, link.number);
            return false;
        }
        if (link.headers == 0) {
            char format[32];
            snprintf(format, sizeof format, link.number == 1 ? "Ogg Vorbis" : "Ogg Vorbis link %u",
                     link.number);
            if (check(file, stream_info_t{format, link.id.rate, link.id.channels, max_channels, AUDIO_S16LSB, 0, false},
                      out) != CHECK_PASSED)
                return false;
        }
        link.headers++;
        link.packet.clear();
    }
    return true;
}

// Where "OggS" first stands within the first 64 KiB; the file's start when
// it is not there (the walk then refuses the file).
uint64_t ogg_first_page(const file_t &file)
{
    std::vector<uint8_t> head(static_cast<size_t>(file.size < 65536 + 4 ? file.size : 65536 + 4));
    if (head.size() < 4 || !read_at(file, 0, head.data(), head.size()))
        return 0;
    const void *found = memmem(head.data(), head.size(), "OggS", 4);
    return found ? static_cast<uint64_t>(static_cast<const uint8_t *>(found) - head.data()) : 0;
}

// libogg skips bytes that hold no page (a tag appended, say): once every
// link's headers are whole, a tail without "OggS" in it ends the walk.
bool ogg_no_page_after(const file_t &file, uint64_t at)
{
    uint8_t buf[4096];
    for (uint64_t from = at; from < file.size;) {
        uint64_t n = file.size - from < sizeof buf ? file.size - from : sizeof buf;
        if (!read_at(file, from, buf, static_cast<size_t>(n)))
            return false;
        if (n >= 4 && memmem(buf, static_cast<size_t>(n), "OggS", 4))
            return false;
        if (n < sizeof buf)
            break;
        from += n - 3; // "OggS" across two reads
    }
    return true;
}

// Walks every page from `start` and checks the three headers of each Vorbis
// stream; a file without one passes (the mixer refuses it itself).
check_t read_ogg(const file_t &file, uint64_t start, const output_t &out,
                 check_t (*check)(const file_t &, const stream_info_t &, const output_t &))
{
    std::vector<uint8_t> page;
    std::vector<ogg_link_t> open; // links whose headers are not all read
    unsigned links = 0;
    for (uint64_t at = start; at < file.size;) {
        uint8_t magic[4] = {};
        if (links > 0 && open.empty() &&
            (!read_at(file, at, magic, file.size - at < 4 ? static_cast<size_t>(file.size - at) : 4) ||
             memcmp(magic, "OggS", 4) != 0) &&
            ogg_no_page_after(file, at))
            break;
        size_t size = ogg_read_page(file, at, !open.empty(), page);
        if (size == 0)
            return CHECK_REFUSED;
        bool start = page[5] & 2;
        uint32_t serial = le32(&page[14]);
        uint32_t sequence = le32(&page[18]);
        ogg_link_t *link = nullptr;
        for (ogg_link_t &l : open)
            if (l.serial == serial)
                link = &l;
        const char *fault = nullptr;
        if (start) {
            size_t first = 0; // bytes of the first packet on this page
            for (unsigned i = 0; i < page[26] && (i == 0 || page[26 + i] == 255); i++)
                first += page[27 + i];
            bool vorbis = first >= 7 && memcmp(&page[27 + page[26]], "\x01vorbis", 7) == 0;
            if (link)
                fault = "a second start of the stream";
            else if (vorbis && (page[5] & 1))
                fault = "a wrong continuation flag";
            else if (vorbis) {
                open.push_back(ogg_link_t{serial, sequence, ++links, 0, {}, {}});
                link = &open.back();
            }
        } else if (link) {
            fault = sequence != link->sequence + 1u                 ? "out of sequence"
                    : bool(page[5] & 1) != !link->packet.empty() ? "a wrong continuation flag"
                                                                  : nullptr;
            link->sequence = sequence;
        }
        if (fault)
            return ogg_refuse_page(file, at, fault);
        if (link) {
            if (!ogg_take_headers(file, *link, page.data(), out, check))
                return CHECK_REFUSED;
            if (link->headers == 3)
                open.erase(open.begin() + (link - open.data()));
        }
        at += size;
    }
    if (!open.empty()) {
        static const char *const names[3] = {"identification", "comment", "setup"};
        char why[96];
        snprintf(why, sizeof why, "the Vorbis %s header is missing or cut short", names[open[0].headers]);
        return ogg_refuse_link(file, why, open[0].number);
    }
    return CHECK_PASSED;
}

// --- a file ------------------------------------------------------------------------

// The filters SDL_BuildAudioCVT adds to convert this source to the output,
// step for step as it counts them (its sums in the same widths): one per
// format step, per doubling or halving of the channels and of the rate.
// cvt_fails where it gives up (a count other than 1, 2, 4 or 6 changing
// rate) or cannot reach the output's channel count, more than max_filters where it would write past its table, which
// also stops the loops that never end for 0 channels or a rate of 0.
constexpr int cvt_fails = -1;

int cvt_filters(uint16_t src_format, unsigned src_channels, int32_t src_rate, const output_t &out,
                uint64_t *len_mult)
{
    int n = 0;
    *len_mult = 1;
    uint16_t dst_format = out.format;
    if ((src_format & 0x1000) != (dst_format & 0x1000) && (src_format & 0xFF) == 16 &&
        (dst_format & 0xFF) == 16)
        n++;
    if ((src_format & 0x8000) != (dst_format & 0x8000))
        n++;
    if ((src_format & 0xFF) != (dst_format & 0xFF)) {
        unsigned to = dst_format & 0x10FF;
        if (to == AUDIO_U8 || to == AUDIO_U16LSB || to == AUDIO_U16MSB)
            n++;
        if (to != AUDIO_U8)
            *len_mult *= 2;
    }
    unsigned chans = src_channels & 0xFF;
    unsigned dst = out.channels & 0xFF;
    if (chans != dst) {
        if (chans == 1 && dst > 1) {
            n++;
            chans = 2;
            *len_mult *= 2;
        }
        if (chans == 2 && dst == 6) {
            n++;
            chans = 6;
            *len_mult *= 3;
        }
        if (chans == 2 && dst == 4) {
            n++;
            chans = 4;
            *len_mult *= 2;
        }
        while (chans * 2 <= dst && n <= max_filters) {
            n++;
            chans *= 2;
            *len_mult *= 2;
        }
        if (chans == 6 && dst <= 2) {
            n++;
            chans = 2;
        }
        if (chans == 6 && dst == 4) {
            n++;
            chans = 4;
        }
        while (chans % 2 == 0 && chans / 2 >= dst && n <= max_filters) {
            n++;
            chans /= 2;
        }
        // SDL leaves the count as it is ("Uh oh"), and the output plays the
        // samples as its own channels: 3, 5 or 7 of them come out garbled.
        if (chans != dst)
            return cvt_fails;
    }
    int32_t dst_rate = static_cast<int32_t>(out.rate);
    if (src_rate / 100 != dst_rate / 100) {
        if (chans != 1 && chans != 2 && chans != 4 && chans != 6)
            return cvt_fails;
        uint32_t hi = static_cast<uint32_t>(src_rate > dst_rate ? src_rate : dst_rate);
        uint32_t lo = static_cast<uint32_t>(src_rate > dst_rate ? dst_rate : src_rate);
        while ((lo * 2) / 100 <= hi / 100 && n <= max_filters) {
            n++;
            lo *= 2;
            if (src_rate < dst_rate)
                *len_mult *= 2;
        }
    }
    return n;
}

bool cvt_fits(const stream_info_t &info, int32_t rate, const output_t &out)
{
    uint64_t mult;
    int n = cvt_filters(info.samples, info.channels, rate, out, &mult);
    return n != cvt_fails && n <= max_filters;
}

// The rates that convert form one range around the output's: fewer
// doublings towards it, more halvings away from it.
void cvt_rate_range(const stream_info_t &info, const output_t &out, uint64_t *lo, uint64_t *hi)
{
    int32_t own = static_cast<int32_t>(out.rate);
    int32_t a = 1, b = own; // the lowest rate that fits lies in [a, b]
    while (a < b) {
        int32_t mid = a + (b - a) / 2;
        if (cvt_fits(info, mid, out))
            b = mid;
        else
            a = mid + 1;
    }
    *lo = static_cast<uint64_t>(a);
    a = own;
    b = INT32_MAX; // the highest in [a, b]
    while (a < b) {
        int32_t mid = a + (b - a) / 2 + 1;
        if (cvt_fits(info, mid, out))
            a = mid;
        else
            b = mid - 1;
    }
    *hi = static_cast<uint64_t>(a);
}

// Mix_LoadWAV_RW rounds a sound's length down to whole frames by masking
// it with the frame's bytes less one, which is right for 1, 2, 4 or 8
// bytes only; it allocates that times the converter's growth and copies
// the whole length in. Its other loaders have already masked the same way
// (so the mask takes nothing more); the AIFF loader rounds to samples only.
bool sound_overruns(const file_t &file, const stream_info_t &info, const output_t &out, uint64_t mult)
{
    if (info.samples == out.format && (info.channels & 0xFF) == out.channels && info.rate == out.rate)
        return false; // used as it is, unconverted
    const uint32_t frame = (info.samples & 0xFF) / 8 * (info.channels & 0xFF);
    const uint64_t kept = info.bytes & ~uint64_t{frame - 1};
    if (kept * mult >= info.bytes)
        return false;
    char what[320];
    snprintf(what, sizeof what,
             "the %s's %u-byte frames (%u channel%s of %u-bit samples) overrun SDL_mixer's sound loader: it rounds "
             "the %llu byte%s down to %llu by a mask that only fits frames of 1, 2, 4 or 8 bytes, allocates %llu "
             "for the conversion and copies all %llu in",
             info.format, frame, info.channels, plural(info.channels), info.samples & 0xFF,
             static_cast<unsigned long long>(info.bytes), plural(info.bytes), static_cast<unsigned long long>(kept),
             static_cast<unsigned long long>(kept * mult), static_cast<unsigned long long>(info.bytes));
    refuse_file(file, what);
    return true;
}

check_t check_spec(const file_t &file, const stream_info_t &info, const output_t &out, load_t load)
{
    char what[160];
    if (info.channels < 1 || info.channels > info.max_channels) {
        snprintf(what, sizeof what, "%s with %u channel%s cannot be played (1 to %u)", info.format,
                 info.channels, plural(info.channels), info.max_channels);
        return refuse_file(file, what);
    }
    uint64_t mult = 1;
    int n = info.rate > INT32_MAX ? cvt_fails
                                  : cvt_filters(info.samples, info.channels,
                                                static_cast<int32_t>(info.rate), out, &mult);
    if (n != cvt_fails && n <= max_filters) {
        // The sound loader sizes the converted buffer in an int: a wrapped
        // product allocates less than it copies.
        if (load == LOAD_SOUND && info.bytes * mult > INT32_MAX) {
            snprintf(what, sizeof what, "%s of %llu bytes is too long to convert to the output",
                     info.format, static_cast<unsigned long long>(info.bytes));
            return refuse_file(file, what);
        }
        if (load == LOAD_SOUND && info.frames_unrounded && sound_overruns(file, info, out, mult))
            return CHECK_REFUSED;
        return CHECK_PASSED;
    }
    if (!cvt_fits(info, static_cast<int32_t>(out.rate), out)) {
        snprintf(what, sizeof what, "%s with %u channel%s cannot be converted to the %u-channel output",
                 info.format, info.channels, plural(info.channels), out.channels);
        return refuse_file(file, what);
    }
    uint64_t lo, hi;
    cvt_rate_range(info, out, &lo, &hi);
    snprintf(what, sizeof what,
             "a sample rate of %llu Hz cannot be converted to the %u Hz output (%llu to %llu Hz)",
             static_cast<unsigned long long>(info.rate), out.rate,
             static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
    return refuse_file(file, what);
}

check_t check_sound(const file_t &file, const stream_info_t &info, const output_t &out)
{
    return check_spec(file, info, out, LOAD_SOUND);
}

check_t check_music(const file_t &file, const stream_info_t &info, const output_t &out)
{
    return check_spec(file, info, out, LOAD_MUSIC);
}

// Mix_LoadOGG_RW sizes its buffer from ov_pcm_total, the samples every
// link's granule positions state, holds that in 32 bits and decodes into
// it until the decode ends: a gap in the pages ends it early, a stated
// total past what the packets decode leaves the rest of the buffer unwritten
// (and played), and from 2 GiB on the length goes negative in the ints it
// passes through.
check_t ogg_sound(const file_t &file, const output_t &out)
{
    oggsound_t s;
    char why[200];
    if (!oggsound_follow(file.f, file.size, &s, why, sizeof why))
        return refuse_file(file, why);
    if (!s.opens)
        return CHECK_PASSED; // the mixer refuses it itself
    char what[320];
    if (s.bytes > INT32_MAX) {
        snprintf(what, sizeof what,
                 "the Ogg Vorbis granule positions state %lld samples of %u channel%s, 2 GiB or more, which SDL_mixer's "
                 "sound loader holds in an int that goes negative",
                 static_cast<long long>(s.stated), s.channels, plural(s.channels));
        return refuse_file(file, what);
    }
    const uint64_t frame = 2 * uint64_t{s.channels};
    const uint64_t len = s.bytes & ~(frame - 1);
    if (s.written < len) {
        snprintf(what, sizeof what,
                 "the Ogg Vorbis %s after %llu of the %lld samples its granule positions state, and SDL_mixer's sound "
                 "loader plays the rest of its buffer unwritten",
                 s.hole ? "decode stops at a gap in the pages (one missing, damaged or out of sequence)"
                        : "packets decode to no more",
                 static_cast<unsigned long long>(s.written / frame), static_cast<long long>(s.stated));
        return refuse_file(file, what);
    }
    return check_sound(file, stream_info_t{"Ogg Vorbis", s.rate, s.channels, max_channels, AUDIO_S16LSB, len, false},
                       out);
}

// No FLAC stream for the music source.
constexpr uint64_t no_flac = UINT64_MAX;

// Opens the file and checks the header of each format that states a rate;
// files of other formats pass unchecked. Music that goes to the FLAC
// decoder is checked up to its frames: `flac_music` is where its stream
// starts. A file that passes is left open at its start in `opened`, for the
// mixer to read what was checked rather than what the name may have become.
check_t check_file(const char *path, load_t load, uint64_t *flac_music, music_decoder_t *decoder_out,
                   FILE **opened, mpeg_start_t *mp3_start)
{
    *flac_music = no_flac;
    *decoder_out = MUSIC_UNREAD;
    *opened = nullptr;
    int out_rate = 0;
    Uint16 out_format = 0;
    int out_channels = 0;
    if (!Mix_QuerySpec(&out_rate, &out_format, &out_channels) || out_rate <= 0)
        return refuse_file(file_t{nullptr, 0, path}, "the audio device is not open");
    char why_open[160];
    file_t file{gamefile_fopen(path, why_open, sizeof why_open), 0, path};
    if (!file.f) {
        sdl_set_error("`%s` %s.", path, why_open);
        return CHECK_REFUSED;
    }
    check_t result = CHECK_PASSED;
    uint64_t flac_start = no_flac;
    off_t end = -1;
    if (fseeko(file.f, 0, SEEK_END) == 0)
        end = ftello(file.f);
    if (end < 0) {
        result = refuse_file(file, "cannot be read");
    } else {
        file.size = static_cast<uint64_t>(end);
        uint8_t head[20] = {};
        bool have = read_at(file, 0, head, file.size < 20 ? static_cast<size_t>(file.size) : 20);
        stream_info_t info{};
        bool known = true;
        output_t out{out_format, static_cast<unsigned>(out_channels), static_cast<uint32_t>(out_rate)};
        auto check = load == LOAD_SOUND ? check_sound : check_music;
        music_decoder_t decoder = load == LOAD_MUSIC ? musictype_of(path, head, static_cast<size_t>(file.size < 20 ? file.size : 20))
                                                     : MUSIC_UNREAD;
        *decoder_out = decoder;
        if (!have)
            result = refuse_file(file, "cannot be read");
        else if (decoder == MUSIC_MP3)
            result = read_mpeg(file, out, &info, mp3_start);
        else if (decoder == MUSIC_MIDI) {
            known = false; // rendered at the output's rate
            result = read_midi(file, out_rate);
        }
        else if (decoder == MUSIC_FLAC || (file.size >= 4 && memcmp(head, "fLaC", 4) == 0)) {
            // libFLAC looks for its stream past a tag or other bytes; the
            // sound loader takes only a file that starts with it.
            if (flac_find_stream(file.f, file.size, &flac_start)) {
                result = read_flac(file, flac_start, load, &info);
                if (decoder == MUSIC_FLAC)
                    *flac_music = flac_start;
            } else
                result = refuse_file(file, "the FLAC file has no stream information before its frames");
        } else if (decoder == MUSIC_OGG || (file.size >= 4 && memcmp(head, "OggS", 4) == 0)) {
            // libvorbisfile looks for its first page in the first 64 KiB.
            known = false; // checked as its headers are read
            result = read_ogg(file, ogg_first_page(file), out, check);
            if (result == CHECK_PASSED && load == LOAD_SOUND)
                result = ogg_sound(file, out);
        } else if (file.size >= 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0)
            result = read_wave(file, load, &info);
        else if (file.size >= 12 && memcmp(head, "FORM", 4) == 0 &&
                 (memcmp(head + 8, "AIFF", 4) == 0 || memcmp(head + 8, "AIFC", 4) == 0 ||
                  memcmp(head + 8, "8SVX", 4) == 0))
            result = read_aiff(file, head, load, &info);
        else if (load == LOAD_SOUND && file.size >= 20 && memcmp(head, "Creative Voice File\x1A", 20) == 0)
            result = read_voc(file, &info, &known); // music goes to MikMod, which has no VOC reader
        else if (decoder == MUSIC_MIKMOD) {
            known = false;
            result = read_module(file, out_rate);
        } else
            known = false;
        if (result == CHECK_PASSED && known)
            result = check(file, info, out);
        char why[160];
        if (result == CHECK_PASSED && flac_start != no_flac && *flac_music == no_flac &&
            !flac_check_frames(file.f, file.size, flac_start, why, sizeof why))
            result = refuse_file(file, why);
    }
    if (result == CHECK_PASSED && fseeko(file.f, 0, SEEK_SET) != 0)
        result = refuse_file(file, "cannot be read");
    if (result == CHECK_PASSED)
        *opened = file.f;
    else
        fclose(file.f);
    return result;
}

// The type Mix_LoadMUS would pass on for the decoder it picks.
Mix_MusicType mixer_type(music_decoder_t decoder)
{
    switch (decoder) {
    case MUSIC_WAV: return MUS_WAV;
    case MUSIC_MIDI: return MUS_MID;
    case MUSIC_OGG: return MUS_OGG;
    case MUSIC_FLAC: return MUS_FLAC;
    case MUSIC_MP3: return MUS_MP3;
    case MUSIC_MIKMOD: return MUS_MOD;
    case MUSIC_UNREAD: break;
    }
    return MUS_NONE;
}

} // namespace

namespace {

// The mixer's own refusal with the file's name, as the checks give theirs;
// its text may lack the full stop.
template <class T> T *named_by_mixer(const char *path, T *loaded)
{
    if (!loaded) {
        const char *why = SDL_GetError();
        const size_t n = strlen(why);
        if (n == 0)
            sdl_set_error("`%s`: SDL_mixer cannot load it, and gives no reason.", path);
        else
            sdl_set_error("`%s`: SDL_mixer cannot load it: %s%s", path, why, why[n - 1] == '.' ? "" : ".");
    }
    return loaded;
}

} // namespace

Mix_Chunk *soundfile_load_chunk(const char *path)
{
    uint64_t flac_music;
    music_decoder_t decoder;
    FILE *f;
    mpeg_start_t start;
    if (check_file(path, LOAD_SOUND, &flac_music, &decoder, &f, &start) != CHECK_PASSED)
        return nullptr;
    SDL_ClearError(); // not an earlier failure's text for a loader that gives none
    SDL_RWops *rw = SDL_RWFromFP(f, SDL_TRUE);
    if (!rw)
        fclose(f);
    return named_by_mixer(path, rw ? Mix_LoadWAV_RW(rw, 1) : nullptr);
}

Mix_Music *soundfile_load_music(const char *path, mpeg_start_t *mp3_start)
{
    uint64_t flac_music;
    music_decoder_t decoder;
    FILE *f;
    mpeg_start_t start{UINT64_MAX, 0, 0, 0, 0};
    if (mp3_start)
        *mp3_start = start;
    if (check_file(path, LOAD_MUSIC, &flac_music, &decoder, &f, mp3_start ? mp3_start : &start) != CHECK_PASSED)
        return nullptr;
    if (flac_music == no_flac) {
        // As Mix_LoadMUS decides, from the file already open.
        SDL_RWops *rw = SDL_RWFromFP(f, SDL_TRUE);
        if (!rw) {
            fclose(f);
            return named_by_mixer(path, static_cast<Mix_Music *>(nullptr));
        }
        if (decoder == MUSIC_UNREAD) {
            // Too short for the mixer to tell its type.
            SDL_RWclose(rw);
            Mix_SetError("Couldn't read from RWops");
            return named_by_mixer(path, static_cast<Mix_Music *>(nullptr));
        }
        Mix_SetError("");
        return named_by_mixer(path, Mix_LoadMUSType_RW(rw, mixer_type(decoder), 1));
    }
    // Its frames are checked as the player reads them: the music starts
    // without a walk of the whole file.
    char why[160];
    SDL_RWops *rw = flac_music_source(f, flac_music, why, sizeof why);
    if (!rw) {
        refuse_file(file_t{nullptr, 0, path}, why);
        return nullptr;
    }
    Mix_SetError("");
    return named_by_mixer(path, Mix_LoadMUSType_RW(rw, MUS_FLAC, 1));
}
