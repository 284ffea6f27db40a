/*
 * Tests for getopt_bsd and for the option parsing built on it: scan runs a full getopt_bsd pass
 * and renders each result plus the final optind as one string, so each table row states a whole
 * scan. The Options fixture clears config.location and config.fullscreen and resets the scan
 * before each parse. The death tests check that usage errors and overlong directories exit with
 * status 1 and a message.
 */
#include "common.h"
#include "config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// argv storage that getopt may point into.
struct Args {
    // argv holds pointers into the strings of words, followed by a null entry, so it stays valid
    // only while words is not resized or reassigned.
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w))
    {
        for (std::string &s : words)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

void restart_scan()
{
    // optind 1 skips the program name; optreset asks the scanner to drop any position left inside
    // a clustered argument such as -fw from an earlier scan.
    optind = 1;
    optreset = 1;
}

// Every result of a full scan, as "f", "w", "L=value", "?x" or ":x".
std::string scan(Args &a, const char *optstring = "fwL:")
{
    restart_scan();
    opterr = 0;
    std::string out;
    int c;
    while ((c = getopt_bsd(a.argc(), a.argv.data(), optstring)) != -1) {
        if (!out.empty())
            out += ' ';
        // For errors the offending character comes from optopt, so -x renders as ?x and a missing
        // argument to -L as ?L, or :L when the optstring starts with a colon.
        if (c == '?' || c == ':')
            out += std::string(1, static_cast<char>(c)) + static_cast<char>(optopt);
        else if (c == 'L')
            out += std::string("L=") + optarg;
        else
            out += static_cast<char>(c);
    }
    return out + " | " + std::to_string(optind);
}

} // namespace

TEST(GetoptBsd, ScansAsPosixWithoutPermutation)
{
    struct Case {
        std::vector<std::string> words;
        const char *optstring;
        const char *expected; // results, then optind where the scan stopped
    };
    // Scanning stops at the first non-option word or a lone - without consuming it, while -- is
    // consumed (optind 2); an option argument may itself look like an option (-L -f gives L=-f),
    // and --- is read as a cluster of two unknown - options.
    const Case cases[] = {
        {{"p", "-f", "-w"}, "fwL:", "f w | 3"},
        {{"p", "-fw"}, "fwL:", "f w | 2"},
        {{"p", "-fLdir", "-w"}, "fwL:", "f L=dir w | 3"},
        {{"p", "-Ldir"}, "fwL:", "L=dir | 2"},
        {{"p", "-L", "dir", "-f"}, "fwL:", "L=dir f | 4"},
        {{"p", "-L", "-f"}, "fwL:", "L=-f | 3"},
        {{"p", "-f", "-L"}, "fwL:", "f ?L | 3"},
        {{"p", "-L"}, ":fwL:", ":L | 2"},
        {{"p", "word", "-f"}, "fwL:", " | 1"},
        {{"p", "-f", "word", "-w"}, "fwL:", "f | 2"},
        {{"p", "-", "-f"}, "fwL:", " | 1"},
        {{"p", "--", "-f"}, "fwL:", " | 2"},
        {{"p", "-x", "-f"}, "fwL:", "?x f | 3"},
        {{"p", "-fx"}, "fwL:", "f ?x | 2"},
        {{"p", "-:"}, "fwL:", "?: | 2"},
        {{"p", "---"}, "fwL:", "?- ?- | 2"},
        {{"p"}, "fwL:", " | 1"},
    };
    for (const Case &c : cases) {
        Args a(c.words);
        EXPECT_EQ(scan(a, c.optstring), c.expected) << testing::PrintToString(c.words);
    }
}

