// FLAC frames checked before SDL_mixer plays them: the file is walked frame by
// frame as libFLAC reads it, and every frame it may hand the mixer must match
// the stream information the mixer sized its buffers from. A sound is walked
// whole before it loads; music just ahead of the player, through a source
// whose stream ends before the first frame that fails.
#include "flac.h"

#include "common.h"

#include <SDL.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <initializer_list>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The file through a window that slides forward; the bytes from `keep` on
// stay in it, so going back to the start of a frame reads nothing again.
struct source_t {
    FILE *f;
    uint64_t size;
    std::vector<uint8_t> buf;
    uint64_t base; // file offset of buf[0]
    uint64_t keep;
    bool failed;
    size_t chunk; // bytes read at once
};

// A whole walk reads in large pieces; music reads just ahead of the player,
// and the search for the stream mostly reads the first bytes.
constexpr size_t walk_chunk = 1 << 20, music_chunk = 64 << 10;

bool source_fill(source_t &s, uint64_t pos)
{
    uint64_t from = s.keep <= pos ? s.keep : pos;
    if (from >= s.base && from - s.base <= s.buf.size())
        s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<ptrdiff_t>(from - s.base));
    else
        s.buf.clear();
    s.base = from;
    uint64_t at = s.base + s.buf.size();
    uint64_t want = pos + 1 - at > s.chunk ? pos + 1 - at : s.chunk;
    if (want > s.size - at)
        want = s.size - at;
    size_t old = s.buf.size();
    s.buf.resize(old + static_cast<size_t>(want));
    // The size came from ftello, so the offset fits off_t.
    if (fseeko(s.f, static_cast<off_t>(at), SEEK_SET) != 0 ||
        fread(s.buf.data() + old, 1, static_cast<size_t>(want), s.f) != want) {
        s.failed = true;
        s.buf.resize(old);
        return false;
    }
    return true;
}

// -1 past the end of the file.
int source_byte(source_t &s, uint64_t pos)
{
    if (pos >= s.size)
        return -1;
    if ((pos < s.base || pos - s.base >= s.buf.size()) && !source_fill(s, pos))
        return -1;
    return s.buf[static_cast<size_t>(pos - s.base)];
}

// libFLAC's input buffer as the mixer's sound loader fills it: 8 KiB read
// from the file's start, and whenever a read needs more, the 32-bit word it
// stands in moved to the front and the rest filled behind it. Its Rice
// reader checks a quotient against what an int residual can have only
// where the code's zeros end inside the buffer's whole words; a code whose
// zeros run past them it reads on the slow way, unchecked, its value
// wrapped. Where the buffer ends therefore decides whether libFLAC gives
// such a frame up or decodes it.
struct lib_t {
    uint64_t end; // bytes
    uint64_t size;
};
constexpr uint64_t lib_buffer = 8192;

// Where the buffer's whole words end (at the file's end, short of it).
uint64_t lib_whole(const lib_t &l) { return l.end < l.size ? l.end : l.size & ~uint64_t{3}; }

// One read of `n` bits (at most 32) at bit `at`: one that runs past the
// buffer moves the word it starts in to the front.
void lib_raw(lib_t *l, uint64_t at, unsigned n)
{
    if (l && at + n > 8 * l->end && l->end < l->size)
        l->end = std::min((at < 8 * l->end ? l->end - 4 : l->end) + lib_buffer, l->size);
}

// `n` bits read a word or an aligned byte at a time, or a unary code: past
// the buffer, it moves on whole.
void lib_words(lib_t *l, uint64_t at, uint64_t n)
{
    while (l && at + n > 8 * l->end && l->end < l->size)
        l->end = std::min(l->end + lib_buffer, l->size);
}

// Bits read most significant first; `end` is set once a read runs past the
// end of the file. With `lib`, libFLAC's buffer follows the reads.
struct bits_t {
    source_t *src;
    uint64_t pos; // in bits
    bool end;
    lib_t *lib;
};

uint32_t bits_read(bits_t &b, unsigned n)
{
    uint32_t v = 0;
    while (n > 0) {
        int byte = source_byte(*b.src, b.pos >> 3);
        if (byte < 0) {
            b.end = true;
            return 0;
        }
        unsigned off = static_cast<unsigned>(b.pos & 7), take = 8 - off < n ? 8 - off : n;
        v = v << take | ((static_cast<unsigned>(byte) >> (8 - off - take)) & ((1u << take) - 1));
        b.pos += take;
        n -= take;
    }
    return v;
}

// One of libFLAC's reads: `n` bits (at most 32).
uint32_t bits_op(bits_t &b, unsigned n)
{
    lib_raw(b.lib, b.pos, n);
    return bits_read(b, n);
}

void bits_skip(bits_t &b, uint64_t n)
{
    b.pos += n;
    if (b.pos > b.src->size * 8)
        b.end = true;
}

// The zeros before the next 1 bit, which is read too.
uint64_t bits_unary(bits_t &b)
{
    uint64_t zeros = 0;
    for (;;) {
        int byte = source_byte(*b.src, b.pos >> 3);
        if (byte < 0) {
            b.end = true;
            return zeros;
        }
        unsigned off = static_cast<unsigned>(b.pos & 7);
        unsigned rest = static_cast<unsigned>(byte) << off & 0xFF;
        if (rest == 0) {
            zeros += 8 - off;
            b.pos += 8 - off;
            continue;
        }
        unsigned lead = static_cast<unsigned>(__builtin_clz(rest)) - 24;
        zeros += lead;
        b.pos += lead + 1;
        return zeros;
    }
}

uint8_t crc8(const uint8_t *p, size_t n)
{
    unsigned crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1) & 0xFF;
    }
    return static_cast<uint8_t>(crc);
}

// CRC-16 (polynomial 0x8005) eight bytes at a time: v[k][x] is the CRC of
// byte x followed by k zero bytes.
struct crc16_table_t {
    uint16_t v[8][256];
    constexpr crc16_table_t() : v()
    {
        for (unsigned i = 0; i < 256; i++) {
            unsigned crc = i << 8;
            for (int k = 0; k < 8; k++)
                crc = (crc & 0x8000 ? crc << 1 ^ 0x8005 : crc << 1) & 0xFFFF;
            v[0][i] = static_cast<uint16_t>(crc);
        }
        for (unsigned k = 1; k < 8; k++)
            for (unsigned i = 0; i < 256; i++)
                v[k][i] = static_cast<uint16_t>((v[k - 1][i] << 8 ^ v[0][v[k - 1][i] >> 8]) & 0xFFFF);
    }
};
constexpr crc16_table_t crc16_table;

unsigned crc16_byte(unsigned crc, unsigned byte)
{
    return (crc << 8 ^ crc16_table.v[0][(crc >> 8 ^ byte) & 0xFF]) & 0xFFFF;
}

unsigned crc16(unsigned crc, const uint8_t *p, size_t n)
{
    const auto &t = crc16_table.v;
    for (; n >= 8; n -= 8, p += 8)
        crc = t[7][p[0] ^ crc >> 8] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    for (; n > 0; n--)
        crc = crc16_byte(crc, *p++);
    return crc;
}

struct stream_t {
    uint32_t min_block, max_block;
    uint32_t rate;
    unsigned channels, bits;
    uint64_t total_samples;
};

