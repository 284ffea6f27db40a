// MIDI files walked as SDL_mixer's MIDI player reads them: its Timidity
// reader (timidity/readmidi.c) or FluidSynth's parser (fluid_midi.c).
#include "midi.h"

#include <SDL_mixer.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// --- reader ------------------------------------------------------------------------

// Bytes of the file in order, as the players read them; a read past the end
// fails and leaves the position at the end, a skip may go past it.
struct reader_t {
    FILE *f;
    uint64_t size;
    uint64_t pos;
    uint64_t file_pos; // where `f` stands
};

int get_byte(reader_t &r)
{
    if (r.pos >= r.size)
        return -1;
    if (r.file_pos != r.pos) {
        if (fseeko(r.f, static_cast<off_t>(r.pos), SEEK_SET) != 0)
            return -1;
        r.file_pos = r.pos;
    }
    int c = getc(r.f);
    if (c == EOF) {
        r.pos = r.size;
        return -1;
    }
    r.pos++;
    r.file_pos++;
    return c;
}

// Reads up to `n` bytes into `buf` (fewer at the end of the file); true when
// all were there.
bool get_bytes(reader_t &r, uint8_t *buf, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        int c = get_byte(r);
        if (c < 0)
            return false;
        buf[i] = static_cast<uint8_t>(c);
    }
    return true;
}

// Reads `n` bytes, keeping the first `keep` of them in `buf`; true when all
// were there (a short read leaves the position at the end, as fread does).
bool take_bytes(reader_t &r, uint64_t n, uint8_t *buf, size_t keep)
{
    if (n > r.size - std::min(r.pos, r.size)) {
        r.pos = r.size;
        return false;
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, keep));
    get_bytes(r, buf, k);
    r.pos += n - k;
    return true;
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool fail(char *why, size_t why_size, const char *text)
{
    snprintf(why, why_size, "%s", text);
    return false;
}

// --- Timidity ------------------------------------------------------------------------

// safe_malloc ends the program (exit 10) past this many bytes.
constexpr uint64_t timidity_alloc_limit = uint64_t{1} << 21;
// groom_list allocates 8 bytes an event plus one: the reader's count, its
// first do-nothing event included, may reach this.
constexpr uint64_t timidity_events = timidity_alloc_limit / 8 - 1;

enum tim_kind_t { TIM_OTHER, TIM_NOTEON, TIM_TEMPO, TIM_BEND, TIM_SENS, TIM_RESET, TIM_PROGRAM };

struct tim_event_t {
    int32_t time;
    uint16_t track;
    uint8_t kind;
    uint32_t tempo;
    uint8_t chan, a, b;
};

// The reader's state that lives on from one event, track and file to the
// next; what an earlier file left is unknown.
struct tim_state_t {
    int status = -1; // laststatus: (status byte >> 4) & 7
    int chan = 0;    // lastchan
    // The (N)RPN a data entry sets: static in the reader, so what the file
    // before left; taken as a fresh process's (RPN 0/0) from each file on.
    bool nrpn = false;
    uint8_t rpn_msb[16] = {}, rpn_lsb[16] = {};
    bool transposed[16] = {}; // by an XG part SysEx
    bool chorus_type = false; // an XG or GS chorus type SysEx
    bool xg = false;
    bool drum_parts = false; // a GS SysEx that sets a part's drum kit
    int64_t at = 0;
    int32_t last_time = 0; // of the list's last event
    uint64_t events = 1; // the do-nothing event at the list's head
    std::vector<tim_event_t> list;
};

enum tim_read_t { TIM_EVENT, TIM_NONE, TIM_EOT, TIM_END, TIM_REFUSED };

// getvl: it waits for ever on a number cut off by the file's end, and adds
// and shifts in a 32-bit int.
bool tim_getvl(reader_t &r, unsigned track, int64_t *value, char *why, size_t why_size)
{
    int64_t l = 0;
    for (;;) {
        int c = get_byte(r);
        if (c < 0) {
            snprintf(why, why_size,
                     "track %u of the MIDI file ends inside a delta time or length, where SDL_mixer's Timidity "
                     "player waits for ever",
                     track);
            return false;
        }
        l += c & 0x7F;
        if (!(c & 0x80))
            break;
        if (l > INT32_MAX >> 7) {
            snprintf(why, why_size,
                     "track %u of the MIDI file has a delta time or length past 2^31, which overflows SDL_mixer's "
                     "Timidity player",
                     track);
            return false;
        }
        l <<= 7;
    }
    *value = l;
    return true;
}

// The channel an XG multi part SysEx event sets, as sysex() works it out:
// -1 for one that sets none.
int tim_xg_part(const uint8_t *s, uint64_t len)
{
    if (len < 8 || s[0] != 0x43 || s[2] != 0x4C)
        return -1;
    unsigned adhi = s[3], adlo = s[4], cd = s[5], dta = s[6];
    if ((!adhi && !adlo && cd == 0x7E && !dta) || (adhi == 2 && adlo == 1) || adhi != 8)
        return -1;
    switch (cd) {
    case 0x01: case 0x02: case 0x03: case 0x08: case 0x0B: case 0x0E:
    case 0x12: case 0x13: case 0x18: case 0x19:
        return static_cast<int>((adlo & 0x0F) | ((s[1] & 0x03) << 4));
    default:
        return -1;
    }
}

