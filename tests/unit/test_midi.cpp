// MIDI files checked as SDL_mixer's Timidity and FluidSynth players read
// them: files built event by event and checked alone for each player (for
// Timidity with patch sets of the tests' own), then the fuzzer's MIDI seeds
// through soundfile_load_music and PlayMusic's path with the mixer open in a
// child process.
#include "midi.h"
#include "soundfile.h"

#include "support.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_mixer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string be(uint32_t v, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

std::string vlq(uint32_t v)
{
    std::string out(1, static_cast<char>(v & 0x7F));
    while (v > 0x7F) {
        v >>= 7;
        out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    }
    return out;
}

const std::string eot = std::string("\0\xFF\x2F\0", 4);
const std::string note = std::string("\0\x90\x3C\x64\x60\x80\x3C\0", 8);

std::string track(const std::string &events)
{
    return "MTrk" + be(static_cast<uint32_t>(events.size()), 4) + events;
}

std::string smf(unsigned format, const std::vector<std::string> &tracks, unsigned division = 96)
{
    std::string out = "MThd" + be(6, 4) + be(format, 2) + be(static_cast<uint32_t>(tracks.size()), 2) + be(division, 2);
    for (const std::string &t : tracks)
        out += track(t);
    return out;
}

// Tracks of a note each, with these length fields.
std::string sized(const std::vector<uint32_t> &lengths)
{
    std::string out = "MThd" + be(6, 4) + be(lengths.size() > 1, 2) + be(static_cast<uint32_t>(lengths.size()), 2) +
                      be(96, 2);
    for (uint32_t length : lengths)
        out += "MTrk" + be(length, 4) + note + eot;
    return out;
}

std::string riff(const std::string &midi)
{
    std::string size;
    for (uint32_t v : {static_cast<uint32_t>(midi.size() + 12), static_cast<uint32_t>(midi.size())}) {
        std::string le;
        for (int i = 0; i < 4; i++)
            le.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        size += le;
    }
    return "RIFF" + size.substr(0, 4) + "RMIDdata" + size.substr(4) + midi;
}

std::string events(unsigned n)
{
    std::string out("\0\x90\x3C\x64", 4);
    for (unsigned i = 1; i < n; i++)
        out += std::string("\0\x3C\x64", 3); // running status
    return out + eot;
}

std::string seed(const char *name)
{
    return read_file(std::string(TEST_SOURCE_DIR "/filefuzz/seeds/") + name);
}

// A GUS patch of one 8-bit sample of `bytes` non-zero bytes and then `zeros`
// zero ones, at 8000 Hz, with its root frequency (mHz), modes, loop (in
// samples) and each envelope rate byte.
struct gus_t {
    uint32_t bytes, zeros = 0;
    int32_t root;
    uint8_t modes = 0;
    uint32_t loop_start = 0, loop_end = 0;
    uint8_t rates = 0;
};

std::string gus_patch(const gus_t &g)
{
    std::string head("GF1PATCH110\0ID#000002\0", 22);
    head.resize(239, '\0');
    head[82] = 1;
    head[151] = 1;
    head[198] = 1;
    std::string sample(96, '\0');
    auto le = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            sample[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le(8, g.bytes + g.zeros, 4);
    le(12, g.loop_start, 4);
    le(16, g.loop_end, 4);
    le(20, 8000, 2);
    le(30, static_cast<uint32_t>(g.root), 4);
    for (size_t i = 37; i < 43; i++)
        sample[i] = static_cast<char>(g.rates);
    sample[55] = static_cast<char>(g.modes);
    return head + sample + std::string(g.bytes, '\x40') + std::string(g.zeros, '\0');
}

// write_file stops at a zero byte.
void write_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
    fclose(f);
}

// A Timidity configuration of the test's own, with its patches, in a
// directory of its own: TIMIDITY_CFG names it while this lives, and what it
// named before comes back after.
struct patch_set_t {
    std::string dir = make_temp_dir();
    std::string saved;
    bool had;

    patch_set_t(const std::vector<std::pair<std::string, std::string>> &patches, const std::string &config)
    {
        const char *old = getenv("TIMIDITY_CFG");
        had = old;
        saved = old ? old : "";
        for (const auto &[name, bytes] : patches)
            write_bytes(dir + "/" + name, bytes);
        write_file(dir + "/timidity.cfg", "dir " + dir + "\n" + config);
        setenv("TIMIDITY_CFG", (dir + "/timidity.cfg").c_str(), 1);
    }
    ~patch_set_t()
    {
        if (had)
            setenv("TIMIDITY_CFG", saved.c_str(), 1);
        else
            unsetenv("TIMIDITY_CFG");
    }
};

// A looped sample rooted at note 127: a bend of its top note overflows the
// frequency before its steps outrun the loop.
const gus_t piano{.bytes = 1000, .root = 12543854, .modes = 4, .loop_end = 1000};

