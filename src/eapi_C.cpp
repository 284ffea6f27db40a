// The native engine interface and the handle checks that both faces share.
#include "eapi_C.h"

#include "common.h"
#include "audio.h"
#include "config.h"
#include "eapi_Lua.h"
#include "texture.h"
#include "mem.h"
#include "property.h"
#include "render.h"
#include "stepfunc.h"
#include "util_lua.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <SDL.h>

extern "C" {
#include <lua.h>
}

namespace {

// Condition texts nest the handle's expression a few levels deep; each holds
// its handle's expression up to five times.
constexpr size_t expr_size = 512;
// Six expression lengths per condition: with the 512-byte expression that gives 3072 bytes, enough
// for the up to five copies that each condition text embeds plus its fixed wording.
constexpr size_t cond_size = 6 * expr_size;

// The order must match kind_names, which is indexed by these values.
enum check_kind { KIND_WORLD, KIND_BODY, KIND_CAMERA, KIND_SHAPE, KIND_TILE, KIND_SPRITELIST };

constexpr const char *kind_names[] = {"World", "Body", "Camera", "Shape", "Tile", "SpriteList"};

// Builds the failure report for a handle that failed its check. With a script state in `at.L` the
// report goes through L_fail; otherwise it is logged and the call ends in log_abort. Worlds get
// their own wording. Every kind except SpriteList ends its text with a period, chosen through
// `tail`.
[[noreturn]] void invalid_object(const check_site &at, const char *cond, check_kind kind, const void *obj)
{
    // object_name reads whatever the handle points at, so the report can say what the bad handle
    // looks like.
    const char *name = object_name(obj);
    const char *tail = kind == KIND_SPRITELIST ? "" : ".";
    if (at.L) {
        if (kind == KIND_WORLD)
            L_fail(at.L, at.file, at.line,
                   "Assertion `%s` failed: Invalid World object; looks like `%s` (if it is a World, "
                   "then there is something else wrong).",
                   cond, name);
        L_fail(at.L, at.file, at.line, "Assertion `%s` failed: Invalid %s object; looks more like `%s`%s",
               cond, kind_names[kind], name, tail);
    }
    log_msg("[C] Assertion failed in %s:%d", at.file, at.line);
    log_err("Assertion (%s) failed: Invalid %s object; looks more like `%s`%s", cond, kind_names[kind],
            name, tail);
    log_abort();
}

// The handle expression of a field of the checked record, for the next level.
void sub_expr(char (&buf)[expr_size], const char *fmt, const char *expr)
{
    // snprintf truncates a nested expression that would pass 511 characters, so a deep chain still
    // fits the buffer.
    snprintf(buf, sizeof buf, fmt, expr);
}

} // namespace

// Reads the leading int tag that each handle starts with. memcpy avoids an unaligned or
// type-punned read. A null handle yields 0, which falls to the default branch of every switch
// below.
int objtype_of(const void *obj)
{
    int tag = 0;
    if (obj)
        memcpy(&tag, obj, sizeof tag);
    return tag;
}

// World validity is delegated to world_is_live. The condition text is formatted only when that
// fails, and it repeats the handle's expression four times.
void check_world(const check_site &at, const void *obj, const char *expr)
{
    if (world_is_live(static_cast<const World *>(obj)))
        return;
    char cond[cond_size];
    snprintf(cond, sizeof cond,
             "((%1$s) && ((World *)(%1$s))->objtype == OBJTYPE_WORLD && ((World *)(%1$s))->step_ms > 0 "
             "&& !((World *)(%1$s))->killme)",
             expr);
    invalid_object(at, cond, KIND_WORLD, obj);
}

// A body is checked in two levels: its own tag first, then its world.
void check_body(const check_site &at, const void *obj, const char *expr)
{
    // On a wrong tag invalid_object ends the call, so the cast below only runs on a real body.
    if (objtype_of(obj) != OBJTYPE_BODY) {
        char cond[cond_size];
        snprintf(cond, sizeof cond, "((%1$s) && ((Body *)(%1$s))->objtype == OBJTYPE_BODY)", expr);
        invalid_object(at, cond, KIND_BODY, obj);
    }
    const World *world = static_cast<const Body *>(obj)->world;
    // Condition texts are made only for a failing level: checks sit on
    // per-step paths (the built-in step functions check on every call).
    if (world_is_live(world))
        return;
    // For a body handle `b`, the world's expression becomes `((Body *)(b))->world`, so the report
    // shows the path that failed.
    char world_expr[expr_size];
    sub_expr(world_expr, "((Body *)(%s))->world", expr);
    check_world(at, world, world_expr);
}

namespace {

// Tests the same rules as check_body without building any text. Callers use it to skip the
// reporting path when all is well.
bool body_passes(const Body *b)
{
    return objtype_of(b) == OBJTYPE_BODY && world_is_live(b->world);
}

} // namespace

// A camera embeds its body, so after the tag test only that embedded body and its world remain to
// check. For a handle written `cam`, a failing world is reported as `((Body *)(&((Camera
// *)(cam))->body))->world`.
void check_camera(const check_site &at, const void *obj, const char *expr)
{
    if (objtype_of(obj) != OBJTYPE_CAMERA) {
        char cond[cond_size];
        snprintf(cond, sizeof cond, "((%1$s) && ((Camera *)(%1$s))->objtype == OBJTYPE_CAMERA)", expr);
        invalid_object(at, cond, KIND_CAMERA, obj);
    }
    const Body *b = &static_cast<const Camera *>(obj)->body;
    if (body_passes(b))
        return;
    char body[expr_size];
    sub_expr(body, "&((Camera *)(%s))->body", expr);
    check_body(at, b, body);
}

// A shape passes only with the shape tag, a rectangle or circle type and a non-null group. Its
// body is then checked like a camera's.
void check_shape(const check_site &at, const void *obj, const char *expr)
{
    const Shape *s = static_cast<const Shape *>(obj);
    // Short-circuit order matters: the type and group fields are read only after the tag matched.
    if (objtype_of(obj) != OBJTYPE_SHAPE ||
        !(s->shape_type == SHAPE_RECTANGLE || s->shape_type == SHAPE_CIRCLE) || !s->group) {
        char cond[cond_size];
        snprintf(cond, sizeof cond,
                 "((%1$s) && ((Shape *)(%1$s))->objtype == OBJTYPE_SHAPE && (((Shape *)(%1$s))->shape_type "
                 "== SHAPE_RECTANGLE || ((Shape *)(%1$s))->shape_type == SHAPE_CIRCLE) && ((Shape "
                 "*)%1$s)->group != NULL)",
                 expr);
        invalid_object(at, cond, KIND_SHAPE, obj);
    }
    if (body_passes(s->body))
        return;
    char body[expr_size];
    sub_expr(body, "((Shape *)(%s))->body", expr);
    check_body(at, s->body, body);
}

namespace {

// A sprite list needs a texture, a frame array and at least one frame. num_frames of 0 fails here,
// so callers may index frames[0] afterwards.
bool spritelist_passes(const SpriteList *sl)
{
    return objtype_of(sl) == OBJTYPE_SPRITELIST && sl->tex && sl->frames && sl->num_frames > 0;
}

} // namespace

// A sprite list has no owner to recurse into, so this is a single-level check.
void check_spritelist(const check_site &at, const void *obj, const char *expr)
{
    if (spritelist_passes(static_cast<const SpriteList *>(obj)))
        return;
    char cond[cond_size];
    snprintf(cond, sizeof cond,
             "((%1$s) && ((SpriteList *)(%1$s))->objtype == OBJTYPE_SPRITELIST && ((SpriteList "
             "*)(%1$s))->tex && ((SpriteList *)(%1$s))->frames && ((SpriteList *)(%1$s))->num_frames > 0)",
             expr);
    invalid_object(at, cond, KIND_SPRITELIST, obj);
}

// A tile always needs a valid body. Its sprite list is optional and is checked only when set.
void check_tile(const check_site &at, const void *obj, const char *expr)
{
    if (objtype_of(obj) != OBJTYPE_TILE) {
        char cond[cond_size];
        snprintf(cond, sizeof cond, "((%1$s) && ((Tile *)(%1$s))->objtype == OBJTYPE_TILE)", expr);
        invalid_object(at, cond, KIND_TILE, obj);
    }
    const Tile *t = static_cast<const Tile *>(obj);
    // One buffer serves both sub-checks, since each sub-check reports and ends the call before the
    // next can run.
    char sub[expr_size];
    if (!body_passes(t->body)) {
        sub_expr(sub, "((Tile *)(%s))->body", expr);
        check_body(at, t->body, sub);
    }
    if (t->sprite_list && !spritelist_passes(t->sprite_list)) {
        sub_expr(sub, "((Tile *)(%s))->sprite_list", expr);
        check_spritelist(at, t->sprite_list, sub);
    }
}

// For tags that the calling dispatcher does not handle. Without a script state this is
// fatal_error, not the assertion path.
void wrong_kind(const check_site &at, const void *obj)
{
    if (at.L)
        L_fail(at.L, at.file, at.line, "Unexpected object type: %s.", object_name(obj));
    fatal_error("Unexpected object type: %s.", object_name(obj));
}

