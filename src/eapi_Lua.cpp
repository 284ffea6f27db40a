// The Lua binding: every eapi function checks its argument count, reads its
// arguments with the checked readers, checks the handles it uses and calls the
// engine.
#include "eapi_Lua.h"

#include "audio.h"

#include <SDL_mixer.h>
#include "eapi_C.h"
#include "event.h"
#include "mem.h"
#include "property.h"
#include "util_lua.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

lua_State *L_state;

void push_handle(lua_State *L, void *obj)
{
    lua_pushlightuserdata(L, obj);
}

void *opt_userdata(lua_State *L, int index)
{
    return L_absent(L, index) ? nullptr : L_arg_userdata(L, index);
}

} // namespace

void L_check_args(lua_State *L, const char *file, int line, int expected)
{
    int n = lua_gettop(L);
    if (n != expected)
        L_fail(L, file, line, "Received %d arguments, expected %d.", n, expected);
}

void L_check_args_range(lua_State *L, const char *file, int line, int min, int max)
{
    int n = lua_gettop(L);
    if (n < min || n > max)
        L_fail(L, file, line, "Received %d arguments, excpected at least %d and at most %d.", n, min, max);
}

int LUA_Dummy(lua_State *)
{
    return 0;
}

int LUA_What(lua_State *L)
{
    L_ARGS(L, 1);
    lua_pushstring(L, object_name(L_arg_userdata(L, 1)));
    return 1;
}

// --- input bindings --------------------------------------------------------------------

namespace {

int bind_lua(lua_State *L, EventFunc *bind)
{
    L_ARGS(L, 2);
    unsigned func_id = L_arg_uint(L, 1);
    int arg_id = L_arg_int(L, 2);
    *bind = EventFunc{};
    bind->type = EVFUNC_TYPE_LUA;
    bind->func.lua_func_id = func_id;
    bind->callback_data = arg_id;
    return 0;
}

} // namespace

int LUA_BindKeyboard(lua_State *L)
{
    return bind_lua(L, &key_bind);
}

int LUA_BindJoystickButton(lua_State *L)
{
    open_joysticks(); // even when the call then fails its count check
    return bind_lua(L, &joybutton_bind);
}

int LUA_BindJoystickAxis(lua_State *L)
{
    open_joysticks();
    return bind_lua(L, &joyaxis_bind);
}

int LUA_GetKeyName(lua_State *L)
{
    L_ARGS(L, 1);
    unsigned code = L_arg_uint(L, 1);
    const char *name = code < 512 ? SDL_GetScancodeName(static_cast<SDL_Scancode>(code)) : "";
    if (*name)
        lua_pushstring(L, name);
    else
        lua_pushnil(L);
    return 1;
}

int LUA_GetKeyFromName(lua_State *L)
{
    L_ARGS(L, 1);
    SDL_Scancode code = SDL_GetScancodeFromName(L_arg_cstr(L, 1));
    if (code)
        lua_pushnumber(L, code);
    else
        lua_pushnil(L);
    return 1;
}

// --- constructors ---------------------------------------------------------------------

int LUA_NewWorld(lua_State *L)
{
    L_ARGS_RANGE(L, 4, 5);
    const char *name = L_arg_cstr(L, 1);
    unsigned step_ms = L_arg_uint(L, 2);
    BB area = L_arg_BB(L, 3);
    if (!(area.l < area.r && area.b < area.t))
        check_failed(CHECK_SITE(L), "area.l < area.r && area.b < area.t", "Invalid area box.");
    unsigned cell_size = L_arg_uint(L, 4);
    unsigned trace_skip = L_absent(L, 5) ? 0 : L_arg_uint(L, 5);
    check_new_world(CHECK_SITE(L), name, step_ms, area, cell_size);
    push_handle(L, world_new(name, step_ms, area, cell_size, trace_skip));
    return 1;
}

int LUA_NewBody(lua_State *L)
{
    L_ARGS_RANGE(L, 2, 3);
    void *parent = L_arg_userdata(L, 1);
    vect_f pos = L_arg_vectf(L, 2);
    push_handle(L, body_new(GET_BODY(L, parent), pos, 0));
    return 1;
}

