// The script log ring, shape dumps, the viewport and size a new camera gets,
// camera boundaries as later positions feel them, and the accelerometer
// stand-ins.
#include "camera.h"
#include "common.h"
#include "config.h"
#include "console.h"
#include "eapi_C.h"
#include "eapi_Lua.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// The operations under test in a table `eapi` of a plain Lua state; LUA_Dump,
// which scripts never see, under "Dump".
class ScriptOps : public testing::Test {
protected:
    void SetUp() override
    {
        test_pools();
        L = luaL_newstate();
        luaL_openlibs(L);
        static const luaL_Reg ops[] = {
            {"NewWorld", LUA_NewWorld}, {"NewCamera", LUA_NewCamera}, {"NewBody", LUA_NewBody},
            {"NewShape", LUA_NewShape}, {"Destroy", LUA_Destroy},     {"SetBoundary", LUA_SetBoundary},
            {"Log", LUA_Log},           {"Dump", LUA_Dump},           {nullptr, nullptr},
        };
        luaL_register(L, "eapi", ops);
        lua_pop(L, 1);
        ASSERT_EQ(run_lua(L, "world = eapi.NewWorld('ops', 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 50)"),
                  "");
        // The console is reset so that last_line starts at 0 in every test, which the ring
        // positions below depend on.
        console = Console{};
    }
    void TearDown() override
    {
        free_all_worlds();
        lua_close(L);
    }
    // Returns the global's pointer, or null when it does not hold userdata.
    void *global(const char *name)
    {
        lua_getglobal(L, name);
        void *p = lua_touserdata(L, -1);
        lua_pop(L, 1);
        return p;
    }
    std::string string_result(const std::string &chunk)
    {
        // The chunk's value is assigned to the global `result` so it can be read back afterwards.
        // Failures come back prefixed with "error: ", which keeps them distinct from any dump
        // text.
        std::string err = run_lua(L, "result = " + chunk);
        if (!err.empty())
            return "error: " + err;
        lua_getglobal(L, "result");
        std::string s = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(not a string)";
        lua_pop(L, 1);
        return s;
    }
    lua_State *L = nullptr;
};

TEST_F(ScriptOps, LogFillsTheRingFromSlotOneAndTruncatesTo79Characters)
{
    const std::string long_text(100, 'x'), just_fits(79, 'y');
    // last_line advances before each write, so the first entry goes to slot 1. After slot 4 it
    // wraps to 0, so the ring has five slots. A number is accepted as text, and 1 << 40 checks
    // that the 64-bit time is kept whole.
    struct log_case {
        std::string arg; // a Lua expression
        uint64_t at;
        unsigned slot;
        std::string stored;
    } cases[] = {
        {"'first'", 5, 1, "first"},
        {"42", 6, 2, "42"},
        {"'" + long_text + "'", 7, 3, long_text.substr(0, 79)},
        {"'" + just_fits + "'", 8, 4, just_fits},
        {"''", 9, 0, ""},
        {"'sixth'", 1ull << 40, 1, "sixth"},
        {"'a\\0b'", 11, 2, "a"}, // a text ends at its first zero byte
    };
    for (const log_case &c : cases) {
        game_time = c.at;
        ASSERT_EQ(run_lua(L, "eapi.Log(" + c.arg + ")"), "") << c.arg;
        EXPECT_EQ(console.last_line, c.slot) << c.arg;
        EXPECT_EQ(console.buffer[c.slot], c.stored) << c.arg;
        EXPECT_EQ(console.log_time[c.slot], c.at) << c.arg;
    }
    // After the wrap, only slots 1 and 2 were overwritten, so slot 3 still holds the text cut to
    // 79 characters.
    EXPECT_EQ(std::string(console.buffer[3]), long_text.substr(0, 79)); // the ring kept the rest
    EXPECT_EQ(console.log_time[0], 9u);
}

