#pragma once

// Placeholder record until its module is built; sized into its pool at start-up.
struct GridCell_t {
    int objtype;
};
typedef GridCell_t GridCell;
