#include "imagefile.h"

#include "support.h"

#include <SDL_image.h>

#include <gtest/gtest.h>

#include <SDL.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
void le16(Bytes &b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void le32(Bytes &b, uint32_t v) { le16(b, v & 0xFFFF), le16(b, v >> 16); }
void be16(Bytes &b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void be32(Bytes &b, uint32_t v) { be16(b, v >> 16), be16(b, v & 0xFFFF); }

uint32_t crc32(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void png_chunk(Bytes &b, const char *type, const Bytes &data)
{
    be32(b, static_cast<uint32_t>(data.size()));
    size_t from = b.size();
    put(b, type);
    b.insert(b.end(), data.begin(), data.end());
    be32(b, crc32(b.data() + from, b.size() - from));
}

// The pixels in one stored deflate block.
Bytes zlib_stored(const Bytes &raw)
{
    Bytes z;
    z.insert(z.end(), {0x78, 0x01, 0x01});
    le16(z, static_cast<uint32_t>(raw.size()));
    le16(z, static_cast<uint32_t>(~raw.size() & 0xFFFF));
    z.insert(z.end(), raw.begin(), raw.end());
    uint32_t a = 1, s = 0;
    for (uint8_t c : raw)
        a = (a + c) % 65521, s = (s + a) % 65521;
    be32(z, s << 16 | a);
    return z;
}

// RGBA, all pixels one colour.
Bytes png(uint32_t w, uint32_t h, uint32_t header_w = 0, uint32_t header_h = 0)
{
    Bytes b, ihdr, raw;
    put(b, "\x89PNG\r\n\x1a\n");
    be32(ihdr, header_w ? header_w : w);
    be32(ihdr, header_h ? header_h : h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    png_chunk(b, "IHDR", ihdr);
    for (uint32_t y = 0; y < h; y++) {
        raw.push_back(0);
        for (uint32_t x = 0; x < w; x++)
            raw.insert(raw.end(), {255, 0, 0, 255});
    }
    png_chunk(b, "IDAT", zlib_stored(raw));
    png_chunk(b, "IEND", {});
    return b;
}

struct Chunk {
    const char *type;
    Bytes data;
};

// 2x1 pixels of zero samples with these chunks before the image data; the
// header's last three bytes are the compression, filter and interlace methods.
Bytes png_of(uint8_t colour, uint8_t depth, const std::vector<Chunk> &before, Bytes methods = {0, 0, 0})
{
    const unsigned channels[] = {1, 0, 3, 1, 2, 0, 4};
    Bytes b, ihdr;
    put(b, "\x89PNG\r\n\x1a\n");
    be32(ihdr, 2), be32(ihdr, 1);
    ihdr.insert(ihdr.end(), {depth, colour});
    ihdr.insert(ihdr.end(), methods.begin(), methods.end());
    png_chunk(b, "IHDR", ihdr);
    for (const Chunk &c : before)
        png_chunk(b, c.type, c.data);
    const size_t row = (2 * channels[colour % 7] * depth + 7) / 8;
    png_chunk(b, "IDAT", zlib_stored(Bytes(1 + row, 0)));
    png_chunk(b, "IEND", {});
    return b;
}

const Chunk PLTE2 = {"PLTE", {255, 0, 0, 0, 0, 255}};

// Two colours; a first image of w x h whose data ends the file when cut.
Bytes gif(uint32_t w, uint32_t h)
{
    Bytes b;
    put(b, "GIF89a");
    le16(b, w), le16(b, h);
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
    put(b, ",");
    le16(b, 0), le16(b, 0), le16(b, w), le16(b, h);
    b.insert(b.end(), {0, 2, 2, 0x44, 0x01, 0, ';'});
    return b;
}

// 24 bits, bottom-up unless top_down.
Bytes bmp(int32_t w, int32_t h, bool top_down = false)
{
    const uint32_t row = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
    const uint32_t size = w > 0 && h > 0 && w < 100 && h < 100 ? row * static_cast<uint32_t>(h) : 0;
    Bytes b;
    put(b, "BM");
    le32(b, 54 + size), le32(b, 0), le32(b, 54);
    le32(b, 40), le32(b, static_cast<uint32_t>(w)), le32(b, static_cast<uint32_t>(top_down ? -h : h));
    le16(b, 1), le16(b, 24), le32(b, 0), le32(b, size);
    le32(b, 2835), le32(b, 2835), le32(b, 0), le32(b, 0);
    b.resize(b.size() + size, 0x80);
    return b;
}

// 8 bits, a palette of 256 colours whatever the header counts; an info
// header of 40 bytes or OS/2's short one of 16.
Bytes bmp8(uint32_t colours, uint32_t info = 40)
{
    const uint32_t w = 5, h = 3, row = 8, at = 14 + info + 1024;
    Bytes b;
    put(b, "BM");
    le32(b, at + row * h), le32(b, 0), le32(b, at);
    le32(b, info), le32(b, w), le32(b, h), le16(b, 1), le16(b, 8);
    if (info == 40)
        le32(b, 0), le32(b, row * h), le32(b, 2835), le32(b, 2835), le32(b, colours), le32(b, 0);
    for (uint32_t i = 0; i < 256; i++)
        b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0});
    for (uint32_t i = 0; i < row * h; i++)
        b.push_back(uint8_t(i * 37 + 11));
    return b;
}

// An icon directory of 4-pixel-high 8-bit entries of these widths, each with
// its count of colours in the directory (0 for 256) and in its header.
struct Icon {
    uint8_t colours;
    uint32_t w, header_colours;
};

Bytes ico(const std::vector<Icon> &entries)
{
    Bytes b, blobs;
    le16(b, 0), le16(b, 1), le16(b, static_cast<uint32_t>(entries.size()));
    const uint32_t first = 6 + 16 * static_cast<uint32_t>(entries.size());
    for (const Icon &e : entries) {
        Bytes d;
        le32(d, 40), le32(d, e.w), le32(d, 8), le16(d, 1), le16(d, 8), le32(d, 0), le32(d, 0);
        le32(d, 0), le32(d, 0), le32(d, e.header_colours), le32(d, 0);
        for (uint32_t i = 0; i < 256; i++)
            d.insert(d.end(), {uint8_t(i), uint8_t(i), 0, 0});
        d.resize(d.size() + ((e.w + 3) & ~3u) * 4 + ((e.w + 31) / 32 * 4) * 4, 1); // pixels and mask
        b.insert(b.end(), {uint8_t(e.w), 4, e.colours, 0});
        le16(b, 1), le16(b, 8), le32(b, static_cast<uint32_t>(d.size()));
        le32(b, first + static_cast<uint32_t>(blobs.size()));
        blobs.insert(blobs.end(), d.begin(), d.end());
    }
    b.insert(b.end(), blobs.begin(), blobs.end());
    return b;
}

void iff_chunk(Bytes &b, const char *id, const Bytes &data)
{
    put(b, id);
    be32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1)
        b.push_back(0);
}

// An ILBM of w x 2 pixels; `before` goes between its header and its body.
Bytes ilbm(uint32_t w, uint8_t planes, const Bytes &before = {})
{
    Bytes bmhd, chunks, form;
    be16(bmhd, w), be16(bmhd, 2), be32(bmhd, 0);
    bmhd.insert(bmhd.end(), {planes, 0, 0, 0, 0, 0, 1, 1});
    be16(bmhd, w), be16(bmhd, 2);
    iff_chunk(chunks, "BMHD", bmhd);
    chunks.insert(chunks.end(), before.begin(), before.end());
    iff_chunk(chunks, "BODY", Bytes((w + 15) / 16 * 2 * planes * 2, 0));
    put(form, "FORM");
    be32(form, 4 + static_cast<uint32_t>(chunks.size()));
    put(form, "ILBM");
    form.insert(form.end(), chunks.begin(), chunks.end());
    return form;
}

// Chunks in a row; a size given stands in the header in place of the data's.
Bytes iff(std::initializer_list<std::pair<const char *, Bytes>> chunks, uint32_t size = 0)
{
    Bytes b;
    for (const auto &[id, data] : chunks)
        iff_chunk(b, id, data);
    if (size)
        b[4] = uint8_t(size >> 24), b[5] = uint8_t(size >> 16), b[6] = uint8_t(size >> 8), b[7] = uint8_t(size);
    return b;
}

// A GIMP file of one visible RGBA layer of 3x2 pixels, uncompressed. From
// version 4 on a precision follows the header, from 11 on offsets are 64-bit.
Bytes xcf(unsigned version)
{
    const size_t wide = version >= 11 ? 8 : 4;
    Bytes b;
    put(b, version ? "gimp xcf v0" + std::to_string(version / 10) + std::to_string(version % 10) : "gimp xcf file");
    b.push_back(0);
    be32(b, 3), be32(b, 2), be32(b, 0);
    if (version >= 4)
        be32(b, 150);
    be32(b, 17), be32(b, 1), b.push_back(0); // no compression
    be32(b, 0), be32(b, 0);
    auto pointer = [&](size_t at, size_t to) {
        for (size_t i = 0; i < wide; i++)
            b[at + i] = uint8_t(uint64_t{to} >> (8 * (wide - 1 - i)));
    };
    auto pointers = [&](size_t n) {
        const size_t at = b.size();
        b.resize(b.size() + n * wide, 0);
        return at;
    };
    const size_t layers = pointers(3); // a layer, the end of layers, the end of channels
    pointer(layers, b.size());
    be32(b, 3), be32(b, 2), be32(b, 1), be32(b, 2), put(b, "L"), b.push_back(0);
    be32(b, 8), be32(b, 4), be32(b, 1); // visible
    be32(b, 15), be32(b, 8), be32(b, 0), be32(b, 0); // offsets
    be32(b, 0), be32(b, 0);
    const size_t hierarchy = pointers(2);
    pointer(hierarchy, b.size());
    be32(b, 3), be32(b, 2), be32(b, 4);
    const size_t level = pointers(2);
    pointer(level, b.size());
    be32(b, 3), be32(b, 2);
    const size_t tile = pointers(2);
    pointer(tile, b.size());
    for (unsigned i = 0; i < 6; i++)
        b.insert(b.end(), {uint8_t(i * 40), uint8_t(255 - i * 20), 7, 255});
    return b;
}

// An indexed GIMP file of one layer of 4x2 pixels, a colour index and an
// alpha each; a colour map of `colours` entries when it has one. Run-length
// data codes the indices as one literal run and one repeat run.
Bytes xcf_indexed(bool rle, int colours, uint8_t top = 2)
{
    const uint8_t index[8] = {0, 1, 2, top, 1, 1, 1, 1}, alpha[8] = {255, 255, 128, 255, 255, 255, 255, 255};
    Bytes b;
    put(b, "gimp xcf file");
    b.push_back(0);
    be32(b, 4), be32(b, 2), be32(b, 2); // indexed
    be32(b, 17), be32(b, 1), b.push_back(rle ? 1 : 0);
    if (colours >= 0) {
        be32(b, 1), be32(b, 4 + 3 * colours), be32(b, colours);
        for (int i = 0; i < colours; i++)
            b.insert(b.end(), {uint8_t(200 - i * 90), uint8_t(i * 60), uint8_t(10 + i)});
    }
    be32(b, 0), be32(b, 0);
    const size_t lists = b.size();
    b.resize(b.size() + 12, 0); // a layer, the end of layers, the end of channels
    const auto at = [&](size_t where) {
        for (int i = 0; i < 4; i++)
            b[where + i] = uint8_t(b.size() >> (24 - 8 * i));
    };
    at(lists);
    be32(b, 4), be32(b, 2), be32(b, 5), be32(b, 2), put(b, "L"), b.push_back(0);
    be32(b, 8), be32(b, 4), be32(b, 1);              // visible
    be32(b, 15), be32(b, 8), be32(b, 0), be32(b, 0); // offsets
    be32(b, 0), be32(b, 0);
    const size_t hierarchy = b.size();
    b.resize(b.size() + 4, 0);
    at(hierarchy);
    be32(b, 4), be32(b, 2), be32(b, 2), be32(b, uint32_t(b.size() + 8)), be32(b, 0);
    be32(b, 4), be32(b, 2), be32(b, uint32_t(b.size() + 12)), be32(b, 0), be32(b, 0);
    if (!rle) {
        for (int i = 0; i < 8; i++)
            b.insert(b.end(), {index[i], alpha[i]});
    } else {
        b.insert(b.end(), {256 - 4, index[0], index[1], index[2], index[3], 3, index[4]});
        b.insert(b.end(), {256 - 3, alpha[0], alpha[1], alpha[2], 4, alpha[3]});
    }
    return b;
}

// 8-bit grey, one strip; the tags in order, a repeated one too.
Bytes tiff(const std::vector<std::pair<uint16_t, uint32_t>> &sizes, uint32_t w, uint32_t h)
{
    std::vector<std::pair<uint16_t, uint32_t>> tags = sizes;
    const uint32_t n = static_cast<uint32_t>(tags.size()) + 7, pixels_at = 8 + 2 + n * 12 + 4;
    tags.insert(tags.end(), {{258, 8}, {259, 1}, {262, 1}, {273, pixels_at}, {277, 1}, {278, h}, {279, w * h}});
    Bytes b;
    put(b, "II*");
    b.push_back(0);
    le32(b, 8), le16(b, n);
    for (auto [tag, v] : tags)
        le16(b, tag), le16(b, 4), le32(b, 1), le32(b, v);
    le32(b, 0);
    for (uint32_t i = 0; i < w * h; i++)
        b.push_back(uint8_t(i));
    return b;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// 8-bit grey of `w` x `h` pixels of value (x + 3y) & 0xFF, in strips of 8
// rows or, with `tiled`, tiles of 32x32 (uncompressed, libtiff 4.5 reads
// only tiles of a multiple of 1024 bytes); PackBits with `packbits` (a
// literal run a row, `short_part`'s last row left out, so that it decodes
// short), else as they are. With `past` the offset of that part is moved on
// so that it ends half its length past the end of the file.
Bytes tiff_parts(uint32_t w, uint32_t h, bool tiled, bool packbits, int past = -1, int short_part = -1)
{
    const uint32_t pw = tiled ? 32 : w, ph = tiled ? 32 : 8;
    const uint32_t across = (w + pw - 1) / pw, down = (h + ph - 1) / ph, parts = across * down;
    std::vector<Bytes> data(parts);
    for (uint32_t k = 0; k < parts; k++)
        for (uint32_t y = 0; y < ph; y++) {
            if (packbits && int(k) == short_part && y == ph - 1)
                break;
            if (packbits)
                data[k].push_back(uint8_t(pw - 1));
            for (uint32_t x = 0; x < pw; x++)
                data[k].push_back(uint8_t((k % across * pw + x + 3 * (k / across * ph + y)) & 0xFF));
        }
    std::vector<std::pair<uint16_t, uint32_t>> tags = {{256, w}, {257, h}, {258, 8}, {259, packbits ? 32773 : 1}, {262, 1}};
    const uint16_t offsets_tag = tiled ? 324 : 273, counts_tag = tiled ? 325 : 279;
    if (tiled)
        tags.insert(tags.end(), {{277, 1}, {322, pw}, {323, ph}, {offsets_tag, 0}, {counts_tag, 0}});
    else
        tags.insert(tags.end(), {{offsets_tag, 0}, {277, 1}, {278, ph}, {counts_tag, 0}});
    const uint32_t arrays = 8 + 2 + uint32_t(tags.size()) * 12 + 4, first = arrays + 8 * parts;
    Bytes b;
    put(b, "II*");
    b.push_back(0);
    le32(b, 8), le16(b, uint16_t(tags.size()));
    for (auto [tag, v] : tags) {
        le16(b, tag), le16(b, 4);
        if (tag == offsets_tag || tag == counts_tag)
            le32(b, parts), le32(b, arrays + (tag == counts_tag ? 4 * parts : 0));
        else
            le32(b, 1), le32(b, v);
    }
    le32(b, 0);
    std::vector<uint32_t> at(parts);
    uint32_t end = first;
    for (uint32_t k = 0; k < parts; k++)
        at[k] = end, end += uint32_t(data[k].size());
    if (past >= 0)
        at[past] = end - uint32_t(data[past].size()) / 2;
    for (uint32_t v : at)
        le32(b, v);
    for (const Bytes &d : data)
        le32(b, uint32_t(d.size()));
    for (const Bytes &d : data)
        b.insert(b.end(), d.begin(), d.end());
    return b;
}


Bytes xpm(const std::string &values, unsigned w, unsigned h)
{
    std::string s = "/* XPM */\nstatic char *x[] = {\n\"" + values + "\",\n\"a c #ff0000\",\n";
    for (unsigned y = 0; y < h; y++)
        s += "\"" + std::string(w, 'a') + "\",\n";
    return text(s + "};\n");
}

// An XPM of the given colour keys (all of one length) and rows of keys.
Bytes xpm_keys(const std::vector<std::string> &keys, const std::vector<std::string> &rows)
{
    const size_t cpp = keys[0].size();
    std::string s = "/* XPM */\nstatic char *x[] = {\n\"" + std::to_string(rows[0].size() / cpp) + " " +
                    std::to_string(rows.size()) + " " + std::to_string(keys.size()) + " " + std::to_string(cpp) + "\",\n";
    for (const std::string &k : keys)
        s += "\"" + k + " c #ff0000\",\n";
    for (const std::string &r : rows)
        s += "\"" + r + "\",\n";
    return text(s + "};\n");
}

Bytes tga(uint32_t w, uint32_t h)
{
    Bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    le16(b, w), le16(b, h);
    b.insert(b.end(), {24, 0});
    b.resize(b.size() + w * h * 3, 0x40);
    return b;
}

// gif() with an extension block before its image.
Bytes gif_with(std::initializer_list<uint8_t> extension)
{
    Bytes b = gif(2, 2);
    b.insert(b.begin() + 19, extension);
    return b;
}

// gif(2, 2) with its image data in codes of another start size.
Bytes gif_lzw(uint8_t code_size, std::initializer_list<uint8_t> data)
{
    Bytes b = gif(2, 2);
    b.resize(29);
    b.insert(b.end(), {code_size, uint8_t(data.size())});
    b.insert(b.end(), data);
    b.insert(b.end(), {0, ';'});
    return b;
}

Bytes cut(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

Bytes with(Bytes b, size_t at, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t v : bytes)
        b.at(at++) = v;
    return b;
}

struct Loads {
    const char *name;
    Bytes data;
    int w, h;
};

TEST(ImageFile, WellFormedFilesDecodeAsIMGLoadDoes)
{
    const Loads cases[] = {
        {"a.png", png(3, 2), 3, 2},
        {"a.gif", gif(2, 2), 2, 2},
        {"screen.gif", with(gif(2, 2), 6, {1, 0}), 2, 2}, // the image's size counts, not the screen's
        {"control.gif", gif_with({'!', 0xF9, 4, 1, 0, 0, 0, 0}), 2, 2},
        {"a.bmp", bmp(3, 2), 3, 2},
        {"top-down.bmp", bmp(3, 2, true), 3, 2},
        {"a.xpm", xpm("3 2 1 1", 3, 2), 3, 2},
        {"two.xpm", xpm_keys({"ab", "ba", "a "}, {"abbaa ", "a baab"}), 3, 2},
        {"three.xpm", xpm_keys({"abd", "abc", "b a"}, {"abcb aabd"}), 3, 1},
        {"a.ppm", text("P6\n# a comment\n3 2\n255\n" + std::string(18, 'x')), 3, 2},
        {"a.pbm", text("P1\n3 2\n1 0 1\n0 1 0\n"), 3, 2},
        {"a.TGA", tga(3, 2), 3, 2}, // chosen by the extension, as IMG_Load does
        {"dir.png/a", png(4, 1), 4, 1}, // the signature decides; the type is "png/a"
        {"palette.png", png_of(3, 8, {PLTE2, {"tRNS", {0, 255}}, {"tEXt", text(std::string("k\0v", 3))}}), 2, 1},
        {"palette4.png", png_of(3, 4, {PLTE2}), 2, 1},
        {"grey.png", png_of(0, 16, {{"tRNS", {0, 0}}}), 2, 1},
        {"rgb.png", png_of(2, 8, {{"tRNS", Bytes(6, 0)}}), 2, 1},
        // libpng warns of an ancillary chunk's wrong CRC and drops the chunk,
        // whatever it holds.
        {"crc.png", with(png_of(2, 8, {{"tEXt", text(std::string("k\0v", 3))}}), 41, {'K'}), 2, 1},
        {"crc-iccp.png", with(png_of(2, 8, {{"iCCP", text(std::string("p\0\0\x78\x01", 5))}}), 41, {'q'}), 2, 1},
        {"crc-trns.png", with(png_of(2, 8, {{"tRNS", {0, 0}}}), 41, {1}), 2, 1},
        // Codes start at 10 and 12 bits: the decoder takes codes of up to 12.
        {"lzw9.gif", gif_lzw(9, {0, 2, 0x10, 0x40, 0, 0, 4, 8}), 2, 2},
        {"lzw11.gif", gif_lzw(11, {0, 8, 0, 1, 0x10, 0, 0, 0x10, 0x80}), 2, 2},
        {"os2-16.bmp", bmp8(0, 16), 5, 3}, // OS/2's short second header
        {"colours300.bmp", bmp8(300), 5, 3}, // SDL_image takes 256 of them
        {"colours-huge.bmp", bmp8(0x12345678), 5, 3},
        {"colours200.ico", ico({{0, 3, 200}}), 3, 4},
        // The decoder seeks past the end by the chunk's size and finds no body.
        {"seek.lbm", ilbm(4, 8, iff({{"JUNK", {}}}, 0x80000000)), 16, 2},
        // With its pad byte the size wraps to 0: the next chunk follows at once.
        {"wrap.lbm", ilbm(4, 8, iff({{"JUNK", {}}}, 0xFFFFFFFF)), 16, 2},
        {"indexed.xcf", xcf_indexed(false, 3), 4, 2},
        {"indexed-rle.xcf", xcf_indexed(true, 3), 4, 2},
        {"ham24.lbm", ilbm(4, 24, iff({{"CAMG", {0, 0, 8, 0}}, {"CMAP", Bytes(6, 0)}})), 16, 2},
        {"v3.xcf", xcf(3), 3, 2},
        {"file.xcf", xcf(0), 3, 2},
        {"first-size.tif", tiff({{256, 2}, {256, 5}, {257, 3}, {257, 1}}, 2, 3), 2, 3}, // libtiff takes the first
    };
    for (const Loads &c : cases) {
        SCOPED_TRACE(c.name);
        SDL_Surface *img = imagefile_load_mem(c.name, c.data.data(), c.data.size());
        ASSERT_TRUE(img) << SDL_GetError();
        EXPECT_EQ(img->w, c.w);
        EXPECT_EQ(img->h, c.h);
        SDL_FreeSurface(img);
    }
}

struct Refused {
    const char *name;
    Bytes data;
    const char *why;
};

// Each of these crashed or hung SDL_image or SDL, or is refused before it can.
TEST(ImageFile, DamagedOrAbsurdFilesAreRefusedWithTheirReason)
{
    const Bytes cut_in_extension = text(std::string("GIF89a\x01\0\x01\0\0\0\0!\xfe\x10", 16) + std::string(10, 'a'));
    ASSERT_EQ(cut_in_extension.size(), 26u);
    ASSERT_EQ(gif(16384, 1).size(), 35u);
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xC0, 0, 11, 8, 0, 1, 0x4E, 0x20, 1, 1, 0x11, 0};
    Bytes ico = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0};
    le32(ico, 40), le32(ico, 16), le32(ico, 32), le16(ico, 1), le16(ico, 8), le32(ico, 0), le32(ico, 0);
    le32(ico, 0), le32(ico, 0), le32(ico, 300), le32(ico, 0);
    Bytes pcx(128, 0);
    pcx = with(pcx, 0, {10, 5, 1, 8, 0, 0, 0, 0, 0x20, 0x4E, 0, 0});
    pcx = with(pcx, 65, {1, 0x21, 0x4E});
    Bytes tiff = text(std::string("II*\0\x08\0\0\0\x02\0", 10));
    tiff.insert(tiff.end(), {0, 1, 3, 0, 1, 0, 0, 0, 0x20, 0x4E, 0, 0, 1, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0});
    Bytes vp8 = text(std::string("RIFF\0\0\0\0WEBPVP8 \x1e\0\0\0\x70\x03\0\x9d\x01\x2a\x08\0\x06\0", 30));
    vp8.resize(50, 0);
    Bytes webp = text(std::string("RIFF\0\0\0\0WEBPVP8L\0\0\0\0\x2f\xff\x3f\0\0", 25));
    // tRNS at byte 51, its CRC at 61, the image data at 65.
    const Bytes trns = png_of(3, 8, {PLTE2, {"tRNS", {0, 255}}});
    ASSERT_EQ(trns.size(), 103u);
    ASSERT_EQ(png(3, 2).size(), 94u); // IEND at 82
    const Bytes comment = png_of(2, 8, {{"tEXt", text(std::string("k\0v", 3))}});

    const Refused cases[] = {
        {"x.gif", with(gif(16384, 1), 6, {1, 0}), "`x.gif`: a GIF image of 16384x1 pixels is wider than 16383 pixels."},
        {"x.gif", gif(20000, 1), "`x.gif`: a GIF image with a logical screen of 20000x1 pixels is wider than 16383 pixels."},
        {"x.gif", cut_in_extension, "`x.gif` ends inside a GIF extension block."},
        // A graphic control extension's first block is read even when empty:
        // here the next one runs past the end (SDL_image looped forever).
        {"x.gif", gif_with({'!', 0xF9, 0, 1, 0, 0xFF, 0}), "`x.gif` ends inside a GIF extension block."},
        {"x.gif", cut(gif(2, 2), 30), "`x.gif` ends inside a GIF image's data."},
        {"x.gif", cut(gif(2, 2), 33), "`x.gif` ends inside a GIF image's data."},
        {"x.gif", cut(gif(2, 2), 20), "`x.gif` ends inside a GIF image descriptor."},
        {"x.gif", cut(gif(2, 2), 15), "`x.gif` ends inside its GIF colour table."},
        {"x.gif", with(gif(2, 2), 29, {12}), "`x.gif`: a GIF image with an LZW code size of 12 (1 to 11)."},
        {"x.gif", with(gif(2, 2), 19, {';'}), "`x.gif` has no GIF image before its trailer."},
        {"x.gif", gif(0, 3), "`x.gif`: a GIF image of 0x3 pixels is empty."},
        {"x.xpm", xpm("20000 1 1 1", 20000, 1), "`x.xpm`: an XPM image of 20000x1 pixels is wider than 16383 pixels."},
        {"x.xpm", xpm("3 2 0 1", 3, 2), "`x.xpm`: an XPM image of 0 colours of 1 character each."},
        {"x.xpm", xpm("3 2 1 -1", 3, 2), "`x.xpm`: an XPM image of 1 colour of -1 characters each."},
        {"x.xpm", xpm("3 2 5000 1", 3, 2), "`x.xpm`: an XPM image of 3x2 pixels and 5000 colours does not fit"},
        {"x.xpm", cut(xpm("2 2 1 1", 2, 2), 54), "`x.xpm` ends inside its XPM colours."},
        {"x.xpm", cut(xpm("2 2 1 1", 2, 2), 64), "`x.xpm` ends inside its XPM pixels."},
        {"x.xpm", with(xpm("2 2 1 1", 2, 2), 59, {'b'}), "`x.xpm`: XPM pixel 1 of row 0 is none of its colours."},
        {"x.xpm", xpm("3000 2000 1 1", 3, 2), "`x.xpm`: an XPM image of 3000x2000 pixels and 1 colour does not fit"},
        {"x.xpm", xpm_keys({"ab", "cd"}, {"abcd", "cdba"}), "`x.xpm`: XPM pixel 1 of row 1 is none of its colours."},
        {"x.xpm", xpm_keys({"abc", "abd"}, {"abdabe"}), "`x.xpm`: XPM pixel 1 of row 0 is none of its colours."},
        {"x.xpm", text("/* XPM */\n\"3 2\"\n"), "`x.xpm`: an XPM file without its values"},
        {"x.png", png(3, 2, 16384, 2), "`x.png`: a PNG image of 16384x2 pixels is wider than 16383 pixels."},
        {"x.png", png(3, 2, 16383, 65536), "`x.png`: a PNG image of 16383x65536 pixels is higher than 65535 pixels."},
        {"x.png", png(3, 2, 16383, 40000), "`x.png`: a PNG image of 16383x40000 pixels needs more than 2 GiB"},
        {"x.png", cut(png(3, 2), 20), "`x.png`: a PNG file without its IHDR header."},
        // SDL_image's reader ignores the end of the file: libpng then saw the
        // last ancillary chunk again and again, its CRC wrong, for ever.
        {"x.png", cut(trns, 63), "`x.png`: the PNG chunk `tRNS` runs past the end of the file."},
        {"x.png", with(trns, 51, {0, 0, 0, 114}), "`x.png`: the PNG chunk `tRNS` runs past the end of the file."},
        {"x.png", cut(trns, 65), "`x.png` ends before its PNG image data (`IDAT`)."},
        {"x.png", cut(comment, 48), "`x.png` ends before its PNG image data (`IDAT`)."},
        {"x.png", cut(png(3, 2), 82), "`x.png` ends before its PNG end chunk (`IEND`)."},
        {"x.png", png_of(2, 8, {{"IEND", {}}}), "`x.png`: the PNG chunk `IEND` comes before any image data (`IDAT`)."},
        {"x.png", with(png(3, 2), 33, {0x80}), "`x.png`: the PNG chunk `IDAT` has a length of 2147483685 bytes (at most 2147483647)."},
        {"x.png", with(png(3, 2), 37, {'1'}), "`x.png`: the PNG chunk at byte 33 has no name of four letters."},
        {"x.png", with(png_of(3, 8, {PLTE2}), 41, {7}), "`x.png`: the PNG chunk `PLTE` has a wrong CRC."},
        {"x.png", png_of(3, 8, {PLTE2, {"tRNS", {0, 255, 7}}}), "`x.png`: the PNG transparency (`tRNS`) has 3 bytes for 2 palette colours."},
        {"x.png", png_of(3, 8, {{"tRNS", {0}}, PLTE2}), "`x.png`: the PNG transparency (`tRNS`) comes before the palette (`PLTE`)."},
        {"x.png", png_of(0, 8, {{"tRNS", {0}}}), "`x.png`: the PNG transparency (`tRNS`) has 1 byte for a grey image (2)."},
        {"x.png", png_of(2, 8, {{"tRNS", {0, 0}}}), "`x.png`: the PNG transparency (`tRNS`) has 2 bytes for an RGB image (6)."},
        {"x.png", png_of(6, 8, {{"tRNS", {0, 0}}}), "`x.png`: a PNG image with an alpha channel and a transparency (`tRNS`)."},
        {"x.png", png_of(0, 8, {PLTE2}), "`x.png`: a grey PNG image with a palette (`PLTE`)."},
        {"x.png", png_of(3, 8, {{"PLTE", {1, 2, 3, 4}}}), "`x.png`: the PNG palette (`PLTE`) has 4 bytes, not 1 to 256 colours of 3 bytes."},
        {"x.png", png_of(3, 8, {}), "`x.png`: a PNG image of palette colours without a palette (`PLTE`) before its image data."},
        {"x.png", png_of(3, 16, {PLTE2}), "`x.png`: a PNG image of colour type 3 with 16 bits per sample."},
        {"x.png", png_of(6, 8, {}, {0, 0, 2}), "`x.png`: a PNG image with compression method 0, filter method 0 and interlace method 2"},
        {"x.bmp", bmp(20000, 1), "`x.bmp`: a BMP image of 20000x1 pixels is wider than 16383 pixels."},
        {"x.bmp", bmp(1, 70000, true), "`x.bmp`: a BMP image of 1x70000 pixels is higher than 65535 pixels."},
        {"x.bmp", bmp(-3, 2), "`x.bmp`: a BMP image of -3x2 pixels is empty."},
        {"x.bmp", with(bmp(3, 2), 10, {0, 1}), "`x.bmp`: a BMP image whose pixels start at byte 256 of 78."},
        {"x.bmp", with(bmp(3, 2), 14, {0, 1}), "`x.bmp` ends inside its BMP info header."},
        {"x.bmp", with(bmp(3, 2), 28, {7}), "`x.bmp`: a BMP image of 7 bits per pixel."},
        {"x.bmp", with(bmp(3, 2), 14, {15}), "`x.bmp`: a BMP image with an info header of 15 bytes."},
        {"x.ico", ico, "`x.ico`: an ICO image of 8 bits per pixel with 300 palette colours."},
        {"x.jpg", jpeg, "`x.jpg`: a JPEG image of 20000x1 pixels is wider than 16383 pixels."},
        {"x.jpg", cut(jpeg, 8), "`x.jpg` ends before its JPEG frame header."},
        // libjpeg fills the blocks a cut file lacks, for seconds on a large image.
        {"x.jpg", with(jpeg, 13, {0x3E, 0x80, 0x3E, 0x80}), "`x.jpg`: a JPEG image of 16000x16000 pixels cannot be in its 21 bytes."},
        {"x.pcx", pcx, "`x.pcx`: a PCX image of 20001x1 pixels is wider than 16383 pixels."},
        {"x.pcx", with(pcx, 66, {1, 0}), "`x.pcx`: a PCX image 20001 pixels wide with lines of 1 byte."},
        {"x.pcx", with(pcx, 3, {2}), "`x.pcx`: a PCX image of 1 plane of 2 bits."},
        {"x.ppm", text("P6\n3 2\n0\n" + std::string(18, 'x')), "`x.ppm`: a PNM image with a maximum value of 0 (1 to 65535)."},
        {"x.ppm", text("P6\n99999999999 2\n255\n"), "`x.ppm`: a PNM image of 2147483647x2 pixels is wider"},
        {"x.pgm", text("P5\n# no size\n"), "`x.pgm`: a PNM file without its width and height."},
        {"x.tga", tga(16384, 0), "`x.tga`: a TGA image of 16384x0 pixels is empty."},
        // Run-length data: SDL_image went on decoding past the end for minutes.
        {"x.tga", with(tga(2, 2), 2, {10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0x10, 2, 0x40}),
         "`x.tga`: a TGA image of 4100x16386 pixels cannot be in its 30 bytes."},
        {"x.tga", cut(tga(3, 2), 35), "`x.tga`: a TGA image of 3x2 pixels cannot be in its 35 bytes."},
        {"x.tga", with(tga(3, 2), 1, {1, 1, 0, 0, 0x2C, 1, 24}), "`x.tga`: a TGA image of 24 bits per pixel with colour map entries 0 to 300."},
        {"x.tif", tiff, "`x.tif`: a TIFF image of 20000x1 pixels is wider than 16383 pixels."},
        {"x.tif", cut(tiff, 20), "`x.tif` ends inside its first TIFF directory."},
        {"x.webp", webp, "`x.webp`: a WEBP image of 16384x1 pixels is wider than 16383 pixels."},
        {"x.xcf", text(std::string("gimp xcf file\0\0\0\x4e\x20\0\0\0\x01\0\0\0\0", 26)), "`x.xcf`: an XCF image of 20000x1 pixels is wider"},
        {"x.xv", text("P7 332\n#END_OF_COMMENTS\n20000 1 255\n"), "`x.xv`: an XV image of 20000x1 pixels is wider"},
        {"x.lbm", text(std::string("FORM\0\0\0\x30ILBMBMHD\0\0\0\x14\x4e\x20\0\x01\0\0\0\0\x08\0\0\0\0\0\0\0\0\0\0\0", 40)), "`x.lbm`: an ILBM image of 20000x1 pixels is wider"},
        {"x.lbm", text(std::string("FORM\0\0\0\x30ILBMBODY\0\0\0\x00", 20)), "`x.lbm` has no ILBM bitmap header before its body."},
        // SDL_image wrote the colour map through the null palette of a 24-bit surface.
        {"x.lbm", ilbm(4, 24, iff({{"CMAP", Bytes(6, 0)}})), "`x.lbm`: an ILBM image of 24 bit planes with a colour map (`CMAP`)."},
        // The decoder seeks by a chunk's size as an int: back onto the chunk
        // itself, or onto earlier ones, it loops for ever.
        {"x.lbm", ilbm(4, 8, iff({{"JUNK", {}}}, 0xFFFFFFF8)), "`x.lbm`: the ILBM chunk `JUNK` at byte 40 has a size of 4294967288 bytes, which SDL_image's decoder takes for a step back: it reads the same chunks again for ever."},
        {"x.lbm", ilbm(4, 8, iff({{"JUNK", {}}}, 0xFFFFFFE0)), "`x.lbm`: the ILBM chunk `JUNK` at byte 40 has a size of 4294967264 bytes"},
        {"x.lbm", with(ilbm(4, 8), 16, {0xFF, 0xFF, 0xFF, 0xF8}), "`x.lbm`: the ILBM chunk `BMHD` at byte 12 has a size of 4294967288 bytes"},
        // After a CAMG's 4 bytes the decoder skips none of the rest: the next
        // chunk it reads stands inside this one.
        {"x.lbm", ilbm(4, 8, iff({{"CAMG", {0, 0, 0, 0, 'J', 'U', 'N', 'K', 0xFF, 0xFF, 0xFF, 0xF8}}})), "`x.lbm`: the ILBM chunk `JUNK` at byte 52 has a size of 4294967288 bytes"},
        // SDL_image's reader loops for ever on these, or misreads their layers.
        {"x.xcf", xcf(11), "`x.xcf`: an XCF file of version 11 (SDL_image reads versions 0 to 3)."},
        {"x.xcf", xcf(4), "`x.xcf`: an XCF file of version 4 (SDL_image reads versions 0 to 3)."},
        // The reader runs its lists and properties to their end past the end
        // of the file, reads a property's bytes into a small record, and
        // decodes runs of a tile beyond its pixels.
        {"x.xcf", with(xcf(3), 39, {0x7F, 0, 0, 0}), "`x.xcf` ends inside its XCF properties."},
        {"x.xcf", with(xcf(3), 30, {0, 0, 1, 0}), "`x.xcf`: the XCF property 17 has 256 bytes (at most 4)."},
        {"x.xcf", with(xcf(3), 43, {0x7F}), "`x.xcf` ends inside an XCF layer."},
        {"x.xcf", cut(xcf(3), 100), "`x.xcf` ends inside an XCF layer."},
        {"x.xcf", cut(xcf(3), xcf(3).size() - 1), "`x.xcf`: an XCF tile at byte 153 runs past the end of the file."},
        {"x.xcf", with(with(xcf(3), 34, {1}), 153, {0x80, 0x7F, 0xFF}), "`x.xcf`: an XCF tile at byte 153 has runs past its pixels."},
        {"x.xcf", with(xcf(3), 88, {14}), "`x.xcf`: an XCF layer without its offsets."},
        // An indexed layer is looked up in the colour map unchecked: through
        // null without one (a crash), past its end when it is short.
        {"x.xcf", xcf_indexed(false, -1), "`x.xcf`: an indexed XCF image without a colour map, which SDL_image's decoder reads through a null pointer."},
        {"x.xcf", xcf_indexed(true, -1), "`x.xcf`: an indexed XCF image without a colour map"},
        {"x.xcf", xcf_indexed(false, 0), "`x.xcf`: an indexed XCF image without a colour map"},
        {"x.xcf", xcf_indexed(false, 3, 3), "`x.xcf`: an XCF tile at byte 174 has pixels of colour 3, past its colour map of 3 colours."},
        {"x.xcf", xcf_indexed(true, 1, 0), "`x.xcf`: an XCF tile at byte 168 has pixels of colour 2, past its colour map of 1 colour."},
        // A repeat run of colour 200.
        {"x.xcf", with(xcf_indexed(true, 3), 180, {200}), "`x.xcf`: an XCF tile at byte 174 has pixels of colour 200, past its colour map of 3 colours."},
        // SDL_image allocates the chunk's size first.
        {"x.webp", with(vp8, 16, {0xF0, 0xFF, 0xFF, 0xFF}), "`x.webp`: the WEBP chunk `VP8 ` of 4294967280 bytes runs past the end of the file."},
        {"x.webp", with(vp8, 16, {31}), "`x.webp`: the WEBP chunk `VP8 ` of 31 bytes runs past the end of the file."},
        {"x.png", {}, "`x.png` is empty."},
        // The decoder's own refusals name the file too: after a short CAMG
        // it reads the next chunk from the middle of the body.
        {"x.lbm", ilbm(4, 8, iff({{"CAMG", {0, 0}}})), "`x.lbm`: SDL_image cannot decode it: error reading IFF chunk."},
        {"x.dat", tga(3, 2), "`x.dat`: not an image format that SDL_image reads."},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.why);
        SDL_ClearError();
        EXPECT_EQ(imagefile_load_mem(c.name, c.data.data(), c.data.size()), nullptr);
        EXPECT_EQ(std::string(SDL_GetError()).substr(0, strlen(c.why)), c.why);
    }
}