// read_midi_event: one event, or none for those it reads without adding.
tim_read_t tim_event(reader_t &r, tim_state_t &st, unsigned track, tim_event_t *ev, char *why, size_t why_size)
{
    int64_t delta;
    if (!tim_getvl(r, track, &delta, why, why_size))
        return TIM_REFUSED;
    st.at += delta;
    if (st.at > INT32_MAX) {
        snprintf(why, why_size,
                 "the delta times of track %u of the MIDI file add up past 2^31 ticks, which overflows SDL_mixer's "
                 "Timidity player",
                 track);
        return TIM_REFUSED;
    }
    *ev = tim_event_t{static_cast<int32_t>(st.at), static_cast<uint16_t>(track), TIM_OTHER, 0, 0, 0, 0};
    int me = get_byte(r);
    if (me < 0)
        return TIM_END; // the reader stops, and the mixer refuses the file
    if (me == 0xF0 || me == 0xF7) {
        int64_t len;
        if (!tim_getvl(r, track, &len, why, why_size))
            return TIM_REFUSED;
        if (static_cast<uint64_t>(len) > timidity_alloc_limit) {
            snprintf(why, why_size,
                     "track %u of the MIDI file has a SysEx event of %lld bytes, past the 2 MiB at which SDL_mixer's "
                     "Timidity player ends the program",
                     track, static_cast<long long>(len));
            return TIM_REFUSED;
        }
        uint8_t s[9] = {};
        if (!take_bytes(r, static_cast<uint64_t>(len), s, sizeof s) || len < 5)
            return TIM_NONE;
        if (s[0] == 0x7E && s[1] == 0x7F && s[2] == 0x09 && s[3] == 0x01)
            return TIM_NONE; // GM on
        if (s[0] == 0x7F && len == 7 && s[1] == 0x7F && s[2] == 0x04 && s[3] == 0x01)
            return TIM_EVENT; // master volume
        if (len >= 7 && s[0] == 0x41 && s[2] == 0x42 && s[3] == 0x12 && s[4] == 0x40 && s[6] == 0x15)
            st.drum_parts = true;
        if (len < 8)
            return TIM_NONE;
        if (s[0] == 0x43 && s[2] == 0x4C && !s[3] && !s[4] && s[5] == 0x7E && !s[6]) {
            st.xg = true;
            return TIM_NONE;
        }
        if ((s[0] == 0x43 && s[2] == 0x4C && s[3] == 2 && s[4] == 1 && s[5] == 0x20) ||
            (s[0] == 0x41 && s[2] == 0x42 && s[3] == 0x12 && s[4] == 0x40 && len >= 9 && s[5] == 1 && s[6] == 0x38))
            st.chorus_type = true;
        int part = tim_xg_part(s, static_cast<uint64_t>(len));
        if (part >= 16) {
            snprintf(why, why_size,
                     "track %u of the MIDI file has an XG SysEx event for part %d, past the 16 channels of SDL_mixer's "
                     "Timidity player",
                     track, part);
            return TIM_REFUSED;
        }
        if (part >= 0 && s[5] == 0x08)
            st.transposed[part] = true;
        return part >= 0 && s[5] != 0x08 ? TIM_EVENT : TIM_NONE;
    }
    if (me == 0xFF) {
        int type = get_byte(r);
        int64_t len;
        if (!tim_getvl(r, track, &len, why, why_size))
            return TIM_REFUSED;
        if (type > 0 && type < 16) {
            if (static_cast<uint64_t>(len) + 1 > timidity_alloc_limit) {
                snprintf(why, why_size,
                         "track %u of the MIDI file has a text event of %lld bytes, past the 2 MiB at which "
                         "SDL_mixer's Timidity player ends the program",
                         track, static_cast<long long>(len));
                return TIM_REFUSED;
            }
            take_bytes(r, static_cast<uint64_t>(len), nullptr, 0);
            return TIM_NONE;
        }
        if (type == 0x2F)
            return TIM_EOT; // its length is not read
        if (type == 0x51) {
            // Three bytes, whatever the length says, and no skip.
            uint8_t t[3] = {};
            get_bytes(r, t, 3);
            ev->kind = TIM_TEMPO;
            ev->tempo = uint32_t{t[0]} << 16 | uint32_t{t[1]} << 8 | t[2];
            return TIM_EVENT;
        }
        if (type == 0x21 && len == 1)
            get_byte(r);
        else
            r.pos += static_cast<uint64_t>(len);
        return TIM_NONE;
    }
    int a = me;
    if (a & 0x80) {
        st.status = (a >> 4) & 7;
        st.chan = a & 0x0F;
        a = get_byte(r) & 0x7F;
    } else if (st.status < 0) {
        // laststatus is static: what the file before this one left.
        snprintf(why, why_size,
                 "track %u of the MIDI file uses running status before any status byte, which SDL_mixer's Timidity "
                 "player takes from the file it read before",
                 track);
        return TIM_REFUSED;
    }
    ev->chan = static_cast<uint8_t>(st.chan);
    ev->a = static_cast<uint8_t>(a);
    switch (st.status) {
    case 0:
    case 2:
        get_byte(r);
        return TIM_EVENT;
    case 1:
        ev->b = static_cast<uint8_t>(get_byte(r) & 0x7F);
        ev->kind = TIM_NOTEON;
        return TIM_EVENT;
    case 6:
        ev->b = static_cast<uint8_t>(get_byte(r) & 0x7F);
        ev->kind = TIM_BEND;
        return TIM_EVENT;
    case 3: {
        uint8_t b = static_cast<uint8_t>(get_byte(r) & 0x7F);
        switch (a) {
        case 121:
            ev->kind = TIM_RESET;
            return TIM_EVENT;
        case 7: case 10: case 11: case 64: case 71: case 72: case 73: case 74:
        case 91: case 93: case 120: case 123: case 0:
            return TIM_EVENT;
        case 32:
            return st.xg ? TIM_EVENT : TIM_NONE;
        case 100: case 101: case 99: case 98:
            st.nrpn = a == 99 || a == 98;
            (a == 100 || a == 99 ? st.rpn_msb : st.rpn_lsb)[st.chan] = b;
            return TIM_NONE;
        case 6: {
            // Data entry: an event for NRPN 1/0x20 and 1/0x21, and for RPN
            // 0 (pitch-bend sensitivity) and 0x7F7F (its reset to 2).
            unsigned msb = st.rpn_msb[st.chan], lsb = st.rpn_lsb[st.chan];
            if (st.nrpn)
                return msb == 1 && (lsb == 0x20 || lsb == 0x21) ? TIM_EVENT : TIM_NONE;
            if ((msb << 8 | lsb) != 0 && (msb << 8 | lsb) != 0x7F7F)
                return TIM_NONE;
            ev->kind = TIM_SENS;
            ev->a = msb ? 2 : b;
            return TIM_EVENT;
        }
        default:
            return TIM_NONE;
        }
    }
    case 4:
        ev->kind = TIM_PROGRAM;
        return TIM_EVENT;
    default: // channel pressure, and system bytes it takes as a status
        return TIM_NONE;
    }
}

