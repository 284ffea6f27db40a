// Cost of the engine's checked loads against the plain SDL calls they guard.
//
// Usage: load_bench make DIR WIDTH HEIGHT SECONDS
//          writes an image of WIDTHxHEIGHT in each format below and sound and
//          music of SECONDS into DIR;
//        load_bench image|sound|music|flac FILE PAIRS
//          prints "ratio R engine_ms A other_ms B wall_ratio W": the median
//          over PAIRS of the engine's load against the plain one (for flac:
//          music start against a full libFLAC decode), the medians of each,
//          in the loading thread's CPU time, and the median ratio of wall
//          times.
// Every load runs in a fresh child process, and the two take turns first. CPU
// time leaves out the waits for a core of a busy machine; the file is in the
// page cache after the first load, so there is no wait for the disk either.
#include "imagefile.h"
#include "soundfile.h"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <SDL.h>
#include <SDL_image.h>
#include <SDL_mixer.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <vorbis/vorbisenc.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reports on stderr and ends the process with status 1.
[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "load_bench: %s\n", what.c_str());
    exit(1);
}

void put(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
// Little- and big-endian writers: le32(b, 0x12345678) appends 78 56 34 12 and be32 appends 12 34
// 56 78; values are cut to the field's width.
void le16(Bytes &b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void le32(Bytes &b, uint32_t v) { le16(b, v & 0xFFFF), le16(b, v >> 16); }
void be16(Bytes &b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void be32(Bytes &b, uint32_t v) { be16(b, v >> 16), be16(b, v & 0xFFFF); }

// A short write or a failed close counts as an error too, so a partly written file ends the run.
void save(const std::string &path, const Bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0)
        die("cannot write " + path);
}

// A fixed seed, so every run of make writes the same files.
uint32_t rnd_state = 2463534242u;
// An xorshift generator: three shift-and-xor steps give the next 32-bit state, which is also the
// result.
uint32_t rnd()
{
    rnd_state ^= rnd_state << 13;
    rnd_state ^= rnd_state >> 17;
    rnd_state ^= rnd_state << 5;
    return rnd_state;
}

// A picture of w x h RGB pixels: smooth gradients, or noise.
Bytes picture(unsigned w, unsigned h, bool noise)
{
    // Rows of w pixels of 3 bytes; the size is worked out in size_t so large pictures do not
    // overflow unsigned.
    Bytes px(size_t{w} * h * 3);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            uint8_t *p = &px[(size_t{y} * w + x) * 3];
            if (noise) {
                const uint32_t r = rnd();
                p[0] = uint8_t(r), p[1] = uint8_t(r >> 8), p[2] = uint8_t(r >> 16);
            } else {
                // Red rises across, green down, blue with x + y: with w = 256, x = 128 gives red
                // 128 * 255 / 256 = 127.
                p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x + y) / 64);
            }
        }
    return px;
}

void make_ppm(const std::string &path, unsigned w, unsigned h)
{
    Bytes b;
    // Binary PPM header with maximum value 255, followed by the raw noise pixels.
    put(b, "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n");
    const Bytes px = picture(w, h, true);
    b.insert(b.end(), px.begin(), px.end());
    save(path, b);
}

