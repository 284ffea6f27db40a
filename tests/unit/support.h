// Helpers shared by the unit tests.
#pragma once

#include <string>

struct lua_State;

// A fresh directory under the test temp dir, unique per call.
std::string make_temp_dir();
void write_file(const std::string &path, const std::string &text);

// Runs `chunk` on L under pcall; returns "" on success, else the error text.
std::string run_lua(lua_State *L, const std::string &chunk);

struct World_t;

// Engine pools with generous sizes, made once per test process.
void test_pools();
// A live world for tests: grid area {-1000, 1000, -1000, 1000}, cells of 100.
World_t *test_world(unsigned step_ms = 100);
// Kills and frees every world of the pool (and with them all their contents).
void free_all_worlds();
// Records in use in a pool.
struct mem_pool;
unsigned pool_in_use(mem_pool *mp);
