// Image files checked before SDL_image decodes them: a small reader per format
// finds its size and walks what its decoder would read past the file's end;
// of a TIFF, what libtiff fails on while SDL_image decodes it.
#include "imagefile.h"

#include "common.h"
#include "gamefile.h"

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_FILE_BYTES = size_t{256} << 20;
// SDL 1.2 refuses wider or higher surfaces, and sizes a surface's pixels in int.
constexpr int64_t MAX_WIDTH = 16383, MAX_HEIGHT = 65535;
constexpr int64_t MAX_SURFACE_BYTES = INT32_MAX;
constexpr int64_t MAX_XPM_COLOURS = 1 << 20;
static_assert(MAX_FILE_BYTES <= INT32_MAX, "an SDL_RWops sizes and seeks in int");

struct image_t {
    const char *name;
    const uint8_t *p;
    size_t n;
};

struct header_t {
    int64_t w, h;
};

// Offsets in 64 bits: sums of header fields cannot wrap on 32-bit targets.
bool has(const image_t &im, uint64_t off, uint64_t len)
{
    return off <= im.n && len <= im.n - off;
}

// Readers: the caller has checked the bytes with has().
uint32_t le16(const image_t &im, uint64_t off)
{
    return uint32_t{im.p[off]} | uint32_t{im.p[off + 1]} << 8;
}

uint32_t le32(const image_t &im, uint64_t off)
{
    return le16(im, off) | le16(im, off + 2) << 16;
}

uint32_t be16(const image_t &im, uint64_t off)
{
    return uint32_t{im.p[off]} << 8 | uint32_t{im.p[off + 1]};
}

uint32_t be32(const image_t &im, uint64_t off)
{
    return be16(im, off) << 16 | be16(im, off + 2);
}

int64_t signed16(uint32_t v)
{
    return v >= 0x8000u ? int64_t{v} - 0x10000 : int64_t{v};
}

int64_t signed32(uint32_t v)
{
    return v >= 0x80000000u ? int64_t{v} - 0x100000000 : int64_t{v};
}

bool match(const image_t &im, uint64_t off, const char *magic)
{
    size_t len = strlen(magic);
    return has(im, off, len) && memcmp(im.p + off, magic, len) == 0;
}

bool refuse(const image_t &im, const char *fmt, ...) TW_PRINTF(2, 3);
bool refuse(const image_t &im, const char *fmt, ...)
{
    char text[512] = {};
    int len = snprintf(text, sizeof text, "`%s`", im.name);
    size_t used = len < 0 ? 0 : static_cast<size_t>(len) < sizeof text ? static_cast<size_t>(len) : sizeof text - 1;
    va_list args;
    va_start(args, fmt);
    vsnprintf(text + used, sizeof text - used, fmt, args);
    va_end(args);
    sdl_set_error("%s", text);
    return false;
}

// The plural ending of a count in a reason: "1 byte", "2 bytes".
const char *plural(uint64_t n)
{
    return n == 1 ? "" : "s";
}

// "an ICO", "a GIF": by the sound of the first letter's name.
const char *article(const char *format)
{
    return strchr("AEFHILMNORSX", format[0]) ? "an" : "a";
}

bool check_size(const image_t &im, const char *format, int64_t w, int64_t h)
{
    const long long lw = w, lh = h;
    const char *a = article(format);
    if (w <= 0 || h <= 0)
        return refuse(im, ": %s %s image of %lldx%lld pixels is empty.", a, format, lw, lh);
    if (w > MAX_WIDTH)
        return refuse(im, ": %s %s image of %lldx%lld pixels is wider than %lld pixels.", a, format, lw, lh,
                      static_cast<long long>(MAX_WIDTH));
    if (h > MAX_HEIGHT)
        return refuse(im, ": %s %s image of %lldx%lld pixels is higher than %lld pixels.", a, format, lw, lh,
                      static_cast<long long>(MAX_HEIGHT));
    if (w * h * 4 > MAX_SURFACE_BYTES)
        return refuse(im, ": %s %s image of %lldx%lld pixels needs more than 2 GiB as a 32-bit surface.", a,
                      format, lw, lh);
    return true;
}

// --- signatures, in the order in which SDL_image tries them ---------------------

bool icon_of_type(const image_t &im, uint32_t type)
{
    return has(im, 0, 6) && le16(im, 0) == 0 && le16(im, 2) == type && le16(im, 4) != 0;
}

bool is_cur(const image_t &im) { return icon_of_type(im, 2); }
bool is_ico(const image_t &im) { return icon_of_type(im, 1); }
bool is_bmp(const image_t &im) { return match(im, 0, "BM"); }
bool is_gif(const image_t &im) { return match(im, 0, "GIF87a") || match(im, 0, "GIF89a"); }
bool is_jpg(const image_t &im) { return has(im, 0, 2) && im.p[0] == 0xFF && im.p[1] == 0xD8; }
bool is_lbm(const image_t &im) { return match(im, 0, "FORM") && (match(im, 8, "ILBM") || match(im, 8, "PBM ")); }
bool is_pcx(const image_t &im) { return has(im, 0, 1) && im.p[0] == 0x0A; }
bool is_png(const image_t &im) { return match(im, 0, "\x89PNG"); }
bool is_pnm(const image_t &im) { return has(im, 0, 2) && im.p[0] == 'P' && im.p[1] >= '1' && im.p[1] <= '6'; }
bool is_tif(const image_t &im) { return match(im, 0, "II*") || (match(im, 0, "MM") && match(im, 3, "*")); }
bool is_xcf(const image_t &im) { return match(im, 0, "gimp xcf "); }
bool is_xpm(const image_t &im) { return match(im, 0, "/* XPM */"); }
bool is_xv(const image_t &im) { return match(im, 0, "P7 332"); }
bool is_webp(const image_t &im) { return match(im, 0, "RIFF") && match(im, 8, "WEBPVP8"); }

// --- the checks of each format ----------------------------------------------------

// Data sub-blocks of a GIF, up to and past their empty terminator.
bool skip_gif_sub_blocks(const image_t &im, uint64_t *off)
{
    for (;;) {
        if (!has(im, *off, 1))
            return false;
        const unsigned len = im.p[*off];
        *off += 1 + uint64_t{len};
        if (len == 0)
            return true;
    }
}

uint64_t gif_colour_table_bytes(unsigned flags)
{
    return (flags & 0x80) ? uint64_t{3} << ((flags & 7) + 1) : 0;
}

// SDL_image decodes the first image; its sub-block loops never see the end
// of the file, so the chain up to the end of that image's data must be whole.
bool check_gif(const image_t &im, header_t *hd)
{
    if (!has(im, 0, 13))
        return refuse(im, " ends inside its GIF header.");
    const uint32_t sw = le16(im, 6), sh = le16(im, 8);
    if (sw > MAX_WIDTH)
        return refuse(im, ": a GIF image with a logical screen of %ux%u pixels is wider than %lld pixels.", sw, sh,
                      static_cast<long long>(MAX_WIDTH));
    uint64_t off = 13 + gif_colour_table_bytes(im.p[10]);
    if (!has(im, 0, off))
        return refuse(im, " ends inside its GIF colour table.");
    for (;;) {
        if (!has(im, off, 1))
            return refuse(im, " ends before its first GIF image.");
        const uint8_t c = im.p[off++];
        if (c == ';')
            return refuse(im, " has no GIF image before its trailer.");
        if (c == '!') {
            // A graphic control extension's first block is read whatever its
            // length, an empty one too; the loop over the rest follows.
            const bool control = has(im, off, 1) && im.p[off] == 0xF9;
            off++; // the label
            if (control && has(im, off, 1))
                off += 1 + uint64_t{im.p[off]};
            if (!skip_gif_sub_blocks(im, &off))
                return refuse(im, " ends inside a GIF extension block.");
            continue;
        }
        if (c != ',')
            continue; // SDL_image skips what starts no block
        if (!has(im, off, 9))
            return refuse(im, " ends inside a GIF image descriptor.");
        hd->w = le16(im, off + 4);
        hd->h = le16(im, off + 6);
        off += 9 + gif_colour_table_bytes(im.p[off + 8]);
        if (!has(im, off, 1))
            return refuse(im, " ends inside a GIF image's colour table.");
        const unsigned code_size = im.p[off++];
        // The decoder's codes reach 12 bits: a start of 11 still fits.
        if (code_size < 1 || code_size > 11)
            return refuse(im, ": a GIF image with an LZW code size of %u (1 to 11).", code_size);
        if (!skip_gif_sub_blocks(im, &off))
            return refuse(im, " ends inside a GIF image's data.");
        return true;
    }
}