// Runs of 1 to 4 equal pixels: raw and run packets mixed.
void make_tga_rle(const std::string &path, unsigned w, unsigned h)
{
    Bytes b = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Width and height follow the twelve leading header bytes, little-endian.
    le16(b, w), le16(b, h);
    b.insert(b.end(), {24, 0x20});
    for (unsigned y = 0; y < h; y++) {
        for (unsigned x = 0; x < w;) {
            // A run never crosses the end of a row: at x = w - 2 a drawn length of 4 becomes 2.
            const unsigned len = std::min(1 + rnd() % 4, w - x);
            const uint32_t c = rnd();
            if (len == 1) {
                // A length of 1 is written as a raw packet of one pixel, a longer one as a run
                // packet whose low bits hold the length minus one; both carry three colour bytes
                // from one random value.
                b.insert(b.end(), {0x00, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
            } else {
                b.insert(b.end(), {uint8_t(0x80 | (len - 1)), uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
            }
            x += len;
        }
    }
    save(path, b);
}

void make_bmp24(const std::string &path, unsigned w, unsigned h)
{
    // Rows padded to a multiple of 4 bytes: w = 3 gives 9 bytes and a row of 12.
    const uint32_t row = (w * 3 + 3) & ~3u;
    Bytes b;
    put(b, "BM");
    // 54 is the size of the two headers, 14 + 40, so the pixels start right after them.
    le32(b, 54 + row * h), le32(b, 0), le32(b, 54);
    le32(b, 40), le32(b, w), le32(b, h), le16(b, 1), le16(b, 24), le32(b, 0), le32(b, row * h);
    le32(b, 2835), le32(b, 2835), le32(b, 0), le32(b, 0);
    const Bytes px = picture(w, h, true);
    for (unsigned y = 0; y < h; y++) {
        b.insert(b.end(), px.begin() + size_t{y} * w * 3, px.begin() + size_t{y + 1} * w * 3);
        // Pads the row just copied with zero bytes up to the rounded row size.
        b.resize(b.size() + row - w * 3);
    }
    save(path, b);
}

// Length, type and data, then a CRC-32 over the type and data only, since from marks the spot
// after the length.
void png_chunk(Bytes &b, const char *type, const Bytes &data)
{
    be32(b, static_cast<uint32_t>(data.size()));
    const size_t from = b.size();
    put(b, type);
    b.insert(b.end(), data.begin(), data.end());
    be32(b, static_cast<uint32_t>(crc32(0, b.data() + from, static_cast<uInt>(b.size() - from))));
}

void make_png(const std::string &path, unsigned w, unsigned h, bool noise)
{
    const Bytes px = picture(w, h, noise);
    Bytes raw;
    for (unsigned y = 0; y < h; y++) {
        // Each scanline starts with filter byte 0, so the data holds the rows unchanged.
        raw.push_back(0);
        raw.insert(raw.end(), px.begin() + size_t{y} * w * 3, px.begin() + size_t{y + 1} * w * 3);
    }
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(len);
    // Noise hardly compresses, so it gets the fastest level; the smooth picture gets the
    // strongest.
    if (compress2(z.data(), &len, raw.data(), static_cast<uLong>(raw.size()), noise ? 1 : 9) != Z_OK)
        die("zlib failed");
    z.resize(len);
    Bytes b, ihdr;
    put(b, "\x89PNG\r\n\x1a\n");
    be32(ihdr, w), be32(ihdr, h);
    // Bit depth 8 and colour type 2 (RGB), then default compression, default filtering and no
    // interlace.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    png_chunk(b, "IHDR", ihdr);
    png_chunk(b, "IDAT", z);
    png_chunk(b, "IEND", {});
    save(path, b);
}

void make_jpeg(const std::string &path, unsigned w, unsigned h)
{
    Bytes px = picture(w, h, false);
    // Adds 0 to 7 to each byte, kept at most 255.
    for (uint8_t &v : px) // a little grain, as a photograph has
        v = uint8_t(std::min(255u, v + rnd() % 8));
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        die("cannot write " + path);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = w, c.image_height = h, c.input_components = 3, c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which ends the loop after the last row.
    while (c.next_scanline < h) {
        JSAMPROW row = &px[size_t{c.next_scanline} * w * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    fclose(f);
}

void make_tiff(const std::string &path, unsigned w, unsigned h)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t)
        die("cannot write " + path);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Uncompressed RGB in strips of 64 rows, written one scanline at a time.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
    Bytes px = picture(w, h, true);
    for (unsigned y = 0; y < h; y++)
        if (TIFFWriteScanline(t, &px[size_t{y} * w * 3], y, 0) < 0)
            die("libtiff failed");
    TIFFClose(t);
}

void make_webp(const std::string &path, unsigned w, unsigned h)
{
    const Bytes px = picture(w, h, false);
    uint8_t *out = nullptr;
    // Quality 80 and a stride of three bytes a pixel; libwebp allocates the output, freed with
    // WebPFree once it is copied.
    const size_t len = WebPEncodeRGB(px.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 3), 80, &out);
    if (!len)
        die("libwebp failed");
    save(path, Bytes(out, out + len));
    WebPFree(out);
}

// Every pixel a literal 9-bit code, with a clear code before the code size
// would grow: plain LZW without a dictionary.
void make_gif(const std::string &path, unsigned w, unsigned h)
{
    Bytes b;
    put(b, "GIF89a");
    le16(b, w), le16(b, h);
    b.insert(b.end(), {0xF7, 0, 0});
    for (unsigned i = 0; i < 256; i++)
        b.insert(b.end(), {uint8_t(i), uint8_t(i * 7), uint8_t(255 - i)});
    // An image descriptor at 0,0 covering the whole picture, then the LZW minimum code size of 8.
    b.push_back(',');
    le16(b, 0), le16(b, 0), le16(b, w), le16(b, h);
    b.push_back(0);
    b.push_back(8);
    Bytes codes;
    uint32_t acc = 0;
    int bits = 0;
    // Packs 9-bit codes least significant bit first: emit(256) from empty sends one byte 0x00 and
    // keeps one bit, 1, in acc.
    auto emit = [&](uint32_t code) {
        acc |= code << bits;
        for (bits += 9; bits >= 8; bits -= 8, acc >>= 8)
            codes.push_back(uint8_t(acc));
    };
    const uint64_t n = uint64_t{w} * h;
    for (uint64_t i = 0; i < n; i++) {
        // Clear code 256 comes first and again every 254 pixels; each pixel is a random low byte,
        // and 257 ends the data.
        if (i % 254 == 0)
            emit(256);
        emit(rnd() & 0xFF);
    }
    emit(257);
    // Remaining bits go out as a last, partly filled byte.
    if (bits)
        codes.push_back(uint8_t(acc));
    // Data sub-blocks of at most 255 bytes, each led by its length, then a zero-length block and
    // the trailer ';'.
    for (size_t at = 0; at < codes.size(); at += 255) {
        const size_t len = std::min<size_t>(255, codes.size() - at);
        b.push_back(uint8_t(len));
        b.insert(b.end(), codes.begin() + at, codes.begin() + at + len);
    }
    b.push_back(0);
    b.push_back(';');
    save(path, b);
}

// 8 bits a pixel, run-length coded, with the palette at the end.
void make_pcx(const std::string &path, unsigned w, unsigned h)
{
    // Bytes a line, rounded up to even: w = 5 gives 6.
    const unsigned line = (w + 1) & ~1u;
    Bytes b = {0x0A, 5, 1, 8};
    le16(b, 0), le16(b, 0), le16(b, w - 1), le16(b, h - 1), le16(b, 72), le16(b, 72);
    b.resize(b.size() + 48);
    b.push_back(0), b.push_back(1);
    le16(b, line), le16(b, 1);
    // Pads the header with zeros to its 128-byte size.
    b.resize(128);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < line;) {
            const unsigned len = std::min(1 + rnd() % 4, line - x);
            // Every byte goes out in a run packet, 0xC0 plus a length of 1 to 4, so no data byte
            // can be read as a packet; runs stop at the line's end.
            b.insert(b.end(), {uint8_t(0xC0 | len), uint8_t(rnd())});
            x += len;
        }
    // Marker byte 12, then the 256-entry palette at the end of the file.
    b.push_back(12);
    for (unsigned i = 0; i < 256; i++)
        b.insert(b.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(i * 5)});
    save(path, b);
}

// 16 colours of one character each.
void make_xpm(const std::string &path, unsigned w, unsigned h)
{
    std::string s = "/* XPM */\nstatic char *big[] = {\n\"" + std::to_string(w) + " " + std::to_string(h) + " 16 1\",\n";
    char colour[32];
    for (unsigned i = 0; i < 16; i++) {
        // Colour i gets the character 'a' + i, so 'a' to 'p'.
        snprintf(colour, sizeof colour, "\"%c c #%02X%02X%02X\",\n", 'a' + i, i * 16, 255 - i * 16, i * 8);
        s += colour;
    }
    for (unsigned y = 0; y < h; y++) {
        s += '"';
        for (unsigned x = 0; x < w; x++)
            s += char('a' + rnd() % 16);
        // The last row has no trailing comma.
        s += y + 1 < h ? "\",\n" : "\"\n";
    }
    s += "};\n";
    save(path, Bytes(s.begin(), s.end()));
}

void make_xv(const std::string &path, unsigned w, unsigned h)
{
    Bytes b;
    // The header, then one byte a pixel.
    put(b, "P7 332\n#END_OF_COMMENTS\n" + std::to_string(w) + " " + std::to_string(h) + " 255\n");
    for (uint64_t i = 0, n = uint64_t{w} * h; i < n; i++)
        b.push_back(uint8_t(rnd()));
    save(path, b);
}

// 44.1 kHz stereo 16-bit samples of a chord.
std::vector<int16_t> tune(unsigned seconds)
{
    // seconds * 44100 frames, left and right interleaved; the peak of 8000 + 4000 stays inside
    // int16.
    const size_t frames = size_t{seconds} * 44100;
    std::vector<int16_t> s(frames * 2);
    for (size_t i = 0; i < frames; i++) {
        const double t = double(i) / 44100;
        s[i * 2] = int16_t(8000 * sin(2 * M_PI * 440 * t) + 4000 * sin(2 * M_PI * 554 * t));
        s[i * 2 + 1] = int16_t(8000 * sin(2 * M_PI * 330 * t) + 4000 * sin(2 * M_PI * 660 * t));
    }
    return s;
}

void make_wav(const std::string &path, const std::vector<int16_t> &s)
{
    const uint32_t bytes = static_cast<uint32_t>(s.size() * 2);
    Bytes b;
    put(b, "RIFF");
    // The RIFF size: the 36 header bytes after this field plus the data.
    le32(b, 36 + bytes);
    put(b, "WAVEfmt ");
    // A 16-byte fmt chunk: PCM, 2 channels, 44100 Hz, 176400 bytes a second, 4 bytes a frame, 16
    // bits a sample.
    le32(b, 16), le16(b, 1), le16(b, 2), le32(b, 44100), le32(b, 44100 * 4), le16(b, 4), le16(b, 16);
    put(b, "data");
    le32(b, bytes);
    for (int16_t v : s)
        le16(b, uint16_t(v));
    save(path, b);
}

void make_aiff(const std::string &path, const std::vector<int16_t> &s)
{
    const uint32_t bytes = static_cast<uint32_t>(s.size() * 2);
    Bytes b;
    put(b, "FORM");
    // "AIFF" (4), the COMM chunk with its header (26), the SSND header with offset and block size
    // (16), then the samples.
    be32(b, 4 + 26 + 16 + bytes);
    put(b, "AIFFCOMM");
    // The frame count is samples / 2, one per stereo pair.
    be32(b, 18), be16(b, 2), be32(b, static_cast<uint32_t>(s.size() / 2)), be16(b, 16);
    b.insert(b.end(), {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}); // 44100 as an 80-bit float
    put(b, "SSND");
    be32(b, 8 + bytes), be32(b, 0), be32(b, 0);
    for (int16_t v : s)
        be16(b, uint16_t(v));
    save(path, b);
}

void make_flac(const std::string &path, const std::vector<int16_t> &s)
{
    FLAC__StreamEncoder *e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, 2);
    FLAC__stream_encoder_set_bits_per_sample(e, 16);
    FLAC__stream_encoder_set_sample_rate(e, 44100);
    FLAC__stream_encoder_set_compression_level(e, 5);
    if (FLAC__stream_encoder_init_file(e, path.c_str(), nullptr, nullptr) != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        die("cannot write " + path);
    // libFLAC takes 32-bit samples, so the 16-bit ones are widened; a block starting at frame at
    // begins at index at * 2 of the interleaved buffer.
    std::vector<FLAC__int32> wide(s.begin(), s.end());
    const size_t frames = s.size() / 2;
    for (size_t at = 0; at < frames; at += 4096) {
        const size_t n = std::min<size_t>(4096, frames - at);
        if (!FLAC__stream_encoder_process_interleaved(e, &wide[at * 2], static_cast<unsigned>(n)))
            die("libFLAC failed");
    }
    FLAC__stream_encoder_finish(e);
    FLAC__stream_encoder_delete(e);
}

void make_ogg(const std::string &path, const std::vector<int16_t> &s)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        die("cannot write " + path);
    vorbis_info vi;
    vorbis_info_init(&vi);
    // VBR at quality 0.1, stereo at 44100 Hz.
    if (vorbis_encode_init_vbr(&vi, 2, 44100, 0.1f) != 0)
        die("libvorbisenc failed");
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 1);
    ogg_packet hdr, comm, code;
    vorbis_analysis_headerout(&vd, &vc, &hdr, &comm, &code);
    ogg_stream_packetin(&os, &hdr);
    ogg_stream_packetin(&os, &comm);
    ogg_stream_packetin(&os, &code);
    ogg_page og;
    // The three header packets are flushed onto pages of their own before any audio.
    while (ogg_stream_flush(&os, &og)) {
        fwrite(og.header, 1, og.header_len, f);
        fwrite(og.body, 1, og.body_len, f);
    }
    const size_t frames = s.size() / 2;
    for (size_t at = 0;;) {
        // Once all frames are in, n is 0: vorbis_analysis_wrote(0) marks the end of the stream,
        // the last blocks are drained, and the loop ends.
        const size_t n = std::min<size_t>(4096, frames - at);
        if (n) {
            float **in = vorbis_analysis_buffer(&vd, static_cast<int>(n));
            for (size_t i = 0; i < n; i++) {
                // Scales int16 samples into -1 to 1.
                in[0][i] = s[(at + i) * 2] / 32768.f;
                in[1][i] = s[(at + i) * 2 + 1] / 32768.f;
            }
        }
        vorbis_analysis_wrote(&vd, static_cast<int>(n));
        at += n;
        ogg_packet op;
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            while (vorbis_bitrate_flushpacket(&vd, &op)) {
                ogg_stream_packetin(&os, &op);
                while (ogg_stream_pageout(&os, &og)) {
                    fwrite(og.header, 1, og.header_len, f);
                    fwrite(og.body, 1, og.body_len, f);
                }
            }
        }
        if (n == 0)
            break;
    }
    // Writes out any last, partly filled page.
    while (ogg_stream_flush(&os, &og)) {
        fwrite(og.header, 1, og.header_len, f);
        fwrite(og.body, 1, og.body_len, f);
    }
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    fclose(f);
}

