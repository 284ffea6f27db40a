// The native engine interface, and the validity checks of handles shared by
// both faces of the interface.
#pragma once

#include <cstdint>

#include "body.h"
#include "camera.h"
#include "event.h"
#include "geometry.h"
#include "shape.h"
#include "spritelist.h"
#include "tile.h"
#include "timer.h"
#include "world.h"

struct lua_State;

// Where a check is made. With a Lua state, failures are Lua errors of the
// binding; without one (the native face) they are logged and the program
// aborts.
struct check_site {
    lua_State *L;
    const char *file;
    int line;
};
#define CHECK_SITE(L) check_site{(L), __FILE__, __LINE__}

// Each check tests its levels in order; `expr` is the source text of the
// handle, as it appears in the failed condition.
void check_world(const check_site &at, const void *obj, const char *expr);
void check_body(const check_site &at, const void *obj, const char *expr);
void check_camera(const check_site &at, const void *obj, const char *expr);
void check_shape(const check_site &at, const void *obj, const char *expr);
void check_tile(const check_site &at, const void *obj, const char *expr);
void check_spritelist(const check_site &at, const void *obj, const char *expr);
[[noreturn]] void wrong_kind(const check_site &at, const void *obj);
// A failed condition of an operation: "Assertion `cond` failed: reason" on the
// Lua face, "Assertion (cond) failed: reason" natively. The reason is
// formatted by the C library.
[[noreturn]] void check_failed(const check_site &at, const char *cond, const char *reason_fmt, ...)
    TW_PRINTF(3, 4);

#define CHECK_WORLD(L, obj) check_world(CHECK_SITE(L), (obj), #obj)
#define CHECK_BODY(L, obj) check_body(CHECK_SITE(L), (obj), #obj)
#define CHECK_CAMERA(L, obj) check_camera(CHECK_SITE(L), (obj), #obj)
#define CHECK_SHAPE(L, obj) check_shape(CHECK_SITE(L), (obj), #obj)
#define CHECK_TILE(L, obj) check_tile(CHECK_SITE(L), (obj), #obj)
#define CHECK_SPRITELIST(L, obj) check_spritelist(CHECK_SITE(L), (obj), #obj)

// A parent, owner or body handle as a body: a World stands for its root, a
// Camera for its own body.
Body *get_body_at(const check_site &at, void *obj, const char *expr);
#define GET_BODY(L, obj) get_body_at(CHECK_SITE(L), (obj), #obj)

int objtype_of(const void *obj);

// --- native operations -------------------------------------------------------------
World *NewWorld(const char *name, unsigned step, BB area, unsigned cellsz, unsigned trace_skip);
Body *NewBody(void *parent, vect_f pos);
Camera *NewCamera(World *world, vect_f pos, const vect_i *size_arg, const BB *viewport_arg, int sort);
Tile *NewTile(void *parent, vect_f offset, const vect_f *size_arg, SpriteList *spriteList, float depth);
Tile *NewTileCentered(void *parent, vect_f offset, const vect_f *size, SpriteList *spriteList,
                      float depth);

World *GetWorld(void *obj);
Body *GetBody(void *obj);
float GetTime(void *obj);
Tile *GetFirstTile(void *obj);
Tile *GetNextTile(Tile *t);
SpriteList *GetSpriteList(Tile *t);

void SetPos(void *obj, vect_f pos);
void SetPosX(void *obj, float value);
void SetPosY(void *obj, float value);
void SetPosCentered(void *obj, vect_f pos);
vect_f GetPos(void *obj);
vect_f GetAbsolutePos(void *obj);
void AnimatePos(void *obj, uint8_t type, vect_f end, float duration, float start_time);
vect_f GetVel(void *obj);
void SetVel(void *obj, vect_f vel);
void SetVelX(void *obj, float value);
void SetVelY(void *obj, float value);
vect_f GetAcc(void *obj);
void SetAcc(void *obj, vect_f acc);
void SetAccX(void *obj, float value);
void SetAccY(void *obj, float value);
void SetStep(void *obj, StepFunction sf, intptr_t data);
vect_f GetSize(void *obj);
void SetSpriteList(Tile *t, SpriteList *sprite_list);

