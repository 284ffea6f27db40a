// Helpers shared by the unit tests.
#pragma once

#include <string>

struct lua_State;

// A fresh directory under the test temp dir, unique per call.
std::string make_temp_dir();
void write_file(const std::string &path, const std::string &text);

// Runs `chunk` on L under pcall; returns "" on success, else the error text.
std::string run_lua(lua_State *L, const std::string &chunk);

// Makes the engine's pools with sizes that suit the unit tests, once per
// process, and again if another test has re-created them with its own sizes.
// Also resets the configuration fields that the world simulation reads.
void test_pools_ready();

// Records currently in use in a pool.
unsigned pool_in_use(struct mem_pool *mp);
