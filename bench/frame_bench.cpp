// Frame time of the engine: the frame scene built by a Lua game (scene/), run
// through the engine's own start-up and frame loop, timed over windows of
// frames.
//
// Usage: frame_bench SCENE_DIR SCENE CAMERAS WINDOWS FRAMES
// SCENE is one of those of scene/script/first.lua. Prints one line
// "frame_ms <milliseconds>" per window; exits with 77 when the scene needs an
// operation that the engine does not offer.
#include "bench_scene.h"

#include "audio.h"
#include "common.h"
#include "config.h"
#include "eapi_Lua.h"
#include "OpenGL_include.h"
#include "spritelist.h"
#include "texture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <SDL.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int lua_tile_spot(lua_State *L)
{
    float x, y;
    scene::tile_spot(static_cast<unsigned>(luaL_checkinteger(L, 1)), &x, &y);
    lua_pushnumber(L, x);
    lua_pushnumber(L, y);
    return 2;
}

int lua_viewport(lua_State *L)
{
    scene::viewport vp = scene::camera_viewport(static_cast<unsigned>(luaL_checkinteger(L, 1)),
                                                static_cast<unsigned>(luaL_checkinteger(L, 2)));
    lua_createtable(L, 0, 4);
    const int sides[4] = {vp.l, vp.r, vp.b, vp.t};
    const char *names[4] = {"l", "r", "b", "t"};
    for (int i = 0; i < 4; i++) {
        lua_pushinteger(L, sides[i]);
        lua_setfield(L, -2, names[i]);
    }
    return 1;
}

// Scripts have no image loading of their own here: the one texture is made
// from the scene's pixels and handed to the script as a sprite list.
SpriteList *tile_sprites()
{
    SDL_Surface *img = SDL_CreateRGBSurface(SDL_SWSURFACE, scene::TILE, scene::TILE, 32, 0x000000FF,
                                            0x0000FF00, 0x00FF0000, 0xFF000000);
    if (!img)
        fatal_error("SDL_CreateRGBSurface: %s", SDL_GetError());
    SDL_LockSurface(img);
    for (int y = 0; y < scene::TILE; y++) {
        uint32_t *row = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(img->pixels) + y * img->pitch);
        for (int x = 0; x < scene::TILE; x++)
            row[x] = scene::tile_texel(x, y);
    }
    SDL_UnlockSurface(img);
    Texture *tex = texture_preload_surface("bench-tile", 0, img);
    SDL_FreeSurface(img);
    const TexFrag frame = {0, scene::TILE, scene::TILE, 0};
    return spritelist_new(tex, &frame, 1);
}

void frame(lua_State *L)
{
    bind_main_framebuffer();
    run_game(L);
    draw_main_framebuffer();
    SDL_GL_SwapBuffers();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s SCENE_DIR SCENE CAMERAS WINDOWS FRAMES\n", argv[0]);
        return 2;
    }
    const int cameras = atoi(argv[3]), windows = atoi(argv[4]), frames = atoi(argv[5]);
    if ((cameras != 1 && cameras != static_cast<int>(scene::MAX_CAMERAS)) || windows < 1 || frames < 1) {
        fprintf(stderr, "%s: 1 or 4 cameras, and at least one window of one frame\n", argv[0]);
        return 2;
    }
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "%s: DISPLAY is not set\n", argv[0]);
        return 77;
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    // The program's start-up, in its order.
    log_open(nullptr);
    srandom(0);
    lua_State *L = luaL_newstate();
    if (!L)
        fatal_error("[Lua] Could not create the Lua state.");
    luaL_openlibs(L);
    lua_pushcfunction(L, error_handler);
    errfunc_index = lua_gettop(L);
    if (chdir(argv[1]) != 0)
        fatal_error("Could not change working directory to %s: %s", argv[1], strerror(errno));
    cfg_read("config.lua");
    cfg_get_cstr("version", config.version, sizeof config.version);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_JOYSTICK) < 0)
        fatal_error("[SDL_Init] %s.", SDL_GetError());
    setup_memory();
    audio_init();
    create_window();
    init_gl_state();
    init_main_framebuffer();
    eapi_register(L);
    lua_getfield(L, eapi_index, "__CallFunc");
    callfunc_index = lua_gettop(L);

    lua_pushstring(L, argv[2]);
    lua_setglobal(L, "BenchScene");
    lua_pushinteger(L, cameras);
    lua_setglobal(L, "BenchCameras");
    lua_pushlightuserdata(L, tile_sprites());
    lua_setglobal(L, "BenchSprite");
    lua_register(L, "BenchTileSpot", lua_tile_spot);
    lua_register(L, "BenchViewport", lua_viewport);

    if (luaL_loadfile(L, "script/first.lua") != 0 || lua_pcall(L, 0, 1, errfunc_index) != 0)
        fatal_error("[Lua] %s", lua_tostring(L, -1));
    if (lua_isstring(L, -1)) { // the scene cannot be built
        fprintf(stderr, "frame_bench: scene %s needs %s\n", argv[2], lua_tostring(L, -1));
        return 77;
    }
    lua_pop(L, 1);

    for (int i = 0; i < (frames < 20 ? frames : 20); i++) // warm-up
        frame(L);
    for (int w = 0; w < windows; w++) {
        double start = now_ms();
        for (int i = 0; i < frames; i++)
            frame(L);
        printf("frame_ms %.4f\n", (now_ms() - start) / frames);
        fflush(stdout);
    }
    audio_close();
    SDL_Quit();
    return 0;
}