struct crc_table_t {
    uint32_t v[256];
};

constexpr crc_table_t make_crc_table()
{
    crc_table_t t = {};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        t.v[i] = c;
    }
    return t;
}

constexpr crc_table_t CRC_TABLE = make_crc_table();
static_assert(CRC_TABLE.v[1] == 0x77073096u && CRC_TABLE.v[255] == 0x2D02EF8Du, "the CRC-32 of PNG");

uint32_t png_crc(const uint8_t *p, uint64_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint64_t i = 0; i < n; i++)
        c = CRC_TABLE.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

bool png_depth_fits(unsigned colour, unsigned depth)
{
    switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

bool png_letters(const uint8_t *p)
{
    for (int i = 0; i < 4; i++)
        if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z')))
            return false;
    return true;
}

// What libpng refuses or skips before the image data is refused here; the
// palette count is for a tRNS that follows. libpng only warns of a wrong CRC
// on an ancillary chunk (lower-case first letter) and drops the chunk, so
// its contents do not count either.
bool check_png_chunk(const image_t &im, const char *name, const uint8_t *data, uint32_t len, unsigned colour,
                     uint32_t *palette)
{
    if (png_crc(data - 4, uint64_t{len} + 4) != be32(im, static_cast<uint64_t>(data - im.p) + len)) {
        if (name[0] & 0x20)
            return true;
        return refuse(im, ": the PNG chunk `%s` has a wrong CRC.", name);
    }
    if (strcmp(name, "PLTE") == 0) {
        if (colour == 0 || colour == 4)
            return refuse(im, ": a grey PNG image with a palette (`PLTE`).");
        if (len == 0 || len % 3 != 0 || len > 256 * 3)
            return refuse(im, ": the PNG palette (`PLTE`) has %u byte%s, not 1 to 256 colours of 3 bytes.", len,
                          plural(len));
        *palette = len / 3;
    } else if (strcmp(name, "tRNS") == 0) {
        if (colour == 4 || colour == 6)
            return refuse(im, ": a PNG image with an alpha channel and a transparency (`tRNS`).");
        if (colour == 3 && *palette == 0)
            return refuse(im, ": the PNG transparency (`tRNS`) comes before the palette (`PLTE`).");
        if (colour == 3 && len > *palette)
            return refuse(im, ": the PNG transparency (`tRNS`) has %u byte%s for %u palette colour%s.", len,
                          plural(len), *palette, plural(*palette));
        if (colour == 0 && len != 2)
            return refuse(im, ": the PNG transparency (`tRNS`) has %u byte%s for a grey image (2).", len, plural(len));
        if (colour == 2 && len != 6)
            return refuse(im, ": the PNG transparency (`tRNS`) has %u byte%s for an RGB image (6).", len, plural(len));
    }
    return true;
}

// SDL_image's reader ignores a short read: past the end libpng sees the
// bytes of its last chunk again, and an ancillary one (its CRC error only a
// warning) repeats forever. So the whole chain must be in the file.
bool check_png(const image_t &im, header_t *hd)
{
    if (!has(im, 8, 8 + 13) || be32(im, 8) != 13 || !match(im, 12, "IHDR"))
        return refuse(im, ": a PNG file without its IHDR header.");
    hd->w = be32(im, 16);
    hd->h = be32(im, 20);
    const unsigned depth = im.p[24], colour = im.p[25];
    if (!png_depth_fits(colour, depth))
        return refuse(im, ": a PNG image of colour type %u with %u bit%s per sample.", colour, depth, plural(depth));
    if (im.p[26] != 0 || im.p[27] != 0 || im.p[28] > 1)
        return refuse(im,
                      ": a PNG image with compression method %u, filter method %u and interlace method %u "
                      "(0, 0 and 0 or 1).",
                      im.p[26], im.p[27], im.p[28]);
    uint32_t palette = 0;
    bool image_data = false;
    for (uint64_t off = 8;;) {
        if (off == im.n)
            return refuse(im, image_data ? " ends before its PNG end chunk (`IEND`)."
                                         : " ends before its PNG image data (`IDAT`).");
        if (!has(im, off, 8))
            return refuse(im, " ends inside a PNG chunk header.");
        if (!png_letters(im.p + off + 4))
            return refuse(im, ": the PNG chunk at byte %llu has no name of four letters.",
                          static_cast<unsigned long long>(off));
        char name[5] = {};
        memcpy(name, im.p + off + 4, 4);
        const uint32_t len = be32(im, off);
        if (len > INT32_MAX)
            return refuse(im, ": the PNG chunk `%s` has a length of %u bytes (at most 2147483647).", name, len);
        if (!has(im, off + 8, uint64_t{len} + 4))
            return refuse(im, ": the PNG chunk `%s` runs past the end of the file.", name);
        if (strcmp(name, "IEND") == 0) {
            if (!image_data)
                return refuse(im, ": the PNG chunk `IEND` comes before any image data (`IDAT`).");
            return true;
        }
        if (strcmp(name, "IDAT") == 0 && !image_data) {
            if (colour == 3 && palette == 0)
                return refuse(im, ": a PNG image of palette colours without a palette (`PLTE`) before its image data.");
            image_data = true;
        }
        if (!image_data && !check_png_chunk(im, name, im.p + off + 8, len, colour, &palette))
            return false;
        off += 12 + uint64_t{len};
    }
}

bool check_bmp(const image_t &im, header_t *hd)
{
    if (!has(im, 0, 18))
        return refuse(im, " ends inside its BMP header.");
    const uint32_t pixels_at = le32(im, 10), info = le32(im, 14);
    // 12 bytes of 16-bit fields, or 16 and more of 32-bit ones (OS/2's
    // second header may end after the bit count).
    if (info != 12 && info < 16)
        return refuse(im, ": a BMP image with an info header of %u byte%s.", info, plural(info));
    if (!has(im, 14, info))
        return refuse(im, " ends inside its BMP info header.");
    // SDL_image takes at most 2^bits palette colours whatever the header counts.
    uint32_t bits;
    if (info == 12) {
        hd->w = le16(im, 18);
        hd->h = le16(im, 20);
        bits = le16(im, 24);
    } else {
        hd->w = signed32(le32(im, 18));
        hd->h = signed32(le32(im, 22));
        if (hd->h < 0)
            hd->h = -hd->h; // top-down rows
        bits = le16(im, 28);
    }
    if (!(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32))
        return refuse(im, ": a BMP image of %u bits per pixel.", bits);
    if (pixels_at > im.n)
        return refuse(im, ": a BMP image whose pixels start at byte %u of %zu.", pixels_at, im.n);
    return true;
}

// SDL_image decodes one entry, the first with the most colours by the
// directory's count (0 for 256), and reads no other.
bool check_icon(const image_t &im, header_t *hd, const char *format)
{
    const uint32_t count = le16(im, 4);
    if (!has(im, 6, uint64_t{count} * 16))
        return refuse(im, " ends inside its %s directory.", format);
    uint32_t chosen = 0, most = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t colours = im.p[6 + i * 16 + 2] ? im.p[6 + i * 16 + 2] : 256;
        if (colours > most) {
            most = colours;
            chosen = i;
        }
    }
    const uint64_t at = le32(im, 6 + uint64_t{chosen} * 16 + 12);
    if (!has(im, at, 4))
        return refuse(im, ": %s entry %u starts past the end of the file.", format, chosen);
    if (le32(im, at) != 40) // SDL_image refuses other headers itself
        return refuse(im, ": an %s file without a bitmap that SDL_image reads.", format);
    if (!has(im, at, 40))
        return refuse(im, " ends inside the header of %s entry %u.", format, chosen);
    hd->w = signed32(le32(im, at + 4));
    hd->h = signed32(le32(im, at + 8)) / 2; // with its mask
    // Its palette holds 256 colours; the decoder refuses a larger count itself.
    const uint32_t bits = le16(im, at + 14), colours = le32(im, at + 32);
    if (bits <= 8 && colours > 256)
        return refuse(im, ": %s %s image of %u bit%s per pixel with %u palette colours.", article(format), format,
                      bits, plural(bits), colours);
    return true;
}