int LUA_NewCamera(lua_State *L)
{
    L_ARGS_RANGE(L, 1, 5);
    World *world = static_cast<World *>(L_arg_userdata(L, 1));
    vect_f pos = L_argdef_vectf(L, 2, {0, 0});
    vect_i size_store;
    vect_i *size = L_argptr_vecti(L, 3, &size_store);
    BB viewport_store;
    BB *viewport = L_argptr_BB(L, 4, &viewport_store);
    int sort = L_absent(L, 5) ? 0 : L_arg_int(L, 5);
    CHECK_WORLD(L, world);
    push_handle(L, new_camera_at(CHECK_SITE(L), world, pos, size, viewport, sort));
    return 1;
}

int LUA_NewTile(lua_State *L)
{
    L_ARGS_RANGE(L, 3, 5);
    void *parent = L_arg_userdata(L, 1);
    vect_f pos = L_argdef_vectf(L, 2, {0, 0});
    vect_f size_store;
    vect_f *size_arg = L_argptr_vectf(L, 3, &size_store);
    void *sprite_list = opt_userdata(L, 4);
    float depth = L_absent(L, 5) ? 0 : L_arg_float(L, 5);
    check_new_tile_size(CHECK_SITE(L), size_arg, sprite_list);
    Body *body = GET_BODY(L, parent);
    vect_f size = size_arg ? *size_arg : vect_f{-10, -10};
    Tile *t = tile_new(body, pos, size, depth, objtype_of(parent) != OBJTYPE_CAMERA);
    if (sprite_list) {
        // Unprotected: its errors reach the script, with the tile already made.
        lua_pushcfunction(L, LUA_SetSpriteList);
        push_handle(L, t);
        lua_pushlightuserdata(L, sprite_list);
        lua_call(L, 2, 0);
    }
    push_handle(L, t);
    return 1;
}

int LUA_NewTileCentered(lua_State *L)
{
    int n = lua_gettop(L);
    lua_pushcfunction(L, LUA_NewTile);
    lua_insert(L, 1);
    lua_call(L, n, 1);
    Tile *t = static_cast<Tile *>(lua_touserdata(L, -1));
    vect_f size = GetSize(t);
    vect_f pos = GetPos(t);
    SetPos(t, {pos.x - size.x / 2, pos.y - size.y / 2});
    return 1;
}

int LUA_Clone(lua_State *L)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    switch (objtype_of(obj)) {
    case OBJTYPE_TILE: {
        Tile *t = static_cast<Tile *>(obj);
        push_handle(L, tile_clone(t->body, t));
        return 1;
    }
    case OBJTYPE_SHAPE: {
        Shape *s = static_cast<Shape *>(obj);
        push_handle(L, shape_clone(s->body, s));
        return 1;
    }
    case OBJTYPE_BODY: {
        // A root body outlives its world's contents until the frame frees the
        // world: it has nothing left to copy then.
        Body *body = static_cast<Body *>(obj);
        CHECK_BODY(L, body);
        push_handle(L, body_clone(body));
        return 1;
    }
    default:
        wrong_kind(CHECK_SITE(L), obj);
    }
}

// --- queries --------------------------------------------------------------------------

int LUA_GetWorld(lua_State *L)
{
    L_ARGS(L, 1);
    push_handle(L, get_world_of_at(CHECK_SITE(L), L_arg_userdata(L, 1)));
    return 1;
}

int LUA_GetBody(lua_State *L)
{
    L_ARGS(L, 1);
    push_handle(L, get_body_of_at(CHECK_SITE(L), L_arg_userdata(L, 1)));
    return 1;
}

int LUA_GetTiles(lua_State *L)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    Body *body = GET_BODY(L, obj);
    lua_newtable(L);
    int i = 1;
    for (Tile *t = body->tiles; t; t = t->next) {
        push_handle(L, t);
        lua_rawseti(L, -2, i++);
    }
    return 1;
}

int LUA_GetTime(lua_State *L)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    Body *body = GET_BODY(L, obj);
    lua_pushnumber(L, body_clock(body));
    lua_pushnumber(L, body->world->step_sec);
    return 2;
}

int LUA_GetSpriteList(lua_State *L)
{
    L_ARGS(L, 1);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    if (t->sprite_list)
        push_handle(L, t->sprite_list);
    else
        lua_pushnil(L);
    return 1;
}

// --- sprite lists ------------------------------------------------------------------------

void flip_sprites(Tile *t, int flipx, int flipy)
{
    if (!flipx && !flipy)
        return;
    SpriteList *list = t->sprite_list;
    assert(list);
    constexpr unsigned max_frames = 1024;
    TexFrag copy[max_frames];
    unsigned n = list->num_frames < max_frames ? list->num_frames : max_frames;
    for (unsigned i = 0; i < n; i++) {
        TexFrag f = list->frames[i];
        if (flipx) {
            GLshort l = f.l;
            f.l = f.r;
            f.r = l;
        }
        if (flipy) {
            GLshort b = f.b;
            f.b = f.t;
            f.t = b;
        }
        copy[i] = f;
    }
    t->sprite_list = spritelist_new(list->tex, copy, n);
}

