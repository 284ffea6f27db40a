/*
 * Checked readers that turn Lua stack values into the engine's numbers, vectors, colours and
 * boxes, and pushers that build matching tables. Each reader checks the slot's type and converts
 * it through L_trunc_int64, which maps NaN to 0 and saturates. Any mismatch goes to L_FAIL, which
 * logs the location and raises a Lua error that does not return. Table readers push the fields
 * they need, check them with negative indices from the top, then pop exactly what they pushed, so
 * a successful read leaves the caller's stack as it was. The getstk readers make a relative index
 * absolute first, because those pushes would otherwise shift what it names.
 */
#include "util_lua.h"
#include "property.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <utstring.h>

// luaL_where at level 1 pushes the position of the Lua code that called into C, or an empty string
// when there is none. The message formatted by lua_pushvfstring goes on top of it, and lua_concat
// joins the two, so the error reads "chunk:line: message".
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

// Both bounds are exactly 2^63 as doubles, since INT64_MAX rounds up to it. Anything at or past a
// bound saturates before the cast, which is only defined in range. For example, 1e19 gives
// INT64_MAX and -3.7 gives -3.
int64_t L_trunc_int64(double value)
{
    // NaN fails every comparison, so it must be caught before the bounds or it would reach the
    // cast.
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
    // Negative indices count down from the top: with 5 values, -1 becomes 5 and -5 becomes 1.
    // Positive indices pass unchanged.
    return index < 0 ? index + lua_gettop(L) + 1 : index;
}

// The low 32 bits of the truncated value.
int low32(double value)
{
    // Going through uint64_t and then uint32_t wraps instead of clamping: 4294967297.0 gives 1,
    // and -1.5 truncates to -1 and stays -1.
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(L_trunc_int64(value))));
}

// Truncation toward zero to int, saturating at its range.
int saturate_int(double value)
{
    int64_t v = L_trunc_int64(value);
    // Unlike low32, this clamps: 3e9 gives INT_MAX and -3e9 gives INT_MIN.
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

void fail_not_number(lua_State *L, int index)
{
    L_FAIL(L, "Assertion `%s` failed: Argument %d: expected number, got `%s`.",
           "lua_isnumber(L, index)", index, luaL_typename(L, index));
}

// Pushes the two components of a vector table: [1] and [2] when [1] is a
// number, else the fields x and y.
void push_components(lua_State *L, int index)
{
    // Raw gets bypass metatables, so __index defaults on a vector table are not seen. Both
    // branches leave x at -2 and y at -1, which is where the callers read them.
    lua_rawgeti(L, index, 1);
    if (lua_isnumber(L, -1)) {
        lua_rawgeti(L, index, 2);
        return;
    }
    // The non-number [1] is dropped first, so either path leaves exactly two new values.
    lua_pop(L, 1);
    lua_pushstring(L, "x");
    lua_rawget(L, index);
    lua_pushstring(L, "y");
    lua_rawget(L, index);
}

void check_vector_table(lua_State *L, int index)
{
    if (!lua_istable(L, index))
        L_FAIL(L,
               "Assertion `%s` failed: Argument %d: expected vector table -- {x, y} or {x=?, y=?}, "
               "got `%s`.",
               "lua_istable(L, index)", index, luaL_typename(L, index));
}

// Pushes l, r, b, t of a box table and checks them; returns them as doubles.
void read_box(lua_State *LS, int index, const char *not_table, double v[4])
{
    if (!lua_istable(LS, index))
        L_FAIL(LS, "Assertion `%s` failed: %s", "lua_istable(LS, index)", not_table);
    static const char *const fields[4] = {"l", "r", "b", "t"};
    // The fields are pushed in the order l, r, b, t, so l ends at -4 and t at -1. The loop at 253
    // recovers that order with k - 4.
    for (const char *f : fields) {
        lua_pushstring(LS, f);
        lua_rawget(LS, index);
    }
    // A missing field is nil and fails lua_isnumber, so all four fields are required. Numeric
    // strings pass, because lua_isnumber accepts them.
    if (!(lua_isnumber(LS, -1) && lua_isnumber(LS, -2) && lua_isnumber(LS, -3) && lua_isnumber(LS, -4)))
        L_FAIL(LS, "Assertion `%s` failed: %s",
               "lua_isnumber(LS, -1) && lua_isnumber(LS, -2) && lua_isnumber(LS, -3) && "
               "lua_isnumber(LS, -4)",
               not_table);
    for (int k = 0; k < 4; k++)
        v[k] = lua_tonumber(LS, k - 4);
    // Infinity and NaN pass lua_isnumber, so finiteness is checked on its own. The text is built
    // with snprintf to get two decimals.
    if (!(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]))) {
        char text[200];
        snprintf(text, sizeof text, "{l=%.2f, r=%.2f, b=%.2f, t=%.2f}", v[0], v[1], v[2], v[3]);
        L_FAIL(LS, "Assertion `%s` failed: Invalid value: %s",
               "isfinite(l) && isfinite(r) && isfinite(b) && isfinite(t)", text);
    }
    // Only on success; the four fields come off and the caller's stack is as it was.
    lua_pop(LS, 4);
}

} // namespace