struct frame_head_t {
    uint32_t block;
    uint32_t rate; // 0: the stream's
    unsigned bits; // 0: the stream's
    unsigned channels;
    unsigned assignment;
    uint64_t number; // of the frame, or of its first sample when `by_sample`
    bool by_sample;
    unsigned length; // bytes, the CRC-8 included
};

// A frame header at byte `at` as libFLAC reads one: false where it drops the
// header (a field it cannot use, a damaged number, a wrong CRC-8).
bool read_frame_head(source_t &src, uint64_t at, const stream_t &s, frame_head_t *h)
{
    uint8_t raw[16];
    unsigned n = 0;
    auto next = [&]() {
        int byte = source_byte(src, at + n);
        if (byte < 0)
            return false;
        raw[n++] = static_cast<uint8_t>(byte);
        return true;
    };
    if (!next() || raw[0] != 0xFF || !next() || raw[1] >> 1 != 0x7C)
        return false;
    if (!next() || raw[2] == 0xFF || !next() || raw[3] == 0xFF)
        return false;
    // libFLAC reads a sample number where the stream information states
    // blocks of varying size, whatever the header's own bit says (old
    // encoders wrote frame numbers there).
    h->by_sample = (raw[1] & 1) || s.min_block != s.max_block;
    unsigned block_code = raw[2] >> 4, rate_code = raw[2] & 15;
    h->assignment = raw[3] >> 4;
    unsigned bits_code = raw[3] >> 1 & 7;
    if (block_code == 0 || rate_code == 15 || h->assignment > 10 || bits_code == 3 || (raw[3] & 1))
        return false;
    static const unsigned bits_of[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    h->bits = bits_of[bits_code];
    h->channels = h->assignment < 8 ? h->assignment + 1 : 2;

    // The frame or sample number, coded as in UTF-8 (up to 36 bits).
    if (!next())
        return false;
    unsigned lead = raw[n - 1], extra;
    uint64_t number;
    if (!(lead & 0x80)) {
        number = lead;
        extra = 0;
    } else if ((lead & 0xE0) == 0xC0) {
        number = lead & 0x1F;
        extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
        number = lead & 0x0F;
        extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
        number = lead & 0x07;
        extra = 3;
    } else if ((lead & 0xFC) == 0xF8) {
        number = lead & 0x03;
        extra = 4;
    } else if ((lead & 0xFE) == 0xFC) {
        number = lead & 0x01;
        extra = 5;
    } else if (lead == 0xFE && h->by_sample) {
        number = 0;
        extra = 6;
    } else {
        return false;
    }
    for (unsigned i = 0; i < extra; i++) {
        if (!next() || (raw[n - 1] & 0xC0) != 0x80)
            return false;
        number = number << 6 | (raw[n - 1] & 0x3F);
    }
    h->number = number;

    if (block_code == 1) {
        h->block = 192;
    } else if (block_code <= 5) {
        h->block = 576u << (block_code - 2);
    } else if (block_code == 6) {
        if (!next())
            return false;
        h->block = raw[n - 1] + 1u;
    } else if (block_code == 7) {
        if (!next() || !next())
            return false;
        h->block = (uint32_t{raw[n - 2]} << 8 | raw[n - 1]) + 1;
    } else {
        h->block = 256u << (block_code - 8);
    }

    static const uint32_t rate_of[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                         22050, 24000, 32000,  44100,  48000, 96000};
    if (rate_code < 12) {
        h->rate = rate_of[rate_code];
    } else if (rate_code == 12) {
        if (!next())
            return false;
        h->rate = raw[n - 1] * 1000u;
    } else {
        if (!next() || !next())
            return false;
        h->rate = (uint32_t{raw[n - 2]} << 8 | raw[n - 1]) * (rate_code == 14 ? 10u : 1u);
    }

    if (!next() || crc8(raw, n - 1) != raw[n - 1])
        return false;
    h->length = n;
    return true;
}

// The eight bytes of the window at bit `q`, shifted to start there.
uint64_t window_word(const uint8_t *p, uint64_t q)
{
    uint64_t w;
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(&w, p + (q >> 3), 8);
        w = __builtin_bswap64(w);
    } else {
        w = 0;
        for (int k = 0; k < 8; k++)
            w = w << 8 | p[(q >> 3) + static_cast<size_t>(k)];
    }
    return w << (q & 7);
}

// Skips up to `count` Rice codes of parameter `param` while the window
// holds the next eight bytes, a word at a time; returns how many. The
// residuals are most of a frame, and this is most of the walk's time.
uint32_t rice_skip_window(bits_t &b, uint32_t count, unsigned param)
{
    const source_t &s = *b.src;
    const size_t size = s.buf.size();
    if (b.pos / 8 < s.base || size < 8)
        return 0;
    const uint8_t *p = s.buf.data();
    uint64_t q = b.pos - s.base * 8; // in the window
    const uint64_t stop = uint64_t{size - 8} * 8;
    uint32_t done = 0;
    while (done < count && q < stop) {
        const uint64_t w = window_word(p, q);
        if (w == 0) { // zeros to the word's end: the code goes on in the next
            q += 64 - (q & 7);
            continue;
        }
        q += static_cast<uint64_t>(__builtin_clzll(w)) + 1 + param;
        done++;
    }
    b.pos = s.base * 8 + q;
    if (b.pos > s.size * 8)
        b.end = true;
    return done;
}

// A frame's samples as libFLAC restores them, where they decide whether it
// drops the frame: its 32-bit arithmetic overflows on a crafted frame with
// right CRCs (undefined behaviour, and wrapped samples), and after undoing
// the stereo coding it drops a frame whose samples do not fit the frame's
// sample size. A dropped frame is damage: libFLAC hands its silence on with
// the next frame, which overruns the player's buffer.
struct samples_t {
    std::vector<int32_t> out[2]; // per channel, of the frame's block
    std::vector<int32_t> residual;
};

// Outside an int: the bits above 32 of v + 2^31 are set.
uint64_t outside(int64_t v) { return (static_cast<uint64_t>(v) + 0x80000000u) >> 32; }

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// FLAC__fixed_restore_signal: residual + 4*d1 - 6*d2 + 4*d3 - d4 and the
// shorter ones, each product and each partial sum an int (libFLAC takes
// it when the sample size and the order add up to 32 bits or less, else its
// 64-bit copy, which cuts each sum to an int). `data` holds the warm-up
// samples before it. False on an overflow.
bool restore_fixed(int32_t *data, const int32_t *res, uint32_t n, unsigned order, bool wide)
{
    uint64_t bad = 0;
    for (uint32_t i = 0; i < n; i++) {
        const int32_t *h = data + i;
        const int64_t r = res[i], d1 = order > 0 ? h[-1] : 0, d2 = order > 1 ? h[-2] : 0,
                      d3 = order > 2 ? h[-3] : 0, d4 = order > 3 ? h[-4] : 0;
        int64_t x;
        switch (order) {
        case 0:
            x = r;
            break;
        case 1:
            x = r + d1;
            bad |= outside(x);
            break;
        case 2: {
            int64_t a = 2 * d1, s1 = r + a;
            x = s1 - d2;
            bad |= outside(a) | outside(s1) | outside(x);
            break;
        }
        case 3: {
            int64_t a = 3 * d1, s1 = r + a, b = 3 * d2, s2 = s1 - b;
            x = s2 + d3;
            bad |= outside(a) | outside(s1) | outside(b) | outside(s2) | outside(x);
            break;
        }
        default: {
            int64_t a = 4 * d1, s1 = r + a, b = 6 * d2, s2 = s1 - b, c = 4 * d3, s3 = s2 + c;
            x = s3 - d4;
            bad |= outside(a) | outside(s1) | outside(b) | outside(s2) | outside(c) | outside(s3) | outside(x);
            break;
        }
        }
        data[i] = wrap32(x);
    }
    return wide || bad == 0;
}

