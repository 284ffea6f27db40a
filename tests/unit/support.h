// Helpers shared by the unit tests.
#pragma once

#include <cstdint>
#include <string>

struct lua_State;

// A fresh directory under the test temp dir, unique per call, removed with
// its contents when the test that made it ends.
std::string make_temp_dir();
// The same, kept until the test program ends: for files that tests share.
std::string make_shared_temp_dir();
void write_file(const std::string &path, const std::string &text);
// The whole file, or empty when it cannot be read.
std::string read_file(const std::string &path);

// A regular expression that matches `text` literally.
std::string regex_literal(const std::string &text);

// A post-mix hook for Mix_SetPostMix: the loudest 16-bit stereo sample the
// mixer has put out and the frames it has mixed, written by the audio thread.
extern volatile int mix_peak;
extern volatile uint32_t mix_frames;
void mix_measure(void *, uint8_t *stream, int len);

// Runs `chunk` on L under pcall; returns "" on success, else the error text.
std::string run_lua(lua_State *L, const std::string &chunk);

struct World_t;
struct mem_pool;

// Makes the engine's pools with generous sizes, once per process, and again if
// another test has re-created them with its own sizes. Also resets the
// configuration fields that the world simulation reads.
void test_pools();
// A live world for tests: grid area {-1000, 1000, -1000, 1000}, cells of 100.
World_t *test_world(unsigned step_ms = 100);
// Kills and frees every world of the pool (and with them all their contents).
void free_all_worlds();
// Records currently in use in a pool.
unsigned pool_in_use(mem_pool *mp);

// Whether this process has the mixer open: a test that opens its own in a
// child process skips then (run it alone).
bool mixer_open_here();
// Ends such a child, its failures counted on standard error ("failures: N"),
// as the parent's EXPECT_EXIT matches them.
[[noreturn]] void child_exit(int failures);
