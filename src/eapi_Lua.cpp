// The Lua binding: every eapi function checks its argument count, reads its
// arguments with the checked readers, checks the handles it uses and calls the
// engine.
#include "eapi_Lua.h"

#include "audio.h"

#include <SDL_mixer.h>
#include "console.h"
#include "eapi_C.h"
#include "event.h"
#include "mem.h"
#include "noise.h"
#include "property.h"
#include "stepfunc.h"
#include "render.h"
#include "texture.h"
#include "util_lua.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

// Set by eapi_register and read by clear_timer_state, which does nothing while it is still null,
// that is, before registration.
lua_State *L_state;

// Engine objects reach scripts as light userdata holding the raw address. Lua keeps no reference
// and runs no finalizer for them, so a handle is just the address. Two handles compare equal
// exactly when they name the same record. The record's lifetime stays with the engine.
void push_handle(lua_State *L, void *obj)
{
    lua_pushlightuserdata(L, obj);
}

// A missing or nil argument gives null. A present argument still goes through the checked reader,
// so a value of the wrong type raises instead of being read as null.
void *opt_userdata(lua_State *L, int index)
{
    return L_absent(L, index) ? nullptr : L_arg_userdata(L, index);
}

} // namespace

// lua_gettop counts every argument, including nils the script passes explicitly. Passing f(a, nil)
// to a function that expects 1 is therefore refused with "Received 2 arguments, expected 1." The
// file and line go to L_fail for the report.
void L_check_args(lua_State *L, const char *file, int line, int expected)
{
    int n = lua_gettop(L);
    if (n != expected)
        L_fail(L, file, line, "Received %d arguments, expected %d.", n, expected);
}

// Both bounds are inclusive. With min 4 and max 5, as NewWorld uses, 4 and 5 arguments pass and 3
// or 6 raise.
void L_check_args_range(lua_State *L, const char *file, int line, int min, int max)
{
    int n = lua_gettop(L);
    if (n < min || n > max)
        L_fail(L, file, line, "Received %d arguments, excpected at least %d and at most %d.", n, min, max);
}

// Ignores its arguments and returns no values. It is registered for Record, Snapshot and Rewind,
// and for every audio function when audio is off, so scripts can call those and get nothing back.
int LUA_Dummy(lua_State *)
{
    return 0;
}

// Pushes whatever text object_name gives for the handle.
int LUA_What(lua_State *L)
{
    L_ARGS(L, 1);
    lua_pushstring(L, object_name(L_arg_userdata(L, 1)));
    return 1;
}

// --- input bindings --------------------------------------------------------------------

namespace {

// Both arguments are read before the binding is touched, so a bad argument raises and leaves the
// old binding as it was. The whole EventFunc is then reset, so no field of an earlier binding
// survives next to the new type, function id and callback data.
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

// Writes the script function id and argument id into the single global keyboard binding, replacing
// the previous one.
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
    // As for buttons, the joysticks are opened before the argument count is checked.
    open_joysticks();
    return bind_lua(L, &joyaxis_bind);
}

int LUA_GetKeyName(lua_State *L)
{
    L_ARGS(L, 1);
    unsigned code = L_arg_uint(L, 1);
    // Codes of 512 and above are never passed to SDL; they take the empty string and so give nil.
    // SDL also returns an empty string for a code without a name, which likewise becomes nil.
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
    // SDL gives scancode 0 (SDL_SCANCODE_UNKNOWN) for a name it does not know, so 0 is turned into
    // nil rather than returned as a key.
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
    // Takes a name, the step length in milliseconds, the area box, the cell size and an optional
    // trace skip. All arguments are read and the area is checked before check_new_world, and only
    // then is the world made.
    L_ARGS_RANGE(L, 4, 5);
    const char *name = L_arg_cstr(L, 1);
    unsigned step_ms = L_arg_uint(L, 2);
    BB area = L_arg_BB(L, 3);
    // Both inequalities are strict, so a box of zero width or height, such as l = r = 0, is
    // refused along with an inverted one.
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
    // GET_BODY turns the parent handle into the body the new body is attached to. The new body
    // starts at the given position.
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
    // Position defaults to (0, 0). Size and viewport come back as pointers into the local stores
    // when given, and as null when absent, so new_camera_at can tell an omitted value from a zero
    // one.
    vect_f pos = L_argdef_vectf(L, 2, {0, 0});
    vect_i size_store;
    vect_i *size = L_argptr_vecti(L, 3, &size_store);
    BB viewport_store;
    BB *viewport = L_argptr_BB(L, 4, &viewport_store);
    int sort = L_absent(L, 5) ? 0 : L_arg_int(L, 5);
    // The world is checked only after every argument has been read, so an argument error is
    // reported before a dead-world error.
    CHECK_WORLD(L, world);
    push_handle(L, new_camera_at(CHECK_SITE(L), world, pos, size, viewport, sort));
    return 1;
}

int LUA_NewTile(lua_State *L)
{
    // Takes parent, position, size, an optional sprite list and an optional depth. The size may be
    // omitted only in the combinations check_new_tile_size accepts with the given list.
    L_ARGS_RANGE(L, 3, 5);
    void *parent = L_arg_userdata(L, 1);
    vect_f pos = L_argdef_vectf(L, 2, {0, 0});
    vect_f size_store;
    vect_f *size_arg = L_argptr_vectf(L, 3, &size_store);
    void *sprite_list = opt_userdata(L, 4);
    float depth = L_absent(L, 5) ? 0 : L_arg_float(L, 5);
    check_new_tile_size(CHECK_SITE(L), size_arg, sprite_list);
    Body *body = GET_BODY(L, parent);
    // Without a size, tile_new receives {-10, -10}.
    vect_f size = size_arg ? *size_arg : vect_f{-10, -10};
    // The last argument tells tile_new whether the parent is anything but a camera.
    Tile *t = tile_new(body, pos, size, depth, objtype_of(parent) != OBJTYPE_CAMERA);
    if (sprite_list) {
        // Unprotected: its errors reach the script, with the tile already made.
        lua_pushcfunction(L, LUA_SetSpriteList);
        // Going through LUA_SetSpriteList gives the new tile the same checks and flip handling as
        // a later SetSpriteList call.
        push_handle(L, t);
        lua_pushlightuserdata(L, sprite_list);
        lua_call(L, 2, 0);
    }
    // Pushed again because the call above consumed its own copy of the handle.
    push_handle(L, t);
    return 1;
}

int LUA_NewTileCentered(lua_State *L)
{
    // LUA_NewTile is slid beneath the caller's n arguments and called with all of them, so both
    // functions take exactly the same arguments. The new tile is left at the top of the stack and
    // returned as is.
    int n = lua_gettop(L);
    lua_pushcfunction(L, LUA_NewTile);
    lua_insert(L, 1);
    lua_call(L, n, 1);
    Tile *t = static_cast<Tile *>(lua_touserdata(L, -1));
    vect_f size = GetSize(t);
    vect_f pos = GetPos(t);
    // Shifts the tile by half its size. For example, pos (10, 10) with size (4, 6) becomes (8, 7),
    // so the given position becomes the tile's centre.
    SetPos(t, {pos.x - size.x / 2, pos.y - size.y / 2});
    return 1;
}

int LUA_Clone(lua_State *L)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    // Tiles and shapes are cloned onto the body they already belong to. Any other kind raises
    // through wrong_kind.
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
        // Only bodies are checked here; the tile and shape cases read their body field straight
        // away.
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
    // get_world_of_at resolves whatever kind of handle it accepts to its world and raises for the
    // rest.
    push_handle(L, get_world_of_at(CHECK_SITE(L), L_arg_userdata(L, 1)));
    return 1;
}

int LUA_GetBody(lua_State *L)
{
    L_ARGS(L, 1);
    push_handle(L, get_body_of_at(CHECK_SITE(L), L_arg_userdata(L, 1)));
    return 1;
}

// Builds an array 1..n following the body's tile list from its head. A body without tiles gives an
// empty table.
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

// Returns two numbers: the body's clock and its world's step length in seconds.
int LUA_GetTime(lua_State *L)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    Body *body = GET_BODY(L, obj);
    lua_pushnumber(L, body_clock(body));
    lua_pushnumber(L, body->world->step_sec);
    return 2;
}

