// Bodies: the nodes of a world's body tree. Each counts the world steps it has
// taken; that count is the clock of everything attached to it.
#pragma once

#include <cstdint>

#include "geometry.h"

struct lua_State;
struct Property;
struct World_t;
struct Tile_t;
struct Shape_t;
struct Timer_t;

enum {
    BODY_NOCTURNAL = 2,
    BODY_STEP_C = 4,      // step_func is a native StepFunction
    BODY_AFTERSTEP_C = 8, // afterstep_func is a native AfterStepFunction
    BODY_VISITED = 16,
    BODY_PAUSED = 64,
    BODY_TRACED = 128,
};

typedef void (*StepFunction)(lua_State *L, void *script_ptr, intptr_t data);
typedef void (*AfterStepFunction)(lua_State *L, void *script_ptr, intptr_t data);

struct Body_t {
    int objtype;
    World_t *world;
    Property *pos; // relative to the parent; never null while the body lives
    vect_f vel;
    vect_f acc;
    vect_f prevstep_pos;
    unsigned flags;
    Tile_t *tiles;
    Shape_t *shapes;
    unsigned step;
    intptr_t step_func;
    intptr_t step_cb_data;
    intptr_t afterstep_func;
    intptr_t afterstep_cb_data;
    Timer_t *timer_list;
    Body_t *parent;
    Body_t *children;
    Body_t *prev, *next; // the head's prev names the tail
};
typedef Body_t Body;

void body_init(Body *b, Body *parent, World_t *world, vect_f pos, unsigned flags);
Body *body_new(Body *parent, vect_f pos, unsigned flags);
Body *body_clone(const Body *orig);
void body_destroy(Body *b);
void body_free(Body *body);

// The next body after `node` in a pre-order walk of the tree below `root`, or
// null; iterative, so deep trees cannot exhaust the stack.
Body *body_tree_next(Body *node, const Body *root);

// The body clock in seconds.
float body_clock(const Body *b);
vect_f body_pos(Body *b);
vect_f body_absolute_pos(Body *b);
void body_set_pos(Body *b, vect_f pos);
void body_anim_pos(Body *b, uint8_t type, vect_f end, float duration, float start_time);
void body_bb_changed(Body *b);
void body_sweep_bb(Body *b, BB *bb);
void body_pause(Body *b);
void body_resume(Body *b);
int body_is_static(const Body *b);

void body_step(Body *body, lua_State *L, void *script_ptr);
void body_afterstep(Body *body, lua_State *L, void *script_ptr);

// Timers (scheduling and firing live with the bodies that own them).
Timer_t *body_add_timer(Body *b, void *owner, float when, int type, intptr_t func, intptr_t data);
void body_cancel_timer(Body *body, Timer_t *timer);
void body_run_timers(Body *body, lua_State *L);