bool check_ico(const image_t &im, header_t *hd) { return check_icon(im, hd, "ICO"); }
bool check_cur(const image_t &im, header_t *hd) { return check_icon(im, hd, "CUR"); }

// libjpeg fills what a cut file lacks, block by block, which for a large
// image takes seconds. Huffman codes take at least one bit, so each block of
// a component costs a bit in its scans (even progressive DC scans): a file
// too short for the blocks of its largest component is cut.
bool check_jpg_data(const image_t &im, const header_t &hd, unsigned marker, uint64_t frame)
{
    const unsigned count = has(im, frame, 8) ? im.p[frame + 7] : 0;
    if ((marker != 0xC0 && marker != 0xC1 && marker != 0xC2) || !has(im, frame + 8, uint64_t{count} * 3))
        return true; // arithmetic and lossless coding: left to libjpeg
    unsigned hmax = 1, vmax = 1;
    for (unsigned i = 0; i < count; i++) {
        hmax = std::max(hmax, static_cast<unsigned>(im.p[frame + 9 + i * 3] >> 4));
        vmax = std::max(vmax, static_cast<unsigned>(im.p[frame + 9 + i * 3] & 15));
    }
    uint64_t blocks = 0;
    for (unsigned i = 0; i < count; i++) {
        const uint64_t hs = im.p[frame + 9 + i * 3] >> 4, vs = im.p[frame + 9 + i * 3] & 15;
        const uint64_t cw = (static_cast<uint64_t>(hd.w) * hs + hmax - 1) / hmax, ch = (static_cast<uint64_t>(hd.h) * vs + vmax - 1) / vmax;
        blocks = std::max(blocks, (cw + 7) / 8 * ((ch + 7) / 8));
    }
    if (blocks > uint64_t{im.n - frame} * 8)
        return refuse(im, ": a JPEG image of %lldx%lld pixels cannot be in its %zu bytes.", static_cast<long long>(hd.w),
                      static_cast<long long>(hd.h), im.n);
    return true;
}

// Markers up to the frame header (SOFn) that gives the size.
bool check_jpg(const image_t &im, header_t *hd)
{
    uint64_t off = 2;
    for (;;) {
        while (has(im, off, 1) && im.p[off] != 0xFF)
            off++; // libjpeg skips stray bytes too
        while (has(im, off, 1) && im.p[off] == 0xFF)
            off++;
        if (!has(im, off, 1))
            return refuse(im, " ends before its JPEG frame header.");
        const unsigned marker = im.p[off++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length
        if (marker == 0xD9 || marker == 0xDA)
            return refuse(im, ": a JPEG file without a frame header before its scan.");
        if (!has(im, off, 2) || be16(im, off) < 2)
            return refuse(im, " ends inside a JPEG marker segment.");
        const uint32_t len = be16(im, off);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (len < 8 || !has(im, off, 7))
                return refuse(im, " ends inside its JPEG frame header.");
            hd->h = be16(im, off + 3);
            hd->w = be16(im, off + 5);
            return check_size(im, "JPEG", hd->w, hd->h) && check_jpg_data(im, *hd, marker, off);
        }
        off += len;
    }
}

// Four letters of a chunk's name, others shown as '?'.
const char *chunk_name(const image_t &im, uint64_t off, char out[5])
{
    for (int i = 0; i < 4; i++)
        out[i] = im.p[off + i] >= 0x20 && im.p[off + i] < 0x7F ? static_cast<char>(im.p[off + i]) : '?';
    out[4] = 0;
    return out;
}

// Where SDL_image's ILBM decoder reads the chunk after the one at off, of
// len bytes: it reads `read` bytes of it, then seeks by the padded size less
// what it counts as `loaded` (a CAMG's size whatever it read), as an int. So
// a size of 2 GiB or more steps back. A step back before the start fails and
// leaves it where it is; one onto this chunk or before it reads the same
// chunks again for ever, which is refused (false).
bool lbm_next(const image_t &im, uint64_t off, uint32_t len, uint32_t read, uint32_t loaded, uint64_t *next)
{
    const uint32_t padded = len + (len & 1); // wraps as the decoder's does
    const int64_t step = signed32(padded - loaded);
    const int64_t at = static_cast<int64_t>(off + 8 + read);
    if (step >= 0 || at + step < 0) {
        *next = static_cast<uint64_t>(at + (step >= 0 ? step : 0));
        return true;
    }
    if (at + step > static_cast<int64_t>(off)) {
        *next = static_cast<uint64_t>(at + step);
        return true;
    }
    char name[5];
    return refuse(im,
                  ": the ILBM chunk `%s` at byte %llu has a size of %u bytes, which SDL_image's decoder takes "
                  "for a step back: it reads the same chunks again for ever.",
                  chunk_name(im, off, name), static_cast<unsigned long long>(off), len);
}

// The chunks up to the body: the bitmap header, and a colour map, which the
// decoder writes into the palette of its surface.
bool check_lbm(const image_t &im, header_t *hd)
{
    bool header = false, ham = false, colour_map = false;
    unsigned planes = 0;
    for (uint64_t off = 12; has(im, off, 8);) {
        const uint32_t len = be32(im, off + 4);
        uint32_t read = 0, loaded = 0; // what the decoder reads of the chunk, and counts as read
        if (match(im, off, "BMHD")) {
            if (len < 20 || !has(im, off + 8, 20))
                return refuse(im, " ends inside its ILBM bitmap header.");
            // Rows are decoded in whole 16-pixel words, and the surface is as wide.
            hd->w = (int64_t{be16(im, off + 8)} + 15) & ~int64_t{15};
            hd->h = be16(im, off + 10);
            planes = im.p[off + 16];
            if (planes == 0 || planes > 32)
                return refuse(im, ": an ILBM image of %u bit planes.", planes);
            header = true;
            read = loaded = 20;
        } else if (match(im, off, "CAMG") && has(im, off + 8, 4)) {
            ham = (be32(im, off + 8) & 0x800) != 0;
            read = 4;
            loaded = len;
        } else if (match(im, off, "CMAP")) {
            colour_map = len >= 3;
            read = loaded = len;
        } else if (match(im, off, "BODY")) {
            break;
        }
        if (!lbm_next(im, off, len, read, loaded, &off))
            return false;
    }
    if (!header)
        return refuse(im, " has no ILBM bitmap header before its body.");
    // A 24-bit surface has no palette for it (SDL_image wrote through null).
    if (planes == 24 && colour_map && !ham)
        return refuse(im, ": an ILBM image of 24 bit planes with a colour map (`CMAP`).");
    return true;
}

bool check_pcx(const image_t &im, header_t *hd)
{
    if (!has(im, 0, 128))
        return refuse(im, " ends inside its PCX header.");
    hd->w = signed16(le16(im, 8)) - signed16(le16(im, 4)) + 1;
    hd->h = signed16(le16(im, 10)) - signed16(le16(im, 6)) + 1;
    const unsigned bits = im.p[3], planes = im.p[65];
    const uint32_t line = le16(im, 66);
    if (!((bits == 1 && planes >= 1 && planes <= 4) || (bits == 8 && (planes == 1 || planes == 3))))
        return refuse(im, ": a PCX image of %u plane%s of %u bit%s.", planes, plural(planes), bits, plural(bits));
    // The decoder copies whole plane lines into rows of the image's width.
    if (hd->w > 0) {
        const int64_t least = (hd->w * bits + 7) / 8, most = (least + 3) & ~int64_t{3};
        if (line < least || line > most)
            return refuse(im, ": a PCX image %lld pixel%s wide with lines of %u byte%s.",
                          static_cast<long long>(hd->w), plural(static_cast<uint64_t>(hd->w)), line, plural(line));
    }
    return true;
}