// A four-channel module: one sample, and a pattern of notes played as many
// times as the song takes.
void make_mod(const std::string &path, unsigned seconds)
{
    // A 20-byte title, then 31 sample headers of 30 bytes each.
    Bytes b(20, 0);
    memcpy(b.data(), "bench", 5);
    const unsigned sample_words = 2000;
    for (int i = 0; i < 31; i++) {
        Bytes head(30, 0);
        if (i == 0) {
            // The length in words, big-endian, in bytes 22 and 23: 2000 words, written below as
            // 4000 bytes.
            head[22] = uint8_t(sample_words >> 8), head[23] = uint8_t(sample_words);
            head[25] = 64; // volume
            head[29] = 1;  // a loop of one word: none
        } else {
            head[29] = 1;
        }
        b.insert(b.end(), head.begin(), head.end());
    }
    // A pattern lasts 64 rows of 6 ticks at 125 BPM: 7.68 s.
    const unsigned orders = std::max(1u, std::min(128u, seconds * 100 / 768));
    // The song length in orders: 30 seconds gives 3000 / 768 = 3, kept between 1 and 128.
    b.push_back(uint8_t(orders));
    b.push_back(127);
    // All 128 entries of the order table play pattern 0.
    for (unsigned i = 0; i < 128; i++)
        b.push_back(0);
    put(b, "M.K.");
    const unsigned periods[] = {428, 381, 340, 320, 285, 254, 226, 214};
    for (unsigned row = 0; row < 64; row++)
        for (unsigned ch = 0; ch < 4; ch++) {
            // A note where row + ch is a multiple of 4: row 0 channel 0 gets periods[0] = 428, row
            // 1 channel 3 gets periods[3] = 320; the other cells stay empty.
            const unsigned period = (row + ch) % 4 == 0 ? periods[(row / 4 + ch) % 8] : 0;
            const unsigned sample = period ? 1 : 0;
            // The sample number's high nibble shares a byte with the period's top bits, its low
            // nibble the byte with the effect.
            b.insert(b.end(), {uint8_t((sample & 0xF0) | (period >> 8)), uint8_t(period), uint8_t((sample & 0xF) << 4), 0});
        }
    // The sample data: a sine of 32 bytes a cycle.
    for (unsigned i = 0; i < sample_words * 2; i++)
        b.push_back(uint8_t(int8_t(100 * sin(2 * M_PI * i / 32))));
    save(path, b);
}

