/*
 * Checks that SDL events pushed onto the queue are turned by process_events into calls to the
 * script's keyboard and joystick bindings, and that the debug keys take effect only in debug mode.
 * It also checks that world_step calls the step and timer functions through eapi.__CallFunc, and
 * which script errors end the process. Every Events test shares one Lua state, built once by
 * game_state with SDL on the dummy video driver. TearDown clears the bindings and debug globals
 * that process_events and the bindings change. Separate tests cover the key-name lookups and the
 * order in which eapi_register enters its names, the latter in a child process.
 */
#include "body.h"
#include "camera.h"
#include "common.h"
#include "config.h"
#include "eapi_Lua.h"
#include "event.h"
#include "render.h"
#include "support.h"
#include "world.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// A game Lua state set up as start-up leaves it: the message handler, the
// table eapi with the project's eapi.lua run, and the kept __CallFunc.
lua_State *game_state()
{
    // The state is built only on the first call and reused afterwards. That is why SetUp resets
    // `seen` and TearDown clears the bindings for each test.
    static lua_State *L;
    if (L)
        return L;
    // The dummy driver lets SDL start video and joystick support without a display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK) < 0)
        ADD_FAILURE() << SDL_GetError();
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, error_handler);
    // The handler's stack index is recorded in errfunc_index for the engine's protected calls, so
    // it must stay at the bottom of the stack.
    errfunc_index = lua_gettop(L);
    char cwd[4096];
    EXPECT_TRUE(getcwd(cwd, sizeof cwd));
    // The working directory is switched only while eapi_register runs, because it loads eapi.lua
    // from there, and then put back.
    EXPECT_EQ(chdir(TEST_SOURCE_DIR "/.."), 0); // where eapi.lua lives
    eapi_register(L);
    EXPECT_EQ(chdir(cwd), 0);
    // __CallFunc is kept as the third stack value, recorded in callfunc_index; tests may swap that
    // slot.
    lua_getfield(L, eapi_index, "__CallFunc");
    callfunc_index = lua_gettop(L);
    return L;
}

class Events : public testing::Test {
protected:
    lua_State *L = nullptr;
    void SetUp() override
    {
        L = game_state();
        test_pools();
        config.debug = 0;
        ASSERT_EQ(run_lua(L, "seen = {}"), "");
    }
    void TearDown() override
    {
        free_all_worlds();
        // The bindings are cleared so that one test's callbacks are never called by events in
        // another.
        key_bind = joybutton_bind = joyaxis_bind = EventFunc{};
        debug_cam = nullptr;
        drawShapes = drawBodies = 0;
        // game_state leaves three values on the stack; any other count means a callback or a test
        // leaked or popped a value.
        EXPECT_EQ(lua_gettop(L), 3); // callbacks leave the stack as they found it
    }
    void push(SDL_Event e)
    {
        ASSERT_EQ(SDL_PushEvent(&e), 0);
    }
    // The state field is set to match the type, pressed for a key-down and released for a key-up.
    void key(SDLKey sym, bool down, SDLMod mod = KMOD_NONE)
    {
        SDL_Event e = {};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        push(e);
    }
    std::string seen()
    {
        EXPECT_EQ(run_lua(L, "result = table.concat(seen, ' ')"), "");
        lua_getglobal(L, "result");
        std::string s = lua_tostring(L, -1);
        lua_pop(L, 1);
        return s;
    }
};

} // namespace

TEST_F(Events, KeysReachTheScriptBindingWithCodeTableAndPressedFlag)
{
    ASSERT_EQ(run_lua(L, "eapi.BindKeyboard(function(k, pressed, data) "
                         "seen[#seen + 1] = k.scancode .. '/' .. k.keycode .. '/' .. tostring(pressed) "
                         ".. '/' .. data end, 'd')"),
              "");
    key(SDLK_a, true);
    key(SDLK_a, false);
    key(SDLK_UP, true);
    process_events(L);
    // In these cases the scancode and keycode both equal the key symbol: 97 for 'a' and 273 for
    // the up arrow. The data argument 'd' comes back with each call.
    EXPECT_EQ(seen(), "97/97/true/d 97/97/false/d 273/273/true/d");
}

TEST_F(Events, BindingIdsInTheUpperHalfOfTheUnsignedRangeComeBackUnchanged)
{
    // Where intptr_t has 32 bits these function ids do not fit it.
    for (const char *id : {"3000000000", "4294967295"}) {
        ASSERT_EQ(run_lua(L, std::string("eapi.idToObjectMap[") + id +
                                 "] = function(k, p, d) seen[#seen + 1] = k.keycode .. ' ' .. d end "
                                 "eapi.idToObjectMap[-5] = 'data' "
                                 "eapi.__BindKeyboard(" + id + ", -5)"),
                  "");
        key(SDLK_a, true);
        process_events(L);
    }
    EXPECT_EQ(seen(), "97 data 97 data");
}

