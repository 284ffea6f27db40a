/*
 * Runs each argument reader from util_lua.h inside a fresh Lua state and checks two things: what
 * the reader returns for good input, and the exact assertion text it raises for bad input. The
 * Readers fixture registers one global Lua function per reader in SetUp. call() evaluates "result
 * = <expr>" and returns the result or the stripped error message. Table-driven tests hold
 * expressions alongside expected strings. Tests that provoke assertions capture stderr, which
 * keeps the reader's failure log out of the test output. The last test pushes values back into Lua
 * and reads them with plain Lua asserts.
 */
#include "support.h"
#include "util_lua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// Leaves the stack as it found it, because lua_setglobal pops the function that lua_pushcfunction
// pushed.
void reg(lua_State *L, const char *name, lua_CFunction f)
{
    lua_pushcfunction(L, f);
    lua_setglobal(L, name);
}

struct ReaderCase {
    const char *expr;
    // call() never returns a leading "=" for an error, so that prefix alone tells success from
    // failure.
    const char *expected; // "=value" or the error text
};

// A bare Lua state with the readers bound as global functions; each returns
// what it read.
class Readers : public testing::Test {
protected:
    // The fixture owns this state: SetUp creates it for each test and TearDown closes it.
    lua_State *L = nullptr;
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        reg(L, "float", [](lua_State *S) {
            lua_pushnumber(S, L_arg_float(S, 1));
            return 1;
        });
        reg(L, "color", [](lua_State *S) {
            lua_pushnumber(S, L_arg_color(S, 1));
            return 1;
        });
        // Reads index -1, the last argument. "stkfloat(1, 2, {})" shows that the error names it as
        // Argument 3, so negative indexes are reported by absolute position.
        reg(L, "stkfloat", [](lua_State *S) {
            lua_pushnumber(S, L_getstk_float(S, -1));
            return 1;
        });
        // The remaining readers return a printable form of what they read.
        reg(L, "int", [](lua_State *S) {
            lua_pushnumber(S, L_arg_int(S, 1));
            return 1;
        });
        reg(L, "uint", [](lua_State *S) {
            lua_pushnumber(S, L_arg_uint(S, 1));
            return 1;
        });
        // The boolean goes back as a number, so bool(false) reads back as "=0".
        reg(L, "bool", [](lua_State *S) {
            lua_pushnumber(S, L_arg_bool(S, 1));
            return 1;
        });
        reg(L, "cstr", [](lua_State *S) {
            const char *text = L_arg_cstr(S, 1);
            // Checks that the reader converted a numeric argument into a string in its slot.
            // Without that conversion, cstr(12) would yield "slot not converted" instead of "=12".
            lua_pushstring(S, lua_type(S, 1) == LUA_TSTRING ? text : "slot not converted");
            return 1;
        });
        reg(L, "vectf", [](lua_State *S) {
            vect_f v = L_arg_vectf(S, 1);
            // Lua's own %f formatting prints 3.0 as "3", which is where the expected "(3, 4)"
            // comes from.
            lua_pushfstring(S, "(%f, %f)", static_cast<double>(v.x), static_cast<double>(v.y));
            return 1;
        });
        reg(L, "vecti", [](lua_State *S) {
            vect_i v = L_arg_vecti(S, 1);
            lua_pushfstring(S, "(%d, %d)", v.x, v.y);
            return 1;
        });
        reg(L, "bb", [](lua_State *S) {
            BB b = L_arg_BB(S, 1);
            lua_pushfstring(S, "{%d, %d, %d, %d}", b.l, b.r, b.b, b.t);
            return 1;
        });
        reg(L, "frag", [](lua_State *S) {
            TexFrag f = L_arg_TexFrag(S, 1);
            lua_pushfstring(S, "{%d, %d, %d, %d}", f.l, f.r, f.b, f.t);
            return 1;
        });
        reg(L, "optbb", [](lua_State *S) {
            BB store;
            // Nil and a missing argument both give a null pointer ("absent"), while false still
            // fails the table check.
            lua_pushstring(S, L_argptr_BB(S, 1, &store) ? "box" : "absent");
            return 1;
        });
        reg(L, "intpair", [](lua_State *S) {
            int a, b;
            L_getstk_intpair(S, 1, &a, &b);
            lua_pushfstring(S, "%d %d", a, b);
            return 1;
        });
        reg(L, "boolpair", [](lua_State *S) {
            int a, b;
            L_getstk_boolpair(S, 1, &a, &b);
            lua_pushfstring(S, "%d %d", a, b);
            return 1;
        });
    }
    void TearDown() override { lua_close(L); }

    // Taking the array by reference lets N be deduced, and each mismatch is tagged with its
    // expression.
    template <size_t N> void run_cases(const ReaderCase (&cases)[N])
    {
        for (const ReaderCase &c : cases)
            EXPECT_EQ(call(c.expr), c.expected) << c.expr;
    }

    // Returns "=value" or the error text without its position prefix.
    std::string call(const std::string &expr)
    {
        // A non-empty result from run_lua is treated as the error message of the failed chunk.
        std::string err = run_lua(L, "result = " + expr);
        if (!err.empty()) {
            // Lua prefixes errors with the chunk name and line. For "float()" the message starts
            // with [string "result = float()"]:1: and the test asserts that prefix before cutting
            // it off.
            std::string prefix = "[string \"result = " + expr + "\"]:1: ";
            EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
            return err.substr(prefix.size());
        }
        lua_getglobal(L, "result");
        char buf[128];
        // Strings come back as-is. Anything else is printed with %.17g, so float precision loss
        // stays visible.
        if (lua_type(L, -1) == LUA_TSTRING)
            snprintf(buf, sizeof buf, "=%s", lua_tostring(L, -1));
        else
            snprintf(buf, sizeof buf, "=%.17g", lua_tonumber(L, -1));
        // Popping the global keeps the stack balanced between cases.
        lua_pop(L, 1);
        return buf;
    }
};

} // namespace

