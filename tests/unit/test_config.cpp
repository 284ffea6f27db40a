/*
 * Tests the configuration reader by running it on a real Lua file and checking the global `config`
 * record or what the process prints before it dies. Each read writes the default test script with
 * Lua overrides appended, clears `config`, and calls `cfg_read`. The plain tests pair every read
 * with `cfg_close`. The death tests check exit status 1 and the stderr text for wrong types,
 * out-of-range display sizes, bad pool sizes and script errors. `cfg_get_cstr`, `cfg_get_bool` and
 * `cfg_has_key` are used after a read, so they query the script that was just loaded.
 */
#include "config.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The script is read again on every call, so each `read` uses the file as it stands in the source
// tree.
std::string default_config()
{
    std::ifstream in(TEST_SOURCE_DIR "/scripts/default-config.lua");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the test games' configuration followed by `overrides` and reads it.
class Config : public testing::Test {
protected:
    std::string path;
    // SetUp runs before every test, so each test writes its script at a path under the directory
    // `make_temp_dir` returns.
    void SetUp() override { path = make_temp_dir() + "/config.lua"; }
    void read(const std::string &overrides = "")
    {
        // The overrides come after the default script, so their assignments replace the values the
        // defaults set. The newlines keep an override from joining the script's last line.
        write_file(path, default_config() + "\n" + overrides + "\n");
        // Clearing the record means a field that this read does not set cannot keep a value from
        // an earlier read. The loops below call `read` several times in one test.
        config = config_t{};
        cfg_read(path.c_str());
    }
};

} // namespace

TEST_F(Config, CopiesEveryKeyIntoTheRecord)
{
    // With no `a` key, red 1 with green and blue 0 packs to 0xFF0000FF. Red fills the top byte and
    // the missing alpha gives FF in the lowest byte. The other expected values are the ones the
    // default script sets.
    read("Cfg.defaultShapeColor = {r = 1, g = 0, b = 0}");
    EXPECT_EQ(config.FPSUpdateInterval, 1000u);
    EXPECT_EQ(config.fullscreen, 0);
    EXPECT_EQ(config.debug, 0);
    EXPECT_EQ(config.use_desktop, 0);
    EXPECT_EQ(config.gameSpeed, 1);
    EXPECT_EQ(config.defaultShapeColor, 0xFF0000FFu); // alpha defaults to 1
    EXPECT_EQ(config.screen_width, 320u);
    EXPECT_EQ(config.screen_height, 240u);
    EXPECT_EQ(config.window_width, 320u);
    EXPECT_EQ(config.window_height, 240u);
    EXPECT_EQ(config.collision_dist, 10);
    EXPECT_FLOAT_EQ(config.cam_vicinity_factor, 0.5f);
    EXPECT_EQ(config.pixel_scale, 1u);
    EXPECT_EQ(config.grid_many, 10u);
    EXPECT_EQ(config.poolsize.world, 4);
    EXPECT_EQ(config.poolsize.gridcell, 1024);
    EXPECT_EQ(config.poolsize.music, 4);
    cfg_close();
}

TEST_F(Config, NumbersAreTruncatedAndNumericStringsAccepted)
{
    // Fractions are cut toward zero: 2.9 becomes 2 and -3.9 becomes -3, not -4. The string '640'
    // is read as a number, and `true` becomes 1.
    read("Cfg.windowWidth = '640'; Cfg.FPSUpdateInterval = 2.9; Cfg.collision_dist = -3.9;"
         "Cfg.poolsize.body = 7.5; Cfg.debug = true");
    EXPECT_EQ(config.window_width, 640u);
    EXPECT_EQ(config.FPSUpdateInterval, 2u);
    EXPECT_EQ(config.collision_dist, -3);
    EXPECT_EQ(config.poolsize.body, 7);
    EXPECT_EQ(config.debug, 1);
    cfg_close();
}

TEST_F(Config, NumbersBeyondTheIntRangeAreHeldAtItsEnds)
{
    // Out-of-range values are clamped. 1e10 is held at INT32_MAX even in the unsigned interval
    // field, -1e10 at INT32_MIN, and 1/0 (infinity) at INT32_MAX.
    read("Cfg.FPSUpdateInterval = 1e10; Cfg.gameSpeed = -1e10; Cfg.collision_dist = 1/0");
    EXPECT_EQ(config.FPSUpdateInterval, 2147483647u);
    EXPECT_EQ(config.gameSpeed, INT32_MIN);
    EXPECT_EQ(config.collision_dist, INT32_MAX);
    cfg_close();
}

