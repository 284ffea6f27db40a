// Collision groups, handlers and the touching pairs a world remembers.
#pragma once

#include <cstdint>

#include "common.h"
#include "geometry.h"

struct Shape_t;

constexpr unsigned MAX_GROUPS = 19; // indices 1 to 19
constexpr unsigned GROUP_NAME_SIZE = 30;
constexpr unsigned MAX_CANDIDATES = 1000;

enum {
    HANDLER_NONE = 0,
    HANDLER_C = 1,
    HANDLER_LUA = 2,
};

struct Group_t {
    char name[GROUP_NAME_SIZE];
    unsigned index;
    unsigned num_handlers; // handlers in this group's row of the map
    UT_hash_handle hh;
};
typedef Group_t Group;

struct Handler {
    uint8_t type;
    intptr_t func; // 0: no handler
    int update;
    int priority;
    intptr_t data;
};

struct Collision {
    Shape_t *shape_A;
    Shape_t *shape_B;
    Handler handler;
    Group *group_A;
    Group *group_B;
    int active;
    int ignore;
    UT_hash_handle hh; // keyed by shape_A and shape_B together
};

typedef int (*CollisionFunc)(Shape_t *A, Shape_t *B, int new_contact, BB *resolve, intptr_t data);