// FLAC__lpc_restore_signal (unrolled, as Debian builds it) with every step
// checked: the sum starts at the oldest sample, each product and partial
// sum an int, then the residual plus the sum shifted. False on an overflow.
bool restore_lpc32_checked(int32_t *data, const int32_t *res, uint32_t n, const int32_t *coef, unsigned order,
                           unsigned shift)
{
    for (uint32_t i = 0; i < n; i++) {
        const int32_t *h = data + i;
        int64_t sum = 0;
        uint64_t bad = 0;
        for (unsigned j = order; j-- > 0;) {
            const int64_t p = int64_t{coef[j]} * h[-1 - static_cast<int>(j)];
            sum += p;
            bad |= outside(p) | outside(sum);
        }
        const int64_t x = res[i] + (sum >> shift);
        if (bad || outside(x))
            return false;
        data[i] = static_cast<int32_t>(x);
    }
    return true;
}

// FLAC__lpc_restore_signal_wide: the sum in 64 bits (it cannot overflow
// there), the sample cut to an int.
void restore_lpc64(int32_t *data, const int32_t *res, uint32_t n, const int32_t *coef, unsigned order,
                   unsigned shift)
{
    for (uint32_t i = 0; i < n; i++) {
        const int32_t *h = data + i;
        int64_t sum = 0;
        for (unsigned j = order; j-- > 0;)
            sum += int64_t{coef[j]} * h[-1 - static_cast<int>(j)];
        data[i] = wrap32(res[i] + (sum >> shift));
    }
}

// FLAC__bitmath_silog2: the bits of v as a signed number.
unsigned silog2(int64_t v)
{
    if (v == 0)
        return 0;
    if (v == -1)
        return 2;
    const uint64_t u = static_cast<uint64_t>(v < 0 ? -(v + 1) : v);
    return u ? 65 - static_cast<unsigned>(__builtin_clzll(u)) : 1;
}

// A Rice code's value as libFLAC's 32-bit reader forms it; false where its
// block reader gives the frame up (a quotient no int residual can have,
// where it is `checked`; else the value wraps).
bool rice_compose(uint64_t zeros, unsigned param, uint32_t low, int32_t *out, bool checked = true)
{
    if (checked && param && zeros > (UINT32_MAX >> param))
        return false;
    const uint32_t v = static_cast<uint32_t>(zeros << param) | low;
    *out = static_cast<int32_t>((v >> 1) ^ (0u - (v & 1)));
    return true;
}

// One Rice code read the slow way; with libFLAC's buffer followed, its
// quotient is checked only where libFLAC's fast reader would check it.
bool rice_value(bits_t &b, unsigned param, int32_t *out)
{
    const uint64_t from = b.pos, q = bits_unary(b);
    bool checked = true;
    if (b.lib) {
        checked = b.pos - 1 < 8 * lib_whole(*b.lib); // the code's last zero and its 1 bit
        lib_words(b.lib, from, b.pos - from + param);
    }
    return rice_compose(q, param, param ? bits_read(b, param) : 0, out, checked);
}

// The fast restore of a subframe whose warm-up samples fit its sample size
// (`bps`), where libFLAC takes its 32-bit arithmetic: while the history
// stays in [lo, hi], libFLAC's bound on the coefficients rules out an
// overflow in every step of LPC but the last addition, which is checked,
// and a residual under 2^30 in size every step of a fixed predictor of up
// to 24 bits; so the last samples stay in registers. It goes along
// with the reading of the residual, where the Rice reader and the predictor
// each wait on their own chain of arithmetic and the processor overlaps
// them, and after it where that stopped. It stops at the first sample that
// leaves [lo, hi] or might overflow, where the restore with every step
// checked takes over; `done` samples are restored.
struct fused_t;
struct fused_ops_t {
    uint32_t (*read)(bits_t &, uint32_t, unsigned, uint64_t, fused_t &);
    uint32_t (*run)(fused_t &, const int32_t *, uint32_t);
};
struct fused_t {
    fused_ops_t ops;
    int32_t *data; // the samples after the warm-up ones
    int32_t *res;  // their residuals
    const int32_t *coef;
    unsigned shift;
    int32_t lo, hi;
    uint32_t done;
    bool on;
};

// The reader hands each code to take(); `i` counts them.
struct no_restore_t {
    int32_t *out;
    uint32_t i;
    bool take(int32_t r)
    {
        out[i++] = r;
        return true;
    }
};

// LPC of order sizeof...(J), the newest sample's product added last.
template <size_t... J>
struct lpc_step_t {
    static constexpr size_t N = sizeof...(J);
    int32_t *data, *res;
    uint32_t i;
    int32_t c[N], h[N]; // h[0] the newest
    unsigned shift;
    int32_t lo, hi;
    explicit lpc_step_t(const fused_t &f)
        : data(f.data), res(f.res), i(f.done), c{f.coef[J]...},
          h{f.data[static_cast<int>(f.done) - 1 - static_cast<int>(J)]...}, shift(f.shift), lo(f.lo), hi(f.hi)
    {
    }
    // A residual read: kept, for the checked restore should this step stop.
    bool take(int32_t r)
    {
        res[i] = r;
        return step(r);
    }
    bool step(int32_t r)
    {
        const int32_t older = (0 + ... + (J > 0 ? c[J] * h[J] : 0));
        const int64_t x = r + ((older + c[0] * h[0]) >> shift);
        if (static_cast<uint64_t>(x - lo) > static_cast<uint64_t>(int64_t{hi} - lo))
            return false;
        data[i++] = static_cast<int32_t>(x);
        const int32_t next[N] = {(J > 0 ? h[J > 0 ? J - 1 : 0] : static_cast<int32_t>(x))...};
        ((h[J] = next[J]), ...);
        return true;
    }
};

// The fixed predictor of order `Order`: with the history in [lo, hi] (24
// bits at most) and the residual under 2^30 in size, no step leaves an int.
template <unsigned Order>
struct fixed_step_t {
    int32_t *data, *res;
    uint32_t i;
    int32_t d1, d2, d3, d4;
    int32_t lo, hi;
    explicit fixed_step_t(const fused_t &f)
        : data(f.data), res(f.res), i(f.done), d1(Order > 0 ? f.data[static_cast<int>(f.done) - 1] : 0),
          d2(Order > 1 ? f.data[static_cast<int>(f.done) - 2] : 0),
          d3(Order > 2 ? f.data[static_cast<int>(f.done) - 3] : 0),
          d4(Order > 3 ? f.data[static_cast<int>(f.done) - 4] : 0), lo(f.lo), hi(f.hi)
    {
    }
    // A residual read: kept, for the checked restore should this step stop.
    bool take(int32_t r)
    {
        res[i] = r;
        return step(r);
    }
    bool step(int32_t r)
    {
        if (r < -(1 << 30) || r > (1 << 30))
            return false;
        int32_t x = r;
        if constexpr (Order == 1)
            x += d1;
        else if constexpr (Order == 2)
            x += 2 * d1 - d2;
        else if constexpr (Order == 3)
            x += 3 * d1 - 3 * d2 + d3;
        else if constexpr (Order == 4)
            x += 4 * d1 - 6 * d2 + 4 * d3 - d4;
        if (static_cast<uint32_t>(x) - static_cast<uint32_t>(lo) > static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo))
            return false;
        data[i++] = x;
        d4 = d3;
        d3 = d2;
        d2 = d1;
        d1 = x;
        return true;
    }
};