// Returns nil, not an error, for a tile without a sprite list.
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

// --- images, sprite lists and drawing into textures -------------------------------------

void get_texture_spec(lua_State *L, int index, char *name, unsigned bufsize, unsigned *flags)
{
    // Accepts either a path string (flags 0) or a table holding the path at index 1 plus optional
    // boolean fields filter and intensity. The name is length-checked against bufsize before
    // copying. The copy takes len + 1 bytes, so Lua's terminating NUL comes along.
    size_t len;
    if (lua_type(L, index) == LUA_TSTRING) {
        const char *path = lua_tolstring(L, index, &len);
        check_texture_name(CHECK_SITE(L), len, bufsize);
        memcpy(name, path, len + 1);
        *flags = 0;
        return;
    }
    // Anything other than a string or a table raises here, before the buffer is written.
    if (!lua_istable(L, index))
        luaL_error(L, "Texture name should either be a filename string (e.g., \"path/to/file.png\") or a "
                      "table with both filename and filter setting (e.g., {\"path/to/file.png\", filter=true}.");
    lua_rawgeti(L, index, 1);
    // lua_isstring also accepts numbers, so {42} passes and the path becomes the text "42".
    if (!lua_isstring(L, -1))
        L_FAIL(L,
               "Assertion `%s` failed: Missing image filename. Make sure it's given correctly like this: "
               "{\"path/to/image\", filter=true/false}.",
               "filename");
    const char *path = lua_tolstring(L, -1, &len); // a number becomes its decimal text
    check_texture_name(CHECK_SITE(L), len, bufsize);
    memcpy(name, path, len + 1);
    // Pops the filename so the table is again at its original index for the field reads.
    lua_pop(L, 1);
    unsigned f = 0;
    static constexpr struct {
        const char *field;
        unsigned flag;
    } switches[] = {{"filter", TEXFLAG_FILTER}, {"intensity", TEXFLAG_INTENSITY}};
    // Each switch must be nil or a boolean. Only true sets its bit, so {"a.png", filter=true}
    // gives TEXFLAG_FILTER, and filter=false gives no bit. Each field read is popped, leaving the
    // stack as it was on entry.
    for (const auto &sw : switches) {
        L_get_strfield(L, index, sw.field);
        if (!(lua_isnil(L, -1) || lua_isboolean(L, -1)))
            L_FAIL(L, "Assertion `%s` failed: `%s` flag should be a boolean value.",
                   "lua_isnil(L, -1) || lua_isboolean(L, -1)", sw.field);
        if (lua_toboolean(L, -1))
            f |= sw.flag;
        lua_pop(L, 1);
    }
    *flags = f;
}

// Accepts both texture spec forms. It raises when the image cannot be loaded or when
// texture_over_budget reports that loading it exceeds the budget; otherwise it returns the cached
// texture.
Texture *load_texture(lua_State *L, int index)
{
    char name[TEXTURE_NAME_SIZE];
    unsigned flags;
    get_texture_spec(L, index, name, sizeof name, &flags);
    Texture *tex = texture_load(name, flags);
    if (!tex) {
        // The error's text is fixed; the log says why the file was refused.
        log_warn("%s", SDL_GetError());
        L_FAIL(L, "Assertion `%s` failed: Unable to load texture image `%s` (not found).", "tex != NULL", name);
    }
    // texture_over_budget writes its reason here, and the text becomes the failure message.
    char why[512];
    if (texture_over_budget(tex, why, sizeof why))
        check_failed(CHECK_SITE(L), "storage <= loaded_max_size", "%s", why);
    return tex;
}

// Builds a fresh sprite list from the tile's current one with each frame's corners swapped. The
// shared list is left untouched. For example, a frame with l=0 and r=16 becomes l=16, r=0 under
// flipx. With neither flag set the tile keeps its list.
void flip_sprites(Tile *t, int flipx, int flipy)
{
    if (!flipx && !flipy)
        return;
    SpriteList *list = t->sprite_list;
    // The copy buffer holds MAX_CHOP_FRAMES entries, so the list must not have more frames than
    // that.
    assert(list && list->num_frames <= MAX_CHOP_FRAMES);
    TexFrag copy[MAX_CHOP_FRAMES];
    for (unsigned i = 0; i < list->num_frames; i++) {
        TexFrag f = list->frames[i];
        if (flipx)
            std::swap(f.l, f.r);
        if (flipy)
            std::swap(f.b, f.t);
        copy[i] = f;
    }
    t->sprite_list = spritelist_new(list->tex, copy, list->num_frames);
}

int LUA_NewSpriteList(lua_State *L)
{
    // Argument 1 is the image spec and every further argument is one frame table.
    L_ARGS_RANGE(L, 1, 999);
    int n = lua_gettop(L);
    // The image first, so that a missing one is reported before any frame error.
    Texture *tex = load_texture(L, 1);
    // Checked before any frame is stored, so the frames array below cannot be overrun. n - 1 is
    // the frame count.
    if (!(n - 1 <= static_cast<int>(MAX_LIST_FRAMES)))
        L_FAIL(L, "Assertion `%s` failed: At most %d frames, not %d.", "num_frames <= 100",
               static_cast<int>(MAX_LIST_FRAMES), n - 1);
    TexFrag frames[MAX_LIST_FRAMES];
    unsigned count = 0;
    // With no frame tables, the list gets a single frame covering the whole image.
    if (n == 1)
        frames[count++] = whole_image_frame(CHECK_SITE(L), tex);
    for (int i = 2; i <= n; i++) {
        luaL_checktype(L, i, LUA_TTABLE);
        lua_getfield(L, i, "l");
        // A frame with a field l is read as an explicit corner table by L_arg_TexFrag. Any other
        // frame must be the pair {{s, t}, {w, h}}.
        bool has_l = !lua_isnil(L, -1);
        lua_pop(L, 1);
        TexFrag f;
        if (has_l) {
            f = L_arg_TexFrag(L, i);
        } else {
            // lua_objlen must be exactly 2, so extra elements are refused rather than ignored.
            if (!(lua_objlen(L, i) == 2))
                L_FAIL(L, "Assertion `%s` failed: Expected {{s, t}, {w, h}}.", "lua_objlen(L, i) == 2");
            int s, t, w, h;
            lua_rawgeti(L, i, 1);
            L_getstk_intpair(L, -1, &s, &t);
            lua_rawgeti(L, i, 2);
            L_getstk_intpair(L, -1, &w, &h);
            lua_pop(L, 2);
            // Corners cut to 16 bits like every frame; a sum past them turns the frame over.
            auto low16 = [](int64_t v) { return static_cast<GLshort>(static_cast<uint16_t>(v)); };
            // The corners are s, s + w, t + h and t, in that order. For example, {{0, 0}, {16,
            // 32}} gives 0, 16, 32, 0. The sums are taken in 64 bits before being cut down.
            f = {low16(s), low16(int64_t{s} + w), low16(int64_t{t} + h), low16(t)};
        }
        // check_frame receives the frame together with the count of frames already stored.
        check_frame(CHECK_SITE(L), f, count);
        frames[count++] = f;
    }
    // Reading the frames may have run script code that reset the scene and
    // freed the image: take it from the cache again.
    if (n > 1)
        tex = load_texture(L, 1);
    // The list holds count frames: 1 for the whole image, otherwise n - 1.
    push_handle(L, spritelist_new(tex, frames, count));
    return 1;
}

int LUA_ChopImage(lua_State *L)
{
    L_ARGS_RANGE(L, 2, 6);
    // All optional counts default to 0 and spacing to (0, 0). Every argument is read before the
    // image is loaded, so argument errors come before file errors.
    vect_i size = L_arg_vecti(L, 2);
    unsigned first = L_absent(L, 3) ? 0 : L_arg_uint(L, 3);
    unsigned total = L_absent(L, 4) ? 0 : L_arg_uint(L, 4);
    unsigned skip = L_absent(L, 5) ? 0 : L_arg_uint(L, 5);
    vect_i spacing = L_argdef_vecti(L, 6, {0, 0});
    Texture *tex = load_texture(L, 1);
    check_chop_cells(CHECK_SITE(L), size, spacing);
    // chop_image_at cuts cells of the given size out of the texture, capped at MAX_CHOP_FRAMES
    // frames.
    push_handle(L, chop_image_at(CHECK_SITE(L), tex, size, first, total, skip, spacing, MAX_CHOP_FRAMES));
    return 1;
}

