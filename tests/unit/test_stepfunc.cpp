// The built-in step functions on real worlds: their single-precision
// arithmetic must give the same positions on every target, so the expected
// values are exact.
#include "body.h"
#include "camera.h"
#include "eapi_C.h"
#include "property.h"
#include "stepfunc.h"
#include "support.h"
#include "world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// Exact float comparison that prints both values in hex on failure.
testing::AssertionResult same(float got, float want)
{
    // Two NaNs count as equal, which == alone would reject; %a prints the exact bits that %.9g may
    // round.
    if (got == want || (std::isnan(got) && std::isnan(want)))
        return testing::AssertionSuccess();
    char buf[128];
    snprintf(buf, sizeof buf, "got %a (%.9g), want %a (%.9g)", static_cast<double>(got),
             static_cast<double>(got), static_cast<double>(want), static_cast<double>(want));
    return testing::AssertionFailure() << buf;
}

// The vector is copied into v_, so an argument such as GetPos(b) is evaluated once.
#define EXPECT_VECT(v, wx, wy)            \
    do {                                  \
        vect_f v_ = (v);                  \
        EXPECT_TRUE(same(v_.x, (wx))) << "x"; \
        EXPECT_TRUE(same(v_.y, (wy))) << "y"; \
    } while (0)

class StepFuncs : public testing::Test {
protected:
    void SetUp() override
    {
        // Pools are readied before any world is made; each test gets a fresh Lua state because
        // stepfunc_rot reads its parameters from the global eapi.
        test_pools();
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override
    {
        // Worlds are freed before the Lua state they were stepped with is closed.
        free_all_worlds();
        lua_close(L);
    }

    World *make_world(unsigned step_ms)
    {
        // The step length sets the time each world_step covers: 20 gives 0.02 s, so a speed of 10
        // moves 0.2 per step, and 100 gives 0.1 s.
        world = world_new("steps", step_ms, BB{-1000, 1000, -1000, 1000}, 100, 0);
        return world;
    }

    // Parameter tables of stepfunc_rot, as eapi.lua keeps them.
    void params(const std::string &map_entries)
    {
        // The chunk must leave no error text, so a bad chunk fails here and not inside a step.
        ASSERT_EQ(run_lua(L, "eapi = {idToObjectMap = {" + map_entries + "}}"), "");
    }

    // A body below `parent` circling it with the parameter table under `data`.
    Body *rotating(Body *parent, vect_f pos, intptr_t data)
    {
        // A null parent means the world's static body; data is the key looked up in
        // eapi.idToObjectMap.
        Body *b = body_new(parent ? parent : &world->static_body, pos, 0);
        SetStep(b, stepfunc_rot, data);
        return b;
    }

    void step(int n = 1)
    {
        // L is passed on because the rotation step reads its Lua tables through it.
        for (int i = 0; i < n; i++)
            world_step(world, L);
    }

    lua_State *L = nullptr;
    World *world = nullptr;
};

using StepFuncsDeathTest = StepFuncs;

} // namespace

TEST_F(StepFuncs, StdAddsTheAccelerationBeforeItMoves)
{
    make_world(20);
    Body *b = body_new(&world->static_body, {0, 0}, 0);
    SetVel(b, {10, 0});
    SetAcc(b, {0, -10});
    EXPECT_EQ(b->step_func, 0) << "the native SetVel and SetAcc only store";
    SetStep(b, stepfunc_std, 0);
    step();
    // (10, -0.2) and (0.2, -0.004), as single precision gives them.
    EXPECT_VECT(GetVel(b), 10.0f, -0x1.999998p-3f);
    EXPECT_VECT(GetPos(b), 0x1.999998p-3f, -0x1.0624dcp-8f);
    EXPECT_NEAR(GetPos(b).y, -0.004, 1e-9);
    // Fifty steps in all make one simulated second.
    step(49);
    EXPECT_VECT(GetVel(b), 10.0f, -0x1.3ffff6p+3f);
    EXPECT_VECT(GetPos(b), 0x1.3ffff6p+3f, -0x1.466662p+2f);
}

TEST_F(StepFuncs, StdEndsAPositionAnimationAndMovesRelativeToTheParent)
{
    make_world(100);
    Body *parent = body_new(&world->static_body, {100, 0}, 0);
    Body *b = body_new(parent, {1, 2}, 0);
    AnimatePos(b, 1, {50, 50}, 10, 0);
    SetVel(b, {10, -10});
    SetStep(b, stepfunc_std, 0);
    step();
    // The animation had brought it to (1.49, 2.48) by the step's clock; one
    // step of (10, -10) adds (1, -1).
    EXPECT_EQ(b->pos->anim_type, 0);
    EXPECT_VECT(GetPos(b), 0x1.3eb852p+1f, 0x1.7ae148p+0f);
    // The absolute x adds the parent's 100 to the local x; y is unchanged because the parent sits
    // at y 0.
    EXPECT_VECT(GetAbsolutePos(b), 0x1.99f5c2p+6f, 0x1.7ae148p+0f);
}

