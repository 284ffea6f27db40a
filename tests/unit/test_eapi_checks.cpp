// The validity checks of handles and get_body, in the Lua error form and the
// native one, on records made by hand: the checks read only tags and links.
#include "eapi_C.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// Hand-made objects whose tags and links are set so that each failing case breaks exactly one
// check level.
struct Scene {
    World live, dead;
    Body body, orphan; // in the live and in the dead world
    Camera cam, cam_bad_body, cam_dead_world;
    Group group;
    Shape shape, shape_no_group, shape_dead;
    TexFrag frame;
    SpriteList list, empty_list;
    Tile tile, tile_no_list, tile_no_body, tile_dead, tile_bad_list;
};

// The cases are captureless lambdas held as plain function pointers, so they reach the objects
// through this global.
Scene scene;

void make_scene()
{
    Scene &s = scene;
    // Resetting zeroes every tag and link, so each test starts from the same scene.
    s = Scene{};
    s.live.objtype = s.dead.objtype = OBJTYPE_WORLD;
    // A world passes only with `step_ms > 0` and `killme` clear, so `dead` differs from `live` in
    // `killme` alone.
    s.live.step_ms = s.dead.step_ms = 10;
    s.dead.killme = 1;
    // This body is what `get_body_at` returns for a world handle.
    s.live.static_body.objtype = OBJTYPE_BODY;
    s.live.static_body.world = &s.live;
    s.body.objtype = s.orphan.objtype = OBJTYPE_BODY;
    s.body.world = &s.live;
    s.orphan.world = &s.dead;
    for (Camera *c : {&s.cam, &s.cam_bad_body, &s.cam_dead_world}) {
        c->objtype = OBJTYPE_CAMERA;
        c->body.objtype = OBJTYPE_BODY;
        c->body.world = &s.live;
    }
    // Clearing the embedded body's tag breaks camera level 2, which reports it as "(destroyed?)".
    s.cam_bad_body.body.objtype = 0;
    // This camera passes levels 1 and 2, so the dead world is caught at level 3.
    s.cam_dead_world.body.world = &s.dead;
    for (Shape *sh : {&s.shape, &s.shape_no_group, &s.shape_dead}) {
        sh->objtype = OBJTYPE_SHAPE;
        sh->shape_type = SHAPE_RECTANGLE;
        sh->group = &s.group;
        sh->body = &s.body;
    }
    // A shape with a right tag and type but no group fails level 1, so the message still says it
    // looks like a Shape.
    s.shape_no_group.group = nullptr;
    s.shape_dead.body = &s.orphan;
    s.list.objtype = s.empty_list.objtype = OBJTYPE_SPRITELIST;
    s.list.tex = s.empty_list.tex = reinterpret_cast<Texture_t *>(&s.frame); // any non-null texture
    // The empty list is set up like the good one except for `num_frames`, which stays 0. So it
    // fails only on `num_frames > 0`.
    s.list.frames = s.empty_list.frames = &s.frame;
    s.list.num_frames = 1;
    for (Tile *t : {&s.tile, &s.tile_no_list, &s.tile_no_body, &s.tile_dead, &s.tile_bad_list}) {
        t->objtype = OBJTYPE_TILE;
        t->body = &s.body;
        t->sprite_list = &s.list;
    }
    // `check_tile` accepts a tile with no sprite list, as the live-handle test shows.
    s.tile_no_list.sprite_list = nullptr;
    // With a null body, level 2 reports "(unknown: NULL)".
    s.tile_no_body.body = nullptr;
    s.tile_dead.body = &s.orphan;
    // This list fails level 4 of the tile check.
    s.tile_bad_list.sprite_list = &s.empty_list;
}

// `cond` is the exact condition text the check prints. The name passed as the last argument, "obj"
// or "sprite_list", appears in it, and deeper levels wrap that name in the casts that reach the
// linked object.
struct CheckCase {
    const char *what;
    void (*run)(const check_site &at);
    const char *cond;
    const char *lua_reason;    // after "Assertion `cond` failed: "
    const char *native_reason; // after "Assertion (cond) failed: "
};

