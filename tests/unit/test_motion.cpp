// Positions and the body tree through the script face, on a world with
// records that scripts cannot make by themselves (a camera with a boundary, a
// circle shape) and with the binding's unregistered GetChildren.
#include "body.h"
#include "camera.h"
#include "eapi_C.h"
#include "eapi_Lua.h"
#include "shape.h"
#include "support.h"
#include "world.h"
#include "world_support.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// Adds to WorldTest a Lua state in which only the position and link functions are registered,
// under eapi, plus two script helpers: v formats a position as "x,y", and names maps a list of
// handles to the strings kept in the global table name.
class Motion : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        L = luaL_newstate();
        luaL_openlibs(L);
        const luaL_Reg functions[] = {
            {"SetPos", LUA_SetPos},         {"SetPosX", LUA_SetPosX},       {"SetPosY", LUA_SetPosY},
            {"SetPosCentered", LUA_SetPosCentered}, {"GetPos", LUA_GetPos}, {"AnimatePos", LUA_AnimatePos},
            {"Link", LUA_Link},             {"Unlink", LUA_Unlink},         {"GetChildren", LUA_GetChildren},
            {nullptr, nullptr},
        };
        // luaL_register leaves the eapi table on the stack; popping it keeps the stack empty for
        // run and eval.
        luaL_register(L, "eapi", functions);
        lua_pop(L, 1);
        run("function v(p) return p.x .. ',' .. p.y end\n"
            "function names(t) local s = {} for i, h in ipairs(t) do s[i] = name[h] end "
            "return table.concat(s, ' ') end\n"
            "name = {}");
    }
    void TearDown() override
    {
        lua_close(L);
        WorldTest::TearDown();
    }

    // A global handle, also named in the table `name`.
    void handle(const char *global, void *obj)
    {
        // A light userdata is the raw pointer, so a handle that GetChildren returns equals the
        // global one as a key of name.
        lua_pushlightuserdata(L, obj);
        lua_setglobal(L, global);
        run(std::string("name[") + global + "] = '" + global + "'");
    }

    void run(const std::string &chunk)
    {
        testing::internal::CaptureStderr();
        std::string err = run_lua(L, chunk);
        testing::internal::GetCapturedStderr();
        // A fatal assertion here returns only from this helper, and the test goes on; the failure
        // names the chunk.
        ASSERT_EQ(err, "") << chunk;
    }

    std::string eval(const std::string &expr)
    {
        run("result = tostring(" + expr + ")");
        lua_getglobal(L, "result");
        // The string belongs to Lua, so it is copied before the pop.
        std::string s = lua_tostring(L, -1);
        lua_pop(L, 1);
        return s;
    }

    lua_State *L = nullptr;
};

} // namespace

TEST_F(Motion, CameraBoundaryClampsSetPositionsButNotAnimationsNorItsBody)
{
    // With a 320 by 240 view, the half size is 160 by 120. Inside the box 0..1000 by 0..500, set
    // positions are clamped to 160..840 by 120..380. SetPosCentered first subtracts the half size:
    // 500-160=340, 250-120=130.
    Camera *cam = cam_new(world, {320, 240}, {0, 320, 240, 0});
    cam_insert(cam);
    cam->box = {0, 1000, 0, 500};
    handle("cam", cam);
    // Setting the camera's body directly skips the clamp, and GetPos of the camera then shows the
    // body's unclamped position.
    handle("camBody", &cam->body);
    struct {
        const char *call, *pos;
    } cases[] = {
        {"eapi.SetPos(cam, {0, 0})", "160,120"},
        {"eapi.SetPos(cam, {990, 490})", "840,380"},
        {"eapi.SetPos(cam, {500, 250})", "500,250"},
        {"eapi.SetPosX(cam, 2000)", "840,250"},
        {"eapi.SetPosY(cam, -5)", "840,120"},
        {"eapi.SetPosCentered(cam, {500, 250})", "340,130"},
        {"eapi.SetPos(camBody, {-50, 900})", "-50,900"},
    };
    for (const auto &c : cases) {
        run(c.call);
        EXPECT_EQ(eval("v(eapi.GetPos(cam))"), c.pos) << c.call;
    }
    run("eapi.SetPos(cam, {500, 250}) eapi.AnimatePos(cam, 1, {2000, -100}, 0.1)");
    step();
    EXPECT_EQ(eval("v(eapi.GetPos(cam))"), "2000,-100");
    // An all-zero box counts as no boundary.
    cam->box = {0, 0, 0, 0};
    run("eapi.SetPos(cam, {-3000, 7})");
    EXPECT_EQ(eval("v(eapi.GetPos(cam))"), "-3000,7") << "no boundary, no clamp";
}