TEST(GetoptBsd, DiagnosticsOnlyWithOpterr)
{
    Args a({"p", "-x", "-L"});
    restart_scan();
    opterr = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getopt_bsd(a.argc(), a.argv.data(), "fwL:"), '?');
    EXPECT_EQ(getopt_bsd(a.argc(), a.argv.data(), "fwL:"), '?');
    EXPECT_EQ(getopt_bsd(a.argc(), a.argv.data(), "fwL:"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unknown option -- x\noption requires an argument -- L\n");
}

namespace {

class Options : public testing::Test {
protected:
    void SetUp() override
    {
        memset(config.location, 0, sizeof config.location);
        config.fullscreen = 0;
        restart_scan();
    }
};

} // namespace

TEST_F(Options, PrescanFindsTheLastSeparateDashLPair)
{
    struct Case {
        std::vector<std::string> words;
        const char *location;
    };
    // Only -L followed by a separate word sets the location; joined -Ldir and -L inside a cluster
    // are ignored, later pairs replace earlier ones even after --, and a trailing -L with no word
    // keeps the earlier value.
    const Case cases[] = {
        {{"p", "-L"}, ""},
        {{"p", "-Ldir"}, ""},
        {{"p", "-fL", "dir"}, ""},
        {{"p", "-L", "a"}, "a"},
        {{"p", "-L", "a", "--", "-L", "b"}, "b"},
        {{"p", "word", "-L", "a"}, "a"},
        {{"p", "-L", "-L", "dir"}, "dir"},
        {{"p", "-L", "a", "-L"}, "a"},
    };
    for (const Case &c : cases) {
        memset(config.location, 0, sizeof config.location);
        Args a(c.words);
        prescan_location(a.argc(), a.argv.data());
        EXPECT_STREQ(config.location, c.location) << testing::PrintToString(c.words);
    }
}

TEST_F(Options, LastOfFullscreenAndWindowedWins)
{
    struct Case {
        std::vector<std::string> words;
        int fullscreen;
        const char *location;
    };
    // The full parse stops at the first non-option word and at --, so -f after a word and the
    // second -L b are not applied, and it does accept joined -Ldir.
    const Case cases[] = {
        {{"p", "-w", "-f"}, 1, ""},
        {{"p", "-f", "-w"}, 0, ""},
        {{"p", "word", "-f"}, 0, ""},
        {{"p", "-Ldir"}, 0, "dir"},
        {{"p", "-L", "a", "--", "-L", "b"}, 0, "a"},
    };
    for (const Case &c : cases) {
        // SetUp is called again so each row starts from cleared config and a reset scan.
        SetUp();
        Args a(c.words);
        parse_cmd_opt(a.argc(), a.argv.data());
        EXPECT_EQ(config.fullscreen, c.fullscreen) << testing::PrintToString(c.words);
        EXPECT_STREQ(config.location, c.location) << testing::PrintToString(c.words);
    }
}

TEST_F(Options, DirectoryOfMaximumLengthFits)
{
    // 127 characters is the longest directory accepted; one more is refused in
    // OverlongDirectoryIsRefusedNotCut.
    std::string dir(127, 'd');
    Args a({"p", "-L", dir});
    prescan_location(a.argc(), a.argv.data());
    EXPECT_EQ(config.location, dir);
    parse_cmd_opt(a.argc(), a.argv.data());
    EXPECT_EQ(config.location, dir);
}

using OptionsDeathTest = Options;

TEST_F(OptionsDeathTest, UsageErrorsExitWithStatusOne)
{
    const char usage[] = "^Usage: prog \\[-f\\] \\[-w\\] \\[-L app_location\\]\n"
                         "\t-w\tRun in windowed mode\\.\n"
                         "\t-f\tRun in fullscreen mode\\.\n"
                         "\t-L\tPath to application directory\\.\n$";
    for (std::vector<std::string> words : {std::vector<std::string>{"prog", "-x"},
                                           std::vector<std::string>{"prog", "-f", "-L"}}) {
        Args a(words);
        EXPECT_EXIT(parse_cmd_opt(a.argc(), a.argv.data()), testing::ExitedWithCode(1), usage);
    }
}

TEST_F(OptionsDeathTest, OverlongDirectoryIsRefusedNotCut)
{
    std::string dir(128, 'd');
    Args separate({"p", "-L", dir});
    EXPECT_EXIT(prescan_location(separate.argc(), separate.argv.data()), testing::ExitedWithCode(1),
                "Application directory name is too long \\(128 characters, at most 127\\)\\.");
    Args joined({"p", "-L" + dir});
    EXPECT_EXIT(parse_cmd_opt(joined.argc(), joined.argv.data()), testing::ExitedWithCode(1),
                "too long");
}
