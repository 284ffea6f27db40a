// The built-in native step functions: straight motion under a velocity and an
// acceleration, and circling round the origin of the parent body.
#pragma once

#include <cstdint>

struct lua_State;

// vel and acc in world units per second (and per second squared).
void stepfunc_std(lua_State *L, void *body, intptr_t data);
// vel.x is the current angular speed, vel.y the target one, acc.x the radius
// and acc.y the approach factor (0 until the first step reads the parameter
// table {target, start or nil, factor or nil} under the data id of
// eapi.idToObjectMap).
void stepfunc_rot(lua_State *L, void *body, intptr_t data);
