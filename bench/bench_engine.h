// The engine as the native benchmarks use it: pools made once, a game Lua
// state with the script interface, and motion for bodies.
#pragma once

#include "geometry.h"

struct lua_State;
struct Body_t;

// Pools large enough for the scenes at the limits; made once per process.
void bench_engine_pools();
// The game state with "eapi.lua" run and eapi.__CallFunc kept, as start-up
// leaves it; made on first use.
lua_State *bench_lua();
// Moves `b` in a straight line at `vel` world units per second under the
// built-in step function.
void bench_set_motion(Body_t *b, vect_f vel);
