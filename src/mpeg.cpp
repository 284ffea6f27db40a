// MP3 frames walked as SDL_mixer's player and libmad find and decode them, to
// refuse a file whose frames the player's fixed conversion would overrun the
// heap with, and a start position past which it would.
#include "mpeg.h"

#include <array>
#include <memory>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// The player's buffers (music_mad.h) and libmad's guard: the player reads
// 40960 bytes at a time and adds 8 zero bytes once the file ends.
constexpr size_t input_size = 5 * 8192;
constexpr size_t guard = 8;
constexpr uint64_t output_size = 8192;

constexpr uint32_t bitrate_table[5][15] = {
    {0, 32000, 64000, 96000, 128000, 160000, 192000, 224000, 256000, 288000, 320000, 352000, 384000, 416000, 448000},
    {0, 32000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000, 384000},
    {0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000},
    {0, 32000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000, 176000, 192000, 224000, 256000},
    {0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000},
};
constexpr uint32_t samplerate_table[3] = {44100, 48000, 32000};

struct header_t {
    unsigned layer; // 1 to 3
    bool lsf;       // MPEG-2 or 2.5
    bool mpeg25;
    bool padding;
    bool crc;
    uint32_t bitrate; // 0: free format
    uint32_t samplerate;
    unsigned channels;
};

bool is_sync(const uint8_t *p) { return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0; }

// libmad's decode_header: false where it reports an error.
bool decode_header(const uint8_t *p, header_t *h)
{
    const bool mpeg25 = !(p[1] & 0x10);
    h->mpeg25 = mpeg25;
    h->lsf = !(p[1] & 0x08);
    if (mpeg25 && !h->lsf)
        return false;
    h->layer = 4 - ((p[1] >> 1) & 3);
    if (h->layer == 4)
        return false;
    h->crc = !(p[1] & 1);
    unsigned index = p[2] >> 4;
    if (index == 15)
        return false;
    h->bitrate = h->lsf ? bitrate_table[3 + (h->layer >> 1)][index] : bitrate_table[h->layer - 1][index];
    unsigned rate_index = (p[2] >> 2) & 3;
    if (rate_index == 3)
        return false;
    h->samplerate = samplerate_table[rate_index] >> (h->lsf ? (mpeg25 ? 2 : 1) : 0);
    h->padding = p[2] & 2;
    h->channels = (p[3] >> 6) == 3 ? 1 : 2;
    return true;
}

unsigned slots_per_frame(const header_t &h) { return h.layer == 3 && h.lsf ? 72 : 144; }

// Samples per channel that one frame decodes to.
unsigned frame_samples(const header_t &h) { return h.layer == 1 ? 384 : h.layer == 3 && h.lsf ? 576 : 1152; }

// The window of the file the player holds, and libmad's stream over it.
struct reader_t {
    FILE *f;
    uint64_t size;
    uint64_t read; // bytes of the file read so far
    std::vector<uint8_t> buf;
    size_t len;   // bytes in buf (the guard included)
    // File offsets: buf[i] lies at tail_base + i below tail_len (bytes kept
    // from before the file was last rewound), else at base + i - tail_len.
    uint64_t base;
    uint64_t tail_base;
    size_t tail_len;
    bool rewound; // since the last refill
    bool started;
    size_t next;  // libmad's next_frame
    size_t frame; // this_frame
    bool sync;
    bool eof;
    uint32_t freerate;
    // The last search for a free-format frame's successor, per layer and
    // rate: damage can start many searches over the same bytes.
    struct free_search_t {
        size_t from;
        size_t found; // SIZE_MAX: none up to the window's end
        bool valid;
    } searches[3][9];
};

enum step_t { STEP_FRAME, STEP_SKIP, STEP_BUFLEN, STEP_END };

uint64_t offset_of(const reader_t &r, size_t i)
{
    return i < r.tail_len ? r.tail_base + i : r.base + (i - r.tail_len);
}

// The player's refill: the bytes from next_frame on move to the front and
// the file follows; the first read at the end adds the guard instead.
// False when the file cannot be read.
bool refill(reader_t &r)
{
    size_t remaining = r.started ? r.len - r.next : 0;
    if (r.started) {
        memmove(r.buf.data(), r.buf.data() + r.next, remaining);
        if (r.rewound) {
            r.tail_base = offset_of(r, r.next);
            r.tail_len = remaining;
            r.base = 0;
        } else if (r.next < r.tail_len) {
            r.tail_base += r.next;
            r.tail_len -= r.next;
        } else {
            r.base += r.next - r.tail_len;
            r.tail_len = 0;
        }
    }
    r.rewound = false;
    r.started = true;
    uint64_t left = r.size - r.read;
    size_t want = input_size - remaining;
    size_t n = left < want ? static_cast<size_t>(left) : want;
    if (n && fread(r.buf.data() + remaining, 1, n, r.f) != n)
        return false;
    r.read += n;
    if (n == 0 && !r.eof) {
        r.eof = true;
        memset(r.buf.data() + remaining, 0, guard);
        n = guard;
    }
    r.len = remaining + n;
    r.next = 0;
    r.frame = 0;
    r.sync = true; // mad_stream_buffer
    for (auto &layer : r.searches)
        for (auto &s : layer)
            s.valid = false;
    return true;
}

// mad_stream_sync from `at`: the first sync word with a guard's worth of
// bytes behind it, or SIZE_MAX.
size_t find_sync(const reader_t &r, size_t at)
{
    const uint8_t *p = r.buf.data();
    while (at + 1 < r.len && !is_sync(p + at))
        at++;
    return r.len - at < guard || at >= r.len ? SIZE_MAX : at;
}

size_t rate_slot(uint32_t samplerate)
{
    static const uint32_t rates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
    for (size_t i = 0; i < 9; i++)
        if (rates[i] == samplerate)
            return i;
    return 0;
}

// libmad's free_bitrate: the first header of the same layer and rate far
// enough on for a bit rate of 8 kbit/s or more sets the stream's free rate.
bool free_bitrate(reader_t &r, const header_t &h)
{
    unsigned pad = h.padding ? 1 : 0;
    unsigned slots = slots_per_frame(h);
    // The smallest distance giving 8 kbit/s: rate * 1000 = samplerate * (N - pad + 1) / slots.
    auto rate_at = [&](uint64_t n) -> uint64_t {
        return h.layer == 1 ? uint64_t{h.samplerate} * (n - 4 * pad + 4) / 48 / 1000
                            : uint64_t{h.samplerate} * (n - pad + 1) / slots / 1000;
    };
    size_t from = r.frame + 4 + (h.crc ? 2 : 0);
    uint64_t n = from - r.frame;
    while (rate_at(n) < 8)
        n++;
    size_t start = r.frame + static_cast<size_t>(n);
    reader_t::free_search_t &s = r.searches[h.layer - 1][rate_slot(h.samplerate)];
    size_t found;
    if (s.valid && s.from <= start && start <= s.found) {
        found = s.found;
    } else {
        found = SIZE_MAX;
        for (size_t at = find_sync(r, start); at != SIZE_MAX; at = find_sync(r, at + 1)) {
            header_t peek;
            if (decode_header(r.buf.data() + at, &peek) && peek.layer == h.layer &&
                peek.samplerate == h.samplerate) {
                found = at;
                break;
            }
        }
        s = reader_t::free_search_t{start, found, true};
    }
    if (found == SIZE_MAX)
        return false;
    uint64_t rate = rate_at(found - r.frame);
    if (h.layer == 3 && rate > 640)
        return false;
    r.freerate = static_cast<uint32_t>(rate * 1000);
    return true;
}

// One mad_header_decode over the window.
step_t next_header(reader_t &r, header_t *h)
{
    size_t ptr = r.next;
    for (;;) {
        if (r.sync) {
            if (r.len - ptr < guard) {
                r.next = ptr;
                r.sync = false;
                return STEP_BUFLEN;
            }
            if (!is_sync(r.buf.data() + ptr)) {
                r.frame = ptr;
                r.next = ptr + 1;
                r.sync = false;
                return STEP_SKIP;
            }
        } else {
            ptr = find_sync(r, ptr);
            if (ptr == SIZE_MAX) {
                if (r.len - r.next >= guard)
                    r.next = r.len - guard;
                return STEP_BUFLEN;
            }
        }
        r.frame = ptr;
        r.next = ptr + 1;
        if (!decode_header(r.buf.data() + ptr, h)) {
            r.sync = false;
            return STEP_SKIP;
        }
        if (h->bitrate == 0) {
            if ((r.freerate == 0 || !r.sync || (h->layer == 3 && r.freerate > 640000)) && !free_bitrate(r, *h)) {
                r.sync = false;
                return STEP_SKIP;
            }
            h->bitrate = r.freerate;
        }
        uint64_t pad = h->padding ? 1 : 0;
        uint64_t n = h->layer == 1 ? (12 * uint64_t{h->bitrate} / h->samplerate + pad) * 4
                                   : slots_per_frame(*h) * uint64_t{h->bitrate} / h->samplerate + pad;
        if (n + guard > r.len - r.frame) {
            r.next = r.frame;
            r.sync = false;
            return STEP_BUFLEN;
        }
        r.next = r.frame + static_cast<size_t>(n);
        if (!r.sync) {
            // Out of sync a header counts only when another follows it.
            if (!is_sync(r.buf.data() + r.next)) {
                ptr = r.next = r.frame + 1;
                continue;
            }
            r.sync = true;
        }
        return STEP_FRAME;
    }
}

// --- what libmad's layer decoders reject --------------------------------------------

