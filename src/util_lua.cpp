#include "util_lua.h"
#include "property.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

void L_fail(lua_State *L, const char *file, int line, const char *fmt, ...)
{
    log_msg("Assertion failed in %s:%d", file, line);
    luaL_where(L, 1);
    va_list args;
    va_start(args, fmt);
    lua_pushvfstring(L, fmt, args);
    va_end(args);
    lua_concat(L, 2);
    lua_error(L);
    abort(); // lua_error does not return
}

int64_t L_trunc_int64(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(value);
}

namespace {

int absolute_index(lua_State *L, int index)
{
    return index < 0 ? index + lua_gettop(L) + 1 : index;
}

} // namespace

float L_arg_float(lua_State *L, int index)
{
    if (!lua_isnumber(L, index))
        L_FAIL(L, "Assertion `%s` failed: Argument %d: expected number, got `%s`.",
               "lua_isnumber(L, index)", index, luaL_typename(L, index));
    float f = static_cast<float>(lua_tonumber(L, index));
    if (!std::isfinite(f)) {
        // Lua's formatter has no precision directive.
        char value[64];
        snprintf(value, sizeof value, "%.2f", static_cast<double>(f));
        L_FAIL(L, "Assertion `%s` failed: Invalid number value: %s", "isfinite(f)", value);
    }
    return f;
}

uint32_t L_arg_color(lua_State *L, int i)
{
    if (!lua_istable(L, i))
        L_FAIL(L,
               "Assertion `%s` failed: Argument %d: expected color table -- {r=?, g=?, b=?, a=?} "
               "-- color components default to 1.0, got `%s`.",
               "lua_istable(L, i)", i, luaL_typename(L, i));

    static const char *const fields[4] = {"r", "g", "b", "a"};
    static const char *const names[4] = {"RED", "GREEN", "BLUE", "ALPHA"};
    for (int k = 0; k < 4; k++) {
        lua_pushstring(L, fields[k]);
        lua_rawget(L, i);
        if (!(lua_isnil(L, -1) || lua_isnumber(L, -1)))
            L_FAIL(L, "Assertion `%s` failed: Argument %d: invalid %s value.",
                   "lua_isnil(L, -1) || lua_isnumber(L, -1)", i, names[k]);
    }
    float c[4];
    for (int k = 0; k < 4; k++) {
        int slot = -4 + k;
        c[k] = lua_isnil(L, slot) ? 1.0f : static_cast<float>(lua_tonumber(L, slot));
    }
    if (!(std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) && std::isfinite(c[3])))
        L_FAIL(L,
               "Assertion `%s` failed: Argument %d: invalid floating point color component value "
               "{r=%f, g=%f, b=%f, a=%f}.",
               "isfinite(r) && isfinite(g) && isfinite(b) && isfinite(a)", i,
               static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2]),
               static_cast<double>(c[3]));
    lua_pop(L, 4);
    return color_32bit(c[0], c[1], c[2], c[3]);
}

float L_getstk_float(lua_State *L, int index)
{
    return L_arg_float(L, absolute_index(L, index));
}

uint32_t L_getstk_color(lua_State *L, int index)
{
    return L_arg_color(L, absolute_index(L, index));
}

namespace {

void set_number(lua_State *L, const char *key, lua_Number value)
{
    lua_pushstring(L, key);
    lua_pushnumber(L, value);
    lua_rawset(L, -3);
}

} // namespace

void L_push_vectf(lua_State *L, vect_f v)
{
    lua_createtable(L, 0, 2);
    set_number(L, "x", v.x);
    set_number(L, "y", v.y);
}

void L_push_vecti(lua_State *L, vect_i v)
{
    lua_createtable(L, 0, 2);
    set_number(L, "x", v.x);
    set_number(L, "y", v.y);
}

void L_push_BB(lua_State *L, BB bb)
{
    lua_createtable(L, 0, 4);
    set_number(L, "l", bb.l);
    set_number(L, "r", bb.r);
    set_number(L, "b", bb.b);
    set_number(L, "t", bb.t);
}

void L_push_color(lua_State *L, uint32_t color)
{
    lua_createtable(L, 0, 4);
    set_number(L, "r", (color & 0xFF) / 255.0);
    set_number(L, "g", ((color >> 8) & 0xFF) / 255.0);
    set_number(L, "b", ((color >> 16) & 0xFF) / 255.0);
    set_number(L, "a", ((color >> 24) & 0xFF) / 255.0);
}