// The reason text is formatted into 512 bytes, and vsnprintf truncates a longer one. Scripts get
// the condition and reason through L_fail; native callers get them logged, and the call ends in
// log_abort.
void check_failed(const check_site &at, const char *cond, const char *reason_fmt, ...)
{
    char reason[512];
    va_list args;
    va_start(args, reason_fmt);
    vsnprintf(reason, sizeof reason, reason_fmt, args);
    va_end(args);
    if (at.L)
        L_fail(at.L, at.file, at.line, "Assertion `%s` failed: %s", cond, reason);
    log_msg("[C] Assertion failed in %s:%d", at.file, at.line);
    log_err("Assertion (%s) failed: %s", cond, reason);
    log_abort();
}

// Resolves a parent handle to the body that new children hang on. A camera gives its embedded body
// and a world its static_body. Shapes and tiles are refused here, unlike in get_body_of_at.
Body *get_body_at(const check_site &at, void *obj, const char *expr)
{
    switch (objtype_of(obj)) {
    case OBJTYPE_CAMERA:
        check_camera(at, obj, expr);
        return &static_cast<Camera *>(obj)->body;
    case OBJTYPE_WORLD:
        check_world(at, obj, expr);
        return &static_cast<World *>(obj)->static_body;
    case OBJTYPE_BODY:
        check_body(at, obj, expr);
        return static_cast<Body *>(obj);
    default:
        wrong_kind(at, obj);
    }
}

// --- constructors ---------------------------------------------------------------------

void check_new_world(const check_site &at, const char *name, unsigned step, BB area, unsigned cellsz)
{
    // The name plus its terminator must fit the world's name buffer: at most WORLD_NAME_SIZE - 1
    // characters.
    if (!(strlen(name) < WORLD_NAME_SIZE))
        check_failed(at, "strlen(name) < sizeof(world->name)", "World name is too long (at most %u characters).",
                     WORLD_NAME_SIZE - 1);
    // The step length is checked in whole milliseconds from 1 to 999, so 0 can never reach
    // world_new.
    if (!(step >= 1 && step <= 999))
        check_failed(at, "step >= 1 && step <= 999", "Step length must be 1 to 999 ms, not %u.", step);
    // The cell size must be at least 1 and fit a signed int.
    if (!(cellsz >= 1 && cellsz <= 2147483647u))
        check_failed(at, "cellsz >= 1 && cellsz <= 2147483647", "Invalid grid cell size %u.", cellsz);
    // The cell count comes back in 64 bits, so a huge area against a small cell is compared, not
    // wrapped.
    uint64_t cells = grid_cell_count(area, cellsz);
    if (!(cells <= grid_max_cells()))
        check_failed(at, "grid_cell_count(area, cellsz) <= GRID_MAX_CELLS",
                     "The grid area needs %llu cells of size %u; a world's grid has at most %u.",
                     static_cast<unsigned long long>(cells), cellsz, GRID_MAX_CELLS);
}

World *NewWorld(const char *name, unsigned step, BB area, unsigned cellsz, unsigned trace_skip)
{
    // The area must have positive extent on both axes, with b below t, before the grid size is
    // worked out.
    if (!(area.l < area.r && area.b < area.t))
        check_failed(CHECK_SITE(nullptr), "area.l < area.r && area.b < area.t", "Invalid area box.");
    check_new_world(CHECK_SITE(nullptr), name, step, area, cellsz);
    return world_new(name, step, area, cellsz, trace_skip);
}

Body *NewBody(void *parent, vect_f pos)
{
    // GET_BODY accepts a world, camera or body parent, so a new body can hang on any of them.
    return body_new(GET_BODY(nullptr, parent), pos, 0);
}

Camera *new_camera_at(const check_site &at, World *world, vect_f pos, const vect_i *size_arg,
                      const BB *viewport_arg, int sort)
{
    // A pixel_scale of 0 is treated as 1. Script coordinates are divided by the scale to get
    // screen units.
    unsigned scale = config.pixel_scale ? config.pixel_scale : 1;
    // Divides by the scale with integer division. For example, with a scale of 2, 641 becomes 320.
    auto scaled = [scale](int v) { return static_cast<int>(static_cast<unsigned>(v) / scale); };
    BB viewport;
    // Precedence: an explicit viewport wins, then a size, then the whole screen. With only a size,
    // the viewport starts at the top-left corner and b is the height.
    if (viewport_arg) {
        viewport = {scaled(viewport_arg->l), scaled(viewport_arg->r), scaled(viewport_arg->b),
                    scaled(viewport_arg->t)};
    } else if (size_arg) {
        if (!(size_arg->x > 0 && size_arg->y > 0))
            check_failed(at, "size_arg->x > 0 && size_arg->y > 0", "Camera size must be positive.");
        viewport = {0, scaled(size_arg->x), scaled(size_arg->y), 0};
    } else {
        viewport = {0, static_cast<int>(config.screen_width), static_cast<int>(config.screen_height), 0};
    }
    // Widths are taken in 64 bits: a viewport wider than the int range is refused.
    int64_t w = static_cast<int64_t>(viewport.r) - viewport.l;
    // b minus t, because in these boxes b is the larger screen coordinate, as the full-screen
    // default {0, w, h, 0} shows.
    int64_t h = static_cast<int64_t>(viewport.b) - viewport.t;
    if (!(w > 0 && h > 0 && w <= INT32_MAX && h <= INT32_MAX))
        check_failed(at, "viewport.r > viewport.l && viewport.b > viewport.t", "Invalid camera viewport.");

    // Without an explicit size, the camera's size is the viewport scaled back up. For example, a
    // 320x240 viewport at scale 2 gives 640x480.
    int64_t sx = size_arg ? size_arg->x : w * scale, sy = size_arg ? size_arg->y : h * scale;
    if (!(sx >= 0 && sy >= 0 && (sx > 0 || sy > 0)))
        check_failed(at, "size.x >= 0 && size.y >= 0 && (size.x > 0 || size.y > 0)",
                     "Invalid camera size (%lld, %lld).", static_cast<long long>(sx),
                     static_cast<long long>(sy));
    // A zero axis keeps the viewport's aspect ratio. For example, viewport 320x240 and size (0,
    // 300) give sx = 300 * 320 / 240 = 400. Only a call with both a size and a viewport can reach
    // this, since a size alone with a zero axis already failed the viewport check.
    if (sx == 0)
        sx = sy * w / h;
    if (sy == 0)
        sy = sx * h / w;
    // The derived axis is checked again: the ratio can round down to 0 or grow past the int range.
    if (!(sx > 0 && sy > 0 && sx <= INT32_MAX && sy <= INT32_MAX))
        check_failed(at, "size.x > 0 && size.y > 0", "Invalid camera size (%lld, %lld).",
                     static_cast<long long>(sx), static_cast<long long>(sy));

    // The camera gets its position and sort key before cam_insert, which may place it among the
    // other cameras by that key.
    Camera *cam = cam_new(world, {static_cast<int>(sx), static_cast<int>(sy)}, viewport);
    body_set_pos(&cam->body, pos);
    cam->sort = sort;
    cam_insert(cam);
    return cam;
}

Camera *NewCamera(World *world, vect_f pos, const vect_i *size_arg, const BB *viewport_arg, int sort)
{
    // The world is checked here because new_camera_at does not check it.
    CHECK_WORLD(nullptr, world);
    return new_camera_at(CHECK_SITE(nullptr), world, pos, size_arg, viewport_arg, sort);
}

void check_new_tile_size(const check_site &at, const vect_f *size_arg, const void *sprite_list)
{
    // Without a size, the tile takes its size from the sprite list, so at least one of the two is
    // required.
    if (!size_arg && !sprite_list)
        check_failed(at, "size_arg", "Missing size argument. If sprite-list is not given, then size must be.");
    if (size_arg && !(size_arg->x > 0 && size_arg->y > 0))
        check_failed(at, "size_arg->x > 0 && size_arg->y > 0", "Negative size value(s): (%.2f, %.2f).",
                     static_cast<double>(size_arg->x), static_cast<double>(size_arg->y));
}

// Builds a tile on the parent's body. A missing size is stored as a negative placeholder, which
// marks an automatic size. SetSpriteList then replaces it with the list's largest frame, negated.
Tile *NewTile(void *parent, vect_f offset, const vect_f *size_arg, SpriteList *spriteList, float depth)
{
    check_new_tile_size(CHECK_SITE(nullptr), size_arg, spriteList);
    Body *body = GET_BODY(nullptr, parent);
    // Any negative value works as the marker. For example, a list whose largest frame is 32x16
    // turns it into (-32, -16), which GetSize reports as (32, 16).
    vect_f size = size_arg ? *size_arg : vect_f{-10, -10};
    Tile *t = tile_new(body, offset, size, depth, objtype_of(parent) != OBJTYPE_CAMERA);
    SetSpriteList(t, spriteList);
    return t;
}

// Shifts the new tile back by half its size so that the offset names its centre. For example,
// offset (100, 50) with size 32x16 ends at (84, 42).
Tile *NewTileCentered(void *parent, vect_f offset, const vect_f *size, SpriteList *spriteList, float depth)
{
    Tile *t = NewTile(parent, offset, size, spriteList, depth);
    vect_f sz = GetSize(t);
    vect_f pos = GetPos(t);
    SetPos(t, {pos.x - sz.x / 2, pos.y - sz.y / 2});
    return t;
}