// The Huffman codes of the standard's big-value pair tables (libmad's
// huffman.c), in the order of their values x * n + y: length << 24 | code.
constexpr uint32_t huff1[] = {
    0x1000001, 0x3000001, 0x2000001, 0x3000000,
};
constexpr uint32_t huff2[] = {
    0x1000001, 0x3000002, 0x6000001, 0x3000003, 0x3000001, 0x5000001, 0x5000003, 0x5000002, 0x6000000,
};
constexpr uint32_t huff3[] = {
    0x2000003, 0x2000002, 0x6000001, 0x3000001, 0x2000001, 0x5000001, 0x5000003, 0x5000002, 0x6000000,
};
constexpr uint32_t huff5[] = {
    0x1000001, 0x3000002, 0x6000006, 0x7000005, 0x3000003, 0x3000001, 0x6000004, 0x7000004, 0x6000007,
    0x6000005, 0x7000007, 0x8000001, 0x7000006, 0x6000001, 0x7000001, 0x8000000,
};
constexpr uint32_t huff6[] = {
    0x3000007, 0x3000003, 0x5000005, 0x7000001, 0x3000006, 0x2000002, 0x4000003, 0x5000002, 0x4000005,
    0x4000004, 0x5000004, 0x6000001, 0x6000003, 0x5000003, 0x6000002, 0x7000000,
};
constexpr uint32_t huff7[] = {
    0x1000001, 0x3000002, 0x600000a, 0x8000013, 0x8000010, 0x900000a, 0x3000003, 0x4000003, 0x6000007,
    0x700000a, 0x7000005, 0x8000003, 0x600000b, 0x5000004, 0x700000d, 0x8000011, 0x8000008, 0x9000004,
    0x700000c, 0x700000b, 0x8000012, 0x900000f, 0x900000b, 0x9000002, 0x7000007, 0x7000006, 0x8000009,
    0x900000e, 0x9000003, 0xa000001, 0x8000006, 0x8000004, 0x9000005, 0xa000003, 0xa000002, 0xa000000,
};
constexpr uint32_t huff8[] = {
    0x2000003, 0x3000004, 0x6000006, 0x8000012, 0x800000c, 0x9000005, 0x3000005, 0x2000001, 0x4000002,
    0x8000010, 0x8000009, 0x8000003, 0x6000007, 0x4000003, 0x6000005, 0x800000e, 0x8000007, 0x9000003,
    0x8000013, 0x8000011, 0x800000f, 0x900000d, 0x900000a, 0xa000004, 0x800000d, 0x7000005, 0x8000008,
    0x900000b, 0xa000005, 0xa000001, 0x900000c, 0x8000004, 0x9000004, 0x9000001, 0xb000001, 0xb000000,
};
constexpr uint32_t huff9[] = {
    0x3000007, 0x3000005, 0x5000009, 0x600000e, 0x800000f, 0x9000007, 0x3000006, 0x3000004, 0x4000005,
    0x5000005, 0x6000006, 0x8000007, 0x4000007, 0x4000006, 0x5000008, 0x6000008, 0x7000008, 0x8000005,
    0x600000f, 0x5000006, 0x6000009, 0x700000a, 0x7000005, 0x8000001, 0x700000b, 0x6000007, 0x7000009,
    0x7000006, 0x8000004, 0x9000001, 0x800000e, 0x7000004, 0x8000006, 0x8000002, 0x9000006, 0x9000000,
};
constexpr uint32_t huff10[] = {
    0x1000001, 0x3000002, 0x600000a, 0x8000017, 0x9000023, 0x900001e, 0x900000c, 0xa000011, 0x3000003,
    0x4000003, 0x6000008, 0x700000c, 0x8000012, 0x9000015, 0x800000c, 0x8000007, 0x600000b, 0x6000009,
    0x700000f, 0x8000015, 0x9000020, 0xa000028, 0x9000013, 0x9000006, 0x700000e, 0x700000d, 0x8000016,
    0x9000022, 0xa00002e, 0xa000017, 0x9000012, 0xa000007, 0x8000014, 0x8000013, 0x9000021, 0xa00002f,
    0xa00001b, 0xa000016, 0xa000009, 0xa000003, 0x900001f, 0x9000016, 0xa000029, 0xa00001a, 0xb000015,
    0xb000014, 0xa000005, 0xb000003, 0x800000e, 0x800000d, 0x900000a, 0xa00000b, 0xa000010, 0xa000006,
    0xb000005, 0xb000001, 0x9000009, 0x8000008, 0x9000007, 0xa000008, 0xa000004, 0xb000004, 0xb000002,
    0xb000000,
};
constexpr uint32_t huff11[] = {
    0x2000003, 0x3000004, 0x500000a, 0x7000018, 0x8000022, 0x9000021, 0x8000015, 0x900000f, 0x3000005,
    0x3000003, 0x4000004, 0x600000a, 0x8000020, 0x8000011, 0x700000b, 0x800000a, 0x500000b, 0x5000007,
    0x600000d, 0x7000012, 0x800001e, 0x900001f, 0x8000014, 0x8000005, 0x7000019, 0x600000b, 0x7000013,
    0x900003b, 0x800001b, 0xa000012, 0x800000c, 0x9000005, 0x8000023, 0x8000021, 0x800001f, 0x900003a,
    0x900001e, 0xa000010, 0x9000007, 0xa000005, 0x800001c, 0x800001a, 0x9000020, 0xa000013, 0xa000011,
    0xb00000f, 0xa000008, 0xb00000e, 0x800000e, 0x700000c, 0x7000009, 0x800000d, 0x900000e, 0xa000009,
    0xa000004, 0xa000001, 0x800000b, 0x7000004, 0x8000006, 0x9000006, 0xa000006, 0xa000003, 0xa000002,
    0xa000000,
};
constexpr uint32_t huff12[] = {
    0x4000009, 0x3000006, 0x5000010, 0x7000021, 0x8000029, 0x9000027, 0x9000026, 0x900001a, 0x3000007,
    0x3000005, 0x4000006, 0x5000009, 0x7000017, 0x7000010, 0x800001a, 0x800000b, 0x5000011, 0x4000007,
    0x500000b, 0x600000e, 0x7000015, 0x800001e, 0x700000a, 0x8000007, 0x6000011, 0x500000a, 0x600000f,
    0x600000c, 0x7000012, 0x800001c, 0x800000e, 0x8000005, 0x7000020, 0x600000d, 0x7000016, 0x7000013,
    0x8000012, 0x8000010, 0x8000009, 0x9000005, 0x8000028, 0x7000011, 0x800001f, 0x800001d, 0x8000011,
    0x900000d, 0x8000004, 0x9000002, 0x800001b, 0x700000c, 0x700000b, 0x800000f, 0x800000a, 0x9000007,
    0x9000004, 0xa000001, 0x900001b, 0x800000c, 0x8000008, 0x900000c, 0x9000006, 0x9000003, 0x9000001,
    0xa000000,
};
constexpr uint32_t huff13[] = {
    0x1000001, 0x4000005, 0x600000e, 0x7000015, 0x8000022, 0x9000033, 0x900002e, 0xa000047, 0x900002a,
    0xa000034, 0xb000044, 0xb000034, 0xc000043, 0xc00002c, 0xd00002b, 0xd000013, 0x3000003, 0x4000004,
    0x600000c, 0x7000013, 0x800001f, 0x800001a, 0x900002c, 0x9000021, 0x900001f, 0x9000018, 0xa000020,
    0xa000018, 0xb00001f, 0xc000023, 0xc000016, 0xc00000e, 0x600000f, 0x600000d, 0x7000017, 0x8000024,
    0x900003b, 0x9000031, 0xa00004d, 0xa000041, 0x900001d, 0xa000028, 0xa00001e, 0xb000028, 0xb00001b,
    0xc000021, 0xd00002a, 0xd000010, 0x7000016, 0x7000014, 0x8000025, 0x900003d, 0x9000038, 0xa00004f,
    0xa000049, 0xa000040, 0xa00002b, 0xb00004c, 0xb000038, 0xb000025, 0xb00001a, 0xc00001f, 0xd000019,
    0xd00000e, 0x8000023, 0x7000010, 0x900003c, 0x9000039, 0xa000061, 0xa00004b, 0xb000072, 0xb00005b,
    0xa000036, 0xb000049, 0xb000037, 0xc000029, 0xc000030, 0xd000035, 0xd000017, 0xe000018, 0x900003a,
    0x800001b, 0x9000032, 0xa000060, 0xa00004c, 0xa000046, 0xb00005d, 0xb000054, 0xb00004d, 0xb00003a,
    0xc00004f, 0xb00001d, 0xd00004a, 0xd000031, 0xe000029, 0xe000011, 0x900002f, 0x900002d, 0xa00004e,
    0xa00004a, 0xb000073, 0xb00005e, 0xb00005a, 0xb00004f, 0xb000045, 0xc000053, 0xc000047, 0xc000032,
    0xd00003b, 0xd000026, 0xe000024, 0xe00000f, 0xa000048, 0x9000022, 0xa000038, 0xb00005f, 0xb00005c,
    0xb000055, 0xc00005b, 0xc00005a, 0xc000056, 0xc000049, 0xd00004d, 0xd000041, 0xd000033, 0xe00002c,
    0x1000002b, 0x1000002a, 0x900002b, 0x8000014, 0x900001e, 0xa00002c, 0xa000037, 0xb00004e, 0xb000048,
    0xc000057, 0xc00004e, 0xc00003d, 0xc00002e, 0xd000036, 0xd000025, 0xe00001e, 0xf000014, 0xf000010,
    0xa000035, 0x9000019, 0xa000029, 0xa000025, 0xb00002c, 0xb00003b, 0xb000036, 0xd000051, 0xc000042,
    0xd00004c, 0xd000039, 0xe000036, 0xe000025, 0xe000012, 0x10000027, 0xf00000b, 0xa000023, 0xa000021,
    0xa00001f, 0xb000039, 0xb00002a, 0xc000052, 0xc000048, 0xd000050, 0xc00002f, 0xd00003a, 0xe000037,
    0xd000015, 0xe000016, 0xf00001a, 0x10000026, 0x11000016, 0xb000035, 0xa000019, 0xa000017, 0xb000026,
    0xc000046, 0xc00003c, 0xc000033, 0xc000024, 0xd000037, 0xd00001a, 0xd000022, 0xe000017, 0xf00001b,
    0xf00000e, 0xf000009, 0x10000007, 0xb000022, 0xb000020, 0xb00001c, 0xc000027, 0xc000031, 0xd00004b,
    0xc00001e, 0xd000034, 0xe000030, 0xe000028, 0xf000034, 0xf00001c, 0xf000012, 0x10000011, 0x10000009,
    0x10000005, 0xc00002d, 0xb000015, 0xc000022, 0xd000040, 0xd000038, 0xd000032, 0xe000031, 0xe00002d,
    0xe00001f, 0xe000013, 0xe00000c, 0xf00000f, 0x1000000a, 0xf000007, 0x10000006, 0x10000003, 0xd000030,
    0xc000017, 0xc000014, 0xd000027, 0xd000024, 0xd000023, 0xf000035, 0xe000015, 0xe000010, 0x11000017,
    0xf00000d, 0xf00000a, 0xf000006, 0x11000001, 0x10000004, 0x10000002, 0xc000010, 0xc00000f, 0xd000011,
    0xe00001b, 0xe000019, 0xe000014, 0xf00001d, 0xe00000b, 0xf000011, 0xf00000c, 0x10000010, 0x10000008,
    0x13000001, 0x12000001, 0x13000000, 0x10000001,
};
constexpr uint32_t huff15[] = {
    0x3000007, 0x400000c, 0x5000012, 0x7000035, 0x700002f, 0x800004c, 0x900007c, 0x900006c, 0x9000059,
    0xa00007b, 0xa00006c, 0xb000077, 0xb00006b, 0xb000051, 0xc00007a, 0xd00003f, 0x400000d, 0x3000005,
    0x5000010, 0x600001b, 0x700002e, 0x7000024, 0x800003d, 0x8000033, 0x800002a, 0x9000046, 0x9000034,
    0xa000053, 0xa000041, 0xa000029, 0xb00003b, 0xb000024, 0x5000013, 0x5000011, 0x500000f, 0x6000018,
    0x7000029, 0x7000022, 0x800003b, 0x8000030, 0x8000028, 0x9000040, 0x9000032, 0xa00004e, 0xa00003e,
    0xb000050, 0xb000038, 0xb000021, 0x600001d, 0x600001c, 0x6000019, 0x700002b, 0x7000027, 0x800003f,
    0x8000037, 0x900005d, 0x900004c, 0x900003b, 0xa00005d, 0xa000048, 0xa000036, 0xb00004b, 0xb000032,
    0xb00001d, 0x7000034, 0x6000016, 0x700002a, 0x7000028, 0x8000043, 0x8000039, 0x900005f, 0x900004f,
    0x9000048, 0x9000039, 0xa000059, 0xa000045, 0xa000031, 0xb000042, 0xb00002e, 0xb00001b, 0x800004d,
    0x7000025, 0x7000023, 0x8000042, 0x800003a, 0x8000034, 0x900005b, 0x900004a, 0x900003e, 0x9000030,
    0xa00004f, 0xa00003f, 0xb00005a, 0xb00003e, 0xb000028, 0xc000026, 0x900007d, 0x7000020, 0x800003c,
    0x8000038, 0x8000032, 0x900005c, 0x900004e, 0x9000041, 0x9000037, 0xa000057, 0xa000047, 0xa000033,
    0xb000049, 0xb000033, 0xc000046, 0xc00001e, 0x900006d, 0x8000035, 0x8000031, 0x900005e, 0x9000058,
    0x900004b, 0x9000042, 0xa00007a, 0xa00005b, 0xa000049, 0xa000038, 0xa00002a, 0xb000040, 0xb00002c,
    0xb000015, 0xc000019, 0x900005a, 0x800002b, 0x8000029, 0x900004d, 0x9000049, 0x900003f, 0x9000038,
    0xa00005c, 0xa00004d, 0xa000042, 0xa00002f, 0xb000043, 0xb000030, 0xc000035, 0xc000024, 0xc000014,
    0x9000047, 0x8000022, 0x9000043, 0x900003c, 0x900003a, 0x9000031, 0xa000058, 0xa00004c, 0xa000043,
    0xb00006a, 0xb000047, 0xb000036, 0xb000026, 0xc000027, 0xc000017, 0xc00000f, 0xa00006d, 0x9000035,
    0x9000033, 0x900002f, 0xa00005a, 0xa000052, 0xa00003a, 0xa000039, 0xa000030, 0xb000048, 0xb000039,
    0xb000029, 0xb000017, 0xc00001b, 0xd00003e, 0xc000009, 0xa000056, 0x900002a, 0x9000028, 0x9000025,
    0xa000046, 0xa000040, 0xa000034, 0xa00002b, 0xb000046, 0xb000037, 0xb00002a, 0xb000019, 0xc00001d,
    0xc000012, 0xc00000b, 0xd00000b, 0xb000076, 0xa000044, 0x900001e, 0xa000037, 0xa000032, 0xa00002e,
    0xb00004a, 0xb000041, 0xb000031, 0xb000027, 0xb000018, 0xb000010, 0xc000016, 0xc00000d, 0xd00000e,
    0xd000007, 0xb00005b, 0xa00002c, 0xa000027, 0xa000026, 0xa000022, 0xb00003f, 0xb000034, 0xb00002d,
    0xb00001f, 0xc000034, 0xc00001c, 0xc000013, 0xc00000e, 0xc000008, 0xd000009, 0xd000003, 0xc00007b,
    0xb00003c, 0xb00003a, 0xb000035, 0xb00002f, 0xb00002b, 0xb000020, 0xb000016, 0xc000025, 0xc000018,
    0xc000011, 0xc00000c, 0xd00000f, 0xd00000a, 0xc000002, 0xd000001, 0xc000047, 0xb000025, 0xb000022,
    0xb00001e, 0xb00001c, 0xb000014, 0xb000011, 0xc00001a, 0xc000015, 0xc000010, 0xc00000a, 0xc000006,
    0xd000008, 0xd000006, 0xd000002, 0xd000000,
};
constexpr uint32_t huff16[] = {
    0x1000001, 0x4000005, 0x600000e, 0x800002c, 0x900004a, 0x900003f, 0xa00006e, 0xa00005d, 0xb0000ac,
    0xb000095, 0xb00008a, 0xc0000f2, 0xc0000e1, 0xc0000c3, 0xd000178, 0x9000011, 0x3000003, 0x4000004,
    0x600000c, 0x7000014, 0x8000023, 0x900003e, 0x9000035, 0x900002f, 0xa000053, 0xa00004b, 0xa000044,
    0xb000077, 0xc0000c9, 0xb00006b, 0xc0000cf, 0x8000009, 0x600000f, 0x600000d, 0x7000017, 0x8000026,
    0x9000043, 0x900003a, 0xa000067, 0xa00005a, 0xb0000a1, 0xa000048, 0xb00007f, 0xb000075, 0xb00006e,
    0xc0000d1, 0xc0000ce, 0x9000010, 0x800002d, 0x7000015, 0x8000027, 0x9000045, 0x9000040, 0xa000072,
    0xa000063, 0xa000057, 0xb00009e, 0xb00008c, 0xc0000fc, 0xc0000d4, 0xc0000c7, 0xd000183, 0xd00016d,
    0xa00001a, 0x900004b, 0x8000024, 0x9000044, 0x9000041, 0xa000073, 0xa000065, 0xb0000b3, 0xb0000a4,
    0xb00009b, 0xc000108, 0xc0000f6, 0xc0000e2, 0xd00018b, 0xd00017e, 0xd00016a, 0x9000009, 0x9000042,
    0x800001e, 0x900003b, 0x9000038, 0xa000066, 0xb0000b9, 0xb0000ad, 0xc000109, 0xb00008e, 0xc0000fd,
    0xc0000e8, 0xd000190, 0xd000184, 0xd00017a, 0xe0001bd, 0xa000010, 0xa00006f, 0x9000036, 0x9000034,
    0xa000064, 0xb0000b8, 0xb0000b2, 0xb0000a0, 0xb000085, 0xc000101, 0xc0000f4, 0xc0000e4, 0xc0000d9,
    0xd000181, 0xd00016e, 0xe0002cb, 0xa00000a, 0xa000062, 0x9000030, 0xa00005b, 0xa000058, 0xb0000a5,
    0xb00009d, 0xb000094, 0xc000105, 0xc0000f8, 0xd000197, 0xd00018d, 0xd000174, 0xd00017c, 0xf000379,
    0xf000374, 0xa000008, 0xa000055, 0xa000054, 0xa000051, 0xb00009f, 0xb00009c, 0xb00008f, 0xc000104,
    0xc0000f9, 0xd0001ab, 0xd000191, 0xd000188, 0xd00017f, 0xe0002d7, 0xe0002c9, 0xe0002c4, 0xa000007,
    0xb00009a, 0xa00004c, 0xa000049, 0xb00008d, 0xb000083, 0xc000100, 0xc0000f5, 0xd0001aa, 0xd000196,
    0xd00018a, 0xd000180, 0xe0002df, 0xd000167, 0xe0002c6, 0xd000160, 0xb00000b, 0xb00008b, 0xb000081,
    0xa000043, 0xb00007d, 0xc0000f7, 0xc0000e9, 0xc0000e5, 0xc0000db, 0xd000189, 0xe0002e7, 0xe0002e1,
    0xe0002d0, 0xf000375, 0xf000372, 0xe0001b7, 0xa000004, 0xc0000f3, 0xb000078, 0xb000076, 0xb000073,
    0xc0000e3, 0xc0000df, 0xd00018c, 0xe0002ea, 0xe0002e6, 0xe0002e0, 0xe0002d1, 0xe0002c8, 0xe0002c2,
    0xd0000df, 0xe0001b4, 0xb000006, 0xc0000ca, 0xc0000e0, 0xc0000de, 0xc0000da, 0xc0000d8, 0xd000185,
    0xd000182, 0xd00017d, 0xd00016c, 0xf000378, 0xe0001bb, 0xe0002c3, 0xe0001b8, 0xe0001b5, 0x100006c0,
    0xb000004, 0xe0002eb, 0xc0000d3, 0xc0000d2, 0xc0000d0, 0xd000172, 0xd00017b, 0xe0002de, 0xe0002d3,
    0xe0002ca, 0x100006c7, 0xf000373, 0xf00036d, 0xf00036c, 0x11000d83, 0xf000361, 0xb000002, 0xd000179,
    0xd000171, 0xb000066, 0xc0000bb, 0xe0002d6, 0xe0002d2, 0xd000166, 0xe0002c7, 0xe0002c5, 0xf000362,
    0x100006c6, 0xf000367, 0x11000d82, 0xf000366, 0xe0001b2, 0xb000000, 0x900000c, 0x800000a, 0x8000007,
    0x900000b, 0x900000a, 0xa000011, 0xa00000b, 0xa000009, 0xb00000d, 0xb00000c, 0xb00000a, 0xb000007,
    0xb000005, 0xb000003, 0xb000001, 0x8000003,
};
constexpr uint32_t huff24[] = {
    0x400000f, 0x400000d, 0x600002e, 0x7000050, 0x8000092, 0x9000106, 0x90000f8, 0xa0001b2, 0xa0001aa,
    0xb00029d, 0xb00028d, 0xb000289, 0xb00026d, 0xb000205, 0xc000408, 0x9000058, 0x400000e, 0x400000c,
    0x5000015, 0x6000026, 0x7000047, 0x8000082, 0x800007a, 0x90000d8, 0x90000d1, 0x90000c6, 0xa000147,
    0xa000159, 0xa00013f, 0xa000129, 0xa000117, 0x800002a, 0x600002f, 0x5000016, 0x6000029, 0x700004a,
    0x7000044, 0x8000080, 0x8000078, 0x90000dd, 0x90000cf, 0x90000c2, 0x90000b6, 0xa000154, 0xa00013b,
    0xa000127, 0xb00021d, 0x7000012, 0x7000051, 0x6000027, 0x700004b, 0x7000046, 0x8000086, 0x800007d,
    0x8000074, 0x90000dc, 0x90000cc, 0x90000be, 0x90000b2, 0xa000145, 0xa000137, 0xa000125, 0xa00010f,
    0x7000010, 0x8000093, 0x7000048, 0x7000045, 0x8000087, 0x800007f, 0x8000076, 0x8000070, 0x90000d2,
    0x90000c8, 0x90000bc, 0xa000160, 0xa000143, 0xa000132, 0xa00011d, 0xb00021c, 0x700000e, 0x9000107,
    0x7000042, 0x8000081, 0x800007e, 0x8000077, 0x8000072, 0x90000d6, 0x90000ca, 0x90000c0, 0x90000b4,
    0xa000155, 0xa00013d, 0xa00012d, 0xa000119, 0xa000106, 0x700000c, 0x90000f9, 0x800007b, 0x8000079,
    0x8000075, 0x8000071, 0x90000d7, 0x90000ce, 0x90000c3, 0x90000b9, 0xa00015b, 0xa00014a, 0xa000134,
    0xa000123, 0xa000110, 0xb000208, 0x700000a, 0xa0001b3, 0x8000073, 0x800006f, 0x800006d, 0x90000d3,
    0x90000cb, 0x90000c4, 0x90000bb, 0xa000161, 0xa00014c, 0xa000139, 0xa00012a, 0xa00011b, 0xb000213,
    0xb00017d, 0x8000011, 0xa0001ab, 0x90000d4, 0x90000d0, 0x90000cd, 0x90000c9, 0x90000c1, 0x90000ba,
    0x90000b1, 0x90000a9, 0xa000140, 0xa00012f, 0xa00011e, 0xa00010c, 0xb000202, 0xb000179, 0x8000010,
    0xa00014f, 0x90000c7, 0x90000c5, 0x90000bf, 0x90000bd, 0x90000b5, 0x90000ae, 0xa00014d, 0xa000141,
    0xa000131, 0xa000121, 0xa000113, 0xb000209, 0xb00017b, 0xb000173, 0x800000b, 0xb00029c, 0x90000b8,
    0x90000b7, 0x90000b3, 0x90000af, 0xa000158, 0xa00014b, 0xa00013a, 0xa000130, 0xa000122, 0xa000115,
    0xb000212, 0xb00017f, 0xb000175, 0xb00016e, 0x800000a, 0xb00028c, 0xa00015a, 0x90000ab, 0x90000a8,
    0x90000a4, 0xa00013e, 0xa000135, 0xa00012b, 0xa00011f, 0xa000114, 0xa000107, 0xb000201, 0xb000177,
    0xb000170, 0xb00016a, 0x8000006, 0xb000288, 0xa000142, 0xa00013c, 0xa000138, 0xa000133, 0xa00012e,
    0xa000124, 0xa00011c, 0xa00010d, 0xa000105, 0xb000200, 0xb000178, 0xb000172, 0xb00016c, 0xb000167,
    0x8000004, 0xb00026c, 0xa00012c, 0xa000128, 0xa000126, 0xa000120, 0xa00011a, 0xa000111, 0xa00010a,
    0xb000203, 0xb00017c, 0xb000176, 0xb000171, 0xb00016d, 0xb000169, 0xb000165, 0x8000002, 0xc000409,
    0xa000118, 0xa000116, 0xa000112, 0xa00010b, 0xa000108, 0xa000103, 0xb00017e, 0xb00017a, 0xb000174,
    0xb00016f, 0xb00016b, 0xb000168, 0xb000166, 0xb000164, 0x8000000, 0x800002b, 0x7000014, 0x7000013,
    0x7000011, 0x700000f, 0x700000d, 0x700000b, 0x7000009, 0x7000007, 0x7000006, 0x7000004, 0x8000007,
    0x8000005, 0x8000003, 0x8000001, 0x4000003,
};