int LUA_SetSpriteList(lua_State *L)
{
    L_ARGS(L, 2);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    SpriteList *sz_sprite_list = static_cast<SpriteList *>(L_arg_userdata(L, 2));
    CHECK_TILE(L, t);
    if (sz_sprite_list)
        CHECK_SPRITELIST(L, sz_sprite_list);
    vect_f size = tile_size(t);
    if (size.x <= 0) {
        // An automatic size follows the frames; without a list the old
        // list's largest frame becomes a fixed size.
        SpriteList *from = sz_sprite_list ? sz_sprite_list : t->sprite_list;
        if (!sz_sprite_list)
            check_spritelist(CHECK_SITE(L), from, "sz_sprite_list");
        vect_i m = texfrag_maxsize(from->frames, from->num_frames);
        float sign = sz_sprite_list ? -1.0f : 1.0f;
        tile_set_size(t, {sign * static_cast<float>(m.x), sign * static_cast<float>(m.y)});
    }
    t->sprite_list = sz_sprite_list;
    tile_set_frame(t, 0);
    if (sz_sprite_list)
        flip_sprites(t, t->flags & TILE_FLIP_X, t->flags & TILE_FLIP_Y);
    return 0;
}

// --- positions and sizes -----------------------------------------------------------------

int LUA_SetPos(lua_State *L)
{
    L_ARGS(L, 2);
    void *obj = L_arg_userdata(L, 1);
    vect_f pos = L_arg_vectf(L, 2);
    set_pos_at(CHECK_SITE(L), obj, pos);
    return 0;
}

int LUA_GetPos(lua_State *L)
{
    L_ARGS_RANGE(L, 1, 2);
    void *obj = L_arg_userdata(L, 1);
    switch (objtype_of(obj)) {
    case OBJTYPE_BODY:
    case OBJTYPE_CAMERA:
        if (!L_absent(L, 2)) {
            void *relto = L_arg_userdata(L, 2);
            vect_f a = body_absolute_pos(GET_BODY(L, obj));
            vect_f b = body_absolute_pos(GET_BODY(L, relto));
            L_push_vectf(L, vect_f_sub(a, b));
        } else {
            L_push_vectf(L, body_pos(GET_BODY(L, obj)));
        }
        return 1;
    case OBJTYPE_TILE:
        CHECK_TILE(L, obj);
        L_push_vectf(L, tile_pos(static_cast<Tile *>(obj)));
        return 1;
    default:
        wrong_kind(CHECK_SITE(L), obj);
    }
}

int LUA_GetSize(lua_State *L)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    if (objtype_of(obj) == OBJTYPE_CAMERA) {
        Camera *cam = static_cast<Camera *>(obj);
        CHECK_CAMERA(L, cam);
        // Rounded half away from zero; an extent that rounds past the int
        // range (the float of INT_MAX does) stops at its end.
        L_push_vecti(L, {trunc_int(roundf(static_cast<float>(cam->size.x) / cam->zoom)),
                         trunc_int(roundf(static_cast<float>(cam->size.y) / cam->zoom))});
        return 1;
    }
    L_push_vectf(L, get_size_at(CHECK_SITE(L), obj));
    return 1;
}

// --- shapes, groups and handlers ----------------------------------------------------------

int LUA_NewShape(lua_State *L)
{
    L_ARGS(L, 4);
    void *parent = L_arg_userdata(L, 1);
    vect_f offset = L_argdef_vectf(L, 2, {0, 0});
    BB rect = L_arg_BB(L, 3);
    if (!bb_valid(rect))
        check_failed(CHECK_SITE(L), "bb_valid(rect)", "Shape rectangle invalid.");
    const char *groupName = L_arg_cstr(L, 4);
    push_handle(L, new_shape_at(CHECK_SITE(L), parent, offset, rect, groupName));
    return 1;
}

int LUA_GetShape(lua_State *L)
{
    L_ARGS(L, 1);
    Shape *shape = static_cast<Shape *>(L_arg_userdata(L, 1));
    CHECK_SHAPE(L, shape);
    vect_f pos = GetAbsolutePos(shape->body);
    BB rect = shape_def(shape).rect;
    L_push_BB(L, {trunc_int(static_cast<float>(rect.l) + pos.x), trunc_int(static_cast<float>(rect.r) + pos.x),
                  trunc_int(static_cast<float>(rect.b) + pos.y), trunc_int(static_cast<float>(rect.t) + pos.y)});
    return 1;
}

