// "config.lua" runs in a Lua state of its own that stays open, so later start-up
// steps can read more keys. Every key is mandatory: a getter that fails raises
// a Lua error outside any protected call, and the panic handler ends the
// program with status 1.
#include "config.h"
#include "common.h"
#include "gamefile.h"
#include "util_lua.h"

#include <cassert>
#include <cstdio>
#include <cstring>

extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

config_t config;

namespace {

lua_State *cfg_L;
int cfg_index;

int panic_handler(lua_State *L)
{
    log_err("Failure while reading configuration data.");
    log_err("%s", lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)");
    return 0; // the Lua library exits with EXIT_FAILURE
}

// Pushes Cfg[key], read raw.
void push_key(const char *key)
{
    assert(cfg_L && key);
    lua_pushstring(cfg_L, key);
    lua_rawget(cfg_L, cfg_index);
}

int get_poolsize(lua_State *L, int index, const char *poolname)
{
    lua_getfield(L, index, poolname);
    if (!lua_isnumber(L, -1))
        log_warn("config.lua: missing `%s` pool size.", poolname);
    int64_t value = lua_isnumber(L, -1) ? L_trunc_int64(lua_tonumber(L, -1)) : 0;
    if (value <= 0)
        fatal_error("config.lua: negative `%s` pool size.", poolname);
    lua_pop(L, 1);
    return value > INT32_MAX ? INT32_MAX : static_cast<int>(value);
}

// luaL_loadfile's reader, on a file opened as the game's other files are:
// a FIFO or device named config.lua is refused, not waited on.
struct chunk_file_t {
    FILE *f;
    bool extraline; // the "#" line skipped: its newline keeps the line numbers
    char buf[LUAL_BUFFERSIZE];
};

const char *read_chunk(lua_State *, void *ud, size_t *size)
{
    auto *cf = static_cast<chunk_file_t *>(ud);
    if (cf->extraline) {
        cf->extraline = false;
        *size = 1;
        return "\n";
    }
    if (feof(cf->f))
        return nullptr;
    *size = fread(cf->buf, 1, sizeof cf->buf, cf->f);
    return *size > 0 ? cf->buf : nullptr;
}

// As luaL_loadfile: the chunk or an error message on the stack.
int load_chunk_file(lua_State *L, const char *filename)
{
    chunk_file_t cf;
    char why[160];
    cf.f = gamefile_fopen(filename, why, sizeof why);
    if (!cf.f) {
        lua_pushfstring(L, "`%s` %s.", filename, why);
        return LUA_ERRFILE;
    }
    cf.extraline = false;
    int c = getc(cf.f);
    if (c == '#') { // a first line for the shell
        cf.extraline = true;
        while ((c = getc(cf.f)) != EOF && c != '\n') {
        }
        if (c == '\n')
            c = getc(cf.f);
    }
    if (c == LUA_SIGNATURE[0]) { // Lua 5.1 does not check bytecode: a crafted chunk can crash it
        fclose(cf.f);
        lua_pushfstring(L, "`%s` is precompiled Lua, which is not read.", filename);
        return LUA_ERRFILE;
    }
    ungetc(c, cf.f);
    lua_pushfstring(L, "@%s", filename);
    const int status = lua_load(L, read_chunk, &cf, lua_tostring(L, -1));
    const bool failed = ferror(cf.f);
    fclose(cf.f);
    lua_remove(L, -2);
    if (failed) {
        lua_pop(L, 1);
        lua_pushfstring(L, "`%s` cannot be read.", filename);
        return LUA_ERRFILE;
    }
    return status;
}

} // namespace