TEST_F(Config, DisplaySizesAreTakenUpToTheirLimits)
{
    // Each case gives the four sizes expected after its overrides. Keys it leaves out keep the
    // default 320 by 240.
    struct Case {
        const char *overrides;
        unsigned screen_w, screen_h, window_w, window_h;
    } cases[] = {
        {"Cfg.screenWidth = 1; Cfg.screenHeight = 1; Cfg.windowWidth = 1; Cfg.windowHeight = 1", 1, 1, 1, 1},
        {"Cfg.screenWidth = 8192; Cfg.screenHeight = '8192.9'; Cfg.windowWidth = 8192; Cfg.windowHeight = 8192",
         8192, 8192, 8192, 8192},
        {"Cfg.screenWidth = 1.5; Cfg.windowHeight = 0x2a", 1, 240, 320, 42},
    };
    // In the last case, 1.5 truncates to 1 and the hex literal 0x2a is 42. The string '8192.9' in
    // the second case is taken as 8192.
    for (const Case &c : cases) {
        read(c.overrides);
        EXPECT_EQ(config.screen_width, c.screen_w) << c.overrides;
        EXPECT_EQ(config.screen_height, c.screen_h) << c.overrides;
        EXPECT_EQ(config.window_width, c.window_w) << c.overrides;
        EXPECT_EQ(config.window_height, c.window_h) << c.overrides;
        // Every iteration closes what its own read opened before the next read.
        cfg_close();
    }
}

TEST_F(Config, StringKeysFitTheirBuffers)
{
    // The nine-character version fills the ten-byte buffer with its terminator.
    read("Cfg.version = '123456789'; Cfg.other = 2.5; Cfg.five = 5; Cfg.big = 1e100; Cfg.inf = math.huge");
    char version[10];
    cfg_get_cstr("version", version, sizeof version);
    EXPECT_STREQ(version, "123456789");
    // A number is taken in Lua's string form of it.
    const struct {
        const char *key, *text;
    } numbers[] = {{"other", "2.5"}, {"five", "5"}, {"big", "1e+100"}, {"inf", "inf"}};
    for (const auto &n : numbers) {
        cfg_get_cstr(n.key, version, sizeof version);
        EXPECT_STREQ(version, n.text) << n.key;
    }
    // The default script gives `printExtensions` a false value.
    EXPECT_EQ(cfg_get_bool("printExtensions"), 0);
    EXPECT_EQ(cfg_has_key("other"), 1);
    EXPECT_EQ(cfg_has_key("absent"), 0);
    cfg_close();
}

using ConfigDeathTest = Config;

