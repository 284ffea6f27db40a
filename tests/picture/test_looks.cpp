// How scripts make tiles and cameras look, read back from the screen: the
// Lua binding on a state of its own, drawing with the real renderer.
#include "picture.h"

#include "eapi_C.h"
#include "eapi_Lua.h"
#include "render.h"
#include "support.h"
#include "texture.h"
#include "world.h"

#include <string>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

const rgba RED = rgb(255, 0, 0), GREEN = rgb(0, 255, 0), BLUE = rgb(0, 0, 255), BLACK = rgb(0, 0, 0);

class ScriptLooks : public Picture {
protected:
    void SetUp() override
    {
        Picture::SetUp();
        L = luaL_newstate();
        luaL_openlibs(L);
        static const luaL_Reg functions[] = {
            {"NewCamera", LUA_NewCamera},   {"NewTile", LUA_NewTile},     {"NewSpriteList", LUA_NewSpriteList},
            {"SetColor", LUA_SetColor},     {"SetDepth", LUA_SetDepth},   {"SetAngle", LUA_SetAngle},
            {"Blend", LUA_Blend},           {"FlipX", LUA_FlipX},         {"FlipY", LUA_FlipY},
            {"SetFrame", LUA_SetFrame},     {nullptr, nullptr},
        };
        luaL_register(L, "eapi", functions);
        lua_pop(L, 1);
        lua_pushlightuserdata(L, new_world());
        lua_setglobal(L, "world");
        ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // Two texels side by side, and two above each other.
        write_png("across.png", 2, 1, {color_word(255, 0, 0), color_word(0, 0, 255)});
        write_png("down.png", 1, 2, {color_word(255, 0, 0), color_word(0, 255, 0)});
        write_png("grey.png", 2, 1, {color_word(255, 255, 255), color_word(200, 100, 50)});
        // A camera of the whole screen: world (x, y) is pixel (160 + x, 120 - y).
        lua("cam = eapi.NewCamera(world)");
    }
    void TearDown() override
    {
        lua_close(L);
        EXPECT_EQ(chdir(old_cwd), 0);
        Picture::TearDown();
    }
    void lua(const std::string &chunk) { ASSERT_EQ(run_lua(L, chunk), "") << chunk; }
    picture shot()
    {
        draw();
        return read_screen();
    }
    lua_State *L = nullptr;
    char old_cwd[4096];
};

} // namespace

TEST_F(ScriptLooks, CameraBackgroundColourFillsTheView)
{
    lua("eapi.SetColor(cam, {r = 0, g = 0.5, b = 1})");
    picture pic = shot();
    EXPECT_COLOR(pic, 0, 0, rgb(0, 127, 255));
    EXPECT_COLOR(pic, 319, 239, rgb(0, 127, 255));
    lua("eapi.SetColor(cam, {r = 1, g = 1, b = 1, a = 0})");
    pic = shot();
    EXPECT_COLOR(pic, 160, 120, BLACK);
}

TEST_F(ScriptLooks, OverlappingTilesFollowTheirDepths)
{
    lua("a = eapi.NewTile(world, {0, 0}, {20, 20}) eapi.SetColor(a, {g = 0, b = 0})"
        "b = eapi.NewTile(world, {10, 10}, {20, 20}) eapi.SetColor(b, {r = 0, b = 0})"
        "eapi.SetDepth(a, 1) eapi.SetDepth(b, 0)");
    picture pic = shot();
    EXPECT_COLOR(pic, 175, 105, RED); // the overlap: x 10..19, y 10..19
    EXPECT_COLOR(pic, 185, 95, GREEN);
    EXPECT_COLOR(pic, 165, 115, RED);
    lua("eapi.SetDepth(a, -1)");
    pic = shot();
    EXPECT_COLOR(pic, 175, 105, GREEN);
    EXPECT_COLOR(pic, 165, 115, RED);
    // Equal depths: the tile in the later pool slot lies on top.
    lua("eapi.SetDepth(a, 2) eapi.SetDepth(b, 2)");
    lua_getglobal(L, "a");
    lua_getglobal(L, "b");
    bool a_on_top = lua_touserdata(L, -2) > lua_touserdata(L, -1);
    lua_pop(L, 2);
    pic = shot();
    EXPECT_COLOR(pic, 175, 105, a_on_top ? RED : GREEN);
}