// The condition texts of the levels, for a handle held in `obj`.
constexpr const char *world_of_body =
    "((((Body *)(obj))->world) && ((World *)(((Body *)(obj))->world))->objtype == OBJTYPE_WORLD && "
    "((World *)(((Body *)(obj))->world))->step_ms > 0 && !((World *)(((Body *)(obj))->world))->killme)";
// On the Lua face, the world failure adds a hint in parentheses that the native one leaves out.
constexpr const char *world_lua = "Invalid World object; looks like `World` (if it is a World, then "
                                  "there is something else wrong).";
constexpr const char *world_native = "Invalid World object; looks more like `World`.";

// Each entry breaks one level of one kind. Its index is what `run_case` receives from Lua.
const CheckCase cases[] = {
    {"dead world", [](const check_site &at) { check_world(at, &scene.dead, "obj"); },
     "((obj) && ((World *)(obj))->objtype == OBJTYPE_WORLD && ((World *)(obj))->step_ms > 0 && "
     "!((World *)(obj))->killme)",
     world_lua, world_native},
    {"body level 1", [](const check_site &at) { check_body(at, &scene.tile, "obj"); },
     "((obj) && ((Body *)(obj))->objtype == OBJTYPE_BODY)", "Invalid Body object; looks more like `Tile`.",
     "Invalid Body object; looks more like `Tile`."},
    {"body level 2", [](const check_site &at) { check_body(at, &scene.orphan, "obj"); }, world_of_body,
     world_lua, world_native},
    {"camera level 1", [](const check_site &at) { check_camera(at, &scene.body, "obj"); },
     "((obj) && ((Camera *)(obj))->objtype == OBJTYPE_CAMERA)",
     "Invalid Camera object; looks more like `Body`.", "Invalid Camera object; looks more like `Body`."},
    {"camera level 2", [](const check_site &at) { check_camera(at, &scene.cam_bad_body, "obj"); },
     "((&((Camera *)(obj))->body) && ((Body *)(&((Camera *)(obj))->body))->objtype == OBJTYPE_BODY)",
     "Invalid Body object; looks more like `(destroyed?)`.",
     "Invalid Body object; looks more like `(destroyed?)`."},
    {"camera level 3", [](const check_site &at) { check_camera(at, &scene.cam_dead_world, "obj"); },
     "((((Body *)(&((Camera *)(obj))->body))->world) && ((World *)(((Body *)(&((Camera "
     "*)(obj))->body))->world))->objtype == OBJTYPE_WORLD && ((World *)(((Body *)(&((Camera "
     "*)(obj))->body))->world))->step_ms > 0 && !((World *)(((Body *)(&((Camera "
     "*)(obj))->body))->world))->killme)",
     world_lua, world_native},
    {"shape level 1", [](const check_site &at) { check_shape(at, &scene.shape_no_group, "obj"); },
     "((obj) && ((Shape *)(obj))->objtype == OBJTYPE_SHAPE && (((Shape *)(obj))->shape_type == "
     "SHAPE_RECTANGLE || ((Shape *)(obj))->shape_type == SHAPE_CIRCLE) && ((Shape *)obj)->group != NULL)",
     "Invalid Shape object; looks more like `Shape`.", "Invalid Shape object; looks more like `Shape`."},
    {"shape level 3", [](const check_site &at) { check_shape(at, &scene.shape_dead, "obj"); },
     "((((Body *)(((Shape *)(obj))->body))->world) && ((World *)(((Body *)(((Shape "
     "*)(obj))->body))->world))->objtype == OBJTYPE_WORLD && ((World *)(((Body *)(((Shape "
     "*)(obj))->body))->world))->step_ms > 0 && !((World *)(((Body *)(((Shape "
     "*)(obj))->body))->world))->killme)",
     world_lua, world_native},
    {"tile level 2", [](const check_site &at) { check_tile(at, &scene.tile_no_body, "obj"); },
     "((((Tile *)(obj))->body) && ((Body *)(((Tile *)(obj))->body))->objtype == OBJTYPE_BODY)",
     "Invalid Body object; looks more like `(unknown: NULL)`.",
     "Invalid Body object; looks more like `(unknown: NULL)`."},
    {"tile level 3", [](const check_site &at) { check_tile(at, &scene.tile_dead, "obj"); },
     "((((Body *)(((Tile *)(obj))->body))->world) && ((World *)(((Body *)(((Tile "
     "*)(obj))->body))->world))->objtype == OBJTYPE_WORLD && ((World *)(((Body *)(((Tile "
     "*)(obj))->body))->world))->step_ms > 0 && !((World *)(((Body *)(((Tile "
     "*)(obj))->body))->world))->killme)",
     world_lua, world_native},
    {"tile level 4", [](const check_site &at) { check_tile(at, &scene.tile_bad_list, "obj"); },
     "((((Tile *)(obj))->sprite_list) && ((SpriteList *)(((Tile *)(obj))->sprite_list))->objtype == "
     "OBJTYPE_SPRITELIST && ((SpriteList *)(((Tile *)(obj))->sprite_list))->tex && ((SpriteList "
     "*)(((Tile *)(obj))->sprite_list))->frames && ((SpriteList *)(((Tile *)(obj))->sprite_list))->num_frames "
     "> 0)",
     "Invalid SpriteList object; looks more like `SpriteList`",
     "Invalid SpriteList object; looks more like `SpriteList`"},
    {"sprite list", [](const check_site &at) { check_spritelist(at, &scene.empty_list, "sprite_list"); },
     "((sprite_list) && ((SpriteList *)(sprite_list))->objtype == OBJTYPE_SPRITELIST && ((SpriteList "
     "*)(sprite_list))->tex && ((SpriteList *)(sprite_list))->frames && ((SpriteList "
     "*)(sprite_list))->num_frames > 0)",
     "Invalid SpriteList object; looks more like `SpriteList`",
     "Invalid SpriteList object; looks more like `SpriteList`"},
    {"get_body of a camera checks it", [](const check_site &at) { get_body_at(at, &scene.cam_bad_body, "obj"); },
     "((&((Camera *)(obj))->body) && ((Body *)(&((Camera *)(obj))->body))->objtype == OBJTYPE_BODY)",
     "Invalid Body object; looks more like `(destroyed?)`.",
     "Invalid Body object; looks more like `(destroyed?)`."},
};