// A code tree: a child >= 0 is a node, < 0 is the leaf -1 - (x * 16 + y).
struct huff_node_t {
    int16_t child[2];
};

template <size_t N> constexpr std::array<huff_node_t, N> huff_tree(const uint32_t (&codes)[N])
{
    unsigned n = 1;
    while (n * n < N)
        n++;
    if (n * n != N)
        throw "a pair table is square";
    std::array<huff_node_t, N> nodes{}; // N leaves take N - 1 nodes; 0 marks a child not yet set
    size_t used = 1;
    for (size_t i = 0; i < N; i++) {
        const unsigned len = codes[i] >> 24, code = codes[i] & 0xFFFFFF;
        size_t node = 0;
        for (unsigned b = len; b-- > 1;) {
            int16_t &c = nodes[node].child[(code >> b) & 1];
            if (c < 0)
                throw "a code is no prefix of another";
            if (c == 0) {
                if (used == N)
                    throw "the codes fit their tree";
                c = static_cast<int16_t>(used++);
            }
            node = static_cast<size_t>(c);
        }
        int16_t &leaf = nodes[node].child[code & 1];
        if (leaf != 0)
            throw "each code is a leaf of its own";
        leaf = static_cast<int16_t>(-1 - static_cast<int>(i / n * 16 + i % n));
    }
    for (size_t i = 0; i < used; i++)
        if (nodes[i].child[0] == 0 || nodes[i].child[1] == 0)
            throw "the code is complete";
    return nodes;
}