void BindKeyboard(KeyHandler handler, intptr_t data);
const char *GetKeyName(SDL_Scancode scancode);
SDL_Scancode GetKeyFromName(const char *name);

Shape *NewShape(void *parent, vect_f offset, BB rect, const char *groupName);
Group *GetGroup(World *world, const char *name);
void SetShape(Shape *s, BB bb);
void AnimateShape(Shape *s, uint8_t type, BB end, float duration, float start_time);
unsigned SelectShapes(World *world, vect_i point, const char *group_name, Shape **shape_buf,
                      unsigned max_shapes);
Shape *SelectShape(World *world, vect_i point, const char *group_name);
void Collide(World *w, const char *groupname_a, const char *groupname_b, CollisionFunc cf, int update,
             int priority, intptr_t data);

void Destroy(void *obj);
void Clear(void);
void Pause(void *obj);
void Resume(void *obj);
[[noreturn]] void Quit(void);

TimerPtr AddTimer(void *obj, float when, TimerFunction func, intptr_t data);
void CancelTimer(TimerPtr *timer_ptr);
int Alive(void *obj);

// Shared by both faces.
World *get_world_of_at(const check_site &at, void *obj);
Body *get_body_of_at(const check_site &at, void *obj);
void set_pos_at(const check_site &at, void *obj, vect_f pos);
vect_f get_pos_at(const check_site &at, void *obj);
// SetPosX and SetPosY: one component replaced.
void set_pos_component_at(const check_site &at, void *obj, float vect_f::*component, float value);
void set_pos_centered_at(const check_site &at, void *obj, vect_f pos);
void anim_pos_at(const check_site &at, void *obj, uint8_t type, vect_f end, float duration, float start_time);
// A Body or a Camera as the body that carries its position, velocity and step
// functions; `body_expr` and `cam_expr` name the handle in condition texts.
Body *moving_body_at(const check_site &at, void *obj, const char *body_expr, const char *cam_expr);
// SetVelX, SetVelY, SetAccX and SetAccY: one component of vel or acc stored.
void set_motion_component_at(const check_site &at, void *obj, vect_f Body::*field, float vect_f::*component,
                             float value);
// Refuses a world's root body, which stays at (0, 0).
void check_movable(const check_site &at, const Body *body);
// Whether `sf` is a native step function that scripts may hand to __SetStepC:
// a built-in, or one that native code has set with SetStep.
int native_step_known(intptr_t sf);
vect_f get_size_at(const check_site &at, void *obj);
// NewCamera's viewport and size rules; returns the made camera.
Camera *new_camera_at(const check_site &at, World *world, vect_f pos, const vect_i *size_arg,
                      const BB *viewport_arg, int sort);
// Collision groups by name; `len_cond` is the condition text of the name
// length check of the caller.
Group *find_group(World *world, const char *name);
Group *group_at(const check_site &at, World *world, const char *name, const char *len_cond);
// Whether a group can be made for each name that has none, before anything is.
void check_new_groups(const check_site &at, World *world, const char *a, const char *a_cond,
                      const char *b, const char *b_cond);
Shape *new_shape_at(const check_site &at, void *parent, vect_f offset, BB rect, const char *groupName);
unsigned select_shapes(World *world, vect_i point, const char *group_name, Shape **shape_buf,
                       unsigned max_shapes);
void set_handler(World *w, Group *a, Group *b, uint8_t type, intptr_t func, int update, int priority,
                 intptr_t data);
// Destroy of both faces.
void destroy_at(const check_site &at, void *obj);
// Whether a body is a root: a world's static_body or a camera's own body.
int is_root_body(const Body *b);
// NewTile's size rules, before the parent is looked at.
void check_new_tile_size(const check_site &at, const vect_f *size_arg, const void *sprite_list);
// NewWorld's limits.
void check_new_world(const check_site &at, const char *name, unsigned step, BB area, unsigned cellsz);