// --- queries ------------------------------------------------------------------------

World *get_world_of_at(const check_site &at, void *obj)
{
    // Each kind reaches its world through its body, after the full chain check. Messages name the
    // handle `obj`.
    switch (objtype_of(obj)) {
    case OBJTYPE_WORLD:
        check_world(at, obj, "obj");
        return static_cast<World *>(obj);
    case OBJTYPE_BODY:
        check_body(at, obj, "obj");
        return static_cast<Body *>(obj)->world;
    case OBJTYPE_CAMERA:
        check_camera(at, obj, "obj");
        return static_cast<Camera *>(obj)->body.world;
    case OBJTYPE_SHAPE:
        check_shape(at, obj, "obj");
        return static_cast<Shape *>(obj)->body->world;
    case OBJTYPE_TILE:
        check_tile(at, obj, "obj");
        return static_cast<Tile *>(obj)->body->world;
    default:
        wrong_kind(at, obj);
    }
}

Body *get_body_of_at(const check_site &at, void *obj)
{
    // The same dispatch as get_world_of_at, but it returns the body itself. That is the
    // static_body for worlds and the embedded body for cameras.
    switch (objtype_of(obj)) {
    case OBJTYPE_WORLD:
        check_world(at, obj, "obj");
        return &static_cast<World *>(obj)->static_body;
    case OBJTYPE_BODY:
        check_body(at, obj, "obj");
        return static_cast<Body *>(obj);
    case OBJTYPE_CAMERA:
        check_camera(at, obj, "obj");
        return &static_cast<Camera *>(obj)->body;
    case OBJTYPE_SHAPE:
        check_shape(at, obj, "obj");
        return static_cast<Shape *>(obj)->body;
    case OBJTYPE_TILE:
        check_tile(at, obj, "obj");
        return static_cast<Tile *>(obj)->body;
    default:
        wrong_kind(at, obj);
    }
}

World *GetWorld(void *obj)
{
    return get_world_of_at(CHECK_SITE(nullptr), obj);
}

Body *GetBody(void *obj)
{
    return get_body_of_at(CHECK_SITE(nullptr), obj);
}

// The clock of the body that the handle resolves to.
float GetTime(void *obj)
{
    return body_clock(GET_BODY(nullptr, obj));
}

// Walks from the body that GetBody resolves, so a shape or tile handle lists its body's tiles.
Tile *GetFirstTile(void *obj)
{
    return GetBody(obj)->tiles;
}

// The tiles form a singly linked list through `next`.
Tile *GetNextTile(Tile *t)
{
    return t->next;
}

SpriteList *GetSpriteList(Tile *t)
{
    CHECK_TILE(nullptr, t);
    return t->sprite_list;
}

// --- positions and sizes ---------------------------------------------------------------

void set_pos_at(const check_site &at, void *obj, vect_f pos)
{
    // Bodies, cameras and tiles are placed where `pos` says. For shapes, `pos` is a displacement
    // applied to the shape's current definition.
    switch (objtype_of(obj)) {
    case OBJTYPE_BODY: {
        Body *body = static_cast<Body *>(obj);
        check_body(at, body, "obj");
        // Refuses a world's static_body before it is moved.
        check_movable(at, body);
        body_set_pos(body, pos);
        return;
    }
    case OBJTYPE_CAMERA:
        check_camera(at, obj, "obj");
        cam_set_pos(static_cast<Camera *>(obj), pos);
        return;
    case OBJTYPE_TILE:
        check_tile(at, obj, "obj");
        tile_set_pos(static_cast<Tile *>(obj), pos);
        return;
    case OBJTYPE_SHAPE: {
        Shape *s = static_cast<Shape *>(obj);
        check_shape(at, s, "obj");
        // Moved by the vector rounded half up to whole units, from where it is.
        // All in 64 bits: a step saturated at the int range would let the
        // lower end pass (0 + INT_MIN fits) where the upper one is refused.
        auto whole = [](float v) {
            // Held far beyond the int range, where the sums below cannot overflow.
            return std::clamp<int64_t>(L_trunc_int64(floorf(v + 0.5f)), -(INT64_C(1) << 40), INT64_C(1) << 40);
        };
        // Rounds half up: 2.5 moves 3 units and -2.5 moves -2. A value such as 1e30 is clamped to
        // 2^40, so the range check below then refuses it.
        const int64_t dx = whole(pos.x), dy = whole(pos.y);
        ShapeDef def = shape_def(s);
        // Moved on a copy: a refusal leaves the shape as it was.
        auto move = [&at](int *v, int64_t d) {
            // The sum stays within 64 bits because the current value is an int and d lies within
            // ±2^40.
            const int64_t to = *v + d;
            if (!(to >= INT32_MIN && to <= INT32_MAX))
                check_failed(at, "shape_moved_in_int_range(def, d)", "Shape would leave the int range.");
            *v = static_cast<int>(to);
        };
        // A rectangle moves all four edges; a circle moves only its centre offset, so its radius
        // is unchanged.
        if (s->shape_type == SHAPE_RECTANGLE) {
            move(&def.rect.l, dx);
            move(&def.rect.r, dx);
            move(&def.rect.b, dy);
            move(&def.rect.t, dy);
        } else {
            move(&def.circle.offset.x, dx);
            move(&def.circle.offset.y, dy);
        }
        // Only reached after every edge passed the range check, so a refused move changes nothing.
        shape_set_def(s, def);
        return;
    }
    default:
        wrong_kind(at, obj);
    }
}

// Shapes are not accepted here, unlike in set_pos_at.
vect_f get_pos_at(const check_site &at, void *obj)
{
    switch (objtype_of(obj)) {
    case OBJTYPE_BODY:
        check_body(at, obj, "obj");
        return body_pos(static_cast<Body *>(obj));
    case OBJTYPE_CAMERA:
        check_camera(at, obj, "obj");
        return body_pos(&static_cast<Camera *>(obj)->body);
    case OBJTYPE_TILE:
        check_tile(at, obj, "obj");
        return tile_pos(static_cast<Tile *>(obj));
    default:
        wrong_kind(at, obj);
    }
}

void SetPos(void *obj, vect_f pos)
{
    set_pos_at(CHECK_SITE(nullptr), obj, pos);
}

vect_f GetPos(void *obj)
{
    return get_pos_at(CHECK_SITE(nullptr), obj);
}

vect_f GetAbsolutePos(void *obj)
{
    // The handle may be a body or a camera; failure messages name it `body` or `cam`.
    return body_absolute_pos(moving_body_at(CHECK_SITE(nullptr), obj, "body", "cam"));
}

// Narrows a handle to a body whose motion can change: the body itself, or a camera's embedded
// body. Worlds, tiles and shapes fall to wrong_kind. The two names say how the handle is written
// in failure messages.
Body *moving_body_at(const check_site &at, void *obj, const char *body_expr, const char *cam_expr)
{
    switch (objtype_of(obj)) {
    case OBJTYPE_BODY:
        check_body(at, obj, body_expr);
        return static_cast<Body *>(obj);
    case OBJTYPE_CAMERA:
        check_camera(at, obj, cam_expr);
        return &static_cast<Camera *>(obj)->body;
    default:
        wrong_kind(at, obj);
    }
}

void check_movable(const check_site &at, const Body *body)
{
    // A world's root stays where it is made.
    if (body_is_static(body))
        check_failed(at, "body != &body->world->static_body", "A world's root body cannot be moved.");
}

// Reads the position, replaces one component and writes it back, so the handle is checked twice.
// Shapes fail at the read, because get_pos_at does not take them.
void set_pos_component_at(const check_site &at, void *obj, float vect_f::*component, float value)
{
    vect_f p = get_pos_at(at, obj);
    // The component is chosen through a member pointer: &vect_f::x changes x and keeps y.
    p.*component = value;
    set_pos_at(at, obj, p);
}

void set_pos_centered_at(const check_site &at, void *obj, vect_f pos)
{
    // Only handles that both get_size_at and set_pos_at accept reach the move, which means tiles
    // and cameras.
    vect_f size = get_size_at(at, obj);
    set_pos_at(at, obj, {pos.x - size.x / 2, pos.y - size.y / 2});
}

void anim_pos_at(const check_site &at, void *obj, uint8_t type, vect_f end, float duration, float start_time)
{
    switch (objtype_of(obj)) {
    case OBJTYPE_BODY: {
        Body *body = static_cast<Body *>(obj);
        check_body(at, body, "obj");
        // Refused before the animation starts, so a static body never gets a course to run.
        check_movable(at, body);
        body_anim_pos(body, type, end, duration, start_time);
        return;
    }
    case OBJTYPE_CAMERA:
        // Animated, a camera leaves its boundary box behind.
        check_camera(at, obj, "obj");
        body_anim_pos(&static_cast<Camera *>(obj)->body, type, end, duration, start_time);
        return;
    case OBJTYPE_TILE:
        check_tile(at, obj, "obj");
        // Tiles animate through their own routine, as their position is kept by the tile rather
        // than by a body.
        tile_anim_pos(static_cast<Tile *>(obj), type, end, duration, start_time);
        return;
    default:
        wrong_kind(at, obj);
    }
}