// The piano; the same with the fastest envelope rates (`organ`), and rooted
// at note 96 (`mid`, whose steps are over 1 at note 0); loops of 10 samples
// at the end and in the middle of middle C samples. Drums pre-resampled
// past an int (`bad`) and within one (`fine`) at 22050 and 44100 Hz, and
// one kept looped.
patch_set_t songs_patch_set()
{
    gus_t organ = piano, mid = piano;
    organ.rates = 0x3F;
    mid.root = 2093005;
    return patch_set_t(
        {{"piano.pat", gus_patch(piano)},
         {"organ.pat", gus_patch(organ)},
         {"mid.pat", gus_patch(mid)},
         {"shortloop.pat", gus_patch({.bytes = 1000, .root = 261626, .modes = 4, .loop_start = 990, .loop_end = 1000})},
         {"midloop.pat", gus_patch({.bytes = 1000, .root = 261626, .modes = 4, .loop_start = 500, .loop_end = 510})},
         {"bad.pat", gus_patch({.bytes = 1000, .root = 69522000})},
         {"fine.pat", gus_patch({.bytes = 1000, .root = 261626})},
         {"looped.pat", gus_patch({.bytes = 1000, .root = 261626, .modes = 4, .loop_end = 1000})}},
        "bank 0\n0 piano.pat\n2 shortloop.pat\n3 midloop.pat\n4 mid.pat\n5 bad.pat note=60\n19 organ.pat\n"
        "drumset 0\n25 bad.pat\n36 fine.pat\n40 fine.pat\n126 looped.pat keep=loop\n127 fine.pat\n"
        "drumset 25\n38 bad.pat\n"
        "bank 120\n0 piano.pat\n");
}

enum players_t { NEITHER = 0, TIMIDITY = 1, FLUIDSYNTH = 2, BOTH = 3 };

struct case_t {
    const char *name;
    std::string bytes;
    players_t players; // refused by these, passed by the other
    const char *refusal;
    int rate = 22050;
};

const std::string gap = vlq(0x0FFFFFFF) + std::string("\x80\x3C\0", 3);

// RPN 0 (pitch-bend sensitivity) set to `sens`, a full bend up, and `key`
// played; or the note first and the bend while it sounds.
std::string bent(unsigned sens, unsigned key, bool note_first = false)
{
    std::string rpn = std::string("\0\xB0\x65\0\0\xB0\x64\0\0\xB0\x06", 11) + static_cast<char>(sens);
    std::string on = std::string("\0\x90", 2) + static_cast<char>(key) + "\x64";
    std::string off = std::string("\x60\x80", 2) + static_cast<char>(key) + std::string("\0", 1);
    std::string wheel("\0\xE0\x7F\x7F", 4);
    return smf(0, {rpn + (note_first ? on + wheel : wheel + on) + off + eot});
}

// A data entry (CC 6) after a gap of 2^28 - 1 ticks, ending the track: a fresh
// process's reader takes it as RPN 0/0 (or what `select` sets).
std::string entry_after_gap(const std::string &select)
{
    return smf(0, {note + vlq(0x0FFFFFFF) + select + std::string("\xB0\x06\x02", 3) + eot});
}

