// Ogg Vorbis loaded as a sound, followed as SDL_mixer's loader runs it:
// libogg's page sync and packet assembly, libvorbisfile's seekable open
// (its search for the links and the granule positions that give each
// link's length) and the decode it starts with, and libvorbis's count of
// the samples each packet gives, all without decoding a sample.
#include "oggsound.h"

#include "common.h"
#include "vorbis.h"

#include <array>
#include <cstring>
#include <vector>

namespace {

// Also the width of each step back in prev_page_serial, the reach of fetch_headers' page search
// past its start, and the window below which find_links stops halving and scans page by page.
constexpr int64_t chunk = 65536; // libvorbisfile's CHUNKSIZE

// Builds Ogg's page checksum table, most significant bit first. Each byte is shifted to the top
// and stepped eight times. `0u - (c >> 31)` is all ones when the top bit was set and zero
// otherwise, so the polynomial is XORed in only then.
constexpr std::array<uint32_t, 256> crc_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c << 1) ^ (0x04C11DB7u & (0u - (c >> 31)));
        t[i] = c;
    }
    return t;
}();

// Feeds `n` bytes into the running checksum `c`, one table lookup per byte. find_pages starts it
// at 0 and covers header and body in a single call.
uint32_t crc_add(uint32_t c, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        c = (c << 8) ^ crc_table[(c >> 24) ^ p[i]];
    return c;
}

// Ogg stores its header fields little-endian; this reads four bytes at `p` as an unsigned value.
uint32_t le32(const uint8_t *p)
{
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// --- pages ---------------------------------------------------------------------------

// A segment of a page body: where its bytes are and the first two of them.
struct seg_t {
    // File offset of the segment's first byte; packet_bytes and id_header read from here.
    uint64_t at;
    uint8_t len;
    // Zero where the segment is shorter. packet_block reads a packet's block flag and mode from
    // these two bytes of its first segment, without another read.
    uint8_t head[2];
};

struct page_t {
    // `end` is `at` plus the 27-byte header, the lacing table and the body, so the sync resumes
    // there after taking the page.
    int64_t at, end;
    int64_t granule;
    int32_t serial;
    long pageno; // as libogg reads it, through an int
    uint8_t flags, version;
    // Bit 1 marks a continued packet, bit 2 a stream's first page, bit 4 its last.
    uint32_t first_seg;
    // `first_seg` indexes pages_t::segs, where this page's `segs` entries follow one another.
    unsigned segs;
};

// Every place libogg's sync may stop at: a page whose checksum holds, or
// one that runs past the end of the file, where it waits for more data for
// ever. A wrong checksum makes it look for the next "OggS": such a place is
// no stop. A search from any offset ends at the first stop at or past it.
struct pages_t {
    // Pages may overlap: every capture pattern with a good checksum is recorded, including one
    // inside another page's body, as the sync finds it when it starts from inside a page.
    std::vector<page_t> pages;   // whole pages, by offset
    // Both lists are sorted, because find_pages records places in increasing offset; next_page
    // relies on that order.
    std::vector<int64_t> stuck;  // pages cut short by the end of the file, by offset
    std::vector<seg_t> segs;
};

// Checks the range against `size` in a form that cannot overflow `off + n`. A short read gives
// false.
bool read_at(FILE *f, uint64_t size, uint64_t off, uint8_t *buf, size_t n)
{
    if (off > size || n > size - off)
        return false;
    if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0)
        return false;
    return fread(buf, 1, n, f) == n;
}