TEST_F(Readers, FloatAcceptsFiniteNumbersAndNumericStrings)
{
    testing::internal::CaptureStderr();
    struct Case {
        const char *expr;
        std::string expected;
    };
    char tenth[64];
    // 0.1 narrowed to float and widened again is not 0.1, so the expected text is computed the
    // same way rather than hard-coded.
    snprintf(tenth, sizeof tenth, "=%.17g", static_cast<double>(0.1f));
    // 1e39 exceeds the float range, so narrowing gives inf, which trips the finiteness check.
    // "float(nil, 2)" shows that only argument 1 is read.
    const Case cases[] = {
        {"float(0.1)", tenth},
        {"float('2.5')", "=2.5"},
        {"float(-3)", "=-3"},
        {"float(1e39)", "Assertion `isfinite(f)` failed: Invalid number value: inf"},
        {"float(-1e39)", "Assertion `isfinite(f)` failed: Invalid number value: -inf"},
        {"float()", "Assertion `lua_isnumber(L, index)` failed: Argument 1: expected number, got `no value`."},
        {"float('x')", "Assertion `lua_isnumber(L, index)` failed: Argument 1: expected number, got `string`."},
        {"float(nil, 2)", "Assertion `lua_isnumber(L, index)` failed: Argument 1: expected number, got `nil`."},
        {"stkfloat(1, 2, {})", "Assertion `lua_isnumber(L, index)` failed: Argument 3: expected number, got `table`."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(call(c.expr), c.expected) << c.expr;
    std::string log = testing::internal::GetCapturedStderr();
    // Each failed reader assertion also logs a line starting with the source location to stderr.
    EXPECT_EQ(log.rfind("Assertion failed in src/util_lua.cpp:", 0), 0u) << log;
}

TEST_F(Readers, ColorDefaultsClampsAndChecksEachComponentInOrder)
{
    testing::internal::CaptureStderr();
    struct Case {
        const char *expr;
        std::string expected;
    };
    // Components pack with red in the low byte and alpha in the high byte, and are clamped to
    // 0..1. For example, r=2 clamps to FF, g=-1 clamps to 00, and b and a default to FF, giving
    // 0xFFFF00FF. A 0.5 component gives 127, so scaling by 255 truncates. Fields are validated red
    // first, so {r='x', g={}} reports RED. Finiteness is checked only after all four are read,
    // which is why the message shows the defaults.
    const Case cases[] = {
        {"color({})", "=4294967295"},
        {"color({r = 2, g = -1})", "=4294902015"}, // 0xFFFF00FF
        {"color({r = 0.5, g = 0.5, b = 0.5, a = 0.5})", "=2139062143"}, // 0x7F7F7F7F
        {"color({r = '1', g = 0, b = 0})", "=4278190335"},           // 0xFF0000FF
        {"color(5)", "Assertion `lua_istable(L, i)` failed: Argument 1: expected color table -- "
                     "{r=?, g=?, b=?, a=?} -- color components default to 1.0, got `number`."},
        {"color({r = 'x', g = {}})", "Assertion `lua_isnil(L, -1) || lua_isnumber(L, -1)` failed: "
                                     "Argument 1: invalid RED value."},
        {"color({g = true})", "Assertion `lua_isnil(L, -1) || lua_isnumber(L, -1)` failed: "
                              "Argument 1: invalid GREEN value."},
        {"color({b = {}})", "Assertion `lua_isnil(L, -1) || lua_isnumber(L, -1)` failed: "
                            "Argument 1: invalid BLUE value."},
        {"color({a = 'x'})", "Assertion `lua_isnil(L, -1) || lua_isnumber(L, -1)` failed: "
                             "Argument 1: invalid ALPHA value."},
        {"color({r = 1e39, b = 0.5})",
         "Assertion `isfinite(r) && isfinite(g) && isfinite(b) && isfinite(a)` failed: Argument 1: "
         "invalid floating point color component value {r=inf, g=1, b=0.5, a=1}."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(call(c.expr), c.expected) << c.expr;
    testing::internal::GetCapturedStderr();
}

TEST_F(Readers, ReadersLeaveTheStackAsTheyFoundIt)
{
    // Alpha 0.25 becomes 63 (0x3F) with the rest defaulting to FF, which gives 0x3FFFFFFF.
    lua_newtable(L);
    lua_pushnumber(L, 0.25);
    lua_setfield(L, -2, "a");
    int top = lua_gettop(L);
    EXPECT_EQ(L_arg_color(L, top), 0x3FFFFFFFu);
    EXPECT_EQ(lua_gettop(L), top);
    lua_pushstring(L, "4");
    // The pushed string "4" is accepted as a number and left in place, so the top grows by just
    // that push.
    EXPECT_EQ(L_getstk_float(L, -1), 4.0f);
    EXPECT_EQ(lua_gettop(L), top + 1);
}


TEST_F(Readers, ScalarReaders)
{
    testing::internal::CaptureStderr();
    // int truncates toward zero and wraps modulo 2^32 (2^32 + 5 gives 5). uint accepts -0.5 as 0
    // but rejects -1. cstr takes numbers but not booleans or userdata.
    const ReaderCase cases[] = {
        {"int(3.9)", "=3"},
        {"int(-3.9)", "=-3"},
        {"int('7')", "=7"},
        {"int(2^32 + 5)", "=5"},
        {"int(2.5)", "=2"}, // truncated on every target
        {"int({})", "Assertion `lua_isnumber(L, index)` failed: Argument 1: expected number, got `table`."},
        {"uint(-0.5)", "=0"},
        {"uint(4000000000)", "=4000000000"},
        {"uint(-1)", "Assertion `lua_isnumber(L, index) && value >= 0` failed: Argument 1: expected "
                     "unsigned integer, got -1."},
        {"bool(false)", "=0"},
        {"bool(nil)", "Assertion `lua_isboolean(L, index)` failed: Argument 1: expected boolean, got `nil`."},
        {"bool(0)", "Assertion `lua_isboolean(L, index)` failed: Argument 1: expected boolean, got `number`."},
        {"cstr(12)", "=12"},
        {"cstr(0.1)", "=0.1"},
        {"cstr(true)", "Assertion `lua_isstring(L, index)` failed: Argument 1: expected string, got `boolean`."},
        {"cstr(io.stdout)", "Assertion `lua_isstring(L, index)` failed: Argument 1: expected string, got `userdata`."},
    };
    run_cases(cases);
    testing::internal::GetCapturedStderr();
}

TEST_F(Readers, VectorReaders)
{
    testing::internal::CaptureStderr();
    // A numeric first element commits to the positional form, so {7, x=3, y=4} fails on the
    // missing second element. A non-numeric 'a' falls back to x and y. vecti reads a boolean field
    // as 0. It rejects values that change when converted to float, so 2^24 passes while 2^24 + 1
    // and 1.5 fail.
    const ReaderCase cases[] = {
        {"vectf({3, 4})", "=(3, 4)"},
        {"vectf({x = 1, y = '2'})", "=(1, 2)"},
        {"vectf({'a', x = 1, y = 2})", "=(1, 2)"},
        {"vectf({7, x = 3, y = 4})", "Assertion `lua_isnumber(L, -1) && lua_isnumber(L, -2)` failed: "
                                     "Argument 1: doesn't look like a vector {number, nil}."},
        {"vectf({1})", "Assertion `lua_isnumber(L, -1) && lua_isnumber(L, -2)` failed: Argument 1: "
                       "doesn't look like a vector {number, nil}."},
        {"vectf({1e39, 0})", "Assertion `isfinite(v.x) && isfinite(v.y)` failed: Argument 1: Invalid "
                             "floating point value {x=inf, y=0}."},
        {"vectf(5)", "Assertion `lua_istable(L, index)` failed: Argument 1: expected vector table -- "
                     "{x, y} or {x=?, y=?}, got `number`."},
        {"vecti({2^24, 0})", "=(16777216, 0)"},
        {"vecti({x = true, y = 3})", "=(0, 3)"},
        {"vecti({'5', -6})", "=(5, -6)"},
        {"vecti({1.5, 2})", "Assertion `lua_tonumber(L, -2) == (float)v.x && lua_tonumber(L, -1) == "
                            "(float)v.y` failed: Integer vector was expected, got this: {x=1.5, y=2}."},
        {"vecti({2^24 + 1, 0})", "Assertion `lua_tonumber(L, -2) == (float)v.x && lua_tonumber(L, -1) "
                                 "== (float)v.y` failed: Integer vector was expected, got this: "
                                 "{x=16777217, y=0}."},
        {"vecti({true, 3})", "Assertion `!lua_isnil(L, -1) && !lua_isnil(L, -2)` failed: Doesn't look "
                             "like a vector."},
    };
    run_cases(cases);
    testing::internal::GetCapturedStderr();
}

TEST_F(Readers, BoxReaders)
{
    testing::internal::CaptureStderr();
    // bb truncates toward zero (1.9 to 1, -1.9 to -1). frag keeps 65537 as 1, wrapping modulo
    // 65536. intpair reads t[1] and t[2] through __index, so the metatable yields 10 and 20.
    const ReaderCase cases[] = {
        {"bb({l = 1.9, r = -1.9, b = 0, t = 3})", "={1, -1, 0, 3}"},
        {"bb({l = 1, r = 2, b = 3})", "Assertion `lua_isnumber(LS, -1) && lua_isnumber(LS, -2) && "
                                      "lua_isnumber(LS, -3) && lua_isnumber(LS, -4)` failed: Expected "
                                      "bounding box in the form {l=?, r=?, b=?, t=?}."},
        {"bb(3)", "Assertion `lua_istable(LS, index)` failed: Expected bounding box in the form {l=?, "
                  "r=?, b=?, t=?}."},
        {"bb({l = 1/0, r = 2, b = 3, t = 4})", "Assertion `isfinite(l) && isfinite(r) && isfinite(b) "
                                               "&& isfinite(t)` failed: Invalid value: {l=inf, r=2.00, "
                                               "b=3.00, t=4.00}"},
        {"frag({l = 65537, r = 0, b = 0, t = 0})", "={1, 0, 0, 0}"},
        {"frag({l = 1})", "Assertion `lua_isnumber(LS, -1) && lua_isnumber(LS, -2) && lua_isnumber(LS, "
                          "-3) && lua_isnumber(LS, -4)` failed: Expected texture fragment {l=?, r=?, b=?, t=?}."},
        {"optbb(nil)", "=absent"},
        {"optbb()", "=absent"},
        {"optbb(false)", "Assertion `lua_istable(LS, index)` failed: Expected bounding box in the form "
                         "{l=?, r=?, b=?, t=?}."},
        {"intpair(setmetatable({}, {__index = function(t, k) return k * 10 end}))", "=10 20"},
        {"intpair({1})", "Assertion `lua_isnumber(L, -2) && lua_isnumber(L, -1)` failed: Expected two "
                         "integer values."},
        {"intpair(1)", "Assertion `lua_istable(L, index)` failed: Table (pair of integer values) expected."},
        {"boolpair({true, false})", "=1 0"},
        {"boolpair({true})", "Assertion `lua_isboolean(L, -2) && lua_isboolean(L, -1)` failed: Expected "
                             "two boolean values."},
    };
    run_cases(cases);
    testing::internal::GetCapturedStderr();
}

TEST_F(Readers, PushersRoundTrip)
{
    // The colour pusher divides each byte by 255, so 0x7F comes back as 127/255 in both r and a.
    L_push_color(L, 0x7F7F7F7Fu);
    lua_setglobal(L, "c");
    L_push_BB(L, {1, -2, 3, -4});
    lua_setglobal(L, "b");
    L_push_vectf(L, {0.5f, -1.25f});
    lua_setglobal(L, "v");
    EXPECT_EQ(run_lua(L, "assert(c.r == 127/255 and c.a == 127/255)"), "");
    EXPECT_EQ(run_lua(L, "assert(b.l == 1 and b.r == -2 and b.b == 3 and b.t == -4)"), "");
    EXPECT_EQ(run_lua(L, "assert(v.x == 0.5 and v.y == -1.25)"), "");
    lua_pushnumber(L, 1);
    lua_pushstring(L, "abc");
    testing::internal::CaptureStderr();
    // Prints one type(#=length) entry per stack slot to stderr without popping anything, as the
    // next check confirms.
    L_printstk(L, "stack");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "stack: number(#=1) string(#=3) \n");
    EXPECT_EQ(lua_type(L, -2), LUA_TNUMBER); // described, not changed
}