std::vector<case_t> cases()
{
    return {
        {"format 0", seed("notes.mid"), NEITHER, ""},
        {"format 1 with SysEx and meta events", seed("meta-sysex.mid"), NEITHER, ""},
        {"format 2", seed("sequences.mid"), NEITHER, ""},
        {"a track ended by its length alone", smf(0, {note}), TIMIDITY,
         "track 1 of the MIDI file ends inside a delta time or length, where SDL_mixer's Timidity player waits for "
         "ever"},
        {"a track cut off inside a delta time", smf(0, {note + "\x81"}), BOTH,
         "track 1 of the MIDI file ends inside a delta time or length, where SDL_mixer's Timidity player waits for "
         "ever|track 1 of the MIDI file has a delta time cut short or of more than four bytes, and FluidSynth drops "
         "the file"},
        {"RIFF-wrapped", riff(seed("notes.mid")), BOTH,
         "the MIDI file is RIFF-wrapped, and SDL_mixer's Timidity player overflows a buffer on those|the MIDI file is "
         "RIFF-wrapped, which FluidSynth does not read"},
        {"a SysEx event over 2 MiB, cut short", smf(0, {std::string("\0\xF0", 2) + vlq((1 << 21) + 1) + "\x7E"}), BOTH,
         "track 1 of the MIDI file has a SysEx event of 2097153 bytes, past the 2 MiB at which SDL_mixer's Timidity "
         "player ends the program|track 1 of the MIDI file has a SysEx event cut short, and FluidSynth drops the file"},
        {"a text event of 2 MiB, cut short", smf(0, {std::string("\0\xFF\x01", 3) + vlq(1 << 21) + "text"}), BOTH,
         "track 1 of the MIDI file has a text event of 2097152 bytes, past the 2 MiB at which SDL_mixer's Timidity "
         "player ends the program|track 1 of the MIDI file has a meta event cut short, and FluidSynth drops the file"},
        {"events up to Timidity's limit", smf(0, {events(262142)}), NEITHER, ""},
        {"an event past Timidity's limit", smf(0, {events(262143)}), TIMIDITY,
         "the MIDI file has over 262142 events, past the 2 MiB at which SDL_mixer's Timidity player ends the program"},
        {"an XG part of the second port",
         smf(0, {std::string("\0\xF0\x09\x43\x11\x4C\x08\x02\x03\x10\xF7", 12) + note + eot}), TIMIDITY,
         "track 1 of the MIDI file has an XG SysEx event for part 18, past the 16 channels of SDL_mixer's Timidity "
         "player"},
        {"an XG part of the first port", smf(0, {std::string("\0\xF0\x09\x43\x10\x4C\x08\x02\x03\x10\xF7", 12) + note + eot}),
         NEITHER, ""},
        {"delta times past 2^31 ticks", smf(0, {note + gap + gap + gap + gap + gap + gap + gap + gap + gap + eot}), BOTH,
         "the delta times of track 1 of the MIDI file add up past 2^31 ticks, which overflows SDL_mixer's Timidity "
         "player|the delta times of track 1 of the MIDI file add up past 2^31 ticks, which overflows FluidSynth's "
         "player"},
        {"a gap past 2^31 samples", smf(0, {note + gap + eot}), TIMIDITY,
         "the MIDI file lasts past 2^31 samples at 22050 Hz (or has a gap between events that long), which overflows "
         "SDL_mixer's Timidity player"},
        {"a time division of 0", smf(0, {note + eot}, 0), TIMIDITY,
         "the MIDI file has a time division of 0, which SDL_mixer's Timidity player divides by"},
        {"SMPTE time", smf(0, {note + eot}, 0xE728), FLUIDSYNTH,
         "the MIDI file counts its time in SMPTE frames, which FluidSynth does not play"},
        {"the slowest tempo at one tick a beat", smf(0, {std::string("\0\xFF\x51\x03\xFF\xFF\xFF", 7) + note + eot}, 1),
         TIMIDITY,
         "the MIDI file has a tempo of 16777215 us a beat at 1 ticks a beat, which overflows SDL_mixer's Timidity "
         "player at 44100 Hz",
         44100},
        {"a tempo of 0", smf(0, {std::string("\0\xFF\x51\x03\0\0\0", 7) + note + eot}), FLUIDSYNTH,
         "track 1 of the MIDI file sets a tempo of 0, which overflows FluidSynth's player"},
        {"running status first", smf(0, {std::string("\0\x3C\x64", 3) + eot}), BOTH,
         "track 1 of the MIDI file uses running status before any status byte, which SDL_mixer's Timidity player "
         "takes from the file it read before|track 1 of the MIDI file has running status without a status byte "
         "before, and FluidSynth drops the file"},
        // FluidSynth takes the SysEx status as the running one: 0x3C is its length.
        {"running status after a SysEx event",
         smf(0, {std::string("\0\x90\x3C\x64\0\xF0\x01\xF7\x60\x3C\0", 11) + eot}), FLUIDSYNTH,
         "track 1 of the MIDI file has a SysEx event cut short, and FluidSynth drops the file"},
        {"no tracks", smf(1, {}), FLUIDSYNTH,
         "the MIDI file has no track that FluidSynth reads, and it plays as silence"},
        {"a tempo of two bytes", smf(0, {std::string("\0\xFF\x51\x02\x07\xA1", 6) + note + eot}), BOTH,
         "track 1 of the MIDI file uses running status before any status byte, which SDL_mixer's Timidity player "
         "takes from the file it read before|track 1 of the MIDI file has a meta event 0x51 of length 2, not 3, and "
         "FluidSynth drops the file"},
        {"an escape (0xF7) event", smf(0, {std::string("\0\xF7\x01\x01", 4) + note + eot}), FLUIDSYNTH,
         "track 1 of the MIDI file has a status byte 0xF7, and FluidSynth drops the file"},
        {"a header of 8 bytes", "MThd" + be(8, 4) + be(0, 2) + be(1, 2) + be(96, 2) + "\0\0" + track(note + eot),
         FLUIDSYNTH, "the MIDI file has no MIDI header that FluidSynth reads"},
        {"fewer tracks than the header", smf(1, {note + eot}).replace(10, 2, be(2, 2)), FLUIDSYNTH,
         "track 2 of the MIDI file is missing, and FluidSynth drops the file"},
        {"a bend of 90 semitones above note 127", bent(90, 127), TIMIDITY,
         "channel 1 of the MIDI file bends note 127 up 90.0 semitones (pitch-bend sensitivity 90), past the highest "
         "frequency SDL_mixer's Timidity player holds in an int"},
        {"a bend of 89 semitones above note 127", bent(89, 127), NEITHER, ""},
        {"a bend of 127 semitones above note 89", bent(127, 89), NEITHER, ""},
        {"a bend of 127 semitones above note 90", bent(127, 90), TIMIDITY,
         "channel 1 of the MIDI file bends note 90 up 127.0 semitones (pitch-bend sensitivity 127), past the "
         "highest frequency SDL_mixer's Timidity player holds in an int"},
        {"a bend of 127 semitones while note 120 sounds", bent(127, 120, true), TIMIDITY,
         "channel 1 of the MIDI file bends note 120 up 127.0 semitones (pitch-bend sensitivity 127), past the "
         "highest frequency SDL_mixer's Timidity player holds in an int"},
        {"a sensitivity of 127 for an NRPN", smf(0, {std::string("\0\xB0\x63\0\0\xB0\x62\0\0\xB0\x06\x7F"
                                                                "\0\xE0\x7F\x7F\0\x90\x7F\x64\x60\x80\x7F\0", 24) + eot}),
         NEITHER, ""},
        {"a data entry after a gap past 2^31 samples", entry_after_gap(""), TIMIDITY,
         "the MIDI file lasts past 2^31 samples at 22050 Hz (or has a gap between events that long), which overflows "
         "SDL_mixer's Timidity player"},
        {"a data entry for RPN 5 after that gap", entry_after_gap(std::string("\xB0\x64\x05\0", 4)), NEITHER, ""},
        {"a track of length 0", sized({0}), FLUIDSYNTH,
         "every track of the MIDI file has a length of 0 or past 2^31, which FluidSynth reads as an empty track, and "
         "it plays as silence"},
        {"a track of length 2^31", sized({0x80000000}), FLUIDSYNTH,
         "every track of the MIDI file has a length of 0 or past 2^31, which FluidSynth reads as an empty track, and "
         "it plays as silence"},
        {"a track of length 2^31 - 1", sized({0x7FFFFFFF}), BOTH,
         "track 1 of the MIDI file has a length that runs past 2 GiB, which overflows SDL_mixer's Timidity "
         "player|track 1 of the MIDI file has a length that runs past 2 GiB, and FluidSynth drops the file"},
        {"a track that ends at 2^31 - 1", sized({0x7FFFFFFF - 22}), NEITHER, ""},
        {"a first track of length 0", sized({0, 12}), FLUIDSYNTH,
         "track 2 of the MIDI file is not a track chunk, and FluidSynth drops the file"},
        {"a last track of length 0", sized({12, 0}), NEITHER, ""},
        {"a meta event past the end", smf(0, {note + std::string("\0\xFF\x01\x20", 4)}), BOTH,
         "track 1 of the MIDI file ends inside a delta time or length, where SDL_mixer's Timidity player waits for "
         "ever|track 1 of the MIDI file has a meta event cut short, and FluidSynth drops the file"},
    };
}