// groom_list's sums: the samples from the song's start to each event, in 32
// bits, and the float-to-int conversion of compute_sample_increment.
bool tim_groom(const std::vector<tim_event_t> &list, int32_t divisions, int rate, char *why, size_t why_size)
{
    int64_t increment = 0, correction = 0;
    auto compute = [&](uint32_t tempo) {
        double a = static_cast<double>(tempo) * rate * (65536.0 / 1000000.0) / divisions;
        if (!(a < 2147483648.0)) {
            snprintf(why, why_size,
                     "the MIDI file has a tempo of %u us a beat at %d ticks a beat, which overflows SDL_mixer's "
                     "Timidity player at %d Hz",
                     tempo, static_cast<int>(divisions), rate);
            return false;
        }
        int32_t v = static_cast<int32_t>(a);
        correction = v & 0xFFFF;
        increment = v >> 16;
        return true;
    };
    if (!compute(500000))
        return false;
    int64_t at = 0, st = 0, cum = 0;
    int counting = 2;
    for (const tim_event_t &e : list) {
        if (e.kind == TIM_TEMPO && !compute(e.tempo))
            return false;
        if (e.kind == TIM_NOTEON && counting)
            counting = 1;
        int64_t dt = e.time - at;
        if (dt && !counting) {
            int64_t todo = increment * dt;
            int64_t add = correction * dt;
            cum += add;
            bool over = todo > INT32_MAX || add > INT32_MAX || cum > INT32_MAX;
            if (cum & 0xFFFF0000) {
                todo += (cum >> 16) & 0xFFFF;
                cum &= 0xFFFF;
            }
            st += todo;
            if (over || todo > INT32_MAX || st > INT32_MAX) {
                snprintf(why, why_size,
                         "the MIDI file lasts past 2^31 samples at %d Hz (or has a gap between events that long), "
                         "which overflows SDL_mixer's Timidity player",
                         rate);
                return false;
            }
        } else if (counting == 1)
            counting = 0;
        at = e.time;
    }
    return true;
}

// playmidi.c's freq_table: each note's frequency in mHz.
constexpr int32_t tim_freq[128] = {
    8176, 8662, 9177, 9723, 10301, 10913, 11562, 12250, 12978, 13750, 14568, 15434, 16352, 17324, 18354, 19445,
    20602, 21827, 23125, 24500, 25957, 27500, 29135, 30868, 32703, 34648, 36708, 38891, 41203, 43654, 46249,
    48999, 51913, 55000, 58270, 61735, 65406, 69296, 73416, 77782, 82407, 87307, 92499, 97999, 103826, 110000,
    116541, 123471, 130813, 138591, 146832, 155563, 164814, 174614, 184997, 195998, 207652, 220000, 233082,
    246942, 261626, 277183, 293665, 311127, 329628, 349228, 369994, 391995, 415305, 440000, 466164, 493883,
    523251, 554365, 587330, 622254, 659255, 698456, 739989, 783991, 830609, 880000, 932328, 987767, 1046502,
    1108731, 1174659, 1244508, 1318510, 1396913, 1479978, 1567982, 1661219, 1760000, 1864655, 1975533, 2093005,
    2217461, 2349318, 2489016, 2637020, 2793826, 2959955, 3135963, 3322438, 3520000, 3729310, 3951066, 4186009,
    4434922, 4698636, 4978032, 5274041, 5587652, 5919911, 6271927, 6644875, 7040000, 7458620, 7902133, 8372018,
    8869844, 9397273, 9956063, 10548082, 11175303, 11839822, 12543854};