TEST_F(ScriptLooks, QuarterTurnAboutTheBodysOrigin)
{
    // x 10..30, y 0..10 turned to x -10..0, y 10..30
    lua("t = eapi.NewTile(world, {10, 0}, {20, 10}) eapi.SetColor(t, {g = 0, b = 0})"
        "eapi.SetAngle(t, math.pi / 2)");
    picture pic = shot();
    EXPECT_COLOR(pic, 155, 100, RED);
    EXPECT_COLOR(pic, 151, 91, RED);
    EXPECT_COLOR(pic, 158, 108, RED);
    EXPECT_COLOR(pic, 175, 115, BLACK); // where it lay unturned
    EXPECT_COLOR(pic, 145, 100, BLACK);
    lua("eapi.SetAngle(t, 0)");
    pic = shot();
    EXPECT_COLOR(pic, 175, 115, RED);
    EXPECT_COLOR(pic, 155, 100, BLACK);
}

TEST_F(ScriptLooks, TintMultipliesTheTexels)
{
    lua("t = eapi.NewTile(world, {0, 0}, {20, 10}, eapi.NewSpriteList('grey.png'))"
        "eapi.SetColor(t, {r = 1, g = 0.5, b = 0})");
    picture pic = shot(); // left texel x 160..169, right 170..179, y 110..119
    EXPECT_COLOR(pic, 165, 115, rgb(255, 127, 0));
    EXPECT_COLOR(pic, 175, 115, rgb(200, 50, 0));
}

TEST_F(ScriptLooks, AddAndMultiplyOverAKnownBackground)
{
    lua("eapi.SetColor(cam, {r = 0.4, g = 0.4, b = 0.4})" // 102 each
        "add = eapi.NewTile(world, {0, 0}, {10, 10}) eapi.SetColor(add, {r = 0.2, g = 0.4, b = 0.6})"
        "eapi.Blend(add, 'add')"
        "mul = eapi.NewTile(world, {20, 0}, {10, 10}) eapi.SetColor(mul, {r = 0.5, g = 1, b = 0.25})"
        "eapi.Blend(mul, 'multiply')"
        "plain = eapi.NewTile(world, {40, 0}, {10, 10}) eapi.SetColor(plain, {r = 0.2, g = 0.4, b = 0.6})");
    picture pic = shot();
    EXPECT_COLOR(pic, 165, 115, rgb(153, 204, 255));
    EXPECT_COLOR(pic, 185, 115, rgb(51, 102, 25));
    EXPECT_COLOR(pic, 205, 115, rgb(51, 102, 153)); // "default" draws as "source"
    EXPECT_COLOR(pic, 100, 50, rgb(102, 102, 102));
    // The default mode changes every tile in "default", and only those.
    lua("eapi.Blend(true, 'add')");
    pic = shot();
    EXPECT_COLOR(pic, 205, 115, rgb(153, 204, 255));
    EXPECT_COLOR(pic, 185, 115, rgb(51, 102, 25));
    lua("eapi.Blend(add, 'source')");
    pic = shot();
    EXPECT_COLOR(pic, 165, 115, rgb(51, 102, 153));
}

TEST_F(ScriptLooks, MirroredFramesAreShownMirrored)
{
    lua("x = eapi.NewTile(world, {0, 0}, {20, 10}, eapi.NewSpriteList('across.png'))"
        "y = eapi.NewTile(world, {40, 0}, {10, 20}, eapi.NewSpriteList('down.png'))");
    picture pic = shot();
    EXPECT_COLOR(pic, 165, 115, RED); // x 160..179, y 110..119
    EXPECT_COLOR(pic, 175, 115, BLUE);
    EXPECT_COLOR(pic, 205, 105, RED); // x 200..209, y 100..119: the image's top row on top
    EXPECT_COLOR(pic, 205, 115, GREEN);
    lua("eapi.FlipX(x, true) eapi.FlipY(y, true)");
    pic = shot();
    EXPECT_COLOR(pic, 165, 115, BLUE);
    EXPECT_COLOR(pic, 175, 115, RED);
    EXPECT_COLOR(pic, 205, 105, GREEN);
    EXPECT_COLOR(pic, 205, 115, RED);
    lua("eapi.FlipX(x, false)");
    pic = shot();
    EXPECT_COLOR(pic, 165, 115, RED);
}
