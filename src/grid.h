// The uniform spatial grid of a world's collision shapes.
#pragma once

#include <cstdint>

#include "geometry.h"

enum {
    GRIDFLAG_STORED = 1,
    GRIDFLAG_VISITED = 2,
};

constexpr unsigned GRID_MAX_VISITED = 5000;

struct GridObject {
    void *ptr;
    BB area; // the box it is stored under
    int flags;
};

struct GridCell_t {
    GridObject *gridobj;
    GridCell_t *next;
};
typedef GridCell_t GridCell;

struct GridCellStat {
    unsigned current, peak;
};

struct Grid {
    unsigned size;
    BB cells; // column and row index ranges, both ends inclusive
    BB area;
    unsigned cols;
    unsigned num_cells;
    GridCell **array;
    unsigned num_expansions;
    unsigned num_objects;
    unsigned num_peak;
    unsigned num_toobig;
    GridCellStat *cellstat;
};

typedef int (*GridFilter)(void *ptr);

// Cells one grid may have: 64 MiB of list heads and statistics on x86-64. A
// mistyped cell size is an error, not seconds of allocation and gigabytes.
constexpr unsigned GRID_MAX_CELLS = 1u << 22;

// Number of cells a grid over `area` with cells of `size` units needs.
uint64_t grid_cell_count(BB area, unsigned size);
// The largest cell count a grid may have.
uint64_t grid_max_cells(void);

void grid_init(Grid *grid, BB area, int size);
void grid_destroy(Grid *grid);
void grid_add(Grid *grid, GridObject *object, void *ptr, BB newarea);
void grid_remove(Grid *grid, GridObject *object);
void grid_update(Grid *grid, GridObject *object, BB newarea);
unsigned grid_lookup(Grid *grid, BB bb, void **result, unsigned max_results, GridFilter gf);
void grid_info(Grid *grid, const char *name);
