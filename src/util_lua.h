// Checked readers of Lua values and pushers of the engine's value types.
// A failed check logs "Assertion failed in <file>:<line>" and raises a Lua
// error; nothing here keeps state.
#pragma once

#include <cstdint>

#include "common.h"
#include "geometry.h"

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

float L_arg_float(lua_State *L, int index);
uint32_t L_arg_color(lua_State *L, int i);

float L_getstk_float(lua_State *L, int index);
uint32_t L_getstk_color(lua_State *L, int index);

// Pushers: one new table each, fields set raw.
void L_push_vectf(lua_State *L, vect_f v);
void L_push_vecti(lua_State *L, vect_i v);
void L_push_BB(lua_State *L, BB bb);
void L_push_color(lua_State *L, uint32_t color);
