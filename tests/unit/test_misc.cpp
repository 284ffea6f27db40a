/*
 * Checks assorted helpers from common.h: the eglibc-style generator against the C library's
 * rand_r, object_name on tagged records, nearest_pow2 including its fatal case, the two range
 * pickers with bounds given high first, and error_handler used as a Lua pcall message handler. The
 * first test relies on nothing earlier in the run having drawn from or seeded rand_eglibc, so its
 * place in the run matters.
 */
#include "common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

// Must stay the first test of the binary's run that touches the generator.
TEST(RandEglibc, StartsFromStateOneAndMatchesTheCLibrary)
{
    // Without any seeding, rand_eglibc must give the same draws as rand_r from state 1, so its
    // starting state is 1.
    unsigned state = 1;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(rand_eglibc(), rand_r(&state)) << "draw " << i;

    // Reseeding with 1 must restart the very same sequence, checked over 2000 draws.
    srand_eglibc(1);
    state = 1;
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(rand_eglibc(), rand_r(&state)) << "draw " << i;

    srand_eglibc(123456789u);
    state = 123456789u;
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(rand_eglibc(), rand_r(&state)) << "draw " << i;
}

TEST(ObjectName, NamesEveryTagAndOddValues)
{
    struct Case {
        int tag;
        const char *name;
    };
    const Case cases[] = {
        {OBJTYPE_TILE, "Tile"},          {OBJTYPE_BODY, "Body"},
        {OBJTYPE_SHAPE, "Shape"},        {OBJTYPE_SPRITELIST, "SpriteList"},
        {OBJTYPE_CAMERA, "Camera"},      {OBJTYPE_WORLD, "World"},
        {OBJTYPE_TIMER_LUA, "Timer (Lua)"}, {OBJTYPE_TIMER_C, "Timer (C)"},
        {OBJTYPE_TIMERPTR, "Timer pointer"}, {0, "(destroyed?)"},
        {7, "(unknown: 7)"},             {-2147483647 - 1, "(unknown: -2147483648)"},
    };
    for (const Case &c : cases) {
        // object_name reads the tag through a pointer to the record, so the int tag has to be the
        // record's first field; the double only gives it more bytes.
        struct {
            int objtype;
            double payload;
        } record = {c.tag, 1.0};
        EXPECT_STREQ(object_name(&record), c.name);
    }
    // A null record gets its own name instead of an unknown-tag number.
    EXPECT_STREQ(object_name(nullptr), "(unknown: NULL)");
}

TEST(NearestPow2, SmallestPowerOfTwoNotBelowAndAtLeastTwo)
{
    // Results never go below 2, so 0 and 1 both give 2; exact powers stay as they are, and 513
    // gives 1024.
    const unsigned cases[][2] = {{0, 2},       {1, 2},       {2, 2},          {3, 4},
                                 {513, 1024}, {1024, 1024}, {1025, 2048},
                                 {0x80000000u, 0x80000000u}};
    for (const auto &c : cases)
        EXPECT_EQ(nearest_pow2(c[0]), c[1]) << c[0];
}

TEST(NearestPow2DeathTest, BeyondThirtyTwoBitsEndsWithMessage)
{
    // No 32-bit power of two is above 0x80000000, so the call ends the process; EXPECT_DEATH runs
    // it in a child process and matches its message.
    EXPECT_DEATH(nearest_pow2(0x80000001u), "no power of two fits");
}

TEST(RandomRangepick, StaysInTheClosedRangeInEitherOrder)
{
    srandom(5);
    std::set<int> seen;
    for (int i = 0; i < 400; i++) {
        // With the bounds given high first, results must still lie in [-2, 3], and 400 draws
        // hitting all 6 integers shows that both ends are inclusive.
        int v = random_rangepick(3, -2);
        ASSERT_GE(v, -2);
        ASSERT_LE(v, 3);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 6u);

    std::set<float> steps;
    for (int i = 0; i < 400; i++) {
        // Picks are the low bound plus whole steps of 0.3; the next step, 1.2, passes the upper
        // bound of 1.
        float v = random_rangepickf(1.0f, 0.0f, 0.3f);
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
        steps.insert(v);
    }
    EXPECT_EQ(steps.size(), 4u); // 0, 0.3, 0.6, 0.9
}

TEST(ErrorHandler, WritesTracebackAndReturnsTheMessage)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    // The handler sits at stack index 1, which each lua_pcall names as its message handler; only
    // it must remain on the stack at the end.
    lua_pushcfunction(L, error_handler);

    struct Case {
        const char *chunk;
        const char *message;
    };
    const Case cases[] = {
        {"error('boom')", "[string \"error('boom')\"]:1: boom"},
        {"error(42, 0)", "42"},
        {"error({}, 0)", "(error object is a table value)"},
        {"error(nil, 0)", "(error object is a nil value)"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(luaL_loadstring(L, c.chunk), 0);
        // Level 0 adds no position, so 42 comes back as "42", and non-string error objects come
        // back as a description of their type.
        ASSERT_NE(lua_pcall(L, 0, 0, 1), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(lua_tostring(L, -1), c.message);
        // rfind at position 0 checks that stderr starts with the traceback header.
        EXPECT_EQ(err.rfind("error_handler():\nstack traceback:\n", 0), 0u) << err;
        lua_pop(L, 1);
    }
    EXPECT_EQ(lua_gettop(L), 1);
    lua_close(L);
}