// Every cut and many single-byte changes of small good files: each one is
// refused or decodes, none crashes or hangs the decoder.
TEST(ImageFile, CutAndChangedFilesNeverCrashTheDecoder)
{
    const Loads cases[] = {
        {"m.gif", gif(2, 2), 0, 0},        {"m.png", png(2, 2), 0, 0},
        {"m.bmp", bmp(2, 2), 0, 0},        {"m.xpm", xpm("2 2 1 1", 2, 2), 0, 0},
        {"m.ppm", text("P6\n2 2\n255\n" + std::string(12, 'x')), 0, 0},
        {"m.tga", tga(2, 2), 0, 0},
    };
    const uint8_t values[] = {0x00, 0x01, 0x02, 0x08, 0x21, 0x2C, 0x3B, 0x7F, 0x80, 0xFF};
    for (const Loads &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t n = 0; n < c.data.size(); n++)
            if (SDL_Surface *img = imagefile_load_mem(c.name, c.data.data(), n))
                SDL_FreeSurface(img);
        for (size_t at = 0; at < c.data.size(); at++) {
            for (uint8_t v : values) {
                Bytes b = with(c.data, at, {v});
                if (SDL_Surface *img = imagefile_load_mem(c.name, b.data(), b.size())) {
                    EXPECT_GT(img->w, 0);
                    SDL_FreeSurface(img);
                }
            }
        }
    }
}

