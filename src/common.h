// Shared vocabulary of the engine: object tags, logging, small helpers,
// start-up globals and the frame loop.
#pragma once

#include <cstdint>
#include <cstddef>

struct lua_State;

// First field (`int objtype`) of every record that scripts can hold.
// A record released to its pool reads 0.
enum ObjType {
    OBJTYPE_TILE = 115870,
    OBJTYPE_BODY = 115871,
    OBJTYPE_SHAPE = 115872,
    OBJTYPE_SPRITELIST = 115873,
    OBJTYPE_CAMERA = 115874,
    OBJTYPE_WORLD = 115875,
    OBJTYPE_TIMER_LUA = 115876,
    OBJTYPE_TIMER_C = 115877,
    OBJTYPE_TIMERPTR = 115878,
};

#define TW_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))

// uthash tables and utlist lists; a table that cannot grow ends the program.
[[noreturn]] void uthash_out_of_memory(const char *what);
#define uthash_fatal(msg) uthash_out_of_memory(msg)
#include <uthash.h>
#include <utlist.h>

// --- log ---------------------------------------------------------------------
void log_open(const char *filename);
void log_write(const char *fmt, ...) TW_PRINTF(1, 2);
void log_msg(const char *fmt, ...) TW_PRINTF(1, 2);
void log_warn(const char *fmt, ...) TW_PRINTF(1, 2);
void log_err(const char *fmt, ...) TW_PRINTF(1, 2);
[[noreturn]] void fatal_error(const char *fmt, ...) TW_PRINTF(1, 2);
// Flushes standard output, standard error and the log.
void log_flush(void);
// Flushes as log_flush, then aborts: every stop of the engine ends here.
[[noreturn]] void log_abort(void);
// Makes every other abort (a failed assertion, one in a library) flush first.
void log_flush_on_abort(void);
void log_buffer(const char *tag, const void *buf, unsigned bufsize);

// --- misc --------------------------------------------------------------------
// SDL_SetError of a text of any length up to 600 characters: SDL 1.2 keeps
// only about 127 characters of each argument, so the text goes in pieces.
void sdl_set_error(const char *fmt, ...) TW_PRINTF(1, 2);
// Formats the reason a file check refuses into why; returns false.
bool refuse_with(char *why, size_t why_size, const char *fmt, ...) TW_PRINTF(3, 4);
const char *object_name(const void *obj);
void srand_eglibc(unsigned rand_seed);
long rand_eglibc(void);
int random_rangepick(int start, int end);
float random_rangepickf(float start, float end, float step);
int check_extension(const char *name);
unsigned nearest_pow2(unsigned number);
void check_gl_errors__(void);

// Message handler of every protected call on the engine's Lua states: writes the
// traceback to standard error and returns the error value as a string.
int error_handler(lua_State *L);

// --- getopt ------------------------------------------------------------------
// The classic scanner globals; the declarations match the C library's, whose
// own getopt the engine never calls.
extern "C" {
extern int optind, opterr, optopt, optreset;
extern char *optarg;
}
int getopt_bsd(int argc, char *const *argv, const char *optstring);

// --- init (memory set-up and options) ------------------------------------------
void setup_memory(void);
void prescan_location(int argc, char *const *argv);
void parse_cmd_opt(int argc, char **argv);

// --- init (window, video mode and main framebuffer) -----------------------------
struct SDL_Surface;
typedef int SDL_Window;

SDL_Window *create_window(void);
void init_gl_state(void);
void calculate_screen_dimensions(void);
void init_main_framebuffer(void);
void bind_main_framebuffer(void);
void draw_main_framebuffer(void);
// The calls behind a mode attempt and the entry-point lookup: SDL's own unless
// a test replaces them.
extern SDL_Surface *(*init_set_video_mode)(int width, int height, int bpp, uint32_t flags);
extern void *(*init_gl_proc_address)(const char *name);

// --- gameloop ----------------------------------------------------------------
extern uint64_t game_time;
extern int errfunc_index;
extern int eapi_index;
extern int callfunc_index;
// Millisecond tick source of the frame loop; SDL's counter unless a test swaps it.
extern uint32_t (*gameloop_ticks)(void);
uint32_t gameloop_delta(uint32_t now, uint32_t before);
void run_game(lua_State *L);