// Up to `count` Rice codes of parameter `param` read while the window
// holds the next eight bytes and they lie before bit `before`, as many
// codes to a load as it holds, each handed to `pred.take`; returns how
// many. A code longer than a load is left to the slow reader, and so are
// the codes after one that `pred` stops at.
template <class P>
uint32_t rice_read_window(bits_t &b, uint32_t count, unsigned param, uint64_t before, P &pred)
{
    const source_t &s = *b.src;
    const size_t size = s.buf.size();
    if (b.pos / 8 < s.base || size < 8 || before < s.base * 8 + 64)
        return 0;
    const uint8_t *p = s.buf.data();
    uint64_t q = b.pos - s.base * 8;
    const uint64_t stop = std::min(uint64_t{size - 8} * 8, before - s.base * 8 - 64);
    // A code that fits a load has fewer than 64 - param zeros, which is a
    // quotient libFLAC takes for any parameter up to 26; the rare larger
    // parameters are left to the slow reader, which checks each.
    if (param > 26)
        return 0;
    const uint32_t first = pred.i, end = first + count;
    bool stopped = false;
    while (pred.i < end && q < stop && !stopped) {
        uint64_t w = window_word(p, q);
        const unsigned avail = 64 - static_cast<unsigned>(q & 7);
        unsigned room = avail;
        do {
            // No 1 bit in the load counts 64 zeros: too long for it.
            const unsigned lead = static_cast<unsigned>(std::countl_zero(w)), len = lead + 1 + param;
            if (len > room)
                break;
            // The code's 1 bit on top, then its `param` low bits: the value
            // is lead << param plus those, as libFLAC's 32-bit reader forms
            // it; 1 + param < 64, so every shift is in range.
            const uint64_t top = w << lead;
            const uint32_t v = ((lead - 1) << param) + static_cast<uint32_t>(top >> (63 - param));
            const int32_t r = static_cast<int32_t>((v >> 1) ^ (0u - (v & 1)));
            room -= len;
            w = top << (1 + param);
            if (!pred.take(r)) {
                stopped = true;
                break;
            }
        } while (pred.i < end);
        if (room == avail) // a code longer than the load
            break;
        q += avail - room;
    }
    b.pos = s.base * 8 + q;
    return pred.i - first + stopped;
}

template <class P>
uint32_t fused_read(bits_t &b, uint32_t count, unsigned param, uint64_t before, fused_t &f)
{
    P pred(f);
    const uint32_t got = rice_read_window(b, count, param, before, pred);
    f.on = pred.i == f.done + got;
    f.done = pred.i;
    return got;
}

// From sample `done` on, of `n`, the residual `res` (of them all) read.
template <class P>
uint32_t fused_run(fused_t &f, const int32_t *res, uint32_t n)
{
    P pred(f);
    while (pred.i < n && pred.step(res[pred.i])) {
    }
    return f.done = pred.i;
}

template <class P>
constexpr fused_ops_t fused_ops_of()
{
    return {fused_read<P>, fused_run<P>};
}
template <size_t... J>
constexpr fused_ops_t lpc_ops(std::index_sequence<J...>)
{
    return fused_ops_of<lpc_step_t<J...>>();
}
template <size_t... N>
constexpr std::array<fused_ops_t, sizeof...(N)> lpc_ops_all(std::index_sequence<N...>)
{
    return {lpc_ops(std::make_index_sequence<N + 1>{})...};
}
// Every order, 1 to 32 (past 12 only streams outside the subset have them).
constexpr auto lpc_fused_ops = lpc_ops_all(std::make_index_sequence<32>{});
constexpr fused_ops_t fixed_fused_ops[5] = {fused_ops_of<fixed_step_t<0>>(), fused_ops_of<fixed_step_t<1>>(),
                                            fused_ops_of<fixed_step_t<2>>(), fused_ops_of<fixed_step_t<3>>(),
                                            fused_ops_of<fixed_step_t<4>>()};

// The residual of one subframe; false where libFLAC gives the frame up.
// With `res` its values are read into it (block - order of them), and
// with `fused` they are restored
// as they are read while that holds.
bool read_residual(bits_t &b, uint32_t block, unsigned order, int32_t *res, fused_t *fused)
{
    unsigned method = bits_op(b, 2);
    if (method > 1)
        return false;
    unsigned param_bits = method == 0 ? 4 : 5, escape = (1u << param_bits) - 1;
    unsigned partition_order = bits_op(b, 4);
    uint32_t per_partition = block >> partition_order;
    if ((block & ((1u << partition_order) - 1)) != 0 || per_partition < order)
        return false;
    // The restore along with the reading catches up with the values read
    // some other way; false where it stopped.
    int32_t *const first = res;
    const auto catch_up = [&](const int32_t *upto) {
        const uint32_t n = static_cast<uint32_t>(upto - first);
        return fused->ops.run(*fused, first, n) == n;
    };
    for (uint32_t p = 0; p < 1u << partition_order && !b.end; p++) {
        uint32_t samples = p == 0 ? per_partition - order : per_partition;
        unsigned param = bits_op(b, param_bits);
        if (param == escape) {
            unsigned raw = bits_op(b, 5);
            if (!res) {
                bits_skip(b, uint64_t{samples} * raw);
                continue;
            }
            for (uint32_t i = 0; i < samples && !b.end; i++) {
                uint32_t v = raw ? bits_op(b, raw) : 0;
                if (raw && raw < 32 && (v >> (raw - 1)) & 1)
                    v |= ~0u << raw;
                *res++ = static_cast<int32_t>(v);
            }
            if (fused && fused->on)
                fused->on = catch_up(res);
            continue;
        }
        if (res) {
            for (uint32_t i = 0; i < samples && !b.end;) {
                // Near the end of libFLAC's buffer, one code at a time.
                const uint64_t before = b.lib ? 8 * lib_whole(*b.lib) : UINT64_MAX;
                no_restore_t none{res + i, 0};
                i += fused && fused->on ? fused->ops.read(b, samples - i, param, before, *fused)
                                        : rice_read_window(b, samples - i, param, before, none);
                if (i < samples && !b.end) {
                    if (!rice_value(b, param, res + i))
                        return false;
                    i++;
                    if (fused && fused->on)
                        fused->on = catch_up(res + i);
                }
            }
            res += samples;
            continue;
        }
        for (uint32_t i = 0; i < samples && !b.end;) {
            i += rice_skip_window(b, samples - i, param);
            if (i < samples && !b.end) {
                bits_unary(b);
                bits_skip(b, param);
                i++;
            }
        }
    }
    return !b.end;
}