TEST(ImageFile, FilesAreReadWholeWithinTheirLimit)
{
    const std::string dir = make_temp_dir();
    const Bytes good = gif(5, 4);
    const std::string path = dir + "/good.gif";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(good.data(), 1, good.size(), f);
    fclose(f);
    unsigned w = 0, h = 0;
    ASSERT_TRUE(imagefile_size(path.c_str(), &w, &h)) << SDL_GetError();
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(h, 4u);
    SDL_Surface *img = imagefile_load(path.c_str());
    ASSERT_TRUE(img) << SDL_GetError();
    EXPECT_EQ(img->w, 5);
    SDL_FreeSurface(img);

    const std::string missing = dir + "/missing.png";
    EXPECT_EQ(imagefile_load(missing.c_str()), nullptr);
    EXPECT_EQ(std::string(SDL_GetError()), "`" + missing + "` cannot be opened: No such file or directory.");
    EXPECT_FALSE(imagefile_size(dir.c_str(), &w, &h));
    EXPECT_EQ(std::string(SDL_GetError()), "`" + dir + "` is a directory, not a regular file.");

    // A file of the largest size taken (its zeros after the end chunk unread)
    // maps whole on a 32-bit system too.
    const std::string largest = dir + "/largest.png"; // sparse: no disk space taken
    const Bytes small = png(3, 2);
    int fd = open(largest.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, small.data(), small.size()), ssize_t(small.size()));
    ASSERT_EQ(ftruncate(fd, off_t{256} << 20), 0);
    close(fd);
    img = imagefile_load(largest.c_str());
    ASSERT_TRUE(img) << SDL_GetError();
    EXPECT_EQ(img->w, 3);
    SDL_FreeSurface(img);

    const std::string huge = dir + "/huge.png";
    fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t{256} << 20) + 1), 0);
    close(fd);
    EXPECT_EQ(imagefile_load(huge.c_str()), nullptr);
    EXPECT_EQ(std::string(SDL_GetError()),
              "`" + huge + "` has 268435457 bytes, more than the 256 MiB an image file may have.");
}