std::string check(const std::string &bytes, midi_player_t player, int rate)
{
    FILE *f = tmpfile();
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        abort();
    char why[200];
    bool ok = midi_check(f, bytes.size(), player, rate, why, sizeof why);
    fclose(f);
    return ok ? "" : why;
}

TEST(Midi, EachPlayerRefusesWhatItsReaderMishandles)
{
    const patch_set_t patches({{"piano.pat", gus_patch(piano)}}, "bank 0\n0 piano.pat\n");
    for (const case_t &c : cases()) {
        std::string refusal = c.refusal;
        size_t bar = refusal.find('|');
        std::string tim = bar == std::string::npos ? refusal : refusal.substr(0, bar);
        std::string fs = bar == std::string::npos ? refusal : refusal.substr(bar + 1);
        EXPECT_EQ(check(c.bytes, MIDI_PLAYER_TIMIDITY, c.rate), c.players & TIMIDITY ? tim : "")
            << c.name << " (Timidity)";
        EXPECT_EQ(check(c.bytes, MIDI_PLAYER_FLUIDSYNTH, c.rate), c.players & FLUIDSYNTH ? fs : "")
            << c.name << " (FluidSynth)";
        EXPECT_EQ(check(c.bytes, MIDI_PLAYER_NONE, c.rate), "") << c.name;
    }
}

// Channel 10 playing these keys, after program `program` where one is given.
std::string drums(const std::vector<unsigned> &keys, int program = -1, unsigned channel = 9)
{
    std::string t;
    if (program >= 0)
        t += std::string("\0", 1) + static_cast<char>(0xC0 | channel) + static_cast<char>(program);
    for (unsigned key : keys)
        t += std::string("\0", 1) + static_cast<char>(0x90 | channel) + static_cast<char>(key) + "\x64\x60" +
             static_cast<char>(0x80 | channel) + static_cast<char>(key) + std::string("\0", 1);
    return smf(0, {t + eot});
}

// Whether /etc/timidity/freepats.cfg maps Debian's Snare Roll, whose header
// is as measured: 93830 bytes at 10750 Hz.
bool freepats_as_debian()
{
    std::string snare = read_file("/usr/share/midi/freepats/Drum_000/025_Snare_Roll.pat");
    return snare.size() == 239 + 96 + 93830 && snare.compare(239 + 8, 4, std::string("\x86\x6e\x01\0", 4)) == 0 &&
           snare.compare(239 + 20, 2, std::string("\xfe\x29", 2)) == 0 &&
           read_file("/etc/timidity/freepats.cfg").find("Drum_000/025_Snare_Roll.pat") != std::string::npos;
}