int L_absent(lua_State *L, int index)
{
    return lua_isnoneornil(L, index);
}

// The returned pointer belongs to Lua and stays valid only while the value stays on the stack.
const char *L_arg_cstr(lua_State *L, int index)
{
    if (!lua_isstring(L, index))
        L_FAIL(L, "Assertion `%s` failed: Argument %d: expected string, got `%s`.",
               "lua_isstring(L, index)", index, luaL_typename(L, index));
    return lua_tostring(L, index); // a number becomes its string in its slot
}

void *L_arg_userdata(lua_State *L, int index)
{
    // Only light userdata passes; a full userdata fails the check.
    if (!lua_islightuserdata(L, index))
        L_FAIL(L, "Assertion `%s` failed: Argument %d: expected userdata, got `%s`.",
               "lua_islightuserdata(L, index)", index, luaL_typename(L, index));
    return lua_touserdata(L, index);
}

int L_arg_int(lua_State *L, int index)
{
    if (!lua_isnumber(L, index))
        fail_not_number(L, index);
    // Fractions truncate toward zero and values beyond 32 bits wrap: 2.9 gives 2 and 4294967296
    // gives 0.
    return low32(lua_tonumber(L, index));
}

unsigned L_arg_uint(lua_State *L, int index)
{
    if (!lua_isnumber(L, index))
        fail_not_number(L, index);
    int64_t value = L_trunc_int64(lua_tonumber(L, index));
    // Only values that truncate below zero are refused, so -0.5 truncates to 0 and passes. Values
    // above UINT_MAX keep their low 32 bits.
    if (value < 0)
        L_FAIL(L, "Assertion `%s` failed: Argument %d: expected unsigned integer, got %f.",
               "lua_isnumber(L, index) && value >= 0", index, static_cast<double>(value));
    return static_cast<unsigned>(static_cast<uint64_t>(value));
}

int L_arg_bool(lua_State *L, int index)
{
    if (!lua_isboolean(L, index))
        L_FAIL(L, "Assertion `%s` failed: Argument %d: expected boolean, got `%s`.",
               "lua_isboolean(L, index)", index, luaL_typename(L, index));
    // Only true booleans pass; nil and numbers fail, although Lua treats them as truth values.
    return lua_toboolean(L, index);
}

float L_arg_float(lua_State *L, int index)
{
    if (!lua_isnumber(L, index))
        fail_not_number(L, index);
    float f = static_cast<float>(lua_tonumber(L, index));
    // The check runs after narrowing, so a finite double beyond float range, such as 1e39, becomes
    // infinity here and is refused.
    if (!std::isfinite(f)) {
        // Lua's formatter has no precision directive.
        char value[64];
        snprintf(value, sizeof value, "%.2f", static_cast<double>(f));
        L_FAIL(L, "Assertion `%s` failed: Invalid number value: %s", "isfinite(f)", value);
    }
    return f;
}