bool find_pages(FILE *f, uint64_t size, pages_t &out)
{
    std::vector<uint8_t> buf(1 << 16);
    // Room for the largest possible page: a 27-byte header, 255 lacing values and 255 segments of
    // 255 bytes.
    std::vector<uint8_t> page(27 + 255 + 255 * 255);
    // Fewer than four bytes left cannot hold "OggS".
    for (uint64_t from = 0; from + 4 <= size;) {
        const size_t n = static_cast<size_t>(size - from < buf.size() ? size - from : buf.size());
        if (!read_at(f, size, from, buf.data(), n))
            return false;
        std::vector<uint64_t> found;
        // After each match the search resumes one byte on. "OggS" cannot overlap itself, so no
        // match is skipped.
        for (const uint8_t *p = buf.data(), *end = buf.data() + n;
             (p = static_cast<const uint8_t *>(memmem(p, static_cast<size_t>(end - p), "OggS", 4))); p++)
            found.push_back(from + static_cast<uint64_t>(p - buf.data()));
        for (uint64_t at : found) {
            uint8_t *h = page.data();
            // A header or lacing table that would run past the file's end is a stuck place, not a
            // rejected page. Short-circuiting keeps h[26] from being read before the header is in.
            if (size - at < 27 || !read_at(f, size, at, h, 27) || !read_at(f, size, at + 27, h + 27, h[26])) {
                out.stuck.push_back(static_cast<int64_t>(at));
                continue;
            }
            size_t body = 0;
            for (unsigned i = 0; i < h[26]; i++)
                body += h[27 + i];
            const size_t head = 27 + h[26];
            // The header has been read, so `at + head <= size` and this subtraction cannot wrap.
            if (body > size - at - head) {
                out.stuck.push_back(static_cast<int64_t>(at));
                continue;
            }
            if (!read_at(f, size, at + head, h + head, body))
                return false;
            // The checksum is computed with its own four bytes zeroed, so the stated value must be
            // saved first. A page that fails is not recorded at all, so the sync passes over it.
            const uint32_t stated = le32(h + 22);
            memset(h + 22, 0, 4);
            if (crc_add(0, h, head + body) != stated)
                continue;
            page_t pg{};
            pg.at = static_cast<int64_t>(at);
            pg.end = static_cast<int64_t>(at + head + body);
            // The eight granule bytes at offset 6 are assembled through uint64_t, so no signed
            // shift overflows. All ones reads as -1, which libogg treats as "no granule".
            int64_t g = 0;
            for (int i = 7; i >= 0; i--)
                g = static_cast<int64_t>(static_cast<uint64_t>(g) << 8 | h[6 + i]);
            pg.granule = g;
            pg.serial = static_cast<int32_t>(le32(h + 14));
            // Going through int32_t makes a stated 0xFFFFFFFF read as -1, the value a stream holds
            // before it has seen any page.
            pg.pageno = static_cast<int32_t>(le32(h + 18));
            pg.flags = h[5];
            pg.version = h[4];
            // Taken before this page's segments are appended, so it indexes the first of them.
            pg.first_seg = static_cast<uint32_t>(out.segs.size());
            pg.segs = h[26];
            uint64_t data = at + head;
            for (unsigned i = 0; i < h[26]; i++) {
                const uint8_t len = h[27 + i];
                const size_t off = static_cast<size_t>(data - at);
                // Head bytes come from the page buffer at the segment's offset within the page. A
                // zero-length segment records zeros.
                out.segs.push_back(seg_t{data, len, {len > 0 ? h[off] : uint8_t{0}, len > 1 ? h[off + 1] : uint8_t{0}}});
                data += len;
            }
            out.pages.push_back(pg);
        }
        // A read shorter than the buffer reached the end of the file.
        if (n < buf.size())
            break;
        // The three overlapping bytes cannot start a match in the earlier read, since it lacks
        // room for four, so no page is found twice.
        from += n - 3; // "OggS" across two reads
    }
    return true;
}

// --- libogg's stream state ---------------------------------------------------------------

constexpr int lace_bos = 0x100, lace_eos = 0x200, lace_hole = 0x400;

struct lace_t {
    // Lacing value in the low eight bits, flags above them, as libogg keeps its lacing values.
    int val;
    // -1 except on the entry that ends the last packet completed on a page.
    int64_t granule;
    uint32_t seg;
};

struct packet_t {
    // Indices into stream_t::lacing. They become stale at the next stream_pagein, which drops
    // returned entries, so packet_bytes must read them before any page is added.
    size_t first, last; // its lacing entries, while the stream still holds them
    uint32_t seg; // its first segment
    uint64_t bytes;
    int64_t granule;
    int64_t packetno;
    bool bos, eos;
};

struct stream_t {
    bool alive = true; // false once cleared: every call then does nothing
    int32_t serial = -1;
    // -1 means no page yet, so the first page is never taken for a gap.
    long pageno = -1;
    int64_t packetno = 0;
    std::vector<lace_t> lacing;
    // `returned` counts entries already given out as packets; `packet` counts entries up to the
    // end of the last complete packet.
    size_t returned = 0, packet = 0; // lacing_returned, lacing_packet
};

void stream_reset(stream_t &os, int32_t serial)
{
    if (!os.alive)
        return;
    os.lacing.clear();
    os.returned = os.packet = 0;
    os.pageno = -1;
    os.packetno = 0;
    os.serial = serial;
}