// `n` signed samples of `bits` bits each into `out`.
void read_signed(bits_t &b, unsigned bits, uint32_t n, int32_t *out)
{
    for (uint32_t i = 0; i < n; i++) {
        uint32_t v = bits_op(b, bits);
        if (bits < 32 && (v >> (bits - 1)) & 1)
            v |= ~0u << bits;
        out[i] = static_cast<int32_t>(v);
    }
}

// How a subframe's samples stand for the frame's check.
struct sub_t {
    bool kept; // in the channel's buffer, wasted bits shifted in
    bool fits; // each fits the subframe's sample size
};

// One subframe of `bits` bits a sample (the side channel's one more); false
// where libFLAC gives the frame up. With `out` (room for the block) its
// samples are restored there as libFLAC restores them (`all`: those of
// verbatim and constant subframes too, which fit by their size).
bool read_subframe(bits_t &b, uint32_t block, unsigned bits, int32_t *out, int32_t *res, bool all, sub_t *sub)
{
    *sub = {false, true};
    lib_raw(b.lib, b.pos, 8);
    if (bits_read(b, 1) != 0)
        return false;
    unsigned type = bits_read(b, 6), wasted = 0;
    if (bits_read(b, 1)) {
        const uint64_t from = b.pos;
        uint64_t w = bits_unary(b) + 1;
        lib_words(b.lib, from, b.pos - from);
        if (w >= bits)
            return false;
        wasted = static_cast<unsigned>(w);
        bits -= wasted;
    }
    if (type == 0) {
        if (out && all) {
            int32_t v;
            read_signed(b, bits, 1, &v);
            std::fill(out, out + block, v);
            sub->kept = true;
        } else {
            lib_raw(b.lib, b.pos, bits);
            bits_skip(b, bits);
        }
    } else if (type == 1) {
        if (out && all) {
            read_signed(b, bits, block, out);
            sub->kept = true;
        } else {
            if (b.lib && b.pos + uint64_t{block} * bits > 8 * b.lib->end)
                for (uint32_t i = 0; i < block; i++)
                    lib_raw(b.lib, b.pos + uint64_t{i} * bits, bits);
            bits_skip(b, uint64_t{block} * bits);
        }
    } else if ((type >= 8 && type <= 12) || type >= 32) {
        const bool lpc = type >= 32;
        const unsigned order = lpc ? type - 31 : type - 8;
        if (block <= order)
            return false;
        if (!out) { // only the bits
            bits_skip(b, uint64_t{order} * bits);
            if (lpc) {
                unsigned precision = bits_read(b, 4);
                if (precision == 15 || (bits_read(b, 5) & 0x10)) // a negative shift
                    return false;
                bits_skip(b, uint64_t{order} * (precision + 1));
            }
            return !b.end && read_residual(b, block, order, nullptr, nullptr);
        }
        read_signed(b, bits, order, out); // the warm-up samples
        int32_t coef[32];
        unsigned shift = 0, precision = 0;
        if (lpc) {
            precision = bits_op(b, 4);
            if (precision == 15)
                return false;
            precision++;
            const uint32_t s = bits_op(b, 5);
            if (s & 0x10) // a negative shift
                return false;
            shift = s;
            read_signed(b, precision, order, coef);
        }
        int32_t *data = out + order;
        const uint32_t n = block - order;
        // libFLAC's choice between its 32-bit and 64-bit restores (for LPC;
        // a fixed predictor has no coefficients).
        int32_t abs_sum = 0;
        for (unsigned k = 0; lpc && k < order; k++)
            abs_sum += coef[k] < 0 ? -coef[k] : coef[k];
        const int pred_bits = static_cast<int>(bits + silog2(abs_sum ? abs_sum : 1));
        const int sum_bits = pred_bits - static_cast<int>(shift);
        const int res_bits = (static_cast<int>(bits) > sum_bits ? static_cast<int>(bits) : sum_bits) + 1;
        const bool narrow = lpc ? res_bits <= 32 && pred_bits <= 32 : bits + order <= 32;
        // Restored along with the reading where that path is taken and the
        // warm-up samples fit.
        const int32_t lo = static_cast<int32_t>(-(int64_t{1} << (bits - 1))),
                      hi = static_cast<int32_t>((int64_t{1} << (bits - 1)) - 1);
        fused_t fused{lpc ? lpc_fused_ops[order - 1] : fixed_fused_ops[order], data, res, coef, shift, lo, hi, 0,
                      lpc ? narrow : bits <= 24};
        for (unsigned k = 0; k < order; k++)
            fused.on &= out[k] >= lo && out[k] <= hi;
        const bool fast = fused.on;
        if (b.end || !read_residual(b, block, order, res, fast ? &fused : nullptr))
            return false;
        // The fast restore goes on where the reading left it, then every
        // step is checked from where it stops.
        const uint32_t k = fast ? fused.ops.run(fused, res, n) : 0;
        bool fits = fast && k == n;
        if (k < n) {
            bool ok = true;
            if (!lpc)
                ok = restore_fixed(data + k, res + k, n - k, order, bits + order > 32);
            else if (narrow)
                ok = restore_lpc32_checked(data + k, res + k, n - k, coef, order, shift);
            else
                restore_lpc64(data, res, n, coef, order, shift);
            if (!ok)
                return false;
            fits = true;
            for (uint32_t i = 0; i < block && fits; i++)
                fits = out[i] >= lo && out[i] <= hi;
        }
        sub->fits = fits;
        sub->kept = all || !sub->fits;
    } else {
        return false;
    }
    if (sub->kept && wasted)
        for (uint32_t i = 0; i < block; i++)
            out[i] = static_cast<int32_t>(static_cast<uint32_t>(out[i]) << wasted);
    return !b.end;
}

// libFLAC's last step before it hands a frame on: the stereo coding undone
// in ints, then every sample must fit the frame's sample size.
bool frame_samples_fit(samples_t &s, const frame_head_t &h, unsigned bits, const sub_t *sub)
{
    const int64_t lo = INT32_MIN >> (32 - bits), hi = INT32_MAX >> (32 - bits);
    const uint32_t n = h.block;
    if (h.assignment < 8) {
        for (unsigned c = 0; c < h.channels; c++) {
            if (sub[c].fits)
                continue;
            const int32_t *v = s.out[c].data();
            for (uint32_t i = 0; i < n; i++)
                if (v[i] < lo || v[i] > hi)
                    return false;
        }
        return true;
    }
    const int32_t *a = s.out[0].data(), *b = s.out[1].data();
    if (sub[0].fits && sub[1].fits && bits <= 24) {
        // Both inside their sample sizes (the side one bit more): nothing
        // here can overflow an int, and the loops vectorize.
        const int32_t low = static_cast<int32_t>(lo);
        const uint32_t span = static_cast<uint32_t>(hi - lo);
        uint32_t out = 0;
        if (h.assignment == 8) { // left, side: the left fits
            for (uint32_t i = 0; i < n; i++)
                out |= static_cast<uint32_t>(a[i] - b[i] - low) > span;
        } else if (h.assignment == 9) { // side, right: the right fits
            for (uint32_t i = 0; i < n; i++)
                out |= static_cast<uint32_t>(a[i] + b[i] - low) > span;
        } else {
            for (uint32_t i = 0; i < n; i++) {
                const int32_t mid = static_cast<int32_t>(static_cast<uint32_t>(a[i]) << 1 | (static_cast<uint32_t>(b[i]) & 1));
                out |= (static_cast<uint32_t>(((mid + b[i]) >> 1) - low) > span) |
                       (static_cast<uint32_t>(((mid - b[i]) >> 1) - low) > span);
            }
        }
        return out == 0;
    }
    uint64_t bad = 0;
    for (uint32_t i = 0; i < n; i++) {
        int64_t left, right;
        if (h.assignment == 8) { // left, side
            left = a[i];
            right = left - b[i];
            bad |= outside(right);
        } else if (h.assignment == 9) { // side, right
            right = b[i];
            left = a[i] + right;
            bad |= outside(left);
        } else { // mid, side
            const int64_t mid = static_cast<int32_t>(static_cast<uint32_t>(a[i]) << 1 | (static_cast<uint32_t>(b[i]) & 1));
            const int64_t sum = mid + b[i], diff = mid - b[i];
            bad |= outside(sum) | outside(diff);
            left = sum >> 1;
            right = diff >> 1;
        }
        bad |= static_cast<uint64_t>(left < lo || left > hi || right < lo || right > hi);
    }
    return bad == 0;
}