// Timidity resamples a drum patch once, as it loads it, for the drum's key:
// refused where pre_resample's new length overflows an int or comes out
// under three samples, for the patches the song's drums load. A patch set of
// its own (1000 bytes resampled for key 60 at 22050 Hz come to about 3e9),
// then Debian's freepats where installed, whose Snare Roll (key 25) comes to
// 2808965324 at 22050 Hz.
TEST(Midi, TimidityRefusesDrumPatchesItPreResamplesPastAnInt)
{
    const patch_set_t patches({{"bad.pat", gus_patch({.bytes = 1000, .root = 69522000})},
                               {"trimmed.pat", gus_patch({.bytes = 500, .zeros = 500, .root = 69522000})},
                               {"looped.pat",
                                gus_patch({.bytes = 1000, .root = 69522000, .modes = 4, .loop_end = 1000})},
                               {"no-loop.pat", gus_patch({.bytes = 1000, .root = 69522000, .modes = 4})},
                               {"short.pat", gus_patch({.bytes = 1000, .root = 1})},
                               {"more.cfg", "drumset 1\n60 trimmed\n"}},
                              "# drums\ndrumset 0\n 60\tbad.pat\n61 trimmed\n62 looped.pat keep=loop\n63 looped.pat\n"
                              "64 short.pat\n65 missing.pat\n66 trimmed note=48\n67 bad.pat note=0\n"
                              "68 no-loop.pat keep=loop note=60\nsource more.cfg\n");
    const std::string &dir = patches.dir;
    const char *past = "the MIDI file plays drum key %d, whose Timidity patch `%s/%s` SDL_mixer pre-resamples to a "
                       "length past an int at %d Hz";
    char text[400];
    auto refusal = [&](const char *format, int key, const std::string &where, const char *patch, int rate) {
        snprintf(text, sizeof text, format, key, where.c_str(), patch, rate);
        return std::string(text);
    };
    const struct {
        const char *name;
        std::string bytes;
        int rate;
        std::string refusal;
    } own[] = {
        {"a drum past an int", drums({35, 60}), 22050, refusal(past, 60, dir, "bad.pat", 22050)},
        {"the same at 11025 Hz", drums({60}), 11025, ""},
        {"the same on channel 1", drums({60}, -1, 0), 22050, ""},
        {"its zeros at the end trimmed", drums({61}), 22050, ""},
        {"the same at 44100 Hz", drums({61}), 44100, refusal(past, 61, dir, "trimmed.pat", 44100)},
        {"looped and kept looped", drums({62}), 22050, ""},
        {"looped, the loop stripped", drums({63}), 22050, refusal(past, 63, dir, "looped.pat", 22050)},
        // The loader drops a loop that ends where it starts.
        {"kept looped, its loop empty", drums({68}), 22050, refusal(past, 68, dir, "no-loop.pat", 22050)},
        {"under three samples", drums({64}), 22050,
         refusal("the MIDI file plays drum key %d, whose Timidity patch `%s/%s` SDL_mixer pre-resamples to under "
                 "three samples at %d Hz, which overruns its buffer",
                 64, dir, "short.pat", 22050)},
        {"a patch that is not there", drums({65}), 22050, ""},
        {"resampled for another note", drums({66}), 22050, refusal(past, 66, dir, "trimmed.pat", 22050)},
        {"never resampled (note 0)", drums({67}), 22050, ""},
        {"drum set 1 maps the key", drums({60}, 1), 22050, ""},
        {"drum set 2 is not there: set 0", drums({60}, 2), 22050, refusal(past, 60, dir, "bad.pat", 22050)},
        {"drum set 1 without the key: set 0", drums({63}, 1), 22050, refusal(past, 63, dir, "looped.pat", 22050)},
    };
    for (const auto &c : own)
        EXPECT_EQ(check(c.bytes, MIDI_PLAYER_TIMIDITY, c.rate), c.refusal) << c.name;
    setenv("TIMIDITY_CFG", (dir + "/none.cfg").c_str(), 1); // then the system's, as Timidity does
    std::string system = check(drums({60}), MIDI_PLAYER_TIMIDITY, 22050);
    EXPECT_TRUE(system.find(dir) == std::string::npos) << system;

    // freepats as Debian installs it (tools/install-deps.sh), or the rows
    // are skipped.
    bool expected = freepats_as_debian();
    setenv("TIMIDITY_CFG", "/etc/timidity/freepats.cfg", 1);
    if (expected) {
        const char *snare_past = "the MIDI file plays drum key 25, whose Timidity patch "
                                 "`/usr/share/midi/freepats/Drum_000/025_Snare_Roll.pat` SDL_mixer pre-resamples to "
                                 "a length past an int at %d Hz";
        for (int rate : {22050, 44100}) {
            snprintf(text, sizeof text, snare_past, rate);
            EXPECT_EQ(check(drums({36, 25}), MIDI_PLAYER_TIMIDITY, rate), text) << rate;
            EXPECT_EQ(check(drums({36, 38, 42}), MIDI_PLAYER_TIMIDITY, rate), "") << rate;
        }
    }
    if (!expected)
        GTEST_SKIP() << "freepats is not installed as Debian installs it";
}

// An event of these bytes, at a delta time of 0 unless given.
std::string ev(const std::vector<int> &bytes, uint32_t delta = 0)
{
    std::string out = vlq(delta);
    for (int b : bytes)
        out.push_back(static_cast<char>(b));
    return out;
}
std::string cc(int ch, int controller, int value) { return ev({0xB0 | ch, controller, value}); }
std::string program(int ch, int p) { return ev({0xC0 | ch, p}); }
std::string full_bend(int ch, uint32_t delta = 0) { return ev({0xE0 | ch, 0x7F, 0x7F}, delta); }
// RPN 0 (pitch-bend sensitivity) set to `semitones`.
std::string sensitivity(int ch, int semitones)
{
    return cc(ch, 101, 0) + cc(ch, 100, 0) + cc(ch, 6, semitones);
}
// Each key on and, `length` ticks later, off.
std::string keys(int ch, const std::vector<int> &notes, uint32_t length = 48)
{
    std::string out;
    for (int n : notes)
        out += ev({0x90 | ch, n, 100}) + ev({0x80 | ch, n, 0}, length);
    return out;
}
std::string song(const std::string &events) { return smf(0, {events + eot}); }

const std::string xg_on = ev({0xF0, 8, 0x43, 0x10, 0x4C, 0, 0, 0x7E, 0, 0xF7});
// An XG multi part SysEx: parameter `cd` of part `part`.
std::string xg_part(int part, int cd, int value) { return ev({0xF0, 8, 0x43, 0x10, 0x4C, 8, part, cd, value, 0xF7}); }
// A GS part SysEx setting channel `ch`'s drum kit (part 10 is channel 10).
std::string gs_kit(int ch, int kit)
{
    int part = ch == 9 ? 0 : ch < 9 ? ch + 1 : ch;
    return ev({0xF0, 10, 0x41, 0x10, 0x42, 0x12, 0x40, 0x10 | part, 0x15, kit, 0, 0xF7});
}

struct song_case_t {
    const char *name;
    std::string bytes;
    std::string refusal; // with `%d` for the rate
    int only = 0;        // refused at this rate alone, where one is given
};