void stream_pagein(const pages_t &pp, stream_t &os, const page_t &pg)
{
    if (!os.alive)
        return;
    // Drops the entries already returned and shifts both counts. This happens even for a page that
    // is then ignored.
    if (os.returned) {
        os.lacing.erase(os.lacing.begin(), os.lacing.begin() + static_cast<long>(os.returned));
        os.packet -= os.returned;
        os.returned = 0;
    }
    if (pg.serial != os.serial || pg.version > 0)
        return;
    // An unexpected page number discards the partial packet. Unless this is the stream's first
    // page, it also adds a hole entry, which stream_packetout reports as -1. Example: after page 3
    // the stream expects 4; page 6 adds a hole.
    if (pg.pageno != os.pageno) {
        os.lacing.resize(os.packet); // the partial packet goes
        if (os.pageno != -1) {
            os.lacing.push_back(lace_t{lace_hole, -1, 0});
            os.packet++;
        }
    }
    unsigned segptr = 0;
    bool bos = pg.flags & 2;
    // A continued page with nothing to continue skips its leading segments through the first one
    // under 255. That happens when the stream is empty, its last entry ended a packet, or its last
    // entry is a hole. The skipped bytes are the tail of a lost packet, and the page's first-page
    // flag is dropped as well.
    if ((pg.flags & 1) &&
        (os.lacing.empty() || (os.lacing.back().val & 0xFF) < 255 || os.lacing.back().val == lace_hole)) {
        bos = false;
        for (; segptr < pg.segs; segptr++)
            if (pp.segs[pg.first_seg + segptr].len < 255) {
                segptr++;
                break;
            }
    }
    long saved = -1;
    for (; segptr < pg.segs; segptr++) {
        const uint8_t len = pp.segs[pg.first_seg + segptr].len;
        os.lacing.push_back(lace_t{len | (bos ? lace_bos : 0), -1, pg.first_seg + segptr});
        bos = false;
        // A segment under 255 bytes ends a packet, so `packet` moves past it and `saved` remembers
        // it.
        if (len < 255) {
            saved = static_cast<long>(os.lacing.size()) - 1;
            os.packet = os.lacing.size();
        }
    }
    // The page's granule goes on the last packet completed on the page. A page that completes no
    // packet passes on no granule.
    if (saved != -1)
        os.lacing[static_cast<size_t>(saved)].granule = pg.granule;
    // Marks the final entry even when it is a 255-byte continuation. stream_packetout gathers the
    // flag from every entry of a packet.
    if ((pg.flags & 4) && !os.lacing.empty())
        os.lacing.back().val |= lace_eos;
    // `long` keeps this from overflowing even for a page number at the top of the int range.
    os.pageno = pg.pageno + 1;
}

// 1 with a packet, 0 without one, -1 for a gap.
int stream_packetout(stream_t &os, packet_t *op)
{
    if (!os.alive)
        return 0;
    size_t ptr = os.returned;
    if (os.packet <= ptr)
        return 0;
    // A hole uses up a packet number, so the packet after it is not consecutive. block_in resets
    // its granule tracking on exactly that.
    if (os.lacing[ptr].val & lace_hole) {
        os.returned++;
        os.packetno++;
        return -1;
    }
    const size_t first = ptr;
    int size = os.lacing[ptr].val & 0xFF;
    uint64_t bytes = static_cast<uint64_t>(size);
    bool eos = os.lacing[ptr].val & lace_eos;
    const bool bos = os.lacing[ptr].val & lace_bos;
    // A packet runs on while its entries are 255. `packet` only ever points past an entry under
    // 255, so the walk stays inside the complete part.
    while (size == 255) {
        const int val = os.lacing[++ptr].val;
        size = val & 0xFF;
        eos = eos || (val & lace_eos);
        bytes += static_cast<uint64_t>(size);
    }
    // A null `op` just drops the packet; raw_seek uses this to discard packets from vf.os.
    if (op)
        *op = packet_t{first, ptr, os.lacing[first].seg, bytes, os.lacing[ptr].granule, os.packetno, bos, eos};
    os.returned = ptr + 1;
    os.packetno++;
    return 1;
}

// --- a link's headers, and what its audio packets state ------------------------------------

struct info_t {
    unsigned channels;
    uint32_t rate;
    unsigned blocksize[2];
    // header_in sets this to one short-block mode at the identification header and replaces it at
    // the setup header.
    vorbis_modes_t modes;
};

// Counts the bits of v: 0 for 0, 1 for 1, 2 for 3. With modes.count 4, ilog(3) gives 2 mode bits
// after the flag bit.
unsigned ilog(unsigned v)
{
    unsigned n = 0;
    for (; v; v >>= 1)
        n++;
    return n;
}

// The block flag of an audio packet as vorbis_packet_blocksize reads it
// (`full` false) or vorbis_synthesis (true: the two window bits after it
// must be there too); -1 where either refuses the packet.
int packet_block(const pages_t &pp, const info_t &vi, const packet_t &op, bool full)
{
    const uint8_t *h = pp.segs[op.seg].head;
    const uint32_t bits = h[0] | uint32_t{h[1]} << 8;
    const uint64_t have = op.bytes * 8;
    const unsigned modebits = ilog(vi.modes.count - 1);
    // Bit 0 set marks a header packet, which neither call accepts as audio.
    if (have < 1 || (bits & 1))
        return -1;
    if (1 + modebits > have)
        return -1;
    // Example: with 2 modes there is 1 mode bit, so a first byte of 0x02 selects mode 1. The mode
    // bits never reach past these 16 bits.
    const unsigned mode = (bits >> 1) & ((1u << modebits) - 1);
    if (mode >= vi.modes.count)
        return -1;
    const int w = (vi.modes.long_block >> mode) & 1;
    // A long block is followed by the previous and next window flags, 2 more bits that synthesis
    // needs in the packet.
    if (full && w && 1 + modebits + 2 > have)
        return -1;
    return w;
}

// --- libvorbisfile ---------------------------------------------------------------------------

enum ready_t { OPENED = 2, STREAMSET = 3, INITSET = 4 };

struct link_t {
    // `offset` is where the link's pages begin; `dataoffset` is just past its last header page.
    int64_t offset, dataoffset;
    int32_t serial;
    info_t vi;
    // `pcmoffset` is the first sample's position from initial_pcmoffset. `length` starts as the
    // granule of the link's last page and is reduced by `pcmoffset` once all links are found.
    int64_t pcmoffset, length;
};