TEST_F(ScriptOps, ARefusedLogTextMovesTheRingOnButLeavesTheSlotAsItWas)
{
    game_time = 100;
    // Five entries fill slots 1 to 4 and then slot 0, which leaves last_line at 0.
    for (const char *text : {"one", "two", "three", "four", "five"})
        ASSERT_EQ(run_lua(L, std::string("eapi.Log('") + text + "')"), "");
    ASSERT_EQ(console.last_line, 0u);
    game_time = 200;
    EXPECT_EQ(run_lua(L, "eapi.Log({})"),
              "[string \"eapi.Log({})\"]:1: Assertion `lua_isstring(L, index)` failed: Argument 1: "
              "expected string, got `table`.");
    // The table is refused only after the ring has moved to slot 1. That slot keeps "one" and its
    // time of 100, not the new game_time of 200.
    EXPECT_EQ(console.last_line, 1u);
    EXPECT_STREQ(console.buffer[1], "one");
    EXPECT_EQ(console.log_time[1], 100u);
    // The count is checked before the ring moves.
    EXPECT_EQ(run_lua(L, "eapi.Log()"), "[string \"eapi.Log()\"]:1: Received 0 arguments, expected 1.");
    EXPECT_EQ(run_lua(L, "eapi.Log('a', 'b')"),
              "[string \"eapi.Log('a', 'b')\"]:1: Received 2 arguments, expected 1.");
    EXPECT_EQ(console.last_line, 1u);
}

TEST_F(ScriptOps, DumpWritesTheScriptLineOfAShapesCurrentRectangle)
{
    // The wall's rectangle plus its offset {3, -4} gives l = 2, r = 4, b = -4, t = 4. Dump prints
    // that rectangle with nil as the offset. It prints staticBody only for shapes on the world and
    // ? for owners such as the body at {30, 40} or a camera.
    ASSERT_EQ(run_lua(L, "floor = eapi.NewShape(world, nil, {l = 0, r = 10, b = 0, t = 5}, 'floor')\n"
                         "body = eapi.NewBody(world, {30, 40})\n"
                         "wall = eapi.NewShape(body, {3, -4}, {l = -1, r = 1, b = 0, t = 8}, 'walls')\n"
                         "cam = eapi.NewCamera(world, nil, {100, 100}, {l = 0, r = 100, b = 100, t = 0})\n"
                         "view = eapi.NewShape(cam, nil, {l = -5, r = 5, b = -5, t = 5}, 'view')\n"),
              "");
    EXPECT_EQ(string_result("eapi.Dump(floor)"), "eapi.NewShape(staticBody,nil,{l=0,r=10,b=0,t=5},\"floor\")");
    EXPECT_EQ(string_result("eapi.Dump(wall)"), "eapi.NewShape(?,nil,{l=2,r=4,b=-4,t=4},\"walls\")");
    EXPECT_EQ(string_result("eapi.Dump(view)"), "eapi.NewShape(?,nil,{l=-5,r=5,b=-5,t=5},\"view\")");
    // Dump reads the rectangle the shape has now, not the one it was made with.
    SetShape(static_cast<Shape *>(global("floor")), {-900, -100, -7, 7});
    EXPECT_EQ(string_result("eapi.Dump(floor)"),
              "eapi.NewShape(staticBody,nil,{l=-900,r=-100,b=-7,t=7},\"floor\")");

    EXPECT_EQ(string_result("eapi.Dump(body)"),
              "error: [string \"result = eapi.Dump(body)\"]:1: Assertion `((s) && ((Shape *)(s))->objtype == "
              "OBJTYPE_SHAPE && (((Shape *)(s))->shape_type == SHAPE_RECTANGLE || ((Shape *)(s))->shape_type == "
              "SHAPE_CIRCLE) && ((Shape *)s)->group != NULL)` failed: Invalid Shape object; looks more like `Body`.");
    EXPECT_EQ(string_result("eapi.Dump()"),
              "error: [string \"result = eapi.Dump()\"]:1: Received 0 arguments, expected 1.");
}

// One SetPos target and the position GetPos should then report.
struct clamp_case {
    vect_f to, want;
};