void check_songs(const std::vector<song_case_t> &cases)
{
    for (const song_case_t &c : cases)
        for (int rate : {22050, 44100}) {
            char text[300] = "";
            if (!c.only || c.only == rate)
                snprintf(text, sizeof text, c.refusal.c_str(), rate);
            EXPECT_EQ(check(c.bytes, MIDI_PLAYER_TIMIDITY, rate), text) << c.name << " at " << rate << " Hz";
        }
}

// Which channels play drums, from which set and key, and which tone bank
// and program the others play, as SDL_mixer's Timidity follows GS and XG
// SysEx, bank selects and programs: the drums it loads are those its
// grooming marks, a part's kit carries over into the next repeat of the
// music, an XG transposition is added to the notes again at each repeat,
// XG variation banks 8 and 12 change the envelope. Each refused row faults
// in the instrumented SDL_mixer with these patches (a float-to-int or
// signed overflow, or a read through a null pointer or past the drum set),
// each other row plays there clean, twice through.
TEST(Midi, TimidityFollowsKitsBanksAndXGPartsAsItsPlayerDoes)
{
    const patch_set_t patches = songs_patch_set();
    const char *bad = "the MIDI file plays drum key %s, whose Timidity patch `%s/bad.pat` SDL_mixer pre-resamples to a "
                      "length past an int at %%d Hz";
    char text[300];
    auto past = [&](const char *key) {
        snprintf(text, sizeof text, bad, key, patches.dir.c_str());
        return std::string(text);
    };
    const std::string organ = program(0, 19) + keys(0, {60});
    check_songs({
        {"a GS SysEx makes channel 1 drums", song(gs_kit(0, 1) + keys(0, {25})), past("25")},
        {"a GS SysEx makes channel 10 melodic", song(gs_kit(9, 0) + keys(9, {25})), ""},
        {"an XG bank select of 127 makes channel 1 drums", song(xg_on + cc(0, 0, 127) + keys(0, {25})), past("25")},
        {"an XG bank select of 0 makes channel 10 melodic", song(xg_on + cc(9, 0, 0) + keys(9, {25})), ""},
        {"a bank select of 127 without XG", song(cc(0, 0, 127) + keys(0, {25})), ""},
        {"drum key 40 under XG, from drum set 25", song(xg_on + keys(9, {36, 40})), past("40")},
        {"drum key 40 without XG", song(keys(9, {36, 40})), ""},
        {"channel 1 made drums at the end, a program before",
         song(xg_on + program(0, 6) + keys(0, {60}) + cc(0, 0, 127)),
         "channel 1 of the MIDI file plays drum set 6, which the Timidity configuration lacks: SDL_mixer's Timidity "
         "player reads it through a null pointer when the music repeats"},
        {"channel 1 made drums from the start", song(xg_on + cc(0, 0, 127) + program(0, 6) + keys(0, {36})), ""},
        {"XG's SFX bank without XG on", song(xg_part(0, 1, 64) + keys(0, {60})),
         "channel 1 of the MIDI file plays XG's SFX bank without XG on, which SDL_mixer's Timidity player reads "
         "through a null pointer"},
        {"XG's SFX bank with XG on", song(xg_on + xg_part(0, 1, 64) + keys(0, {60})), ""},
        {"a program with a fixed note", song(program(0, 5) + keys(0, {60})),
         "the MIDI file plays program 5, whose Timidity patch `" + patches.dir +
             "/bad.pat` SDL_mixer pre-resamples to a length past an int at %d Hz"},
        {"an attack time of 0", song(cc(0, 73, 0) + organ),
         "channel 1 of the MIDI file gives `organ.pat` an attack time of 0 (controller 73), which overflows "
         "SDL_mixer's Timidity envelope arithmetic at %d Hz"},
        {"an attack time of 63", song(cc(0, 73, 63) + organ), ""},
        {"a release time of 0", song(cc(0, 72, 0) + organ),
         "channel 1 of the MIDI file gives `organ.pat` a release time of 0 (controller 72), which overflows "
         "SDL_mixer's Timidity envelope arithmetic at %d Hz"},
        {"attack and release times on slow rates", song(cc(0, 73, 0) + cc(0, 72, 127) + keys(0, {60})), ""},
        {"XG variation bank 8", song(xg_on + cc(0, 32, 8) + organ),
         "channel 1 of the MIDI file gives `organ.pat` XG variation bank 8, which overflows SDL_mixer's Timidity "
         "envelope arithmetic at %d Hz"},
        {"variation bank 8 without XG", song(cc(0, 32, 8) + organ), ""},
        {"XG variation bank 12", song(xg_on + cc(0, 32, 12) + organ),
         "channel 1 of the MIDI file gives `organ.pat` XG variation bank 12, which overflows SDL_mixer's Timidity "
         "envelope arithmetic at %d Hz"},
        // Its chorus voices, an octave up, are never made (vc_alloc finds no
        // free voice).
        {"XG variation bank 35, reverb and chorus",
         song(xg_on + cc(0, 32, 35) + cc(0, 91, 127) + cc(0, 93, 127) + keys(0, {116, 127})), ""},
        {"drum key 125 transposed by 3", song(xg_part(9, 8, 64 + 3) + keys(9, {36, 125})),
         "channel 10 of the MIDI file plays drum key 125, which an XG SysEx transposes by 3, past the 128 drum keys "
         "of SDL_mixer's Timidity player"},
        {"drum key 126 transposed by 1", song(xg_part(9, 8, 64 + 1) + keys(9, {36, 126})),
         "channel 10 of the MIDI file has drums that an XG SysEx transposes by 1: SDL_mixer's Timidity player "
         "transposes them again as the music repeats, past its 128 drum keys"},
        {"a melodic part transposed by 10", song(xg_part(0, 8, 64 + 10) + program(0, 3) + keys(0, {60, 125})), ""},
    });
}

