// How tiles and cameras look, through both faces: zoom, sizes about the
// centre, the native frame operations and their durations, and the Lua face
// where scripts cannot reach (the unregistered zoom, the log of Blend).
#include "eapi_C.h"
#include "eapi_Lua.h"
#include "mem.h"
#include "property.h"
#include "render.h"
#include "support.h"
#include "texture.h"
#include "world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// Each test gets a fresh world, a body on its static body that every tile hangs off, and a Lua
// state with no libraries opened. The zero-initialised texture exists only so that frames() can
// register sprite lists in tex.sprites for TearDown to free.
class Looks : public testing::Test {
protected:
    World *world = nullptr;
    Body *body = nullptr;
    Texture tex{}; // enough of a texture to own sprite lists
    lua_State *L = nullptr;

    void SetUp() override
    {
        world = test_world(100);
        body = body_new(&world->static_body, {0, 0}, 0);
        L = luaL_newstate();
    }
    void TearDown() override
    {
        // Close Lua, then free the worlds, then free the sprite lists. HASH_ITER's tmp cursor lets
        // each entry be deleted while walking. blend_mode_default is reset because Blend(true,
        // ...) changes that global and would carry over into later tests.
        lua_close(L);
        free_all_worlds();
        SpriteList *s, *tmp;
        HASH_ITER(hh, tex.sprites, s, tmp) {
            HASH_DEL(tex.sprites, s);
            spritelist_free(s);
        }
        blend_mode_default = TILE_BLEND_SOURCE;
    }
    // `n` frames of 8 x 8 texels side by side.
    SpriteList *frames(unsigned n)
    {
        // n must be at most 8, the size of f. Frame i spans 8i to 8i + 8, so frame 1 is {8, 16, 8,
        // 0}.
        TexFrag f[8];
        for (unsigned i = 0; i < n; i++)
            f[i] = {static_cast<GLshort>(8 * i), static_cast<GLshort>(8 * i + 8), 8, 0};
        return spritelist_new(&tex, f, n);
    }
    Tile *tile(SpriteList *list = nullptr)
    {
        // A 10 x 10 tile at the body's origin. A null list means the tile has no frames at all.
        Tile *t = tile_new(body, {0, 0}, {10, 10}, 0, 1);
        t->sprite_list = list;
        return t;
    }
    Camera *camera()
    {
        // An 800 x 600 camera whose viewport has l = 0, r = 800, b = 600, t = 0, inserted before
        // it is returned.
        Camera *cam = cam_new(world, {800, 600}, {0, 800, 600, 0});
        cam_insert(cam);
        return cam;
    }
    // Sets the body's step counter to seconds × 10, rounded: 0.5 s gives step 5 and 0.7 s gives
    // step 7. Every time-based check in these tests reads through this counter.
    void at(Body *b, float seconds) { b->step = static_cast<unsigned>(lroundf(seconds * 10)); }

    // Calls a binding function with light userdata and numbers; returns the
    // error text, or "" and leaves the results on the stack.
    std::string call(lua_CFunction f, std::initializer_list<void *> handles,
                     std::initializer_list<double> numbers = {})
    {
        // Emptying the stack first means that the results, or the error, are the only values left,
        // so field() reads the table returned by this call.
        lua_settop(L, 0);
        lua_pushcfunction(L, f);
        for (void *h : handles)
            lua_pushlightuserdata(L, h);
        for (double d : numbers)
            lua_pushnumber(L, d);
        // Stderr is captured on success and on failure alike, so a test can check what the binding
        // logged next to what it raised.
        testing::internal::CaptureStderr();
        int status = lua_pcall(L, static_cast<int>(handles.size() + numbers.size()), LUA_MULTRET, 0);
        log = testing::internal::GetCapturedStderr();
        if (status == 0)
            return "";
        // lua_pcall leaves the error value on top when it fails.
        return lua_tostring(L, -1);
    }
    double field(const char *name)
    {
        // Reads one number from the table on top of the stack and pops only that number, so
        // several fields can be read in a row. A missing field reads as 0.
        lua_getfield(L, -1, name);
        double v = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return v;
    }
    std::string log;
};

} // namespace

