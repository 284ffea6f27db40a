#pragma once

// Placeholder records until collisions are built; sized into their pools at start-up.
struct Group_t {
    char name[30];
};
typedef Group_t Group;

struct Collision_t {
    void *shape_a, *shape_b;
};
typedef Collision_t Collision;
