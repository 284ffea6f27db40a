// Start-up pieces of the engine that the native benchmarks need.
#include "bench_engine.h"

#include "body.h"
#include "common.h"
#include "config.h"
#include "eapi_C.h"
#include "eapi_Lua.h"
#include "stepfunc.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

// Sets the pool sizes in config and then calls setup_memory, which must come after them; only the
// first call does this, later ones return at once.
void bench_engine_pools()
{
    static bool made;
    if (made)
        return;
    made = true;
    log_open(nullptr);
    config.collision_dist = 0;
    poolsize_t &ps = config.poolsize;
    ps.world = 8, ps.body = 12000, ps.tile = 64, ps.shape = 12000, ps.group = 64;
    ps.camera = 8, ps.texture = 8, ps.spritelist = 8, ps.timer = 64;
    ps.gridcell = 60000, ps.property = 30000, ps.collision = 4096;
    setup_memory();
}

// Builds the state on the first call and returns the same one afterwards. The error handler is
// pushed first so errfunc_index names its stack slot, and __CallFunc's slot is kept in
// callfunc_index, so neither may be popped later.
lua_State *bench_lua()
{
    static lua_State *L;
    if (L)
        return L;
    bench_engine_pools();
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, error_handler);
    errfunc_index = lua_gettop(L);
    // eapi.lua is read from the working directory, as the program does.
    char cwd[4096];
    // The old directory is saved first so it can be restored once eapi_register has run.
    if (!getcwd(cwd, sizeof cwd) || chdir(BENCH_EAPI_DIR) != 0)
        fatal_error("Could not change working directory to %s: %s", BENCH_EAPI_DIR, strerror(errno));
    eapi_register(L);
    if (chdir(cwd) != 0)
        fatal_error("Could not return to %s: %s", cwd, strerror(errno));
    lua_getfield(L, eapi_index, "__CallFunc");
    callfunc_index = lua_gettop(L);
    return L;
}

// Sets the velocity, then installs stepfunc_std with 0 as its data.
void bench_set_motion(Body *b, vect_f vel)
{
    SetVel(b, vel);
    SetStep(b, stepfunc_std, 0);
}