TEST_F(Looks, ZoomDividesTheCameraSizeRoundedOnlyOnTheScriptFace)
{
    Camera *cam = camera();
    ASSERT_EQ(call(LUA_GetSize, {cam}), "");
    EXPECT_EQ(field("x"), 800);
    EXPECT_EQ(field("y"), 600);
    SetZoom(cam, 1.5f);
    // 800 / 1.5 is 533.33. The script face rounds it to 533, while GetSize below returns the
    // unrounded float.
    ASSERT_EQ(call(LUA_GetSize, {cam}), "");
    EXPECT_EQ(field("x"), 533);
    EXPECT_EQ(field("y"), 400);
    vect_f s = GetSize(cam);
    EXPECT_FLOAT_EQ(s.x, 800 / 1.5f);
    EXPECT_FLOAT_EQ(s.y, 400);

    const struct {
        float zoom, stored;
    } clamps[] = {{0.05f, 0.1f}, {0.1f, 0.1f}, {500, 100.9f}, {100.9f, 100.9f}, {2, 2}};
    for (auto c : clamps) {
        SetZoom(cam, c.zoom);
        EXPECT_EQ(cam->zoom, c.stored) << c.zoom;
        ASSERT_EQ(call(LUA_SetZoom, {cam}, {c.zoom}), "");
        EXPECT_EQ(cam->zoom, c.stored) << c.zoom;
    }
}

TEST_F(Looks, ScriptZoomRefusesNonPositiveValuesInLuaNumberForm)
{
    Camera *cam = camera();
    // The zoom is set to 3 first, so the final check shows that none of the refused calls changed
    // it. The script face prints the numbers in Lua form (0, -0.5).
    SetZoom(cam, 3);
    EXPECT_EQ(call(LUA_SetZoom, {cam}, {0}),
              "Assertion `zoom > 0.0` failed: Zoom value (0) must be positive.");
    EXPECT_EQ(call(LUA_SetZoom, {cam}, {-0.5}),
              "Assertion `zoom > 0.0` failed: Zoom value (-0.5) must be positive.");
    EXPECT_EQ(call(LUA_SetZoom, {cam}), "Received 1 arguments, expected 2.");
    EXPECT_EQ(call(LUA_SetZoom, {body}, {2}),
              "Assertion `((cam) && ((Camera *)(cam))->objtype == OBJTYPE_CAMERA)` failed: Invalid Camera "
              "object; looks more like `Body`.");
    EXPECT_EQ(cam->zoom, 3);
}

TEST_F(Looks, SizeAnimationAboutTheCentreMovesByHalfTheChange)
{
    Tile *t = tile();
    // The size grows from 10 to 20 over 1 s about the centre. At 0.5 s the size is 15, so the tile
    // moved left by half the growth, (15 - 10) / 2 = 2.5.
    AnimateSizeCentered(t, ANIM_CLAMP, {20, 20}, 1, 0);
    at(body, 0.5f);
    EXPECT_FLOAT_EQ(tile_size(t).x, 15);
    EXPECT_FLOAT_EQ(tile_pos(t).x, -2.5f);
    at(body, 1);
    EXPECT_FLOAT_EQ(tile_size(t).y, 20);
    EXPECT_FLOAT_EQ(tile_pos(t).x, -5);
    EXPECT_FLOAT_EQ(tile_pos(t).y, -5);

    // Already half under way: the position ends where the size would have
    // ended from the half-grown size.
    Tile *u = tile();
    // A start of -0.5 s means the animation is already half-way, so the size is already 20
    // (half-way from 10 to 30). The remaining growth of 10 moves the position by 5, ending at -5
    // rather than -10.
    AnimateSizeCentered(u, ANIM_CLAMP, {30, 30}, 1, -0.5f);
    EXPECT_FLOAT_EQ(tile_size(u).x, 20);
    at(body, 2);
    EXPECT_FLOAT_EQ(tile_pos(u).x, -5);
}

