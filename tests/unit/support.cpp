#include "support.h"

#include "common.h"
#include "config.h"
#include "mem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

// The engine logs to standard error from its first line on; so do the tests.
const int log_ready = (log_open(nullptr), 0);

} // namespace

std::string make_temp_dir()
{
    std::string pattern = testing::TempDir() + "tarnwick-XXXXXX";
    if (!mkdtemp(pattern.data()))
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return pattern;
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

std::string run_lua(lua_State *L, const std::string &chunk)
{
    (void)log_ready;
    if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        std::string msg = lua_tostring(L, -1);
        lua_pop(L, 1);
        return msg;
    }
    return "";
}

void test_pools_ready()
{
    (void)log_ready;
    static void *made = nullptr;
    config.collision_dist = 0;
    config.grid_expand = 0;
    config.grid_info = 0;
    config.grid_many = 10;
    if (made && mp_world.block == made)
        return;
    poolsize_t &ps = config.poolsize;
    ps = poolsize_t{};
    ps.world = 8, ps.body = 256, ps.tile = 64, ps.shape = 1500, ps.group = 40, ps.camera = 4;
    ps.texture = 4, ps.spritelist = 4, ps.timer = 64, ps.gridcell = 8000, ps.property = 2000;
    ps.collision = 1500;
    setup_memory();
    made = mp_world.block;
}

unsigned pool_in_use(mem_pool *mp)
{
    unsigned n = 0;
    for (void *r = mp_first(mp); r; r = mp_next(r))
        n++;
    return n;
}