int cfg_read(const char *filename)
{
    cfg_L = luaL_newstate();
    assert(cfg_L);
    luaL_openlibs(cfg_L);
    lua_pushcfunction(cfg_L, error_handler);

    if (load_chunk_file(cfg_L, filename) != 0 || lua_pcall(cfg_L, 0, 0, 1) != 0)
        fatal_error("[Lua] %s", lua_tostring(cfg_L, -1));

    lua_atpanic(cfg_L, panic_handler);
    lua_getglobal(cfg_L, "Cfg");
    cfg_index = lua_gettop(cfg_L);
    if (!lua_istable(cfg_L, cfg_index))
        L_FAIL(cfg_L, "Assertion `%s` failed: config.lua must set the global table Cfg, got `%s`.",
               "lua_istable(cfg_L, cfg_index)", luaL_typename(cfg_L, cfg_index));

    config.FPSUpdateInterval = static_cast<unsigned>(cfg_get_int("FPSUpdateInterval"));
    config.fullscreen = cfg_get_bool("fullscreen");
    config.debug = cfg_get_bool("debug");
    config.pixel_scale = 1;
    config.use_desktop = cfg_get_bool("useDesktop");
    config.gameSpeed = cfg_get_int("gameSpeed");
    config.defaultShapeColor = cfg_get_color("defaultShapeColor");
    // The logical screen becomes a power-of-two framebuffer texture, and GL
    // drivers commonly stop at 8192 or 16384 a side: 8192 leaves a 256 MB image.
    config.screen_width = static_cast<unsigned>(cfg_get_int_in("screenWidth", 1, CFG_SCREEN_MAX));
    config.screen_height = static_cast<unsigned>(cfg_get_int_in("screenHeight", 1, CFG_SCREEN_MAX));
    // SDL 1.2 keeps a row's byte length in 16 bits: at 4 bytes a pixel a
    // window 16384 wide fails ("A scanline is too wide").
    config.window_width = static_cast<unsigned>(cfg_get_int_in("windowWidth", 1, CFG_WINDOW_MAX));
    config.window_height = static_cast<unsigned>(cfg_get_int_in("windowHeight", 1, CFG_WINDOW_MAX));
    config.collision_dist = cfg_get_int("collision_dist");
    config.cam_vicinity_factor = cfg_get_float("cam_vicinity_factor");

    lua_getfield(cfg_L, cfg_index, "poolsize");
    if (!lua_istable(cfg_L, -1))
        fatal_error("config.lua: missing 'poolsize' table.");
    int t = lua_gettop(cfg_L);
    poolsize_t &ps = config.poolsize;
    ps.world = get_poolsize(cfg_L, t, "world");
    ps.body = get_poolsize(cfg_L, t, "body");
    ps.tile = get_poolsize(cfg_L, t, "tile");
    ps.shape = get_poolsize(cfg_L, t, "shape");
    ps.group = get_poolsize(cfg_L, t, "group");
    ps.camera = get_poolsize(cfg_L, t, "camera");
    ps.texture = get_poolsize(cfg_L, t, "texture");
    ps.spritelist = get_poolsize(cfg_L, t, "spritelist");
    ps.timer = get_poolsize(cfg_L, t, "timer");
    ps.gridcell = get_poolsize(cfg_L, t, "gridcell");
    ps.property = get_poolsize(cfg_L, t, "property");
    ps.collision = get_poolsize(cfg_L, t, "collision");
    ps.sound = get_poolsize(cfg_L, t, "sound");
    ps.music = get_poolsize(cfg_L, t, "music");
    lua_pop(cfg_L, 1);

    config.grid_info = 0;
    config.grid_expand = 0;
    config.grid_many = 10;
    return 1;
}

int cfg_get_int(const char *key)
{
    push_key(key);
    if (!lua_isnumber(cfg_L, -1))
        L_FAIL(cfg_L, "Assertion `%s` failed: Integer expected", "lua_isnumber(cfg_L, -1)");
    // Truncated, then held at the ends of the int range rather than wrapped.
    int64_t value = L_trunc_int64(lua_tonumber(cfg_L, -1));
    lua_pop(cfg_L, 1);
    return value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : static_cast<int>(value);
}

int cfg_get_int_in(const char *key, int lo, int hi)
{
    assert(lo <= hi);
    push_key(key);
    if (!lua_isnumber(cfg_L, -1))
        L_FAIL(cfg_L, "Assertion `%s` failed: Integer expected", "lua_isnumber(cfg_L, -1)");
    // Compared before narrowing, so that no number wraps into the range.
    lua_Number n = lua_tonumber(cfg_L, -1);
    int64_t value = L_trunc_int64(n);
    if (!(value >= lo && value <= hi))
        L_FAIL(cfg_L, "Assertion `%s` failed: `%s` must be an integer from %d to %d, not %f.",
               "value >= lo && value <= hi", key, lo, hi, n);
    lua_pop(cfg_L, 1);
    return static_cast<int>(value);
}

int cfg_get_bool(const char *key)
{
    push_key(key);
    if (!lua_isboolean(cfg_L, -1))
        L_FAIL(cfg_L, "Assertion `%s` failed: Boolean value expected; key = `%s`.",
               "lua_isboolean(cfg_L, -1)", key);
    int value = lua_toboolean(cfg_L, -1);
    lua_pop(cfg_L, 1);
    return value;
}

float cfg_get_float(const char *key)
{
    push_key(key);
    float value = L_getstk_float(cfg_L, -1);
    lua_pop(cfg_L, 1);
    return value;
}

uint32_t cfg_get_color(const char *key)
{
    push_key(key);
    uint32_t value = L_getstk_color(cfg_L, -1);
    lua_pop(cfg_L, 1);
    return value;
}

void cfg_get_cstr(const char *key, char *buf, unsigned bufsize)
{
    assert(buf && bufsize > 0);
    push_key(key);
    if (!lua_isstring(cfg_L, -1))
        L_FAIL(cfg_L, "Assertion `%s` failed: String expected.", "lua_isstring(cfg_L, -1)");
    size_t len;
    const char *text = lua_tolstring(cfg_L, -1, &len);
    if (len >= bufsize)
        L_FAIL(cfg_L, "Assertion `%s` failed: String too long; key = `%s`, at most %d characters.",
               "len < bufsize", key, static_cast<int>(bufsize - 1));
    memcpy(buf, text, len + 1);
    lua_pop(cfg_L, 1);
}

int cfg_has_key(const char *key)
{
    assert(cfg_L && key);
    lua_getfield(cfg_L, cfg_index, key);
    int present = !lua_isnil(cfg_L, -1);
    lua_pop(cfg_L, 1);
    return present;
}

void cfg_close(void)
{
    assert(cfg_L);
    lua_close(cfg_L);
    cfg_L = nullptr;
}
