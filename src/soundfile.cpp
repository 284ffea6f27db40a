// Sound and music files checked before SDL_mixer decodes them. SDL 1.2
// converts a sample to the output through a fixed table of about ten filters:
// one per format step, per halving or doubling of the channels and per
// halving or doubling of the rate. A rate or channel count far from the
// output's overruns that table inside the mixer (a crash, or a corrupted heap
// once music streams), so such a file is refused here with its reason.
#include "soundfile.h"

#include "common.h"
#include "flac.h"
#include "vorbis.h"

#include <SDL.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Measured against SDL 1.2's converter with 8- and 16-bit WAVs of 0 to 9
// channels at 1 to 400000 Hz, outputs of 8000 to 192000 Hz mono and stereo:
// 8-bit samples of 4 or 6 channels to a mono output overran the table from
// six doublings of the rate on, 8 channels from five doublings or five
// halvings; 0 channels always. Odd counts above 2 the mixer refuses itself.
// The bounds below keep one doubling of margin.
constexpr uint64_t rate_floor = 1000;
constexpr uint64_t rate_below_output = 32; // lowest rate: output / this (five doublings)
constexpr uint64_t rate_above_output = 8;  // highest rate: output * this (three halvings)
constexpr unsigned max_channels = 6;
// The ADPCM decoders of WAV keep state for two channels only.
constexpr unsigned max_adpcm_channels = 2;

struct file_t {
    FILE *f;
    uint64_t size;
    const char *path;
};

// What a header states.
struct stream_info_t {
    const char *format;
    uint64_t rate;
    unsigned channels;
    unsigned max_channels;
};

enum check_t { CHECK_REFUSED, CHECK_PASSED };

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

// The integer part of an 80-bit IEEE extended number (AIFF's sample rate);
// negative ones read 0, huge ones saturate.
uint64_t extended_to_u64(const uint8_t *p)
{
    if (p[0] & 0x80)
        return 0;
    int exponent = static_cast<int>(be16(p) & 0x7FFF) - 16383;
    uint64_t mantissa = uint64_t{be32(p + 2)} << 32 | be32(p + 6);
    if (exponent < 0)
        return 0;
    if (exponent >= 63)
        return mantissa ? UINT64_MAX : 0;
    return mantissa >> (63 - exponent);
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
                snprintf(what, sizeof what, "the %s chunk `%s` is too short (%u bytes)", format,
                         want, static_cast<unsigned>(size));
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

check_t read_wave(const file_t &file, stream_info_t *info)
{
    uint8_t fmt[16];
    chunk_t chunk;
    if (find_chunk(file, false, "fmt ", fmt, sizeof fmt, sizeof fmt, &chunk, "WAV") != CHECK_PASSED)
        return CHECK_REFUSED;
    uint8_t none[1];
    chunk_t data;
    if (find_chunk(file, false, "data", none, 0, 0, &data, "WAV") != CHECK_PASSED)
        return CHECK_REFUSED;
    uint32_t tag = le16(fmt);
    info->format = "WAV";
    info->channels = le16(fmt + 2);
    info->rate = le32(fmt + 4);
    info->max_channels = tag == 2 || tag == 0x11 ? max_adpcm_channels : max_channels;
    return CHECK_PASSED;
}

check_t read_aiff(const file_t &file, const uint8_t *head, stream_info_t *info)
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
        return CHECK_PASSED;
    }
    if (find_chunk(file, true, "COMM", comm, sizeof comm, sizeof comm, &chunk, "AIFF") !=
        CHECK_PASSED)
        return CHECK_REFUSED;
    info->format = "AIFF";
    info->channels = be16(comm); // signed in the format: a negative count reads huge
    info->rate = extended_to_u64(comm + 8);
    info->max_channels = max_channels;
    return CHECK_PASSED;
}

check_t read_flac(const file_t &file, stream_info_t *info)
{
    // The first metadata block must be STREAMINFO (type 0, 34 bytes).
    uint8_t block[4 + 34];
    if (!read_at(file, 4, block, sizeof block) || (block[0] & 0x7F) != 0 ||
        (uint32_t{block[1]} << 16 | be16(block + 2)) < 34)
        return refuse_file(file, "the FLAC stream information is missing or cut short");
    const uint8_t *si = block + 4;
    info->format = "FLAC";
    info->rate = uint32_t{si[10]} << 12 | uint32_t{si[11]} << 4 | si[12] >> 4;
    info->channels = ((si[12] >> 1) & 7) + 1;
    info->max_channels = max_channels;
    char why[160];
    if (!flac_check_frames(file.f, file.size, why, sizeof why))
        return refuse_file(file, why);
    return CHECK_PASSED;
}