void SetPosX(void *obj, float value)
{
    set_pos_component_at(CHECK_SITE(nullptr), obj, &vect_f::x, value);
}

void SetPosY(void *obj, float value)
{
    set_pos_component_at(CHECK_SITE(nullptr), obj, &vect_f::y, value);
}

void SetPosCentered(void *obj, vect_f pos)
{
    set_pos_centered_at(CHECK_SITE(nullptr), obj, pos);
}

void AnimatePos(void *obj, uint8_t type, vect_f end, float duration, float start_time)
{
    anim_pos_at(CHECK_SITE(nullptr), obj, type, end, duration, start_time);
}

vect_f GetVel(void *obj)
{
    return moving_body_at(CHECK_SITE(nullptr), obj, "obj", "obj")->vel;
}

void SetVel(void *obj, vect_f vel)
{
    moving_body_at(CHECK_SITE(nullptr), obj, "body", "cam")->vel = vel;
}

// Two member pointers pick the field and the axis. For example, SetAccY writes body->acc.y.
void set_motion_component_at(const check_site &at, void *obj, vect_f Body::*field, float vect_f::*component,
                             float value)
{
    // Read through the getter's check, as a get followed by a set.
    (moving_body_at(at, obj, "obj", "obj")->*field).*component = value;
}

void SetVelX(void *obj, float value)
{
    set_motion_component_at(CHECK_SITE(nullptr), obj, &Body::vel, &vect_f::x, value);
}

void SetVelY(void *obj, float value)
{
    set_motion_component_at(CHECK_SITE(nullptr), obj, &Body::vel, &vect_f::y, value);
}

vect_f GetAcc(void *obj)
{
    return moving_body_at(CHECK_SITE(nullptr), obj, "obj", "obj")->acc;
}

void SetAcc(void *obj, vect_f acc)
{
    moving_body_at(CHECK_SITE(nullptr), obj, "body", "cam")->acc = acc;
}

void SetAccX(void *obj, float value)
{
    set_motion_component_at(CHECK_SITE(nullptr), obj, &Body::acc, &vect_f::x, value);
}

void SetAccY(void *obj, float value)
{
    set_motion_component_at(CHECK_SITE(nullptr), obj, &Body::acc, &vect_f::y, value);
}

// A camera's size is its pixel size divided by its zoom: 640x480 at zoom 2 gives 320x240. A sprite
// list reports its largest frame.
vect_f get_size_at(const check_site &at, void *obj)
{
    switch (objtype_of(obj)) {
    case OBJTYPE_CAMERA: {
        Camera *cam = static_cast<Camera *>(obj);
        check_camera(at, cam, "cam");
        return {static_cast<float>(cam->size.x) / cam->zoom, static_cast<float>(cam->size.y) / cam->zoom};
    }
    case OBJTYPE_TILE: {
        Tile *t = static_cast<Tile *>(obj);
        check_tile(at, t, "t");
        vect_f s = tile_size(t);
        // A tile with an automatic size stores it negated, so both axes are flipped back before
        // the check.
        if (s.x < 0)
            s = {-s.x, -s.y};
        if (!(s.x > 0 && s.y > 0))
            check_failed(at, "size.x > 0 && size.y > 0", "Tile size is not positive.");
        return s;
    }
    case OBJTYPE_SPRITELIST: {
        SpriteList *sprite_list = static_cast<SpriteList *>(obj);
        check_spritelist(at, sprite_list, "sprite_list");
        vect_i m = texfrag_maxsize(sprite_list->frames, sprite_list->num_frames);
        return {static_cast<float>(m.x), static_cast<float>(m.y)};
    }
    default:
        wrong_kind(at, obj);
    }
}

vect_f GetSize(void *obj)
{
    return get_size_at(CHECK_SITE(nullptr), obj);
}

// --- images, sprite lists and drawing into textures ---------------------------------

void check_texture_name(const check_site &at, size_t len, unsigned bufsize)
{
    // The length must leave room for the terminator within bufsize; an empty name fails.
    if (!(len > 0 && len < bufsize))
        check_failed(at, "len > 0 && len < bufsize", "Texture name must have 1 to %u characters, not %zu.",
                     bufsize - 1, len);
}

void check_frame(const check_site &at, const TexFrag &f, unsigned index)
{
    // Frames run with t at the top, so b must exceed t and r must exceed l.
    if (!(f.r > f.l && f.b > f.t))
        check_failed(at, "frame.r > frame.l && frame.b > frame.t",
                     "Frame %u {l=%d, r=%d, b=%d, t=%d} is empty or inverted.", index, f.l, f.r, f.b, f.t);
}

// Names the whole image as a single frame {l=0, r=w, b=h, t=0}.
TexFrag whole_image_frame(const check_site &at, const Texture *tex)
{
    // A record that the budget left not resident has no size of its own.
    char why[512];
    // texture_over_budget fills `why` with the reason when the texture is not resident.
    if (texture_over_budget(tex, why, sizeof why))
        check_failed(at, "storage <= loaded_max_size", "%s", why);
    // Coordinates are 16-bit: an image of 32768 pixels or more cannot be named whole.
    if (!(tex->w > 0 && tex->h > 0 && tex->w <= INT16_MAX && tex->h <= INT16_MAX))
        check_failed(at, "tex->w > 0 && tex->h > 0 && tex->w <= 32767 && tex->h <= 32767",
                     "Image `%s` of %ux%u pixels cannot be one frame.", tex->name, tex->w, tex->h);
    // The 16-bit check above keeps these narrowing casts exact.
    return {0, static_cast<GLshort>(tex->w), static_cast<GLshort>(tex->h), 0};
}

// Spacing may be negative, which makes cells overlap. For example, size 16 with spacing -4
// advances 12 pixels per cell, while spacing -16 advances 0 and is refused.
void check_chop_cells(const check_site &at, vect_i size, vect_i spacing)
{
    if (!(size.x > 0 && size.y > 0))
        check_failed(at, "size.x > 0 && size.y > 0", "Invalid frame size (%d, %d).", size.x, size.y);
    // A cell with its spacing must advance, or the grid has no columns to count.
    // The sums in 64 bits, also in the text: the one that passes may exceed int.
    const long long step_x = int64_t{size.x} + spacing.x, step_y = int64_t{size.y} + spacing.y;
    if (!(step_x > 0 && step_y > 0))
        check_failed(at, "size.x + spacing.x > 0 && size.y + spacing.y > 0",
                     "Frame size plus spacing must be positive (%lld, %lld).", step_x, step_y);
}

// Cells are numbered row by row across the image. Frames start at cell `first` and advance by
// `skip + 1` cells, and `total` frames are taken; a total of 0 takes every cell from `first` to
// the end. This needs check_chop_cells to have passed, so the steps are positive.
SpriteList *chop_image_at(const check_site &at, Texture *tex, vect_i size, unsigned first, unsigned total,
                          unsigned skip, vect_i spacing, unsigned max_frames)
{
    assert(max_frames <= MAX_CHOP_FRAMES);
    // 64-bit, so that no count of cells or frames wraps into a small one.
    const uint64_t step_x = static_cast<uint64_t>(int64_t{size.x} + spacing.x);
    const uint64_t step_y = static_cast<uint64_t>(int64_t{size.y} + spacing.y);
    // Partial cells at the right and bottom edges are dropped by the integer division.
    const uint64_t num_cols = tex->w / step_x, num_rows = tex->h / step_y;
    const uint64_t step = uint64_t{skip} + 1;
    // For example, a 100x64 image with 16x16 cells has 6 columns and 4 rows, 24 cells. With first
    // 2, total 5 and skip 1, the step is 2 and the sentinel is 2 * 5 + 2 = 12, which fits.
    const uint64_t sentinel = total ? step * total + first : num_rows * num_cols;
    if (!(sentinel <= num_rows * num_cols && first < sentinel))
        check_failed(at, "sentinel <= num_rows * num_cols && first < sentinel", "Image is missing frames.");
    // A ceiling division: (12 - 2 + 2 - 1) / 2 = 5 frames, at cells 2, 4, 6, 8 and 10.
    const uint64_t num_frames = (sentinel - first + step - 1) / step;
    if (!(num_frames <= max_frames))
        check_failed(at, "num_frames <= max_frames", "At most %u frames, not %llu.", max_frames,
                     static_cast<unsigned long long>(num_frames));
    // The count was checked against max_frames, which the assert keeps within MAX_CHOP_FRAMES, so
    // n never passes this array.
    TexFrag frames[MAX_CHOP_FRAMES];
    unsigned n = 0;
    for (uint64_t i = first; i < sentinel; i += step) {
        // For example, cell 6 in a 6-column grid lies in column 0 and row 1: l = 0 and t = 16.
        uint64_t l = step_x * (i % num_cols), t = step_y * (i / num_cols);
        uint64_t r = l + static_cast<unsigned>(size.x), b = t + static_cast<unsigned>(size.y);
        if (!(r <= INT16_MAX && b <= INT16_MAX))
            check_failed(at, "r <= 32767 && b <= 32767", "Frame %u lies beyond 16-bit coordinates.", n);
        frames[n++] = {static_cast<GLshort>(l), static_cast<GLshort>(r), static_cast<GLshort>(b),
                       static_cast<GLshort>(t)};
    }
    return spritelist_new(tex, frames, n);
}