// Valid indexed files pass the colour map check with their colours: the
// pixels are the plain decoder's, each the map's entry of its index.
TEST(ImageFile, IndexedXcfDecodesToItsColourMap)
{
    for (bool rle : {false, true}) {
        SCOPED_TRACE(rle ? "run-length" : "uncompressed");
        const Bytes b = xcf_indexed(rle, 3);
        SDL_Surface *img = imagefile_load_mem("i.xcf", b.data(), b.size());
        ASSERT_TRUE(img) << SDL_GetError();
        SDL_Surface *plain = IMG_LoadTyped_RW(SDL_RWFromConstMem(b.data(), int(b.size())), 1, const_cast<char *>("xcf"));
        ASSERT_TRUE(plain) << IMG_GetError();
        ASSERT_EQ(img->w, 4);
        ASSERT_EQ(img->format->BytesPerPixel, 4);
        ASSERT_EQ(plain->format->BytesPerPixel, 4);
        for (int y = 0; y < 2; y++)
            EXPECT_EQ(memcmp(static_cast<uint8_t *>(img->pixels) + y * img->pitch,
                             static_cast<uint8_t *>(plain->pixels) + y * plain->pitch, 16),
                      0);
        const uint8_t want[4][3] = {{200, 0, 10}, {110, 60, 11}, {20, 120, 12}, {20, 120, 12}};
        for (int x = 0; x < 4; x++) {
            if (x == 2)
                continue; // half transparent
            Uint8 r, g, bl, a;
            SDL_GetRGBA(static_cast<Uint32 *>(img->pixels)[x], img->format, &r, &g, &bl, &a);
            EXPECT_EQ(r, want[x][0]) << x;
            EXPECT_EQ(g, want[x][1]) << x;
            EXPECT_EQ(bl, want[x][2]) << x;
        }
        SDL_FreeSurface(plain);
        SDL_FreeSurface(img);
    }
}