TEST_F(StepFuncs, StdOnACameraIsClampedToItsBoundaryAndKeepsItsVelocity)
{
    make_world(100);
    Camera *cam = cam_new(world, {320, 240}, {0, 320, 240, 0});
    cam_insert(cam);
    cam->box = {0, 1000, 0, 500};
    SetPos(cam, {800, 250});
    SetVel(cam, {1000, 0});
    SetStep(cam, stepfunc_std, 0);
    // One 0.1 s step at 1000 would reach x 900, but the camera is held 160, half its 320 width,
    // inside the box's right edge of 1000, so x stops at 840; y 250 is within bounds.
    step();
    EXPECT_VECT(GetPos(cam), 840.0f, 250.0f);
    EXPECT_VECT(GetVel(cam), 1000.0f, 0.0f);
}

TEST_F(StepFuncs, RotFirstStepFindsRadiusAndAngle)
{
    make_world(100);
    params("[5] = {math.pi}, [7] = {1}, [9] = {'1.5', '-0.25'}");
    Body *right = rotating(nullptr, {10, 0}, 5);
    // Below its parent the angle starts at 3 pi / 2; the parent is the origin.
    Body *below = rotating(body_new(&world->static_body, {100, 100}, 0), {0, -10}, 7);
    // Numeric strings count as numbers; the start speed is given.
    Body *strings = rotating(nullptr, {-2, 1}, 9);
    // Each 0.1 s step advances the angle by the current speed times 0.1: table {math.pi} takes
    // right from angle 0 to 0.1 pi, and table {1} takes below from 3 pi / 2 to 3 pi / 2 + 0.1.
    step();

    // (10 cos 0.1 pi, 10 sin 0.1 pi), about (9.511, 3.090).
    EXPECT_VECT(GetPos(right), 0x1.30568ep+3f, 0x1.8b8abp+1f);
    // Velocity x holds the current angular speed and y the target, both pi here; acceleration x
    // holds the radius and y the approach factor, which defaults to 1.
    EXPECT_VECT(GetVel(right), 0x1.921fb6p+1f, 0x1.921fb6p+1f);
    EXPECT_VECT(GetAcc(right), 10.0f, 1.0f);
    EXPECT_NEAR(GetPos(right).x, 10 * cos(0.1 * M_PI), 1e-5);
    EXPECT_NEAR(GetPos(right).y, 10 * sin(0.1 * M_PI), 1e-5);

    EXPECT_VECT(GetPos(below), 0x1.ff258cp-1f, -0x1.3e66bep+3f);
    EXPECT_NEAR(GetPos(below).x, 10 * cos(1.5 * M_PI + 0.1), 1e-5);

    EXPECT_VECT(GetPos(strings), -0x1.1040e6p+1f, 0x1.6139d6p-1f);
    EXPECT_VECT(GetVel(strings), 1.5f, 1.5f);
    // The radius of (-2, 1) is the square root of 5; with factor 1 the speed jumps straight from
    // its start of -0.25 to the target 1.5.
    EXPECT_VECT(GetAcc(strings), 0x1.1e377ap+1f, 1.0f);
}

TEST_F(StepFuncs, RotSpeedApproachesTheTargetByItsFactor)
{
    make_world(100);
    params("[6] = {1, 0, 0.5}, [8] = {2, 0.5, 0.1}");
    Body *half = rotating(nullptr, {10, 0}, 6);
    Body *slow = rotating(body_new(&world->static_body, {100, 100}, 0), {3, 4}, 8);
    // Table {1, 0, 0.5} gives target 1, start 0 and factor 0.5, so each step closes half the
    // remaining gap: 0.5, then 0.75, then 0.875.
    const float speeds[] = {0.5f, 0.75f, 0.875f};
    for (float speed : speeds) {
        step();
        EXPECT_TRUE(same(GetVel(half).x, speed));
        EXPECT_TRUE(same(GetVel(half).y, 1.0f));
    }
    EXPECT_VECT(GetPos(half), 0x1.38cd5ep+3f, 0x1.0df4c2p+1f);
    EXPECT_VECT(GetPos(slow), 0x1.fd754cp+0f, 0x1.258fb6p+2f);
    // For slow the radius of (3, 4) is 5, and the factor 0.1 comes from its table {2, 0.5, 0.1}.
    EXPECT_VECT(GetAcc(slow), 5.0f, 0x1.99999ap-4f);

    // Two hundred steps on: the same positions on every target.
    step(197);
    EXPECT_VECT(GetPos(half), 0x1.3e32ccp+2f, 0x1.15a57p+3f);
    EXPECT_VECT(GetPos(slow), -0x1.834a48p+0f, 0x1.31002ap+2f);
    // At factor 0.1 the speed nears its target 2 from below and has not reached it in single
    // precision.
    EXPECT_VECT(GetVel(slow), 0x1.fffff8p+0f, 2.0f);
}