int LUA_GetImageSize(lua_State *L)
{
    L_ARGS(L, 1);
    // Loads through the same path as sprite lists, so both spec forms work and the image enters
    // the texture cache.
    Texture *tex = load_texture(L, 1);
    L_push_vecti(L, {static_cast<int>(tex->w), static_cast<int>(tex->h)});
    return 1;
}

// Takes a tile and a sprite list handle.
int LUA_SetSpriteList(lua_State *L)
{
    L_ARGS(L, 2);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    SpriteList *sz_sprite_list = static_cast<SpriteList *>(L_arg_userdata(L, 2));
    set_sprite_list_at(CHECK_SITE(L), t, sz_sprite_list);
    // When a list was given, the tile's current X and Y flips are applied to it, so a mirrored
    // tile stays mirrored after its list is replaced.
    if (sz_sprite_list)
        flip_sprites(t, t->flags & TILE_FLIP_X, t->flags & TILE_FLIP_Y);
    return 0;
}

int LUA_DrawToTexture(lua_State *L)
{
    L_ARGS(L, 1);
    char name[TEXTURE_NAME_SIZE];
    unsigned flags;
    // The target takes the same name and flag forms as an image spec.
    get_texture_spec(L, 1, name, sizeof name, &flags);
    draw_to_texture_at(CHECK_SITE(L), name, flags);
    return 0;
}

// --- positions -----------------------------------------------------------------------------

namespace {

// SetPos and SetPosCentered: a handle and a vector.
int set_pos_lua(lua_State *L, void (*set)(const check_site &, void *, vect_f))
{
    L_ARGS(L, 2);
    void *obj = L_arg_userdata(L, 1);
    vect_f pos = L_arg_vectf(L, 2);
    set(CHECK_SITE(L), obj, pos);
    return 0;
}

} // namespace

// Takes an object and a vector, and passes both to set_pos_at.
int LUA_SetPos(lua_State *L)
{
    return set_pos_lua(L, set_pos_at);
}

// With one argument, bodies and cameras give body_pos. With a second handle they give the
// difference of absolute positions. For example, a at (10, 5) and relto at (3, 1) gives (7, 4).
// Tiles give tile_pos and ignore the second argument.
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

namespace {

// The operations that set one component: SetPosX, SetPosY, SetVelX, SetVelY.
// Only the position setters take tiles; the velocity ones only store.
int set_component(lua_State *L, vect_f Body::*motion, float vect_f::*component)
{
    L_ARGS(L, 2);
    void *obj = L_arg_userdata(L, 1);
    float value = L_arg_float(L, 2);
    // A null member pointer selects the position setters. Otherwise the component of the chosen
    // Body vector is set.
    if (motion)
        set_motion_component_at(CHECK_SITE(L), obj, motion, component, value);
    else
        set_pos_component_at(CHECK_SITE(L), obj, component, value);
    return 0;
}

} // namespace

int LUA_SetPosX(lua_State *L)
{
    return set_component(L, nullptr, &vect_f::x);
}

int LUA_SetPosY(lua_State *L)
{
    return set_component(L, nullptr, &vect_f::y);
}

// Takes the same arguments as SetPos and passes them to set_pos_centered_at.
int LUA_SetPosCentered(lua_State *L)
{
    return set_pos_lua(L, set_pos_centered_at);
}

int LUA_GetPrevPos(lua_State *L)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    // moving_body_at resolves the handle to a body; the two "obj" strings name it in failure
    // messages.
    L_push_vectf(L, moving_body_at(CHECK_SITE(L), obj, "obj", "obj")->prevstep_pos);
    return 1;
}

// Only plain bodies are accepted: cameras and tiles raise. The result is the movement since the
// previous step. For example, position (12, 4) with previous (10, 4) gives (2, 0).
int LUA_GetDeltaPos(lua_State *L)
{
    L_ARGS(L, 1);
    Body *obj = static_cast<Body *>(L_arg_userdata(L, 1));
    if (objtype_of(obj) != OBJTYPE_BODY)
        wrong_kind(CHECK_SITE(L), obj);
    // The root of a world destroyed in this frame has no position left to read.
    CHECK_BODY(L, obj);
    L_push_vectf(L, vect_f_sub(body_pos(obj), obj->prevstep_pos));
    return 1;
}

int LUA_AnimatePos(lua_State *L)
{
    L_ARGS_RANGE(L, 4, 5);
    void *obj = L_arg_userdata(L, 1);
    // Only the low 8 bits of the type are kept, so 257 becomes 1.
    uint8_t type = static_cast<uint8_t>(L_arg_uint(L, 2) & 0xFF);
    vect_f end = L_arg_vectf(L, 3);
    float duration = L_arg_float(L, 4);
    float start_time = L_absent(L, 5) ? 0 : L_arg_float(L, 5);
    anim_pos_at(CHECK_SITE(L), obj, type, end, duration, start_time);
    return 0;
}

// --- velocities and the body tree --------------------------------------------------------

int LUA_GetVel(lua_State *L)
{
    // Accepts whatever moving_body_at resolves, and reads that body's stored velocity.
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    L_push_vectf(L, moving_body_at(CHECK_SITE(L), obj, "obj", "obj")->vel);
    return 1;
}

namespace {

// SetVel and SetAcc: a body without a step function starts moving by them.
int store_motion(lua_State *L, vect_f Body::*field)
{
    L_ARGS(L, 2);
    void *obj = L_arg_userdata(L, 1);
    vect_f v = L_arg_vectf(L, 2);
    // One call site is shared by both checks, so both report the same script location.
    check_site at = CHECK_SITE(L);
    Body *body = moving_body_at(at, obj, "body", "cam");
    check_movable(at, body);
    body->*field = v;
    // A body with no step function gets the built-in native one, so a velocity or acceleration set
    // on it takes effect. A body that already has a step function, script or native, keeps it.
    if (body->step_func == 0) {
        body->step_func = reinterpret_cast<intptr_t>(stepfunc_std);
        body->flags |= BODY_STEP_C;
    }
    return 0;
}

// Whether `b` is `ancestor` or lies below it.
bool in_subtree(const Body *b, const Body *ancestor)
{
    // Walks up parent links until the chain ends at a null parent. Link calls it with the new
    // parent as b and the child as ancestor, so it detects a cycle.
    for (; b; b = b->parent) {
        if (b == ancestor)
            return true;
    }
    return false;
}

// Moves `child` to the head of `parent`'s children, keeping its world position
// (a position animation of it ends).
void relink(Body *child, Body *parent)
{
    // Both absolute positions are taken before the child is moved, because afterwards the child's
    // absolute position would depend on the new parent.
    vect_f p = body_absolute_pos(parent);
    vect_f c = body_absolute_pos(child);
    if (child->parent)
        DL_DELETE(child->parent->children, child);
    child->parent = parent;
    DL_PREPEND(parent->children, child);
    // The new local offset is the old absolute position minus the parent's. For example, child
    // (50, 20) under a parent at (30, 5) gets (20, 15), so it stays where it was on screen.
    body_set_pos(child, vect_f_sub(c, p));
}

} // namespace

// Unlike the component setters, this path also gives a body without a step function the built-in
// one.
int LUA_SetVel(lua_State *L)
{
    return store_motion(L, &Body::vel);
}

int LUA_SetVelX(lua_State *L)
{
    return set_component(L, &Body::vel, &vect_f::x);
}

int LUA_SetVelY(lua_State *L)
{
    return set_component(L, &Body::vel, &vect_f::y);
}

int LUA_SetAcc(lua_State *L)
{
    return store_motion(L, &Body::acc);
}

// Takes child and parent. Linking to the current parent returns before the other checks run.
int LUA_Link(lua_State *L)
{
    L_ARGS(L, 2);
    Body *child = static_cast<Body *>(L_arg_userdata(L, 1));
    Body *parent = static_cast<Body *>(L_arg_userdata(L, 2));
    CHECK_BODY(L, child);
    CHECK_BODY(L, parent);
    if (child->parent == parent)
        return 0;
    check_site at = CHECK_SITE(L);
    // Three refusals come in turn: a root body, bodies of different worlds, and a cycle. For
    // example, with A the parent of B, Link(A, B) fails because B lies under A.
    if (is_root_body(child))
        check_failed(at, "!is_root_body(child)", "A root body (of a world or a camera) cannot be linked.");
    if (parent->world != child->world)
        check_failed(at, "parent->world == child->world", "Parent and child belong to different worlds.");
    if (in_subtree(parent, child))
        check_failed(at, "!in_subtree(parent, child)", "A body cannot be linked below itself.");
    relink(child, parent);
    return 0;
}