// Whitespace and comments, then a decimal number (saturated).
bool pnm_number(const image_t &im, uint64_t *off, int64_t *value)
{
    for (;;) {
        if (!has(im, *off, 1))
            return false;
        const uint8_t c = im.p[*off];
        if (c == '#') {
            while (has(im, *off, 1) && im.p[*off] != '\n' && im.p[*off] != '\r')
                ++*off;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            ++*off;
        } else {
            break;
        }
    }
    if (!(im.p[*off] >= '0' && im.p[*off] <= '9'))
        return false;
    int64_t v = 0;
    while (has(im, *off, 1) && im.p[*off] >= '0' && im.p[*off] <= '9') {
        v = v * 10 + (im.p[*off] - '0');
        v = v < INT32_MAX ? v : INT32_MAX;
        ++*off;
    }
    *value = v;
    return true;
}

bool check_pnm(const image_t &im, header_t *hd)
{
    uint64_t off = 2;
    if (!pnm_number(im, &off, &hd->w) || !pnm_number(im, &off, &hd->h))
        return refuse(im, ": a PNM file without its width and height.");
    const bool bitmap = im.p[1] == '1' || im.p[1] == '4';
    int64_t maxval = 1;
    if (!bitmap && !pnm_number(im, &off, &maxval))
        return refuse(im, ": a PNM file without its maximum value.");
    if (maxval < 1 || maxval > 65535)
        return refuse(im, ": a PNM image with a maximum value of %lld (1 to 65535).", static_cast<long long>(maxval));
    return true;
}

bool check_tga(const image_t &im, header_t *hd)
{
    if (!has(im, 0, 18))
        return refuse(im, " ends inside its TGA header.");
    const unsigned type = im.p[2];
    if (type == 1 || type == 9) { // colour-mapped: SDL_image fills a palette of 256 entries
        const uint32_t first = le16(im, 3), len = le16(im, 5);
        if (first + len > 256 || im.p[16] != 8)
            return refuse(im, ": a TGA image of %u bit%s per pixel with colour map entries %u to %u.", im.p[16],
                          plural(im.p[16]), first, first + len);
    }
    hd->w = le16(im, 12);
    hd->h = le16(im, 14);
    // SDL_image decodes every pixel the header names, past the end of the
    // file too, which for a large image takes minutes: the pixels must be
    // there, at most 128 to a packet of run-length data.
    const uint64_t pixel_bytes = (uint64_t{im.p[16]} + 7) / 8, pixels = static_cast<uint64_t>(hd->w) * static_cast<uint64_t>(hd->h);
    const uint64_t map = im.p[1] == 1 ? uint64_t{le16(im, 5)} * ((uint64_t{im.p[7]} + 7) / 8) : 0;
    const uint64_t least = type >= 9 ? (pixels + 127) / 128 * (1 + pixel_bytes) : pixels * pixel_bytes;
    if (18 + uint64_t{im.p[0]} + map + least > im.n)
        return refuse(im, ": a TGA image of %lldx%lld pixels cannot be in its %zu bytes.",
                      static_cast<long long>(hd->w), static_cast<long long>(hd->h), im.n);
    return true;
}

bool check_tif(const image_t &im, header_t *hd)
{
    const bool le = im.p[0] == 'I';
    auto u16 = [&](uint64_t off) { return le ? le16(im, off) : be16(im, off); };
    auto u32 = [&](uint64_t off) { return le ? le32(im, off) : be32(im, off); };
    if (!has(im, 0, 8))
        return refuse(im, " ends inside its TIFF header.");
    const uint64_t ifd = u32(4);
    if (!has(im, ifd, 2) || !has(im, ifd + 2, uint64_t{u16(ifd)} * 12))
        return refuse(im, " ends inside its first TIFF directory.");
    hd->w = hd->h = -1;
    for (uint64_t e = ifd + 2, end = e + uint64_t{u16(ifd)} * 12; e < end; e += 12) {
        const uint32_t tag = u16(e), type = u16(e + 2);
        int64_t &field = tag == 256 ? hd->w : hd->h;
        if ((tag != 256 && tag != 257) || field >= 0)
            continue; // libtiff keeps the first of a repeated tag
        field = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
    }
    if (hd->w < 0 || hd->h < 0)
        return refuse(im, ": a TIFF image without its width and height.");
    return true;
}

// SDL_image's XCF reader trusts the file: its lists and property chains run
// to their terminators however far past the end, a property's length is read
// into a small record, and tile data is decoded without bounds. So the walk
// follows what it reads: the header's properties, the lists of layers and
// channels, and each one's hierarchy, first level and tiles.
struct xcf_t {
    const image_t &im;
    uint64_t off; // where the reader stands
    bool rle;
    // An indexed image's layers of 1 or 2 bytes a pixel are looked up in the
    // header's colour map, unchecked: a missing one is read through null,
    // a short one past its end.
    bool indexed = false;
    uint32_t colours = 0; // in the header's colour map
    bool lookup = false;  // the drawable being walked is looked up
};

constexpr uint32_t XCF_INDEXED = 2;

constexpr uint32_t XCF_END = 0, XCF_COLORMAP = 1, XCF_OPACITY = 6, XCF_VISIBLE = 8, XCF_OFFSETS = 15,
                   XCF_COMPRESSION = 17;

bool xcf_u32(xcf_t &x, uint32_t *v)
{
    if (!has(x.im, x.off, 4))
        return false;
    *v = be32(x.im, x.off);
    x.off += 4;
    return true;
}

// The properties up to their end, which the reader skips by its length too.
// It reads opacity and offsets whatever their length says.
bool xcf_properties(xcf_t &x, bool *offsets = nullptr, uint32_t *colours = nullptr)
{
    for (;;) {
        uint32_t type, len;
        if (!xcf_u32(x, &type) || !xcf_u32(x, &len))
            return refuse(x.im, " ends inside its XCF properties.");
        if ((type == XCF_OPACITY && len != 4) || (type == XCF_OFFSETS && len != 8))
            return refuse(x.im, ": the XCF property %u has %u byte%s (%u).", type, len, plural(len),
                          type == XCF_OPACITY ? 4 : 8);
        if (type == XCF_COLORMAP) { // the reader takes its count, not its length
            uint32_t count;
            if (!xcf_u32(x, &count) || !has(x.im, x.off, uint64_t{count} * 3))
                return refuse(x.im, " ends inside its XCF colour map.");
            if (colours)
                *colours = count;
            x.off += uint64_t{count} * 3;
            continue;
        }
        if ((type == XCF_VISIBLE || type == XCF_COMPRESSION) && len > 4)
            return refuse(x.im, ": the XCF property %u has %u bytes (at most 4).", type, len);
        if (!has(x.im, x.off, len))
            return refuse(x.im, " ends inside its XCF properties.");
        if (type == XCF_COMPRESSION && len > 0)
            x.rle = x.im.p[x.off] == 1;
        if (type == XCF_OFFSETS && offsets)
            *offsets = true;
        x.off += len;
        if (type == XCF_END)
            return true;
    }
}

// A list of offsets up to its 0; the reader keeps them all.
bool xcf_list(xcf_t &x, uint64_t *first, uint32_t *count, const char *what)
{
    *first = x.off;
    *count = 0;
    for (uint32_t v = 1; v;) {
        if (!xcf_u32(x, &v))
            return refuse(x.im, " ends inside its list of XCF %s.", what);
        *count += v != 0;
    }
    return true;
}

// The colour indices of a looked-up tile, the first byte of each pixel,
// must lie in the colour map.
bool xcf_colours(const xcf_t &x, uint64_t at, uint32_t highest)
{
    if (!x.lookup)
        return true;
    if (x.colours == 0)
        return refuse(x.im, ": an indexed XCF image without a colour map, which SDL_image's decoder reads "
                            "through a null pointer.");
    if (highest >= x.colours)
        return refuse(x.im, ": an XCF tile at byte %llu has pixels of colour %u, past its colour map of %u colour%s.",
                      static_cast<unsigned long long>(at), highest, x.colours, plural(x.colours));
    return true;
}