// Where the frame whose header `h` starts at byte `at` ends, when libFLAC
// reads it whole and hands it on; 0 where it gives the frame up.
uint64_t frame_end(source_t &src, samples_t &s, uint64_t at, const frame_head_t &h, unsigned bits, lib_t *lib)
{
    lib_words(lib, at * 8, uint64_t{h.length} * 8); // the header, a byte at a time
    bits_t b{&src, (at + h.length) * 8, false, lib};
    // Stereo frames of up to 31-bit samples are restored in ints (a 32-bit
    // stream's side channel takes libFLAC's 64-bit path, and no stream of
    // more than two channels plays).
    const bool restore = h.channels <= 2 && bits < 32;
    sub_t sub[2] = {};
    if (restore) {
        s.residual.resize(h.block);
        for (unsigned c = 0; c < h.channels; c++)
            s.out[c].resize(h.block);
    }
    for (unsigned c = 0; c < h.channels; c++) {
        // The side channel of a stereo pair has one bit more.
        bool side = (h.assignment == 8 && c == 1) || (h.assignment == 9 && c == 0) ||
                    (h.assignment == 10 && c == 1);
        sub_t ignored;
        if (!read_subframe(b, h.block, bits + side, restore ? s.out[c].data() : nullptr, s.residual.data(),
                           h.assignment >= 8, restore ? &sub[c] : &ignored))
            return 0;
    }
    unsigned pad = static_cast<unsigned>(-b.pos & 7);
    if (pad)
        lib_raw(b.lib, b.pos, pad);
    if (bits_read(b, pad) != 0)
        return 0;
    lib_raw(b.lib, b.pos, 16);
    bits_skip(b, 16);
    if (b.end)
        return 0;
    // libFLAC 1.4 drops a frame whose CRC-16 is wrong (and fills in silence
    // for it once the next frame comes).
    uint64_t end = b.pos / 8;
    unsigned crc = 0;
    if (source_byte(src, end - 1) >= 0 && at >= src.base && end - src.base <= src.buf.size()) {
        crc = crc16(0, src.buf.data() + (at - src.base), static_cast<size_t>(end - at));
    } else {
        for (uint64_t i = at; i < end; i++)
            crc = crc16_byte(crc, static_cast<unsigned>(source_byte(src, i)));
    }
    if (crc != 0)
        return 0;
    return !restore || frame_samples_fit(s, h, bits, sub) ? end : 0;
}

struct walk_t {
    stream_t stream;
    bool started;         // a frame that starts the stream has been seen
    uint64_t since_start; // samples in the frames from that one on
    uint64_t whole_since_start; // in those of them known to be whole
    uint64_t expected;    // the first sample of the frame that follows the last whole one
    bool lost;            // from here on libFLAC looks for a sync code byte by byte
    lib_t *lib;           // libFLAC's buffer as the sound loader fills it, while it can be followed
    samples_t samples;
    char *why;
    size_t why_size;
};

// One frame libFLAC may hand to the mixer (`whole`: it surely does).
bool check_frame(walk_t &w, uint64_t at, const frame_head_t &h, bool whole)
{
    const stream_t &s = w.stream;
    auto pos = static_cast<unsigned long long>(at);
    if (h.channels != s.channels)
        return refuse_with(w.why, w.why_size, "a FLAC frame at byte %llu has %u channel%s, the stream %u",
                           pos, h.channels, h.channels == 1 ? "" : "s", s.channels);
    if (h.bits && h.bits != s.bits)
        return refuse_with(w.why, w.why_size,
                           "a FLAC frame at byte %llu has %u-bit samples, the stream %u-bit", pos,
                           h.bits, s.bits);
    if (h.rate && h.rate != s.rate)
        return refuse_with(w.why, w.why_size, "a FLAC frame at byte %llu is at %u Hz, the stream at %u Hz",
                           pos, h.rate, s.rate);
    // A frame number counts blocks of the one size STREAMINFO states (else
    // the header holds a sample number).
    uint64_t first = h.by_sample ? h.number : h.number * s.min_block;
    // libFLAC fills samples lost to damage with a frame of silence, handed
    // on with the next frame in one call: the mixer's player has room for
    // one frame's rest only. Its loader sets its buffer up at the frame that
    // starts the stream and then stores every frame in it unchecked.
    if (first > w.expected)
        return refuse_with(w.why, w.why_size,
                           w.started ? "the FLAC frames before byte %llu are damaged or missing"
                                     : "the first FLAC frame (at byte %llu) is not the stream's first",
                           pos);
    if (first == 0) {
        w.started = true;
        w.since_start = 0;
        w.whole_since_start = 0;
    }
    w.since_start += h.block;
    w.whole_since_start += whole ? h.block : 0;
    if (s.total_samples && w.since_start > s.total_samples)
        return refuse_with(w.why, w.why_size,
                           "the FLAC frames hold more samples than the %llu the stream states",
                           static_cast<unsigned long long>(s.total_samples));
    if (!w.lost)
        w.expected = first + h.block;
    return true;
}

// The frame at byte `at` when libFLAC reads it whole and hands it on: its
// end, else 0.
uint64_t whole_frame(source_t &src, walk_t &w, uint64_t at, frame_head_t *h)
{
    const stream_t &s = w.stream;
    return read_frame_head(src, at, s, h) ? frame_end(src, w.samples, at, *h, h->bits ? h->bits : s.bits, w.lib) : 0;
}

// libFLAC's reads of the metadata block at byte `at`: its header, then the
// fields of STREAMINFO and of each seek point one by one, all else bytes.
void lib_block(lib_t *l, uint64_t at, unsigned type, uint64_t length)
{
    if (!l)
        return;
    uint64_t p = at * 8, rest = length * 8;
    const auto reads = [&](std::initializer_list<unsigned> widths) {
        for (unsigned n : widths) {
            lib_raw(l, p, n);
            p += n;
        }
    };
    reads({1, 7, 24});
    if (type == 0 && length >= 34) {
        reads({16, 16, 24, 24, 20, 3, 5, 4, 32}); // the 36-bit length in two
        rest -= 144;
    } else if (type == 3) {
        const uint64_t points = length / 18;
        if (p + points * 144 <= 8 * l->end) // within the buffer: none can move it
            p += points * 144;
        else
            for (uint64_t k = 0; k < points; k++)
                reads({32, 32, 32, 32, 16});
        rest = length % 18 * 8;
    }
    lib_words(l, p, rest);
}