// Switches a tile to a new sprite list, or to none, and resets it to frame 0. A tile with a fixed
// positive size keeps it; an automatic size is recomputed.
void set_sprite_list_at(const check_site &at, Tile *t, SpriteList *sz_sprite_list)
{
    check_tile(at, t, "t");
    if (sz_sprite_list)
        check_spritelist(at, sz_sprite_list, "sz_sprite_list");
    vect_f size = tile_size(t);
    // An automatic size is negative, so this branch runs only for tiles that follow their frames.
    if (size.x <= 0) {
        // An automatic size follows the frames; without a list the old list's
        // largest frame becomes a fixed size.
        SpriteList *from = sz_sprite_list ? sz_sprite_list : t->sprite_list;
        // Clearing the list needs an old list to measure; a tile with an automatic size and no
        // list fails here.
        if (!sz_sprite_list)
            check_spritelist(at, from, "sz_sprite_list");
        vect_i m = texfrag_maxsize(from->frames, from->num_frames);
        // With a new list the size stays automatic, stored negated. With none it becomes the old
        // list's largest frame, now fixed and positive.
        float sign = sz_sprite_list ? -1.0f : 1.0f;
        tile_set_size(t, {sign * static_cast<float>(m.x), sign * static_cast<float>(m.y)});
    }
    t->sprite_list = sz_sprite_list;
    tile_set_frame(t, 0);
}

void draw_to_texture_at(const check_site &at, const char *name, unsigned flags)
{
    // The texture is the screen's size, so what the cameras draw maps one to one onto it.
    const unsigned sw = config.screen_width, sh = config.screen_height;
    // A picture that alone exceeds the budget would be unloaded at once, before
    // anything is drawn into it; refuse it while nothing has changed.
    uint64_t storage = uint64_t{nearest_pow2(sw)} * nearest_pow2(sh) * 4;
    if (!(storage <= loaded_max_size))
        check_failed(at, "storage <= loaded_max_size",
                     "A %ux%u picture does not fit the texture budget of %u MB.", sw, sh, loaded_max_size >> 20);
    Texture *tex = texture_load_blank(name, flags);
    texture_set_size(tex, sw, sh);
    assert(tex->id != 0);
    // Allocates the texture at its power-of-two size with no data; only its top-left screen-sized
    // part is drawn into.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, static_cast<GLsizei>(tex->pow_w), static_cast<GLsizei>(tex->pow_h),
                 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    if ((flags & TEXFLAG_FILTER) && glGenerateMipmap)
        glGenerateMipmap(GL_TEXTURE_2D);
    // With framebuffer objects, every enabled camera renders straight into the texture. The
    // temporary framebuffer is then deleted and the main one bound again.
    if (glGenFramebuffers) {
        GLuint fb = 0;
        glGenFramebuffers(1, &fb);
        glBindFramebuffer(GL_FRAMEBUFFER_EXT, fb);
        glFramebufferTexture2D(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, tex->id, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        for (Camera *cam = cam_list; cam; cam = cam->next)
            if (!cam->disabled)
                render_to_framebuffer(cam);
        glDeleteFramebuffers(1, &fb);
        bind_main_framebuffer();
    } else {
        // Whatever the current read buffer holds, its top row first.
        static unsigned char *pixels, *flipped;
        // Three bytes per pixel, matching the GL_RGB readback.
        const size_t row = size_t{sw} * 3;
        // The buffers are allocated on the first call, at that call's screen size, and kept for
        // later calls.
        if (!pixels) {
            pixels = static_cast<unsigned char *>(mem_alloc(static_cast<unsigned>(row * sh), "glReadPixels buffer"));
            flipped = static_cast<unsigned char *>(mem_alloc(static_cast<unsigned>(row * sh), "glReadPixels flipped"));
        }
        glReadPixels(0, 0, static_cast<GLsizei>(sw), static_cast<GLsizei>(sh), GL_RGB, GL_UNSIGNED_BYTE, pixels);
        // glReadPixels returns the bottom row first, so rows are reversed before upload.
        for (unsigned y = 0; y < sh; y++)
            memcpy(flipped + row * y, pixels + row * (sh - 1 - y), row);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(sw), static_cast<GLsizei>(sh), GL_RGB,
                        GL_UNSIGNED_BYTE, flipped);
    }
    check_gl_errors__();
}

// Loads a texture and builds a sprite list from a null-terminated list of boxes, or from the whole
// image when no box is given. A texture that fails to load returns null here instead of failing.
SpriteList *NewSpriteList(const char *texname, unsigned int flags, const BB *first_subimage, ...)
{
    check_site at = CHECK_SITE(nullptr);
    check_texture_name(at, strlen(texname), TEXTURE_NAME_SIZE);
    Texture *tex = texture_load(texname, flags);
    if (!tex)
        return nullptr;
    TexFrag frames[MAX_LIST_FRAMES];
    unsigned n = 0;
    if (!first_subimage) {
        frames[n++] = whole_image_frame(at, tex);
    } else {
        va_list args;
        va_start(args, first_subimage);
        // The variadic arguments are read until a null pointer; each box becomes one frame.
        for (const BB *bb = first_subimage; bb; bb = va_arg(args, const BB *)) {
            if (!(n < MAX_LIST_FRAMES)) {
                // va_end runs before check_failed, which does not return to this loop.
                va_end(args);
                check_failed(at, "num_frames <= 100", "At most %u frames.", MAX_LIST_FRAMES);
            }
            TexFrag f = {static_cast<GLshort>(bb->l), static_cast<GLshort>(bb->r), static_cast<GLshort>(bb->b),
                         static_cast<GLshort>(bb->t)};
            check_frame(at, f, n);
            frames[n++] = f;
        }
        va_end(args);
    }
    return spritelist_new(tex, frames, n);
}

namespace {

// Unlike NewSpriteList, a missing texture is a failure. SDL's error text is logged first for the
// cause.
Texture *load_texture_native(const check_site &at, const char *texname, unsigned flags)
{
    check_texture_name(at, strlen(texname), TEXTURE_NAME_SIZE);
    Texture *tex = texture_load(texname, flags);
    if (!tex) {
        log_warn("%s", SDL_GetError());
        check_failed(at, "tex != NULL", "Unable to load texture image `%s` (not found).", texname);
    }
    char why[512];
    // A texture that loaded but is not resident under the budget is refused too.
    if (texture_over_budget(tex, why, sizeof why))
        check_failed(at, "storage <= loaded_max_size", "%s", why);
    return tex;
}

} // namespace

SpriteList *ChopImage(const char *texname, unsigned int flags, vect_i size, unsigned int first,
                      unsigned int total, unsigned int skip)
{
    check_site at = CHECK_SITE(nullptr);
    Texture *tex = load_texture_native(at, texname, flags);
    // Native callers cannot pass spacing, so it is zero; only the frame size needs checking.
    check_chop_cells(at, size, {0, 0});
    return chop_image_at(at, tex, size, first, total, skip, {0, 0}, MAX_CHOP_FRAMES_NATIVE);
}

vect_i GetImageSize(const char *image, unsigned int flags)
{
    // Loads the texture, if it is not loaded already, to read its size.
    Texture *tex = load_texture_native(CHECK_SITE(nullptr), image, flags);
    return {static_cast<int>(tex->w), static_cast<int>(tex->h)};
}

void SetSpriteList(Tile *t, SpriteList *sprite_list)
{
    set_sprite_list_at(CHECK_SITE(nullptr), t, sprite_list);
}

void DrawToTexture(const char *name, unsigned int flags)
{
    check_site at = CHECK_SITE(nullptr);
    check_texture_name(at, strlen(name), TEXTURE_NAME_SIZE);
    draw_to_texture_at(at, name, flags);
}

void SetTextureMemoryLimit(unsigned int MB)
{
    texture_limit(MB);
}

// --- step functions ------------------------------------------------------------------

namespace {

// The native step functions that native code has set: scripts may hand back
// what __GetStep gave them, and nothing else that could be called.
constexpr unsigned max_native_steps = 16;
// Holds the native step functions that SetStep has seen, beyond the built-in ones.
intptr_t native_steps[max_native_steps];
unsigned num_native_steps;

// Null and already-known functions are not stored. Once the table is full, later functions are not
// recorded, and the warning is logged only once.
void remember_native_step(intptr_t sf)
{
    if (!sf || native_step_known(sf))
        return;
    if (num_native_steps == max_native_steps) {
        static bool warned;
        if (!warned) {
            warned = true;
            log_warn("More than %u native step functions: scripts cannot set the later ones.",
                     max_native_steps);
        }
        return;
    }
    native_steps[num_native_steps++] = sf;
}

} // namespace

// stepfunc_std and stepfunc_rot are always known; other functions only if SetStep recorded them.
int native_step_known(intptr_t sf)
{
    if (sf == reinterpret_cast<intptr_t>(stepfunc_std) || sf == reinterpret_cast<intptr_t>(stepfunc_rot))
        return 1;
    for (unsigned i = 0; i < num_native_steps; i++) {
        if (native_steps[i] == sf)
            return 1;
    }
    return 0;
}