TEST_F(Motion, CircleShapeMovesItsOffsetByTheRoundedVector)
{
    Group *g = test_group(world, "g");
    ShapeDef def;
    def.circle = {5, {1, 1}};
    Shape *s = shape_new(body_at(0, 0), g, SHAPE_CIRCLE, def);
    handle("s", s);
    // 2.5 rounds to 3 and -2.5 to -2, so the offset (1, 1) becomes (4, -1), and the radius stays
    // 5.
    run("eapi.SetPos(s, {2.5, -2.5})");
    ShapeDef now = shape_def(s);
    EXPECT_EQ(now.circle.radius, 5u);
    EXPECT_EQ(now.circle.offset.x, 4);
    EXPECT_EQ(now.circle.offset.y, -1);
    // An animated shape is moved from where it stands and stays there.
    def.rect = {0, 10, 0, 10};
    Shape *r = shape_new(body_at(0, 0), g, SHAPE_RECTANGLE, def);
    ShapeDef end;
    end.rect = {100, 110, 0, 10};
    shape_anim_def(r, 1, end, 1, 0);
    step(5);
    SetPos(r, {1, 0});
    step(10);
    BB b = shape_def(r).rect;
    // 51 and 61 are the 50 the animation had reached plus the move of 1; ten more steps do not
    // carry the rectangle on toward 100.
    EXPECT_EQ((std::vector<int>{b.l, b.r, b.b, b.t}), (std::vector<int>{51, 61, 0, 10}));
}

TEST_F(Motion, LinkAndUnlinkPutTheChildFirstAndKeepItsWorldPosition)
{
    Body *a = body_at(100, 0);
    Body *b = body_at(0, 100, a);
    Body *c = body_at(1, 2, a);
    Body *x = body_at(-5, -5);
    handle("world", world);
    handle("a", a);
    handle("b", b);
    handle("c", c);
    handle("x", x);
    EXPECT_EQ(eval("names(eapi.GetChildren(a))"), "b c");
    run("eapi.Link(c, a)");
    EXPECT_EQ(eval("names(eapi.GetChildren(a))"), "b c") << "already its parent: nothing changes";
    // Linking puts x first among a's children and sets its position to -105,-5, so that with a at
    // 100 its world position stays -5,-5.
    run("eapi.Link(x, a)");
    EXPECT_EQ(eval("names(eapi.GetChildren(a))"), "x b c");
    EXPECT_EQ(eval("v(eapi.GetPos(x))"), "-105,-5");
    // Relinking takes x out of a's children; GetPos with world as the second argument gives its
    // world position, which is unchanged.
    run("eapi.Link(x, b)");
    EXPECT_EQ(eval("names(eapi.GetChildren(a))"), "b c");
    EXPECT_EQ(eval("names(eapi.GetChildren(b))"), "x");
    EXPECT_EQ(eval("v(eapi.GetPos(x, world))"), "-5,-5");
    // Unlinked, c becomes a child of the root with position 101,2: a's 100 plus its own 1, and its
    // 2.
    run("eapi.Unlink(c)");
    EXPECT_EQ(eval("names(eapi.GetChildren(eapi.GetChildren(a)[1]))"), "x");
    EXPECT_EQ(eval("v(eapi.GetPos(c))"), "101,2");
    EXPECT_EQ(root()->children, c) << "first among the root's children";
    // world is not a Body, so GetChildren fails its type check; pcall catches the failure and
    // select(2, ...) picks out its message.
    EXPECT_EQ(eval("select(2, pcall(eapi.GetChildren, world))"),
              "Assertion `((body) && ((Body *)(body))->objtype == OBJTYPE_BODY)` failed: Invalid Body object; "
              "looks more like `World`.");
}