vect_f L_arg_vectf(lua_State *L, int index)
{
    check_vector_table(L, index);
    push_components(L, index);
    if (!(lua_isnumber(L, -1) && lua_isnumber(L, -2)))
        L_FAIL(L, "Assertion `%s` failed: Argument %d: doesn't look like a vector {%s, %s}.",
               "lua_isnumber(L, -1) && lua_isnumber(L, -2)", index, luaL_typename(L, -2),
               luaL_typename(L, -1));
    // x was pushed first, so it sits at -2. Narrowing to float happens before the finiteness check
    // below, as in L_arg_float.
    vect_f v = {static_cast<float>(lua_tonumber(L, -2)), static_cast<float>(lua_tonumber(L, -1))};
    if (!(std::isfinite(v.x) && std::isfinite(v.y)))
        L_FAIL(L, "Assertion `%s` failed: Argument %d: Invalid floating point value {x=%f, y=%f}.",
               "isfinite(v.x) && isfinite(v.y)", index, static_cast<double>(v.x),
               static_cast<double>(v.y));
    lua_pop(L, 2);
    return v;
}

vect_i L_arg_vecti(lua_State *L, int index)
{
    check_vector_table(L, index);
    push_components(L, index);
    if (!(!lua_isnil(L, -1) && !lua_isnil(L, -2)))
        L_FAIL(L, "Assertion `%s` failed: Doesn't look like a vector.",
               "!lua_isnil(L, -1) && !lua_isnil(L, -2)");
    // x and y are read from -2 and -1 and wrap as in low32.
    vect_i v = {low32(lua_tonumber(L, -2)), low32(lua_tonumber(L, -1))};
    // Comparing back to the original refuses fractions and wrapped values: 2.5 truncates to 2 and
    // 2.5 != 2, and 4294967297 wraps to 1 and fails.
    if (!(lua_tonumber(L, -2) == static_cast<float>(v.x) && lua_tonumber(L, -1) == static_cast<float>(v.y)))
        L_FAIL(L, "Assertion `%s` failed: Integer vector was expected, got this: {x=%f, y=%f}.",
               "lua_tonumber(L, -2) == (float)v.x && lua_tonumber(L, -1) == (float)v.y",
               lua_tonumber(L, -2), lua_tonumber(L, -1));
    lua_pop(L, 2);
    return v;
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
    // All four fields stay pushed, r ending at -4 and a at -1. Each is checked as it lands, so the
    // first bad field is the one named.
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
        // A missing component is 1.0: {r=0.5} reads as r 0.5 and g, b, a 1.0 before color_32bit
        // packs them.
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

BB L_arg_BB(lua_State *LS, int index)
{
    double v[4];
    read_box(LS, index, "Expected bounding box in the form {l=?, r=?, b=?, t=?}.", v);
    // Each edge truncates toward zero and clamps to int, so 3e9 becomes INT_MAX.
    return {saturate_int(v[0]), saturate_int(v[1]), saturate_int(v[2]), saturate_int(v[3])};
}

TexFrag L_arg_TexFrag(lua_State *LS, int index)
{
    double v[4];
    read_box(LS, index, "Expected texture fragment {l=?, r=?, b=?, t=?}.", v);
    // The value is clamped to int, then its low 16 bits are kept and reread as GLshort: 65535
    // becomes -1 and 70000 becomes 4464.
    auto low16 = [](double d) { return static_cast<GLshort>(static_cast<uint16_t>(saturate_int(d))); };
    return {low16(v[0]), low16(v[1]), low16(v[2]), low16(v[3])};
}

vect_i *L_argptr_vecti(lua_State *L, int index, vect_i *store)
{
    // A null result tells an omitted or nil argument from a given one; otherwise the result is
    // `store`, filled in.
    if (L_absent(L, index))
        return nullptr;
    *store = L_arg_vecti(L, index);
    return store;
}

vect_f *L_argptr_vectf(lua_State *L, int index, vect_f *store)
{
    if (L_absent(L, index))
        return nullptr;
    *store = L_arg_vectf(L, index);
    return store;
}

BB *L_argptr_BB(lua_State *L, int index, BB *store)
{
    if (L_absent(L, index))
        return nullptr;
    *store = L_arg_BB(L, index);
    return store;
}

float L_getstk_float(lua_State *L, int index)
{
    return L_arg_float(L, absolute_index(L, index));
}

uint32_t L_getstk_color(lua_State *L, int index)
{
    // L_arg_color pushes fields and still reads the table through `i`, so a negative index must be
    // made absolute first or it would name a pushed field.
    return L_arg_color(L, absolute_index(L, index));
}

vect_i L_getstk_vecti(lua_State *L, int index)
{
    return L_arg_vecti(L, absolute_index(L, index));
}

void L_getstk_intpair(lua_State *L, int index, int *first, int *second)
{
    // Made absolute before the two pushes below, which would move a relative index.
    index = absolute_index(L, index);
    if (!lua_istable(L, index))
        L_FAIL(L, "Assertion `%s` failed: Table (pair of integer values) expected.",
               "lua_istable(L, index)");
    // Unlike the raw gets elsewhere, lua_gettable honours an __index metamethod.
    lua_pushnumber(L, 1);
    lua_gettable(L, index);
    lua_pushnumber(L, 2);
    lua_gettable(L, index);
    if (!(lua_isnumber(L, -2) && lua_isnumber(L, -1)))
        L_FAIL(L, "Assertion `%s` failed: Expected two integer values.",
               "lua_isnumber(L, -2) && lua_isnumber(L, -1)");
    *first = low32(lua_tonumber(L, -2));
    *second = low32(lua_tonumber(L, -1));
    lua_pop(L, 2);
}

void L_getstk_boolpair(lua_State *L, int index, int *first, int *second)
{
    index = absolute_index(L, index);
    if (!lua_istable(L, index))
        L_FAIL(L, "Assertion `%s` failed: Table (pair of boolean values) expected.",
               "lua_istable(L, index)");
    lua_pushnumber(L, 1);
    lua_gettable(L, index);
    lua_pushnumber(L, 2);
    lua_gettable(L, index);
    // Both elements must be actual booleans; a nil or missing element fails.
    if (!(lua_isboolean(L, -2) && lua_isboolean(L, -1)))
        L_FAIL(L, "Assertion `%s` failed: Expected two boolean values.",
               "lua_isboolean(L, -2) && lua_isboolean(L, -1)");
    *first = lua_toboolean(L, -2);
    *second = lua_toboolean(L, -1);
    lua_pop(L, 2);
}

void L_get_strfield(lua_State *L, int index, const char *name)
{
    lua_pushstring(L, name);
    // The pushed key takes the top slot, so a negative index has to reach one further down: -1,
    // the table on top, becomes -2. Positive indices are unaffected.
    lua_rawget(L, index < 0 ? index - 1 : index);
}

void L_get_intfield(lua_State *L, int index, int key)
{
    lua_pushnumber(L, key);
    // The same adjustment as L_get_strfield. The key is pushed as a number, so 1 finds the same
    // entry as t[1].
    lua_rawget(L, index < 0 ? index - 1 : index);
}

namespace {

void set_number(lua_State *L, const char *key, lua_Number value)
{
    lua_pushstring(L, key);
    lua_pushnumber(L, value);
    // The table sits at -3 under the key and the value. lua_rawset pops both and leaves the table
    // on top, so calls can follow one another.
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
    // A 32-bit int converts to lua_Number exactly.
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
    // Red comes from the low byte and alpha from the high byte; each byte is divided by 255, so
    // 0xFF gives 1.0.
    set_number(L, "r", (color & 0xFF) / 255.0);
    set_number(L, "g", ((color >> 8) & 0xFF) / 255.0);
    set_number(L, "b", ((color >> 16) & 0xFF) / 255.0);
    set_number(L, "a", ((color >> 24) & 0xFF) / 255.0);
}

void L_push_boolpair(lua_State *L, int first, int second)
{
    // Two array slots, filled as [1] and [2], which is the layout L_getstk_boolpair reads back.
    lua_createtable(L, 2, 0);
    lua_pushboolean(L, first);
    lua_rawseti(L, -2, 1);
    lua_pushboolean(L, second);
    lua_rawseti(L, -2, 2);
}

void L_printstk(lua_State *L, const char *prefix)
{
    UT_string *line;
    utstring_new(line);
    utstring_printf(line, "%s: ", prefix);
    int top = lua_gettop(L);
    for (int i = 1; i <= top; i++) {
        const char *type = luaL_typename(L, i);
        // The length of a copy: lua_objlen turns a number into a string in place.
        lua_pushvalue(L, i);
        // Values without a length, such as nil and booleans, report 0.
        unsigned len = static_cast<unsigned>(lua_objlen(L, -1));
        lua_pop(L, 1);
        utstring_printf(line, "%s(#=%u) ", type, len);
    }
    // The built text is passed as an argument and not as the format, so a % sign in `prefix` is
    // not interpreted.
    log_msg("%s", utstring_body(line));
    utstring_free(line);
}