TEST_F(Looks, NativeAnimateCountsOneFrameLessThanTheScriptFace)
{
    SpriteList *four = frames(4);
    Tile *native = tile(four), *script = tile(four);
    // With 4 frames at 10 fps, the native face gives each loop 0.3 s, (4 - 1) / 10, while the
    // script face gives 0.4 s, 4 / 10. A negative rate starts at the last frame, 3, and keeps the
    // same length.
    Animate(native, ANIM_LOOP, 10, 0);
    ASSERT_EQ(call(LUA_Animate, {script}, {ANIM_LOOP, 10}), "");
    EXPECT_FLOAT_EQ(native->frame->duration, 0.3f);
    EXPECT_FLOAT_EQ(script->frame->duration, 0.4f);
    Animate(native, ANIM_LOOP, -10, 0);
    EXPECT_EQ(GetFrame(native), 3u);
    EXPECT_FLOAT_EQ(native->frame->duration, 0.3f);

    // One frame gives the native loop no length: frame 0 stays, static.
    Tile *single = tile(frames(1));
    testing::internal::CaptureStderr();
    // With a single frame the native face warns, leaves frame 0 in place and sets no frame
    // animation, so nothing changes even at 0.7 s.
    Animate(single, ANIM_LOOP, 10, 0.25f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARNING] Animating sprite-list with less than 2 frames!\n");
    at(body, 0.7f);
    EXPECT_EQ(GetFrame(single), 0u);
    EXPECT_EQ(single->frame, nullptr);
}

TEST_F(Looks, NativeFrameClampAndFlipFlags)
{
    Tile *t = tile(frames(4));
    // SetFrameClamp pulls the index into 0 to num_frames - 1: 99 becomes 3 and -3 becomes 0. A
    // tile with no list accepts only a request that clamps to 0; frame 2 is fatal in the death
    // test.
    SetFrameClamp(t, 99);
    EXPECT_EQ(GetFrame(t), 3u);
    SetFrameClamp(t, -3);
    EXPECT_EQ(GetFrame(t), 0u);
    Tile *bare = tile();
    SetFrameClamp(bare, -1); // no list needed for frame 0
    EXPECT_EQ(GetFrame(bare), 0u);

    SpriteList *upright = t->sprite_list;
    // An argument of -1 only reads the flag, a positive value sets it and 0 clears it. The return
    // value is the flag bit. Setting a flip swaps in another sprite list, and clearing both flips
    // restores the original pointer.
    EXPECT_EQ(FlipX(t, -1), 0);
    EXPECT_EQ(FlipX(t, 5), TILE_FLIP_X);
    EXPECT_EQ(FlipX(t, -1), TILE_FLIP_X);
    EXPECT_NE(t->sprite_list, upright); // the frames follow the flag
    EXPECT_EQ(t->sprite_list->frames[0].l, 8);
    EXPECT_EQ(FlipY(t, 1), TILE_FLIP_Y);
    EXPECT_EQ(FlipX(t, 0), 0);
    EXPECT_EQ(FlipY(t, 0), 0);
    EXPECT_EQ(t->sprite_list, upright);
    EXPECT_EQ(FlipY(bare, 1), TILE_FLIP_Y);
    EXPECT_EQ(bare->sprite_list, nullptr);
}

TEST_F(Looks, AnimateFrameRefusesFramesOutsideTheListBeforeChangingAnything)
{
    Tile *t = tile(frames(4));
    SetFrame(t, 2);
    const struct {
        double start, end;
        const char *error;
    } cases[] = {
        {0, 4, "Assertion `end < num_frames` failed: End frame number (4) out of range. SpriteList has 4 frames."},
        {0, -1, "Assertion `end >= 0` failed: End frame number (-1) out of range. SpriteList has 4 frames."},
        {-1, 3,
         "Assertion `start >= 0 && start < num_frames` failed: Start frame number (-1) out of range. "
         "SpriteList has 4 frames."},
        {4, 0,
         "Assertion `start >= 0 && start < num_frames` failed: Start frame number (4) out of range. "
         "SpriteList has 4 frames."},
    };
    for (auto c : cases) {
        // Every bad start or end raises an error, writes the "Assertion failed in " log first, and
        // leaves frame 2 with no animation. This shows that the range checks run before anything
        // is changed.
        EXPECT_EQ(call(LUA_AnimateFrame, {t}, {ANIM_CLAMP, c.start, c.end, 0, 1}), c.error);
        EXPECT_EQ(log.rfind("Assertion failed in ", 0), 0u) << log;
        EXPECT_EQ(GetFrame(t), 2u);
        EXPECT_EQ(t->frame->anim_type, ANIM_NONE);
    }
    // A far-away from frame only pushes the start back.
    ASSERT_EQ(call(LUA_AnimateFrame, {t}, {ANIM_CLAMP, 0, 3, -2147483648.0, 1}), "");
    EXPECT_EQ(GetFrame(t), 3u);
}