constexpr auto tree1 = huff_tree(huff1);
constexpr auto tree2 = huff_tree(huff2);
constexpr auto tree3 = huff_tree(huff3);
constexpr auto tree5 = huff_tree(huff5);
constexpr auto tree6 = huff_tree(huff6);
constexpr auto tree7 = huff_tree(huff7);
constexpr auto tree8 = huff_tree(huff8);
constexpr auto tree9 = huff_tree(huff9);
constexpr auto tree10 = huff_tree(huff10);
constexpr auto tree11 = huff_tree(huff11);
constexpr auto tree12 = huff_tree(huff12);
constexpr auto tree13 = huff_tree(huff13);
constexpr auto tree15 = huff_tree(huff15);
constexpr auto tree16 = huff_tree(huff16);
constexpr auto tree24 = huff_tree(huff24);

// libmad's mad_huff_pair_table: tables 4 and 14 are unused, table 0 codes
// every pair in no bits.
struct pair_table_t {
    const huff_node_t *tree; // null: table 0
    unsigned linbits;
    bool used;
};

constexpr pair_table_t pair_tables[32] = {
    {nullptr, 0, true},         {tree1.data(), 0, true},    {tree2.data(), 0, true},    {tree3.data(), 0, true},
    {nullptr, 0, false},        {tree5.data(), 0, true},    {tree6.data(), 0, true},    {tree7.data(), 0, true},
    {tree8.data(), 0, true},    {tree9.data(), 0, true},    {tree10.data(), 0, true},   {tree11.data(), 0, true},
    {tree12.data(), 0, true},   {tree13.data(), 0, true},   {nullptr, 0, false},        {tree15.data(), 0, true},
    {tree16.data(), 1, true},   {tree16.data(), 2, true},   {tree16.data(), 3, true},   {tree16.data(), 4, true},
    {tree16.data(), 6, true},   {tree16.data(), 8, true},   {tree16.data(), 10, true},  {tree16.data(), 13, true},
    {tree24.data(), 4, true},   {tree24.data(), 5, true},   {tree24.data(), 6, true},   {tree24.data(), 7, true},
    {tree24.data(), 8, true},   {tree24.data(), 9, true},   {tree24.data(), 11, true},  {tree24.data(), 13, true},
};