// The metadata blocks after "fLaC" at `start`: where the frames start, or 0
// with the reason. libFLAC reads each STREAMINFO block it meets over the
// one before and hands each to the mixer, which keeps the last: the frames
// are decoded and played by that one.
uint64_t read_metadata(source_t &src, uint64_t start, walk_t &w)
{
    uint64_t at = start + 4;
    bool have = false;
    lib_words(w.lib, start * 8, 32);
    for (bool last = false; !last;) {
        src.keep = at; // a large block is not read in to get past it
        uint8_t head[4];
        for (unsigned i = 0; i < 4; i++) {
            int byte = source_byte(src, at + i);
            if (byte < 0)
                return refuse_with(w.why, w.why_size, have ? "the FLAC metadata is cut short"
                                                           : "the FLAC stream information is missing or cut short");
            head[i] = static_cast<uint8_t>(byte);
        }
        last = head[0] & 0x80;
        uint64_t length = uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
        if ((head[0] & 0x7F) == 0) {
            // libFLAC reads 34 bytes, then fails the stream where the block is shorter.
            uint8_t si[34];
            for (unsigned i = 0; i < 34; i++) {
                int byte = source_byte(src, at + 4 + i);
                if (length < 34 || byte < 0)
                    return refuse_with(w.why, w.why_size,
                                       "the FLAC stream information at byte %llu is cut short",
                                       static_cast<unsigned long long>(at));
                si[i] = static_cast<uint8_t>(byte);
            }
            stream_t &s = w.stream;
            s.min_block = uint32_t{si[0]} << 8 | si[1];
            s.max_block = uint32_t{si[2]} << 8 | si[3];
            s.rate = uint32_t{si[10]} << 12 | uint32_t{si[11]} << 4 | si[12] >> 4;
            s.channels = ((si[12] >> 1) & 7) + 1u;
            s.bits = ((si[12] & 1) << 4 | si[13] >> 4) + 1u;
            s.total_samples = uint64_t{si[13] & 15u} << 32 | uint64_t{si[14]} << 24 |
                              uint32_t{si[15]} << 16 | uint32_t{si[16]} << 8 | si[17];
            have = true;
        }
        lib_block(w.lib, at, head[0] & 0x7F, length);
        at += 4 + length;
        if (at > src.size)
            return refuse_with(w.why, w.why_size, have ? "the FLAC metadata is cut short"
                                                       : "the FLAC stream information is missing or cut short");
    }
    if (!have)
        return refuse_with(w.why, w.why_size, "the FLAC stream information is missing or cut short");
    return at;
}

// --- music read as it is checked ----------------------------------------------------

// The player asks for far more than it needs at once; a read returns once
// the frames this far past its position are checked.
constexpr uint64_t read_ahead = 32 << 10;
// Where every `stride`th checked frame starts, for finding the frame at a
// byte again; the table keeps every other one when it is full.
constexpr unsigned max_marks = 1024;

struct music_t {
    source_t src;
    walk_t w;
    uint64_t first_frame;
    uint64_t checked;   // the metadata and the frames that passed end here
    bool ended;         // the stream ends at `checked`
    uint64_t pos, next; // the reader's position, and where its last read ended
    uint64_t frames;    // that passed
    uint64_t stride;
    unsigned marks_used;
    uint64_t marks[max_marks];
    char why[160];
};

void music_mark(music_t &m, uint64_t at)
{
    uint64_t frame = m.frames++;
    if (frame % m.stride != 0)
        return;
    if (m.marks_used == max_marks) {
        for (unsigned i = 0; i < max_marks / 2; i++)
            m.marks[i] = m.marks[2 * i];
        m.marks_used = max_marks / 2;
        m.stride *= 2;
        if (frame % m.stride != 0)
            return;
    }
    m.marks[m.marks_used++] = at;
}

// Checks the frame at `checked`; false when the stream ends before it.
bool music_walk(music_t &m)
{
    if (m.ended)
        return false;
    const uint64_t at = m.checked;
    if (at >= m.src.size) {
        m.ended = true;
        return false;
    }
    // The window keeps what the reader has yet to take, unless it went
    // far back.
    m.src.keep = m.pos <= at && at - m.pos <= 2 * read_ahead ? m.pos : at;
    frame_head_t h;
    const uint64_t end = whole_frame(m.src, m.w, at, &h);
    if (!end) {
        m.ended = true;
        return refuse_with(m.why, sizeof m.why, "the FLAC frame at byte %llu is damaged or cut short",
                           static_cast<unsigned long long>(at));
    }
    if (!check_frame(m.w, at, h, true)) {
        m.ended = true;
        return false;
    }
    music_mark(m, at);
    m.checked = end;
    return true;
}

// The first checked frame that starts at or after byte `p`. A seek sends
// libFLAC into the middle of a frame, where it looks for a header among
// the samples: a crafted one there passes its CRCs and was never checked.
uint64_t music_snap(music_t &m, uint64_t p)
{
    if (p <= m.first_frame || p >= m.checked)
        return p;
    unsigned lo = 0, hi = m.marks_used; // marks[0] is the first frame
    while (hi - lo > 1) {
        unsigned mid = lo + (hi - lo) / 2;
        (m.marks[mid] <= p ? lo : hi) = mid;
    }
    uint64_t at = m.marks[lo];
    frame_head_t h;
    while (at < p) {
        m.src.keep = at;
        const uint64_t end = whole_frame(m.src, m.w, at, &h);
        if (!end) // it passed before: the file changed under us
            return m.checked;
        at = end;
    }
    return at;
}

// Up to `want` bytes, a whole number of `unit`s.
size_t music_read(music_t &m, uint8_t *out, uint64_t want, uint64_t unit)
{
    if (m.pos != m.next) { // a seek: the frames up to there are checked first
        while (!m.ended && m.checked <= m.pos)
            music_walk(m);
        m.pos = music_snap(m, m.pos);
    }
    const uint64_t limit = m.pos + (want < read_ahead ? want : read_ahead);
    while (!m.ended && m.checked < limit)
        music_walk(m);
    uint64_t n = m.checked > m.pos ? m.checked - m.pos : 0;
    if (n > want)
        n = want;
    n -= n % unit;
    const source_t &s = m.src;
    if (m.pos >= s.base && m.pos + n <= s.base + s.buf.size()) {
        memcpy(out, s.buf.data() + (m.pos - s.base), static_cast<size_t>(n));
    } else if (n > 0 && (fseeko(s.f, static_cast<off_t>(m.pos), SEEK_SET) != 0 ||
                         fread(out, 1, static_cast<size_t>(n), s.f) != n)) {
        return 0;
    }
    m.pos += n;
    m.next = m.pos;
    return static_cast<size_t>(n);
}

music_t *music_of(SDL_RWops *rw) { return static_cast<music_t *>(rw->hidden.unknown.data1); }