// One tile of w x h pixels of bpp bytes at at, len bytes long: run-length
// data must fill each channel exactly, inside its bytes.
bool xcf_tile(xcf_t &x, uint64_t at, uint64_t len, uint32_t w, uint32_t h, uint32_t bpp)
{
    const uint64_t pixels = uint64_t{w} * h;
    uint32_t highest = 0; // the highest colour index, when the layer is looked up
    if (!x.rle) {
        if (!has(x.im, at, pixels * bpp))
            return refuse(x.im, ": an XCF tile at byte %llu runs past the end of the file.",
                          static_cast<unsigned long long>(at));
        for (uint64_t i = 0; x.lookup && i < pixels; i++)
            highest = std::max<uint32_t>(highest, x.im.p[at + i * bpp]);
        return xcf_colours(x, at, highest);
    }
    const uint64_t end = std::min<uint64_t>(at + len, x.im.n);
    uint64_t t = at;
    for (uint32_t c = 0; c < bpp; c++) {
        for (uint64_t left = pixels; left > 0;) {
            if (t >= end)
                return refuse(x.im, ": an XCF tile at byte %llu ends inside its runs.", static_cast<unsigned long long>(at));
            const uint32_t v = x.im.p[t++];
            uint64_t run = v >= 128 ? 256 - v : v + 1, bytes = v >= 128 ? run : 1;
            if (run == 128) { // a long run: its length in the next two bytes
                if (t + 2 > end)
                    return refuse(x.im, ": an XCF tile at byte %llu ends inside its runs.",
                                  static_cast<unsigned long long>(at));
                run = be16(x.im, t);
                bytes = v >= 128 ? run : 1;
                t += 2;
            }
            if (run > left || bytes > end - t)
                return refuse(x.im, ": an XCF tile at byte %llu has runs past its pixels.",
                              static_cast<unsigned long long>(at));
            for (uint64_t i = 0; x.lookup && c == 0 && i < bytes; i++)
                highest = std::max<uint32_t>(highest, x.im.p[t + i]);
            left -= run;
            t += bytes;
        }
    }
    return xcf_colours(x, at, highest);
}

// A level's tiles: all that cover it, or none (GIMP's levels past the first
// are empty); the reader loads every one it lists.
bool xcf_level(xcf_t &x, uint64_t at, uint32_t bpp)
{
    x.off = at;
    uint32_t w, h, tiles;
    uint64_t list;
    if (!xcf_u32(x, &w) || !xcf_u32(x, &h))
        return refuse(x.im, " ends inside an XCF level.");
    if (!xcf_list(x, &list, &tiles, "tiles"))
        return false;
    const uint64_t across = (uint64_t{w} + 63) / 64, need = across * ((uint64_t{h} + 63) / 64);
    if (tiles != 0 && tiles != need)
        return refuse(x.im, ": an XCF level of %ux%u pixels with %u tile%s.", w, h, tiles, plural(tiles));
    for (uint64_t j = 0; j < tiles; j++) {
        const uint64_t tx = j % across * 64, ty = j / across * 64;
        const uint32_t ox = tx + 64 > w ? w % 64 : 64, oy = ty + 64 > h ? h % 64 : 64;
        const uint64_t from = be32(x.im, list + j * 4), next = be32(x.im, list + j * 4 + 4);
        const uint64_t len = next ? (next > from ? next - from : 0) : uint64_t{ox} * oy * 6;
        if (!xcf_tile(x, from, len, ox, oy, bpp))
            return false;
    }
    return true;
}

// A drawable's pixels: the hierarchy and every level it lists.
bool xcf_hierarchy(xcf_t &x, uint64_t at)
{
    x.off = at;
    uint32_t w, h, bpp, levels;
    uint64_t list;
    if (!xcf_u32(x, &w) || !xcf_u32(x, &h) || !xcf_u32(x, &bpp))
        return refuse(x.im, " ends inside an XCF hierarchy.");
    if (bpp < 1 || bpp > 4)
        return refuse(x.im, ": an XCF hierarchy of %u bytes per pixel (1 to 4).", bpp);
    if (!xcf_list(x, &list, &levels, "levels"))
        return false;
    x.lookup = x.lookup && bpp <= 2;
    for (uint32_t i = 0; i < levels; i++)
        if (!xcf_level(x, be32(x.im, list + uint64_t{i} * 4), bpp))
            return false;
    return true;
}

// The name, the properties and the hierarchy of a layer or channel at the
// reader's place; a layer starts with its size and type.
bool xcf_drawable(xcf_t &x, bool layer)
{
    uint32_t v, name;
    if (layer && (!xcf_u32(x, &v) || !xcf_u32(x, &v) || !xcf_u32(x, &v)))
        return refuse(x.im, " ends inside an XCF layer.");
    if (!layer && (!xcf_u32(x, &v) || !xcf_u32(x, &v)))
        return refuse(x.im, " ends inside an XCF channel.");
    if (!xcf_u32(x, &name) || !has(x.im, x.off, name))
        return refuse(x.im, " ends inside the name of an XCF %s.", layer ? "layer" : "channel");
    x.off += name;
    uint32_t hierarchy;
    bool offsets = false;
    if (!xcf_properties(x, &offsets) || !xcf_u32(x, &hierarchy))
        return refuse(x.im, " ends inside an XCF %s.", layer ? "layer" : "channel");
    // Without its offsets the reader places the layer by what its stack held.
    if (layer && !offsets)
        return refuse(x.im, ": an XCF layer without its offsets.");
    x.lookup = layer && x.indexed; // channels are masks, not colours
    return xcf_hierarchy(x, hierarchy);
}

// From version 4 on a precision follows the header and from 11 on offsets
// take 64 bits; SDL_image reads neither, takes the precision for a property
// and runs on past the end (hangs) or reads the layers wrong.
bool check_xcf(const image_t &im, header_t *hd)
{
    if (!has(im, 14, 12))
        return refuse(im, " ends inside its XCF header.");
    const uint8_t *v = im.p + 9;
    if (v[0] == 'v' && v[1] >= '0' && v[1] <= '9' && v[2] >= '0' && v[2] <= '9' && v[3] >= '0' && v[3] <= '9') {
        const unsigned version = (v[1] - '0') * 100u + (v[2] - '0') * 10u + (v[3] - '0');
        if (version >= 4)
            return refuse(im, ": an XCF file of version %u (SDL_image reads versions 0 to 3).", version);
    }
    hd->w = be32(im, 14);
    hd->h = be32(im, 18);
    if (!check_size(im, "XCF", hd->w, hd->h))
        return false;
    xcf_t x = {im, 26, false};
    x.indexed = be32(im, 22) == XCF_INDEXED;
    uint64_t layer_list, channel_list;
    uint32_t layers, channels;
    if (!xcf_properties(x, nullptr, &x.colours) || !xcf_list(x, &layer_list, &layers, "layers") ||
        !xcf_list(x, &channel_list, &channels, "channels"))
        return false;
    for (uint32_t i = 0; i < layers; i++) {
        x.off = be32(im, layer_list + uint64_t{i} * 4);
        if (!xcf_drawable(x, true))
            return false;
    }
    for (uint32_t i = 0; i < channels; i++) {
        x.off = be32(im, channel_list + uint64_t{i} * 4);
        if (!xcf_drawable(x, false))
            return false;
    }
    return true;
}

// A decimal integer as sscanf's %d reads it (saturated); false without digits.
bool text_number(const image_t &im, uint64_t *off, uint64_t end, int64_t *value)
{
    while (*off < end && (im.p[*off] == ' ' || im.p[*off] == '\t'))
        ++*off;
    bool negative = false;
    if (*off < end && (im.p[*off] == '-' || im.p[*off] == '+'))
        negative = im.p[(*off)++] == '-';
    if (!(*off < end && im.p[*off] >= '0' && im.p[*off] <= '9'))
        return false;
    int64_t v = 0;
    while (*off < end && im.p[*off] >= '0' && im.p[*off] <= '9') {
        v = v * 10 + (im.p[*off] - '0');
        v = v < INT32_MAX ? v : INT32_MAX;
        ++*off;
    }
    *value = negative ? -v : v;
    return true;
}

