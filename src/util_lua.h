// Checked readers of Lua values and pushers of the engine's value types.
// A failed check logs "Assertion failed in <file>:<line>" and raises a Lua
// error; nothing here keeps state. Readers never pop the argument they read.
#pragma once

#include <cstdint>

#include "common.h"
#include "geometry.h"
#include "spritelist.h"

struct lua_State;

// The Lua error form of the script interface: the log line with the location
// of the check, then the error (behind the caller's position, when a Lua
// function called). Formatted by Lua: %s, %d (int), %f (number), %c, %p.
[[noreturn]] void L_fail(lua_State *L, const char *file, int line, const char *fmt, ...)
    TW_PRINTF(4, 5);
#define L_FAIL(L, ...) L_fail((L), __FILE__, __LINE__, __VA_ARGS__)

// Truncation toward zero as the readers convert, the same on every target:
// NaN gives 0 and values beyond the 64-bit range saturate.
int64_t L_trunc_int64(double value);

// Readers at an absolute stack index.
const char *L_arg_cstr(lua_State *L, int index);
void *L_arg_userdata(lua_State *L, int index);
int L_arg_int(lua_State *L, int index);
unsigned L_arg_uint(lua_State *L, int index);
int L_arg_bool(lua_State *L, int index);
float L_arg_float(lua_State *L, int index);
vect_f L_arg_vectf(lua_State *L, int index);
vect_i L_arg_vecti(lua_State *L, int index);
uint32_t L_arg_color(lua_State *L, int i);
BB L_arg_BB(lua_State *LS, int index);
TexFrag L_arg_TexFrag(lua_State *LS, int index);

// An optional argument is absent when its slot is beyond the top or nil.
int L_absent(lua_State *L, int index);

vect_i *L_argptr_vecti(lua_State *L, int index, vect_i *store);
vect_f *L_argptr_vectf(lua_State *L, int index, vect_f *store);
BB *L_argptr_BB(lua_State *L, int index, BB *store);

inline vect_i L_argdef_vecti(lua_State *L, int index, vect_i def)
{
    return L_absent(L, index) ? def : L_arg_vecti(L, index);
}

inline vect_f L_argdef_vectf(lua_State *L, int index, vect_f def)
{
    return L_absent(L, index) ? def : L_arg_vectf(L, index);
}

// Readers at any index, relative ones included.
float L_getstk_float(lua_State *L, int index);
uint32_t L_getstk_color(lua_State *L, int index);
vect_i L_getstk_vecti(lua_State *L, int index);
void L_getstk_intpair(lua_State *L, int index, int *first, int *second);
void L_getstk_boolpair(lua_State *L, int index, int *first, int *second);

// Push one raw field of the table at `index`; the caller pops it.
void L_get_strfield(lua_State *L, int index, const char *name);
void L_get_intfield(lua_State *L, int index, int key);

// Pushers: one new table each, fields set raw.
void L_push_vectf(lua_State *L, vect_f v);
void L_push_vecti(lua_State *L, vect_i v);
void L_push_BB(lua_State *L, BB bb);
void L_push_color(lua_State *L, uint32_t color);
void L_push_boolpair(lua_State *L, int first, int second);

// One log line describing the whole stack.
void L_printstk(lua_State *L, const char *prefix);
