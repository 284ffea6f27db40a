// IMF modules walked as MikMod's IMF loader reads them.
#include "imf.h"

#include "tracker_read.h"

#include <cstring>

namespace {

constexpr uint64_t imf_instrument_bytes = 384, imf_sample_bytes = 64;
// The highest rate speed_to_finetune finds a note for (lintab[0] << 2, at a
// period of 0); it searches on for ever for a higher one. It drops the top
// bit of the rate first.
constexpr uint32_t imf_linear_rate_max = 2140928;

bool imf_cut_instrument(unsigned instrument, char *why, size_t why_size)
{
    snprintf(why, why_size,
             "the header of the IMF instrument %u is cut short, which MikMod's loader reads uninitialised",
             instrument);
    return false;
}

bool imf_cut_sample(unsigned sample, unsigned instrument, char *why, size_t why_size)
{
    snprintf(why, why_size,
             "the header of sample %u of the IMF instrument %u is cut short, which MikMod's loader reads past the "
             "end of the file",
             sample, instrument);
    return false;
}

} // namespace

// IMF_Test.
bool imf_is(const uint8_t *h)
{
    if (memcmp(h + 0x3C, "IM10", 4) != 0 || tracker_le16(h + 32) > 256 || tracker_le16(h + 34) > 256 ||
        tracker_le16(h + 36) > 256)
        return false;
    bool any = false;
    for (int c = 0; c < 32; c++) {
        uint8_t status = h[64 + c * 16 + 15];
        if (status > 2)
            return false;
        any |= status != 2;
    }
    return any;
}

// Whether a loader MikMod tries before the IMF one may take the file: 669,
// DSM, FAR, GDM and IT by their signatures (AMF is told apart before).
bool imf_taken_before(const uint8_t *id)
{
    return memcmp(id, "if", 2) == 0 || memcmp(id, "JN", 2) == 0 || memcmp(id, "RIFF", 4) == 0 ||
           memcmp(id, "FAR\xFE", 4) == 0 || memcmp(id, "GDM\xFE", 4) == 0 || memcmp(id, "IMPM", 4) == 0;
}

// IMF_Load past the header (read by the caller): patterns by their sizes,
// then the instrument and sample headers; a file the loader refuses passes.
bool imf_check(tracker_reader_t &r, const uint8_t *h, char *why, size_t why_size)
{
    unsigned orders = tracker_le16(h + 32), patterns = tracker_le16(h + 34), instruments = tracker_le16(h + 36);
    bool linear = tracker_le16(h + 38) & 1;
    if (r.size <= 832 || !tracker_skip(r, 832 - r.at))
        return true;
    unsigned positions = 0;
    for (unsigned o = 0; o < orders; o++)
        positions += h[576 + o] != 0xFF;
    if (positions == 0)
        return true;
    for (unsigned o = 0; o < orders; o++)
        if (h[576 + o] != 0xFF && h[576 + o] > patterns)
            return tracker_refuse_order("IMF", o, h[576 + o], patterns, why, why_size);
    for (unsigned p = 0; p < patterns; p++) {
        uint8_t ph[4];
        if (!tracker_read(r, ph, sizeof ph))
            return true;
        unsigned size = tracker_le16(ph), rows = tracker_le16(ph + 2);
        // The loader refuses a pattern that does not fill its size exactly.
        if (rows > 256 || size < 4 || !tracker_skip(r, size - 4))
            return true;
    }
    unsigned samples = 0, old_samples = 0, fast = UINT32_MAX;
    uint32_t fast_rate = 0;
    for (unsigned i = 0; i < instruments; i++) {
        uint8_t ih[imf_instrument_bytes];
        // The loader takes a short read for the name and the signature before it sees the end.
        if (!tracker_read(r, ih, sizeof ih))
            return imf_cut_instrument(i, why, why_size);
        unsigned numsmp = tracker_le16(ih + 378);
        const uint8_t *id = ih + 380;
        if ((memcmp(id, "II10", 4) != 0 && old_samples && memcmp(id, "\0\0\0\0", 4) != 0) || numsmp > 16 ||
            ih[352] > 16 || ih[360] > 16 || ih[368] > 16 || r.at >= r.size)
            return true;
        old_samples = numsmp;
        // The player takes a volume envelope's values up to 256 (from 0); the loader copies them.
        if ((ih[356] & 1) && ih[352] >= 2)
            for (unsigned k = 0; k < ih[352]; k++) {
                int value = static_cast<int16_t>(tracker_le16(ih + 160 + 4 * k + 2));
                if (value < 0 || value > 256) {
                    snprintf(why, why_size,
                             "point %u of the volume envelope of the IMF instrument %u is %d, outside the 0 to 256 "
                             "that MikMod's player mixes (its volumes overflow)",
                             k, i, value);
                    return false;
                }
            }
        for (unsigned s = 0; s < numsmp; s++, samples++) {
            uint8_t sh[imf_sample_bytes];
            if (!tracker_read(r, sh, sizeof sh))
                return imf_cut_sample(s, i, why, why_size);
            if ((memcmp(sh + 60, "IS10", 4) != 0 && memcmp(sh + 60, "IW10", 4) != 0) || r.at >= r.size)
                return true;
            uint32_t rate = tracker_le32(sh + 28);
            if (linear && (rate & 0x7FFFFFFF) > imf_linear_rate_max && fast == UINT32_MAX) {
                fast = samples;
                fast_rate = rate;
            }
            // Sample data may run past the end; a header after it is cut.
            uint64_t length = tracker_le32(sh + 16);
            r.at += length < r.size - r.at ? length : r.size - r.at;
            if (fseeko(r.f, static_cast<off_t>(r.at), SEEK_SET) != 0)
                return true;
        }
    }
    if (samples == 0 || fast == UINT32_MAX)
        return true;
    snprintf(why, why_size,
             "sample %u of the IMF module has a rate of %lu Hz, above the %lu Hz that MikMod's loader can "
             "convert for linear slides (it never finishes)",
             fast, static_cast<unsigned long>(fast_rate), static_cast<unsigned long>(imf_linear_rate_max));
    return false;
}