// The frequency of each voice and its step through its sample, which
// recompute_freq works out in ints at each note and, for the channel's
// voices, at each bend, and the resampler's reads round a loop shorter than
// a step. A voice sounds on after its note's off until its release ends
// (as long as its patch and pitch make it: taken as the song's end), and
// until the mixer's next run after all sounds off; a pre-resampled drum has
// no frequency to work out. Each refused row faults in the instrumented
// SDL_mixer with these patches, each other row plays there clean.
TEST(Midi, TimidityRefusesVoicesThatStepPastAnIntOrTheirLoop)
{
    const patch_set_t patches = songs_patch_set();
    const std::string past = "channel %d of the MIDI file bends note %d up 90.0 semitones (pitch-bend sensitivity 90), "
                             "past the highest frequency SDL_mixer's Timidity player holds in an int";
    char text[300];
    auto bent = [&](int ch, int note, const char *when = "") {
        snprintf(text, sizeof text, past.c_str(), ch, note);
        return std::string(text) + when;
    };
    const std::string up = sensitivity(0, 90);
    check_songs({
        {"a bend while the note sounds", song(up + ev({0x90, 127, 100}) + full_bend(0, 48) + ev({0x80, 127, 0}, 1)),
         bent(1, 127)},
        {"a bend a tick after the note's off", song(up + keys(0, {127}, 40) + full_bend(0, 1)), bent(1, 127)},
        {"a bend a tick after all sounds off", song(up + keys(0, {127}, 40) + cc(0, 120, 0) + full_bend(0, 1)), ""},
        {"a bend with all sounds off", song(up + keys(0, {127}, 40) + cc(0, 120, 0) + full_bend(0)), bent(1, 127)},
        {"a bend of a program without a patch",
         song(up + program(0, 7) + ev({0x90, 127, 100}) + full_bend(0, 1) + ev({0x80, 127, 0}, 48)), ""},
        // Steps of under one sample, which come out as 0.
        {"note 0 of a patch rooted at note 127", song(keys(0, {0})),
         "channel 1 of the MIDI file plays note 0 of `piano.pat`, a step of 0, which SDL_mixer's Timidity player "
         "divides by"},
        {"note 60 bent down 127 semitones",
         song(sensitivity(3, 127) + program(3, 3) + ev({0x93, 60, 100}) + ev({0xE3, 0, 0}, 1) + ev({0x83, 60, 0}, 48)),
         "channel 4 of the MIDI file bends note 60 of `midloop.pat` down 127.0 semitones (sensitivity 127), a step of "
         "0, which SDL_mixer's Timidity player divides by"},
        {"note 60 bent down 12 semitones",
         song(sensitivity(3, 12) + program(3, 3) + ev({0x93, 60, 100}) + ev({0xE3, 0, 0}, 1) + ev({0x83, 60, 0}, 48)),
         ""},
        {"a bend of a pre-resampled drum",
         song(sensitivity(9, 90) + ev({0x99, 127, 100}) + full_bend(9, 1) + ev({0x89, 127, 0}, 48)), ""},
        {"the same bend as the song ends", song(sensitivity(9, 90) + ev({0x99, 126, 100}) + full_bend(9, 1)), ""},
        {"a bend of a drum kept looped",
         song(sensitivity(9, 90) + ev({0x99, 126, 100}) + full_bend(9, 1) + ev({0x89, 126, 0}, 48)),
         "channel 10 of the MIDI file bends note 126 of `looped.pat` up 90.0 semitones (sensitivity 90), a step past "
         "its loop: SDL_mixer's Timidity player reads past the sample"},
        // Transposed again as the music repeats, note 125 plays as 126, then
        // as 127.
        {"a bend of a part transposed by 1",
         song(up + xg_part(0, 8, 65) + program(0, 4) + ev({0x90, 125, 100}) + full_bend(0, 1) + ev({0x80, 125, 0}, 48)),
         bent(1, 127, " when the music repeats")},
        // Its step at 44100 Hz, half that at 22050 Hz, is shorter than the loop.
        {"note 127 round a loop of 10 at the sample's end", song(program(0, 2) + keys(0, {127})),
         "channel 1 of the MIDI file plays note 127 of `shortloop.pat`, a step past its loop: SDL_mixer's Timidity "
         "player reads past the sample",
         22050},
        {"note 100 round that loop", song(program(0, 2) + keys(0, {100})), ""},
        {"note 127 round a loop of 10 inside the sample", song(program(0, 3) + keys(0, {127})), ""},
    });
}