// Moves the body back under its world's root body while keeping its world position.
int LUA_Unlink(lua_State *L)
{
    L_ARGS(L, 1);
    Body *child = static_cast<Body *>(L_arg_userdata(L, 1));
    CHECK_BODY(L, child);
    // Only bodies without a parent are refused, which the root bodies are.
    if (!child->parent)
        check_failed(CHECK_SITE(L), "parent", "Body has no parent.");
    Body *root = &child->world->static_body;
    if (child->parent == root) {
        log_warn("Unlink() has no effect: body already attached to world directly.");
        return 0;
    }
    relink(child, root);
    return 0;
}

// Lists direct children only, in list order. relink prepends, so the most recently linked child
// comes first.
int LUA_GetChildren(lua_State *L)
{
    L_ARGS(L, 1);
    Body *body = static_cast<Body *>(L_arg_userdata(L, 1));
    CHECK_BODY(L, body);
    lua_newtable(L);
    int i = 1;
    for (Body *c = body->children; c; c = c->next) {
        push_handle(L, c);
        lua_rawseti(L, -2, i++);
    }
    return 1;
}

// --- sizes, colours, angles, depth and blending ------------------------------------------

namespace {

// Maps a script's blending name to the tile flag value for it.
struct blend_name {
    const char *name;
    unsigned mode;
};

// Searched linearly by LUA_Blend with exact, case-sensitive matching.
constexpr blend_name blend_names[] = {
    {"default", TILE_BLEND_DEFAULT}, {"source", TILE_BLEND_SOURCE}, {"multiply", TILE_BLEND_MULTIPLY},
    {"mask", TILE_BLEND_MASK},       {"destination", TILE_BLEND_DESTINATION}, {"add", TILE_BLEND_ADD},
    {"alpha", TILE_BLEND_ALPHA},
};

// Optional start time of the animators, in seconds.
float opt_start_time(lua_State *L, int index)
{
    // A missing or nil start time gives 0.
    return L_absent(L, index) ? 0 : L_arg_float(L, index);
}

uint8_t arg_anim_type(lua_State *L, int index)
{
    // The cast keeps only the low 8 bits, so 256 becomes 0, ANIM types beyond that cannot be
    // passed.
    return static_cast<uint8_t>(L_arg_uint(L, index)); // the width of Property.anim_type
}

} // namespace

// The name in argument 2 is resolved first, so an unknown name raises before the target is looked
// at.
int LUA_Blend(lua_State *L)
{
    L_ARGS(L, 2);
    const char *name = L_arg_cstr(L, 2);
    const blend_name *found = nullptr;
    for (const blend_name &b : blend_names) {
        if (strcmp(b.name, name) == 0)
            found = &b;
    }
    if (!found)
        return luaL_error(L, "Invalid blending mode name: `%s`.", name);
    unsigned mode = found->mode;
    // Any boolean in argument 1, true or false, changes the global default mode instead of a tile.
    if (lua_isboolean(L, 1)) {
        if (!(mode != TILE_BLEND_DEFAULT))
            L_FAIL(L, "Assertion `%s` failed: 'default' is not a valid default blending mode.",
                   "mode != TILE_BLEND_DEFAULT");
        blend_mode_default = mode;
        return 0;
    }
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    // Only the TILE_BLEND bits are replaced; flip and other flag bits stay as they are.
    t->flags = (t->flags & ~static_cast<unsigned>(TILE_BLEND)) | mode;
    return 0;
}

int LUA_GetDepth(lua_State *L)
{
    L_ARGS(L, 1);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    // Reads the depth field directly.
    lua_pushnumber(L, t->depth);
    return 1;
}

int LUA_SetDepth(lua_State *L)
{
    L_ARGS(L, 2);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    // Depth is any float and is stored without a range check.
    t->depth = L_arg_float(L, 2);
    return 0;
}

int LUA_GetColor(lua_State *L)
{
    L_ARGS(L, 1);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    // The colour from tile_color is pushed in the form L_push_color uses.
    L_push_color(L, tile_color(t));
    return 1;
}

int LUA_SetColor(lua_State *L)
{
    L_ARGS(L, 2);
    void *obj = L_arg_userdata(L, 1);
    uint32_t color = L_arg_color(L, 2);
    // set_color_at decides which kinds of handle take a colour.
    set_color_at(CHECK_SITE(L), obj, color);
    return 0;
}

int LUA_AnimateColor(lua_State *L)
{
    L_ARGS_RANGE(L, 4, 5);
    void *obj = L_arg_userdata(L, 1);
    // Takes the object, animation type, end colour, duration and an optional start time.
    uint8_t type = arg_anim_type(L, 2);
    uint32_t end = L_arg_color(L, 3);
    float duration = L_arg_float(L, 4);
    float start_time = opt_start_time(L, 5);
    anim_color_at(CHECK_SITE(L), obj, type, end, duration, start_time);
    return 0;
}

int LUA_AnimatingColor(lua_State *L)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    // Only tiles are accepted; any other kind raises before the tile check runs.
    if (objtype_of(obj) != OBJTYPE_TILE)
        wrong_kind(CHECK_SITE(L), obj);
    CHECK_TILE(L, obj);
    // The stored type: a finished clamp counts until the colour is next read.
    const Property *p = static_cast<Tile *>(obj)->color;
    // A tile that never had its colour set has no Property and reports false.
    lua_pushboolean(L, p && p->anim_type != ANIM_NONE);
    return 1;
}

int LUA_GetSize(lua_State *L)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    // A camera reports the area it shows, its pixel size divided by zoom. For example, 800 at zoom
    // 2 gives 400, and at zoom 3, 266.67 rounds to 267. Other objects go to get_size_at.
    if (objtype_of(obj) == OBJTYPE_CAMERA) {
        Camera *cam = static_cast<Camera *>(obj);
        CHECK_CAMERA(L, cam);
        // Rounded half away from zero; an extent that rounds past the int
        // range (the float of INT_MAX does) stops at its end.
        L_push_vecti(L, {trunc_int(roundf(static_cast<float>(cam->size.x) / cam->zoom)),
                         trunc_int(roundf(static_cast<float>(cam->size.y) / cam->zoom))});
        return 1;
    }
    // Tiles and the other accepted kinds report float sizes, while the camera branch pushes ints.
    L_push_vectf(L, get_size_at(CHECK_SITE(L), obj));
    return 1;
}

int LUA_SetSize(lua_State *L)
{
    L_ARGS(L, 2);
    void *obj = L_arg_userdata(L, 1);
    vect_f size = L_arg_vectf(L, 2);
    // set_size_at decides which kinds accept a size.
    set_size_at(CHECK_SITE(L), obj, size);
    return 0;
}

int LUA_AnimateSize(lua_State *L)
{
    L_ARGS_RANGE(L, 4, 5);
    // Only tiles can have their size animated; the handle is checked before the remaining
    // arguments are read.
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    uint8_t type = arg_anim_type(L, 2);
    vect_f end = L_arg_vectf(L, 3);
    float duration = L_arg_float(L, 4);
    float start_time = opt_start_time(L, 5);
    anim_size_at(CHECK_SITE(L), t, type, end, duration, start_time);
    return 0;
}

int LUA_SetAngle(lua_State *L)
{
    L_ARGS_RANGE(L, 2, 3);
    void *obj = L_arg_userdata(L, 1);
    float angle = L_arg_float(L, 2);
    // The pivot defaults to (0, 0). The tile check runs only after all arguments are read.
    vect_f pivot = L_argdef_vectf(L, 3, {0, 0});
    CHECK_TILE(L, obj);
    tile_set_angle(static_cast<Tile *>(obj), pivot, angle);
    return 0;
}

