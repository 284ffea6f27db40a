// Vorbis header packets checked before the mixer's decoder sees them: the
// whole setup header is walked, and every index, count and size it states
// must fit what came before it.
#include "vorbis.h"

#include "common.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

uint32_t le32(const uint8_t *p)
{
    // Little-endian. Bytes after the first are widened to uint32_t before shifting, so a shift by
    // 24 cannot reach the sign bit of int.
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Bits needed for v (0 for 0).
unsigned ilog(uint64_t v)
{
    // ilog as Vorbis uses it: 0 gives 0, 1 gives 1, 4 gives 3 and 255 gives 8.
    unsigned n = 0;
    for (; v; v >>= 1)
        n++;
    return n;
}

// --- bit reader ----------------------------------------------------------------------

// LSB first within each byte. A read past the end reads 0 and marks the
// reader cut; every loop below checks that, so none runs past the packet.
struct bits_t {
    const uint8_t *p;
    uint64_t size; // in bits
    // The next bit to read, counted from p's first bit; it never passes size.
    uint64_t at;
    // Set by the first failed read or skip and never cleared, so a group of reads can be checked
    // once at its end.
    bool cut;
};

uint32_t bits_read(bits_t &b, unsigned n) // n <= 32
{
    // size - at cannot underflow, because at never passes size.
    if (b.cut || n > b.size - b.at) {
        b.cut = true;
        return 0;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++, b.at++)
        v |= uint32_t{(b.p[b.at >> 3] >> (b.at & 7)) & 1u} << i;
    return v;
}

// Skips count fields of `width` bits, refusing to run past the end.
void bits_skip(bits_t &b, uint64_t count, unsigned width)
{
    // Dividing instead of multiplying keeps count * width from overflowing in the bound; a width
    // of 0 is bounded as if it were 1.
    if (b.cut || count > (b.size - b.at) / (width ? width : 1)) {
        b.cut = true;
        return;
    }
    b.at += count * width;
}

// --- setup header --------------------------------------------------------------------

constexpr unsigned max_books = 256;   // 8 bits + 1
constexpr unsigned max_floor1_x = 65; // 63 stated plus the two ends
// The fill of a complete code: one whole tree in units of 2^-32.
constexpr uint64_t full_tree = uint64_t{1} << 32;

// What later sections need from each codebook: dim and entries bound the residue classification,
// and lookup 0 marks a book without vector values.
struct book_t {
    uint32_t dim;
    uint32_t entries;
    uint32_t lookup;
};

struct setup_t {
    bits_t b;
    unsigned channels;
    unsigned books;
    // Indexed by codebook number and filled in order by read_codebook before any section refers to
    // it.
    book_t book[max_books];
    unsigned floors, residues, mappings;
    // One bit per mode telling whether it uses the long block; handed back to the caller.
    vorbis_modes_t modes;
    char *why;
    size_t why_size;
};

bool damaged(setup_t &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool damaged(setup_t &s, const char *fmt, ...)
{
    // The detail is cut to fit the 120-byte buffer and wrapped in the common message. Each caller
    // returns refuse_with's result.
    char what[120];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    return refuse_with(s.why, s.why_size, "the Vorbis setup header is damaged (%s)", what);
}

// The largest r with r^dim <= entries (dim >= 1, entries >= 1), found by
// bisection with each power stopped once it passes entries.
uint64_t lookup1_values(uint64_t entries, uint64_t dim)
{
    // hi = entries is enough, since r^dim >= r when dim >= 1. For example, entries 100 and dim 2
    // give 10, while entries 99 give 9.
    uint64_t lo = 1, hi = entries; // lo^dim <= entries always
    while (lo < hi) {
        // Rounding the midpoint up keeps mid above lo, so lo = mid always makes progress.
        uint64_t mid = lo + (hi - lo + 1) / 2;
        uint64_t acc = 1;
        bool over = false;
        for (uint64_t i = 0; i < dim && !over; i++) { // mid >= 2: stops within 25 steps
            acc *= mid;
            over = acc > entries;
        }
        if (over)
            hi = mid - 1;
        else
            lo = mid;
    }
    return lo;
}

bool read_codebook(setup_t &s, unsigned index)
{
    bits_t &b = s.b;
    // A cut read also gives 0 and fails here. vorbis_check_setup then replaces the text with its
    // cut-short message.
    if (bits_read(b, 24) != 0x564342)
        return damaged(s, "codebook %u lacks its sync pattern", index);
    book_t &k = s.book[index];
    k.dim = bits_read(b, 16);
    k.entries = bits_read(b, 24);
    // A cut packet returns false without text; vorbis_check_setup writes the message.
    if (b.cut)
        return false;
    if (k.dim == 0)
        return damaged(s, "a codebook of dimension 0");
    if (k.entries == 0)
        return damaged(s, "a codebook of 0 entries");
    // libvorbis refuses larger ones itself; the bound keeps dim * entries below 2^24.
    if (ilog(k.dim) + ilog(k.entries) > 24)
        return damaged(s, "a codebook too large (dimension %u, %u entries)", unsigned(k.dim),
                       unsigned(k.entries));
    // libvorbis refuses a code that overfills or does not fill its tree when
    // it starts decoding, and then decodes with the book emptied: a division
    // by its dimension 0.
    uint64_t used = 0, fill = 0; // fill in units of 2^-32 of the tree
    // The length of the last used entry; it matters only when exactly one entry is used.
    uint32_t only_length = 0;
    // A codeword of length L covers 2^(32-L) of the tree, so num words add num << (32 - L). Two
    // words of length 1 give 2^32, a full tree.
    auto take = [&](uint64_t num, uint64_t length) {
        used += num;
        if (num)
            only_length = static_cast<uint32_t>(length);
        fill += num << (32 - length); // num < 2^24, length 1 to 32
        // Caps any over-full sum just above full, so it stays bounded and still compares as
        // over-full.
        if (fill > full_tree)
            fill = full_tree + 1;
    };
    if (bits_read(b, 1)) { // ordered: runs of entries of rising length
        // The first run's length is 1 to 32, and each following run is one longer.
        uint64_t length = bits_read(b, 5) + 1;
        for (uint64_t i = 0; i < k.entries && !b.cut;) {
            // The run count takes ilog(entries left) bits. With 5 entries left it reads 3 bits, up
            // to 7, so a count past 5 is refused.
            uint64_t num = bits_read(b, ilog(k.entries - i));
            if (num > k.entries - i)
                return damaged(s, "ordered codeword lengths past the entry count");
            // Checked before take, whose shift by 32 - length needs a length of 1 to 32.
            if (length > 32)
                return damaged(s, "a codeword longer than 32 bits");
            take(num, length);
            i += num;
            length++;
        }
    } else { // a length for each entry, or a flag and then a length for each used one
        // In a sparse book, an entry whose flag is 0 is unused and adds nothing to the tree.
        bool sparse = bits_read(b, 1);
        for (uint64_t i = 0; i < k.entries && !b.cut; i++)
            if (!sparse || bits_read(b, 1))
                take(1, bits_read(b, 5) + 1);
    }
    if (b.cut)
        return false;
    // A single entry is a code of one bit.
    if (used == 1 ? only_length != 1 : used > 1 && fill != full_tree)
        return damaged(s, "a codebook with %s Huffman tree",
                       fill > full_tree ? "an over-full" : "an incomplete");
    k.lookup = bits_read(b, 4);
    // Lookup 0 has no values and ends the book; !b.cut reports a cut read of the type.
    if (b.cut || k.lookup == 0)
        return !b.cut;
    if (k.lookup > 2)
        return damaged(s, "a codebook lookup of type %u", unsigned(k.lookup));
    bits_skip(b, 2, 32); // minimum and delta values
    unsigned width = bits_read(b, 4) + 1;
    bits_read(b, 1); // sequence flag
    // Type 1 stores one value per step, shared by every dimension; type 2 stores one per entry and
    // dimension. 100 entries of dim 2 hold 10 or 200 values.
    uint64_t values = k.lookup == 1 ? lookup1_values(k.entries, k.dim) : uint64_t{k.entries} * k.dim;
    // A value table longer than what is left marks the reader cut instead of moving past the end.
    bits_skip(b, values, width);
    return !b.cut;
}

bool book_index(setup_t &s, uint32_t book, const char *user)
{
    // Books are numbered 0 to s.books - 1, and all of them are read before any floor, residue or
    // mapping.
    if (book >= s.books)
        return damaged(s, "%s refers to codebook %u of %u", user, unsigned(book), s.books);
    return true;
}

bool read_floor0(setup_t &s)
{
    bits_t &b = s.b;
    uint32_t order = bits_read(b, 8);
    uint32_t rate = bits_read(b, 16);
    uint32_t bark_size = bits_read(b, 16);
    bits_read(b, 6); // amplitude bits
    bits_read(b, 8); // amplitude offset
    unsigned books = bits_read(b, 4) + 1;
    if (b.cut)
        return false;
    if (order == 0 || rate == 0 || bark_size == 0)
        return damaged(s, "a floor 0 of order, rate or bark map size 0");
    for (unsigned i = 0; i < books; i++) {
        uint32_t book = bits_read(b, 8);
        if (b.cut || !book_index(s, book, "a floor"))
            return false;
        // Every floor 0 book must carry values, that is lookup 1 or 2.
        if (s.book[book].lookup == 0)
            return damaged(s, "a floor 0 codebook without values");
    }
    return true;
}

bool read_floor1(setup_t &s)
{
    bits_t &b = s.b;
    // A 5-bit count gives at most 31 partitions, the size of partition_class.
    unsigned partitions = bits_read(b, 5);
    uint8_t partition_class[31];
    unsigned classes = 0;
    for (unsigned i = 0; i < partitions; i++) {
        partition_class[i] = static_cast<uint8_t>(bits_read(b, 4));
        // classes ends one past the highest class any partition names, so only classes in use are
        // read: partitions of classes 0 and 3 read four classes.
        if (partition_class[i] + 1u > classes)
            classes = partition_class[i] + 1u;
    }
    uint8_t class_dim[16];
    for (unsigned c = 0; c < classes && !b.cut; c++) {
        class_dim[c] = static_cast<uint8_t>(bits_read(b, 3) + 1); // 1 to 8
        unsigned subclasses = bits_read(b, 2);
        if (subclasses && !book_index(s, bits_read(b, 8), "a floor 1 class"))
            return false;
        // 2^subclasses book numbers follow, each stored plus one so that 0 means none; subclasses
        // 2 reads four.
        for (unsigned j = 0; j < 1u << subclasses; j++) {
            uint32_t book = bits_read(b, 8); // minus one; 0 is none
            if (book && !book_index(s, book - 1, "a floor 1 subclass"))
                return false;
        }
    }
    bits_read(b, 2); // multiplier - 1: all four are valid
    unsigned range_bits = bits_read(b, 4);
    if (b.cut)
        return false;
    // The two ends come first, 0 and 2^range_bits: 0 and 128 for range_bits 7.
    uint32_t x[max_floor1_x] = {0, 1u << range_bits};
    unsigned count = 2;
    for (unsigned i = 0; i < partitions && !b.cut; i++) {
        unsigned dim = class_dim[partition_class[i]];
        // Each partition adds its class's dimension, at most 8, and the bound is checked before
        // writing, so x never overflows its 65 slots.
        if (count + dim > max_floor1_x)
            return damaged(s, "a floor 1 of more than %u points", max_floor1_x);
        for (unsigned j = 0; j < dim; j++)
            x[count++] = bits_read(b, range_bits);
    }
    if (b.cut)
        return false;
    // Two equal points make a segment of length 0.
    for (unsigned i = 0; i < count; i++)
        for (unsigned j = i + 1; j < count; j++)
            if (x[i] == x[j])
                return damaged(s, "a floor 1 with the point %u twice", unsigned(x[i]));
    return true;
}

bool read_residue(setup_t &s)
{
    bits_t &b = s.b;
    uint32_t begin = bits_read(b, 24);
    uint32_t end = bits_read(b, 24);
    bits_read(b, 24); // partition size - 1
    unsigned classifications = bits_read(b, 6) + 1;
    uint32_t classbook = bits_read(b, 8);
    if (b.cut)
        return false;
    if (begin > end)
        return damaged(s, "a residue ending before it begins");
    if (!book_index(s, classbook, "a residue"))
        return false;
    // Every classification word the book decodes must split into
    // classifications; the decoder's table has classifications^dim rows.
    const book_t &k = s.book[classbook];
    // words counts classifications^dim and stops as soon as it passes the entry count, so the
    // product stays small. 4 classifications at dim 3 make 64 words, which need at least 64
    // entries.
    uint64_t words = 1;
    for (uint32_t i = 0; i < k.dim; i++) {
        words *= classifications;
        if (words > k.entries)
            return damaged(s, "a residue classification codebook of too few entries");
    }
    // The 6-bit field gives 1 to 64 classifications, the size of cascade.
    uint8_t cascade[64];
    for (unsigned c = 0; c < classifications; c++) {
        unsigned low = bits_read(b, 3);
        unsigned high = bits_read(b, 1) ? bits_read(b, 5) : 0;
        // Three low bits, plus five high bits when flagged, make a mask of the passes that carry a
        // book: low 5 with no high bits gives passes 0 and 2.
        cascade[c] = static_cast<uint8_t>(high << 3 | low);
    }
    for (unsigned c = 0; c < classifications && !b.cut; c++)
        for (unsigned pass = 0; pass < 8; pass++) {
            if (!(cascade[c] >> pass & 1))
                continue;
            uint32_t book = bits_read(b, 8);
            if (b.cut || !book_index(s, book, "a residue"))
                return false;
            if (s.book[book].lookup == 0)
                return damaged(s, "a residue codebook without values");
        }
    return !b.cut;
}

bool read_mapping(setup_t &s)
{
    bits_t &b = s.b;
    // One submap unless the flag is set, then 1 to 16.
    unsigned submaps = bits_read(b, 1) ? bits_read(b, 4) + 1 : 1;
    if (bits_read(b, 1)) {
        unsigned steps = bits_read(b, 8) + 1;
        // Channel numbers take ilog(channels - 1) bits: 1 bit for 2 channels, 3 bits for 6. With 1
        // channel both read as 0 and the pair is refused.
        unsigned width = ilog(s.channels - 1);
        for (unsigned i = 0; i < steps && !b.cut; i++) {
            uint32_t magnitude = bits_read(b, width);
            uint32_t angle = bits_read(b, width);
            if (b.cut)
                return false;
            // A channel cannot couple with itself, and both channels must exist.
            if (magnitude == angle || magnitude >= s.channels || angle >= s.channels)
                return damaged(s, "a mapping coupling channels %u and %u of %u", unsigned(magnitude),
                               unsigned(angle), s.channels);
        }
    }
    // A cut read also gives 0 and passes here; the next check of b.cut catches it.
    if (bits_read(b, 2) != 0)
        return damaged(s, "a mapping with its reserved bits set");
    if (submaps > 1)
        for (unsigned c = 0; c < s.channels && !b.cut; c++) {
            uint32_t mux = bits_read(b, 4);
            if (mux >= submaps)
                return damaged(s, "a mapping refers to submap %u of %u", unsigned(mux), submaps);
        }
    for (unsigned i = 0; i < submaps && !b.cut; i++) {
        bits_read(b, 8); // time configuration, unused
        uint32_t floor = bits_read(b, 8);
        uint32_t residue = bits_read(b, 8);
        if (b.cut)
            return false;
        // All floors and residues were read before any mapping, so these counts are final.
        if (floor >= s.floors)
            return damaged(s, "a mapping refers to floor %u of %u", unsigned(floor), s.floors);
        if (residue >= s.residues)
            return damaged(s, "a mapping refers to residue %u of %u", unsigned(residue), s.residues);
    }
    return !b.cut;
}

bool read_setup(setup_t &s)
{
    bits_t &b = s.b;
    // Counts are stored minus one, so 8 bits give 1 to 256 books, matching max_books.
    s.books = bits_read(b, 8) + 1;
    for (unsigned i = 0; i < s.books; i++)
        if (!read_codebook(s, i))
            return false;
    // Time-domain entries carry nothing and must all be of type 0.
    unsigned times = bits_read(b, 6) + 1;
    for (unsigned i = 0; i < times && !b.cut; i++) {
        uint32_t type = bits_read(b, 16);
        if (type != 0)
            return damaged(s, "a time-domain entry of type %u", unsigned(type));
    }
    s.floors = bits_read(b, 6) + 1;
    for (unsigned i = 0; i < s.floors && !b.cut; i++) {
        uint32_t type = bits_read(b, 16);
        if (b.cut)
            return false;
        if (type > 1)
            return damaged(s, "a floor of type %u", unsigned(type));
        // Each reader consumes its whole floor, so the next floor's type lines up.
        if (!(type == 0 ? read_floor0(s) : read_floor1(s)))
            return false;
    }
    s.residues = bits_read(b, 6) + 1;
    for (unsigned i = 0; i < s.residues && !b.cut; i++) {
        uint32_t type = bits_read(b, 16);
        if (b.cut)
            return false;
        if (type > 2)
            return damaged(s, "a residue of type %u", unsigned(type));
        if (!read_residue(s))
            return false;
    }
    s.mappings = bits_read(b, 6) + 1;
    for (unsigned i = 0; i < s.mappings && !b.cut; i++) {
        uint32_t type = bits_read(b, 16);
        if (b.cut)
            return false;
        if (type != 0)
            return damaged(s, "a mapping of type %u", unsigned(type));
        if (!read_mapping(s))
            return false;
    }
    unsigned modes = bits_read(b, 6) + 1;
    // The 6-bit count allows at most 64 modes, so each gets one bit of the 64-bit long_block mask.
    s.modes = vorbis_modes_t{modes, 0};
    for (unsigned i = 0; i < modes && !b.cut; i++) {
        // Bit i set means that mode i uses the long block.
        s.modes.long_block |= uint64_t{bits_read(b, 1)} << i;
        uint32_t window = bits_read(b, 16);
        uint32_t transform = bits_read(b, 16);
        uint32_t mapping = bits_read(b, 8);
        if (b.cut)
            return false;
        if (window != 0 || transform != 0)
            return damaged(s, "a mode of window type %u, transform type %u", unsigned(window),
                           unsigned(transform));
        if (mapping >= s.mappings)
            return damaged(s, "a mode refers to mapping %u of %u", unsigned(mapping), s.mappings);
    }
    // The packet must end with a 1 bit; any bits after it are not looked at.
    if (bits_read(b, 1) != 1)
        return damaged(s, "no framing bit");
    return true;
}

} // namespace

// --- the three headers ---------------------------------------------------------------

bool vorbis_check_identification(const uint8_t *p, size_t n, vorbis_id_t *id, char *why,
                                 size_t why_size)
{
    // 30 bytes hold the type byte, the signature and the fixed fields read below, up to the
    // framing byte at 29.
    if (n < 30 || memcmp(p, "\x01vorbis", 7) != 0)
        return refuse_with(why, why_size, "the Vorbis identification header is cut short");
    uint32_t version = le32(p + 7);
    // Byte 28 holds both block size exponents, the short one in the low nibble: 0xB8 gives 2^8 and
    // 2^11.
    unsigned small = p[28] & 15, large = p[28] >> 4;
    if (version != 0)
        return refuse_with(why, why_size, "the Vorbis identification header states version %u",
                      unsigned(version));
    if (small < 6 || large > 13 || small > large)
        return refuse_with(why, why_size,
                      "the Vorbis identification header states block sizes 2^%u and 2^%u "
                      "(2^6 to 2^13, the first not larger)",
                      small, large);
    if (!(p[29] & 1))
        return refuse_with(why, why_size, "the Vorbis identification header has no framing bit");
    id->channels = p[11];
    id->rate = le32(p + 12);
    // The exponents become sizes: 6 gives 64 and 13 gives 8192.
    id->blocksize[0] = 1u << small;
    id->blocksize[1] = 1u << large;
    return true;
}

bool vorbis_check_comment(const uint8_t *p, size_t n, char *why, size_t why_size)
{
    if (n < 7 || memcmp(p, "\x03vorbis", 7) != 0)
        return refuse_with(why, why_size, "the Vorbis comment header is missing");
    uint64_t at = 7;
    // The vendor string's pass adds the stated comment count, so the loop walks 1 + count
    // length-prefixed strings.
    uint64_t count = 1; // the vendor string, then the comments
    for (uint64_t i = 0; i < count; i++) {
        // at stays at or below n, so n - at cannot underflow.
        if (n - at < 4)
            return refuse_with(why, why_size, "the Vorbis comment header is cut short");
        uint64_t len = le32(p + at);
        at += 4;
        if (len > n - at)
            return refuse_with(why, why_size, "a Vorbis comment runs past the end of its header");
        at += len;
        if (i == 0) {
            if (n - at < 4)
                return refuse_with(why, why_size, "the Vorbis comment header is cut short");
            // However large the stated count, each comment needs at least four bytes, so the loop
            // ends or refuses once the bytes run out.
            count += le32(p + at);
            at += 4;
        }
    }
    // The framing flag is the low bit of the byte right after the last comment.
    if (at >= n || !(p[at] & 1))
        return refuse_with(why, why_size, "the Vorbis comment header has no framing bit");
    return true;
}

bool vorbis_check_setup(const uint8_t *p, size_t n, unsigned channels, char *why, size_t why_size,
                        vorbis_modes_t *modes)
{
    if (n < 7 || memcmp(p, "\x05vorbis", 7) != 0)
        return refuse_with(why, why_size, "the Vorbis setup header is missing");
    setup_t s{}; // about 3 KB of books
    // The bit size covers only the bytes after the 7-byte signature; n >= 7 holds here, so the
    // subtraction does not wrap.
    s.b = bits_t{p + 7, (uint64_t{n} - 7) * 8, 0, false};
    s.channels = channels;
    s.why = why;
    s.why_size = why_size;
    if (read_setup(s)) {
        // `modes` is optional, and it is written only when the whole header passed.
        if (modes)
            *modes = s.modes;
        return true;
    }
    if (s.b.cut) // whatever else it stated, the packet ended first
        refuse_with(why, why_size, "the Vorbis setup header is cut short");
    return false;
}