// Scalefactor band widths (layer3.c), long, short and mixed, by rate:
// 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025 and 8000 Hz.
constexpr uint8_t sfb_48000_long[22] = {4, 4, 4, 4, 4, 4, 6, 6, 6, 8, 10, 12, 16, 18, 22, 28, 34, 40, 46, 54, 54, 192};
constexpr uint8_t sfb_44100_long[22] = {4, 4, 4, 4, 4, 4, 6, 6, 8, 8, 10, 12, 16, 20, 24, 28, 34, 42, 50, 54, 76, 158};
constexpr uint8_t sfb_32000_long[22] = {4, 4, 4, 4, 4, 4, 6, 6, 8, 10, 12, 16, 20, 24, 30, 38, 46, 56, 68, 84, 102, 26};
constexpr uint8_t sfb_24000_long[22] = {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 18, 22, 26, 32, 38, 46, 54, 62, 70, 76, 36};
constexpr uint8_t sfb_22050_long[22] = {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54};
constexpr uint8_t sfb_8000_long[22] = {12, 12, 12, 12, 12, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 76, 90, 2, 2, 2, 2, 2};
constexpr uint8_t sfb_48000_short[39] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 6, 6, 6, 10, 10,
                                         10, 12, 12, 12, 14, 14, 14, 16, 16, 16, 20, 20, 20, 26, 26, 26, 66, 66, 66};
constexpr uint8_t sfb_44100_short[39] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 8, 8, 8, 10, 10,
                                         10, 12, 12, 12, 14, 14, 14, 18, 18, 18, 22, 22, 22, 30, 30, 30, 56, 56, 56};
constexpr uint8_t sfb_32000_short[39] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 8, 8, 8, 12, 12,
                                         12, 16, 16, 16, 20, 20, 20, 26, 26, 26, 34, 34, 34, 42, 42, 42, 12, 12, 12};
constexpr uint8_t sfb_24000_short[39] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 8, 8, 8, 10, 10, 10, 12, 12,
                                         12, 14, 14, 14, 18, 18, 18, 24, 24, 24, 32, 32, 32, 44, 44, 44, 12, 12, 12};
constexpr uint8_t sfb_22050_short[39] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 6, 6, 6, 8, 8, 8, 10, 10,
                                         10, 14, 14, 14, 18, 18, 18, 26, 26, 26, 32, 32, 32, 42, 42, 42, 18, 18, 18};
constexpr uint8_t sfb_16000_short[39] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 8, 8, 8, 10, 10, 10, 12, 12,
                                         12, 14, 14, 14, 18, 18, 18, 24, 24, 24, 30, 30, 30, 40, 40, 40, 18, 18, 18};
constexpr uint8_t sfb_8000_short[39] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 12, 12, 12, 16, 16, 16, 20, 20, 20, 24, 24,
                                        24, 28, 28, 28, 36, 36, 36, 2, 2, 2, 2, 2, 2, 2, 2, 2, 26, 26, 26};
constexpr uint8_t sfb_48000_mixed[38] = {4, 4, 4, 4, 4, 4, 6, 6, 4, 4, 4, 6, 6, 6, 6, 6, 6, 10, 10,
                                         10, 12, 12, 12, 14, 14, 14, 16, 16, 16, 20, 20, 20, 26, 26, 26, 66, 66, 66};
constexpr uint8_t sfb_44100_mixed[38] = {4, 4, 4, 4, 4, 4, 6, 6, 4, 4, 4, 6, 6, 6, 8, 8, 8, 10, 10,
                                         10, 12, 12, 12, 14, 14, 14, 18, 18, 18, 22, 22, 22, 30, 30, 30, 56, 56, 56};
constexpr uint8_t sfb_32000_mixed[38] = {4, 4, 4, 4, 4, 4, 6, 6, 4, 4, 4, 6, 6, 6, 8, 8, 8, 12, 12,
                                         12, 16, 16, 16, 20, 20, 20, 26, 26, 26, 34, 34, 34, 42, 42, 42, 12, 12, 12};
constexpr uint8_t sfb_24000_mixed[36] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 8, 8, 8, 10, 10, 10, 12, 12, 12,
                                         14, 14, 14, 18, 18, 18, 24, 24, 24, 32, 32, 32, 44, 44, 44, 12, 12, 12};
constexpr uint8_t sfb_22050_mixed[36] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 8, 8, 8, 10, 10, 10,
                                         14, 14, 14, 18, 18, 18, 26, 26, 26, 32, 32, 32, 42, 42, 42, 18, 18, 18};
constexpr uint8_t sfb_16000_mixed[36] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 8, 8, 8, 10, 10, 10, 12, 12, 12,
                                         14, 14, 14, 18, 18, 18, 24, 24, 24, 30, 30, 30, 40, 40, 40, 18, 18, 18};
constexpr uint8_t sfb_8000_mixed[39] = {12, 12, 12, 4, 4, 4, 8, 8, 8, 12, 12, 12, 16, 16, 16, 20, 20, 20, 24, 24,
                                        24, 28, 28, 28, 36, 36, 36, 2, 2, 2, 2, 2, 2, 2, 2, 2, 26, 26, 26};

struct sfb_widths_t {
    const uint8_t *width;
    size_t count;
};

template <size_t N> constexpr sfb_widths_t widths(const uint8_t (&w)[N])
{
    unsigned sum = 0;
    for (uint8_t x : w)
        sum += x;
    if (sum != 576)
        throw "a granule's bands hold 576 lines";
    return {w, N};
}

constexpr sfb_widths_t sfb_table[9][3] = {
    {widths(sfb_48000_long), widths(sfb_48000_short), widths(sfb_48000_mixed)},
    {widths(sfb_44100_long), widths(sfb_44100_short), widths(sfb_44100_mixed)},
    {widths(sfb_32000_long), widths(sfb_32000_short), widths(sfb_32000_mixed)},
    {widths(sfb_24000_long), widths(sfb_24000_short), widths(sfb_24000_mixed)},
    {widths(sfb_22050_long), widths(sfb_22050_short), widths(sfb_22050_mixed)},
    {widths(sfb_22050_long), widths(sfb_16000_short), widths(sfb_16000_mixed)},
    {widths(sfb_22050_long), widths(sfb_16000_short), widths(sfb_16000_mixed)},
    {widths(sfb_22050_long), widths(sfb_16000_short), widths(sfb_16000_mixed)},
    {widths(sfb_8000_long), widths(sfb_8000_short), widths(sfb_8000_mixed)},
};

// MPEG-1 scalefactor lengths by scalefac_compress; MPEG-2 bands per part.
constexpr uint8_t sflen_table[16][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {3, 0}, {1, 1}, {1, 2}, {1, 3},
                                        {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}, {4, 2}, {4, 3}};