int LUA_AnimateAngle(lua_State *L)
{
    L_ARGS_RANGE(L, 5, 6);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    uint8_t type = arg_anim_type(L, 2);
    // Here the pivot is required, unlike SetAngle.
    vect_f pivot = L_arg_vectf(L, 3);
    float angle = L_arg_float(L, 4);
    float duration = L_arg_float(L, 5);
    float start_time = opt_start_time(L, 6);
    tile_anim_angle(t, type, pivot, angle, duration, start_time);
    return 0;
}

// Not entered into eapi: scripts keep the zoom of 1.
int LUA_SetZoom(lua_State *L)
{
    // Not registered in eapi; reachable only if something else registers it.
    L_ARGS(L, 2);
    Camera *cam = static_cast<Camera *>(L_arg_userdata(L, 1));
    float zoom = L_arg_float(L, 2);
    CHECK_CAMERA(L, cam);
    // Written as !(zoom > 0), so NaN fails as well as zero and negative values.
    if (!(zoom > 0.0))
        L_FAIL(L, "Assertion `%s` failed: Zoom value (%f) must be positive.", "zoom > 0.0",
               static_cast<double>(zoom));
    set_zoom_clamped(cam, zoom);
    return 0;
}

// --- frames and mirroring ----------------------------------------------------------------

namespace {

int flip_lua(lua_State *L, unsigned flag)
{
    // With one argument it only reports the flag. With a boolean second argument it first sets or
    // clears the flip, then reports the result.
    L_ARGS_RANGE(L, 1, 2);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    if (!L_absent(L, 2))
        flip_at(t, flag, L_arg_bool(L, 2));
    lua_pushboolean(L, (t->flags & flag) != 0);
    return 1;
}

} // namespace

int LUA_FlipX(lua_State *L)
{
    return flip_lua(L, TILE_FLIP_X);
}

int LUA_FlipY(lua_State *L)
{
    return flip_lua(L, TILE_FLIP_Y);
}

int LUA_GetFrame(lua_State *L)
{
    L_ARGS(L, 1);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    // get_frame_at checks the handle and gives the frame the tile shows now.
    lua_pushnumber(L, get_frame_at(CHECK_SITE(L), t));
    return 1;
}

int LUA_SetFrame(lua_State *L)
{
    L_ARGS(L, 2);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    unsigned frame_index = L_arg_uint(L, 2);
    // set_frame_at checks the tile and the index.
    set_frame_at(CHECK_SITE(L), t, frame_index);
    return 0;
}

int LUA_Animate(lua_State *L)
{
    // Takes tile, type, frames per second and an optional start time.
    L_ARGS_RANGE(L, 3, 4);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    uint8_t type = arg_anim_type(L, 2);
    float FPS = L_arg_float(L, 3);
    float start_time = opt_start_time(L, 4);
    animate_at(CHECK_SITE(L), t, type, FPS, start_time, true);
    return 0;
}

int LUA_AnimateFrame(lua_State *L)
{
    // Exactly six arguments, but arguments 3 to 5 may be nil. Start defaults to 0, end to the last
    // frame, and from to the frame shown now. The frame count is capped at INT32_MAX so it fits
    // the int comparisons.
    L_ARGS(L, 6);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    check_spritelist(CHECK_SITE(L), t->sprite_list, "t->sprite_list");
    unsigned count = t->sprite_list->num_frames;
    int num_frames = count > INT32_MAX ? INT32_MAX : static_cast<int>(count);
    uint8_t type = arg_anim_type(L, 2);
    int start = L_absent(L, 3) ? 0 : L_arg_int(L, 3);
    int end = L_absent(L, 4) ? num_frames - 1 : L_arg_int(L, 4);
    int from = L_absent(L, 5) ? static_cast<int>(get_frame_at(CHECK_SITE(L), t)) : L_arg_int(L, 5);
    float duration = L_arg_float(L, 6);
    // A list of zero or one frame only produces a warning; the range checks below still decide
    // whether the call succeeds.
    if (num_frames <= 1)
        warn_few_frames();
    if (!(end < num_frames))
        L_FAIL(L, "Assertion `%s` failed: End frame number (%d) out of range. SpriteList has %d frames.",
               "end < num_frames", end, num_frames);
    // Frames outside the list could not be drawn.
    if (!(end >= 0))
        L_FAIL(L, "Assertion `%s` failed: End frame number (%d) out of range. SpriteList has %d frames.",
               "end >= 0", end, num_frames);
    if (!(start >= 0 && start < num_frames))
        L_FAIL(L, "Assertion `%s` failed: Start frame number (%d) out of range. SpriteList has %d frames.",
               "start >= 0 && start < num_frames", start, num_frames);
    // The animation counts as |from - start| of its steps under way.
    float steps_done = static_cast<float>(llabs(static_cast<long long>(from) - start));
    float offset = -(steps_done * duration / static_cast<float>(abs(end - start) + 1));
    // The tile shows the start frame before the animation is installed.
    tile_set_frame(t, static_cast<unsigned>(start));
    tile_anim_frame(t, type, static_cast<unsigned>(end), duration, offset);
    return 0;
}

int LUA_AnimatingFrame(lua_State *L)
{
    L_ARGS(L, 1);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    // The stored type: a finished clamp counts until the frame is next read.
    lua_pushboolean(L, t->frame && t->frame->anim_type != ANIM_NONE);
    return 1;
}

int LUA_StopAnimation(lua_State *L)
{
    L_ARGS(L, 1);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    // Writes the frame shown now back through set_frame_at, so the tile keeps the frame it
    // displays at this moment.
    set_frame_at(CHECK_SITE(L), t, get_frame_at(CHECK_SITE(L), t));
    return 0;
}

int LUA_SetAnimPos(lua_State *L)
{
    L_ARGS(L, 2);
    Tile *t = static_cast<Tile *>(L_arg_userdata(L, 1));
    CHECK_TILE(L, t);
    if (!t->sprite_list)
        check_failed(CHECK_SITE(L), "t->sprite_list", "Cannot set frame because tile has no sprite-list.");
    unsigned n = t->sprite_list->num_frames;
    float p = L_arg_float(L, 2);
    // Only the fractional part of p counts. For example, 1.6 and -0.4 both give 0.6, with floor
    // taking negative values down.
    float frac = static_cast<float>(static_cast<double>(p) - floor(static_cast<double>(p)));
    // frac < 1 almost always: the last frame only when it rounds up to 1.
    float scaled = static_cast<float>(n - 1) * frac;
    // With 5 frames, frac 0.6 gives 4 * 0.6 = 2.4 and so frame 2.
    tile_set_frame(t, static_cast<unsigned>(floor(static_cast<double>(scaled))));
    return 0;
}

// --- shapes, groups and handlers ----------------------------------------------------------

int LUA_NewShape(lua_State *L)
{
    // Takes parent, offset, rectangle and group name. The offset may be nil (giving (0, 0)), but
    // all four arguments must be passed.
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
    // The shape's rect is moved by its body's absolute position and each edge is put through
    // trunc_int.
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
    // Every shape has a group, whose name is pushed here.
    lua_pushstring(L, shape->group->name);
    return 1;
}

int LUA_SelectShape(lua_State *L)
{
    L_ARGS_RANGE(L, 2, 3);
    World *world = static_cast<World *>(L_arg_userdata(L, 1));
    vect_i point = L_arg_vecti(L, 2);
    // A missing group name is passed as null.
    const char *group_name = L_absent(L, 3) ? nullptr : L_arg_cstr(L, 3);
    CHECK_WORLD(L, world);
    Shape *s;
    // Asks for at most one shape at the point and returns nil when none is found.
    if (select_shapes(world, point, group_name, &s, 1))
        push_handle(L, s);
    else
        lua_pushnil(L);
    return 1;
}