TEST_F(Events, JoystickButtonsHatsAndAxes)
{
    testing::internal::CaptureStderr();
    ASSERT_EQ(run_lua(L, "eapi.BindJoystickButton(function(j, b, p) seen[#seen + 1] = j .. ':' .. b .. "
                         "':' .. tostring(p) end) "
                         "eapi.BindJoystickAxis(function(j, a, v) seen[#seen + 1] = j .. ':a' .. a .. "
                         "'=' .. v end)"),
              "");
    std::string log = testing::internal::GetCapturedStderr();
    // Binding the joystick writes the number of joysticks to stderr.
    EXPECT_NE(log.find("Number of joysticks: "), std::string::npos) << log;

    SDL_Event e = {};
    e.type = SDL_JOYBUTTONDOWN;
    e.jbutton.which = 1;
    e.jbutton.button = 3;
    e.jbutton.state = SDL_PRESSED;
    push(e);
    e = {};
    e.type = SDL_JOYHATMOTION;
    e.jhat.which = 0;
    e.jhat.hat = 1;
    e.jhat.value = SDL_HAT_RIGHTUP;
    push(e);
    e.jhat.value = SDL_HAT_CENTERED;
    push(e);
    for (Sint16 v : {Sint16(-32768), Sint16(32767), Sint16(0)}) {
        e = {};
        e.type = SDL_JOYAXISMOTION;
        e.jaxis.which = 2;
        e.jaxis.axis = 1;
        e.jaxis.value = v;
        push(e);
    }
    process_events(L);
    // A right-up hat is reported to the button binding as two presses, 1004 and 1005, and centring
    // releases both. The axis ends -32768 and 32767 arrive as -1 and 1.
    EXPECT_EQ(seen(), "1:3:true 0:1004:true 0:1005:true 0:1004:false 0:1005:false "
                      "2:a1=-1 2:a1=1 2:a1=0");
}

TEST_F(Events, HatsNeedTheButtonBinding)
{
    // Only the axis binding is set, and hats go to the button binding alone, so nothing is
    // recorded.
    ASSERT_EQ(run_lua(L, "eapi.BindJoystickAxis(function() seen[#seen + 1] = 'axis' end)"), "");
    SDL_Event e = {};
    e.type = SDL_JOYHATMOTION;
    e.jhat.value = SDL_HAT_UP;
    push(e);
    process_events(L);
    EXPECT_EQ(seen(), "");
}

TEST_F(Events, DebugKeysOnlyWithLeftAltInDebugMode)
{
    World *w = test_world(10);
    Camera *a = cam_new(w, {10, 10}, {0, 10, 10, 0});
    cam_insert(a);
    Camera *b = cam_new(w, {10, 10}, {0, 10, 10, 0});
    // sort = 1 puts b after a, which fixes the order that Alt-C steps through.
    b->sort = 1;
    cam_insert(b);
    ASSERT_EQ(run_lua(L, "eapi.BindKeyboard(function(k, p) seen[#seen + 1] = k.keycode end)"), "");

    // Neither Alt counts when not in debug mode, and right Alt does not count even in debug mode.
    key(SDLK_s, true, KMOD_LALT); // not in debug mode
    key(SDLK_s, true, KMOD_RALT);
    process_events(L);
    EXPECT_EQ(debug_cam, nullptr);
    EXPECT_EQ(drawShapes, 0);

    config.debug = 1;
    key(SDLK_s, true, KMOD_RALT);
    process_events(L);
    EXPECT_EQ(debug_cam, nullptr);
    key(SDLK_s, true, KMOD_LALT);
    process_events(L);
    EXPECT_EQ(debug_cam, a);
    EXPECT_EQ(drawShapes, 1);
    key(SDLK_s, true, KMOD_LALT);
    key(SDLK_s, false, KMOD_LALT); // releases toggle nothing
    process_events(L);
    EXPECT_EQ(drawShapes, 0);

    // Alt-C steps the overlay camera from a to b, then off, then back to a.
    key(SDLK_c, true, KMOD_LALT);
    process_events(L);
    EXPECT_EQ(debug_cam, b);
    key(SDLK_c, true, KMOD_LALT);
    process_events(L);
    EXPECT_EQ(debug_cam, nullptr); // past the last camera: overlay off
    key(SDLK_c, true, KMOD_LALT);
    process_events(L);
    EXPECT_EQ(debug_cam, a);
    // Every one of those keys reached the binding as well.
    EXPECT_EQ(seen(), "115 115 115 115 115 115 99 99 99");
}