int LUA_GetGroup(lua_State *L)
{
    L_ARGS(L, 1);
    Shape *shape = static_cast<Shape *>(L_arg_userdata(L, 1));
    CHECK_SHAPE(L, shape);
    lua_pushstring(L, shape->group->name);
    return 1;
}

int LUA_SelectShape(lua_State *L)
{
    L_ARGS_RANGE(L, 2, 3);
    World *world = static_cast<World *>(L_arg_userdata(L, 1));
    vect_i point = L_arg_vecti(L, 2);
    const char *group_name = L_absent(L, 3) ? nullptr : L_arg_cstr(L, 3);
    CHECK_WORLD(L, world);
    Shape *s;
    if (select_shapes(world, point, group_name, &s, 1))
        push_handle(L, s);
    else
        lua_pushnil(L);
    return 1;
}

int LUA_Collide(lua_State *L)
{
    L_ARGS_RANGE(L, 4, 7);
    World *world = static_cast<World *>(L_arg_userdata(L, 1));
    const char *groupname_a = L_arg_cstr(L, 2);
    const char *groupname_b = L_arg_cstr(L, 3);
    unsigned func_id = L_absent(L, 4) ? 0 : L_arg_uint(L, 4);
    int update = L_absent(L, 5) ? 0 : L_arg_bool(L, 5);
    int priority = L_absent(L, 6) ? 0 : L_arg_int(L, 6);
    int data_id = L_absent(L, 7) ? 0 : L_arg_int(L, 7);
    if (!(func_id != 0 || (!update && priority == 0)))
        check_failed(CHECK_SITE(L), "funcID != 0 || (!update && priority == 0)",
                     "A collision handler without a function takes no update flag or priority.");
    CHECK_WORLD(L, world);
    check_site at = CHECK_SITE(L);
    const char *cond_a = "strlen(groupname_a) < sizeof(groupA->name)";
    const char *cond_b = "strlen(groupname_b) < sizeof(groupB->name)";
    check_new_groups(at, world, groupname_a, cond_a, groupname_b, cond_b);
    Group *a = group_at(at, world, groupname_a, cond_a);
    Group *b = group_at(at, world, groupname_b, cond_b);
    set_handler(world, a, b, HANDLER_LUA, func_id, update, priority, data_id);
    return 0;
}

// --- destroying, clearing, pausing and quitting ------------------------------------------

int LUA_Destroy(lua_State *L)
{
    L_ARGS(L, 1);
    destroy_at(CHECK_SITE(L), L_arg_userdata(L, 1));
    return 0;
}

int LUA_Clear(lua_State *L)
{
    L_ARGS(L, 0);
    Clear();
    return 0;
}

namespace {

int pause_lua(lua_State *L, int pause)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    switch (objtype_of(obj)) {
    case OBJTYPE_WORLD: {
        World *world = static_cast<World *>(obj);
        CHECK_WORLD(L, world);
        if (pause)
            audio_pause_group(reinterpret_cast<uintptr_t>(world));
        else
            audio_resume_group(reinterpret_cast<uintptr_t>(world));
        world->paused = pause;
        return 0;
    }
    case OBJTYPE_BODY:
    case OBJTYPE_CAMERA: {
        Body *body = GET_BODY(L, obj);
        if (pause)
            body_pause(body);
        else
            body_resume(body);
        return 0;
    }
    default:
        wrong_kind(CHECK_SITE(L), obj);
    }
}

} // namespace

int LUA_Pause(lua_State *L)
{
    return pause_lua(L, 1);
}

int LUA_Resume(lua_State *L)
{
    return pause_lua(L, 0);
}

int LUA_Quit(lua_State *L)
{
    L_ARGS(L, 0);
    log_msg("User script called Quit()");
    exit(0);
}

// --- audio -------------------------------------------------------------------------------