// Marks the body's step as native, with BODY_STEP_C, and records the function so that
// native_step_known accepts it.
void SetStep(void *obj, StepFunction sf, intptr_t data)
{
    Body *body = GET_BODY(nullptr, obj);
    intptr_t f = reinterpret_cast<intptr_t>(sf);
    remember_native_step(f);
    body->flags |= BODY_STEP_C;
    body->step_func = f;
    body->step_cb_data = data;
}

// --- sizes, colours, angles, depth and zoom ---------------------------------------------

namespace {

void check_tile_size(const check_site &at, const Tile *t, vect_f size)
{
    // Negative on both axes is the automatic size, which needs frames to follow.
    if (!((size.x > 0 && size.y > 0) || (size.x < 0 && size.y < 0 && t->sprite_list)))
        check_failed(at, "(size.x > 0 && size.y > 0) || (size.x < 0 && size.y < 0 && t->sprite_list)",
                     "Invalid tile size (%.2f, %.2f): positive, or negative on both axes with a sprite-list.",
                     static_cast<double>(size.x), static_cast<double>(size.y));
}

} // namespace

// The tag is tested before check_tile, so a non-tile gets the unexpected-type error, not a tile
// assertion.
void set_size_at(const check_site &at, void *obj, vect_f size)
{
    if (objtype_of(obj) != OBJTYPE_TILE)
        wrong_kind(at, obj);
    check_tile(at, obj, "obj");
    Tile *t = static_cast<Tile *>(obj);
    // check_tile_size lets a negative size through only when the tile has a sprite list, so the
    // frames read below exist.
    check_tile_size(at, t, size);
    if (size.x < 0) {
        // The automatic size is kept as the largest frame, negated, as a new
        // tile keeps it: GetSize then tells the size the tile is drawn at.
        vect_i m = texfrag_maxsize(t->sprite_list->frames, t->sprite_list->num_frames);
        // For example, a list whose largest frame is 32x16 stores (-32, -16), and GetSize reports
        // (32, 16).
        size = {-static_cast<float>(m.x), -static_cast<float>(m.y)};
    }
    tile_set_size(t, size);
}

void anim_size_at(const check_site &at, Tile *t, uint8_t type, vect_f end, float duration, float start_time)
{
    // Animations must end at a fixed positive size; the automatic negative form is not allowed as
    // an end.
    if (!(end.x > 0 && end.y > 0))
        check_failed(at, "end.x > 0 && end.y > 0", "Size animation must end at a positive size, not (%.2f, %.2f).",
                     static_cast<double>(end.x), static_cast<double>(end.y));
    tile_anim_size(t, type, end, duration, start_time);
}

namespace {

// Checks a handle that may be a tile or a camera (named `obj`); true for a tile.
bool is_checked_tile(const check_site &at, void *obj)
{
    // Each branch runs the full chain check for its kind before callers cast.
    switch (objtype_of(obj)) {
    case OBJTYPE_TILE:
        check_tile(at, obj, "obj");
        return true;
    case OBJTYPE_CAMERA:
        check_camera(at, obj, "obj");
        return false;
    default:
        wrong_kind(at, obj);
    }
}

} // namespace

void set_color_at(const check_site &at, void *obj, uint32_t c)
{
    // Tiles and cameras keep colour through their own setters.
    if (is_checked_tile(at, obj))
        tile_set_color(static_cast<Tile *>(obj), c);
    else
        cam_set_color(static_cast<Camera *>(obj), c);
}

void anim_color_at(const check_site &at, void *obj, uint8_t type, uint32_t end, float duration,
                   float start_time)
{
    if (is_checked_tile(at, obj))
        tile_anim_color(static_cast<Tile *>(obj), type, end, duration, start_time);
    else
        cam_anim_color(static_cast<Camera *>(obj), type, end, duration, start_time);
}

// Limits the zoom to the range 0.1 to 100.9. The bounds are compared in double precision.
void set_zoom_clamped(Camera *cam, float zoom)
{
    double z = zoom;
    if (z < 0.1)
        zoom = 0.1f;
    else if (z > 100.9)
        zoom = 100.9f;
    cam->zoom = zoom;
}

void SetZoom(Camera *cam, float zoom)
{
    CHECK_CAMERA(nullptr, cam);
    // Written as "not greater than zero", so zero, negative values and NaN all fail before
    // clamping.
    if (!(zoom > 0.0))
        check_failed(CHECK_SITE(nullptr), "zoom > 0.0", "Zoom value (%f) must be positive.",
                     static_cast<double>(zoom));
    set_zoom_clamped(cam, zoom);
}

void SetSize(void *obj, vect_f size)
{
    set_size_at(CHECK_SITE(nullptr), obj, size);
}

void AnimateSize(void *obj, uint8_t type, vect_f end, float duration, float start_time)
{
    CHECK_TILE(nullptr, obj);
    anim_size_at(CHECK_SITE(nullptr), static_cast<Tile *>(obj), type, end, duration, start_time);
}

void AnimateSizeCentered(void *obj, uint8_t type, vect_f end_sz, float duration, float start_time)
{
    CHECK_TILE(nullptr, obj);
    Tile *t = static_cast<Tile *>(obj);
    // The size animation is set up first; the position animation below keeps the centre in place.
    anim_size_at(CHECK_SITE(nullptr), t, type, end_sz, duration, start_time);
    // Read after the animation is made: a negative start time has already
    // changed the size by then.
    vect_f size = GetSize(t);
    vect_f pos = tile_pos(t);
    // Moves by half the change in size. For example, at (84, 42) going from 32x16 to 64x32, the
    // end is (68, 34).
    vect_f end_pos = {pos.x + (size.x - end_sz.x) / 2, pos.y + (size.y - end_sz.y) / 2};
    tile_anim_pos(t, type, end_pos, duration, start_time);
}

void SetColor(void *obj, uint32_t c)
{
    set_color_at(CHECK_SITE(nullptr), obj, c);
}

uint32_t GetColor(void *obj)
{
    // Only tiles are accepted here, though SetColor also takes cameras.
    check_tile(CHECK_SITE(nullptr), obj, "obj");
    return tile_color(static_cast<Tile *>(obj));
}

void AnimateColor(void *obj, uint8_t type, uint32_t end, float duration, float start_time)
{
    anim_color_at(CHECK_SITE(nullptr), obj, type, end, duration, start_time);
}

void SetDepth(Tile *t, float depth)
{
    CHECK_TILE(nullptr, t);
    t->depth = depth;
}

float GetAngle(Tile *t)
{
    return tile_angle(t);
}

void SetAngle(Tile *t, vect_f pivot, float angle)
{
    CHECK_TILE(nullptr, t);
    tile_set_angle(t, pivot, angle);
}

void AnimateAngle(void *obj, uint8_t type, vect_f pivot, float angle, float duration, float start_time)
{
    CHECK_TILE(nullptr, obj);
    tile_anim_angle(static_cast<Tile *>(obj), type, pivot, angle, duration, start_time);
}

// --- frames and mirroring --------------------------------------------------------------

namespace {

// Frame operations need a list to index into.
void need_sprite_list(const check_site &at, const Tile *t)
{
    if (!t->sprite_list)
        check_failed(at, "t->sprite_list", "Cannot set frame because tile has no sprite-list.");
}

} // namespace

// A warning, not a failure: animating fewer than two frames is allowed.
void warn_few_frames(void)
{
    log_warn("Animating sprite-list with less than 2 frames!");
}

unsigned get_frame_at(const check_site &at, Tile *t)
{
    check_tile(at, t, "t");
    return tile_frame(t);
}

void set_frame_at(const check_site &at, Tile *t, unsigned frame_index)
{
    check_tile(at, t, "t");
    need_sprite_list(at, t);
    unsigned n = t->sprite_list->num_frames;
    // The message gives the count as its upper bound; valid indices run from 0 to n - 1.
    if (!(frame_index < n))
        check_failed(at, "frame_index < t->sprite_list->num_frames", "Frame index (%u) out of range [%d..%u]",
                     frame_index, 0, n);
    tile_set_frame(t, frame_index);
}

// Sets up a frame animation from the first frame to the last at FPS frames per second. A negative
// rate runs backwards, from the last frame to the first. counting_last also counts time for the
// last frame to show.
void animate_at(const check_site &at, Tile *t, uint8_t type, float FPS, float start_time, bool counting_last)
{
    check_tile(at, t, "t");
    check_spritelist(at, t->sprite_list, "t->sprite_list");
    unsigned n = t->sprite_list->num_frames;
    if (n < 2)
        warn_few_frames();
    if (FPS == 0.0f)
        check_failed(at, "FPS != 0.0", "Zero frames per second.");
    // The direction comes from the sign of the rate: n = 4 at FPS 8 runs from frame 0 to 3, and at
    // FPS -8 from frame 3 to 0.
    unsigned first = FPS > 0 ? 0 : n - 1, last = FPS > 0 ? n - 1 : 0;
    float duration;
    // For n = 4 at FPS 8 this gives 4 / 8 = 0.5 s when the last frame counts, and 3 / 8 = 0.375 s
    // when it does not. A negative rate divides a negative span, so the result stays positive.
    if (counting_last)
        duration = static_cast<float>(n) / fabsf(FPS);
    else
        duration = static_cast<float>(static_cast<int64_t>(last) - static_cast<int64_t>(first)) / FPS;
    tile_set_frame(t, first);
    // One frame (or a NaN rate) gives the native face no course to run:
    // the first frame stays, static.
    if (!(duration > 0))
        return;
    // A positive start time is wrapped to within one duration behind now: 1.0 with duration 0.375
    // becomes 0.25 - 0.375 = -0.125.
    if (start_time > 0)
        start_time = static_cast<float>(fmod(static_cast<double>(start_time), static_cast<double>(duration)) -
                                        static_cast<double>(duration));
    tile_anim_frame(t, type, last, duration, start_time);
}

