// Worlds: one independent simulation stepped at its own fixed step length.
#pragma once

#include <cstdint>

#include "body.h"
#include "collision.h"
#include "geometry.h"
#include "grid.h"

struct lua_State;

constexpr unsigned MAX_ACTIVE_BODIES = 5000;
constexpr unsigned MAX_ACTIVE_SHAPES = 5000;
constexpr unsigned WORLD_NAME_SIZE = 20;

struct World_t {
    int objtype;
    char name[WORLD_NAME_SIZE];
    unsigned step_ms;
    float step_sec;
    uint64_t next_step_time;
    int paused;
    unsigned trace_skip;
    Body static_body; // the root of the body tree, at (0, 0)
    Body *nocturnal;
    Grid grid;
    unsigned next_group_id;
    Group *groups;
    Handler handler_map[MAX_GROUPS + 1][MAX_GROUPS + 1];
    Collision *collisions;
    int killme;
};
typedef World_t World;

// Active lists of the step in progress (on world_step's stack).
extern Body **g_active_bodies;
extern Shape_t **g_active_shapes;
extern unsigned g_num_active_bodies;
extern unsigned g_num_active_shapes;

World *world_new(const char *name, unsigned step_ms, BB grid_area, unsigned cell_size,
                 unsigned trace_skip);
void world_kill(World *world);
void world_free(World *world);
void world_step(World *world, lua_State *L);
int world_is_live(const World *world);