namespace {

// Script seconds to mixer milliseconds, halves away from zero; values beyond
// the int range saturate (they are refused or harmless as time spans).
int ms_of(float seconds)
{
    double ms = round(static_cast<double>(seconds) * 1000.0);
    return ms >= INT32_MAX ? INT32_MAX : ms <= INT32_MIN ? INT32_MIN : static_cast<int>(ms);
}

// A volume already scaled to 0..128, or -1 when it lies outside.
int scaled_volume(double v)
{
    return v >= 0 && v <= MIX_MAX_VOLUME ? static_cast<int>(v) : -1;
}

void check_volume(lua_State *L, int volume)
{
    if (!(volume >= 0 && volume <= MIX_MAX_VOLUME))
        L_FAIL(L, "Assertion `%s` failed: Volume out of range.", "volume >= 0 && volume <= MIX_MAX_VOLUME");
}

void check_audio_name(lua_State *L, const char *file, const char *what)
{
    size_t len = strlen(file);
    if (!(len > 0 && len < AUDIO_NAME_SIZE))
        L_FAIL(L, "Assertion `%s` failed: %s file name must have 1 to %d characters.",
               "strlen(file) > 0 && strlen(file) < sizeof(snd->name)", what,
               static_cast<int>(AUDIO_NAME_SIZE - 1));
}

void extract_from_sound_handle(lua_State *L, int index, unsigned *sound_id, int *channel)
{
    L_get_strfield(L, index, "soundID");
    L_get_strfield(L, index, "channel");
    *sound_id = static_cast<unsigned>(static_cast<uint64_t>(L_trunc_int64(lua_tonumber(L, -2))));
    int64_t ch = L_trunc_int64(lua_tonumber(L, -1));
    *channel = ch > INT32_MAX ? INT32_MAX : ch < INT32_MIN ? INT32_MIN : static_cast<int>(ch);
    if (!(*sound_id > 0))
        L_FAIL(L, "Assertion `%s` failed: Invalid sound ID (%f).", "*sound_id > 0", static_cast<double>(*sound_id));
    if (!(*channel >= 0))
        L_FAIL(L, "Assertion `%s` failed: Invalid channel (%d).", "*channel >= 0", *channel);
}

[[noreturn]] void handle_or_world_expected(lua_State *L)
{
    luaL_where(L, 1);
    lua_pushfstring(L, "Invalid argument type (%s). Either sound handle or world expected.", luaL_typename(L, 1));
    lua_concat(L, 2);
    lua_error(L);
    abort();
}

Body *bound_body(lua_State *L, void *obj, const char *expr)
{
    Body *body;
    switch (objtype_of(obj)) {
    case OBJTYPE_BODY:
        body = static_cast<Body *>(obj);
        break;
    case OBJTYPE_CAMERA:
        body = &static_cast<Camera *>(obj)->body;
        break;
    default:
        wrong_kind(CHECK_SITE(L), obj);
    }
    check_body(CHECK_SITE(L), body, expr);
    return body;
}

} // namespace

int LUA_PlaySound(lua_State *L)
{
    L_ARGS_RANGE(L, 2, 5);
    const char *file = L_arg_cstr(L, 2);
    int loops = L_absent(L, 3) ? 0 : L_arg_int(L, 3);
    if (!(loops >= -1))
        L_FAIL(L, "Assertion `%s` failed: Invalid number of loops (%d).", "loops >= -1", loops);
    int volume = L_absent(L, 4) ? MIX_MAX_VOLUME
                                : scaled_volume(round(static_cast<double>(L_arg_float(L, 4)) * 128.0));
    check_volume(L, volume);
    int fade_in = L_absent(L, 5) ? 0 : ms_of(L_arg_float(L, 5));
    if (!(fade_in >= 0))
        L_FAIL(L, "Assertion `%s` failed: Invalid fade-in time.", "fade_in >= 0");
    World *world = nullptr;
    if (lua_islightuserdata(L, 1)) {
        world = static_cast<World *>(lua_touserdata(L, 1));
        CHECK_WORLD(L, world);
    } else if (!(lua_isboolean(L, 1) && !lua_toboolean(L, 1))) {
        L_FAIL(L, "Assertion `%s` failed: First argument should be either either world or false.",
               "lua_isboolean(L, 1) && !lua_toboolean(L, 1)");
    }
    check_audio_name(L, file, "Sound");
    unsigned id = 0;
    int channel = 0;
    audio_play(file, reinterpret_cast<uintptr_t>(world), volume, loops, fade_in, &id, &channel);
    lua_createtable(L, 0, 2);
    lua_pushstring(L, "soundID");
    lua_pushnumber(L, id);
    lua_rawset(L, -3);
    lua_pushstring(L, "channel");
    lua_pushnumber(L, channel);
    lua_rawset(L, -3);
    return 1;
}