int LUA_Collide(lua_State *L)
{
    // Takes the world, two group names and four optional values. A func_id of 0 means no handler
    // function.
    L_ARGS_RANGE(L, 4, 7);
    World *world = static_cast<World *>(L_arg_userdata(L, 1));
    const char *groupname_a = L_arg_cstr(L, 2);
    const char *groupname_b = L_arg_cstr(L, 3);
    unsigned func_id = L_absent(L, 4) ? 0 : L_arg_uint(L, 4);
    int update = L_absent(L, 5) ? 0 : L_arg_bool(L, 5);
    int priority = L_absent(L, 6) ? 0 : L_arg_int(L, 6);
    int data_id = L_absent(L, 7) ? 0 : L_arg_int(L, 7);
    // Without a function, the update flag must be false and the priority 0.
    if (!(func_id != 0 || (!update && priority == 0)))
        check_failed(CHECK_SITE(L), "funcID != 0 || (!update && priority == 0)",
                     "A collision handler without a function takes no update flag or priority.");
    CHECK_WORLD(L, world);
    check_site at = CHECK_SITE(L);
    const char *cond_a = "strlen(groupname_a) < sizeof(groupA->name)";
    const char *cond_b = "strlen(groupname_b) < sizeof(groupB->name)";
    // Both names are checked together before either group is fetched.
    check_new_groups(at, world, groupname_a, cond_a, groupname_b, cond_b);
    Group *a = group_at(at, world, groupname_a, cond_a);
    Group *b = group_at(at, world, groupname_b, cond_b);
    // The handler for the pair is stored with the function id, update flag, priority and data id.
    set_handler(world, a, b, HANDLER_LUA, func_id, update, priority, data_id);
    return 0;
}

// --- random numbers and noise ------------------------------------------------------------

namespace {

// The generator behind Random: the engine's own until a script asks for the
// C library's. The noise tables also draw from the engine's own.
long (*random_func)(void) = rand_eglibc;

} // namespace

int LUA_Random(lua_State *L)
{
    L_ARGS(L, 0);
    // The generator's long result is returned as a Lua number.
    lua_pushnumber(L, static_cast<lua_Number>(random_func()));
    return 1;
}

int LUA_RandomSeed(lua_State *L)
{
    // The flag chooses the generator and seeds it on every call. Seeding one leaves the other's
    // state alone. random and srandom are the C library's POSIX pair.
    L_ARGS_RANGE(L, 1, 2);
    unsigned seed = L_arg_uint(L, 1);
    int use_c_library = L_absent(L, 2) ? 0 : L_arg_bool(L, 2);
    if (use_c_library) {
        random_func = random;
        srandom(seed);
    } else {
        random_func = rand_eglibc;
        srand_eglibc(seed);
    }
    return 0;
}

int LUA_Fractal(lua_State *L)
{
    L_ARGS(L, 5);
    float x = L_arg_float(L, 1);
    float y = L_arg_float(L, 2);
    float z = L_arg_float(L, 3);
    float s = L_arg_float(L, 4);
    int octaves = L_arg_int(L, 5);
    // All five arguments are passed through to fractal unchanged.
    lua_pushnumber(L, fractal(x, y, z, s, octaves));
    return 1;
}

// --- destroying, clearing, pausing and quitting ------------------------------------------

int LUA_Destroy(lua_State *L)
{
    L_ARGS(L, 1);
    // destroy_at decides which kinds can be destroyed and checks the handle.
    destroy_at(CHECK_SITE(L), L_arg_userdata(L, 1));
    return 0;
}

int LUA_Clear(lua_State *L)
{
    L_ARGS(L, 0);
    // Takes no arguments and calls Clear.
    Clear();
    return 0;
}