// Writes every test file into dir; all the sound files hold the same tune.
void make(const std::string &dir, unsigned w, unsigned h, unsigned seconds)
{
    make_ppm(dir + "/image.ppm", w, h);
    make_tga_rle(dir + "/image.tga", w, h);
    make_bmp24(dir + "/image.bmp", w, h);
    make_png(dir + "/noise.png", w, h, true);
    make_png(dir + "/smooth.png", w, h, false);
    make_jpeg(dir + "/image.jpg", w, h);
    make_tiff(dir + "/image.tif", w, h);
    make_webp(dir + "/image.webp", w, h);
    make_gif(dir + "/image.gif", w, h);
    make_pcx(dir + "/image.pcx", w, h);
    make_xpm(dir + "/image.xpm", w, h);
    make_xv(dir + "/image.xv", w, h);
    const std::vector<int16_t> s = tune(seconds);
    make_wav(dir + "/sound.wav", s);
    make_aiff(dir + "/sound.aiff", s);
    make_flac(dir + "/sound.flac", s);
    make_ogg(dir + "/sound.ogg", s);
    make_mod(dir + "/sound.mod", seconds);
}

// --- the measurements ------------------------------------------------------------

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder *, const FLAC__Frame *, const FLAC__int32 *const[],
                                          void *)
{
    // Decoded frames are dropped; only the decoding is timed.
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *) {}