TEST_F(Looks, InvalidBlendNameIsRaisedWithoutTheAssertionLog)
{
    Tile *t = tile();
    lua_settop(L, 0);
    lua_pushcfunction(L, LUA_Blend);
    lua_pushlightuserdata(L, t);
    lua_pushstring(L, "Add");
    testing::internal::CaptureStderr();
    // An unknown mode name raises a Lua error with nothing written to stderr, unlike the assertion
    // failures above. Names are matched case-sensitively, so "Add" fails where "add" succeeds.
    ASSERT_NE(lua_pcall(L, 2, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(lua_tostring(L, -1), "Invalid blending mode name: `Add`.");

    // Both flip flags are set first to show that Blend changes only the blend bits: "add" ORs in
    // TILE_BLEND_ADD, and "default" clears it again.
    t->flags = TILE_FLIP_X | TILE_FLIP_Y;
    lua_settop(L, 0);
    ASSERT_EQ(run_lua(L, ""), "");
    lua_pushcfunction(L, LUA_Blend);
    lua_setglobal(L, "Blend");
    lua_pushlightuserdata(L, t);
    lua_setglobal(L, "t");
    ASSERT_EQ(run_lua(L, "Blend(t, 'add')"), "");
    EXPECT_EQ(t->flags, TILE_FLIP_X | TILE_FLIP_Y | TILE_BLEND_ADD);
    ASSERT_EQ(run_lua(L, "Blend(t, 'default')"), "");
    EXPECT_EQ(t->flags, TILE_FLIP_X | TILE_FLIP_Y);
    // Passing true instead of a tile sets the global default mode. "default" is refused as a
    // default and leaves multiply in place.
    ASSERT_EQ(run_lua(L, "Blend(true, 'multiply')"), "");
    EXPECT_EQ(blend_mode_default, unsigned{TILE_BLEND_MULTIPLY});
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_lua(L, "Blend(false, 'default')"),
              "[string \"Blend(false, 'default')\"]:1: Assertion `mode != TILE_BLEND_DEFAULT` failed: 'default' is "
              "not a valid default blending mode.");
    // Drains the capture opened for the refused call, whose log is not checked here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(blend_mode_default, unsigned{TILE_BLEND_MULTIPLY});
}

using LooksDeathTest = Looks;

TEST_F(LooksDeathTest, NativeFailuresStopTheProgramWithTheNativeForm)
{
    Camera *cam = camera();
    // The native face prints the number with %f (0.000000) and ends the process. NaN fails zoom >
    // 0.0 as well, since every comparison with NaN is false.
    EXPECT_DEATH(SetZoom(cam, 0), "\\[ERROR\\] Assertion \\(zoom > 0.0\\) failed: Zoom value \\(0.000000\\) must be positive.");
    EXPECT_DEATH(SetZoom(cam, NAN), "Zoom value \\(nan\\) must be positive.");
    Tile *t = tile(frames(4));
    EXPECT_DEATH(SetFrame(t, 4), "\\[ERROR\\] Assertion \\(frame_index < t->sprite_list->num_frames\\) failed: Frame "
                                 "index \\(4\\) out of range \\[0..4\\]\n");
    EXPECT_DEATH(SetFrameClamp(tile(), 2), "Cannot set frame because tile has no sprite-list.");
    EXPECT_DEATH(Animate(t, ANIM_LOOP, 0, 0), "Zero frames per second.");
    EXPECT_DEATH(SetSize(t, {0, 1}), "Invalid tile size");
    // Sizes are only for tiles, so a camera handle is refused by its type.
    EXPECT_DEATH(SetSize(cam, {1, 1}), "\\[ERROR\\] Unexpected object type: Camera.");
    EXPECT_DEATH(AnimateSize(t, ANIM_CLAMP, {-1, 1}, 1, 0), "Size animation must end at a positive size");
    // The handle is named as the native face names it.
    EXPECT_DEATH(GetColor(cam), "\\[ERROR\\] Assertion \\(\\(\\(obj\\) && \\(\\(Tile \\*\\)\\(obj\\)\\)->objtype == "
                                "OBJTYPE_TILE\\)\\) failed: Invalid Tile object; looks more like `Camera`.");
}
