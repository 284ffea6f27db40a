// MIDI files checked as SDL_mixer's Timidity and FluidSynth players read
// them: files built event by event and checked alone for each player, then
// the fuzzer's MIDI seeds through soundfile_load_music and PlayMusic's path
// with the mixer open in a child process.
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

// A GUS patch of one 8-bit drum sample of `bytes` non-zero bytes and then
// `zeros` zero ones, at 8000 Hz, with this root frequency (mHz) and modes.
std::string gus_patch(uint32_t bytes, uint32_t zeros, int32_t root, uint8_t modes = 0)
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
    le(8, bytes + zeros, 4);
    le(20, 8000, 2);
    le(30, static_cast<uint32_t>(root), 4);
    sample[55] = static_cast<char>(modes);
    return head + sample + std::string(bytes, '\x40') + std::string(zeros, '\0');
}

// write_file stops at a zero byte.
void write_bytes(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
    fclose(f);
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
    const char *old = getenv("TIMIDITY_CFG");
    std::string saved = old ? old : "";
    std::string dir = make_temp_dir();
    write_bytes(dir + "/bad.pat", gus_patch(1000, 0, 69522000));
    write_bytes(dir + "/trimmed.pat", gus_patch(500, 500, 69522000));
    write_bytes(dir + "/looped.pat", gus_patch(1000, 0, 69522000, 4));
    write_bytes(dir + "/short.pat", gus_patch(1000, 0, 1));
    write_file(dir + "/more.cfg", "drumset 1\n60 trimmed\n");
    write_file(dir + "/drums.cfg", "dir " + dir + "\n# drums\ndrumset 0\n 60\tbad.pat\n61 trimmed\n"
                                   "62 looped.pat keep=loop\n63 looped.pat\n64 short.pat\n65 missing.pat\n"
                                   "66 trimmed note=48\n67 bad.pat note=0\nsource more.cfg\n");
    setenv("TIMIDITY_CFG", (dir + "/drums.cfg").c_str(), 1);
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
    if (old)
        setenv("TIMIDITY_CFG", saved.c_str(), 1);
    else
        unsetenv("TIMIDITY_CFG");
    if (!expected)
        GTEST_SKIP() << "freepats is not installed as Debian installs it";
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
    const char *snare = freepats_as_debian() && !getenv("TIMIDITY_CFG")
                            ? "the MIDI file plays drum key 25, whose Timidity patch "
                              "`/usr/share/midi/freepats/Drum_000/025_Snare_Roll.pat` SDL_mixer pre-resamples to a "
                              "length past an int at 22050 Hz."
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
        // Refused by the patch set Timidity finds: checked with freepats.
        {"snare-roll.mid", tim ? snare : nullptr, !tim, tim && !snare},
    };
    std::vector<const char *> plays = {"notes.mid", "meta-sysex.mid", "sequences.mid"};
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