// The whole file through libFLAC, every frame decoded (as `flac -t` does,
// without its MD5 sum).
bool flac_decode(const char *path)
{
    // ok holds only if the decoder opens the file and then reaches the end of the stream.
    FLAC__StreamDecoder *d = FLAC__stream_decoder_new();
    bool ok = FLAC__stream_decoder_init_file(d, path, flac_write, nullptr, flac_error, nullptr) ==
                  FLAC__STREAM_DECODER_INIT_STATUS_OK &&
              FLAC__stream_decoder_process_until_end_of_stream(d);
    FLAC__stream_decoder_delete(d);
    return ok;
}

struct took_t {
    double wall, cpu; // milliseconds; cpu is the loading thread's, user and system
};

// Reads both clocks together, so one call marks a start or an end for both.
took_t now()
{
    timespec t, c;
    clock_gettime(CLOCK_MONOTONIC, &t);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
    return {t.tv_sec * 1e3 + t.tv_nsec / 1e6, c.tv_sec * 1e3 + c.tv_nsec / 1e6};
}

// One load in this process, timed; false when it failed.
bool load_once(const std::string &kind, bool engine, const char *path, took_t *took)
{
    // The audio device and mixer are opened, and the image and mixer libraries set up, before t0,
    // so only the load itself is timed.
    if (kind != "image" && (SDL_Init(SDL_INIT_AUDIO) != 0 || Mix_OpenAudio(44100, AUDIO_S16SYS, 2, 1024) != 0))
        return false;
    IMG_Init(IMG_INIT_JPG | IMG_INIT_PNG | IMG_INIT_TIF | IMG_INIT_WEBP);
    Mix_Init(MIX_INIT_FLAC | MIX_INIT_MOD | MIX_INIT_OGG);
    const took_t t0 = now();
    bool ok;
    // For flac the engine side takes the music load and the other side a full libFLAC decode.
    if (kind == "image")
        ok = (engine ? imagefile_load(path) : IMG_Load(path)) != nullptr;
    else if (kind == "sound")
        ok = (engine ? soundfile_load_chunk(path) : Mix_LoadWAV(path)) != nullptr;
    else if (kind == "music" || engine)
        ok = (engine ? soundfile_load_music(path) : Mix_LoadMUS(path)) != nullptr;
    else
        ok = flac_decode(path);
    const took_t t1 = now();
    *took = {t1.wall - t0.wall, t1.cpu - t0.cpu};
    return ok;
}

