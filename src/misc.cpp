// Object tags, the engine's own pseudo-random generator and small numeric and
// OpenGL helpers.
#include "common.h"
#include "geometry.h"
#include "OpenGL_include.h"

#include <SDL.h>

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace {

// State shared by srand_eglibc and rand_eglibc; it starts at 1, so the sequence is the same each
// run until srand_eglibc sets a seed.
unsigned seed = 1;
// Holds only the "unknown" names; each call to object_name that writes it overwrites the text an
// earlier call returned.
char object_name_buf[40];

struct objtype_name {
    int tag;
    const char *name;
};

// A tag of 0 matches the last entry, so an object whose tag was cleared reads as "(destroyed?)".
constexpr objtype_name objtype_names[] = {
    {OBJTYPE_TILE, "Tile"},
    {OBJTYPE_BODY, "Body"},
    {OBJTYPE_SHAPE, "Shape"},
    {OBJTYPE_SPRITELIST, "SpriteList"},
    {OBJTYPE_CAMERA, "Camera"},
    {OBJTYPE_WORLD, "World"},
    {OBJTYPE_TIMER_LUA, "Timer (Lua)"},
    {OBJTYPE_TIMER_C, "Timer (C)"},
    {OBJTYPE_TIMERPTR, "Timer pointer"},
    {0, "(destroyed?)"},
};

} // namespace

const char *object_name(const void *obj)
{
    if (!obj) {
        snprintf(object_name_buf, sizeof object_name_buf, "(unknown: NULL)");
        return object_name_buf;
    }
    int tag;
    // The tag is taken to be the object's first int; memcpy reads it without needing the pointer
    // to be aligned for int.
    memcpy(&tag, obj, sizeof tag);
    for (const objtype_name &entry : objtype_names) {
        if (entry.tag == tag)
            return entry.name;
    }
    // Tags not in the table are shown by number, e.g. 7 gives "(unknown: 7)".
    snprintf(object_name_buf, sizeof object_name_buf, "(unknown: %i)", tag);
    return object_name_buf;
}

void srand_eglibc(unsigned rand_seed)
{
    seed = rand_seed;
}

long rand_eglibc(void)
{
    uint32_t next = seed;
    uint32_t result;

    // Three steps of the same recurrence give 11, 10 and 10 bits, so the result is 31 bits wide
    // and lies in 0 to 2147483647.
    next = next * 1103515245u + 12345u;
    result = (next / 65536u) % 2048u;
    next = next * 1103515245u + 12345u;
    result = (result << 10) ^ ((next / 65536u) % 1024u);
    next = next * 1103515245u + 12345u;
    result = (result << 10) ^ ((next / 65536u) % 1024u);
    seed = next;
    return static_cast<long>(result);
}

int random_rangepick(int start, int end)
{
    // Both ends are included and either order works: start 5, end 2 gives lower 2 and span 3, so
    // random() % 4 yields 2 to 5.
    int lower = start < end ? start : end;
    // In 64 bits: the span of the whole int range does not fit a 32-bit long.
    int64_t span = llabs(static_cast<int64_t>(end) - start);
    return static_cast<int>(lower + static_cast<int64_t>(random()) % (span + 1));
}

float random_rangepickf(float start, float end, float step)
{
    assert(step > 0);
    float lower = start < end ? start : end;
    float span = start < end ? end - start : start - end;
    long n = trunc_int(span / step); // saturating: the quotient can exceed any int
    // Only whole steps from the lower end are picked: 0 to 1 with step 0.25 gives n 4 and values
    // 0, 0.25, 0.5, 0.75 or 1.
    return lower + static_cast<float>(random() % (n + 1)) * step;
}

int check_extension(const char *name)
{
    assert(name && *name);
    const char *all = reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS));
    if (!all) {
        log_err("glGetString(GL_EXTENSIONS) returned 0.");
        check_gl_errors__();
        return 0;
    }
    size_t len = strlen(name);
    // A hit counts only as a whole space-separated word, so "GL_X" does not match inside
    // "GL_X_more"; after a partial hit the search resumes past it.
    for (const char *p = all; (p = strstr(p, name)) != nullptr; p += len) {
        bool starts = p == all || p[-1] == ' ';
        bool ends = p[len] == ' ' || p[len] == '\0';
        if (starts && ends)
            return 1;
    }
    return 0;
}

unsigned nearest_pow2(unsigned number)
{
    // Texture and screen sizes never come near this; doubling past it would wrap.
    if (number > 0x80000000u)
        fatal_error("nearest_pow2(%u): no power of two fits in 32 bits.", number);
    // Starts at 2, so 0 and 1 give 2; an exact power such as 4 is returned unchanged and 5 gives
    // 8.
    unsigned value = 2;
    while (value < number)
        value *= 2;
    return value;
}

void check_gl_errors__(void)
{
    GLenum code;
    while ((code = glGetError()) != GL_NO_ERROR)
        log_err("OpenGL: 0x%x", code);
}

int error_handler(lua_State *L)
{
    static const char traceback_chunk[] =
        "io.stderr:write(debug.traceback(\"error_handler():\", 3), \"\\n\")";
    // If the traceback chunk fails to load or run, its error message is on top of the stack.
    if (luaL_loadstring(L, traceback_chunk) != 0 || lua_pcall(L, 0, 0, 0) != 0)
        fatal_error("[Lua] error_handler() could not write the traceback: %s",
                    lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)");

    // The returned value is the last one pushed, the text of the original error object at index 1.
    if (lua_isstring(L, 1))
        lua_pushstring(L, lua_tostring(L, 1));
    else
        // A table or other value raised with error() has no text of its own.
        lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    return 1;
}

bool refuse_with(char *why, size_t why_size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
    // Always returns false, so a failing check can return this call directly.
    return false;
}

void sdl_set_error(const char *fmt, ...)
{
    constexpr size_t piece_len = 120, pieces = 5;
    // Longer messages are cut to 600 characters.
    char text[pieces * piece_len + 1];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    char piece[pieces][piece_len + 1] = {};
    const size_t len = strlen(text);
    // Text of 250 characters fills pieces of 120, 120 and 10 bytes; the pieces left zeroed print
    // as empty strings. The text goes in as arguments, not as the format, so any % in it is not
    // interpreted again.
    for (size_t i = 0; i < pieces && i * piece_len < len; i++)
        memcpy(piece[i], text + i * piece_len, std::min(len - i * piece_len, piece_len));
    SDL_SetError("%s%s%s%s%s", piece[0], piece[1], piece[2], piece[3], piece[4]);
}