// The valid MIDI seeds play with sound to their end, twice through as
// PlayMusic plays them, with each player (Timidity where SDL_mixer finds no
// sound font); the seeds of a fault are refused with that player's reason.
[[noreturn]] void child_plays_seeds(midi_player_t player)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    if (player == MIDI_PLAYER_TIMIDITY) {
        setenv("SDL_FORCE_SOUNDFONTS", "1", 1);
        unsetenv("SDL_SOUNDFONTS");
    }
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0 || Mix_OpenAudio(22050, AUDIO_S16SYS, 2, 1024) != 0)
        _exit(9);
    int failures = 0;
    if (midi_player() != player) {
        fprintf(stderr, "the mixer opened another MIDI player\n");
        _exit(8);
    }
    const bool tim = player == MIDI_PLAYER_TIMIDITY;
    const bool freepats = freepats_as_debian() && !getenv("TIMIDITY_CFG");
    const char *snare = freepats ? "the MIDI file plays drum key 25, whose Timidity patch "
                                   "`/usr/share/midi/freepats/Drum_000/025_Snare_Roll.pat` SDL_mixer pre-resamples "
                                   "to a length past an int at 22050 Hz."
                                 : nullptr;
    // With no reason, a seed loads: to be played with the valid ones where
    // it plays with sound and ends (bend.mid's note is past FluidSynth's
    // range, and entry-gap.mid lasts for days).
    struct refused_t {
        const char *name, *reason;
        bool plays = false;
        bool skip = false;
    };
    const refused_t refused[] = {
        {"rmid.mid", tim ? "the MIDI file is RIFF-wrapped, and SDL_mixer's Timidity player overflows a buffer on those."
                         : "the MIDI file is RIFF-wrapped, which FluidSynth does not read."},
        {"bend.mid", tim ? "channel 1 of the MIDI file bends note 127 up 90.0 semitones (pitch-bend sensitivity 90), "
                           "past the highest frequency SDL_mixer's Timidity player holds in an int."
                         : nullptr},
        {"entry-gap.mid", tim ? "the MIDI file lasts past 2^31 samples at 22050 Hz (or has a gap between events that "
                                "long), which overflows SDL_mixer's Timidity player."
                              : nullptr},
        {"empty-track.mid", tim ? nullptr : "track 2 of the MIDI file is not a track chunk, and FluidSynth drops the file.",
         tim},
        {"drum-transpose.mid", tim ? "channel 10 of the MIDI file has drums that an XG SysEx transposes by 1: "
                                     "SDL_mixer's Timidity player transposes them again as the music repeats, past its "
                                     "128 drum keys."
                                   : nullptr,
         !tim},
        // Refused by the patch set Timidity finds: checked with freepats.
        {"snare-roll.mid", tim ? snare : nullptr, !tim, tim && !snare},
        {"kit-repeat.mid", tim ? "channel 1 of the MIDI file plays drum set 5, which the Timidity configuration lacks: "
                                 "SDL_mixer's Timidity player reads it through a null pointer when the music repeats."
                               : nullptr,
         !tim, tim && !freepats},
        {"organ-attack.mid", tim ? "channel 1 of the MIDI file gives `019_Church_Organ.pat` XG variation bank 8, which "
                                   "overflows SDL_mixer's Timidity envelope arithmetic at 22050 Hz."
                                 : nullptr,
         !tim, tim && !freepats},
    };
    std::vector<const char *> plays = {"notes.mid", "meta-sysex.mid", "sequences.mid", "xg-parts.mid"};
    for (const refused_t &r : refused) {
        if (r.skip)
            continue;
        std::string path = std::string(TEST_SOURCE_DIR "/filefuzz/seeds/") + r.name;
        Mix_Music *music = soundfile_load_music(path.c_str());
        if (!r.reason) {
            if (!music) {
                fprintf(stderr, "%s: %s\n", r.name, SDL_GetError());
                failures++;
            } else {
                Mix_FreeMusic(music);
            }
            if (r.plays)
                plays.push_back(r.name);
            continue;
        }
        if (music || SDL_GetError() != "`" + path + "`: " + r.reason) {
            fprintf(stderr, "%s: \"%s\"\n", r.name, music ? "loaded" : SDL_GetError());
            failures++;
        }
        if (music)
            Mix_FreeMusic(music);
    }
    Mix_SetPostMix(mix_measure, nullptr);
    for (const char *name : plays) {
        std::string path;
        path = std::string(TEST_SOURCE_DIR "/filefuzz/seeds/") + name;
        Mix_Music *music = soundfile_load_music(path.c_str());
        if (!music) {
            fprintf(stderr, "%s: %s\n", name, SDL_GetError());
            failures++;
            continue;
        }
        SDL_LockAudio();
        mix_peak = 0;
        mix_frames = 0;
        SDL_UnlockAudio();
        Mix_FadeInMusicPos(music, 2, 100, 0);
        // Each lasts a few seconds; a minute of audio is a song that does not end.
        while (Mix_PlayingMusic() && mix_frames < 22050u * 60)
            SDL_Delay(1);
        bool ended = !Mix_PlayingMusic();
        Mix_HaltMusic();
        Mix_FreeMusic(music);
        if (!ended || mix_peak < 100) {
            fprintf(stderr, "%s: %s, peak %d after %.1f s\n", name, ended ? "ended" : "still playing", mix_peak,
                    mix_frames / 22050.0);
            failures++;
        }
    }
    Mix_CloseAudio();
    SDL_Quit();
    child_exit(failures);
}

TEST(Midi, TheSeedsPlayWithSoundToTheirEnd)
{
    if (mixer_open_here())
        GTEST_SKIP() << "the mixer is already open in this process; run this test alone";
    EXPECT_EXIT(child_plays_seeds(MIDI_PLAYER_TIMIDITY), testing::ExitedWithCode(0), "failures: 0\n");
    EXPECT_EXIT(child_plays_seeds(MIDI_PLAYER_FLUIDSYNTH), testing::ExitedWithCode(0), "failures: 0\n");
}

} // namespace