// Runs one load in a forked child, so no load shares library state with another, and returns its
// times through a pipe.
took_t in_child(const std::string &kind, bool engine, const char *path)
{
    int fds[2];
    if (pipe(fds) != 0)
        die("no pipe");
    const pid_t pid = fork();
    if (pid < 0)
        die("no fork");
    if (pid == 0) {
        close(fds[0]);
        took_t t = {-1, -1};
        if (!load_once(kind, engine, path, &t)) {
            fprintf(stderr, "load_bench: %s does not load: %s\n", path, SDL_GetError());
            t = {-1, -1};
        }
        // _exit ends the child without flushing stdio buffers or running atexit handlers copied
        // from the parent; the status tells whether the times were written.
        _exit(write(fds[1], &t, sizeof t) == sizeof t ? 0 : 1);
    }
    close(fds[1]);
    took_t t = {-1, -1};
    // A short read, as when the child died, counts as a failed load.
    if (read(fds[0], &t, sizeof t) != sizeof t)
        t = {-1, -1};
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    // A failure, in the load or in reading its result, stops the whole run.
    if (t.wall < 0)
        die(std::string(path) + ": the " + (engine ? "engine's" : "plain") + " load failed");
    return t;
}

// Sorts a copy: {1, 2, 3, 4} gives 2.5 and {3, 1, 2} gives 2.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void measure(const std::string &kind, const char *path, int pairs)
{
    // One untimed load of each so the file is in the page cache before timing.
    in_child(kind, true, path); // the file into the page cache
    in_child(kind, false, path);
    std::vector<double> ratio, wall_ratio, engine, other;
    for (int i = 0; i < pairs; i++) {
        took_t e, o;
        // The order alternates so neither load always comes first.
        if (i % 2) {
            o = in_child(kind, false, path);
            e = in_child(kind, true, path);
        } else {
            e = in_child(kind, true, path);
            o = in_child(kind, false, path);
        }
        engine.push_back(e.cpu);
        other.push_back(o.cpu);
        // The floor of 1e-6 ms keeps a zero plain time from dividing by zero.
        ratio.push_back(e.cpu / std::max(o.cpu, 1e-6));
        wall_ratio.push_back(e.wall / std::max(o.wall, 1e-6));
    }
    printf("ratio %.3f engine_ms %.3f other_ms %.3f wall_ratio %.3f\n", median(ratio), median(engine), median(other),
           median(wall_ratio));
}

} // namespace

int main(int argc, char **argv)
{
    // Set before any SDL_Init and inherited by every child, so no sound device is needed.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 6) {
        make(argv[2], static_cast<unsigned>(atoi(argv[3])), static_cast<unsigned>(atoi(argv[4])),
             static_cast<unsigned>(atoi(argv[5])));
        return 0;
    }
    if ((mode == "image" || mode == "sound" || mode == "music" || mode == "flac") && argc == 4) {
        // PAIRS below 1 or not a number still gives one pair.
        measure(mode, argv[2], std::max(1, atoi(argv[3])));
        return 0;
    }
    fprintf(stderr, "usage: %s make DIR WIDTH HEIGHT SECONDS | %s image|sound|music|flac FILE PAIRS\n", argv[0], argv[0]);
    return 2;
}