TEST_F(Events, ScriptStepFunctionGetsTheSteppedObjectOncePerStep)
{
    World *w = test_world(10);
    Body *b = body_new(&w->static_body, {0, 0}, 0);
    lua_pushlightuserdata(L, b);
    lua_setglobal(L, "expected");
    ASSERT_EQ(run_lua(L, "eapi.idToObjectMap[9001] = function(obj) "
                         "seen[#seen + 1] = tostring(obj == expected) end"),
              "");
    // world_step finds the step function by this id in eapi.idToObjectMap and calls it with the
    // body once per step.
    b->step_func = 9001;
    world_step(w, L);
    world_step(w, L);
    EXPECT_EQ(seen(), "true true");
}

using EventsDeathTest = Events;

TEST_F(EventsDeathTest, AScriptErrorInACallbackEndsTheProgram)
{
    World *w = test_world(10);
    Body *b = body_new(&w->static_body, {0, 0}, 0);
    ASSERT_EQ(run_lua(L, "eapi.idToObjectMap[9002] = function() error('boom in step') end"), "");
    b->step_func = 9002;
    // The failure passes through error_handler, which prints a traceback, and is then reported as
    // a Lua error before the process ends.
    EXPECT_DEATH(world_step(w, L), "error_handler\\(\\):\nstack traceback:.*\\[ERROR\\] \\[Lua\\] "
                                   "\\[string .*\\]:1: boom in step");
}

TEST_F(EventsDeathTest, ANonFunctionCallFuncStopsWithAMessage)
{
    World *w = test_world(10);
    Body *b = body_new(&w->static_body, {0, 0}, 0);
    b->step_func = 1;
    auto run = [&] {
        // The __CallFunc slot is replaced inside the death test's child, so the shared state in
        // this process keeps the real one.
        lua_pushnumber(L, 5);
        lua_replace(L, callfunc_index);
        world_step(w, L);
    };
    EXPECT_DEATH(run(), "eapi.__CallFunc is not a function \\(it holds a number value\\)");
}

TEST_F(EventsDeathTest, TheQuitRequestEndsWithStatusZero)
{
    auto quit = [&] {
        SDL_Event e = {};
        e.type = SDL_QUIT;
        push(e);
        process_events(L);
    };
    EXPECT_EXIT(quit(), testing::ExitedWithCode(0), "");
}

TEST(KeyNames, TableLookupsBothWays)
{
    const struct {
        int code;
        const char *name;
    } cases[] = {{97, "A"}, {13, "Return"}, {271, "Keypad Enter"}, {92, "\\"}, {308, "Left Alt"},
                 {0, ""}, {272, ""}, {511, ""}, {-1, ""}, {512, ""}};
    for (const auto &c : cases) {
        EXPECT_STREQ(SDL_GetScancodeName(c.code), c.name) << c.code;
        if (*c.name) {
            EXPECT_EQ(SDL_GetScancodeFromName(c.name), c.code) << c.name;
        }
    }
    // Name lookup is case-sensitive: "a" finds nothing, while "A" gives 97. An empty name and a
    // null name both give 0.
    EXPECT_EQ(SDL_GetScancodeFromName("a"), 0);
    EXPECT_EQ(SDL_GetScancodeFromName(""), 0);
    EXPECT_EQ(SDL_GetScancodeFromName(nullptr), 0);
    EXPECT_EQ(SDL_GetScancodeFromName("5"), 53);
}

TEST_F(Events, EngineDropsScriptTimerIdsOnCancelAndDestructionButNotOnFiring)
{
    World *w = test_world(10);
    Body *b = body_new(&w->static_body, {0, 0}, 0);
    lua_pushlightuserdata(L, b);
    lua_setglobal(L, "b");
    // A __CallFunc of our own that leaves the map alone, to see what the
    // engine itself does.
    lua_pushvalue(L, callfunc_index);
    ASSERT_EQ(luaL_loadstring(L, "return function(f, d, timer) seen[#seen + 1] = 'fired ' .. f end"), 0);
    lua_call(L, 0, 1);
    lua_replace(L, callfunc_index);
    ASSERT_EQ(run_lua(L, "local m = eapi.idToObjectMap "
                         "m[601], m[602], m[603], m[604], m[605] = 1, 2, 3, 4, 5 "
                         "fired = eapi.__AddTimer(b, 0, 601, 602) "
                         "cancelled = eapi.__AddTimer(b, 1, 603, 604) "
                         "eapi.CancelTimer(cancelled) "
                         "dropped = eapi.__AddTimer(b, 1, 605, 0)"),
              "");
    world_step(w, L);
    body_free(b);
    ASSERT_EQ(run_lua(L, "local m = eapi.idToObjectMap "
                         "seen[#seen + 1] = tostring(m[601]) .. tostring(m[602]) .. tostring(m[603]) .. "
                         "tostring(m[604]) .. tostring(m[605])"),
              "");
    lua_replace(L, callfunc_index); // the original, pushed above
    // Only 601 fired; its entries 601 and 602 survive firing. Cancelling dropped 603 and 604, and
    // freeing the body dropped the pending 605.
    EXPECT_EQ(seen(), "fired 601 12nilnilnil");
}