// Every block that states a rate is checked: the mixer takes the first sound
// block's, and a later one may change it.
check_t read_voc(const file_t &file, uint32_t out_rate, stream_info_t *info,
                 check_t (*check)(const file_t &, const stream_info_t &, uint32_t))
{
    uint8_t head[26];
    if (!read_at(file, 0, head, sizeof head))
        return refuse_file(file, "the VOC header is cut short");
    info->format = "VOC";
    info->max_channels = max_channels;
    unsigned ext_channels = 0; // a type 8 block sets the format of the next sound block
    bool any = false;
    char what[96];
    for (uint64_t at = le16(head + 20); at < file.size;) {
        uint8_t b[1 + 3 + 12];
        if (!read_at(file, at, b, 1))
            return refuse_file(file, "cannot be read");
        if (b[0] == 0)
            break;
        if (!read_at(file, at, b, 4))
            return refuse_file(file, "the last VOC block header is cut short");
        uint64_t size = le24(b + 1);
        if (size > file.size - at - 4) {
            snprintf(what, sizeof what, "the VOC block of type %u runs past the end of the file",
                     unsigned{b[0]});
            return refuse_file(file, what);
        }
        size_t need = b[0] == 1 ? 2 : b[0] == 3 ? 3 : b[0] == 8 ? 4 : b[0] == 9 ? 12 : 0;
        if (need) {
            if (size < need || !read_at(file, at + 4, b + 4, need)) {
                snprintf(what, sizeof what, "the VOC block of type %u is too short",
                         unsigned{b[0]});
                return refuse_file(file, what);
            }
            const uint8_t *p = b + 4;
            if (b[0] == 1) { // time constant: 1000000 / (256 - tc) Hz, mono unless a type 8 came first
                info->rate = 1000000 / (256 - p[0]);
                info->channels = ext_channels ? ext_channels : 1;
                ext_channels = 0;
            } else if (b[0] == 3) { // silence, at its own time constant
                info->rate = 1000000 / (256 - p[2]);
                info->channels = 1;
            } else if (b[0] == 8) {
                unsigned chans = p[3] + 1u;
                info->rate = 256000000 / ((65536 - le16(p)) * uint64_t{chans});
                info->channels = chans;
                ext_channels = chans;
            } else {
                info->rate = le32(p);
                info->channels = p[5];
            }
            if (check(file, *info, out_rate) != CHECK_PASSED)
                return CHECK_REFUSED;
            any = true;
        }
        at += 4 + size;
    }
    if (!any)
        return refuse_file(file, "the VOC file has no sound block");
    return CHECK_PASSED;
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
bool ogg_take_headers(const file_t &file, ogg_link_t &link, const uint8_t *page, uint32_t out_rate,
                      check_t (*check)(const file_t &, const stream_info_t &, uint32_t))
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
            if (check(file, stream_info_t{format, link.id.rate, link.id.channels, max_channels},
                      out_rate) != CHECK_PASSED)
                return false;
        }
        link.headers++;
        link.packet.clear();
    }
    return true;
}

// Walks every page and checks the three headers of each Vorbis stream; a
// file without one passes (the mixer refuses it itself).
check_t read_ogg(const file_t &file, uint32_t out_rate,
                 check_t (*check)(const file_t &, const stream_info_t &, uint32_t))
{
    std::vector<uint8_t> page;
    std::vector<ogg_link_t> open; // links whose headers are not all read
    unsigned links = 0;
    for (uint64_t at = 0; at < file.size;) {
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
            if (!ogg_take_headers(file, *link, page.data(), out_rate, check))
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

check_t check_spec(const file_t &file, const stream_info_t &info, uint32_t out_rate)
{
    char what[160];
    if (info.channels < 1 || info.channels > info.max_channels) {
        snprintf(what, sizeof what, "%s with %u channels cannot be played (1 to %u)", info.format,
                 info.channels, info.max_channels);
        return refuse_file(file, what);
    }
    uint64_t lo = out_rate / rate_below_output;
    if (lo < rate_floor)
        lo = rate_floor;
    uint64_t hi = uint64_t{out_rate} * rate_above_output;
    if (info.rate < lo || info.rate > hi) {
        snprintf(what, sizeof what,
                 "a sample rate of %llu Hz cannot be converted to the %u Hz output (%llu to %llu Hz)",
                 static_cast<unsigned long long>(info.rate), out_rate,
                 static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
        return refuse_file(file, what);
    }
    return CHECK_PASSED;
}

// Opens the file and checks the header of each format that states a rate;
// files of other formats pass unchecked.
check_t check_file(const char *path)
{
    int out_rate = 0;
    Uint16 out_format = 0;
    int out_channels = 0;
    if (!Mix_QuerySpec(&out_rate, &out_format, &out_channels) || out_rate <= 0) {
        SDL_SetError("Audio device hasn't been opened");
        return CHECK_REFUSED;
    }
    file_t file{fopen(path, "rb"), 0, path};
    if (!file.f) {
        SDL_SetError("Couldn't open %s", path);
        return CHECK_REFUSED;
    }
    check_t result = CHECK_PASSED;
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
        uint32_t rate = static_cast<uint32_t>(out_rate);
        if (!have)
            result = refuse_file(file, "cannot be read");
        else if (file.size >= 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0)
            result = read_wave(file, &info);
        else if (file.size >= 12 && memcmp(head, "FORM", 4) == 0 &&
                 (memcmp(head + 8, "AIFF", 4) == 0 || memcmp(head + 8, "AIFC", 4) == 0 ||
                  memcmp(head + 8, "8SVX", 4) == 0))
            result = read_aiff(file, head, &info);
        else if (file.size >= 4 && memcmp(head, "OggS", 4) == 0) {
            known = false; // checked as its headers are read
            result = read_ogg(file, rate, check_spec);
        } else if (file.size >= 4 && memcmp(head, "fLaC", 4) == 0)
            result = read_flac(file, &info);
        else if (file.size >= 20 && memcmp(head, "Creative Voice File\x1A", 20) == 0) {
            known = false; // each block is checked as it is read
            result = read_voc(file, rate, &info, check_spec);
        } else
            known = false;
        if (result == CHECK_PASSED && known)
            result = check_spec(file, info, rate);
    }
    fclose(file.f);
    return result;
}

} // namespace

Mix_Chunk *soundfile_load_chunk(const char *path)
{
    if (check_file(path) != CHECK_PASSED)
        return nullptr;
    SDL_RWops *rw = SDL_RWFromFile(path, "rb");
    return rw ? Mix_LoadWAV_RW(rw, 1) : nullptr;
}

Mix_Music *soundfile_load_music(const char *path)
{
    if (check_file(path) != CHECK_PASSED)
        return nullptr;
    return Mix_LoadMUS(path);
}