// Each case runs in a child process. Only the first pattern is anchored at both ends, and it shows
// the full three lines: the source location, the general failure line, and the failed assertion
// naming the key.
TEST_F(ConfigDeathTest, MistypedOrMissingKeysExitWithStatusOne)
{
    struct Case {
        const char *overrides;
        const char *error; // regex of the whole standard error
    };
    // `debug = 1` fails because a number is not a boolean. 1e39 is past float range, so it becomes
    // inf and fails the finiteness check. The last two cases replace the whole `Cfg` table.
    const Case cases[] = {
        {"Cfg.debug = 1",
         "^Assertion failed in src/config_Lua\\.cpp:[0-9]+\n"
         "\\[ERROR\\] Failure while reading configuration data\\.\n"
         "\\[ERROR\\] Assertion `lua_isboolean\\(cfg_L, -1\\)` failed: Boolean value expected; "
         "key = `debug`\\.\n$"},
        {"Cfg.screenWidth = nil", "\\[ERROR\\] Assertion `lua_isnumber\\(cfg_L, -1\\)` failed: "
                                  "Integer expected\n$"},
        {"Cfg.gameSpeed = 'fast'", "Integer expected\n$"},
        {"Cfg.cam_vicinity_factor = 1e39",
         "\\[ERROR\\] Assertion `isfinite\\(f\\)` failed: Invalid number value: inf\n$"},
        {"Cfg.cam_vicinity_factor = {}", "Argument 3: expected number, got `table`\\.\n$"},
        {"Cfg.defaultShapeColor = 5",
         "Argument 3: expected color table -- \\{r=\\?, g=\\?, b=\\?, a=\\?\\} -- color components "
         "default to 1\\.0, got `number`\\.\n$"},
        {"Cfg.defaultShapeColor = {g = 'x'}", "Argument 3: invalid GREEN value\\.\n$"},
        {"Cfg = 5", "Assertion `lua_istable\\(cfg_L, cfg_index\\)` failed: config\\.lua must set "
                    "the global table Cfg, got `number`\\.\n$"},
        {"Cfg = nil", "got `nil`\\.\n$"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(read(c.overrides), testing::ExitedWithCode(1), c.error) << c.overrides;
}

// Every message gives the value as the script had it. That is why 0.5 and 1e10 show unrounded, and
// NaN may print with or without a sign.
TEST_F(ConfigDeathTest, DisplaySizesOutsideTheirRangeNameTheKey)
{
    struct Case {
        const char *overrides;
        const char *error; // regex of the reason, after "failed: "
    };
    // When both window sizes are 0, the error names `windowWidth`, so width is checked before
    // height.
    const Case cases[] = {
        {"Cfg.screenWidth = 1e10", "`screenWidth` must be an integer from 1 to 8192, not 10000000000\\."},
        {"Cfg.screenWidth = -320", "`screenWidth` must be an integer from 1 to 8192, not -320\\."},
        {"Cfg.screenWidth = 0.5", "`screenWidth` must be an integer from 1 to 8192, not 0\\.5\\."},
        {"Cfg.screenWidth = 0/0", "`screenWidth` must be an integer from 1 to 8192, not -?nan\\."},
        {"Cfg.screenHeight = 8193", "`screenHeight` must be an integer from 1 to 8192, not 8193\\."},
        // Would wrap to 240 through 32 bits.
        {"Cfg.screenHeight = 4294967536", "`screenHeight` must be an integer from 1 to 8192, not 4294967536\\."},
        {"Cfg.windowWidth = 0; Cfg.windowHeight = 0", "`windowWidth` must be an integer from 1 to 8192, not 0\\."},
        {"Cfg.windowHeight = 0", "`windowHeight` must be an integer from 1 to 8192, not 0\\."},
        {"Cfg.windowWidth = 16384", "`windowWidth` must be an integer from 1 to 8192, not 16384\\."},
        {"Cfg.windowHeight = 8193", "`windowHeight` must be an integer from 1 to 8192, not 8193\\."},
        {"Cfg.windowWidth = -1/0", "`windowWidth` must be an integer from 1 to 8192, not -inf\\."},
    };
    // Only the reason changes between cases; the three lines before it are the same for every
    // display-size failure.
    for (const Case &c : cases)
        EXPECT_EXIT(read(c.overrides), testing::ExitedWithCode(1),
                    std::string("^Assertion failed in src/config_Lua\\.cpp:[0-9]+\n"
                                "\\[ERROR\\] Failure while reading configuration data\\.\n"
                                "\\[ERROR\\] Assertion `value >= lo && value <= hi` failed: ") +
                        c.error + "\n$")
            << c.overrides;
}

TEST_F(ConfigDeathTest, LaterKeysFailTheSameWay)
{
    // The read itself succeeds. The bad values fail only when a getter asks for them.
    read("Cfg.version = '1234567890'; Cfg.third = 1 / 3; Cfg.printExtensions = nil");
    char version[10];
    // A ten-character version needs eleven bytes, so it does not fit the ten-byte buffer.
    for (const char *key : {"version", "third"}) // "0.33333333333333" is too long too
        EXPECT_EXIT(cfg_get_cstr(key, version, sizeof version), testing::ExitedWithCode(1),
                    std::string("Failure while reading configuration data\\.\n.*Assertion `len < bufsize` failed: "
                                "String too long; key = `") + key + "`, at most 9 characters\\.\n$");
    // A key the script never set fails the string-type check, not the length check.
    EXPECT_EXIT(cfg_get_cstr("missing", version, sizeof version), testing::ExitedWithCode(1),
                "Assertion `lua_isstring\\(cfg_L, -1\\)` failed: String expected\\.\n$");
    // A nil boolean fails, and the message names the key.
    EXPECT_EXIT(cfg_get_bool("printExtensions"), testing::ExitedWithCode(1),
                "key = `printExtensions`\\.\n$");
}

// `EXPECT_DEATH` accepts any way of dying, so these cases check only the text, not an exit status
// of 1.
TEST_F(ConfigDeathTest, PoolSizeProblemsAreFatal)
{
    struct Case {
        const char *overrides;
        const char *error;
    };
    // A missing size is first warned about and then rejected as negative. A size of 0 gets the
    // same "negative" error. For the non-numeric body size only the warning line is matched. Load
    // and runtime errors in the script come out with a `[Lua]` prefix and the file and line.
    const Case cases[] = {
        {"Cfg.poolsize.music = nil", "^\\[WARNING\\] config\\.lua: missing `music` pool size\\.\n"
                                     "\\[ERROR\\] config\\.lua: negative `music` pool size\\.\n"},
        {"Cfg.poolsize.tile = -5", "^\\[ERROR\\] config\\.lua: negative `tile` pool size\\.\n"},
        {"Cfg.poolsize.world = 0", "^\\[ERROR\\] config\\.lua: negative `world` pool size\\.\n"},
        {"Cfg.poolsize.body = 'many'", "^\\[WARNING\\] config\\.lua: missing `body` pool size\\.\n"},
        {"Cfg.poolsize = 3", "^\\[ERROR\\] config\\.lua: missing 'poolsize' table\\.\n"},
        {"error('bad config')", "\\[ERROR\\] \\[Lua\\] .*config\\.lua:[0-9]+: bad config\n"},
        {"this is not lua", "\\[ERROR\\] \\[Lua\\] .*config\\.lua:[0-9]+: .*near"},
    };
    for (const Case &c : cases)
        EXPECT_DEATH(read(c.overrides), c.error) << c.overrides;
}