// SDL_image reads a string from the next quote: to the closing quote, or a
// pixel row's width in characters and 3 more. Gives where the text starts
// and its length; false when the file ends first.
bool xpm_string(const image_t &im, uint64_t *off, uint64_t row_len, uint64_t *text, uint64_t *len)
{
    const void *q = *off < im.n ? memchr(im.p + *off, '"', im.n - *off) : nullptr;
    if (!q)
        return false;
    *text = static_cast<uint64_t>(static_cast<const uint8_t *>(q) - im.p) + 1;
    if (row_len) {
        *len = row_len;
        *off = *text + row_len + 3;
        return has(im, *text, row_len + 3);
    }
    const void *close = *text < im.n ? memchr(im.p + *text, '"', im.n - *text) : nullptr;
    if (!close)
        return false;
    *off = static_cast<uint64_t>(static_cast<const uint8_t *>(close) - im.p) + 1;
    *len = *off - 1 - *text;
    return true;
}

// A key of one or two characters as an index of 16 bits.
unsigned xpm_code(const uint8_t *key, size_t key_len)
{
    return key_len == 1 ? key[0] : key[0] | unsigned{key[1]} << 8;
}

// The first of a row's pixels whose key the table does not mark, or pixels.
uint64_t xpm_unknown_pixel(const uint8_t *row, uint64_t pixels, size_t key_len, const uint8_t *known)
{
    // No branch a pixel while they are known, and four lanes so that the
    // lookups do not wait on one another.
    unsigned a = 1, b = 1, c = 1, d = 1;
    uint64_t i = 0;
    if (key_len == 1) {
        for (; i + 4 <= pixels; i += 4) {
            a &= known[row[i]];
            b &= known[row[i + 1]];
            c &= known[row[i + 2]];
            d &= known[row[i + 3]];
        }
        for (; i < pixels; i++)
            a &= known[row[i]];
    } else {
        for (; i < pixels; i++)
            a &= known[xpm_code(row + 2 * i, 2)];
    }
    const bool all = a & b & c & d;
    for (uint64_t i = 0; !all && i < pixels; i++)
        if (!known[xpm_code(row + i * key_len, key_len)])
            return i;
    return pixels;
}

// The first string holds "width height colours characters-per-pixel"; the
// colours and the rows follow, each one whole in the file (SDL_image's
// reader does not survive a file that ends among them).
bool check_xpm(const image_t &im, header_t *hd)
{
    uint64_t off = 9, text = 0, len = 0;
    int64_t colours = 0, cpp = 0;
    if (!xpm_string(im, &off, 0, &text, &len))
        return refuse(im, ": an XPM file without its values \"width height colours characters-per-pixel\".");
    const uint64_t end = text + len;
    if (!text_number(im, &text, end, &hd->w) || !text_number(im, &text, end, &hd->h) ||
        !text_number(im, &text, end, &colours) || !text_number(im, &text, end, &cpp))
        return refuse(im, ": an XPM file without its values \"width height colours characters-per-pixel\".");
    if (colours <= 0 || cpp <= 0 || cpp > 32 || colours > MAX_XPM_COLOURS)
        return refuse(im, ": an XPM image of %lld colour%s of %lld character%s each.",
                      static_cast<long long>(colours), plural(static_cast<uint64_t>(colours)),
                      static_cast<long long>(cpp), plural(static_cast<uint64_t>(cpp)));
    if (!check_size(im, "XPM", hd->w, hd->h))
        return false;
    // Every colour and every pixel takes its characters in the file.
    if (colours * cpp > static_cast<int64_t>(im.n) || hd->w * hd->h > static_cast<int64_t>(im.n) / cpp)
        return refuse(im, ": an XPM image of %lldx%lld pixels and %lld colour%s does not fit in %zu byte%s.",
                      static_cast<long long>(hd->w), static_cast<long long>(hd->h), static_cast<long long>(colours),
                      plural(static_cast<uint64_t>(colours)), im.n, plural(im.n));
    // SDL_image looks each pixel up among the colours and fails on one it
    // does not find: the keys, sorted, find them here first.
    const size_t key_len = static_cast<size_t>(cpp);
    uint64_t *keys = static_cast<uint64_t *>(malloc(static_cast<size_t>(colours) * sizeof *keys));
    if (!keys)
        return refuse(im, ": no memory for the keys of its %lld XPM colours.", static_cast<long long>(colours));
    bool ok = true;
    for (int64_t i = 0; ok && i < colours; i++) {
        if (!xpm_string(im, &off, 0, &text, &len))
            ok = refuse(im, " ends inside its XPM colours.");
        else if (len < key_len)
            ok = refuse(im, ": XPM colour %lld is shorter than its %lld character%s.", static_cast<long long>(i),
                        static_cast<long long>(cpp), plural(static_cast<uint64_t>(cpp)));
        keys[i] = text;
    }
    auto less = [&](uint64_t a, uint64_t b) { return memcmp(im.p + a, im.p + b, key_len) < 0; };
    // Keys of one or two characters, as nearly every XPM has, mark a table of
    // all such keys: a search per pixel cost 20 times SDL_image's decode.
    uint8_t *known = key_len <= 2 && ok ? static_cast<uint8_t *>(calloc(65536, 1)) : nullptr;
    if (known)
        for (int64_t i = 0; i < colours; i++)
            known[xpm_code(im.p + keys[i], key_len)] = 1;
    else if (ok)
        std::sort(keys, keys + colours, less);
    const uint64_t row_len = static_cast<uint64_t>(hd->w * cpp);
    for (int64_t y = 0; ok && y < hd->h; y++) {
        if (!xpm_string(im, &off, row_len, &text, &len)) {
            ok = refuse(im, " ends inside its XPM pixels.");
            break;
        }
        const uint64_t pixels = row_len / key_len;
        uint64_t x = known ? xpm_unknown_pixel(im.p + text, pixels, key_len, known) : pixels;
        for (uint64_t i = 0; !known && i < pixels; i++) {
            const uint64_t *k = std::lower_bound(keys, keys + colours, text + i * key_len, less);
            if (k == keys + colours || memcmp(im.p + *k, im.p + text + i * key_len, key_len) != 0) {
                x = i;
                break;
            }
        }
        if (x < pixels)
            ok = refuse(im, ": XPM pixel %llu of row %lld is none of its colours.", static_cast<unsigned long long>(x),
                        static_cast<long long>(y));
    }
    free(known);
    free(keys);
    return ok;
}

// After the magic line, comment lines up to "#END_OF_COMMENTS", then "width height".
bool check_xv(const image_t &im, header_t *hd)
{
    uint64_t off = 0;
    bool comments_done = false;
    while (has(im, off, 1)) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(im.p + off, '\n', im.n - off));
        const uint64_t end = nl ? static_cast<uint64_t>(nl - im.p) : im.n;
        if (comments_done) {
            if (!text_number(im, &off, end, &hd->w) || !text_number(im, &off, end, &hd->h))
                break;
            return true;
        }
        comments_done = match(im, off, "#END_OF_COMMENTS");
        if (!nl)
            break;
        off = end + 1;
    }
    return refuse(im, ": an XV file without its width and height.");
}

bool check_webp(const image_t &im, header_t *hd)
{
    // SDL_image allocates the `VP8 ` chunk's size before it reads the chunk.
    if (match(im, 12, "VP8 ") && has(im, 16, 4) && !has(im, 20, le32(im, 16)))
        return refuse(im, ": the WEBP chunk `VP8 ` of %u byte%s runs past the end of the file.", le32(im, 16),
                          plural(le32(im, 16)));
    if (match(im, 12, "VP8 ") && has(im, 20, 10) && im.p[23] == 0x9D && im.p[24] == 0x01 && im.p[25] == 0x2A) {
        hd->w = le16(im, 26) & 0x3FFF;
        hd->h = le16(im, 28) & 0x3FFF;
    } else if (match(im, 12, "VP8L") && has(im, 20, 5) && im.p[20] == 0x2F) {
        const uint32_t bits = le32(im, 21);
        hd->w = (bits & 0x3FFF) + 1;
        hd->h = ((bits >> 14) & 0x3FFF) + 1;
    } else if (match(im, 12, "VP8X") && has(im, 20, 10)) {
        hd->w = (le32(im, 24) & 0xFFFFFF) + 1;
        hd->h = (le32(im, 27) & 0xFFFFFF) + 1;
    } else {
        return refuse(im, ": a WEBP file without its frame header.");
    }
    return true;
}

struct format_t {
    const char *name;
    bool (*is)(const image_t &);
    bool (*check)(const image_t &, header_t *);
};

