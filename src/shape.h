#pragma once

// Placeholder record until its module is built; sized into its pool at start-up.
struct Shape_t {
    int objtype;
};
typedef Shape_t Shape;