void flip_at(Tile *t, unsigned flag, bool flip)
{
    // The old state is read before the flag changes, so that a change in state can be detected
    // below.
    bool was = t->flags & flag;
    if (flip)
        t->flags |= flag;
    else
        t->flags &= ~flag;
    // Mirroring twice gives the frames back.
    if (t->sprite_list && was != flip)
        flip_sprites(t, flag == TILE_FLIP_X, flag == TILE_FLIP_Y);
}

unsigned GetFrame(Tile *t)
{
    return get_frame_at(CHECK_SITE(nullptr), t);
}

void SetFrame(Tile *t, unsigned frame_index)
{
    set_frame_at(CHECK_SITE(nullptr), t, frame_index);
}

// A negative index sets frame 0 without needing a list. Otherwise the index is clamped to the last
// frame: with 4 frames, 9 becomes 3.
void SetFrameClamp(Tile *t, int new_index)
{
    check_site at = CHECK_SITE(nullptr);
    check_tile(at, t, "t");
    if (new_index < 0) {
        tile_set_frame(t, 0);
        return;
    }
    need_sprite_list(at, t);
    unsigned n = t->sprite_list->num_frames;
    unsigned index = static_cast<unsigned>(new_index);
    tile_set_frame(t, index >= n ? n - 1 : index);
}

void Animate(Tile *t, uint8_t anim_type, float FPS, float start_time)
{
    animate_at(CHECK_SITE(nullptr), t, anim_type, FPS, start_time, false);
}

// Passing -1 only queries. The result is the masked flag bit, so it is nonzero when the tile is
// mirrored, not 1.
int FlipX(Tile *t, int flip)
{
    if (flip != -1)
        flip_at(t, TILE_FLIP_X, flip != 0);
    return static_cast<int>(t->flags & TILE_FLIP_X);
}

int FlipY(Tile *t, int flip)
{
    if (flip != -1)
        flip_at(t, TILE_FLIP_Y, flip != 0);
    return static_cast<int>(t->flags & TILE_FLIP_Y);
}

// --- shapes, groups and handlers ----------------------------------------------------------

Group *find_group(World *world, const char *name)
{
    // uthash lookup by name; g is null when the world has no such group.
    Group *g;
    HASH_FIND_STR(world->groups, name, g);
    return g;
}

// Checks, before anything is created, that the named groups not yet in the world have short enough
// names and free ids. Collide uses it so that either both groups are made or neither is.
void check_new_groups(const check_site &at, World *world, const char *a, const char *a_cond,
                      const char *b, const char *b_cond)
{
    unsigned needed = 0;
    for (auto [name, cond] : {std::pair{a, a_cond}, std::pair{b, b_cond}}) {
        // Null names and existing groups need no new id, and b equal to a is counted once.
        if (!name || find_group(world, name) || (name == b && a && strcmp(a, b) == 0))
            continue;
        if (!(strlen(name) < GROUP_NAME_SIZE))
            check_failed(at, cond, "Shape group name length exceeds maximum value (%d).",
                         static_cast<int>(GROUP_NAME_SIZE));
        needed++;
    }
    // The last id handed out must stay within MAX_GROUPS. For example, with next_group_id at
    // MAX_GROUPS, one new group passes and two fail. needed > 0 keeps a check from running when
    // nothing is created.
    if (!(world->next_group_id + needed - 1 <= MAX_GROUPS) && needed > 0)
        check_failed(at, "world->next_group_id <= 19",
                     "World `%s` cannot have more than %u collision groups.", world->name, MAX_GROUPS);
}

// Returns the named group, creating it with the world's next id when absent. The length was
// checked before strcpy writes the name.
Group *group_at(const check_site &at, World *world, const char *name, const char *len_cond)
{
    Group *g = find_group(world, name);
    if (g)
        return g;
    check_new_groups(at, world, name, len_cond, nullptr, nullptr);
    g = mp_alloc_as<Group>(&mp_group);
    strcpy(g->name, name);
    g->index = world->next_group_id++;
    HASH_ADD_STR(world->groups, name, g);
    return g;
}

// Builds a rectangle shape on the parent's body, with the rectangle moved by the offset and
// truncated to whole units. The group is created only after the rectangle passes, so a refused
// shape adds no group.
Shape *new_shape_at(const check_site &at, void *parent, vect_f offset, BB rect, const char *groupName)
{
    Body *body = get_body_at(at, parent, "parent");
    if (!(groupName[0] != '\0'))
        check_failed(at, "groupName[0] != '\\0'", "Empty shape group name.");
    ShapeDef def;
    def.rect = {trunc_int(static_cast<float>(rect.l) + offset.x), trunc_int(static_cast<float>(rect.r) + offset.x),
                trunc_int(static_cast<float>(rect.b) + offset.y), trunc_int(static_cast<float>(rect.t) + offset.y)};
    // Beyond 2^24 floats are coarser than units: a narrow box far out, or one
    // moved past the int range, can lose its width.
    if (!bb_valid(def.rect))
        check_failed(at, "bb_valid(def.rect)",
                     "Shape rectangle {l=%d, r=%d, b=%d, t=%d} at offset (%.2f, %.2f) has no area.",
                     rect.l, rect.r, rect.b, rect.t, static_cast<double>(offset.x),
                     static_cast<double>(offset.y));
    Group *group = group_at(at, body->world, groupName, "strlen(groupName) < sizeof(group->name)");
    Shape *s = shape_new(body, group, SHAPE_RECTANGLE, def);
    s->color = config.defaultShapeColor;
    return s;
}

Shape *NewShape(void *parent, vect_f offset, BB rect, const char *groupName)
{
    // Only asserted: with assertions off, the empty name is still refused in new_shape_at.
    assert(groupName && *groupName);
    return new_shape_at(CHECK_SITE(nullptr), parent, offset, rect, groupName);
}

Group *GetGroup(World *world, const char *name)
{
    assert(name && *name);
    return find_group(world, name);
}

// The rectangle replaces the definition as given, with no offset added.
void SetShape(Shape *s, BB bb)
{
    CHECK_SHAPE(nullptr, s);
    ShapeDef def;
    def.rect = bb;
    shape_set_def(s, def);
}

void AnimateShape(Shape *s, uint8_t type, BB end, float duration, float start_time)
{
    CHECK_SHAPE(nullptr, s);
    ShapeDef def;
    def.rect = end;
    shape_anim_def(s, type, def, duration, start_time);
}

// Fills shape_buf with up to max_shapes shapes that touch a box one unit around the point,
// optionally only from one group. A group name the world does not have gives 0.
unsigned select_shapes(World *world, vect_i point, const char *group_name, Shape **shape_buf,
                       unsigned max_shapes)
{
    assert(shape_buf && max_shapes > 0);
    Group *group = nullptr;
    if (group_name) {
        group = find_group(world, group_name);
        if (!group)
            return 0;
    }
    constexpr unsigned max_candidates = 100;
    // At the ends of the int range the box stops there instead of wrapping.
    auto below = [](int v) { return v > INT_MIN ? v - 1 : v; };
    auto above = [](int v) { return v < INT_MAX ? v + 1 : v; };
    // For example, point (5, 7) gives the box {l=4, r=6, b=6, t=8}.
    BB box = {below(point.x), above(point.x), below(point.y), above(point.y)};
    void *found[max_candidates];
    // At most 100 candidates come from the grid; this is a coarse pass, and shape_vs_bb below does
    // the exact test.
    unsigned n = grid_lookup(&world->grid, box, found, max_candidates, shape_filter);
    unsigned count = 0;
    for (unsigned i = 0; i < n && count < max_shapes; i++) {
        Shape *s = static_cast<Shape *>(found[i]);
        // Every candidate from the grid is checked before its group is read.
        CHECK_SHAPE(nullptr, s);
        if (group && s->group != group)
            continue;
        if (shape_vs_bb(s, box))
            shape_buf[count++] = s;
    }
    return count;
}

unsigned SelectShapes(World *world, vect_i point, const char *group_name, Shape **shape_buf,
                      unsigned max_shapes)
{
    CHECK_WORLD(nullptr, world);
    return select_shapes(world, point, group_name, shape_buf, max_shapes);
}

Shape *SelectShape(World *world, vect_i point, const char *group_name)
{
    Shape *s;
    // A one-slot buffer: s is read only when a shape was found.
    return SelectShapes(world, point, group_name, &s, 1) ? s : nullptr;
}