// The events as the player plays them: recompute_freq turns a bent note's
// frequency into an int (at each note, and for the channel's voices at each
// bend), and a bend of 89 semitones or more above a high note overflows it
// (the resampler then runs past the patch). A note started earlier on the
// channel is taken as still sounding; a transposed (XG) part, or any part
// once XG is on (its drum remaps), as playing the highest note; with a
// chorus type set, as its chorus voice may be (up to 63/128 higher).
bool tim_pitch(const tim_state_t &st, char *why, size_t why_size)
{
    int sens[16], bend[16], high[16];
    std::fill(std::begin(sens), std::end(sens), 2);
    std::fill(std::begin(bend), std::end(bend), 0x2000);
    std::fill(std::begin(high), std::end(high), -1);
    const double chorus = st.chorus_type ? 1.0 + 63.0 / 128 : 1.0;
    auto overflows = [&](int ch, int note) {
        int pb = bend[ch] - 0x2000;
        if (note < 0 || pb <= 0)
            return false;
        int32_t i = pb * sens[ch];
        double factor = std::pow(2.0, ((i >> 5) & 0xFF) / 3072.0) * std::pow(2.0, (i >> 13) / 12.0);
        if (factor * static_cast<double>(tim_freq[note]) * chorus < 2147483648.0)
            return false;
        snprintf(why, why_size,
                 "channel %d of the MIDI file bends note %d up %.1f semitones (pitch-bend sensitivity %d), past the "
                 "highest frequency SDL_mixer's Timidity player holds in an int",
                 ch + 1, note, i / 8192.0, sens[ch]);
        return true;
    };
    for (const tim_event_t &e : st.list) {
        int ch = e.chan;
        switch (e.kind) {
        case TIM_SENS:
            sens[ch] = e.a;
            break;
        case TIM_RESET:
            bend[ch] = 0x2000;
            break;
        case TIM_BEND:
            bend[ch] = e.a + e.b * 128;
            if (overflows(ch, high[ch]))
                return false;
            break;
        case TIM_NOTEON: {
            if (!e.b)
                break;
            int note = st.transposed[ch] || st.xg ? 127 : e.a;
            high[ch] = std::max(high[ch], note);
            if (overflows(ch, note))
                return false;
            break;
        }
        default:
            break;
        }
    }
    return true;
}

// --- Timidity's drum patches ---------------------------------------------------------

// A drum set's line of the configuration, as read_config_file keeps it.
struct tim_tone_t {
    std::string name;
    int note = -1;       // note=
    int strip_loop = -1; // keep=loop 0, strip=loop 1
};

// What Timidity_Init reads: the drum sets and the directories it searches
// (the most recent first, as add_to_pathlist puts them).
struct tim_config_t {
    std::map<int, std::vector<tim_tone_t>> drumsets;
    std::vector<std::string> paths{"/usr/local/lib/timidity", "/usr/local/share/timidity", "/usr/share/timidity",
                                   "/etc/timidity"};
    int depth = 0;
};

// open_file: the name as it is, then along the path list unless it is
// absolute; a failure other than "no such file" ends the search.
FILE *tim_open(const tim_config_t &cfg, const std::string &name, std::string *opened)
{
    if (name.empty())
        return nullptr;
    FILE *f = fopen(name.c_str(), "rb");
    if (f || errno != ENOENT || name[0] == '/') {
        *opened = name;
        return f;
    }
    for (const std::string &dir : cfg.paths) {
        std::string path = dir.empty() ? name : dir.back() == '/' ? dir + name : dir + "/" + name;
        f = fopen(path.c_str(), "rb");
        if (f || errno != ENOENT) {
            *opened = path;
            return f;
        }
    }
    return nullptr;
}