constexpr format_t FORMATS[] = {
    {"CUR", is_cur, check_cur},  {"ICO", is_ico, check_ico},   {"BMP", is_bmp, check_bmp}, {"GIF", is_gif, check_gif},
    {"JPEG", is_jpg, check_jpg}, {"ILBM", is_lbm, check_lbm},  {"PCX", is_pcx, check_pcx}, {"PNG", is_png, check_png},
    {"PNM", is_pnm, check_pnm},  {"TIFF", is_tif, check_tif},  {"XCF", is_xcf, check_xcf}, {"XPM", is_xpm, check_xpm},
    {"XV", is_xv, check_xv},     {"WEBP", is_webp, check_webp},
};
constexpr format_t TGA = {"TGA", nullptr, check_tga};

// IMG_Load's type: what follows the last dot of the name.
const char *type_of(const char *name)
{
    const char *dot = strrchr(name, '.');
    return dot ? dot + 1 : nullptr;
}

// The format SDL_image will decode the block as: one without a signature
// first, by the type, then the first signature that matches.
const format_t *format_of(const image_t &im, const char *type)
{
    if (type && strcasecmp(type, TGA.name) == 0)
        return &TGA;
    for (const format_t &f : FORMATS)
        if (f.is(im))
            return &f;
    return nullptr;
}

bool check_image(const image_t &im, header_t *hd)
{
    if (im.n == 0)
        return refuse(im, " is empty.");
    if (im.n > MAX_FILE_BYTES)
        return refuse(im, " has %zu bytes, more than the %zu MiB an image file may have.", im.n, MAX_FILE_BYTES >> 20);
    const format_t *f = format_of(im, type_of(im.name));
    if (!f)
        return refuse(im, ": not an image format that SDL_image reads.");
    *hd = {0, 0};
    return f->check(im, hd) && check_size(im, f->name, hd->w, hd->h);
}

// The whole of the open file in a block of malloc; null with the reason set.
// Closes f.
uint8_t *read_file(const char *path, FILE *f, size_t *size)
{
    const image_t named = {path, nullptr, 0};
    struct stat st;
    size_t cap = 1 << 16;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > MAX_FILE_BYTES) {
            fclose(f);
            return refuse(named, " has %llu bytes, more than the %zu MiB an image file may have.",
                          static_cast<unsigned long long>(st.st_size), MAX_FILE_BYTES >> 20), nullptr;
        }
        cap = static_cast<size_t>(st.st_size) + 1; // one more shows the end
    }
    uint8_t *data = nullptr;
    size_t len = 0;
    for (;;) {
        uint8_t *grown = static_cast<uint8_t *>(realloc(data, cap));
        if (!grown) {
            free(data);
            fclose(f);
            return refuse(named, ": no memory for %zu bytes of it.", cap), nullptr;
        }
        data = grown;
        len += fread(data + len, 1, cap - len, f);
        if (len < cap || len > MAX_FILE_BYTES)
            break;
        cap = cap * 2 < MAX_FILE_BYTES + 1 ? cap * 2 : MAX_FILE_BYTES + 1;
    }
    const bool failed = ferror(f);
    const int err = errno;
    fclose(f);
    if (failed || len > MAX_FILE_BYTES) {
        free(data);
        char buf[128];
        if (failed)
            return refuse(named, " cannot be read: %s.", strerror_r(err, buf, sizeof buf)), nullptr;
        return refuse(named, " has more than the %zu MiB an image file may have.", MAX_FILE_BYTES >> 20), nullptr;
    }
    *size = len;
    return data;
}

// --- the decoders' source ------------------------------------------------------

// A read-only block that behaves as SDL's file source does: a seek before the
// start fails and keeps the position, one past the end is allowed and reads
// there give nothing. SDL_RWFromConstMem clamps such seeks into the block,
// where a decoder that seeks back by a huge chunk size reads the file again
// and again.
struct mem_source_t {
    SDL_RWops rw; // first: the decoder's pointer is this record's
    const uint8_t *p;
    int64_t n, at;
};

mem_source_t *mem_source(SDL_RWops *rw)
{
    return reinterpret_cast<mem_source_t *>(rw);
}

int SDLCALL mem_source_seek(SDL_RWops *rw, int offset, int whence)
{
    mem_source_t *m = mem_source(rw);
    const int64_t from = whence == RW_SEEK_SET ? 0 : whence == RW_SEEK_CUR ? m->at : whence == RW_SEEK_END ? m->n : -1;
    const int64_t to = from + offset;
    if (from < 0 || to < 0 || to > INT32_MAX) {
        SDL_SetError("Error seeking in datastream");
        return -1;
    }
    m->at = to;
    return static_cast<int>(to);
}

int SDLCALL mem_source_read(SDL_RWops *rw, void *ptr, int size, int count)
{
    mem_source_t *m = mem_source(rw);
    if (size <= 0 || count <= 0 || m->at >= m->n)
        return 0;
    const int64_t len = std::min(int64_t{size} * count, m->n - m->at);
    memcpy(ptr, m->p + m->at, static_cast<size_t>(len));
    m->at += len;
    return static_cast<int>(len / size);
}

int SDLCALL mem_source_write(SDL_RWops *, const void *, int, int)
{
    SDL_SetError("Can't write to read-only memory");
    return -1;
}

int SDLCALL mem_source_close(SDL_RWops *rw)
{
    free(mem_source(rw));
    return 0;
}

} // namespace

SDL_RWops *imagefile_source(const void *data, size_t size)
{
    if (size > INT32_MAX) {
        SDL_SetError("A block of %zu bytes is too large for a data source", size);
        return nullptr;
    }
    mem_source_t *m = static_cast<mem_source_t *>(calloc(1, sizeof *m));
    if (!m) {
        SDL_OutOfMemory();
        return nullptr;
    }
    m->rw.seek = mem_source_seek;
    m->rw.read = mem_source_read;
    m->rw.write = mem_source_write;
    m->rw.close = mem_source_close;
    m->p = static_cast<const uint8_t *>(data);
    m->n = static_cast<int64_t>(size);
    return &m->rw;
}

// --- the file's bytes -------------------------------------------------------------