// Sets the handler for the ordered pair (a, b). a->num_handlers counts a's pairs with a function
// set, and changes only when a function appears or is removed.
void set_handler(World *w, Group *a, Group *b, uint8_t type, intptr_t func, int update, int priority,
                 intptr_t data)
{
    Handler &h = w->handler_map[a->index][b->index];
    if (!h.func && func)
        a->num_handlers++;
    else if (h.func && !func)
        a->num_handlers--;
    h.type = type;
    h.func = func;
    h.update = update;
    h.priority = priority;
    h.data = data;
}

void Collide(World *w, const char *groupname_a, const char *groupname_b, CollisionFunc cf, int update,
             int priority, intptr_t data)
{
    // Both groups are checked together before either is created, so a refusal of the second leaves
    // no orphan first group.
    check_site at = CHECK_SITE(nullptr);
    CHECK_WORLD(nullptr, w);
    check_new_groups(at, w, groupname_a, "strlen(groupname_a) < sizeof(groupA->name)", groupname_b,
                     "strlen(groupname_b) < sizeof(groupB->name)");
    Group *a = group_at(at, w, groupname_a, "strlen(groupname_a) < sizeof(groupA->name)");
    Group *b = group_at(at, w, groupname_b, "strlen(groupname_b) < sizeof(groupB->name)");
    // A pair and its reverse cannot both carry native handlers.
    if (!(w->handler_map[b->index][a->index].type == HANDLER_NONE))
        check_failed(at, "w->handler_map[b->index][a->index].type == HANDLER_NONE",
                     "The reverse group pair already has a handler.");
    // The native handler is stored as an integer-sized function pointer.
    set_handler(w, a, b, HANDLER_C, reinterpret_cast<intptr_t>(cf), update, priority, data);
}

// --- destroying, clearing, pausing ------------------------------------------------------

int is_root_body(const Body *b)
{
    // A world's static_body, or a body that is not in the body pool, such as a camera's embedded
    // body.
    return body_is_static(b) || !mp_contains(&mp_body, b);
}

// Frees one handle by kind. Worlds are handed to world_kill after their sound, grouped under the
// world's address, is faded out.
void destroy_at(const check_site &at, void *obj)
{
    switch (objtype_of(obj)) {
    case OBJTYPE_TILE:
        check_tile(at, obj, "obj");
        tile_free(static_cast<Tile *>(obj));
        return;
    case OBJTYPE_BODY: {
        Body *body = static_cast<Body *>(obj);
        check_body(at, body, "obj");
        // Roots end with their world or camera, never on their own.
        if (is_root_body(body))
            check_failed(at, "!is_root_body(obj)",
                         "A root body (of a world or a camera) cannot be destroyed on its own.");
        body_free(body);
        return;
    }
    case OBJTYPE_SHAPE:
        check_shape(at, obj, "obj");
        shape_free(static_cast<Shape *>(obj));
        return;
    case OBJTYPE_WORLD:
        check_world(at, obj, "obj");
        audio_fadeout_group(reinterpret_cast<uintptr_t>(obj), 1000);
        world_kill(static_cast<World *>(obj));
        return;
    default:
        wrong_kind(at, obj);
    }
}

void Destroy(void *obj)
{
    destroy_at(CHECK_SITE(nullptr), obj);
}

void Clear(void)
{
    // Resets everything shared: the accelerometer, unused textures, all sound (group 0) and the
    // input bindings. Then every live world is killed.
    StopAccelerometer();
    texture_free_unused();
    audio_fadeout_group(0, 1000);
    key_bind = joybutton_bind = joyaxis_bind = EventFunc{};
    // Worlds already marked killme are skipped, so no world is killed twice.
    for (World *w = mp_first_as<World>(&mp_world); w; w = mp_next_as(w)) {
        if (!w->killme)
            world_kill(w);
    }
    // Every record of these pools belongs to some world.
    assert(!mp_first(&mp_gridcell));
    assert(!mp_first(&mp_collision));
    assert(!mp_first(&mp_body));
    assert(!mp_first(&mp_camera));
    assert(!mp_first(&mp_group));
    assert(!mp_first(&mp_property));
}

namespace {

// Pausing a world also pauses its sound group. Pausing a camera sets `disabled`, which keeps it
// out of DrawToTexture's render loop.
void pause_native(void *obj, int pause)
{
    check_site at = CHECK_SITE(nullptr);
    switch (objtype_of(obj)) {
    case OBJTYPE_WORLD:
        check_world(at, obj, "obj");
        if (pause)
            audio_pause_group(reinterpret_cast<uintptr_t>(obj));
        else
            audio_resume_group(reinterpret_cast<uintptr_t>(obj));
        static_cast<World *>(obj)->paused = pause;
        return;
    case OBJTYPE_CAMERA:
        check_camera(at, obj, "obj");
        static_cast<Camera *>(obj)->disabled = pause;
        return;
    default:
        wrong_kind(at, obj);
    }
}

} // namespace

void Pause(void *obj)
{
    pause_native(obj, 1);
}

void Resume(void *obj)
{
    pause_native(obj, 0);
}

void Quit(void)
{
    // Ends the process straight away with status 0.
    exit(0);
}

// --- input bindings -----------------------------------------------------------------

void BindKeyboard(KeyHandler handler, intptr_t data)
{
    // The key dispatch calls a native handler unconditionally.
    if (!handler)
        check_failed(CHECK_SITE(nullptr), "handler != NULL", "No key handler.");
    key_bind = EventFunc{};
    key_bind.type = EVFUNC_TYPE_C;
    key_bind.func.key_func = handler;
    key_bind.callback_data = data;
}

const char *GetKeyName(SDL_Scancode scancode)
{
    const char *name = SDL_GetScancodeName(scancode);
    return *name ? name : "???";
}

SDL_Scancode GetKeyFromName(const char *name)
{
    SDL_Scancode scancode = SDL_GetScancodeFromName(name);
    // SDL_SCANCODE_UNKNOWN is 0, which SDL returns for any name it does not know.
    if (!(scancode != 0))
        check_failed(CHECK_SITE(nullptr), "scancode != SDL_SCANCODE_UNKNOWN", "Unknown scancode name `%s`.",
                     name ? name : "");
    return scancode;
}

// --- timers -------------------------------------------------------------------------

TimerPtr AddTimer(void *obj, float when, TimerFunction func, intptr_t data)
{
    // Written as "not less than zero", so NaN is refused as well as negative offsets.
    if (!(when >= 0.0))
        check_failed(CHECK_SITE(nullptr), "when >= 0.0", "Negative time offset.");
    if (!func)
        check_failed(CHECK_SITE(nullptr), "func != NULL", "No timer function.");
    Body *body = GET_BODY(nullptr, obj);
    Timer *t = body_add_timer(body, obj, when, OBJTYPE_TIMER_C, reinterpret_cast<intptr_t>(func), data);
    // The timer id is kept beside the pointer, so Alive can tell when the record has been reused
    // for another timer.
    return {OBJTYPE_TIMERPTR, t, t->timer_id};
}

void CancelTimer(TimerPtr *timer_ptr)
{
    // Alive clears a stale pointer, so a timer that has already run or been cancelled is left
    // alone.
    if (!Alive(timer_ptr))
        return;
    Timer *timer = timer_ptr->ptr;
    void *owner = timer->owner;
    check_site at = CHECK_SITE(nullptr);
    // The timer is cancelled on the body its owner resolves to: a camera's embedded body, a
    // world's static_body, or the body itself.
    switch (objtype_of(owner)) {
    case OBJTYPE_CAMERA:
        check_camera(at, owner, "owner");
        body_cancel_timer(&static_cast<Camera *>(owner)->body, timer);
        break;
    case OBJTYPE_WORLD:
        check_world(at, owner, "owner");
        body_cancel_timer(&static_cast<World *>(owner)->static_body, timer);
        break;
    case OBJTYPE_BODY:
        check_body(at, owner, "owner");
        body_cancel_timer(static_cast<Body *>(owner), timer);
        break;
    default:
        wrong_kind(at, owner);
    }
    timer_ptr->ptr = nullptr;
}

// For worlds and cameras, the result is whether they are not paused or disabled. A TimerPtr is
// alive while its record still has an owner and the same id. Any other tag, null included, gives 0
// instead of failing.
int Alive(void *obj)
{
    check_site at = CHECK_SITE(nullptr);
    switch (objtype_of(obj)) {
    case OBJTYPE_WORLD:
        check_world(at, obj, "obj");
        return !static_cast<World *>(obj)->paused;
    case OBJTYPE_TIMERPTR: {
        TimerPtr *tp = static_cast<TimerPtr *>(obj);
        if (!tp->ptr || tp->timer_id == 0)
            return 0;
        if (tp->ptr->owner && tp->ptr->timer_id == tp->timer_id)
            return 1;
        // A stale TimerPtr is zeroed, so later calls stop at the null test above.
        memset(tp, 0, sizeof *tp);
        return 0;
    }
    case OBJTYPE_CAMERA:
        check_camera(at, obj, "obj");
        return !static_cast<Camera *>(obj)->disabled;
    default:
        return 0;
    }
}

// --- accelerometer -----------------------------------------------------------------

void StopAccelerometer(void)
{
}

// Always reports 0 and leaves `values` untouched.
int GetAccelerometerAxes(vect3d *values)
{
    (void)values; // left as it was: there are no axes to read
    return 0;
}
