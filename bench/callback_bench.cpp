// Cost of calling a script step function: through eapi.__CallFunc, as the
// world step calls it, against a bare lua_pcall of the same Lua function.
#include "bench_engine.h"

#include "body.h"
#include "common.h"
#include "eapi_C.h"
#include "world.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

// A step function that does next to nothing (the cost of the call alone), one
// that moves its body as game code does, and ids for them and for data as
// eapi.lua hands them out.
constexpr const char *script = R"(
    local steps = 0
    BenchStep = function(body, data) steps = steps + 1 end
    BenchMove = function(body, data) eapi.SetPos(body, {steps, 2}) end
    eapi.idToObjectMap[900001] = BenchStep
    eapi.idToObjectMap[900002] = {}
    eapi.idToObjectMap[900003] = BenchMove
)";
constexpr intptr_t step_id = 900001, data_id = 900002, move_id = 900003;

struct callback_scene {
    lua_State *L = bench_lua();
    World *world;
    Body *body;
    callback_scene()
    {
        if (luaL_dostring(L, script) != 0)
            fatal_error("[Lua] %s", lua_tostring(L, -1));
        world = world_new("bench", 10, {-100, 100, -100, 100}, 50, 0);
        body = NewBody(world, {0, 0});
    }
    ~callback_scene()
    {
        world_kill(world);
        world_free(world);
    }
};

void through_callfunc(benchmark::State &state, intptr_t func, intptr_t data)
{
    callback_scene s;
    s.body->step_func = func;
    s.body->step_cb_data = data;
    for (auto _ : state)
        body_step(s.body, s.L, s.body);
}

void BM_step_through_callfunc(benchmark::State &state) { through_callfunc(state, step_id, 0); }
void BM_step_through_callfunc_with_data(benchmark::State &state) { through_callfunc(state, step_id, data_id); }
void BM_move_through_callfunc(benchmark::State &state) { through_callfunc(state, move_id, 0); }

void bare_pcall(benchmark::State &state, const char *name)
{
    callback_scene s;
    lua_getglobal(s.L, name);
    int ref = luaL_ref(s.L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        lua_rawgeti(s.L, LUA_REGISTRYINDEX, ref);
        lua_pushlightuserdata(s.L, s.body);
        if (lua_pcall(s.L, 1, 0, errfunc_index) != 0)
            fatal_error("[Lua] %s", lua_tostring(s.L, -1));
    }
    luaL_unref(s.L, LUA_REGISTRYINDEX, ref);
}

void BM_step_bare_pcall(benchmark::State &state) { bare_pcall(state, "BenchStep"); }
void BM_move_bare_pcall(benchmark::State &state) { bare_pcall(state, "BenchMove"); }

} // namespace

BENCHMARK(BM_step_through_callfunc);
BENCHMARK(BM_step_through_callfunc_with_data);
BENCHMARK(BM_step_bare_pcall);
BENCHMARK(BM_move_through_callfunc);
BENCHMARK(BM_move_bare_pcall);

BENCHMARK_MAIN();