TEST_F(StepFuncs, RotKeepsToItsCircleWhereTheArcCosineIsUndefined)
{
    make_world(100);
    params("[1] = {1}");
    testing::internal::CaptureStderr();
    Body *centre = rotating(nullptr, {0, 0}, 1);
    step();
    std::string log = testing::internal::GetCapturedStderr();
    // The zero radius is reported on stderr, and the body stays at its parent's origin on this and
    // later steps.
    EXPECT_NE(log.find("stdfunc_rot: zero distance to parent."), std::string::npos) << log;
    EXPECT_VECT(GetPos(centre), 0.0f, 0.0f);
    step();
    EXPECT_VECT(GetPos(centre), 0.0f, 0.0f);

    // Set from outside beyond its radius of 10: back on the circle, at the
    // angle nearest to the side of its x.
    Body *b = rotating(nullptr, {10, 0}, 1);
    step();
    SetPos(b, {25, 3});
    step();
    // Here x / radius lies beyond 1, so the angle is taken as 0 (pi for the negative x below), and
    // the step then adds its 0.1.
    EXPECT_VECT(GetPos(b), 0x1.3e66bep+3f, 0x1.ff25aap-1f); // 10 (cos 0.1, sin 0.1)
    SetPos(b, {-25, -3});
    step();
    EXPECT_NEAR(GetPos(b).x, 10 * cos(M_PI + 0.1), 1e-5);
    EXPECT_NEAR(GetPos(b).y, 10 * sin(M_PI + 0.1), 1e-5);
}

TEST_F(StepFuncs, RotSetsUpAgainAfterAnAccelerationWithZeroY)
{
    make_world(100);
    params("[1] = {1}, [2] = {2}");
    Body *b = rotating(nullptr, {10, 0}, 1);
    step();
    SetStep(b, stepfunc_rot, 2);
    // Switching to another id leaves acceleration y at 1, so the set-up is not rerun and the old
    // speed of 1 stays.
    step();
    EXPECT_TRUE(same(GetVel(b).x, 1.0f)) << "the table is read only at the set-up";
    SetPos(b, {0, 5});
    // A zero acceleration y triggers a fresh set-up: table {2} is read, the radius of (0, 5) is 5,
    // and the angle pi / 2 advances by 2 times 0.1.
    SetAcc(b, {0, 0});
    step();
    EXPECT_VECT(GetVel(b), 2.0f, 2.0f);
    EXPECT_VECT(GetAcc(b), 5.0f, 1.0f);
    EXPECT_NEAR(GetPos(b).x, 5 * cos(M_PI / 2 + 0.2), 1e-5);
}

TEST_F(StepFuncsDeathTest, RotOutOfRangeOrMissingParametersEndTheProgram)
{
    make_world(100);
    struct Case {
        const char *map;
        const char *message;
    } cases[] = {
        {"eapi = {idToObjectMap = {[3] = {1, 0, 0}}}",
         "Assertion `acc.y > 0.0 && acc.y <= 1.0` failed: Acceleration multiplier out of range."},
        {"eapi = {idToObjectMap = {[3] = {1, 0, 1.5}}}",
         "Assertion `acc.y > 0.0 && acc.y <= 1.0` failed: Acceleration multiplier out of range."},
        {"eapi = {idToObjectMap = {[3] = {1, 0, 'x'}}}",
         "Assertion `acc.y > 0.0 && acc.y <= 1.0` failed: Acceleration multiplier out of range."},
        {"eapi = {idToObjectMap = {}}",
         "Assertion `lua_istable(L, -1)` failed: No parameter table under the step data id."},
        {"eapi = {idToObjectMap = 5}", "Assertion `lua_istable(L, -1)` failed: eapi.idToObjectMap is not a table."},
        {"eapi = nil", "Assertion `lua_istable(L, -1)` failed: The global eapi is not a table."},
    };
    // The body reads table 3 at its first step; each EXPECT_EXIT runs that step in a child
    // process, so the body is still unset when the next case begins.
    rotating(nullptr, {10, 0}, 3);
    // A non-numeric factor such as 'x' fails the same range check as 0 or 1.5.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.map);
        ASSERT_EQ(run_lua(L, c.map), "");
        // No protected call is active during a world step.
        EXPECT_EXIT(step(), testing::ExitedWithCode(1),
                    regex_literal("PANIC: unprotected error in call to Lua API (" + std::string(c.message) + ")"));
    }
}