// read_config_file: -1 when the file cannot be opened, -2 where it stops at an
// error (what it read before stays), 0 when read to its end.
int tim_read_config(tim_config_t &cfg, const std::string &name)
{
    if (cfg.depth > 50)
        return -1;
    std::string opened;
    FILE *f = tim_open(cfg, name, &opened);
    if (!f)
        return -1;
    std::vector<tim_tone_t> *bank = nullptr;
    bool tone_bank = false; // lines for a tone bank: no drums
    char line[4096]; // PATH_MAX: longer lines come in pieces
    int result = 0;
    while (result == 0 && fgets(line, sizeof line, f)) {
        const char *sep = " \t\r\n\240";
        char *save = nullptr;
        char *w[11] = {};
        int words = 0;
        w[0] = strtok_r(line, sep, &save);
        if (!w[0] || *w[0] == '#')
            continue;
        while (w[words] && words < 10) {
            w[++words] = strtok_r(nullptr, sep, &save);
            if (w[words] && w[words][0] == '#')
                break;
        }
        if (!strcmp(w[0], "map"))
            continue;
        if (!strcmp(w[0], "dir")) {
            if (words < 2)
                result = -2;
            for (int i = 1; i < words; i++)
                cfg.paths.insert(cfg.paths.begin(), w[i]);
        } else if (!strcmp(w[0], "source")) {
            if (words < 2)
                result = -2;
            for (int i = 1; i < words; i++) {
                cfg.depth++;
                tim_read_config(cfg, w[i]);
                cfg.depth--;
            }
        } else if (!strcmp(w[0], "default")) {
            if (words != 2)
                result = -2;
        } else if (!strcmp(w[0], "drumset") || !strcmp(w[0], "bank")) {
            int i = words < 2 ? -1 : atoi(w[1]);
            if (i < 0 || i > 127) {
                result = -2;
            } else {
                tone_bank = w[0][0] == 'b';
                bank = tone_bank ? nullptr : &cfg.drumsets[i];
                if (bank)
                    bank->resize(128);
            }
        } else if (words >= 2 && *w[0] >= '0' && *w[0] <= '9') {
            int i = atoi(w[0]);
            if (i < 0 || i > 127) {
                result = -2;
                break;
            }
            if (!bank && !tone_bank) {
                result = -2;
                break;
            }
            tim_tone_t scratch;
            tim_tone_t &t = bank ? (*bank)[static_cast<size_t>(i)] : scratch;
            t = tim_tone_t{w[1], -1, -1};
            for (int j = 2; j < words && result == 0; j++) {
                char *cp = strchr(w[j], '=');
                if (!cp) {
                    result = -2;
                    break;
                }
                *cp++ = 0;
                bool digit = *cp >= '0' && *cp <= '9';
                int k = atoi(cp);
                if (!strcmp(w[j], "amp")) {
                    if (k < 0 || k > 800 || !digit)
                        result = -2;
                } else if (!strcmp(w[j], "note")) {
                    if (k < 0 || k > 127 || !digit)
                        result = -2;
                    else
                        t.note = k;
                } else if (!strcmp(w[j], "pan")) {
                    if (strcmp(cp, "center") && strcmp(cp, "left") && strcmp(cp, "right")) {
                        k = ((k + 100) * 100) / 157;
                        if (k < 0 || k > 127 || (k == 0 && *cp != '-' && !digit))
                            result = -2;
                    }
                } else if (!strcmp(w[j], "keep") || !strcmp(w[j], "strip")) {
                    bool keep = w[j][0] == 'k';
                    if (!strcmp(cp, "loop"))
                        t.strip_loop = keep ? 0 : 1;
                    else if (strcmp(cp, "env") && (keep || strcmp(cp, "tail")))
                        result = -2;
                } else
                    result = -2;
            }
        }
    }
    if (result == 0 && ferror(f))
        result = -2;
    fclose(f);
    return result;
}

enum tim_resample_t { TIM_RESAMPLE_FITS, TIM_RESAMPLE_PAST_INT, TIM_RESAMPLE_SHORT };