int LUA_FadeSound(lua_State *L)
{
    L_ARGS(L, 2);
    int fade_time = ms_of(L_arg_float(L, 2));
    if (!(fade_time >= 0))
        L_FAIL(L, "Assertion `%s` failed: Fade out time must not be negative.", "fade_time >= 0");
    if (lua_islightuserdata(L, 1)) {
        World *world = static_cast<World *>(lua_touserdata(L, 1));
        CHECK_WORLD(L, world);
        if (fade_time > 0)
            audio_fadeout_group(reinterpret_cast<uintptr_t>(world), fade_time);
        else
            audio_stop_group(reinterpret_cast<uintptr_t>(world));
    } else if (lua_istable(L, 1)) {
        unsigned id;
        int channel;
        extract_from_sound_handle(L, 1, &id, &channel);
        if (fade_time > 0)
            audio_fadeout(channel, id, fade_time);
        else
            audio_stop(channel, id);
    } else {
        handle_or_world_expected(L);
    }
    return 0;
}

int LUA_SetVolume(lua_State *L)
{
    L_ARGS(L, 2);
    // Rounded in double: lroundf of a value beyond long is unspecified.
    int volume = scaled_volume(round(static_cast<double>(L_arg_float(L, 2)) * 128.0));
    check_volume(L, volume);
    if (lua_islightuserdata(L, 1)) {
        World *world = static_cast<World *>(lua_touserdata(L, 1));
        CHECK_WORLD(L, world);
        audio_set_group_volume(reinterpret_cast<uintptr_t>(world), volume);
    } else if (lua_istable(L, 1)) {
        unsigned id;
        int channel;
        extract_from_sound_handle(L, 1, &id, &channel);
        audio_set_volume(channel, id, volume);
    } else {
        handle_or_world_expected(L);
    }
    return 0;
}

int LUA_BindVolume(lua_State *L)
{
    L_ARGS(L, 5);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TLIGHTUSERDATA);
    luaL_checktype(L, 3, LUA_TLIGHTUSERDATA);
    luaL_checktype(L, 4, LUA_TNUMBER);
    luaL_checktype(L, 5, LUA_TNUMBER);
    Body *source = bound_body(L, lua_touserdata(L, 2), "source");
    Body *listener = bound_body(L, lua_touserdata(L, 3), "listener");
    float dist_maxvol = static_cast<float>(lua_tonumber(L, 4));
    float dist_silence = static_cast<float>(lua_tonumber(L, 5));
    if (!(dist_maxvol >= 0.0))
        L_FAIL(L, "Assertion `%s` failed: Max volume distance must not be negative.", "dist_maxvol >= 0.0");
    if (!(dist_silence > dist_maxvol))
        L_FAIL(L, "Assertion `%s` failed: Silence distance must be greater than max volume distance",
               "dist_silence > dist_maxvol");
    unsigned id;
    int channel;
    extract_from_sound_handle(L, 1, &id, &channel);
    audio_bind_volume(channel, id, source, listener, dist_maxvol, dist_silence);
    return 0;
}

int LUA_PlayMusic(lua_State *L)
{
    L_ARGS_RANGE(L, 1, 5);
    const char *file = L_arg_cstr(L, 1);
    unsigned loops = L_absent(L, 2) ? 0 : L_arg_uint(L, 2);
    float volume = L_absent(L, 3) ? 1.0f : L_arg_float(L, 3);
    if (!(volume >= 0.0 && volume <= 1.0))
        L_FAIL(L, "Assertion `%s` failed: Volume (%f) must fall within range [0..1]",
               "volume >= 0.0 && volume <= 1.0", static_cast<double>(volume));
    float fadeInTime = L_absent(L, 4) ? 0 : L_arg_float(L, 4);
    if (!(fadeInTime >= 0.0))
        L_FAIL(L, "Assertion `%s` failed: Fade-in time (%f) must be positive.", "fadeInTime >= 0.0",
               static_cast<double>(fadeInTime));
    float position = L_absent(L, 5) ? 0 : L_arg_float(L, 5);
    check_audio_name(L, file, "Music");
    if (!(position >= 0))
        L_FAIL(L, "Assertion `%s` failed: Music start position must not be negative.", "position >= 0");
    int loop_count = loops > INT32_MAX ? INT32_MAX : static_cast<int>(loops);
    audio_music_play(file, static_cast<int>(round(static_cast<double>(volume * 128.0f))), loop_count,
                     ms_of(fadeInTime), position);
    return 0;
}