// libvorbis's count of returned samples, from a fresh decoder.
struct decoder_t {
    // -1 means unknown, as a fresh decoder starts.
    int64_t sequence = -1, granulepos = -1, sample_count = -1;
    // Block flag of the previous packet, which sets the size of the overlap with the next one.
    int W = 0;
    bool started = false; // pcm_returned != -1
    // Samples the last packet gave that have not yet been read.
    long pending = 0;
};

struct vf_t {
    FILE *f;
    // The file's size, used as the bound of every read.
    int64_t end;
    const pages_t &pp;
    // The sync's position: next_page searches from here and moves it to the end of the page it
    // returns.
    int64_t offset = 0;
    stream_t os;
    ready_t ready = OPENED;
    int current_link = 0;
    int32_t current_serial = 0;
    std::vector<link_t> links;
    int64_t last_end = 0; // where the open found the last page
    decoder_t vd;
    char *why;
    size_t why_size;
    // Sticky: once any header check refuses, oggsound_follow returns false even if the open would
    // have failed anyway.
    bool refused = false; // a header the mixer's checks refuse
};

// The first stop of the sync at or past `from`, before `limit` (-1: none):
// the page's index, or -1 at the end of the file or past the limit.
long next_page(vf_t &vf, int64_t limit)
{
    const auto &pages = vf.pp.pages;
    // Binary search for the first whole page at or past the offset. An offset inside a page skips
    // that page, as a resync would.
    size_t lo = 0, hi = pages.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (pages[mid].at < vf.offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    int64_t stuck = INT64_MAX;
    for (int64_t s : vf.pp.stuck)
        if (s >= vf.offset) {
            stuck = s;
            break;
        }
    // A stuck place before the next page halts the sync there for good. A page at or past `limit`
    // is not returned, and the offset stays put.
    if (lo == pages.size() || pages[lo].at > stuck || (limit >= 0 && pages[lo].at >= limit))
        return -1;
    vf.offset = pages[lo].end;
    return static_cast<long>(lo);
}

bool in_list(int32_t serial, const std::vector<int32_t> &list)
{
    for (int32_t s : list)
        if (s == serial)
            return true;
    return false;
}

// A header packet's bytes, read from the file: its segments may lie on
// pages apart, with other streams' pages between them.
bool packet_bytes(const vf_t &vf, const stream_t &os, const packet_t &op, std::vector<uint8_t> &out)
{
    out.clear();
    for (size_t i = op.first; i <= op.last; i++) {
        const seg_t &s = vf.pp.segs[os.lacing[i].seg];
        const size_t old = out.size();
        out.resize(old + s.len);
        if (!read_at(vf.f, static_cast<uint64_t>(vf.end), s.at, out.data() + old, s.len))
            return false;
    }
    return true;
}

// vorbis_synthesis_headerin for header `i`, through the mixer's own checks.
bool header_in(vf_t &vf, const packet_t &op, int i, info_t &vi)
{
    std::vector<uint8_t> p;
    if (!packet_bytes(vf, vf.os, op, p))
        return false;
    bool sound;
    if (i == 0) {
        vorbis_id_t id{};
        sound = vorbis_check_identification(p.data(), p.size(), &id, vf.why, vf.why_size);
        // `vi` is filled from the identification header even when the check refuses it.
        vi = info_t{id.channels, id.rate, {id.blocksize[0], id.blocksize[1]}, {1, 0}};
    } else if (i == 1)
        sound = vorbis_check_comment(p.data(), p.size(), vf.why, vf.why_size);
    else
        sound = vorbis_check_setup(p.data(), p.size(), vi.channels, vf.why, vf.why_size, &vi.modes);
    vf.refused = vf.refused || !sound;
    return sound;
}

// Accepts only a first-page packet of at least 7 bytes that starts with byte 1 followed by
// "vorbis". The 7 bytes are read at the first segment's file offset.
bool id_header(const vf_t &vf, const packet_t &op)
{
    const seg_t &s = vf.pp.segs[op.seg];
    uint8_t p[7];
    if (!op.bos || op.bytes < 1 || !read_at(vf.f, static_cast<uint64_t>(vf.end), s.at, p, op.bytes < 7 ? 1 : 7))
        return false;
    return p[0] == 1 && op.bytes >= 7 && memcmp(p + 1, "vorbis", 6) == 0;
}

// _fetch_headers from vf.offset: false where it fails (the open fails).
bool fetch_headers(vf_t &vf, info_t &vi, std::vector<int32_t> &serials)
{
    // The first page must begin within `chunk` bytes of the offset, else the open fails.
    long pi = next_page(vf, vf.offset + chunk);
    if (pi < 0)
        return false;
    vf.ready = OPENED;
    packet_t op;
    // Walks the first pages at the start of a link. A serial seen twice fails. The first
    // first-page packet that is a Vorbis identification header picks the stream. The walk ends at
    // that stream's next page or at a page that is not a first page.
    while (vf.pp.pages[static_cast<size_t>(pi)].flags & 2) {
        const page_t &pg = vf.pp.pages[static_cast<size_t>(pi)];
        if (in_list(pg.serial, serials))
            return false;
        serials.push_back(pg.serial);
        if (vf.ready < STREAMSET) {
            stream_reset(vf.os, pg.serial);
            stream_pagein(vf.pp, vf.os, pg);
            if (stream_packetout(vf.os, &op) > 0 && id_header(vf, op)) {
                vf.ready = STREAMSET;
                if (!header_in(vf, op, 0, vi))
                    return false;
            }
        }
        pi = next_page(vf, vf.offset + chunk);
        if (pi < 0)
            return false;
        const page_t &next = vf.pp.pages[static_cast<size_t>(pi)];
        if (vf.ready == STREAMSET && vf.os.serial == next.serial) {
            stream_pagein(vf.pp, vf.os, next);
            break;
        }
    }
    if (vf.ready != STREAMSET)
        return false;
    int i = 0;
    bool allbos = false;
    // Two more headers follow: comment, then setup. Packets are drained from the chosen stream,
    // pages of other streams are passed over, and a gap fails. A second first page of another
    // stream seen during this search also fails.
    while (i < 2) {
        while (i < 2) {
            const int r = stream_packetout(vf.os, &op);
            if (r == 0)
                break;
            if (r < 0 || !header_in(vf, op, i + 1, vi))
                return false;
            i++;
        }
        while (i < 2) {
            pi = next_page(vf, vf.offset + chunk);
            if (pi < 0)
                return false;
            const page_t &pg = vf.pp.pages[static_cast<size_t>(pi)];
            if (vf.os.serial == pg.serial) {
                stream_pagein(vf.pp, vf.os, pg);
                break;
            }
            if (pg.flags & 2) {
                if (allbos)
                    return false;
                allbos = true;
            }
        }
    }
    // vf.offset now lies just past the page holding the setup header; callers record it as the
    // link's dataoffset.
    return true;
}

// Sums the samples each audio packet gives, a quarter of the previous block plus a quarter of this
// one, with nothing for the first. It stops at the first page with a granule and returns that
// granule less the sum. Example: blocks 256 and 2048; packets short, short, long, then granule
// 1000: 128 + 576 = 704, so 296.
int64_t initial_pcmoffset(vf_t &vf, const info_t &vi)
{
    int64_t accumulated = 0;
    long lastblock = -1;
    const int32_t serial = vf.os.serial;
    for (;;) {
        const long pi = next_page(vf, -1);
        if (pi < 0)
            break;
        const page_t &pg = vf.pp.pages[static_cast<size_t>(pi)];
        // A first page belongs to the next link, so the search ends there and returns the sum so
        // far.
        if (pg.flags & 2)
            break;
        if (pg.serial != serial)
            continue;
        stream_pagein(vf.pp, vf.os, pg);
        packet_t op;
        for (int r; (r = stream_packetout(vf.os, &op)) != 0;)
            if (r > 0) {
                const int w = packet_block(vf.pp, vi, op, false);
                if (w >= 0) {
                    const long thisblock = vi.blocksize[w];
                    if (lastblock != -1)
                        accumulated += (lastblock + thisblock) >> 2;
                    lastblock = thisblock;
                }
            }
        if (pg.granule != -1) {
            accumulated = pg.granule - accumulated;
            break;
        }
    }
    // With no granule found, the plain sum is returned; a negative result becomes 0.
    return accumulated < 0 ? 0 : accumulated;
}

// _get_prev_page_serial: the last page of *serial before `begin`, read in
// chunks back from there; -1 where it finds none.
int64_t prev_page_serial(vf_t &vf, int64_t begin, const std::vector<int32_t> &list, int32_t *serial,
                         int64_t *granpos)
{
    const int64_t end = begin;
    int64_t prefoffset = -1, offset = -1, ret_gran = -1;
    int32_t ret_serial = -1;
    // Each pass steps `chunk` further back and walks every page that starts before `end`. It
    // repeats until some page is found.
    while (offset == -1) {
        if (begin == 0) {
            // It would look at the start of the file for ever.
            vf.refused = true;
            refuse_with(vf.why, vf.why_size, "libvorbisfile finds no Ogg page before byte %lld, and looks for one "
                        "for ever", static_cast<long long>(end));
            return -1;
        }
        begin -= chunk;
        if (begin < 0)
            begin = 0;
        vf.offset = begin;
        while (vf.offset < end) {
            const long pi = next_page(vf, end);
            if (pi < 0)
                break;
            const page_t &pg = vf.pp.pages[static_cast<size_t>(pi)];
            ret_serial = pg.serial;
            ret_gran = pg.granule;
            offset = pg.at;
            // Prefers the last page of *serial. A later page whose serial is not in `list` belongs
            // to another link and cancels that preference.
            if (ret_serial == *serial) {
                prefoffset = pg.at;
                *granpos = ret_gran;
            }
            if (!in_list(ret_serial, list))
                prefoffset = -1;
        }
    }
    // With a preferred page, *serial is left as it was, so last_page_of's loop ends.
    if (prefoffset >= 0)
        return prefoffset;
    *serial = ret_serial;
    *granpos = ret_gran;
    return offset;
}

// The loop around it: back from `from` until the page found is one of
// `serialno` (*serial starts as the serial to compare first); -1 on failure.
int64_t last_page_of(vf_t &vf, int64_t from, const std::vector<int32_t> &list, int32_t serialno, int32_t *serial,
                     int64_t *granpos)
{
    // Stops as soon as the page found is of `serialno`. Otherwise it searches again before the
    // page it found, which belongs to another serial.
    while (*serial != serialno) {
        *serial = serialno;
        from = prev_page_serial(vf, from, list, serial, granpos);
        if (from < 0)
            return -1;
    }
    return from;
}

// _bisect_forward_serialno from link 0, as a loop: each link found in turn.
bool find_links(vf_t &vf, int64_t end, int64_t endgran, int32_t endserial, std::vector<int32_t> list)
{
    // `searched` is where the current link is known to extend to; `m` indexes the link whose range
    // is being closed.
    int64_t begin = 0, searched = vf.links[0].dataoffset;
    size_t m = 0;
    for (;;) {
        int32_t serialno = vf.os.serial;
        // The file's last page belongs to the current link's streams, so this is the last link.
        // Its length is the granule of its last page of `serialno`.
        if (in_list(endserial, list)) {
            if (last_page_of(vf, end, list, serialno, &endserial, &endgran) < 0)
                return false;
            vf.links[m].offset = begin;
            vf.links[m].length = endgran < 0 ? 0 : endgran;
            return true;
        }
        int64_t endsearched = end, next = end, searchgran = -1;
        // Starts as a serial other than `serialno`, so last_page_of searches at least once.
        int32_t testserial = static_cast<int32_t>(static_cast<uint32_t>(serialno) + 1);
        while (searched < endsearched) {
            // Halves the range until it is narrower than `chunk`, then steps from `searched` one
            // page at a time. A page of the current link moves `searched` past it; any other page,
            // or none, lowers `endsearched`. A page found also becomes the next link's start.
            const int64_t bisect = endsearched - searched < chunk ? searched : (searched + endsearched) / 2;
            vf.offset = bisect;
            const long pi = next_page(vf, -1);
            if (pi < 0 || !in_list(vf.pp.pages[static_cast<size_t>(pi)].serial, list)) {
                endsearched = bisect;
                if (pi >= 0)
                    next = vf.pp.pages[static_cast<size_t>(pi)].at;
            } else
                searched = vf.offset;
        }
        // The current link's length is the granule of its last page of `serialno` before the next
        // link.
        if (last_page_of(vf, next, list, serialno, &testserial, &searchgran) < 0)
            return false;
        vf.offset = next;
        link_t l{};
        std::vector<int32_t> next_list;
        if (!fetch_headers(vf, l.vi, next_list))
            return false;
        l.serial = vf.os.serial;
        l.dataoffset = vf.offset;
        l.pcmoffset = initial_pcmoffset(vf, l.vi);
        vf.links[m].offset = begin;
        // Not floored here. oggsound_follow floors each length after subtracting pcmoffset.
        vf.links[m].length = searchgran;
        l.offset = next;
        vf.links.push_back(l);
        begin = next;
        searched = vf.offset;
        list = next_list;
        m++;
    }
}

// Only the ready state. The decoder's counters are reset when fetch_packet next reaches STREAMSET.
void decode_clear(vf_t &vf) { vf.ready = OPENED; }

// ov_raw_seek to link 0's first audio page, as the open ends.
void raw_seek(vf_t &vf, int64_t pos)
{
    if (vf.ready >= STREAMSET) {
        const size_t cur = static_cast<size_t>(vf.current_link);
        const int64_t next = cur + 1 < vf.links.size() ? vf.links[cur + 1].offset : vf.last_end;
        // A position outside the current link's range drops the decoder. The range ends at the
        // next link's start, or at the last page for the last link.
        if (pos < vf.links[cur].offset || pos >= next)
            decode_clear(vf);
    }
    stream_reset(vf.os, vf.current_serial);
    vf.offset = pos;
    // `work` sees the same pages as vf.os and is used to inspect packets ahead of it. Each packet
    // it yields decides whether the matching packet is dropped from vf.os.
    stream_t work;
    stream_reset(work, vf.current_serial);
    long lastblock = 0;
    bool lastflag = false, firstflag = false;
    int64_t pagepos = -1;
    for (;;) {
        if (vf.ready >= STREAMSET) {
            packet_t op;
            if (stream_packetout(work, &op) > 0) {
                const info_t &vi = vf.links[static_cast<size_t>(vf.current_link)].vi;
                const int w = packet_block(vf.pp, vi, op, false);
                long thisblock = 0;
                // A packet whose block flag cannot be read is dropped from vf.os.
                if (w < 0)
                    stream_packetout(vf.os, nullptr);
                else {
                    thisblock = vi.blocksize[w];
                    // A readable packet is dropped when its page ended the stream and was not the
                    // link's first page.
                    if (lastflag && !firstflag)
                        stream_packetout(vf.os, nullptr);
                }
                if (op.granule != -1)
                    break;
                lastblock = thisblock;
                continue;
            }
        }
        // Packets ran out after a readable one with no granule in sight, so the walk stops rather
        // than read on.
        if (lastblock)
            break;
        const long pi = next_page(vf, -1);
        if (pi < 0)
            break;
        const page_t &pg = vf.pp.pages[static_cast<size_t>(pi)];
        pagepos = pg.at;
        // Another stream's first page ends decoding. A cleared `work` ignores every later call, so
        // it yields nothing more.
        if (vf.ready >= STREAMSET && vf.current_serial != pg.serial && (pg.flags & 2)) {
            decode_clear(vf);
            work.alive = false;
        }
        // Without a stream set up, pages of serials no link has are skipped. The first known one
        // selects its link, and `firstflag` records whether that page is at or before the link's
        // dataoffset.
        if (vf.ready < STREAMSET) {
            size_t link = 0;
            while (link < vf.links.size() && vf.links[link].serial != pg.serial)
                link++;
            if (link == vf.links.size())
                continue;
            vf.current_link = static_cast<int>(link);
            vf.current_serial = pg.serial;
            stream_reset(vf.os, pg.serial);
            stream_reset(work, pg.serial);
            vf.ready = STREAMSET;
            firstflag = pagepos <= vf.links[link].dataoffset;
        }
        stream_pagein(vf.pp, vf.os, pg);
        stream_pagein(vf.pp, work, pg);
        lastflag = pg.flags & 4;
    }
}

// vorbis_synthesis_blockin's count of the samples a packet returns.
void block_in(decoder_t &d, const info_t &vi, int w, const packet_t &op)
{
    const int lW = d.W;
    d.W = w;
    // A packet number that does not follow the last one forgets the granule and sample counts; a
    // hole causes this.
    if (d.sequence == -1 || d.sequence + 1 != op.packetno) {
        d.granulepos = -1;
        d.sample_count = -1;
    }
    d.sequence = op.packetno;
    // Samples each packet adds: a quarter of each of the two blocks. Example: blocks 256 and 2048,
    // long then short: 512 + 64 = 576.
    const long step = static_cast<long>(vi.blocksize[lW] / 4 + vi.blocksize[w] / 4);
    // A fresh decoder returns nothing for its first packet.
    long n = d.started ? step : 0;
    d.started = true;
    if (d.sample_count == -1)
        d.sample_count = 0;
    else
        d.sample_count += step;
    if (d.granulepos == -1) {
        if (op.granule != -1) {
            d.granulepos = op.granule;
            // First granule seen: counted samples beyond it are cut from this packet. Example:
            // step 576, granule 100 on the second packet: extra 476, so n is 100.
            if (d.sample_count > d.granulepos) {
                long extra = static_cast<long>(d.sample_count - op.granule);
                if (extra < 0)
                    extra = 0;
                // the end cut on the last page, else the beginning
                n -= extra < n ? extra : n;
            }
        }
    } else {
        d.granulepos += step;
        if (op.granule != -1 && d.granulepos != op.granule) {
            if (d.granulepos > op.granule) {
                long extra = static_cast<long>(d.granulepos - op.granule);
                // A later granule below the tracked count trims only an end-of-stream packet, by
                // at most n. The tracked count then takes the stated granule.
                if (extra && op.eos) {
                    if (extra > n)
                        extra = n;
                    if (extra < 0)
                        extra = 0;
                    n -= extra;
                }
            }
            d.granulepos = op.granule;
        }
    }
    d.pending = n;
}

enum fetch_t { FETCH_PACKET, FETCH_EOF, FETCH_HOLE };

// _fetch_and_process_packet while reading, across links.
fetch_t fetch_packet(vf_t &vf)
{
    for (;;) {
        // Each entry into STREAMSET starts a fresh decoder, including after decode_clear at a link
        // change.
        if (vf.ready == STREAMSET) {
            vf.vd = decoder_t{};
            vf.ready = INITSET;
        }
        if (vf.ready == INITSET) {
            const info_t &vi = vf.links[static_cast<size_t>(vf.current_link)].vi;
            packet_t op;
            for (int r; (r = stream_packetout(vf.os, &op)) != 0;) {
                if (r < 0)
                    return FETCH_HOLE;
                // Packets whose block flag vorbis_synthesis refuses are skipped. The first
                // accepted one is counted and returned.
                const int w = packet_block(vf.pp, vi, op, true);
                if (w >= 0) {
                    block_in(vf.vd, vi, w, op);
                    return FETCH_PACKET;
                }
            }
        }
        long pi;
        for (;;) {
            pi = next_page(vf, -1);
            if (pi < 0)
                return FETCH_EOF;
            const page_t &pg = vf.pp.pages[static_cast<size_t>(pi)];
            // While decoding, other streams' pages are passed over. Another stream's first page
            // ends this link's decoding and is then used to choose the next link.
            if (vf.ready == INITSET && vf.current_serial != pg.serial) {
                if (pg.flags & 2) {
                    decode_clear(vf);
                    break;
                }
                continue;
            }
            break;
        }
        const page_t &pg = vf.pp.pages[static_cast<size_t>(pi)];
        if (vf.ready != INITSET && vf.ready < STREAMSET) {
            size_t link = 0;
            while (link < vf.links.size() && vf.links[link].serial != pg.serial)
                link++;
            // A page whose serial no link has is skipped, and the search goes on.
            if (link == vf.links.size())
                continue;
            vf.current_serial = pg.serial;
            vf.current_link = static_cast<int>(link);
            stream_reset(vf.os, pg.serial);
            vf.ready = STREAMSET;
        }
        stream_pagein(vf.pp, vf.os, pg);
    }
}

} // namespace

