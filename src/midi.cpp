// MIDI files walked as SDL_mixer's MIDI player reads and plays them: its
// Timidity (readmidi.c's reader and grooming, instrum.c's loader and
// playmidi.c's player with the configuration's patches) or FluidSynth's
// parser (fluid_midi.c).
#include "midi.h"

#include <SDL_mixer.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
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

// --- Timidity: the reader -------------------------------------------------------------

// safe_malloc ends the program (exit 10) past this many bytes.
constexpr uint64_t timidity_alloc_limit = uint64_t{1} << 21;
// groom_list allocates 8 bytes an event plus one: the reader's count, its
// first do-nothing event included, may reach this.
constexpr uint64_t timidity_events = timidity_alloc_limit / 8 - 1;

// The events the walk follows (the reader's ME_ types); the rest are kept
// as TIM_OTHER for their times.
enum tim_kind_t : uint8_t {
    TIM_OTHER,
    TIM_NOTEON,
    TIM_NOTEOFF,
    TIM_TEMPO,
    TIM_BEND,
    TIM_SENS,
    TIM_RESET,
    TIM_PROGRAM,
    TIM_TONE_KIT,  // bank select MSB under XG: drum kit or melodic
    TIM_TONE_BANK, // bank select
    TIM_ATTACK,    // controller 73
    TIM_RELEASE,   // controller 72
    TIM_SOUNDS_OFF,
};