// Without a viewport, a size given alone is the viewport too, from the
// screen's top-left corner: a view of the whole screen at another scale needs
// the whole screen as its viewport.
TEST_F(ScriptOps, ANewCameraWithoutAViewportTakesItsSizeOrTheScreen)
{
    // The screen is set to 800 x 600 so that the cases do not depend on the configured screen. It
    // is restored after the loop, even when a case fails and is skipped.
    const unsigned saved_w = config.screen_width, saved_h = config.screen_height;
    config.screen_width = 800;
    config.screen_height = 600;
    const struct {
        const char *args;
        BB viewport;
        vect_i size;
    } cases[] = {
        {"world", {0, 800, 600, 0}, {800, 600}},
        {"world, nil, {320, 240}", {0, 320, 240, 0}, {320, 240}},
        {"world, nil, {400, 300}, {l = 0, r = 800, b = 600, t = 0}", {0, 800, 600, 0}, {400, 300}},
        {"world, nil, {400, 0}, {l = 0, r = 800, b = 600, t = 0}", {0, 800, 600, 0}, {400, 300}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const std::string err = run_lua(L, std::string("cam = eapi.NewCamera(") + c.args + ")");
        EXPECT_EQ(err, "");
        if (!err.empty())
            continue; // the screen size is put back below
        const Camera *cam = static_cast<Camera *>(global("cam"));
        EXPECT_EQ(cam->viewport.l, c.viewport.l);
        EXPECT_EQ(cam->viewport.r, c.viewport.r);
        EXPECT_EQ(cam->viewport.b, c.viewport.b);
        EXPECT_EQ(cam->viewport.t, c.viewport.t);
        EXPECT_EQ(cam->size.x, c.size.x);
        EXPECT_EQ(cam->size.y, c.size.y);
    }
    config.screen_width = saved_w;
    config.screen_height = saved_h;
}

TEST_F(ScriptOps, ABoundaryClampsLaterPositionsUntilItIsRemoved)
{
    ASSERT_EQ(run_lua(L, "cam = eapi.NewCamera(world, nil, {320, 240}, {l = 0, r = 320, b = 240, t = 0})"), "");
    // The camera is 320 x 240, so its half-size is 160 x 120.
    Camera *cam = static_cast<Camera *>(global("cam"));
    auto expect_clamps = [&](const char *what, const clamp_case *cases, size_t n) {
        for (size_t i = 0; i < n; i++) {
            SetPos(cam, cases[i].to);
            vect_f p = GetPos(cam);
            EXPECT_EQ(p.x, cases[i].want.x) << what << " " << i;
            EXPECT_EQ(p.y, cases[i].want.y) << what << " " << i;
        }
    };
    const clamp_case bounded[] = {
        {{0, 0}, {160, 120}}, {{990, 490}, {840, 380}}, {{500, 250}, {500, 250}}, {{-5000, 9000}, {160, 380}},
    };
    const clamp_case unbounded[] = {{{0, 0}, {0, 0}}, {{990, 490}, {990, 490}}, {{-5000, 9000}, {-5000, 9000}}};

    ASSERT_EQ(run_lua(L, "eapi.SetBoundary(cam, {l = 0, r = 1000, b = 0, t = 500})"), "");
    expect_clamps("bounded", bounded, std::size(bounded));

    // Refused boxes leave the boundary as it was.
    EXPECT_NE(run_lua(L, "eapi.SetBoundary(cam, {l = 0, r = 319, b = 0, t = 500})"), "");
    EXPECT_NE(run_lua(L, "eapi.SetBoundary(cam, {l = 500, r = 0, b = 0, t = 500})"), "");
    EXPECT_NE(run_lua(L, "eapi.SetBoundary(cam, {l = 0, r = 1000, b = 0})"), "");
    expect_clamps("after refusals", bounded, std::size(bounded));

    // Edges at the ends of the int range: the width does not wrap.
    ASSERT_EQ(run_lua(L, "eapi.SetBoundary(cam, {l = -2147483648, r = 2147483647, b = -1e300, t = 1e300})"), "");
    expect_clamps("whole range", unbounded, std::size(unbounded));

    ASSERT_EQ(run_lua(L, "eapi.SetBoundary(cam, {l = 0, r = 1000, b = 0, t = 500})"), "");
    ASSERT_EQ(run_lua(L, "eapi.SetBoundary(cam, nil)"), "");
    expect_clamps("removed", unbounded, std::size(unbounded));
    const BB none = {0, 0, 0, 0};
    // Passing nil removes the boundary and leaves the whole box zeroed.
    EXPECT_EQ(memcmp(&cam->box, &none, sizeof none), 0);
}

TEST(Accelerometer, ThereAreNoAxesAndStoppingDoesNothing)
{
    vect3d values = {1.5f, -2.5f, 3.5f};
    // There are no axes: the call returns 0 and leaves the caller's values untouched, and stopping
    // is a no-op.
    EXPECT_EQ(GetAccelerometerAxes(&values), 0);
    EXPECT_EQ(values.x, 1.5f);
    EXPECT_EQ(values.y, -2.5f);
    EXPECT_EQ(values.z, 3.5f);
    StopAccelerometer();
}

} // namespace