// Returns false only on a refusal: a read failure, a header the checks refuse, or an endless
// backward search. A file that merely fails to open returns true with `opens` left false.
bool oggsound_follow(FILE *f, uint64_t size, oggsound_t *out, char *why, size_t why_size)
{
    *out = oggsound_t{false, 0, 0, 0, 0, 0, false};
    pages_t pp;
    if (!find_pages(f, size, pp))
        return refuse_with(why, why_size, "cannot be read");
    vf_t vf{f, static_cast<int64_t>(size), pp, 0, {}, OPENED, 0, 0, {}, 0, {}, why, why_size, false};
    // _ov_open1: the first link's headers, from the start of the file
    link_t first{};
    std::vector<int32_t> list;
    // The open failed: the result depends only on whether a header was refused.
    if (!fetch_headers(vf, first.vi, list))
        return !vf.refused;
    first.serial = vf.os.serial;
    first.dataoffset = vf.offset;
    vf.current_serial = first.serial;
    vf.links.push_back(first);
    // _open_seekable2
    vf.ready = OPENED;
    vf.links[0].pcmoffset = initial_pcmoffset(vf, first.vi);
    int32_t endserial = first.serial;
    int64_t endgran = -1;
    // Finds the file's last page, preferring one of link 0's serial; its serial and granule seed
    // find_links.
    const int64_t end = prev_page_serial(vf, vf.end, list, &endserial, &endgran);
    if (end < 0 || !find_links(vf, end, endgran, endserial, list))
        return !vf.refused;
    vf.last_end = end;
    // Each link's length less its first sample's offset, as the open leaves them.
    for (size_t i = 0; i < vf.links.size(); i++) {
        link_t &l = vf.links[i];
        l.length -= l.pcmoffset;
        if (l.length < 0)
            l.length = 0;
        // Saturates at INT64_MAX, so many long links cannot overflow the total.
        out->stated = l.length > INT64_MAX - out->stated ? INT64_MAX : out->stated + l.length;
    }
    // Positions the stream at link 0's first audio page, as the open ends.
    raw_seek(vf, vf.links[0].dataoffset);
    out->opens = true;
    // The current link's info after the seek, or link 0's when no stream is set up.
    const info_t &vi = vf.links[static_cast<size_t>(vf.ready >= STREAMSET ? vf.current_link : 0)].vi;
    out->channels = vi.channels;
    out->rate = vi.rate;
    // samples x channels x 2, as a long and then a 32-bit length
    out->bytes = static_cast<uint64_t>(out->stated) > UINT64_MAX / 512 ? UINT64_MAX
                                                                      : static_cast<uint64_t>(out->stated) * vi.channels * 2;
    // A length beyond the 32-bit range ends the follow here, with nothing counted as written.
    if (out->bytes > INT32_MAX)
        return true;
    // Mix_LoadOGG_RW's loop: ov_read until it gives nothing more or the buffer is full.
    uint64_t room = out->bytes;
    for (;;) {
        // A new packet is fetched only when the last one's samples are used up. Packets that give
        // no samples are passed over.
        if (vf.ready != INITSET || vf.vd.pending == 0) {
            const fetch_t got = fetch_packet(vf);
            if (got != FETCH_PACKET) {
                out->hole = got == FETCH_HOLE;
                break;
            }
            if (vf.vd.pending == 0)
                continue;
        }
        // Bytes per sample frame at 16 bits per channel. Stereo gives 4, so 44100 frames fill
        // 176400 bytes.
        const uint64_t bps = 2 * uint64_t{vf.links[static_cast<size_t>(vf.current_link)].vi.channels};
        if (bps == 0 || bps > 2 * 255)
            break; // ov_read refuses such a link
        uint64_t take = static_cast<uint64_t>(vf.vd.pending);
        // Only as many frames as still fit in the remaining room are taken. When none fit, the
        // buffer is full and the loop ends.
        if (take > room / bps)
            take = room / bps;
        if (take == 0)
            break;
        vf.vd.pending -= static_cast<long>(take);
        room -= take * bps;
        // `written` can fall short of `bytes` when the packets give fewer samples than the lengths
        // state.
        out->written += take * bps;
    }
    return true;
}