int32_t le32(const uint8_t *p)
{
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

// The samples of a drum patch as load_instrument reads them, and the length
// pre_resample gives each one it resamples for `note` at `rate`: its double
// turned into an int (past 2^31 that is undefined), and under three samples
// its count runs to -1 (a division by zero, or writes past its buffer).
// Only the headers and the zeros at each sample's end (which it trims) are
// read; a patch it would not load, or a sample it stops at, ends the walk.
tim_resample_t tim_patch(FILE *f, int note, bool strip_loop, int rate)
{
    uint8_t h[239];
    if (fseeko(f, 0, SEEK_END) != 0)
        return TIM_RESAMPLE_FITS;
    int64_t size = ftello(f);
    rewind(f);
    if (fread(h, 1, sizeof h, f) != sizeof h ||
        (memcmp(h, "GF1PATCH110\0ID#000002", 22) && memcmp(h, "GF1PATCH100\0ID#000002", 22)) || h[82] > 1 ||
        h[151] > 1)
        return TIM_RESAMPLE_FITS;
    bool sf2 = !memcmp(h + 93, "SF2EXT", 6);
    int layers = sf2 && h[152] ? h[152] : 1;
    if (layers > 19)
        return TIM_RESAMPLE_FITS; // past its table of layers
    int64_t pos = sizeof h;
    int stereo = 1;
    for (int layer = 0; layer < layers; layer++) {
        const uint8_t *l = !sf2 || !h[152] ? nullptr : layer < 9 ? h + 153 + layer * 4 : h + 199 + (layer - 9) * 4;
        int left = l ? l[2] : h[198], right = l ? l[3] : 0;
        if (right)
            stereo = 2;
        for (int side = 0; side < stereo; side++) {
            for (int i = 0; i < (side ? right : left); i++) {
                uint8_t s[96];
                if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 || fread(s, 1, sizeof s, f) != sizeof s)
                    return TIM_RESAMPLE_FITS;
                int32_t bytes = le32(s + 8);
                int64_t start = pos + 96;
                pos = start + bytes;
                if (bytes <= 0 || bytes / 2 > (1 << 20) || pos > size)
                    return TIM_RESAMPLE_FITS;
                unsigned modes = s[55];
                if (!note || (!strip_loop && (modes & 0x14)))
                    continue; // looped (reversed is looped too): not resampled
                bool wide = modes & 1;
                unsigned zero = modes & 2 ? (wide ? 0x8000 : 0x80) : 0;
                int64_t n = wide ? bytes / 2 : bytes;
                if (n < 1 || n >= int64_t{1} << 19)
                    return TIM_RESAMPLE_FITS;
                // The trim of zeros at the end, read back from the end.
                int64_t se = n;
                uint8_t buf[4096];
                while (se > 1) {
                    int64_t unit = wide ? 2 : 1;
                    int64_t take = std::min<int64_t>(se - 1, static_cast<int64_t>(sizeof buf) / unit);
                    if (fseeko(f, static_cast<off_t>(start + (se - take) * unit), SEEK_SET) != 0 ||
                        fread(buf, 1, static_cast<size_t>(take * unit), f) != static_cast<size_t>(take * unit))
                        return TIM_RESAMPLE_FITS;
                    int64_t k = take;
                    while (k > 0) {
                        unsigned v = wide ? (buf[2 * k - 2] | buf[2 * k - 1] << 8) : buf[k - 1];
                        if (v != zero)
                            break;
                        k--;
                    }
                    se -= take - k;
                    if (k > 0)
                        break;
                }
                double a = (static_cast<double>(static_cast<uint16_t>(s[20] | s[21] << 8)) * tim_freq[note]) /
                           (static_cast<double>(le32(s + 30)) * rate);
                if (a <= 0)
                    continue;
                double length = static_cast<double>(se << 12) / a;
                if (!(length < 2147483648.0))
                    return TIM_RESAMPLE_PAST_INT;
                if (length < 3 << 12)
                    return TIM_RESAMPLE_SHORT;
            }
        }
    }
    return TIM_RESAMPLE_FITS;
}

// The drum patches the song makes Timidity load, as groom_list marks them
// and fill_bank loads them: the drum channel's notes (channel 10, until an XG
// or GS SysEx may change its kit or notes, where the walk leans to playing),
// in the drum set its program names where the configuration has one, else
// set 0; a note the set does not map is taken from set 0. Each is checked
// as pre_resample resamples it for its drum's own note (or its note=).
bool tim_drums(const tim_state_t &st, int rate, char *why, size_t why_size)
{
    if (st.xg || st.drum_parts)
        return true;
    bool marked[128][128] = {};
    bool any = false;
    int set = 0;
    tim_config_t cfg;
    bool read = false;
    for (const tim_event_t &e : st.list) {
        if (e.chan != 9)
            continue;
        if (e.kind == TIM_PROGRAM || e.kind == TIM_NOTEON) {
            if (!read) {
                // Timidity_Init's order; a file that stops at an error
                // leaves what it read.
                const char *env = getenv("TIMIDITY_CFG");
                if ((!env || tim_read_config(cfg, env) < 0) && tim_read_config(cfg, "timidity.cfg") < 0 &&
                    tim_read_config(cfg, "/etc/timidity.cfg") < 0 &&
                    tim_read_config(cfg, "/etc/timidity/freepats.cfg") < 0)
                    return true; // no Timidity
                read = true;
            }
            if (e.kind == TIM_PROGRAM)
                set = cfg.drumsets.count(e.a) ? e.a : 0;
            else
                any = marked[set][e.a] = true;
        }
    }
    if (!any)
        return true;
    for (int b = 127; b >= 0; b--) {
        auto bank = cfg.drumsets.find(b);
        for (int key = 0; key < 128; key++) {
            if (!marked[b][key])
                continue;
            const tim_tone_t *t = bank == cfg.drumsets.end() ? nullptr : &bank->second[static_cast<size_t>(key)];
            if (!t || t->name.empty()) {
                if (b)
                    marked[0][key] = true;
                continue;
            }
            std::string path;
            FILE *f = tim_open(cfg, t->name, &path);
            if (!f)
                f = tim_open(cfg, t->name + ".pat", &path);
            if (!f)
                continue;
            tim_resample_t got = tim_patch(f, t->note != -1 ? t->note : key, t->strip_loop != 0, rate);
            fclose(f);
            if (got != TIM_RESAMPLE_FITS) {
                snprintf(why, why_size,
                         "the MIDI file plays drum key %d, whose Timidity patch `%s` SDL_mixer pre-resamples to %s "
                         "at %d Hz%s",
                         key, path.c_str(),
                         got == TIM_RESAMPLE_PAST_INT ? "a length past an int" : "under three samples", rate,
                         got == TIM_RESAMPLE_PAST_INT ? "" : ", which overruns its buffer");
                return false;
            }
        }
    }
    return true;
}