namespace {

int pause_lua(lua_State *L, int pause)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    switch (objtype_of(obj)) {
    // The world's address is the audio group key, the same key PlaySound uses for sounds played
    // with that world. Those sounds therefore pause and resume with the world, next to its paused
    // flag.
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
    // Bodies and cameras are paused through the body GET_BODY resolves.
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
    // exit ends the process from inside the script call, so nothing is returned.
    exit(0);
}

// --- cursor, cameras, the log and shape dumps ---------------------------------------------

Console console;

int LUA_ShowCursor(lua_State *L)
{
    L_ARGS(L, 0);
    // SDL_ShowCursor with SDL_ENABLE shows the system cursor; SDL_DISABLE hides it.
    SDL_ShowCursor(SDL_ENABLE);
    return 0;
}

int LUA_HideCursor(lua_State *L)
{
    L_ARGS(L, 0);
    SDL_ShowCursor(SDL_DISABLE);
    return 0;
}

namespace {

// Only the tag is tested: a camera record lives exactly as long as its world.
int set_disabled(lua_State *L, int disabled)
{
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    if (objtype_of(obj) != OBJTYPE_CAMERA)
        wrong_kind(CHECK_SITE(L), obj);
    // Sets the disabled field directly; Enable passes 0 and Disable passes 1.
    static_cast<Camera *>(obj)->disabled = disabled;
    return 0;
}

} // namespace

int LUA_Enable(lua_State *L)
{
    return set_disabled(L, 0);
}

int LUA_Disable(lua_State *L)
{
    return set_disabled(L, 1);
}

int LUA_NextCamera(lua_State *L)
{
    L_ARGS(L, 1);
    // A nil argument becomes null before the camera check.
    Camera *cam = static_cast<Camera *>(opt_userdata(L, 1));
    CHECK_CAMERA(L, cam);
    // After the last camera it returns the head of cam_list, so repeated calls cycle through all
    // cameras.
    push_handle(L, cam->next ? cam->next : cam_list);
    return 1;
}

int LUA_SetBoundary(lua_State *L)
{
    L_ARGS(L, 2);
    Camera *cam = static_cast<Camera *>(L_arg_userdata(L, 1));
    CHECK_CAMERA(L, cam);
    BB store;
    // A nil box comes back as null and clears the boundary instead of raising.
    const BB *bb = L_argptr_BB(L, 2, &store);
    if (!bb) {
        cam->box = BB{0, 0, 0, 0}; // no boundary
        return 0;
    }
    if (!bb_valid(*bb))
        check_failed(CHECK_SITE(L), "bb_valid(*bb)", "Invalid bounding box.");
    // Widths in 64 bits: a box may span the whole int range.
    if (!(cam->size.x <= static_cast<int64_t>(bb->r) - bb->l &&
          cam->size.y <= static_cast<int64_t>(bb->t) - bb->b))
        check_failed(CHECK_SITE(L), "cam->size.x <= bb->r-bb->l && cam->size.y <= bb->t-bb->b",
                     "Bounding box must be bigger than camera-visible area size.");
    cam->box = *bb;
    return 0;
}

int LUA_Log(lua_State *L)
{
    // Exactly one argument, which must be text for L_arg_cstr.
    L_ARGS(L, 1);
    // The ring moves on before the text is read, also for a refused one.
    console.last_line = (console.last_line + 1) % CONSOLE_LINES;
    const char *text = L_arg_cstr(L, 1);
    char *line = console.buffer[console.last_line];
    // strnlen keeps at most CONSOLE_LINE_SIZE - 1 bytes and stops at the text's first NUL, so
    // longer text is cut. The line is then terminated and stamped with game_time.
    size_t len = strnlen(text, CONSOLE_LINE_SIZE - 1);
    memcpy(line, text, len);
    line[len] = '\0';
    console.log_time[console.last_line] = game_time;
    return 0;
}

// Returns the source of an eapi.NewShape call for the shape, for example
// eapi.NewShape(staticBody,nil,{l=0,r=10,b=0,t=5},"wall"). A body that is not static is written as
// ?.
int LUA_Dump(lua_State *L)
{
    L_ARGS(L, 1);
    Shape *s = static_cast<Shape *>(L_arg_userdata(L, 1));
    CHECK_SHAPE(L, s);
    // A plain buffer: pushing a heap-held text would leak it if Lua ran out
    // of memory and raised. Four ints and a group name always fit.
    char text[96 + GROUP_NAME_SIZE];
    int len = snprintf(text, sizeof text, "eapi.NewShape(%snil,",
                       body_is_static(s->body) ? "staticBody," : "?,");
    ShapeDef def = shape_def(s);
    // Rectangles print their four edges; every other shape type prints the circle offset and
    // radius.
    if (s->shape_type == SHAPE_RECTANGLE)
        len += snprintf(text + len, sizeof text - len, "{l=%d,r=%d,b=%d,t=%d},", def.rect.l, def.rect.r,
                        def.rect.b, def.rect.t);
    else
        len += snprintf(text + len, sizeof text - len, "{{%d, %d}, %u},", def.circle.offset.x,
                        def.circle.offset.y, def.circle.radius);
    len += snprintf(text + len, sizeof text - len, "\"%s\")", s->group->name);
    // Each snprintf adds its length to len, so the assertion holds only if nothing was cut.
    assert(len > 0 && static_cast<size_t>(len) < sizeof text);
    lua_pushlstring(L, text, static_cast<size_t>(len));
    return 1;
}

// --- audio -------------------------------------------------------------------------------

namespace {

// Script seconds to mixer milliseconds, halves away from zero; values beyond
// the int range saturate (they are refused or harmless as time spans).
int ms_of(float seconds)
{
    // Seconds are scaled in double before rounding. For example, 1.5 gives 1500 and 0.25 gives
    // 250, and results past the int range stop at its ends.
    double ms = round(static_cast<double>(seconds) * 1000.0);
    return ms >= INT32_MAX ? INT32_MAX : ms <= INT32_MIN ? INT32_MIN : static_cast<int>(ms);
}

// A volume already scaled to 0..128, or -1 when it lies outside.
int scaled_volume(double v)
{
    // For example, 0.5 * 128 gives 64. 1.01 gives 129.28, which rounds to 129 and becomes -1, as
    // does a negative value or NaN, since both comparisons fail.
    return v >= 0 && v <= MIX_MAX_VOLUME ? static_cast<int>(v) : -1;
}

void check_volume(lua_State *L, int volume)
{
    // Catches the -1 from scaled_volume, so the out-of-range message comes from here.
    if (!(volume >= 0 && volume <= MIX_MAX_VOLUME))
        L_FAIL(L, "Assertion `%s` failed: Volume out of range.", "volume >= 0 && volume <= MIX_MAX_VOLUME");
}

void check_audio_name(lua_State *L, const char *file, const char *what)
{
    size_t len = strlen(file);
    // The name must have 1 to AUDIO_NAME_SIZE - 1 characters.
    if (!(len > 0 && len < AUDIO_NAME_SIZE))
        L_FAIL(L, "Assertion `%s` failed: %s file name must have 1 to %d characters.",
               "strlen(file) > 0 && strlen(file) < sizeof(snd->name)", what,
               static_cast<int>(AUDIO_NAME_SIZE - 1));
}

void extract_from_sound_handle(lua_State *L, int index, unsigned *sound_id, int *channel)
{
    // Both fields are pushed before either is read, so soundID is at -2 and channel at -1. A
    // missing field reads as 0, so a table without soundID is refused as sound ID 0.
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
    // luaL_where prefixes the message with the calling script's location, and lua_concat joins it
    // to the type text.
    luaL_where(L, 1);
    lua_pushfstring(L, "Invalid argument type (%s). Either sound handle or world expected.", luaL_typename(L, 1));
    lua_concat(L, 2);
    lua_error(L);
    // lua_error does not return; abort only satisfies [[noreturn]].
    abort();
}

// Cameras yield their embedded body and any other kind raises. The body is then checked with expr
// naming it in the message.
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
    // Takes a world or false, a file, then optional loop count (-1 is the lowest allowed), volume
    // fraction, and fade-in seconds.
    const char *file = L_arg_cstr(L, 2);
    int loops = L_absent(L, 3) ? 0 : L_arg_int(L, 3);
    if (!(loops >= -1))
        L_FAIL(L, "Assertion `%s` failed: Invalid number of loops (%d).", "loops >= -1", loops);
    // A missing volume is full volume. Otherwise a fraction is scaled by 128, so 0.5 becomes 64
    // and anything past 1 is refused.
    int volume = L_absent(L, 4) ? MIX_MAX_VOLUME
                                : scaled_volume(round(static_cast<double>(L_arg_float(L, 4)) * 128.0));
    check_volume(L, volume);
    int fade_in = L_absent(L, 5) ? 0 : ms_of(L_arg_float(L, 5));
    if (!(fade_in >= 0))
        L_FAIL(L, "Assertion `%s` failed: Invalid fade-in time.", "fade_in >= 0");
    World *world = nullptr;
    // A world handle groups the sound under the world's address, while false leaves the group at
    // 0. Any other value, including true, is refused.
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
    // The returned table {soundID, channel} is the sound handle that FadeSound, SetVolume and
    // BindVolume read back.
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
    // A fade time of 0 stops immediately; a longer one fades out over that many milliseconds.
    int fade_time = ms_of(L_arg_float(L, 2));
    if (!(fade_time >= 0))
        L_FAIL(L, "Assertion `%s` failed: Fade out time must not be negative.", "fade_time >= 0");
    // A world handle acts on every sound in its audio group, and a sound table on that one sound.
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
    // Takes a sound handle, source and listener handles, and the distances for full volume and
    // silence. Types are checked with luaL_checktype before any handle is resolved.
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
    // Both comparisons fail for NaN. For example, 100 and 400 pass, while 400 and 100 are refused.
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
    // The loop count is unsigned here and clamped to INT32_MAX when passed on.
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
    // The 0..1 volume becomes mixer units, so 0.3 * 128 = 38.4 gives 38.
    audio_music_play(file, static_cast<int>(round(static_cast<double>(volume * 128.0f))), loop_count,
                     ms_of(fadeInTime), position);
    return 0;
}

int LUA_FadeMusic(lua_State *L)
{
    L_ARGS(L, 1);
    // Zero is accepted and passed on as a zero-length fade.
    int fade_time = ms_of(L_arg_float(L, 1));
    if (!(fade_time >= 0))
        L_FAIL(L, "Assertion `%s` failed: Fade out time must not be negative.", "fade_time >= 0");
    audio_music_fadeout(fade_time);
    return 0;
}

int LUA_SetMusicVolume(lua_State *L)
{
    L_ARGS_RANGE(L, 1, 3);
    // The volume is a 0..1 fraction scaled by 128. Time and delay are optional seconds converted
    // to milliseconds.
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
    // Takes no arguments; the resume function works the same way.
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
    // Installed as each script timer's clearfunc. It drops the timer's function id and data id
    // from eapi.idToObjectMap so the script no longer keeps those values. Every path leaves the
    // stack as it found it.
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
    // A data id of 0 has no map entry to drop.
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
    // Takes an owner (anything GET_BODY resolves), a delay in seconds, a function id and an
    // argument id. NaN fails the delay check as well as a negative value.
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
    // Returns {timer record, timer_id}. The id lets CancelTimer tell whether the record still
    // holds this timer once it has been reused.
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
    // L_ARGS fixed the stack at one value, so the record and id land at indices 2 and 3 for the
    // readers below.
    lua_rawgeti(L, 1, 1);
    lua_rawgeti(L, 1, 2);
    Timer *timer = static_cast<Timer *>(L_arg_userdata(L, 2));
    unsigned id = L_arg_uint(L, 3);
    // Reading a record that is no timer would misread its fields.
    if (!mp_contains(&mp_timer, timer))
        L_FAIL(L, "Assertion `%s` failed: Not a timer handle.", "mp_contains(&mp_timer, timer)");
    // A cleared owner or a differing id returns quietly rather than raising.
    if (!timer->owner || timer->timer_id != id)
        return 0; // fired, cancelled, dropped, or the record holds another timer
    void *owner = timer->owner;
    // Cameras and worlds keep their timers on their embedded body, and bodies on themselves.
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

// --- step functions --------------------------------------------------------------------

namespace {

void *step_handle(StepFunction sf)
{
    // A function pointer passes through intptr_t to become a light userdata value. This is the
    // form the STEPFUNC_ constants carry and __GetStep returns.
    return reinterpret_cast<void *>(reinterpret_cast<intptr_t>(sf));
}

// __SetStep and __SetAfterStep: a script function id and its data id.
int set_step_lua(lua_State *L, intptr_t Body::*func, intptr_t Body::*data, unsigned native_flag)
{
    // Takes the body, an optional function id and a required data id. Clearing the native flag
    // makes the stored number count as a script function id, and a function id of 0 removes the
    // step.
    L_ARGS(L, 3);
    void *obj = L_arg_userdata(L, 1);
    int func_id = L_absent(L, 2) ? 0 : L_arg_int(L, 2);
    int arg_id = L_arg_int(L, 3);
    if (!(func_id != 0 || arg_id == 0))
        check_failed(CHECK_SITE(L), "sf != 0 || argID == 0", "Step-function missing but user arguments present.");
    Body *body = GET_BODY(L, obj);
    body->flags &= ~native_flag;
    body->*func = func_id;
    body->*data = arg_id;
    return 0;
}

// The function (nil for none) and its data id.
int get_step_lua(lua_State *L, intptr_t Body::*func, intptr_t Body::*data, unsigned native_flag,
                 const char *data_cond)
{
    // With no function it returns nil and 0. A native function comes back as light userdata, equal
    // to the matching STEPFUNC_ constant. A script function comes back as its id number.
    L_ARGS(L, 1);
    void *obj = L_arg_userdata(L, 1);
    Body *body = GET_BODY(L, obj);
    if (body->*func == 0) {
        if (!(body->*data == 0))
            check_failed(CHECK_SITE(L), data_cond, "Step-function missing but user arguments present.");
        lua_pushnil(L);
        lua_pushnumber(L, 0);
        return 2;
    }
    if (body->flags & native_flag)
        lua_pushlightuserdata(L, reinterpret_cast<void *>(body->*func));
    else
        lua_pushnumber(L, static_cast<lua_Number>(body->*func));
    lua_pushnumber(L, static_cast<lua_Number>(body->*data));
    return 2;
}

} // namespace

int LUA_SetStep(lua_State *L)
{
    // Uses the step fields and BODY_STEP_C; __SetAfterStep uses the after-step fields and
    // BODY_AFTERSTEP_C.
    return set_step_lua(L, &Body::step_func, &Body::step_cb_data, BODY_STEP_C);
}

int LUA_SetAfterStep(lua_State *L)
{
    return set_step_lua(L, &Body::afterstep_func, &Body::afterstep_cb_data, BODY_AFTERSTEP_C);
}

int LUA_GetStep(lua_State *L)
{
    return get_step_lua(L, &Body::step_func, &Body::step_cb_data, BODY_STEP_C, "body->step_cb_data == 0");
}

int LUA_GetAfterStep(lua_State *L)
{
    // No operation sets a native after-step function.
    return get_step_lua(L, &Body::afterstep_func, &Body::afterstep_cb_data, 0, "body->afterstep_cb_data == 0");
}

int LUA_SetStepC(lua_State *L)
{
    L_ARGS_RANGE(L, 2, 3);
    void *obj = L_arg_userdata(L, 1);
    // The step function arrives as a light userdata handle, such as eapi.STEPFUNC_STD.
    intptr_t sf = reinterpret_cast<intptr_t>(L_arg_userdata(L, 2));
    int arg_id = L_arg_int(L, 3);
    Body *body = GET_BODY(L, obj);
    check_site at = CHECK_SITE(L);
    // Any other pointer would be called as code at the next step.
    if (!native_step_known(sf))
        check_failed(at, "native_step_known(sf)", "Not a native step function.");
    // The built-ins move what they step, and a world's root stays at (0, 0).
    bool builtin = sf == reinterpret_cast<intptr_t>(stepfunc_std) || sf == reinterpret_cast<intptr_t>(stepfunc_rot);
    if (builtin && body_is_static(body))
        check_failed(at, "body != &body->world->static_body",
                     "A built-in step function cannot run on a world's root body.");
    // Sets the native flag so the value is read as a function pointer, not a script id.
    body->flags |= BODY_STEP_C;
    body->step_func = sf;
    body->step_cb_data = arg_id;
    return 0;
}

// --- registration -------------------------------------------------------------------------

namespace {

// Pairs an eapi name with the C function bound to it.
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
    {"NewSpriteList", LUA_NewSpriteList},
    {"ChopImage", LUA_ChopImage},
    {"Clone", LUA_Clone},
    {"__Clear", LUA_Clear},
    {"Destroy", LUA_Destroy},
    {"Quit", LUA_Quit},
    {"__AddTimer", LUA_AddTimer},
    {"CancelTimer", LUA_CancelTimer},
    {"__SetStep", LUA_SetStep},
    {"__SetAfterStep", LUA_SetAfterStep},
    {"__GetStep", LUA_GetStep},
    {"__GetAfterStep", LUA_GetAfterStep},
    {"__SetStepC", LUA_SetStepC},
    {"Link", LUA_Link},
    {"Unlink", LUA_Unlink},
    {"__Collide", LUA_Collide},
    {"GetGroup", LUA_GetGroup},
    {"SelectShape", LUA_SelectShape},
    {"Random", LUA_Random},
    {"RandomSeed", LUA_RandomSeed},
    {"SetPos", LUA_SetPos},
    {"SetPosX", LUA_SetPosX},
    {"SetPosY", LUA_SetPosY},
    {"SetPosCentered", LUA_SetPosCentered},
    {"GetPos", LUA_GetPos},
    {"GetPrevPos", LUA_GetPrevPos},
    {"GetDeltaPos", LUA_GetDeltaPos},
    {"AnimatePos", LUA_AnimatePos},
    {"GetVel", LUA_GetVel},
    {"SetVel", LUA_SetVel},
    {"SetVelX", LUA_SetVelX},
    {"SetVelY", LUA_SetVelY},
    {"SetAcc", LUA_SetAcc},
    {"Blend", LUA_Blend},
    {"FlipX", LUA_FlipX},
    {"FlipY", LUA_FlipY},
    {"GetDepth", LUA_GetDepth},
    {"SetDepth", LUA_SetDepth},
    {"GetColor", LUA_GetColor},
    {"SetColor", LUA_SetColor},
    {"AnimateColor", LUA_AnimateColor},
    {"AnimatingColor", LUA_AnimatingColor},
    {"GetSize", LUA_GetSize},
    {"SetSize", LUA_SetSize},
    {"AnimateSize", LUA_AnimateSize},
    {"SetAngle", LUA_SetAngle},
    {"AnimateAngle", LUA_AnimateAngle},
    {"GetFrame", LUA_GetFrame},
    {"SetFrame", LUA_SetFrame},
    {"Animate", LUA_Animate},
    {"AnimateFrame", LUA_AnimateFrame},
    {"AnimatingFrame", LUA_AnimatingFrame},
    {"StopAnimation", LUA_StopAnimation},
    {"SetAnimPos", LUA_SetAnimPos},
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
    {"ShowCursor", LUA_ShowCursor},
    {"HideCursor", LUA_HideCursor},
    {"Enable", LUA_Enable},
    {"Disable", LUA_Disable},
    {"DrawToTexture", LUA_DrawToTexture},
    {"NextCamera", LUA_NextCamera},
    {"SetBoundary", LUA_SetBoundary},
    {"What", LUA_What},
    {"Log", LUA_Log},
    {"Fractal", LUA_Fractal},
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

// Animation types exposed as numbers, the same values arg_anim_type reads back.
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

struct eapi_stepfunc {
    const char *name;
    StepFunction sf;
};

// Exposed as light userdata so __SetStepC can take them and __GetStep can return values equal to
// them.
constexpr eapi_stepfunc stepfunc_constants[] = {
    {"STEPFUNC_STD", stepfunc_std},
    {"STEPFUNC_ROT", stepfunc_rot},
};

} // namespace

// Builds the global eapi table, binds every function and constant into it, then runs eapi.lua. Any
// load or run error is fatal.
void eapi_register(lua_State *L)
{
    lua_newtable(L);
    lua_setglobal(L, "eapi");
    // lua_setglobal popped the table, so it is fetched again. It stays on the stack, and
    // eapi_index keeps its position for the rawsets below and for other code.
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
        // With audio off, every audio name is bound to LUA_Dummy, so scripts can call them and get
        // nothing back.
        lua_pushcfunction(L, audio_on ? e.func : LUA_Dummy);
        lua_rawset(L, eapi_index);
    }
    for (const eapi_constant &c : anim_constants) {
        lua_pushstring(L, c.name);
        lua_pushnumber(L, c.value);
        lua_rawset(L, eapi_index);
    }
    for (const eapi_stepfunc &c : stepfunc_constants) {
        lua_pushstring(L, c.name);
        lua_pushlightuserdata(L, step_handle(c.sf));
        lua_rawset(L, eapi_index);
    }

    // The script runs with the handler at errfunc_index. On failure the error text on top of the
    // stack goes into the fatal message.
    if (luaL_loadfile(L, "eapi.lua") != 0 || lua_pcall(L, 0, 0, errfunc_index) != 0)
        fatal_error("[Lua] %s", lua_tostring(L, -1));
}
