#pragma once

// Placeholder record until its module is built; sized into its pool at start-up.
struct World_t {
    int objtype;
};
typedef World_t World;