bool timidity_check(reader_t &r, int rate, char *why, size_t why_size)
{
    if (r.size > INT32_MAX)
        return fail(why, why_size, "the MIDI file is over 2 GiB, past SDL_mixer's Timidity player's offsets");
    uint8_t head[8];
    if (!get_bytes(r, head, 8))
        return true; // "Not a MIDI file!"
    if (memcmp(head, "RIFF", 4) == 0)
        return fail(why, why_size,
                    "the MIDI file is RIFF-wrapped, and SDL_mixer's Timidity player overflows a buffer on those");
    int32_t len = static_cast<int32_t>(be32(head + 4));
    if (memcmp(head, "MThd", 4) != 0 || len < 6)
        return true;
    uint8_t h[6];
    if (!get_bytes(r, h, 6))
        return fail(why, why_size, "the MIDI file ends inside its header");
    int16_t format = static_cast<int16_t>(h[0] << 8 | h[1]);
    int16_t tracks = static_cast<int16_t>(h[2] << 8 | h[3]);
    int16_t div = static_cast<int16_t>(h[4] << 8 | h[5]);
    int32_t divisions = div < 0 ? -(div / 256) * (div & 0xFF) : div;
    r.pos += static_cast<uint64_t>(len - 6);
    if (format < 0 || format > 2)
        return true;
    if (divisions == 0)
        return fail(why, why_size, "the MIDI file has a time division of 0, which SDL_mixer's Timidity player divides by");
    tim_state_t st;
    unsigned count = format == 0 ? 1 : tracks < 0 ? 0 : static_cast<unsigned>(tracks);
    for (unsigned t = 1; t <= count; t++) {
        st.at = format == 2 ? st.last_time : 0;
        uint8_t th[8];
        if (!get_bytes(r, th, 8) || memcmp(th, "MTrk", 4) != 0)
            return true; // the reader stops there
        int64_t next = static_cast<int64_t>(r.pos) + static_cast<int32_t>(be32(th + 4));
        if (next > INT32_MAX) {
            snprintf(why, why_size,
                     "track %u of the MIDI file has a length that runs past 2 GiB, which overflows SDL_mixer's "
                     "Timidity player",
                     t);
            return false;
        }
        for (;;) {
            tim_event_t ev;
            tim_read_t got = tim_event(r, st, t, &ev, why, why_size);
            if (got == TIM_REFUSED)
                return false;
            if (got == TIM_END)
                return true;
            if (got == TIM_EOT) {
                if (static_cast<int64_t>(r.pos) < next)
                    r.pos = static_cast<uint64_t>(next);
                break;
            }
            if (got == TIM_NONE)
                continue;
            if (++st.events > timidity_events) {
                snprintf(why, why_size,
                         "the MIDI file has over %llu events, past the 2 MiB at which SDL_mixer's Timidity player "
                         "ends the program",
                         static_cast<unsigned long long>(timidity_events - 1));
                return false;
            }
            st.last_time = ev.time;
            st.list.push_back(ev);
        }
    }
    if (format == 1)
        // Each track's events go in before the earlier tracks' of the same
        // time.
        std::stable_sort(st.list.begin(), st.list.end(), [](const tim_event_t &x, const tim_event_t &y) {
            return x.time != y.time ? x.time < y.time : x.track > y.track;
        });
    return tim_groom(st.list, divisions, rate, why, why_size) && tim_pitch(st, why, why_size) &&
           tim_drums(st, rate, why, why_size);
}

// --- FluidSynth ----------------------------------------------------------------------

// The parser's reader: a data byte where a status byte belongs is pushed
// back and read again as the first byte of the running status's event.
struct fs_reader_t {
    reader_t &r;
    int pushed = -1;

    int get()
    {
        int c = pushed;
        pushed = -1;
        return c >= 0 ? c : get_byte(r);
    }
};