// Runs case number arg 1 with a Lua check site.
int run_case(lua_State *L)
{
    // A site made from a Lua state makes a failed check raise a Lua error instead of aborting.
    cases[lua_tointeger(L, 1)].run(CHECK_SITE(L));
    return 0;
}

// The error text of a case on the Lua face, and the log written before it.
std::string lua_error_of(lua_State *L, int index, std::string *log)
{
    // Calling through `lua_pcall` catches the raised error as a status, with its message left on
    // the stack.
    lua_pushcfunction(L, run_case);
    lua_pushinteger(L, index);
    // Stderr is captured around the call because the check logs its source location before
    // raising.
    testing::internal::CaptureStderr();
    int status = lua_pcall(L, 1, 0, 0);
    *log = testing::internal::GetCapturedStderr();
    // A readable sentinel lets the comparison fail with a clear text when no error was raised.
    if (status == 0)
        return "no error";
    std::string text = lua_tostring(L, -1);
    // Popping the message keeps the stack balanced across the loop's calls on the same state.
    lua_pop(L, 1);
    return text;
}

class HandleChecks : public testing::Test {
protected:
    lua_State *L = nullptr;
    // Every test gets a rebuilt scene and its own Lua state, which TearDown closes.
    void SetUp() override
    {
        make_scene();
        L = luaL_newstate();
    }
    void TearDown() override { lua_close(L); }
};

} // namespace