int SDLCALL music_rw_seek(SDL_RWops *rw, int offset, int whence)
{
    music_t &m = *music_of(rw);
    int64_t to = offset;
    if (whence == RW_SEEK_CUR)
        to += static_cast<int64_t>(m.pos);
    else if (whence == RW_SEEK_END)
        to += static_cast<int64_t>(m.src.size);
    else if (whence != RW_SEEK_SET)
        to = -1;
    // SDL 1.2 counts in an int.
    if (to < 0 || to > INT_MAX) {
        SDL_SetError("Cannot seek to that position of the FLAC music");
        return -1;
    }
    m.pos = static_cast<uint64_t>(to);
    return static_cast<int>(to);
}

int SDLCALL music_rw_read(SDL_RWops *rw, void *ptr, int size, int maxnum)
{
    if (size <= 0 || maxnum <= 0)
        return 0;
    music_t &m = *music_of(rw);
    // Whole objects only, as a file's read returns them.
    const uint64_t want = uint64_t{static_cast<unsigned>(size)} * static_cast<unsigned>(maxnum);
    size_t n = music_read(m, static_cast<uint8_t *>(ptr), want, static_cast<unsigned>(size));
    return static_cast<int>(n / static_cast<unsigned>(size));
}

int SDLCALL music_rw_write(SDL_RWops *, const void *, int, int)
{
    SDL_SetError("FLAC music is read only");
    return -1;
}

int SDLCALL music_rw_close(SDL_RWops *rw)
{
    if (rw) {
        music_t *m = music_of(rw);
        fclose(m->src.f);
        delete m;
        SDL_FreeRW(rw);
    }
    return 0;
}

} // namespace

bool flac_find_stream(FILE *f, uint64_t size, uint64_t *start)
{
    // libFLAC matches "fLaC" byte by byte without going back, skips an
    // ID3v2 tag that comes first, and takes a frame sync code it meets as
    // a stream without metadata (which the mixer cannot play).
    source_t src{f, size, {}, 0, 0, false, music_chunk};
    static const char sync[] = "fLaC", id3[] = "ID3";
    unsigned i = 0, id = 0;
    for (uint64_t at = 0;;) {
        src.keep = at;
        const int x = source_byte(src, at++);
        if (x < 0)
            return false;
        if (x == sync[i]) {
            id = 0;
            if (++i == 4) {
                *start = at - 4;
                return true;
            }
            continue;
        }
        if (id >= 3)
            return false;
        if (x == id3[id]) {
            i = 0;
            if (++id == 3) { // version and flags, then a synchsafe size
                uint64_t len = 0;
                for (int k = 0; k < 4; k++) {
                    const int b = source_byte(src, at + 3 + static_cast<uint64_t>(k));
                    if (b < 0)
                        return false;
                    len = len << 7 | (static_cast<unsigned>(b) & 0x7F);
                }
                at += 7 + len;
            }
            continue;
        }
        id = 0;
        i = 0;
        if (x == 0xFF) {
            const int y = source_byte(src, at);
            if (y < 0)
                return false;
            if (y != 0xFF) {
                at++;
                if (y >> 1 == 0x7C)
                    return false;
            }
        }
    }
}

bool flac_stream_info(FILE *f, uint64_t size, uint64_t start, flac_stream_info_t *info, char *why, size_t why_size)
{
    source_t src{f, size, {}, 0, 0, false, music_chunk};
    walk_t w{};
    w.why = why;
    w.why_size = why_size;
    if (!read_metadata(src, start, w))
        return false;
    if (src.failed)
        return refuse_with(why, why_size, "the FLAC metadata cannot be read");
    *info = {w.stream.rate, w.stream.channels, w.stream.bits, w.stream.total_samples};
    return true;
}

bool flac_check_frames(FILE *f, uint64_t size, uint64_t start, char *why, size_t why_size)
{
    source_t src{f, size, {}, 0, 0, false, walk_chunk};
    walk_t w{};
    w.why = why;
    w.why_size = why_size;
    // The sound loader reads from the file's start, where its stream is.
    lib_t lib{0, size};
    if (start == 0)
        w.lib = &lib;
    uint64_t at = read_metadata(src, start, w);
    if (!at)
        return false;

    // Frame after frame while each is whole and the next follows it. From the
    // first damage on, libFLAC looks for a sync code byte by byte, so every
    // header with a right CRC-8 from there on counts as a frame it may take.
    frame_head_t h;
    while (at < size && !src.failed) {
        src.keep = at;
        if (!w.lost) {
            uint64_t end = whole_frame(src, w, at, &h);
            if (end) {
                if (!check_frame(w, at, h, true))
                    return false;
                at = end;
                continue;
            }
            w.lost = true;
            w.lib = nullptr; // libFLAC goes back to look for a frame
        }
        if (read_frame_head(src, at, w.stream, &h) &&
            !check_frame(w, at, h, frame_end(src, w.samples, at, h, h.bits ? h.bits : w.stream.bits, nullptr) != 0))
            return false;
        at++;
    }
    if (src.failed)
        return refuse_with(why, why_size, "the FLAC frames cannot be read");
    // The sound loader sets its buffer up at the frame that starts the
    // stream and hands on all that STREAMINFO states: without that frame
    // the mixer copies from a pointer never set, and past the last frame
    // the sound plays memory never written.
    if (!w.started)
        return refuse_with(why, why_size, "the FLAC file has no audio frames");
    if (w.whole_since_start < w.stream.total_samples)
        return refuse_with(why, why_size, "the FLAC frames hold %llu of the %llu samples the stream states",
                           static_cast<unsigned long long>(w.whole_since_start),
                           static_cast<unsigned long long>(w.stream.total_samples));
    return true;
}

SDL_RWops *flac_music_source(FILE *f, uint64_t start, char *why, size_t why_size)
{
    off_t size = -1;
    if (f && fseeko(f, 0, SEEK_END) == 0)
        size = ftello(f);
    if (size < 0) {
        if (f)
            fclose(f);
        refuse_with(why, why_size, "cannot be read");
        return nullptr;
    }
    auto *m = new music_t{};
    m->src = source_t{f, static_cast<uint64_t>(size), {}, 0, 0, false, music_chunk};
    // Room for what the reader has yet to take and a piece more: the
    // player's reads then allocate nothing (but for a frame longer than that).
    m->src.buf.reserve(4 * read_ahead + music_chunk);
    m->w.why = m->why;
    m->w.why_size = sizeof m->why;
    m->stride = 1;
    m->first_frame = m->checked = read_metadata(m->src, start, m->w);
    // The first frame is checked now: a stream that would end before it
    // plays nothing, which is a failure.
    SDL_RWops *rw = nullptr;
    if (m->checked == m->src.size)
        refuse_with(m->why, sizeof m->why, "the FLAC file has no audio frames");
    else if (m->checked && music_walk(*m))
        rw = SDL_AllocRW();
    if (!rw) {
        refuse_with(why, why_size, "%s", m->why[0] ? m->why : "out of memory");
        fclose(f);
        delete m;
        return nullptr;
    }
    rw->seek = music_rw_seek;
    rw->read = music_rw_read;
    rw->write = music_rw_write;
    rw->close = music_rw_close;
    rw->type = 0;
    rw->hidden.unknown.data1 = m;
    return rw;
}
