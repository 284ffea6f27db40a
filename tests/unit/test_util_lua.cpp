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

// A bare Lua state with the readers bound as global functions; each returns
// what it read.
class Readers : public testing::Test {
protected:
    lua_State *L = nullptr;
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_register(L, "float", [](lua_State *S) {
            lua_pushnumber(S, L_arg_float(S, 1));
            return 1;
        });
        lua_register(L, "color", [](lua_State *S) {
            lua_pushnumber(S, L_arg_color(S, 1));
            return 1;
        });
        lua_register(L, "stkfloat", [](lua_State *S) {
            lua_pushnumber(S, L_getstk_float(S, -1));
            return 1;
        });
    }
    void TearDown() override { lua_close(L); }

    // Returns "=value" or the error text without its position prefix.
    std::string call(const std::string &expr)
    {
        std::string err = run_lua(L, "result = " + expr);
        if (!err.empty()) {
            std::string prefix = "[string \"result = " + expr + "\"]:1: ";
            EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
            return err.substr(prefix.size());
        }
        lua_getglobal(L, "result");
        char buf[64];
        snprintf(buf, sizeof buf, "=%.17g", lua_tonumber(L, -1));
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
    snprintf(tenth, sizeof tenth, "=%.17g", static_cast<double>(0.1f));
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
    EXPECT_EQ(log.rfind("Assertion failed in src/util_lua.cpp:", 0), 0u) << log;
}

TEST_F(Readers, ColorDefaultsClampsAndChecksEachComponentInOrder)
{
    testing::internal::CaptureStderr();
    struct Case {
        const char *expr;
        std::string expected;
    };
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
    lua_newtable(L);
    lua_pushnumber(L, 0.25);
    lua_setfield(L, -2, "a");
    int top = lua_gettop(L);
    EXPECT_EQ(L_arg_color(L, top), 0x3FFFFFFFu);
    EXPECT_EQ(lua_gettop(L), top);
    lua_pushstring(L, "4");
    EXPECT_EQ(L_getstk_float(L, -1), 4.0f);
    EXPECT_EQ(lua_gettop(L), top + 1);
}
