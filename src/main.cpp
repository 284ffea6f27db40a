// Start-up in its fixed order, then the frame loop, which never returns.
#include "audio.h"
#include "common.h"
#include "config.h"
#include "eapi_Lua.h"
#include "OpenGL_include.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <SDL.h>

extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

constexpr Uint32 sdl_subsystems = SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_JOYSTICK;
static_assert(sdl_subsystems == 0x231);

void cleanup(void)
{
    log_flush(); // before shutting down code that might yet abort or hang
    audio_close();
    SDL_Quit();
}

} // namespace

int main(int argc, char **argv)
{
    // The log goes to standard error; it is opened first because every fatal_error below writes to
    // it.
    log_open(nullptr);
    // Installed before anything can abort, so even a failed assertion flushes the output.
    log_flush_on_abort();
    // A fixed seed gives random() the same sequence on every run.
    srandom(0);

    lua_State *L = luaL_newstate();
    if (!L)
        fatal_error("[Lua] Could not create the Lua state.");
    luaL_openlibs(L);
    // The error handler stays at this stack slot, and errfunc_index records it for lua_pcall.
    lua_pushcfunction(L, error_handler);
    errfunc_index = lua_gettop(L);

    // The location is taken from the arguments before config.lua is read, so that file is found in
    // the new working directory; an empty location keeps the current one.
    prescan_location(argc, argv);
    if (config.location[0] && chdir(config.location) != 0)
        fatal_error("Could not change working directory to %s: %s", config.location,
                    strerror(errno));

    cfg_read("config.lua");
    parse_cmd_opt(argc, argv);

    cfg_get_cstr("version", config.version, sizeof config.version);
    log_msg("Game version: %s", config.version);
    log_msg("SDL version: %u.%u.%u", SDL_MAJOR_VERSION, SDL_MINOR_VERSION, SDL_PATCHLEVEL);

    if (SDL_Init(sdl_subsystems) < 0)
        fatal_error("[SDL_Init] %s.", SDL_GetError());

    setup_memory();
    // Registered only after SDL_Init has succeeded, so cleanup runs on an SDL that started.
    atexit(cleanup);
    audio_init();

    create_window();
    if (cfg_get_bool("printExtensions")) {
        const GLubyte *extensions = glGetString(GL_EXTENSIONS);
        log_msg("OpenGL extensions: %s",
                extensions ? reinterpret_cast<const char *>(extensions) : "(none)");
    }
    init_gl_state();
    init_main_framebuffer();

    eapi_register(L);
    // Later assignments to eapi.__CallFunc have no effect: this one is kept.
    lua_getfield(L, eapi_index, "__CallFunc");
    callfunc_index = lua_gettop(L);

    // When loading or running fails, Lua leaves the message on top of the stack, and that message
    // is reported.
    if (luaL_loadfile(L, "script/first.lua") != 0 || lua_pcall(L, 0, 0, errfunc_index) != 0)
        fatal_error("[Lua] %s", lua_tostring(L, -1));

    for (;;) {
        bind_main_framebuffer();
        run_game(L);
        draw_main_framebuffer();
        SDL_GL_SwapBuffers();
    }
}