int LUA_FadeMusic(lua_State *L)
{
    L_ARGS(L, 1);
    int fade_time = ms_of(L_arg_float(L, 1));
    if (!(fade_time >= 0))
        L_FAIL(L, "Assertion `%s` failed: Fade out time must not be negative.", "fade_time >= 0");
    audio_music_fadeout(fade_time);
    return 0;
}

int LUA_SetMusicVolume(lua_State *L)
{
    L_ARGS_RANGE(L, 1, 3);
    int volume = scaled_volume(round(static_cast<double>(L_arg_float(L, 1) * 128.0f)));
    float time = L_absent(L, 2) ? 0 : L_arg_float(L, 2);
    float delay = L_absent(L, 3) ? 0 : L_arg_float(L, 3);
    check_volume(L, volume);
    audio_music_set_volume(volume, ms_of(time), ms_of(delay));
    return 0;
}

int LUA_PauseMusic(lua_State *L)
{
    L_ARGS(L, 0);
    audio_music_pause();
    return 0;
}

int LUA_ResumeMusic(lua_State *L)
{
    L_ARGS(L, 0);
    audio_music_resume();
    return 0;
}

// --- timers ---------------------------------------------------------------------------

void clear_timer_state(Timer *t)
{
    lua_State *L = L_state;
    if (!L)
        return;
    // A script that replaced eapi or its map has no ids left to drop.
    lua_getglobal(L, "eapi");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    L_get_strfield(L, -1, "idToObjectMap");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 2);
        return;
    }
    if (!(t->func != 0))
        L_FAIL(L, "Assertion `%s` failed: No function.", "t->func != 0");
    lua_pushnumber(L, static_cast<lua_Number>(t->func));
    lua_pushnil(L);
    lua_rawset(L, -3);
    if (t->data != 0) {
        lua_pushnumber(L, static_cast<lua_Number>(t->data));
        lua_pushnil(L);
        lua_rawset(L, -3);
    }
    lua_pop(L, 2);
}

int LUA_AddTimer(lua_State *L)
{
    L_ARGS(L, 4);
    void *owner = L_arg_userdata(L, 1);
    float when = L_arg_float(L, 2);
    int func_id = L_arg_int(L, 3);
    int arg_id = L_arg_int(L, 4);
    if (!(when >= 0.0))
        L_FAIL(L, "Assertion `%s` failed: Negative time offset.", "when >= 0.0");
    if (func_id == 0)
        L_FAIL(L, "Assertion `%s` failed: No timer function id.", "funcID != 0");
    Body *body = GET_BODY(L, owner);
    Timer *t = body_add_timer(body, owner, when, OBJTYPE_TIMER_LUA, func_id, arg_id);
    t->clearfunc = clear_timer_state;
    lua_createtable(L, 2, 0);
    lua_pushlightuserdata(L, t);
    lua_rawseti(L, -2, 1);
    lua_pushnumber(L, t->timer_id);
    lua_rawseti(L, -2, 2);
    return 1;
}

int LUA_CancelTimer(lua_State *L)
{
    L_ARGS(L, 1);
    if (lua_isnil(L, 1))
        return 0;
    if (!lua_istable(L, 1))
        L_FAIL(L, "Assertion `%s` failed: Timer handle table expected, got `%s`.", "lua_istable(L, 1)",
               luaL_typename(L, 1));
    lua_rawgeti(L, 1, 1);
    lua_rawgeti(L, 1, 2);
    Timer *timer = static_cast<Timer *>(L_arg_userdata(L, 2));
    unsigned id = L_arg_uint(L, 3);
    // Reading a record that is no timer would misread its fields.
    if (!mp_contains(&mp_timer, timer))
        L_FAIL(L, "Assertion `%s` failed: Not a timer handle.", "mp_contains(&mp_timer, timer)");
    if (!timer->owner || timer->timer_id != id)
        return 0; // fired, cancelled, dropped, or the record holds another timer
    void *owner = timer->owner;
    switch (objtype_of(owner)) {
    case OBJTYPE_CAMERA:
        CHECK_CAMERA(L, owner);
        body_cancel_timer(&static_cast<Camera *>(owner)->body, timer);
        break;
    case OBJTYPE_WORLD:
        CHECK_WORLD(L, owner);
        body_cancel_timer(&static_cast<World *>(owner)->static_body, timer);
        break;
    case OBJTYPE_BODY:
        CHECK_BODY(L, owner);
        body_cancel_timer(static_cast<Body *>(owner), timer);
        break;
    default:
        wrong_kind(CHECK_SITE(L), owner);
    }
    return 0;
}