constexpr uint8_t nsfb_table[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},     {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},   {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

// Layer II: the subbands and their allocation bits (layer12.c).
struct sbquant_t {
    unsigned sblimit;
    uint8_t offsets[30];
};
constexpr sbquant_t sbquant_table[5] = {
    {27, {7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0}},
    {30, {7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0}},
    {8, {5, 5, 2, 2, 2, 2, 2, 2}},
    {12, {5, 5, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    {30, {4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
};
constexpr uint8_t nbal_table[8] = {2, 2, 3, 3, 4, 4, 4, 4};

// Bits read from bytes of which the check knows the first `known`: past
// them lie bytes libmad would read that the check does not hold (the
// rest of a buffer, stale).
struct bits_t {
    const uint8_t *p;
    size_t known;
    uint64_t pos; // in bits
    bool unknown; // a bit past the known ones was read
};

unsigned read_bits(bits_t &b, unsigned n)
{
    unsigned v = 0;
    for (; n; n--, b.pos++) {
        const uint64_t byte = b.pos >> 3;
        unsigned bit = 0;
        if (byte < b.known)
            bit = b.p[byte] >> (7 - (b.pos & 7)) & 1;
        else
            b.unknown = true;
        v = v << 1 | bit;
    }
    return v;
}

// mad_bit_crc: CRC-16 with polynomial 0x8005, from the top bit down.
unsigned crc16(unsigned crc, bits_t &b, unsigned nbits)
{
    while (nbits--) {
        const unsigned msb = read_bits(b, 1) ^ (crc >> 15);
        crc = (crc << 1) & 0xFFFF;
        if (msb & 1)
            crc ^= 0x8005;
    }
    return crc;
}

// decode_header's check word of a protected frame: its header's last 16
// bits go in first.
unsigned header_crc(const uint8_t *frame)
{
    bits_t b{frame + 2, 2, 0, false};
    return crc16(0xFFFF, b, 16);
}

enum { MODE_JOINT = 1 }; // the header's mode bits of joint stereo

// The mode bits and their extension, which only the layer decoders read.
unsigned mode_bits(const uint8_t *frame) { return frame[3] >> 6; }
unsigned mode_extension(const uint8_t *frame) { return frame[3] >> 4 & 3; }

// What mad_frame_decode makes of a frame whose header it took.
enum verdict_t { VERDICT_DECODES, VERDICT_REJECTED, VERDICT_UNSURE };

// Layer I: a protected frame whose check word is wrong, or an allocation
// of 15.
verdict_t layer1_verdict(const header_t &h, const uint8_t *frame, size_t len, size_t known)
{
    const unsigned nch = h.channels;
    const unsigned bound = mode_bits(frame) == MODE_JOINT ? 4 + mode_extension(frame) * 4 : 32;
    const size_t head = h.crc ? 6 : 4;
    bits_t b{frame + head, known - head, 0, false};
    if (h.crc) {
        const unsigned target = unsigned{frame[4]} << 8 | frame[5];
        if (crc16(header_crc(frame), b, 4 * (bound * nch + (32 - bound))) != target)
            return b.unknown ? VERDICT_UNSURE : VERDICT_REJECTED;
        b.pos = 0;
    }
    // Debian's libmad also rejects a frame whose samples run past its end:
    // only one that leaves a margin is sure to decode with both.
    uint64_t need = head * 8 + 4 * (bound * nch + (32 - bound));
    for (unsigned sb = 0; sb < 32; sb++)
        for (unsigned ch = 0; ch < (sb < bound ? nch : 1); ch++) {
            const unsigned nb = read_bits(b, 4);
            if (nb == 15)
                return b.unknown ? VERDICT_UNSURE : VERDICT_REJECTED;
            if (nb)
                need += (sb < bound ? 6 : 6 * nch) + 12 * (nb + 1);
        }
    if (b.unknown || need + 32 > uint64_t{len} * 8)
        return VERDICT_UNSURE;
    return VERDICT_DECODES;
}

// Layer II: a mono MPEG-1 frame of a bit rate over 192 kbit/s, or a
// protected frame whose check word is wrong.
verdict_t layer2_verdict(const header_t &h, const uint8_t *frame, size_t known)
{
    const unsigned nch = h.channels;
    unsigned index;
    if (h.lsf)
        index = 4;
    else if ((frame[2] >> 4) == 0) // free format
        index = h.samplerate == 48000 ? 0 : 1;
    else {
        uint32_t per_channel = h.bitrate;
        if (nch == 2)
            per_channel /= 2;
        else if (per_channel > 192000)
            return VERDICT_REJECTED;
        if (per_channel <= 48000)
            index = h.samplerate == 32000 ? 3 : 2;
        else if (per_channel <= 80000)
            index = 0;
        else
            index = h.samplerate == 48000 ? 0 : 1;
    }
    // Debian's libmad also rejects a frame whose samples run past its end,
    // which the check does not follow: a frame is never sure to decode.
    if (!h.crc)
        return VERDICT_UNSURE;
    const sbquant_t &q = sbquant_table[index];
    unsigned bound = mode_bits(frame) == MODE_JOINT ? 4 + mode_extension(frame) * 4 : 32;
    if (bound > q.sblimit)
        bound = q.sblimit;
    bits_t b{frame + 6, known - 6, 0, false};
    unsigned allocated[2][32];
    unsigned nbits = 0;
    for (unsigned sb = 0; sb < q.sblimit; sb++) {
        const unsigned nbal = nbal_table[q.offsets[sb]];
        for (unsigned ch = 0; ch < nch; ch++) {
            allocated[ch][sb] = ch == 0 || sb < bound ? read_bits(b, nbal) : allocated[0][sb];
            if (ch == 0 || sb < bound)
                nbits += nbal;
        }
    }
    for (unsigned sb = 0; sb < q.sblimit; sb++)
        for (unsigned ch = 0; ch < nch; ch++)
            if (allocated[ch][sb])
                nbits += 2;
    bits_t c{frame + 6, known - 6, 0, false};
    const unsigned target = unsigned{frame[4]} << 8 | frame[5];
    const bool right = crc16(header_crc(frame), c, nbits) == target;
    if (b.unknown || c.unknown)
        return VERDICT_UNSURE;
    return right ? VERDICT_UNSURE : VERDICT_REJECTED;
}

// --- layer III: side information, bit reservoir, Huffman data ---

struct channel_t {
    unsigned part2_3_length, big_values, scalefac_compress, block_type;
    bool mixed;
    unsigned table[3]; // 32: not read (a window-switching block's third region)
    unsigned region0, region1;
};

struct sideinfo_t {
    unsigned main_data_begin;
    unsigned scfsi[2];
    channel_t gr[2][2];
    bool bad; // III_sideinfo reports an error
};

sideinfo_t read_sideinfo(bits_t &b, unsigned nch, bool lsf)
{
    sideinfo_t si{};
    si.main_data_begin = read_bits(b, lsf ? 8 : 9);
    read_bits(b, lsf ? (nch == 1 ? 1 : 2) : (nch == 1 ? 5 : 3)); // private bits
    if (!lsf)
        for (unsigned ch = 0; ch < nch; ch++)
            si.scfsi[ch] = read_bits(b, 4);
    for (unsigned gr = 0; gr < (lsf ? 1u : 2u); gr++)
        for (unsigned ch = 0; ch < nch; ch++) {
            channel_t &c = si.gr[gr][ch];
            c.part2_3_length = read_bits(b, 12);
            c.big_values = read_bits(b, 9);
            read_bits(b, 8); // global gain
            c.scalefac_compress = read_bits(b, lsf ? 9 : 4);
            si.bad = si.bad || c.big_values > 288;
            if (read_bits(b, 1)) { // window switching
                c.block_type = read_bits(b, 2);
                si.bad = si.bad || c.block_type == 0 || (!lsf && c.block_type == 2 && si.scfsi[ch]);
                c.region0 = 7;
                c.region1 = 36;
                c.mixed = read_bits(b, 1);
                if (!c.mixed && c.block_type == 2)
                    c.region0 = 8;
                c.table[0] = read_bits(b, 5);
                c.table[1] = read_bits(b, 5);
                c.table[2] = 32;
                read_bits(b, 9); // subblock gains
            } else {
                c.block_type = 0;
                for (unsigned &t : c.table)
                    t = read_bits(b, 5);
                c.region0 = read_bits(b, 4);
                c.region1 = read_bits(b, 3);
            }
            read_bits(b, lsf ? 2 : 3);
        }
    return si;
}

// The bits III_scalefactors or III_scalefactors_lsf read for one channel.
unsigned part2_length(const channel_t &c, bool lsf, unsigned gr, unsigned ch, unsigned scfsi, unsigned mode_ext)
{
    if (!lsf) {
        const unsigned slen1 = sflen_table[c.scalefac_compress][0], slen2 = sflen_table[c.scalefac_compress][1];
        if (c.block_type == 2)
            return (c.mixed ? 17 : 18) * slen1 + 18 * slen2;
        if (gr == 0)
            scfsi = 0;
        return (scfsi & 8 ? 0 : 6 * slen1) + (scfsi & 4 ? 0 : 5 * slen1) + (scfsi & 2 ? 0 : 5 * slen2) +
               (scfsi & 1 ? 0 : 5 * slen2);
    }
    const unsigned index = c.block_type == 2 ? (c.mixed ? 2 : 1) : 0;
    unsigned sfc = c.scalefac_compress, slen[4] = {}, table;
    if (!((mode_ext & 1) && ch == 1)) {
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5, slen[1] = (sfc >> 4) % 5, slen[2] = (sfc % 16) >> 2, slen[3] = sfc % 4;
            table = 0;
        } else if (sfc < 500) {
            sfc -= 400;
            slen[0] = (sfc >> 2) / 5, slen[1] = (sfc >> 2) % 5, slen[2] = sfc % 4;
            table = 1;
        } else {
            sfc -= 500;
            slen[0] = sfc / 3, slen[1] = sfc % 3;
            table = 2;
        }
    } else {
        sfc >>= 1;
        if (sfc < 180) {
            slen[0] = sfc / 36, slen[1] = (sfc % 36) / 6, slen[2] = (sfc % 36) % 6;
            table = 3;
        } else if (sfc < 244) {
            sfc -= 180;
            slen[0] = (sfc % 64) >> 4, slen[1] = (sfc % 16) >> 2, slen[2] = sfc % 4;
            table = 4;
        } else {
            sfc -= 244;
            slen[0] = sfc / 3, slen[1] = sfc % 3;
            table = 5;
        }
    }
    unsigned n = 0;
    for (unsigned part = 0; part < 4; part++)
        n += nsfb_table[table][index][part] * slen[part];
    return n;
}

// III_huffdecode up to where it can fail: a region's table that is not
// used, or big values whose code words run past the channel's bits.
// `b` stands where the channel's Huffman data start.
verdict_t huffman_verdict(bits_t b, const channel_t &c, sfb_widths_t w, unsigned part2)
{
    if (c.part2_3_length < part2)
        return VERDICT_REJECTED;
    const uint64_t avail = c.part2_3_length - part2, start = b.pos;
    const pair_table_t *t = &pair_tables[c.table[0]];
    if (!t->used)
        return VERDICT_REJECTED;
    uint64_t used = 0;
    size_t sfb = 0;
    unsigned line = 0, bound = w.width[0], rcount = c.region0 + 1, region = 0;
    for (unsigned pairs = c.big_values; pairs && used < avail; pairs--) {
        if (line == bound) {
            if (++sfb >= w.count)
                return VERDICT_UNSURE; // past the bands: not reached with 288 pairs at most
            bound += w.width[sfb];
            if (--rcount == 0) {
                rcount = region == 0 ? c.region1 + 1 : 0;
                if (c.table[++region] >= 32)
                    return VERDICT_UNSURE;
                t = &pair_tables[c.table[region]];
                if (!t->used)
                    return VERDICT_REJECTED;
            }
        }
        unsigned x = 0, y = 0;
        if (t->tree) {
            int node = 0;
            for (;;) {
                if (used == avail)
                    return VERDICT_REJECTED; // the code word runs past the data
                b.pos = start + used;
                const unsigned bit = read_bits(b, 1);
                if (b.unknown)
                    return VERDICT_UNSURE;
                used++;
                const int next = t->tree[node].child[bit];
                if (next < 0) {
                    x = static_cast<unsigned>(-1 - next) >> 4;
                    y = static_cast<unsigned>(-1 - next) & 15;
                    break;
                }
                node = next;
            }
        }
        used += (x != 0) + (y != 0) + (x == 15 ? t->linbits : 0) + (y == 15 ? t->linbits : 0);
        line += 2;
    }
    return used > avail ? VERDICT_REJECTED : VERDICT_DECODES;
}

// III_decode's checks of every granule and channel: their Huffman data,
// and in joint stereo the block types of the two channels alike.
verdict_t main_data_verdict(const bits_t &data, const sideinfo_t &si, const header_t &h, const uint8_t *frame)
{
    const uint32_t sfreq = h.samplerate * (h.mpeg25 ? 2 : 1);
    const unsigned sfreqi = ((sfreq >> 7) & 0xF) + ((sfreq >> 15) & 1) - 8 + (h.mpeg25 ? 3 : 0);
    const unsigned nch = h.channels, mode_ext = mode_extension(frame);
    bool unsure = false;
    uint64_t at = data.pos;
    for (unsigned gr = 0; gr < (h.lsf ? 1u : 2u); gr++) {
        for (unsigned ch = 0; ch < nch; ch++) {
            const channel_t &c = si.gr[gr][ch];
            const sfb_widths_t w = sfb_table[sfreqi][c.block_type == 2 ? (c.mixed ? 2 : 1) : 0];
            const unsigned part2 = part2_length(c, h.lsf, gr, ch, si.scfsi[ch], mode_ext);
            bits_t b = data;
            b.pos = at + part2;
            const verdict_t v = huffman_verdict(b, c, w, part2);
            if (v == VERDICT_REJECTED)
                return v;
            unsure = unsure || v == VERDICT_UNSURE;
            at += c.part2_3_length;
        }
        if (nch == 2 && mode_bits(frame) == MODE_JOINT && mode_ext &&
            (si.gr[gr][0].block_type != si.gr[gr][1].block_type || si.gr[gr][0].mixed != si.gr[gr][1].mixed))
            return VERDICT_REJECTED;
    }
    return unsure ? VERDICT_UNSURE : VERDICT_DECODES;
}

// libmad's bit reservoir: the main data a layer III frame may reach back
// into, kept across frames, refills and passes.
constexpr size_t reservoir_size = 511 + 2048 + guard; // MAD_BUFFER_MDLEN

struct reservoir_t {
    uint8_t data[reservoir_size];
    size_t len;   // md_len
    size_t known; // bytes ever written: past them the buffer is as malloc left it
    bool lost;    // since a frame too large for it, until one that does not reach back
};

void reservoir_put(reservoir_t &res, size_t at, const uint8_t *from, size_t n)
{
    memcpy(res.data + at, from, n);
    res.known = at + n > res.known ? at + n : res.known;
}

// mad_layer_III for the frame at window[frame] of `len` bytes: the
// reservoir moves on as libmad moves it whatever the verdict; the verdict
// is worked out only when `judge` (the Huffman data cost the most).
verdict_t layer3_step(reservoir_t &res, const header_t &h, const uint8_t *window, size_t window_len, size_t frame,
                      size_t len, bool judge)
{
    const uint8_t *f = window + frame;
    const unsigned nch = h.channels;
    const size_t head = h.crc ? 6 : 4;
    const size_t si_len = h.lsf ? (nch == 1 ? 9 : 17) : (nch == 1 ? 17 : 32);
    if (len < head + si_len) {
        res.len = 0;
        return VERDICT_REJECTED;
    }
    bool bad = false;
    bits_t b{f + head, si_len, 0, false};
    if (h.crc && judge) {
        const unsigned target = unsigned{f[4]} << 8 | f[5];
        bad = crc16(header_crc(f), b, static_cast<unsigned>(si_len * 8)) != target;
        b.pos = 0;
    }
    const sideinfo_t si = read_sideinfo(b, nch, h.lsf);
    bad = bad || si.bad;
    // The next frame's main_data_begin, if a layer III header follows.
    const uint8_t *next = f + len;
    size_t next_begin = 0;
    const uint32_t peek = uint32_t{next[0]} << 24 | uint32_t{next[1]} << 16 | uint32_t{next[2]} << 8 | next[3];
    if ((peek & 0xFFE60000u) == 0xFFE20000u) {
        bits_t p{next, guard, peek & 0x10000 ? 32u : 48u, false};
        next_begin = read_bits(p, peek & 0x80000 ? 9 : 8);
    }
    const size_t data_at = frame + head + si_len;
    const size_t space = len - head - si_len;
    const size_t begin = si.main_data_begin;
    if (next_begin > begin + space)
        next_begin = 0;
    const size_t md_len = begin + space - next_begin;
    size_t used = 0;
    bits_t data{};
    bool have_data = false;
    // Upstream libmad asserts on a frame whose main data overflow the
    // reservoir's buffer; Debian's rejects it and the frames after it that
    // hold more than 2348 bytes (free format): none of them is sure, nor
    // what the reservoir holds after them.
    const bool large = md_len > 2048;
    if (begin == 0) {
        data = bits_t{window + data_at, window_len - data_at, 0, false};
        have_data = true;
        res.len = 0;
        res.lost = large;
        used = md_len;
    } else if (res.lost) {
        // unknown
    } else if (begin > res.len) {
        bad = true; // MAD_ERROR_BADDATAPTR
    } else {
        const size_t start = res.len - begin;
        if (md_len > begin) {
            used = md_len - begin;
            if (res.len + used > reservoir_size) {
                res.lost = true;
                used = reservoir_size - res.len;
            }
            reservoir_put(res, res.len, window + data_at, used);
            res.len += used;
        }
        data = bits_t{res.data + start, res.known - start, 0, false};
        have_data = true;
    }
    verdict_t verdict = bad ? VERDICT_REJECTED : VERDICT_UNSURE;
    if (!bad && judge && have_data) {
        verdict = main_data_verdict(data, si, h, f);
        // Debian's libmad also rejects a frame whose granules claim more
        // bits than its main data holds, which upstream libmad decodes.
        uint64_t claimed = 0;
        for (unsigned gr = 0; gr < (h.lsf ? 1u : 2u); gr++)
            for (unsigned ch = 0; ch < nch; ch++)
                claimed += si.gr[gr][ch].part2_3_length;
        if (verdict == VERDICT_DECODES && (claimed > uint64_t{md_len} * 8 || large || res.lost))
            verdict = VERDICT_UNSURE;
    }
    // Up to 511 bytes of this frame kept for the next.
    const size_t free_bytes = space - used;
    if (free_bytes >= next_begin) {
        reservoir_put(res, 0, next - next_begin, next_begin);
        res.len = next_begin;
    } else {
        if (md_len < begin) {
            size_t extra = begin - md_len;
            if (extra + free_bytes > next_begin)
                extra = next_begin - free_bytes;
            if (extra < res.len) {
                memmove(res.data, res.data + res.len - extra, extra);
                res.len = extra;
            }
        } else {
            res.len = 0;
        }
        reservoir_put(res, res.len, next - free_bytes, free_bytes);
        res.len += free_bytes;
    }
    return verdict;
}

// The most bytes a frame of `bytes` 16-bit samples takes in the player's
// buffer while SDL 1.2's converter works on it in place: its filters run in
// the order SDL_BuildAudioCVT adds them (byte order and sign keep the size,
// then 16 to 8 bits, then the channels, then the rate), each growing or
// shrinking the buffer, so a halving to mono or to 8 bits before the rate's
// doublings lowers the peak. MP3 has one or two channels: the filters that
// strip six channels never run.
uint64_t conversion_peak(uint64_t bytes, uint32_t rate, unsigned channels, uint16_t out_format, uint32_t out_rate,
                         unsigned out_channels)
{
    uint64_t len = bytes, peak = bytes;
    auto grow = [&](uint64_t num, uint64_t den) {
        len = len * num / den;
        peak = len > peak ? len : peak;
    };
    if ((out_format & 0xFF) == 8)
        grow(1, 2);
    unsigned chans = channels;
    if (chans != out_channels) {
        if (chans == 1 && out_channels > 1)
            grow(2, 1), chans = 2;
        if (chans == 2 && out_channels == 6)
            grow(3, 1), chans = 6;
        if (chans == 2 && out_channels == 4)
            grow(2, 1), chans = 4;
        while (chans * 2 <= out_channels)
            grow(2, 1), chans *= 2;
        while (chans % 2 == 0 && chans / 2 >= out_channels)
            grow(1, 2), chans /= 2;
    }
    if (rate / 100 != out_rate / 100) {
        const uint64_t hi = rate > out_rate ? rate : out_rate;
        for (uint64_t lo = rate > out_rate ? out_rate : rate; lo * 2 / 100 <= hi / 100; lo *= 2)
            rate < out_rate ? grow(2, 1) : grow(1, 2);
    }
    return peak;
}

const char *channels_name(unsigned channels) { return channels == 1 ? "mono" : "stereo"; }

// A kind of frame the player may decode: the converter is set up from a
// rate and a channel count, a frame's bytes follow from its samples too.
struct format_t {
    uint32_t rate;
    unsigned channels;
    unsigned samples;
};

struct output_t {
    uint16_t format;
    uint32_t rate;
    unsigned channels;
};

// A frame of `frame` through the converter set up for frames of `as`.
bool fits(const format_t &frame, const format_t &as, const output_t &o)
{
    uint64_t bytes = uint64_t{frame.samples} * frame.channels * 2;
    return conversion_peak(bytes, as.rate, as.channels, o.format, o.rate, o.channels) <= output_size;
}

// Where a pass of the player leaves libmad's stream: the next pass goes on
// from it.
struct end_state_t {
    std::vector<uint8_t> rest; // the window from next_frame on
    std::vector<uint8_t> reservoir;
    bool sync;
    uint32_t freerate;
    bool refill;
    bool operator==(const end_state_t &) const = default;
};

// The walk of the player's passes. It builds its converter from the first
// frame it decodes, which damage or a layer's own checks may make a later
// one than the first found, and keeps it when the music plays again: every
// frame that may decode must fit the buffer converted as each kind the
// first decoded frame may be, those found up to the first sure to decode.
struct walk_t {
    output_t out;
    std::vector<format_t> seen;   // kinds of the frames that may decode
    std::vector<format_t> firsts; // kinds the first decoded frame may be
    bool first_known;             // a frame sure to decode was found
    unsigned pass;
    char *why;
    size_t why_size;
};

bool has_kind(const std::vector<format_t> &kinds, const format_t &f)
{
    for (const format_t &e : kinds)
        if (e.rate == f.rate && e.channels == f.channels && e.samples == f.samples)
            return true;
    return false;
}

// A frame of `f` at byte `at` and one of `e` found before it, one of which
// the player would convert as the other.
bool refuse_kinds(const walk_t &w, const format_t &f, const format_t &e, uint64_t at)
{
    auto byte = static_cast<unsigned long long>(at);
    if (w.pass == 0)
        snprintf(w.why, w.why_size,
                 "the MP3 frame at byte %llu is %u Hz %s after frames of %u Hz %s, which the player cannot "
                 "convert (one converted as the other overruns its buffer)",
                 byte, f.rate, channels_name(f.channels), e.rate, channels_name(e.channels));
    else
        snprintf(w.why, w.why_size,
                 "when the music plays again, libmad finds an MP3 frame of %u Hz %s at byte %llu after frames "
                 "of %u Hz %s, which the player cannot convert (one converted as the other overruns its "
                 "buffer)",
                 f.rate, channels_name(f.channels), byte, e.rate, channels_name(e.channels));
    return false;
}

// What mad_frame_decode makes of the frame the window holds at r.frame;
// `judge` false leaves a verdict unsure that would cost a Huffman decode.
verdict_t frame_verdict(reservoir_t &res, const header_t &h, const reader_t &r, bool judge)
{
    const uint8_t *frame = r.buf.data() + r.frame;
    if (h.layer == 3)
        return layer3_step(res, h, r.buf.data(), r.len, r.frame, r.next - r.frame, judge);
    if (!judge)
        return VERDICT_UNSURE;
    return h.layer == 1 ? layer1_verdict(h, frame, r.next - r.frame, r.len - r.frame)
                         : layer2_verdict(h, frame, r.len - r.frame);
}

bool take_frame(walk_t &w, const header_t &h, uint64_t at, verdict_t verdict)
{
    if (verdict == VERDICT_REJECTED)
        return true; // skipped: it converts nothing
    const format_t f{h.samplerate, h.channels, frame_samples(h)};
    const bool new_first = !w.first_known && !has_kind(w.firsts, f);
    const bool new_seen = !has_kind(w.seen, f);
    w.first_known = w.first_known || verdict == VERDICT_DECODES;
    const output_t &o = w.out;
    if (new_first && !fits(f, f, o)) {
        snprintf(w.why, w.why_size,
                 "MP3 frames of %u Hz %s cannot be converted to the %u Hz %s output (they overrun the player's "
                 "buffer)",
                 f.rate, channels_name(f.channels), o.rate, channels_name(o.channels));
        return false;
    }
    // The frames before, converted as this one were it the first decoded;
    // this one converted as each that may be.
    if (new_first)
        for (const format_t &e : w.seen)
            if (!fits(e, f, o))
                return refuse_kinds(w, f, e, at);
    if (new_seen)
        for (const format_t &e : w.firsts)
            if (!fits(f, e, o))
                return refuse_kinds(w, f, e, at);
    if (new_first)
        w.firsts.push_back(f);
    if (new_seen)
        w.seen.push_back(f);
    return true;
}

// Passes walked at most: a file's passes after the first are all alike once
// two end alike, as they do after a clean end.
constexpr unsigned max_passes = 4;

// One mad_header_decode of read_next_frame, after the refill libmad asked
// for. False when the file cannot be read.
bool read_step(reader_t &r, bool &fill, header_t *h, step_t *step)
{
    if (fill && !refill(r))
        return false;
    *step = next_header(r, h);
    fill = *step == STEP_BUFLEN;
    return true;
}

// libmad's timer: units of 1/352800000 s, which every rate divides.
constexpr uint64_t timer_resolution = 352800000;

// A kind every frame that may decode fits converted as.
bool universal(const walk_t &w, const format_t &k)
{
    for (const format_t &e : w.seen)
        if (!fits(e, k, w.out))
            return false;
    return true;
}

// Where a start position may take the player's first decoded frame. Its
// mad_seek decodes frames until their durations reach the position; the
// frame decoded next sets the conversion. Up to the first frame of a kind
// that is not universal, a start whose position lies within the durations
// of the frames sure to decode before the last one sure to decode stops
// before that one: the frame after the seek is universal. Every frame is
// judged here, so this walk runs only for a file that has such a kind.
bool start_limit(FILE *f, uint64_t size, const walk_t &w, mpeg_start_t *start)
{
    *start = mpeg_start_t{UINT64_MAX, 0, 0, 0, 0};
    format_t narrow{};
    for (const format_t &k : w.seen)
        if (!universal(w, k)) {
            narrow = k;
            break;
        }
    if (narrow.rate == 0)
        return true;
    if (fseeko(f, 0, SEEK_SET) != 0)
        return false;
    reader_t r{};
    r.f = f;
    r.size = size;
    r.buf.resize(input_size + guard);
    auto res = std::make_unique<reservoir_t>();
    uint64_t sure = 0, limit = 0;
    bool fill = true;
    for (;;) {
        header_t h;
        step_t step;
        if (!read_step(r, fill, &h, &step))
            return false;
        if (step == STEP_FRAME) {
            const verdict_t v = frame_verdict(*res, h, r, true);
            const format_t k{h.samplerate, h.channels, frame_samples(h)};
            if (v != VERDICT_REJECTED && !universal(w, k)) {
                narrow = k;
                break;
            }
            if (v == VERDICT_DECODES) {
                limit = sure;
                const uint64_t duration = frame_samples(h) * (timer_resolution / h.samplerate);
                sure = sure > UINT64_MAX - duration ? UINT64_MAX - 1 : sure + duration;
            }
            if (r.eof && v == VERDICT_REJECTED)
                break;
        }
        if (r.eof && step != STEP_FRAME)
            break;
    }
    *start = mpeg_start_t{limit, narrow.rate, narrow.channels, 0, 0};
    for (const format_t &e : w.seen)
        if (!fits(e, narrow, w.out)) {
            start->other_rate = e.rate;
            start->other_channels = e.channels;
            break;
        }
    return true;
}

} // namespace

bool mpeg_check(FILE *f, uint64_t size, uint16_t out_format, uint32_t out_rate, unsigned out_channels,
                mpeg_stream_t *out, char *why, size_t why_size)
{
    reader_t r{};
    r.f = f;
    r.size = size;
    r.buf.resize(input_size + guard);
    *out = mpeg_stream_t{0, 0, 0, mpeg_start_t{UINT64_MAX, 0, 0, 0, 0}};
    walk_t w{output_t{out_format, out_rate, out_channels}, {}, {}, false, 0, why, why_size};
    end_state_t last{};
    bool fill = true;
    auto res = std::make_unique<reservoir_t>();
    for (w.pass = 0; w.pass < max_passes; w.pass++) {
        // The loop plays the music again through mad_seek, which rewinds the
        // file and clears the end, but leaves libmad's stream as the end left
        // it: the window's rest is decoded first, a pending refill keeps the
        // rest of the window ahead of the file's first bytes.
        if (fseeko(f, 0, SEEK_SET) != 0) {
            snprintf(why, why_size, "cannot be read");
            return false;
        }
        r.read = 0;
        r.eof = false;
        r.rewound = r.started;
        step_t step;
        for (;;) {
            header_t h;
            if (!read_step(r, fill, &h, &step)) {
                snprintf(why, why_size, "cannot be read");
                return false;
            }
            if (step == STEP_FRAME) {
                if (out->frames == 0) {
                    out->rate = h.samplerate;
                    out->channels = h.channels;
                }
                // Past the first frame sure to decode, a verdict matters only
                // where the file has ended (a rejected frame ends the pass).
                const verdict_t v = frame_verdict(*res, h, r, !w.first_known || r.eof);
                if (!take_frame(w, h, offset_of(r, r.frame), v))
                    return false;
                if (w.pass == 0)
                    out->frames++;
                if (r.eof && v == VERDICT_REJECTED)
                    break;
            }
            // Once the file has ended, the player stops at the first frame it cannot take.
            if (r.eof && step != STEP_FRAME)
                break;
        }
        // Without a frame its clock stays at 0 and mad_seek does not rewind.
        if (out->frames == 0)
            break;
        end_state_t now{std::vector<uint8_t>(r.buf.begin() + static_cast<ptrdiff_t>(r.next),
                                             r.buf.begin() + static_cast<ptrdiff_t>(r.len)),
                        std::vector<uint8_t>(res->data, res->data + res->len), r.sync, r.freerate, fill};
        if (w.pass > 0 && now == last)
            break;
        last = std::move(now);
    }
    if (!start_limit(f, size, w, &out->start)) {
        snprintf(why, why_size, "cannot be read");
        return false;
    }
    return true;
}

bool mpeg_start_check(const mpeg_start_t &start, double seconds, char *why, size_t why_size)
{
    if (start.limit == UINT64_MAX)
        return true;
    // mad_seek's target: whole seconds, then microseconds scaled down to
    // the timer's units as mad_timer_set scales them.
    uint64_t target = UINT64_MAX;
    if (seconds < 2147483648.0) {
        const int whole = static_cast<int>(seconds);
        const auto micro = static_cast<uint64_t>(static_cast<int>((seconds - whole) * 1000000));
        target = static_cast<uint64_t>(whole) * timer_resolution + micro * 1764 / 5;
    }
    if (target <= start.limit)
        return true;
    snprintf(why, why_size,
             "the MP3 music cannot start at %g s: the first frame the player decodes there may be %u Hz %s, "
             "and frames of %u Hz %s converted as it overrun its buffer (it may start up to %.3f s)",
             seconds, start.rate, channels_name(start.channels), start.other_rate, channels_name(start.other_channels),
             static_cast<double>(start.limit / (timer_resolution / 1000)) / 1000);
    return false;
}