// What happens to the file between its check and its decode.
enum class Change { none, cut, emptied, rewritten, grown, replaced, mode_changed };
int changing_fd;
std::string changing_path;
Change change;

bool change_file(unsigned, unsigned)
{
    const uint8_t other[64] = {1};
    switch (change) {
    case Change::none: break;
    case Change::replaced: { // as an editor saves: a new file renamed over the old
        const std::string fresh = changing_path + ".new";
        const std::string bytes = "P6\n1 1\n255\nxyz";
        FILE *f = fopen(fresh.c_str(), "wb");
        EXPECT_TRUE(f);
        if (f) {
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            fclose(f);
        }
        EXPECT_EQ(rename(fresh.c_str(), changing_path.c_str()), 0);
        break;
    }
    case Change::mode_changed: EXPECT_EQ(fchmod(changing_fd, 0400), 0); break;
    case Change::cut: EXPECT_EQ(ftruncate(changing_fd, 20), 0); break;
    case Change::emptied: EXPECT_EQ(ftruncate(changing_fd, 0), 0); break;
    case Change::rewritten: EXPECT_EQ(pwrite(changing_fd, other, sizeof other, 4096), 64); break;
    case Change::grown: EXPECT_EQ(pwrite(changing_fd, other, sizeof other, lseek(changing_fd, 0, SEEK_END)), 64); break;
    }
    return true;
}