namespace {

// A regular file is mapped, not copied: a copy costs a raw format one more
// pass over memory than its decoder. Anything else (a pipe, a file whose size
// the system does not know) is read into memory as before.
struct file_bytes_t {
    const uint8_t *p;
    size_t n;
    bool mapped;
    int fd; // of a mapped file, to see whether it changed
    struct stat st;
    volatile sig_atomic_t lost; // pages past the file's new end were read
    volatile uintptr_t zeros;   // where the zeros mapped over them start
};

// The mapping this thread reads. A file cut short while mapped turns reads of
// the pages past its new end into SIGBUS: the handler maps zeros over them and
// marks the load, which then fails. SIGBUS comes to the faulting thread, so a
// thread-local record tells whose pages they are.
__attribute__((tls_model("initial-exec"))) thread_local file_bytes_t *guarded;
struct sigaction earlier_sigbus;
uintptr_t page;

void on_sigbus(int sig, siginfo_t *info, void *context)
{
    file_bytes_t *f = guarded;
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t start = reinterpret_cast<uintptr_t>(f ? f->p : nullptr);
    const uintptr_t end = f ? (start + f->n + page - 1) & ~(page - 1) : 0;
    // A fault in the zeros means they did not take (qemu-user does not
    // resume so): the process ends rather than faulting for ever.
    if (f && at >= start && at < end && !(f->lost && at >= f->zeros)) {
        const uintptr_t from = at & ~(page - 1);
        if (mmap(reinterpret_cast<void *>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                 0) != MAP_FAILED) {
            f->zeros = from;
            f->lost = 1;
            return;
        }
    }
    // Not ours: as it would have been without this handler.
    if (earlier_sigbus.sa_flags & SA_SIGINFO) {
        earlier_sigbus.sa_sigaction(sig, info, context);
    } else if (earlier_sigbus.sa_handler != SIG_DFL && earlier_sigbus.sa_handler != SIG_IGN) {
        earlier_sigbus.sa_handler(sig);
    } else {
        signal(SIGBUS, SIG_DFL); // the fault repeats on return, and ends the process
    }
}

bool guard_mappings()
{
    static const bool installed = [] {
        page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        struct sigaction sa = {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        return sigaction(SIGBUS, &sa, &earlier_sigbus) == 0;
    }();
    return installed;
}

// A write moves the modification time and a cut loses pages (the SIGBUS
// above). The change time is not compared: it moves too when the file is
// renamed, linked, unlinked or its mode changes, as when an editor saves by
// renaming a new file over it, and the mapped bytes are the old file's still.
bool file_unchanged(const file_bytes_t &f)
{
    struct stat now;
    return !f.lost && fstat(f.fd, &now) == 0 && now.st_size == f.st.st_size &&
           now.st_mtim.tv_sec == f.st.st_mtim.tv_sec && now.st_mtim.tv_nsec == f.st.st_mtim.tv_nsec;
}

// The bytes of the file at path, mapped or read; false with the reason set.
bool file_open(const char *path, file_bytes_t *f)
{
    const image_t named = {path, nullptr, 0};
    *f = {};
    char why[160];
    f->fd = gamefile_open(path, why, sizeof why);
    if (f->fd < 0)
        return refuse(named, " %s.", why);
    if (fstat(f->fd, &f->st) == 0 && f->st.st_size > 0) {
        if (static_cast<uint64_t>(f->st.st_size) > MAX_FILE_BYTES) {
            close(f->fd);
            return refuse(named, " has %llu bytes, more than the %zu MiB an image file may have.",
                          static_cast<unsigned long long>(f->st.st_size), MAX_FILE_BYTES >> 20);
        }
        const size_t n = static_cast<size_t>(f->st.st_size);
        // Only the pages a check or decoder reads are read: the size alone of
        // a raw format takes its header. Populating the mapping or advice
        // measured no faster.
        void *p = guard_mappings() ? mmap(nullptr, n, PROT_READ, MAP_PRIVATE, f->fd, 0) : MAP_FAILED;
        if (p != MAP_FAILED) {
            f->p = static_cast<const uint8_t *>(p);
            f->n = n;
            f->mapped = true;
            guarded = f;
            return true;
        }
    }
    FILE *stream = fdopen(f->fd, "rb");
    if (!stream) {
        close(f->fd);
        return refuse(named, ": no memory to read it.");
    }
    f->p = read_file(path, stream, &f->n);
    return f->p != nullptr;
}

void file_close(file_bytes_t *f)
{
    if (f->mapped) {
        guarded = nullptr;
        munmap(const_cast<uint8_t *>(f->p), f->n);
        close(f->fd);
    } else {
        free(const_cast<uint8_t *>(f->p));
    }
}

// Whether what was read of a mapped file is what the file held throughout;
// false with the reason set.
bool file_kept(const file_bytes_t &f, const char *path)
{
    if (!f.mapped || file_unchanged(f))
        return true;
    return refuse({path, nullptr, 0}, " changed while it was read.");
}

// --- what libtiff goes on after ---------------------------------------------

// SDL_image reads a TIFF's pixels with TIFFReadRGBAImage, which does not stop
// at a strip or tile it cannot read once it has read one: cut short, past the
// file's end, or whose data its decoder rejects. It puts that strip's rows
// from its buffer as the last strip left it, and SDL_image returns the image.
// libtiff tells each such failure to its error handlers; the one it calls
// with a client's handle takes those of the load this thread runs.
struct tiff_errors_t {
    bool armed;
    bool failed;
    char first[256];
};
thread_local tiff_errors_t tiff_errors;

using tiff_handler_t = void (*)(void *, const char *, const char *, va_list);
tiff_handler_t earlier_tiff_handler;

void on_tiff_error(void *handle, const char *module, const char *fmt, va_list ap)
{
    tiff_errors_t &e = tiff_errors;
    if (e.armed && !e.failed) {
        e.failed = true;
        va_list copy;
        va_copy(copy, ap);
        vsnprintf(e.first, sizeof e.first, fmt, copy);
        va_end(copy);
    }
    if (earlier_tiff_handler)
        earlier_tiff_handler(handle, module, fmt, ap);
}

// libtiff comes with SDL_image; without it no TIFF decodes.
bool tiff_errors_caught()
{
    static const bool caught = [] {
        using set_t = tiff_handler_t (*)(tiff_handler_t);
        void *set = dlsym(RTLD_DEFAULT, "TIFFSetErrorHandlerExt");
        if (set)
            earlier_tiff_handler = reinterpret_cast<set_t>(set)(on_tiff_error);
        return set != nullptr;
    }();
    return caught;
}

// Refuses a TIFF that libtiff failed on while SDL_image read it, naming what
// libtiff said: an image made all the same shows other pixels for a part.
bool tiff_refused(const image_t &im, SDL_Surface *img)
{
    tiff_errors_t &e = tiff_errors;
    e.armed = false;
    if (!e.failed)
        return false;
    const size_t n = strlen(e.first);
    const char *stop = n && e.first[n - 1] == '.' ? "" : ".";
    if (img) {
        SDL_FreeSurface(img);
        refuse(im, ": a strip or tile of its pixels is damaged (libtiff: %s%s), and SDL_image would show other "
                   "pixels in its place.",
               e.first, stop);
    } else
        refuse(im, ": SDL_image cannot decode it (libtiff: %s%s).", e.first, stop);
    return true;
}

// SDL_image's own refusal with the file's name, as the checks give theirs.
SDL_Surface *named_by_decoder(const image_t &im, SDL_Surface *img)
{
    if (!img) {
        const char *why = SDL_GetError();
        const size_t n = strlen(why);
        if (n == 0)
            refuse(im, ": SDL_image cannot decode it, and gives no reason.");
        else
            refuse(im, ": SDL_image cannot decode it: %s%s", why, why[n - 1] == '.' ? "" : ".");
    }
    return img;
}

// The check's size offered to accept (if any), then the same decoder as
// IMG_Load of the file: the type is its extension.
SDL_Surface *check_and_decode(const image_t &im, bool (*accept)(unsigned w, unsigned h), bool *declined)
{
    header_t hd;
    if (!check_image(im, &hd))
        return nullptr;
    if (accept && !accept(static_cast<unsigned>(hd.w), static_cast<unsigned>(hd.h))) {
        *declined = true;
        return nullptr;
    }
    // Some decoders fail without a word: an error left over from an earlier
    // call must not pass for theirs.
    SDL_ClearError();
    const format_t *format = format_of(im, type_of(im.name));
    const bool tiff = format && format->check == check_tif && tiff_errors_caught();
    if (tiff)
        tiff_errors = {true, false, ""};
    SDL_RWops *rw = imagefile_source(im.p, im.n);
    SDL_Surface *img = rw ? IMG_LoadTyped_RW(rw, 1, const_cast<char *>(type_of(im.name))) : nullptr;
    if (tiff && tiff_refused(im, img))
        return nullptr;
    return named_by_decoder(im, img);
}

} // namespace

SDL_Surface *imagefile_load(const char *path)
{
    return imagefile_load_if(path, nullptr, nullptr);
}

SDL_Surface *imagefile_load_if(const char *path, bool (*accept)(unsigned w, unsigned h), bool *declined)
{
    if (declined)
        *declined = false;
    file_bytes_t f;
    if (!file_open(path, &f))
        return nullptr;
    SDL_Surface *img = check_and_decode({path, f.p, f.n}, accept, declined);
    if (!file_kept(f, path)) {
        if (img)
            SDL_FreeSurface(img);
        img = nullptr;
        if (declined)
            *declined = false;
    }
    file_close(&f);
    return img;
}

SDL_Surface *imagefile_load_mem(const char *name, const void *data, size_t size)
{
    return check_and_decode({name, static_cast<const uint8_t *>(data), size}, nullptr, nullptr);
}

bool imagefile_size(const char *path, unsigned *width, unsigned *height)
{
    file_bytes_t f;
    if (!file_open(path, &f))
        return false;
    header_t hd;
    const bool ok = check_image({path, f.p, f.n}, &hd) && file_kept(f, path);
    file_close(&f);
    if (ok) {
        *width = static_cast<unsigned>(hd.w);
        *height = static_cast<unsigned>(hd.h);
    }
    return ok;
}