TEST(EapiRegistrationDeathTest, NamesAreEnteredInTheirOrder)
{
    // All 96 names and the nine constants, in the order eapi_register must enter them.
    static const char *const expected[] = {
        "__BindKeyboard", "GetKeyName", "GetKeyFromName", "__BindJoystickButton",
        "__BindJoystickAxis", "NewWorld", "NewBody", "NewCamera", "NewShape", "NewTile",
        "NewTileCentered", "NewSpriteList", "ChopImage", "Clone", "__Clear", "Destroy", "Quit",
        "__AddTimer", "CancelTimer", "__SetStep", "__SetAfterStep", "__GetStep", "__GetAfterStep",
        "__SetStepC", "Link", "Unlink", "__Collide", "GetGroup", "SelectShape", "Random",
        "RandomSeed", "SetPos", "SetPosX", "SetPosY", "SetPosCentered", "GetPos", "GetPrevPos",
        "GetDeltaPos", "AnimatePos", "GetVel", "SetVel", "SetVelX", "SetVelY", "SetAcc", "Blend",
        "FlipX", "FlipY", "GetDepth", "SetDepth", "GetColor", "SetColor", "AnimateColor",
        "AnimatingColor", "GetSize", "SetSize", "AnimateSize", "SetAngle", "AnimateAngle",
        "GetFrame", "SetFrame", "Animate", "AnimateFrame", "AnimatingFrame", "StopAnimation",
        "SetAnimPos", "GetWorld", "GetBody", "GetShape", "GetTiles", "GetTime", "GetSpriteList",
        "SetSpriteList", "Pause", "Resume", "Record", "Snapshot", "Rewind", "ShowCursor",
        "HideCursor", "Enable", "Disable", "DrawToTexture", "NextCamera", "SetBoundary", "What",
        "Log", "Fractal", "PlaySound", "FadeSound", "SetVolume", "BindVolume", "PlayMusic",
        "FadeMusic", "SetMusicVolume", "PauseMusic", "ResumeMusic", "ANIM_LOOP", "ANIM_CLAMP",
        "ANIM_CLAMP_EASEIN", "ANIM_CLAMP_EASEOUT", "ANIM_CLAMP_EASEINOUT", "ANIM_REVERSE_CLAMP",
        "ANIM_REVERSE_LOOP", "STEPFUNC_STD", "STEPFUNC_ROT",
    };
    // 96 functions plus 9 constants gives 105 names.
    static_assert(std::size(expected) == 96 + 9);
    // The order of entry shows in the order in which pairs() walks the table:
    // it must match that of a table filled in the expected order. Run in a
    // child, since the binding keeps the state it registers on.
    // Made here, so that this process removes it after the child.
    const std::string dir = make_temp_dir();
    // The child writes an eapi.lua that records the pairs() order of eapi while eapi_register runs
    // it. The test relies on a table filled with the same keys in the same order walking the same
    // way.
    auto run = [&dir] {
        write_file(dir + "/eapi.lua", "order = {} for k in pairs(eapi) do order[#order + 1] = k end\n"
                                      "eapi.__CallFunc = function() end\n");
        lua_State *L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, error_handler);
        errfunc_index = lua_gettop(L);
        // Exit status 2 marks a failure to enter the directory, apart from a wrong order, which
        // exits with 1.
        if (chdir(dir.c_str()) != 0)
            exit(2);
        eapi_register(L);
        lua_newtable(L);
        for (const char *name : expected) {
            lua_pushstring(L, name);
            lua_pushboolean(L, 1);
            lua_rawset(L, -3);
        }
        lua_setglobal(L, "want");
        std::string err = run_lua(L, "local i = 1\n"
                                     "for k in pairs(want) do\n"
                                     "  if order[i] ~= k then error(i .. ': ' .. tostring(order[i]) .. "
                                     "' where ' .. k .. ' belongs') end\n"
                                     "  i = i + 1\n"
                                     "end\n"
                                     "if order[i] then error('unexpected name ' .. order[i]) end\n");
        // The mismatch, or an empty line, goes to stderr so that a failing child shows where the
        // order first differs.
        fprintf(stderr, "%s\n", err.c_str());
        exit(err.empty() ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}