// --- registration -------------------------------------------------------------------------

namespace {

struct eapi_entry {
    const char *name;
    lua_CFunction func;
};

// In registration order; operations of the engine not listed here are added
// at their places as they are built.
constexpr eapi_entry eapi_functions[] = {
    {"__BindKeyboard", LUA_BindKeyboard},
    {"GetKeyName", LUA_GetKeyName},
    {"GetKeyFromName", LUA_GetKeyFromName},
    {"__BindJoystickButton", LUA_BindJoystickButton},
    {"__BindJoystickAxis", LUA_BindJoystickAxis},
    {"NewWorld", LUA_NewWorld},
    {"NewBody", LUA_NewBody},
    {"NewCamera", LUA_NewCamera},
    {"NewShape", LUA_NewShape},
    {"NewTile", LUA_NewTile},
    {"NewTileCentered", LUA_NewTileCentered},
    {"Clone", LUA_Clone},
    {"__Clear", LUA_Clear},
    {"Destroy", LUA_Destroy},
    {"Quit", LUA_Quit},
    {"__AddTimer", LUA_AddTimer},
    {"CancelTimer", LUA_CancelTimer},
    {"__Collide", LUA_Collide},
    {"GetGroup", LUA_GetGroup},
    {"SelectShape", LUA_SelectShape},
    {"SetPos", LUA_SetPos},
    {"GetPos", LUA_GetPos},
    {"GetSize", LUA_GetSize},
    {"GetWorld", LUA_GetWorld},
    {"GetBody", LUA_GetBody},
    {"GetShape", LUA_GetShape},
    {"GetTiles", LUA_GetTiles},
    {"GetTime", LUA_GetTime},
    {"GetSpriteList", LUA_GetSpriteList},
    {"SetSpriteList", LUA_SetSpriteList},
    {"Pause", LUA_Pause},
    {"Resume", LUA_Resume},
    {"Record", LUA_Dummy},
    {"Snapshot", LUA_Dummy},
    {"Rewind", LUA_Dummy},
    {"What", LUA_What},
};

// Bound to LUA_Dummy when the engine runs silent.
constexpr eapi_entry audio_functions[] = {
    {"PlaySound", LUA_PlaySound},
    {"FadeSound", LUA_FadeSound},
    {"SetVolume", LUA_SetVolume},
    {"BindVolume", LUA_BindVolume},
    {"PlayMusic", LUA_PlayMusic},
    {"FadeMusic", LUA_FadeMusic},
    {"SetMusicVolume", LUA_SetMusicVolume},
    {"PauseMusic", LUA_PauseMusic},
    {"ResumeMusic", LUA_ResumeMusic},
};

struct eapi_constant {
    const char *name;
    int value;
};

constexpr eapi_constant anim_constants[] = {
    {"ANIM_LOOP", ANIM_LOOP},
    {"ANIM_CLAMP", ANIM_CLAMP},
    {"ANIM_CLAMP_EASEIN", ANIM_CLAMP_EASEIN},
    {"ANIM_CLAMP_EASEOUT", ANIM_CLAMP_EASEOUT},
    {"ANIM_CLAMP_EASEINOUT", ANIM_CLAMP_EASEINOUT},
    {"ANIM_REVERSE_CLAMP", ANIM_REVERSE_CLAMP},
    {"ANIM_REVERSE_LOOP", ANIM_REVERSE_LOOP},
};

} // namespace

void eapi_register(lua_State *L)
{
    lua_newtable(L);
    lua_setglobal(L, "eapi");
    lua_getglobal(L, "eapi");
    eapi_index = lua_gettop(L);
    L_state = L;

    for (const eapi_entry &e : eapi_functions) {
        lua_pushstring(L, e.name);
        lua_pushcfunction(L, e.func);
        lua_rawset(L, eapi_index);
    }
    int audio_on = audio_enabled();
    for (const eapi_entry &e : audio_functions) {
        lua_pushstring(L, e.name);
        lua_pushcfunction(L, audio_on ? e.func : LUA_Dummy);
        lua_rawset(L, eapi_index);
    }
    for (const eapi_constant &c : anim_constants) {
        lua_pushstring(L, c.name);
        lua_pushnumber(L, c.value);
        lua_rawset(L, eapi_index);
    }

    if (luaL_loadfile(L, "eapi.lua") != 0 || lua_pcall(L, 0, 0, errfunc_index) != 0)
        fatal_error("[Lua] %s", lua_tostring(L, -1));
}