TEST_F(HandleChecks, EachLevelFailsWithItsConditionTextInTheLuaForm)
{
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        std::string log;
        std::string text = lua_error_of(L, static_cast<int>(i), &log);
        // Called from native code: no script position in front.
        EXPECT_EQ(text, std::string("Assertion `") + cases[i].cond + "` failed: " + cases[i].lua_reason)
            << cases[i].what;
        // `rfind` from position 0 returns 0 only when the log starts with the location line.
        EXPECT_EQ(log.rfind("Assertion failed in ", 0), 0u) << cases[i].what << ": " << log;
    }
}

TEST_F(HandleChecks, LiveHandlesPassAndGetBodyResolvesRootsAndCameras)
{
    // A site with no Lua state is the native form. Passing checks return normally, so reaching the
    // end of this test means every handle was accepted.
    const check_site at = CHECK_SITE(nullptr);
    check_world(at, &scene.live, "obj");
    check_body(at, &scene.body, "obj");
    check_camera(at, &scene.cam, "obj");
    check_shape(at, &scene.shape, "obj");
    check_tile(at, &scene.tile, "obj");
    check_tile(at, &scene.tile_no_list, "obj");
    check_spritelist(at, &scene.list, "sprite_list");
    // A world resolves to its static body, a camera to its embedded body, and a body to itself.
    EXPECT_EQ(get_body_at(at, &scene.live, "obj"), &scene.live.static_body);
    EXPECT_EQ(get_body_at(at, &scene.live.static_body, "obj"), &scene.live.static_body);
    EXPECT_EQ(get_body_at(at, &scene.cam, "obj"), &scene.cam.body);
    EXPECT_EQ(get_body_at(at, &scene.body, "obj"), &scene.body);
}

TEST_F(HandleChecks, GetBodyOfAnotherKindIsTheWrongKindError)
{
    std::string text;
    // The lambda captures nothing, so it converts to a `lua_CFunction`. A shape is not a kind
    // `get_body_at` resolves, which gives the wrong-kind error.
    lua_pushcfunction(L, [](lua_State *S) {
        get_body_at(CHECK_SITE(S), &scene.shape, "obj");
        return 0;
    });
    testing::internal::CaptureStderr();
    // ASSERT stops the test here, so the message is not read from the stack when no error was
    // raised.
    ASSERT_NE(lua_pcall(L, 0, 0, 0), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(lua_tostring(L, -1), "Unexpected object type: Shape.");
    EXPECT_EQ(log.rfind("Assertion failed in ", 0), 0u) << log;
}

using HandleChecksDeathTest = HandleChecks;

TEST_F(HandleChecksDeathTest, EachLevelFailsInTheNativeFormAndAborts)
{
    for (const CheckCase &c : cases) {
        // The condition texts are full of parentheses and `*`, so the expected line goes through
        // `regex_literal`. The native form puts the condition in parentheses instead of backticks,
        // and the location line begins with `[C]`.
        std::string want = regex_literal(std::string("[ERROR] Assertion (") + c.cond + ") failed: " + c.native_reason);
        // The error line ends where the reason does.
        EXPECT_DEATH(c.run(CHECK_SITE(nullptr)), "\\[C\\] Assertion failed in [^\n]+\n" + want + "\n")
            << c.what;
    }
}

TEST_F(HandleChecksDeathTest, NativeGetBodyOfAShapeStopsWithTheWrongKindLine)
{
    // `GetTime` is called from native code with a shape handle. The test expects the wrong-kind
    // line at the very start of stderr, with no assertion line before it.
    EXPECT_DEATH(GetTime(&scene.shape), "^\\[ERROR\\] Unexpected object type: Shape\\.\n");
}
