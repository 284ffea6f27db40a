// MP3 frames walked as SDL_mixer's player and libmad find them, to refuse a
// file whose frames the player's fixed conversion would overrun the heap with.
#include "mpeg.h"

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
    bool mpeg25 = !(p[1] & 0x10);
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
    bool sync;
    uint32_t freerate;
    bool refill;
    bool operator==(const end_state_t &) const = default;
};

// What mad_frame_decode makes of a frame whose header it took. Its layer
// III decoder rejects one too short for its side information, whatever
// came before; one whose side information is all zero (as lame's Xing or
// Info frame, or silence) it decodes, unprotected: no reservoir, no
// Huffman data. Any other frame may go either way.
enum verdict_t { VERDICT_DECODES, VERDICT_REJECTED, VERDICT_UNSURE };

verdict_t layer_verdict(const header_t &h, const uint8_t *frame, size_t len)
{
    if (h.layer != 3)
        return VERDICT_UNSURE;
    const size_t head = 4 + (h.crc ? 2 : 0);
    const size_t side = h.lsf ? (h.channels == 1 ? 9 : 17) : (h.channels == 1 ? 17 : 32);
    if (len < head + side)
        return VERDICT_REJECTED;
    if (h.crc)
        return VERDICT_UNSURE;
    for (size_t i = head; i < head + side; i++)
        if (frame[i])
            return VERDICT_UNSURE;
    return VERDICT_DECODES;
}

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

} // namespace

bool mpeg_check(FILE *f, uint64_t size, uint16_t out_format, uint32_t out_rate, unsigned out_channels,
                mpeg_stream_t *out, char *why, size_t why_size)
{
    reader_t r{};
    r.f = f;
    r.size = size;
    r.buf.resize(input_size + guard);
    *out = mpeg_stream_t{0, 0, 0};
    walk_t w{output_t{out_format, out_rate, out_channels}, {}, {}, false, 0, why, why_size};
    end_state_t last{};
    bool fill = true;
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
            if (fill && !refill(r)) {
                snprintf(why, why_size, "cannot be read");
                return false;
            }
            header_t h;
            step = next_header(r, &h);
            if (step == STEP_FRAME) {
                if (out->frames == 0) {
                    out->rate = h.samplerate;
                    out->channels = h.channels;
                }
                if (!take_frame(w, h, offset_of(r, r.frame),
                                layer_verdict(h, r.buf.data() + r.frame, r.next - r.frame)))
                    return false;
                if (w.pass == 0)
                    out->frames++;
            }
            fill = step == STEP_BUFLEN;
            // Once the file has ended, the player stops at the first frame it cannot take.
            if (r.eof && step != STEP_FRAME)
                break;
        }
        // Without a frame its clock stays at 0 and mad_seek does not rewind.
        if (out->frames == 0)
            return true;
        end_state_t now{std::vector<uint8_t>(r.buf.begin() + static_cast<ptrdiff_t>(r.next),
                                             r.buf.begin() + static_cast<ptrdiff_t>(r.len)),
                        r.sync, r.freerate, fill};
        if (w.pass > 0 && now == last)
            return true;
        last = std::move(now);
    }
    return true;
}
