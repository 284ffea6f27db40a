#include "support.h"

#include "common.h"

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