struct tim_event_t {
    int32_t time;   // in ticks
    int32_t sample; // in samples from the start, as groom_list counts them
    uint16_t track;
    uint8_t kind;
    uint8_t chan, a, b;
    uint32_t tempo;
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
    bool xg = false; // XG System On, as far as the reader has come
    // channel[].kit and .transpose as the reader leaves them: drums on
    // channel 10 until a GS SysEx sets a part's kit, XG part transposes.
    int kit[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 0, 0, 0, 0};
    int8_t transpose[16] = {};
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

// sysex(): the event a SysEx makes, and what it sets in the reader's state
// (XG on, a GS part's drum kit, an XG part's transposition).
tim_read_t tim_sysex(const uint8_t *s, uint64_t len, tim_state_t &st, unsigned track, tim_event_t *ev, char *why,
                     size_t why_size)
{
    if (s[0] == 0x7E && s[1] == 0x7F && s[2] == 0x09 && s[3] == 0x01)
        return TIM_NONE; // GM on
    if (s[0] == 0x7F && len == 7 && s[1] == 0x7F && s[2] == 0x04 && s[3] == 0x01)
        return TIM_EVENT; // master volume
    if (len < 8)
        return TIM_NONE;
    if (s[0] == 0x43 && s[2] == 0x4C) {
        if (!s[3] && !s[4] && s[5] == 0x7E && !s[6]) {
            st.xg = true;
            return TIM_NONE;
        }
        int part = tim_xg_part(s, len);
        if (part >= 16) {
            snprintf(why, why_size,
                     "track %u of the MIDI file has an XG SysEx event for part %d, past the 16 channels of SDL_mixer's "
                     "Timidity player",
                     track, part);
            return TIM_REFUSED;
        }
        if (part < 0)
            return TIM_NONE;
        ev->chan = static_cast<uint8_t>(part);
        ev->a = s[6] & 0x7F;
        switch (s[5]) {
        case 0x01:
            ev->kind = TIM_TONE_KIT;
            break;
        case 0x02:
            ev->kind = TIM_TONE_BANK;
            break;
        case 0x03:
            ev->kind = TIM_PROGRAM;
            break;
        case 0x08:
            st.transpose[part] = static_cast<int8_t>(s[6] - 64);
            return TIM_NONE;
        default:
            break;
        }
        return TIM_EVENT;
    }
    // A GS part's drum kit (its part number runs 10, 1 to 9, 11 to 16).
    if (len >= 9 && s[0] == 0x41 && s[2] == 0x42 && s[3] == 0x12 && s[4] == 0x40 && s[6] == 0x15 &&
        (s[5] & 0xF0) == 0x10) {
        int c = s[5] & 0x0F;
        st.kit[!c ? 9 : c < 10 ? c - 1 : c] = s[7];
    }
    return TIM_NONE;
}

// The other controllers the reader makes an event of.
struct tim_control_t {
    uint8_t controller, kind;
};
constexpr tim_control_t tim_controls[] = {
    {7, TIM_OTHER},       {10, TIM_OTHER},  {11, TIM_OTHER},  {64, TIM_OTHER},        {71, TIM_OTHER},
    {72, TIM_RELEASE},    {73, TIM_ATTACK}, {74, TIM_OTHER},  {91, TIM_OTHER},        {93, TIM_OTHER},
    {120, TIM_SOUNDS_OFF}, {121, TIM_RESET}, {123, TIM_OTHER},
};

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
    *ev = tim_event_t{static_cast<int32_t>(st.at), 0, static_cast<uint16_t>(track), TIM_OTHER, 0, 0, 0, 0};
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
        return tim_sysex(s, static_cast<uint64_t>(len), st, track, ev, why, why_size);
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
    case 1:
        ev->b = static_cast<uint8_t>(get_byte(r) & 0x7F);
        ev->kind = st.status ? TIM_NOTEON : TIM_NOTEOFF;
        return TIM_EVENT;
    case 2:
        get_byte(r);
        return TIM_EVENT;
    case 6:
        ev->b = static_cast<uint8_t>(get_byte(r) & 0x7F);
        ev->kind = TIM_BEND;
        return TIM_EVENT;
    case 3: {
        // A controller's event holds its value.
        uint8_t b = static_cast<uint8_t>(get_byte(r) & 0x7F);
        ev->a = b;
        switch (a) {
        case 0:
            ev->kind = st.xg ? TIM_TONE_KIT : TIM_TONE_BANK;
            return TIM_EVENT;
        case 32:
            ev->kind = TIM_TONE_BANK;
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
            for (const tim_control_t &c : tim_controls)
                if (c.controller == a) {
                    ev->kind = c.kind;
                    return TIM_EVENT;
                }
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

// --- Timidity: its configuration and patches ------------------------------------------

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

constexpr int tim_banks = 130;    // MAXBANK: 0 to 127, and the XG SFX ones
constexpr int tim_sfx_bank = 129; // SFXBANK, a tone bank no configuration defines

// A line of a tone bank or drum set, as read_config_file keeps it.
struct tim_tone_t {
    std::string name;
    int note = -1;       // note=
    int strip_loop = -1; // keep=loop 0, strip=loop 1
};

// What Timidity_Init reads: the tone banks and drum sets, the default
// instrument, and the directories it searches (the most recent first, as
// add_to_pathlist puts them).
struct tim_config_t {
    // [0] tone banks, [1] drum sets: 128 tones each where the configuration
    // has the bank; bank 0 of each is always there.
    std::vector<tim_tone_t> banks[2][tim_banks];
    std::string default_name;
    std::vector<std::string> paths{"/usr/local/lib/timidity", "/usr/local/share/timidity", "/usr/share/timidity",
                                   "/etc/timidity"};
    int depth = 0;

    tim_config_t()
    {
        banks[0][0].resize(128);
        banks[1][0].resize(128);
    }
    bool has(int drums, int bank) const { return bank >= 0 && bank < tim_banks && !banks[drums][bank].empty(); }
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
            else
                cfg.default_name = std::string(w[1]).substr(0, 255);
        } else if (!strcmp(w[0], "drumset") || !strcmp(w[0], "bank")) {
            int i = words < 2 ? -1 : atoi(w[1]);
            if (i < 0 || i > 127) {
                result = -2;
            } else {
                bank = &cfg.banks[w[0][0] == 'd'][i];
                bank->resize(128);
            }
        } else if (words >= 2 && *w[0] >= '0' && *w[0] <= '9') {
            int i = atoi(w[0]);
            if (i < 0 || i > 127 || !bank) {
                result = -2;
                break;
            }
            tim_tone_t &t = (*bank)[static_cast<size_t>(i)];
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

// Timidity_Init's order; a file that stops at an error leaves what it read.
// False where it finds none: then there is no Timidity.
bool tim_read_configs(tim_config_t &cfg)
{
    const char *env = getenv("TIMIDITY_CFG");
    return (env && tim_read_config(cfg, env) >= 0) || tim_read_config(cfg, "timidity.cfg") >= 0 ||
           tim_read_config(cfg, "/etc/timidity.cfg") >= 0 || tim_read_config(cfg, "/etc/timidity/freepats.cfg") >= 0;
}

// The bend factor recompute_freq works out for a bend up of `pb` at
// sensitivity `sens`: bend_fine * bend_coarse.
double tim_bend_factor(int pb, int sens)
{
    int32_t i = pb * sens;
    return std::pow(2.0, ((i >> 5) & 0xFF) / 3072.0) * std::pow(2.0, (i >> 13) / 12.0);
}

enum tim_resample_t { TIM_RESAMPLE_FITS, TIM_RESAMPLE_PAST_INT, TIM_RESAMPLE_SHORT };

int32_t le32(const uint8_t *p)
{
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

// An int32 as the library's arithmetic leaves it on x86.
int32_t wrap32(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// What the player uses of a sample as the loader leaves it.
struct tim_sample_t {
    int32_t root_freq;
    uint16_t rate;    // its sample rate, 0 once pre-resampled (its frequency is then never worked out)
    bool looping;     // resampled round its loop (back and forth where `pingpong`)
    bool pingpong;
    int32_t loop_start, loop_end; // in 1/4096 samples
    int32_t last;     // the last whole sample of its buffer
    double vibrato;   // the most its vibrato raises the pitch by
    uint8_t env[3];   // the envelope rate bytes of its attack, decay and release
};

// A velocity layer: its range and left samples.
struct tim_layer_t {
    int lo, hi;
    std::vector<tim_sample_t> samples;
};

struct tim_instrument_t {
    bool loaded = false;
    int note_to_use = 0; // its samples' fixed note (0: the note played)
    tim_resample_t resample = TIM_RESAMPLE_FITS; // pre_resample's first fault on it
    std::string path;
    std::vector<tim_layer_t> layers;
};

// The zeros the loader trims off a sample's end (off its start where it
// reverses the sample), at most n - 1: read from the file, `zero` the raw
// value that comes out as 0.
int64_t tim_zeros(FILE *f, int64_t start, int64_t n, bool wide, unsigned zero, bool from_start)
{
    const int64_t unit = wide ? 2 : 1;
    uint8_t buf[4096];
    int64_t zeros = 0;
    while (zeros < n - 1) {
        int64_t take = std::min<int64_t>(n - 1 - zeros, static_cast<int64_t>(sizeof buf) / unit);
        int64_t first = from_start ? zeros : n - zeros - take;
        if (fseeko(f, static_cast<off_t>(start + first * unit), SEEK_SET) != 0 ||
            fread(buf, 1, static_cast<size_t>(take * unit), f) != static_cast<size_t>(take * unit))
            return zeros;
        for (int64_t k = 0; k < take; k++) {
            int64_t i = from_start ? k : take - 1 - k;
            unsigned v = wide ? (buf[2 * i] | buf[2 * i + 1] << 8) : buf[i];
            if (v != zero)
                return zeros;
            zeros++;
        }
    }
    return zeros;
}

// load_instrument: the patch's layers and samples as the player picks them,
// and pre_resample's length for each sample it resamples for `note_to_use`
// at `rate`: its double turned into an int (past 2^31 that is undefined),
// and under three samples its count runs to -1 (a division by zero, or
// writes past its buffer). Only the headers and the zeros the loader trims
// off a resampled sample are read. A patch it would not load is not loaded;
// one whose samples this does not follow (a length past 2^19) is taken as
// loaded with the samples read so far.
void tim_load(FILE *f, int note_to_use, int strip_loop, int rate, tim_instrument_t &ins)
{
    const unsigned looping = 4, reverse = 16, loop_modes = 2 | looping | 8 | reverse | 32;
    ins.note_to_use = note_to_use < 0 ? 0 : note_to_use;
    uint8_t h[239];
    if (fseeko(f, 0, SEEK_END) != 0)
        return;
    int64_t size = ftello(f);
    rewind(f);
    if (fread(h, 1, sizeof h, f) != sizeof h ||
        (memcmp(h, "GF1PATCH110\0ID#000002", 22) && memcmp(h, "GF1PATCH100\0ID#000002", 22)) || h[82] > 1 ||
        h[151] > 1)
        return;
    bool sf2 = !memcmp(h + 93, "SF2EXT", 6);
    int layers = sf2 && h[152] ? h[152] : 1;
    if (layers > 19)
        return; // past its table of layers
    int64_t pos = sizeof h;
    int stereo = 1;
    for (int layer = 0; layer < layers; layer++) {
        const uint8_t *l = !sf2 || !h[152] ? nullptr : layer < 9 ? h + 153 + layer * 4 : h + 199 + (layer - 9) * 4;
        int left = l ? l[2] : h[198], right = l ? l[3] : 0;
        ins.layers.push_back(tim_layer_t{l ? l[0] : 0, l ? l[1] : 127, {}});
        if (right)
            stereo = 2;
        for (int side = 0; side < stereo; side++) {
            for (int i = 0; i < (side ? right : left); i++) {
                uint8_t s[96];
                if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 || fread(s, 1, sizeof s, f) != sizeof s)
                    return;
                int32_t bytes = le32(s + 8);
                int64_t start = pos + 96;
                pos = start + bytes;
                if (bytes <= 0 || bytes / 2 > (1 << 20) || pos > size)
                    return;
                unsigned modes = s[55];
                if (modes & looping)
                    modes |= 32;
                if (strip_loop == 1 && (modes & loop_modes))
                    modes &= ~loop_modes & 0xFF;
                const bool wide = modes & 1;
                const int64_t n = wide ? bytes / 2 : bytes;
                if (n >= int64_t{1} << 19) {
                    ins.loaded = true;
                    return;
                }
                const uint16_t sample_rate = static_cast<uint16_t>(s[20] | s[21] << 8);
                // The loop points in bytes of the 16-bit copy, reversed with
                // the data, then in samples.
                const int32_t dl = wide ? bytes : wrap32(int64_t{bytes} * 2);
                int32_t ls = wide ? le32(s + 12) : wrap32(int64_t{le32(s + 12)} * 2);
                int32_t le = wide ? le32(s + 16) : wrap32(int64_t{le32(s + 16)} * 2);
                const bool reversed = modes & reverse;
                if (reversed) {
                    int32_t t = ls;
                    ls = wrap32(int64_t{dl} - le);
                    le = wrap32(int64_t{dl} - t);
                    modes = (modes & ~reverse) | looping;
                }
                ls /= 2;
                le /= 2;
                // The zeros at the end are trimmed off the length and the
                // loop: read where they count.
                int64_t se = n;
                if (ins.note_to_use || (modes & looping)) {
                    unsigned zero = modes & 2 ? (wide ? 0x8000 : 0x80) : 0;
                    se -= tim_zeros(f, start, n, wide, zero, reversed);
                }
                if (le > se)
                    le = static_cast<int32_t>(se);
                if (ls >= le)
                    modes &= ~looping;
                bool resampled = false;
                const double a = (static_cast<double>(sample_rate) * tim_freq[ins.note_to_use]) /
                                 (static_cast<double>(le32(s + 30)) * rate);
                if (ins.note_to_use && !(modes & looping) && !(a <= 0)) {
                    double length = static_cast<double>(se << 12) / a;
                    tim_resample_t got = !(length < 2147483648.0) ? TIM_RESAMPLE_PAST_INT
                                         : length < 3 << 12       ? TIM_RESAMPLE_SHORT
                                                                  : TIM_RESAMPLE_FITS;
                    if (got != TIM_RESAMPLE_FITS && ins.resample == TIM_RESAMPLE_FITS)
                        ins.resample = got;
                    // Past an int, x86 makes the length negative and the
                    // sample stays as it was.
                    resampled = got != TIM_RESAMPLE_PAST_INT;
                }
                if (side)
                    continue;
                // The fractions of the loop points go in below the samples;
                // vibrato (rate and depth set) bends by up to its depth.
                const uint8_t fractions = s[7];
                const double vibrato = s[53] && s[54] ? tim_bend_factor(s[54] << 7, 1) : 1.0;
                ins.layers.back().samples.push_back(tim_sample_t{
                    le32(s + 30), resampled ? uint16_t{0} : sample_rate, (modes & looping) != 0, (modes & 8) != 0,
                    wrap32(int64_t{ls} * 4096) | (fractions & 0x0F) << 8,
                    wrap32(int64_t{le} * 4096) | ((fractions >> 4) & 0x0F) << 8,
                    static_cast<int32_t>(wide ? n - 1 : n), vibrato, {s[37], s[39], s[40]}});
            }
        }
    }
    ins.loaded = true;
}

// --- Timidity: the song as groom_list leaves it ---------------------------------------

// groom_list's sums: the samples from the song's start to each event, in 32
// bits, and the float-to-int conversion of compute_sample_increment. Each
// event gets its time in samples.
bool tim_times(std::vector<tim_event_t> &list, int32_t divisions, int rate, char *why, size_t why_size)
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
    for (tim_event_t &e : list) {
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
        e.sample = static_cast<int32_t>(st);
    }
    return true;
}

// The XG drum remaps of tables.c's xmap that a lookup can reach: its first
// row for each kit, bank and note (the player reads its columns as kit,
// bank, new bank, note, new note).
struct tim_xmap_t {
    uint8_t kit, bank, new_bank, note, new_note;
};
constexpr tim_xmap_t tim_xmap[] = {
    {126, 0, 36, 121, 36},  {126, 1, 36, 122, 36},  {127, 0, 25, 40, 38},   {127, 0, 29, 0, 25},
    {127, 8, 25, 40, 38},   {127, 8, 29, 8, 25},    {127, 16, 25, 40, 38},  {127, 16, 29, 16, 25},
    {127, 24, 25, 40, 38},  {127, 24, 28, 24, 100}, {127, 24, 78, 0, 17},   {127, 25, 25, 40, 38},
    {127, 25, 28, 25, 100}, {127, 25, 78, 0, 17},   {127, 32, 25, 40, 38},  {127, 32, 29, 32, 25},
    {127, 40, 25, 40, 38},  {127, 40, 39, 0, 39},
};

// xremap_percussion and xremap: the drum set and note a kit's note plays
// under XG, where the new set is there (and, as the player asks, `loaded`
// says its tone is loaded).
template <typename loaded_t>
void tim_xremap(const tim_config_t &cfg, int kit, int *bank, int *note, loaded_t loaded)
{
    for (const tim_xmap_t &x : tim_xmap) {
        if (x.kit != kit || x.bank != *bank || x.note != *note)
            continue;
        if ((x.new_bank == *bank && x.new_note == *note) || !cfg.has(1, x.new_bank) || !loaded(x.new_bank, x.new_note))
            return;
        *bank = x.new_bank;
        *note = x.new_note;
        return;
    }
}

size_t tim_tone(int drums, int bank, int tone)
{
    return (static_cast<size_t>(drums) * tim_banks + static_cast<size_t>(bank)) * 128 + static_cast<size_t>(tone);
}

// The song as the player gets it.
struct tim_song_t {
    std::vector<tim_event_t> events; // those groom_list keeps, with its new values
    int32_t end = 0;                 // the time of its end of track: nothing mixes after it
    int variation[16] = {};          // channel[].variationbank: its last XG variation bank
    bool special = false;            // the configuration's default instrument plays every melodic note
    std::vector<uint8_t> marked = std::vector<uint8_t>(2 * tim_banks * 128); // tones marked to load
    std::vector<uint8_t> key = std::vector<uint8_t>(2 * tim_banks * 128);    // the file's key that marked it
};

void tim_mark(tim_song_t &song, size_t tone, int key)
{
    if (!song.marked[tone]) {
        song.marked[tone] = 1;
        song.key[tone] = static_cast<uint8_t>(key);
    }
}

// groom_list: which events stay, with the drum sets and banks it puts in
// their place, and the tones it marks to load, following each channel's
// kit, drum set, bank and program from the kits the reader leaves.
bool tim_groom(const tim_state_t &st, const tim_config_t &cfg, tim_song_t &song, char *why, size_t why_size)
{
    int bank[16] = {}, banktype[16] = {}, set[16] = {}, kit[16], program[16];
    std::copy(std::begin(st.kit), std::end(st.kit), kit);
    std::fill(std::begin(program), std::end(program), song.special ? -1 : 0);
    auto defined = [](int, int) { return true; };
    for (tim_event_t e : st.list) {
        const int ch = e.chan;
        bool skip = false;
        switch (e.kind) {
        case TIM_TEMPO:
            skip = true;
            break;
        case TIM_PROGRAM:
            if (kit[ch]) {
                if (kit[ch] == 126) {
                    skip = true; // no configuration has the SFX drum sets
                    break;
                }
                if (!cfg.has(1, e.a))
                    e.a = 0;
                skip = set[ch] == e.a;
                set[ch] = e.a;
            } else {
                skip = program[ch] == -1 || program[ch] == e.a;
                if (!skip)
                    program[ch] = e.a;
            }
            break;
        case TIM_NOTEON:
            if (kit[ch]) {
                int dset = set[ch], dnote = e.a;
                if (st.xg)
                    tim_xremap(cfg, kit[ch], &dset, &dnote, defined);
                tim_mark(song, tim_tone(1, dset, dnote), e.a);
            } else if (program[ch] >= 0) {
                int b = banktype[ch] ? tim_sfx_bank : bank[ch];
                if (st.xg && b == tim_sfx_bank && cfg.has(0, 120))
                    b = 120;
                if (!cfg.has(0, b)) {
                    snprintf(why, why_size,
                             "channel %d of the MIDI file plays XG's SFX bank without XG on, which SDL_mixer's "
                             "Timidity player reads through a null pointer",
                             ch + 1);
                    return false;
                }
                tim_mark(song, tim_tone(0, b, program[ch]), program[ch]);
            }
            break;
        case TIM_TONE_KIT:
            if (!e.a || e.a == 127) {
                skip = kit[ch] == e.a;
                kit[ch] = e.a;
            } else if (e.a != 64 || kit[ch] || !cfg.has(0, 120)) {
                skip = true; // 126 too: no configuration has the SFX drum sets
            } else {
                skip = banktype[ch] == 64;
                banktype[ch] = 64;
            }
            break;
        case TIM_TONE_BANK:
            if (kit[ch]) {
                skip = true;
                break;
            }
            if (st.xg && e.a > 0 && e.a < 48) {
                song.variation[ch] = e.a;
                e.a = 0;
            } else if (!cfg.has(0, e.a)) {
                e.a = 0;
            }
            skip = bank[ch] == e.a;
            bank[ch] = e.a;
            break;
        default:
            break;
        }
        if (!skip)
            song.events.push_back(e);
        song.end = e.sample;
    }
    return true;
}

// --- Timidity: the song played ---------------------------------------------------------

// The song with the patches that SDL_mixer's Timidity loads for it.
struct tim_walk_t {
    const tim_state_t &st;
    const tim_config_t &cfg;
    tim_song_t &song;
    int rate;
    std::map<size_t, tim_instrument_t> instruments; // by tone, the default one at SIZE_MAX

    // The tone's patch as fill_bank (or, for the default one,
    // set_default_instrument) loads it, read once.
    tim_instrument_t &instrument(size_t tone)
    {
        auto [it, fresh] = instruments.try_emplace(tone);
        if (!fresh)
            return it->second;
        const bool drums = tone != SIZE_MAX && tone >= tim_tone(1, 0, 0);
        const int key = tone == SIZE_MAX ? 0 : static_cast<int>(tone % 128);
        const tim_tone_t *t =
            tone == SIZE_MAX ? nullptr : &cfg.banks[drums][tone / 128 % tim_banks][static_cast<size_t>(key)];
        const std::string &name = t ? t->name : cfg.default_name;
        const int note = !t ? -1 : t->note != -1 ? t->note : drums ? key : -1;
        const int strip = !t ? -1 : t->strip_loop != -1 ? t->strip_loop : drums ? 1 : -1;
        FILE *f = tim_open(cfg, name, &it->second.path);
        if (!f)
            f = tim_open(cfg, name + ".pat", &it->second.path);
        if (f) {
            tim_load(f, note, strip, rate, it->second);
            fclose(f);
        }
        return it->second;
    }

    // Whether the player finds the tone loaded.
    bool loaded(int drums, int bank, int tone)
    {
        size_t i = tim_tone(drums, bank, tone);
        return song.marked[i] && !cfg.banks[drums][bank][static_cast<size_t>(tone)].name.empty() &&
               instrument(i).loaded;
    }
};

// fill_bank, bank by bank from the top: a marked tone that its bank does not
// name is taken from bank 0; the others load, and those with a fixed note
// are pre-resampled for it (the drums for their own key unless the
// configuration gives another).
bool tim_fill(tim_walk_t &w, char *why, size_t why_size)
{
    for (int b = tim_banks - 1; b >= 0; b--) {
        for (int drums = 0; drums < 2; drums++) {
            if (!w.cfg.has(drums, b))
                continue;
            for (int t = 0; t < 128; t++) {
                size_t i = tim_tone(drums, b, t);
                if (!w.song.marked[i])
                    continue;
                const tim_tone_t &tone = w.cfg.banks[drums][b][static_cast<size_t>(t)];
                if (tone.name.empty()) {
                    if (b)
                        tim_mark(w.song, tim_tone(drums, 0, t), w.song.key[i]);
                    continue;
                }
                const int note = tone.note != -1 ? tone.note : drums ? t : 0;
                if (!note)
                    continue; // not resampled: read when the walk needs it
                const tim_instrument_t &ins = w.instrument(i);
                if (ins.resample == TIM_RESAMPLE_FITS)
                    continue;
                snprintf(why, why_size,
                         "the MIDI file plays %s %d, whose Timidity patch `%s` SDL_mixer pre-resamples to %s at %d "
                         "Hz%s",
                         drums ? "drum key" : "program", w.song.key[i], ins.path.c_str(),
                         ins.resample == TIM_RESAMPLE_PAST_INT ? "a length past an int" : "under three samples",
                         w.rate, ins.resample == TIM_RESAMPLE_PAST_INT ? "" : ", which overruns its buffer");
                return false;
            }
        }
    }
    return true;
}

// convert_envelope_rate(_attack) at `rate`: the attack and decay rates
// shifted by 10, the release rate by 9.
int64_t tim_envelope_rate(uint8_t byte, int shift, int rate)
{
    int64_t r = int64_t{byte & 0x3F} << (3 * (3 - ((byte >> 6) & 3)));
    int64_t control_ratio = std::clamp(rate / 1000, 1, 255);
    return int64_t{wrap32(wrap32(r * 44100 / rate * control_ratio) * (int64_t{1} << shift))};
}

// A voice as recompute_freq and the resampler see it: its sample, and the
// note of its frequency.
struct tim_voice_t {
    const tim_sample_t *sample;
    const std::string *path;
    int note;
};

enum tim_steps_t { TIM_STEPS_FIT, TIM_STEPS_FREQUENCY, TIM_STEPS_INCREMENT, TIM_STEPS_ZERO, TIM_STEPS_LOOP };

// recompute_freq and the resampler for a voice under a bend of `factor` (up
// where `up`): its frequency and its step through the sample (with the most
// and least its vibrato makes of it) in ints, a step of 0 (which the
// resampler divides by) and, looped, the step past the loop's length where
// it reads past the sample's buffer (round a loop the resampler goes back
// by the loop's length once a step; with vibrato or back and forth it runs
// off further). The last two only where the song goes on to mix it.
tim_steps_t tim_steps(const tim_voice_t &v, double factor, bool up, int rate, bool mixed)
{
    const tim_sample_t &s = *v.sample;
    const int32_t orig = tim_freq[v.note];
    if (up && !(factor * orig < 2147483648.0))
        return TIM_STEPS_FREQUENCY;
    if (s.root_freq <= 0)
        return TIM_STEPS_FIT; // not followed
    const int32_t freq = factor == 1.0 ? orig : static_cast<int32_t>(up ? factor * orig : orig / factor);
    const float a = static_cast<float>(static_cast<double>(s.rate) * freq / (static_cast<double>(s.root_freq) * rate) *
                                       4096.0);
    if (!(a < 2147483648.0f) || !(a * s.vibrato < 2147483648.0))
        return TIM_STEPS_INCREMENT;
    if (!mixed)
        return TIM_STEPS_FIT;
    if (static_cast<int32_t>(a) == 0 || static_cast<int32_t>(a / s.vibrato) == 0)
        return TIM_STEPS_ZERO;
    if (!s.looping)
        return TIM_STEPS_FIT;
    const int64_t step = static_cast<int32_t>(a * s.vibrato), length = int64_t{s.loop_end} - s.loop_start;
    if (step <= length)
        return TIM_STEPS_FIT;
    if (s.vibrato > 1.0 || s.pingpong)
        return TIM_STEPS_LOOP;
    return int64_t{s.loop_end} + step - length >= int64_t{s.last} << 12 ? TIM_STEPS_LOOP : TIM_STEPS_FIT;
}

// The least bend factor up, and the least down, at which the voice's steps
// may stop fitting: short of them they fit.
struct tim_limits_t {
    double up = HUGE_VAL, down = HUGE_VAL;
};

tim_limits_t tim_steps_limits(const tim_voice_t &v, int rate)
{
    const tim_sample_t &s = *v.sample;
    const double orig = tim_freq[v.note];
    tim_limits_t limits{2147483648.0 / orig, HUGE_VAL};
    if (s.root_freq > 0) {
        // The step unbent, and with the vibrato's most.
        const double step = s.rate * orig / (static_cast<double>(s.root_freq) * rate) * 4096.0;
        const double most = step * s.vibrato;
        limits.up = std::min(limits.up, 2147483648.0 / most);
        if (s.looping) {
            const double length = static_cast<double>(s.loop_end) - s.loop_start;
            double least = length + 1;
            if (s.vibrato == 1.0 && !s.pingpong)
                least = std::max(least, static_cast<double>(int64_t{s.last} << 12) - s.loop_end + length);
            limits.up = std::min(limits.up, least / most);
        }
        limits.down = step / s.vibrato;
    }
    limits.up *= 1 - 1e-6;
    limits.down *= 1 - 1e-6;
    return limits;
}

// The voices of a channel that may sound, and the least bend factors at
// which one may stop fitting.
struct tim_voices_t {
    std::vector<tim_voice_t> voices;
    std::set<std::pair<const tim_sample_t *, int>> seen;
    tim_limits_t limits;

    void add(const tim_voice_t &v, int rate)
    {
        if (!seen.insert({v.sample, v.note}).second)
            return;
        voices.push_back(v);
        tim_limits_t l = tim_steps_limits(v, rate);
        limits.up = std::min(limits.up, l.up);
        limits.down = std::min(limits.down, l.down);
    }
    void take(tim_voices_t &from, int rate)
    {
        for (const tim_voice_t &v : from.voices)
            add(v, rate);
        from = tim_voices_t{};
    }
};

// A channel as the player keeps it.
struct tim_channel_t {
    int bank = 0, program = 0, sens = 2, bend = 0x2000, attack = 64, release = 64;
    tim_voices_t sounding;
    tim_voices_t dying; // those an all-sounds-off killed at `died_at`, till the mixer's next run
    int32_t died_at = 0;
};

enum tim_pass_t { TIM_FIRST_PLAY, TIM_REPEATS };

// Timidity_PlaySome and start_note: the song played from its start, the
// first time (with the kits the reader left) or as it repeats (with the
// kits the play before left, and each note transposed once more), where
// the player reads through a null drum set or tone bank, past its 128
// drum keys, overflows the envelope rates of a voice (attack and release
// times, XG variation banks 8 and 12), or its frequency or its steps
// through the sample under a bend or at a high note. A note that stops
// counts on as sounding (its release lasts as long as its patch's envelope
// and pitch make it), until all sounds off on its channel and the mixer's
// next run, or the song's end.
bool tim_play(tim_walk_t &w, tim_pass_t pass, int *kit, char *why, size_t why_size)
{
    const char *when = pass == TIM_REPEATS ? " when the music repeats" : "";
    const int die_time = w.rate / 200; // an SF2 voice's delay, at most 5 ms: no mix before it
    tim_channel_t chans[16];
    for (tim_channel_t &c : chans)
        c.program = w.song.special ? -1 : 0;
    const int32_t end = w.song.end;
    // Whether the voice's steps fit under the channel's bend at `at`.
    auto fits = [&](int ch, const tim_voice_t &v, int32_t at) {
        const tim_channel_t &c = chans[ch];
        const int pb = c.bend - 0x2000;
        const double factor = pb ? tim_bend_factor(std::abs(pb), c.sens) : 1.0;
        const tim_steps_t got = tim_steps(v, factor, pb > 0, w.rate, at < end);
        if (got == TIM_STEPS_FIT)
            return true;
        const size_t slash = v.path->rfind('/');
        const char *patch = v.path->c_str() + (slash == std::string::npos ? 0 : slash + 1);
        char bent[80] = "";
        if (pb)
            snprintf(bent, sizeof bent, " %s %.1f semitones (sensitivity %d)", pb > 0 ? "up" : "down",
                     std::abs(pb) * c.sens / 8192.0, c.sens);
        if (got == TIM_STEPS_FREQUENCY)
            snprintf(why, why_size,
                     "channel %d of the MIDI file bends note %d up %.1f semitones (pitch-bend sensitivity %d), past "
                     "the highest frequency SDL_mixer's Timidity player holds in an int%s",
                     ch + 1, v.note, pb * c.sens / 8192.0, c.sens, when);
        else
            snprintf(why, why_size, "channel %d of the MIDI file %s note %d of `%s`%s, a step %s%s", ch + 1,
                     pb ? "bends" : "plays", v.note, patch, bent,
                     got == TIM_STEPS_LOOP   ? "past its loop: SDL_mixer's Timidity player reads past the sample"
                     : got == TIM_STEPS_ZERO ? "of 0, which SDL_mixer's Timidity player divides by"
                                             : "past an int for SDL_mixer's Timidity player",
                     when);
        return false;
    };
    // A voice of `ins` for `note` at `velocity`: the layer and sample the
    // player picks, their envelope rates under the channel's times, and
    // its steps under the channel's bend.
    auto voice = [&](int ch, const tim_instrument_t &ins, int note, int velocity, int32_t at) {
        tim_channel_t &c = chans[ch];
        const tim_layer_t *best = nullptr;
        int least = 500;
        for (const tim_layer_t &l : ins.layers) {
            int mid = (l.lo + l.hi) / 2;
            int diff = !mid ? 127 : velocity < l.lo || velocity > l.hi ? 200 : std::abs(velocity - mid);
            if (diff < least) {
                least = diff;
                best = &l;
            }
        }
        if (!best || best->samples.empty())
            return true;
        const int nt = ins.note_to_use ? ins.note_to_use : note & 0x7F;
        const tim_sample_t *s = &best->samples.front();
        if (best->samples.size() > 1) {
            int64_t least_diff = INT32_MAX;
            for (const tim_sample_t &x : best->samples) {
                int64_t diff = std::abs(int64_t{x.root_freq} - tim_freq[nt]);
                if (diff < least_diff) {
                    least_diff = diff;
                    s = &x;
                }
            }
        }
        const int variation = w.song.variation[ch];
        const struct {
            int time;
            uint8_t byte;
            int shift;
            const char *what;
            int controller; // 0: set by the variation bank
        } stages[] = {
            {variation == 8 ? 96 : c.attack, s->env[0], 10, variation == 8 ? "XG variation bank 8" : "an attack time",
             variation == 8 ? 0 : 73},
            {c.release, s->env[2], 9, "a release time", 72},
            {variation == 12 ? 32 : 64, s->env[1], 10, "XG variation bank 12", 0},
        };
        for (const auto &stage : stages) {
            if (stage.time == 64)
                continue;
            int64_t rt = tim_envelope_rate(stage.byte, stage.shift, w.rate);
            int64_t p = (64 - stage.time) * rt;
            if (p < INT32_MIN || p > INT32_MAX || rt + p / 100 > INT32_MAX) {
                char what[60];
                if (!stage.controller)
                    snprintf(what, sizeof what, "%s", stage.what);
                else
                    snprintf(what, sizeof what, "%s of %d (controller %d)", stage.what, stage.time, stage.controller);
                const size_t slash = ins.path.rfind('/');
                snprintf(why, why_size,
                         "channel %d of the MIDI file gives `%s` %s, which overflows SDL_mixer's Timidity envelope "
                         "arithmetic at %d Hz%s",
                         ch + 1, ins.path.c_str() + (slash == std::string::npos ? 0 : slash + 1), what, w.rate, when);
                return false;
            }
        }
        if (!s->rate)
            return true;
        const tim_voice_t v{s, &ins.path, nt};
        c.sounding.add(v, w.rate);
        return fits(ch, v, at);
    };
    // At a bend, the voices of the channel that may sound, where one may
    // stop fitting.
    auto bend_fits = [&](int ch, int32_t at) {
        tim_channel_t &c = chans[ch];
        if (!c.dying.voices.empty() && at > c.died_at + die_time)
            c.dying = tim_voices_t{};
        const int pb = c.bend - 0x2000;
        const double factor = pb ? tim_bend_factor(std::abs(pb), c.sens) : 1.0;
        // The factor up, and the divisor down, of the steps.
        const double up = pb > 0 ? factor : 1.0, down = pb < 0 ? factor : 1.0 / up;
        for (const tim_voices_t *set : {&c.sounding, &c.dying})
            if (up >= set->limits.up || down >= set->limits.down)
                for (const tim_voice_t &v : set->voices)
                    if (!fits(ch, v, at))
                        return false;
        return true;
    };
    for (const tim_event_t &e : w.song.events) {
        const int ch = e.chan;
        tim_channel_t &c = chans[ch];
        switch (e.kind) {
        case TIM_NOTEON: {
            if (!e.b)
                break; // a note off
            const int t = w.st.transpose[ch];
            if (kit[ch]) {
                int note = (e.a + t) & 0xFF;
                if (t && (pass == TIM_REPEATS || note > 127)) {
                    if (pass == TIM_REPEATS)
                        snprintf(why, why_size,
                                 "channel %d of the MIDI file has drums that an XG SysEx transposes by %d: SDL_mixer's "
                                 "Timidity player transposes them again as the music repeats, past its 128 drum keys",
                                 ch + 1, t);
                    else
                        snprintf(why, why_size,
                                 "channel %d of the MIDI file plays drum key %d, which an XG SysEx transposes by %d, "
                                 "past the 128 drum keys of SDL_mixer's Timidity player",
                                 ch + 1, e.a, t);
                    return false;
                }
                int set = c.bank;
                if (w.st.xg)
                    tim_xremap(w.cfg, kit[ch], &set, &note, [&](int b, int n) { return w.loaded(1, b, n); });
                if (!w.cfg.has(1, set)) {
                    snprintf(why, why_size,
                             "channel %d of the MIDI file plays drum set %d, which the Timidity configuration "
                             "lacks: SDL_mixer's Timidity player reads it through a null pointer%s",
                             ch + 1, set, when);
                    return false;
                }
                int from = w.loaded(1, set, note) ? set : w.loaded(1, 0, note) ? 0 : -1;
                if (from >= 0 && !voice(ch, w.instrument(tim_tone(1, from, note)), note, e.b, e.sample))
                    return false;
                break;
            }
            const tim_instrument_t *ins = nullptr;
            if (c.program < 0) {
                ins = &w.instrument(SIZE_MAX);
            } else {
                if (!w.cfg.has(0, c.bank)) {
                    snprintf(why, why_size,
                             "channel %d of the MIDI file plays tone bank %d, which the Timidity configuration "
                             "lacks: SDL_mixer's Timidity player reads it through a null pointer%s",
                             ch + 1, c.bank, when);
                    return false;
                }
                int from = w.loaded(0, c.bank, c.program) ? c.bank : w.loaded(0, 0, c.program) ? 0 : -1;
                if (from >= 0)
                    ins = &w.instrument(tim_tone(0, from, c.program));
            }
            if (!ins || !ins->loaded)
                break;
            if (pass == TIM_FIRST_PLAY || !t) {
                if (!voice(ch, *ins, (e.a + (pass == TIM_FIRST_PLAY ? t : 0)) & 0xFF, e.b, e.sample))
                    return false;
                break;
            }
            // Repeated, the note runs through every value its transposition
            // reaches.
            bool seen[128] = {};
            for (int k = 2; k < 2 + 128; k++) {
                int note = (e.a + k * t) & 0x7F;
                if (!seen[note] && !voice(ch, *ins, note, e.b, e.sample))
                    return false;
                seen[note] = true;
            }
            break;
        }
        case TIM_SENS:
            c.sens = e.a;
            break;
        case TIM_BEND:
            c.bend = e.a + e.b * 128;
            if (!bend_fits(ch, e.sample))
                return false;
            break;
        case TIM_PROGRAM:
            (kit[ch] ? c.bank : c.program) = e.a;
            break;
        case TIM_TONE_KIT:
            kit[ch] = e.a == 64 ? 0 : e.a;
            break;
        case TIM_TONE_BANK:
            c.bank = e.a;
            break;
        case TIM_RESET:
            c.bend = 0x2000;
            break;
        case TIM_ATTACK:
            c.attack = e.a;
            break;
        case TIM_RELEASE:
            c.release = e.a;
            break;
        case TIM_SOUNDS_OFF:
            if (!c.dying.voices.empty() && e.sample > c.died_at + die_time)
                c.dying = tim_voices_t{};
            c.dying.take(c.sounding, w.rate);
            c.died_at = e.sample;
            break;
        default:
            break;
        }
    }
    return true;
}

// The whole walk past the reader: the song groomed with the configuration
// SDL_mixer's Timidity reads, its patches loaded, and played once, and
// again as it repeats where that plays otherwise (its kits changed, or a
// part transposed).
bool tim_walk(const tim_state_t &st, int rate, char *why, size_t why_size)
{
    tim_config_t cfg;
    if (!tim_read_configs(cfg))
        return true; // no Timidity
    tim_song_t song;
    tim_walk_t w{st, cfg, song, rate, {}};
    song.special = !cfg.default_name.empty() && w.instrument(SIZE_MAX).loaded;
    if (!tim_groom(st, cfg, song, why, why_size) || !tim_fill(w, why, why_size))
        return false;
    int kit[16];
    std::copy(std::begin(st.kit), std::end(st.kit), kit);
    if (!tim_play(w, TIM_FIRST_PLAY, kit, why, why_size))
        return false;
    bool again = !std::equal(std::begin(kit), std::end(kit), std::begin(st.kit)) ||
                 std::any_of(std::begin(st.transpose), std::end(st.transpose), [](int8_t t) { return t != 0; });
    return !again || tim_play(w, TIM_REPEATS, kit, why, why_size);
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
    return tim_times(st.list, divisions, rate, why, why_size) && tim_walk(st, rate, why, why_size);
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