// fluid_midi_file_read_varlen: at most four bytes.
bool fs_varlen(fs_reader_t &in, uint32_t *value)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int c = in.get();
        if (c < 0)
            return false;
        v = v << 7 | (c & 0x7F);
        if (!(c & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

// FluidSynth drops a file it cannot parse, and the music then plays as
// silence.
bool fs_drops(char *why, size_t why_size, unsigned track, const char *what)
{
    snprintf(why, why_size, "track %u of the MIDI file %s, and FluidSynth drops the file", track, what);
    return false;
}

bool fluidsynth_check(reader_t &r, char *why, size_t why_size)
{
    uint8_t h[14];
    if (!get_bytes(r, h, 14) || memcmp(h, "MThd", 4) != 0 || h[7] != 6 || static_cast<int8_t>(h[9]) > 2) {
        if (memcmp(h, "RIFF", 4) == 0)
            return fail(why, why_size, "the MIDI file is RIFF-wrapped, which FluidSynth does not read");
        return fail(why, why_size, "the MIDI file has no MIDI header that FluidSynth reads");
    }
    if (h[12] & 0x80)
        return fail(why, why_size, "the MIDI file counts its time in SMPTE frames, which FluidSynth does not play");
    // Its header bytes are plain (signed) chars, and the count an int.
    const int32_t tracks = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int8_t>(h[11])) +
                                                (static_cast<uint32_t>(static_cast<int8_t>(h[10])) << 16));
    if (tracks <= 0)
        return fail(why, why_size, "the MIDI file has no track that FluidSynth reads, and it plays as silence");
    fs_reader_t in{r};
    int running = -1; // every status byte, meta and SysEx too
    int32_t empty = 0;
    for (int32_t t = 1; t <= tracks; t++) {
        const unsigned n = static_cast<unsigned>(t);
        uint8_t th[8];
        if (!get_bytes(r, th, 8))
            return fs_drops(why, why_size, n, "is missing");
        if (memcmp(th, "MTrk", 4) != 0)
            return fs_drops(why, why_size, n, "is not a track chunk");
        // Its length is an int: one of 0 or past 2^31 leaves the track empty,
        // and the next header is read from where its data starts.
        const int32_t length = static_cast<int32_t>(be32(th + 4));
        const uint64_t start = r.pos;
        if (length <= 0) {
            empty++;
            continue;
        }
        int64_t ticks = 0;
        bool eot = false;
        while (!eot && r.pos - start < static_cast<uint64_t>(length)) {
            uint32_t delta;
            if (!fs_varlen(in, &delta))
                return fs_drops(why, why_size, n, "has a delta time cut short or of more than four bytes");
            ticks += delta;
            if (ticks > INT32_MAX) {
                snprintf(why, why_size,
                         "the delta times of track %u of the MIDI file add up past 2^31 ticks, which overflows "
                         "FluidSynth's player",
                         n);
                return false;
            }
            int status = in.get();
            if (status < 0)
                return fs_drops(why, why_size, n, "ends inside an event");
            if (status < 0x80) {
                if (running < 0)
                    return fs_drops(why, why_size, n, "has running status without a status byte before");
                in.pushed = status;
                status = running;
            } else
                running = status;
            uint32_t len;
            if (status == 0xF0) {
                if (!fs_varlen(in, &len) || !take_bytes(r, len, nullptr, 0))
                    return fs_drops(why, why_size, n, "has a SysEx event cut short");
            } else if (status == 0xFF) {
                int type = in.get();
                uint8_t data[3] = {};
                if (type < 0 || !fs_varlen(in, &len) || !take_bytes(r, len, data, sizeof data))
                    return fs_drops(why, why_size, n, "has a meta event cut short");
                const unsigned need = type == 0x2F ? 0 : type == 0x51 ? 3 : type == 0x58 ? 4 : type == 0x59 ? 2
                                      : type == 0x54 ? 5 : len;
                if (len != need) {
                    snprintf(why, why_size,
                             "track %u of the MIDI file has a meta event 0x%02X of length %u, not %u, and FluidSynth "
                             "drops the file",
                             n, static_cast<unsigned>(type), len, need);
                    return false;
                }
                if (type == 0x2F)
                    eot = true;
                if (type == 0x51 && !data[0] && !data[1] && !data[2]) {
                    snprintf(why, why_size,
                             "track %u of the MIDI file sets a tempo of 0, which overflows FluidSynth's player", n);
                    return false;
                }
            } else if (status >= 0xF0) {
                snprintf(why, why_size,
                         "track %u of the MIDI file has a status byte 0x%02X, and FluidSynth drops the file", n,
                         static_cast<unsigned>(status));
                return false;
            } else {
                unsigned count = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
                for (unsigned i = 0; i < count; i++)
                    if (in.get() < 0)
                        return fs_drops(why, why_size, n, "ends inside an event");
            }
        }
        // The rest of a track ended early is skipped, to an int offset; a
        // last event that ran past its end is not undone.
        if (r.pos < start + static_cast<uint64_t>(length)) {
            if (start + static_cast<uint64_t>(length) > INT32_MAX)
                return fs_drops(why, why_size, n, "has a length that runs past 2 GiB");
            r.pos = start + static_cast<uint64_t>(length);
        }
    }
    if (empty == tracks)
        return fail(why, why_size,
                    "every track of the MIDI file has a length of 0 or past 2^31, which FluidSynth reads as an empty "
                    "track, and it plays as silence");
    return true;
}

} // namespace

midi_player_t midi_player()
{
    midi_player_t player = MIDI_PLAYER_NONE;
    for (int i = 0, n = Mix_GetNumMusicDecoders(); i < n; i++) {
        const char *name = Mix_GetMusicDecoder(i);
        if (!name)
            continue;
        // The mixer loads MIDI through FluidSynth whenever it opened it.
        if (strcmp(name, "FLUIDSYNTH") == 0)
            return MIDI_PLAYER_FLUIDSYNTH;
        if (strcmp(name, "TIMIDITY") == 0)
            player = MIDI_PLAYER_TIMIDITY;
    }
    return player;
}

bool midi_check(FILE *f, uint64_t size, midi_player_t player, int rate, char *why, size_t why_size)
{
    reader_t r{f, size, 0, UINT64_MAX};
    switch (player) {
    case MIDI_PLAYER_TIMIDITY:
        return timidity_check(r, rate, why, why_size);
    case MIDI_PLAYER_FLUIDSYNTH:
        return fluidsynth_check(r, why, why_size);
    default:
        return true;
    }
}