// Waits for the file system's clock to pass the file's change time, so that
// any change made next shows in its times.
void past_change_time(int fd)
{
    struct stat st = {};
    ASSERT_EQ(fstat(fd, &st), 0);
    timespec now = {};
    do {
        const timespec nap = {0, 1000000};
        nanosleep(&nap, nullptr);
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
}

char *probe_pages;
constexpr size_t PROBE_BYTES = 3 * 4096;

void probe_sigbus(int, siginfo_t *info, void *)
{
    static int faults;
    if (++faults > 3)
        _exit(1);
    char *at = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(info->si_addr) & ~uintptr_t{4095});
    mmap(at, static_cast<size_t>(probe_pages + PROBE_BYTES - at), PROT_READ,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

// Whether a copy out of a file cut short resumes once a SIGBUS handler has
// mapped zeros over the pages lost: the kernel's does, qemu-user's (the
// 32-bit tests' emulator) faults again.
bool sigbus_resumes(const std::string &dir)
{
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa = {};
        sa.sa_sigaction = probe_sigbus;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &sa, nullptr);
        static char copy[PROBE_BYTES] = {1};
        const int fd = open((dir + "/probe").c_str(), O_CREAT | O_RDWR, 0600);
        if (fd < 0 || write(fd, copy, sizeof copy) != ssize_t(sizeof copy))
            _exit(2);
        probe_pages = static_cast<char *>(mmap(nullptr, sizeof copy, PROT_READ, MAP_PRIVATE, fd, 0));
        if (probe_pages == MAP_FAILED || ftruncate(fd, 0) != 0)
            _exit(2);
        memcpy(copy, probe_pages, sizeof copy);
        _exit(copy[0] == 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The file is mapped, not copied: one that another program cuts short while
// it is read must not end the process (SIGBUS), and one whose bytes change
// is refused rather than decoded from bytes the check did not see. One that
// is renamed over or has its mode changed keeps the bytes mapped: it loads.
TEST(ImageFile, AFileChangedWhileItIsReadIsRefused)
{
    const Bytes image = text("P6\n256 64\n255\n" + std::string(256 * 64 * 3, 'x')); // 12 pages
    const std::string dir = make_temp_dir(), path = dir + "/changing.ppm";
    const bool resumes = sigbus_resumes(dir);
    const Change changes[] = {Change::none,  Change::cut,      Change::emptied,     Change::rewritten,
                              Change::grown, Change::replaced, Change::mode_changed};
    changing_path = path;
    for (Change c : changes) {
        SCOPED_TRACE(static_cast<int>(c));
        if (!resumes && (c == Change::cut || c == Change::emptied)) {
            fprintf(stderr, "Not tried here: no read resumes after SIGBUS.\n");
            continue;
        }
        unlink(path.c_str());
        changing_fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        ASSERT_GE(changing_fd, 0);
        ASSERT_EQ(write(changing_fd, image.data(), image.size()), ssize_t(image.size()));
        // Changes within the clock tick of the last one keep the file's times.
        const timespec long_ago[2] = {{1, 0}, {1, 0}};
        ASSERT_EQ(futimens(changing_fd, long_ago), 0);
        past_change_time(changing_fd);
        change = c;
        bool declined = true;
        SDL_Surface *img = imagefile_load_if(path.c_str(), change_file, &declined);
        EXPECT_FALSE(declined);
        if (c == Change::none || c == Change::replaced || c == Change::mode_changed) {
            ASSERT_TRUE(img) << SDL_GetError();
            EXPECT_EQ(img->w, 256); // the old file's
            SDL_FreeSurface(img);
        } else {
            EXPECT_EQ(img, nullptr);
            EXPECT_EQ(std::string(SDL_GetError()), "`" + path + "` changed while it was read.");
        }
        close(changing_fd);
    }
}

// A FIFO with no writer would block open for ever: it is refused at once,
// as a directory or device is. The alarm fails the test should it block.
TEST(ImageFile, NonRegularFilesAreRefusedWithoutBlocking)
{
    const std::string dir = make_temp_dir();
    const std::string fifo = dir + "/pipe.png", subdir = dir + "/folder.png", sock = dir + "/sock.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    // A socket cannot be opened at all (ENXIO), yet is named for what it is.
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    const int sock_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock_fd, 0);
    ASSERT_EQ(bind(sock_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    close(sock_fd);
    const struct {
        std::string path;
        const char *kind;
    } cases[] = {{fifo, "a FIFO"}, {subdir, "a directory"}, {"/dev/zero", "a device"}, {sock, "a socket"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string want = "`" + c.path + "` is " + c.kind + ", not a regular file.";
        alarm(60);
        SDL_Surface *img = imagefile_load(c.path.c_str());
        const std::string loaded = img ? "" : SDL_GetError();
        unsigned w = 0, h = 0;
        const bool sized = imagefile_size(c.path.c_str(), &w, &h);
        const std::string measured = sized ? "" : SDL_GetError();
        alarm(0);
        EXPECT_EQ(img, nullptr);
        EXPECT_EQ(loaded, want);
        EXPECT_FALSE(sized);
        EXPECT_EQ(measured, want);
        if (img)
            SDL_FreeSurface(img);
    }
}

// SDL_image's TIFF reader fails on a file cut inside its pixels without a
// word of its own: the refusal gives libtiff's, never the text of an earlier
// failure.
TEST(ImageFile, DecoderFailuresCarryNoEarlierReason)
{
    const std::string missing = make_temp_dir() + "/sock.png";
    const Bytes cut_tiff = cut(tiff({{256, 64}, {257, 64}}, 64, 64), 2000);
    const char *earlier[] = {"file", "OpenGL attribute is unsupported on this system."};
    for (const char *before : earlier) {
        SCOPED_TRACE(before);
        if (strcmp(before, "file") == 0)
            EXPECT_EQ(imagefile_load(missing.c_str()), nullptr);
        else
            SDL_SetError("%s", before);
        EXPECT_EQ(imagefile_load_mem("cut.tif", cut_tiff.data(), cut_tiff.size()), nullptr);
        EXPECT_EQ(std::string(SDL_GetError()),
                  "`cut.tif`: SDL_image cannot decode it (libtiff: Read error at scanline 4294967295; got 1878 bytes, "
                  "expected 4096.).");
    }
}

// SDL_image's TIFF reader goes on past a strip or tile that libtiff cannot
// read once it has read one, and shows the rows of another in its place:
// libtiff's failure refuses the file. One it fails on at the first part
// SDL_image refuses itself.
TEST(ImageFile, TiffPartsLibtiffCannotReadAreRefused)
{
    const char *damaged = "`x.tif`: a strip or tile of its pixels is damaged (libtiff: ";
    const char *unread = "`x.tif`: SDL_image cannot decode it (libtiff: Read error at scanline ";
    const struct {
        const char *what;
        Bytes data;
        const char *why; // nullptr: loads, each pixel its own
    } cases[] = {
        {"strips", tiff_parts(8, 32, false, false), nullptr},
        {"PackBits strips", tiff_parts(8, 32, false, true), nullptr},
        {"tiles", tiff_parts(64, 64, true, false), nullptr},
        {"PackBits tiles", tiff_parts(80, 48, true, true), nullptr},
        {"the last strip past the end", tiff_parts(8, 32, false, false, 3), damaged},
        {"a PackBits strip past the end", tiff_parts(8, 32, false, true, 2), damaged},
        {"the last tile past the end", tiff_parts(64, 64, true, false, 3), damaged},
        {"a PackBits tile past the end", tiff_parts(80, 48, true, true, 4), damaged},
        {"a later strip decoding short", tiff_parts(8, 32, false, true, -1, 2), damaged},
        {"the first strip decoding short", tiff_parts(8, 32, false, true, -1, 0), damaged},
        {"the first strip past the end", tiff_parts(8, 32, false, false, 0), unread},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SDL_ClearError();
        SDL_Surface *img = imagefile_load_mem("x.tif", c.data.data(), c.data.size());
        if (c.why) {
            EXPECT_EQ(img, nullptr);
            const std::string error = SDL_GetError();
            EXPECT_EQ(error.substr(0, strlen(c.why)), c.why);
            const std::string tail = "), and SDL_image would show other pixels in its place.";
            if (c.why == damaged && error.size() > tail.size()) {
                EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
            }
            continue;
        }
        ASSERT_TRUE(img) << SDL_GetError();
        SDL_LockSurface(img);
        int wrong = 0;
        for (int y = 0; y < img->h; y++)
            for (int x = 0; x < img->w; x++) {
                const uint8_t *px = static_cast<const uint8_t *>(img->pixels) + y * img->pitch + x * img->format->BytesPerPixel;
                uint32_t v = 0;
                memcpy(&v, px, img->format->BytesPerPixel);
                uint8_t r, g, b;
                SDL_GetRGB(v, img->format, &r, &g, &b);
                wrong += r != ((x + 3 * y) & 0xFF);
            }
        SDL_UnlockSurface(img);
        EXPECT_EQ(wrong, 0);
        SDL_FreeSurface(img);
    }
}

// Of JPEG image data only a bit per block is asked for: a file cut inside its
// scan loads, as libjpeg fills what is missing.
TEST(ImageFile, JpegCutInsideItsScanLoads)
{
    const std::string seed = read_file(TEST_SOURCE_DIR "/filefuzz/seeds/baseline.jpg");
    const size_t scan = seed.find("\xFF\xDA");
    ASSERT_NE(scan, std::string::npos);
    const size_t n = scan + (seed.size() - scan) / 2;
    SDL_Surface *img = imagefile_load_mem("cut.jpg", seed.data(), n);
    ASSERT_TRUE(img) << SDL_GetError();
    EXPECT_EQ(img->w, 8);
    EXPECT_EQ(img->h, 6);
    SDL_FreeSurface(img);
}

// The engine's handler takes only faults in the mapping it reads: any other
// SIGBUS still ends the process.
TEST(ImageFileDeathTest, OtherMappingsStillFault)
{
    const Bytes image = text("P6\n1 1\n255\nxyz");
    const std::string path = make_temp_dir() + "/one.ppm";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
    SDL_Surface *img = imagefile_load(path.c_str()); // the handler is in place from here
    ASSERT_TRUE(img) << SDL_GetError();
    SDL_FreeSurface(img);
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void *p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_DEATH(fprintf(stderr, "%d\n", *static_cast<volatile uint8_t *>(p)), "");
    munmap(p, 4096);
    close(fd);
}

unsigned offered_w, offered_h;

bool offer(unsigned w, unsigned h)
{
    offered_w = w, offered_h = h;
    return true;
}

// The texture budget is asked with the size that is then decoded.
TEST(ImageFile, TheSizeOfferedIsTheSizeDecoded)
{
    const Loads cases[] = {
        // The first entry with the most colours in the directory (0 for 256).
        {"first-most.ico", ico({{16, 9, 0}, {0, 3, 0}, {0, 12, 0}, {255, 2, 0}}), 3, 4},
        {"first.ico", ico({{0, 2, 0}, {0, 7, 0}}), 2, 4},
        {"round.lbm", ilbm(17, 8), 32, 2}, // rows of whole 16-pixel words
        {"duplicate.tif", tiff({{256, 2}, {256, 5}, {257, 3}, {257, 1}}, 2, 3), 2, 3},
    };
    const std::string dir = make_temp_dir();
    for (const Loads &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(c.data.data(), 1, c.data.size(), f);
        fclose(f);
        offered_w = offered_h = 0;
        bool declined = true;
        SDL_Surface *img = imagefile_load_if(path.c_str(), offer, &declined);
        ASSERT_TRUE(img) << SDL_GetError();
        EXPECT_FALSE(declined);
        EXPECT_EQ(img->w, c.w);
        EXPECT_EQ(img->h, c.h);
        EXPECT_EQ(offered_w, unsigned(c.w));
        EXPECT_EQ(offered_h, unsigned(c.h));
        SDL_FreeSurface(img);
        unsigned w = 0, h = 0;
        ASSERT_TRUE(imagefile_size(path.c_str(), &w, &h));
        EXPECT_EQ(w, unsigned(c.w));
        EXPECT_EQ(h, unsigned(c.h));
    }
}

// Outside its block the decoders' source seeks and reads as a file does.
TEST(ImageFile, TheSourceSeeksAndReadsAsAFile)
{
    const uint8_t block[4] = {1, 2, 3, 4};
    SDL_RWops *rw = imagefile_source(block, sizeof block);
    ASSERT_TRUE(rw);
    uint8_t buf[8] = {};
    struct Step {
        int offset, whence, at; // at: the seek's result, then the position
    };
    const Step seeks[] = {
        {2, RW_SEEK_SET, 2},  {-3, RW_SEEK_CUR, -1}, {0, RW_SEEK_CUR, 2},      {-5, RW_SEEK_END, -1},
        {0, RW_SEEK_CUR, 2},  {-4, RW_SEEK_END, 0},  {-1, RW_SEEK_SET, -1},    {0, RW_SEEK_CUR, 0},
        {10, RW_SEEK_END, 14}, {-14, RW_SEEK_CUR, 0}, {INT32_MAX, RW_SEEK_SET, INT32_MAX},
        {1, RW_SEEK_CUR, -1},  {0, RW_SEEK_CUR, INT32_MAX}, {0, 7, -1},
    };
    for (const Step &s : seeks) {
        SCOPED_TRACE(testing::Message() << s.offset << " from " << s.whence);
        EXPECT_EQ(SDL_RWseek(rw, s.offset, s.whence), s.at);
    }
    // Past the end a read gives nothing and the position stays.
    EXPECT_EQ(SDL_RWread(rw, buf, 1, 1), 0);
    ASSERT_EQ(SDL_RWseek(rw, 9, RW_SEEK_SET), 9);
    EXPECT_EQ(SDL_RWread(rw, buf, 1, 4), 0);
    EXPECT_EQ(SDL_RWtell(rw), 9);
    ASSERT_EQ(SDL_RWseek(rw, 4, RW_SEEK_SET), 4);
    EXPECT_EQ(SDL_RWread(rw, buf, 1, 1), 0);
    // At the end of the block a read takes what is left: whole items are counted.
    ASSERT_EQ(SDL_RWseek(rw, 1, RW_SEEK_SET), 1);
    EXPECT_EQ(SDL_RWread(rw, buf, 2, 4), 1);
    EXPECT_EQ(SDL_RWtell(rw), 4);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{2, 3, 4}));
    ASSERT_EQ(SDL_RWseek(rw, 0, RW_SEEK_SET), 0);
    EXPECT_EQ(SDL_RWread(rw, buf, 4, 1), 1);
    EXPECT_EQ(SDL_RWread(rw, buf, 0, 1), 0);
    EXPECT_EQ(SDL_RWread(rw, buf, 1, -1), 0);
    EXPECT_EQ(SDL_RWwrite(rw, buf, 1, 1), -1);
    EXPECT_EQ(SDL_RWclose(rw), 0);
}

TEST(ImageFile, ALongNameSurvivesInTheReason)
{
    const std::string name = std::string(300, 'n') + ".gif";
    const Bytes wide = gif(16384, 1);
    EXPECT_EQ(imagefile_load_mem(name.c_str(), wide.data(), wide.size()), nullptr);
    EXPECT_EQ(std::string(SDL_GetError()),
              "`" + name + "`: a GIF image with a logical screen of 16384x1 pixels is wider than 16383 pixels.");
}

} // namespace
