// The built-in native step functions, in single-precision arithmetic so that
// every target moves bodies alike.
#include "stepfunc.h"

#include "common.h"
#include "eapi_C.h"
#include "util_lua.h"

#include <cmath>

extern "C" {
#include <lua.h>
}

void stepfunc_std(lua_State *, void *body, intptr_t)
{
    vect_f pos = GetPos(body);
    vect_f vel = GetVel(body);
    vect_f acc = GetAcc(body);
    float dt = GetWorld(body)->step_sec;
    vel.x = acc.x * dt + vel.x;
    vel.y = acc.y * dt + vel.y;
    SetVel(body, vel);
    pos.x = vel.x * dt + pos.x;
    pos.y = vel.y * dt + pos.y;
    SetPos(body, pos);
}

namespace {

// A parameter as the Lua library converts numbers (anything else is 0),
// rounded to single precision.
float param(lua_State *L, int index)
{
    return static_cast<float>(lua_tonumber(L, index));
}

// Reads target speed, starting speed and approach factor from the parameter
// table under `data`; leaves the stack as it was.
void read_rot_params(lua_State *L, intptr_t data, vect_f *vel, vect_f *acc)
{
    lua_getglobal(L, "eapi");
    if (!lua_istable(L, -1))
        L_FAIL(L, "Assertion `%s` failed: The global eapi is not a table.", "lua_istable(L, -1)");
    L_get_strfield(L, -1, "idToObjectMap");
    if (!lua_istable(L, -1))
        L_FAIL(L, "Assertion `%s` failed: eapi.idToObjectMap is not a table.", "lua_istable(L, -1)");
    lua_pushnumber(L, static_cast<lua_Number>(data));
    lua_rawget(L, -2);
    if (!lua_istable(L, -1))
        L_FAIL(L, "Assertion `%s` failed: No parameter table under the step data id.", "lua_istable(L, -1)");
    L_get_intfield(L, -1, 1);
    L_get_intfield(L, -2, 2);
    L_get_intfield(L, -3, 3);
    vel->y = param(L, -3);
    vel->x = lua_isnil(L, -2) ? 0.0f : param(L, -2);
    acc->y = lua_isnil(L, -1) ? 1.0f : param(L, -1);
    lua_pop(L, 6);
}

} // namespace

void stepfunc_rot(lua_State *L, void *body, intptr_t data)
{
    vect_f pos = GetPos(body);
    vect_f vel = GetVel(body);
    vect_f acc = GetAcc(body);
    if (acc.y == 0.0f) {
        acc.x = sqrtf(pos.x * pos.x + pos.y * pos.y);
        if (acc.x == 0.0f)
            log_warn("stdfunc_rot: zero distance to parent.");
        read_rot_params(L, data, &vel, &acc);
        if (!(acc.y > 0.0f && acc.y <= 1.0f))
            L_FAIL(L, "Assertion `%s` failed: Acceleration multiplier out of range.",
                   "acc.y > 0.0 && acc.y <= 1.0");
        SetAcc(body, acc);
    }
    // Off the circle (or on a zero radius) the arc cosine is undefined: the
    // nearest angle keeps the body on its circle instead of at NaN.
    float ratio = pos.x / acc.x;
    if (std::isnan(ratio))
        ratio = 1.0f;
    else if (ratio > 1.0f)
        ratio = 1.0f;
    else if (ratio < -1.0f)
        ratio = -1.0f;
    float angle = acosf(ratio);
    if (pos.y < 0.0f)
        angle = static_cast<float>(6.283185307179586 - static_cast<double>(angle));
    vel.x = (vel.y - vel.x) * acc.y + vel.x;
    SetVel(body, vel);
    float dt = GetWorld(body)->step_sec;
    angle = vel.x * dt + angle;
    SetPos(body, {cosf(angle) * acc.x, sinf(angle) * acc.x});
}
