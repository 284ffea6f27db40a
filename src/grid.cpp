// Uniform grid of square cells over a fixed area; each stored object sits in
// every cell its box covers, so lookups only visit the cells a box covers.
#include "grid.h"

#include "common.h"
#include "config.h"
#include "mem.h"

#include <cassert>
#include <cstring>

namespace {

// A valid box always covers at least one cell, since r - 1 >= l means hi >= lo on each axis.
struct cell_range {
    int l, r, b, t; // inclusive column and row indices
};

// floor(a / s) for any sign of a; in 64 bits so no edge value overflows.
int floor_div(int64_t a, int64_t s)
{
    // For negative a this rounds toward minus infinity: with s = 16, -1 and -16 give -1, and -17
    // gives -2. s must be positive.
    int64_t q = a >= 0 ? a / s : -((-a - 1) / s) - 1;
    return static_cast<int>(q);
}

// Left and bottom edges belong to the cell they fall in; right and top
// edges to the cell before.
int lo(const Grid *g, int v) { return floor_div(v, g->size); }
// With size 16, a box {l=0,r=16} covers only column 0, while r = 17 reaches column 1.
int hi(const Grid *g, int v) { return floor_div(static_cast<int64_t>(v) - 1, g->size); }

cell_range cells_of(const Grid *g, const BB &bb)
{
    return {lo(g, bb.l), hi(g, bb.r), lo(g, bb.b), hi(g, bb.t)};
}

unsigned cell_index(const Grid *g, int x, int y)
{
    // Row-major offset from the grid's first column and row, so x and y must lie within g->cells.
    // Example: cells.l = -2, cells.b = -1 and cols = 5 put cell (0,0) at 2 + 1*5 = 7.
    return static_cast<unsigned>(x - g->cells.l) + static_cast<unsigned>(y - g->cells.b) * g->cols;
}

bool inside(const BB &area, const BB &bb)
{
    // Closed containment: the box's edges may lie on the area's edges.
    return !(bb.l < area.l || bb.r > area.r || bb.b < area.b || bb.t > area.t);
}

void set_cells(Grid *g)
{
    g->cells = {lo(g, g->area.l), hi(g, g->area.r), lo(g, g->area.b), hi(g, g->area.t)};
    // Worked in 64 bits because the span of column indices need not fit an int.
    uint64_t cols = static_cast<uint64_t>(static_cast<int64_t>(g->cells.r) - g->cells.l + 1);
    uint64_t cells = grid_cell_count(g->area, g->size);
    // The limit is checked before cols and cells are narrowed to unsigned, so the counts stored in
    // g fit their fields.
    if (cells > grid_max_cells())
        fatal_error("Grid area {l=%i,r=%i,b=%i,t=%i} with cell size %u has too many cells.",
                    g->area.l, g->area.r, g->area.b, g->area.t, g->size);
    g->cols = static_cast<unsigned>(cols);
    g->num_cells = static_cast<unsigned>(cells);
}

void alloc_blocks(Grid *g)
{
    // Both blocks are zeroed, so every cell starts with an empty list and zero counts.
    g->array = static_cast<GridCell **>(mem_alloc(g->num_cells * sizeof(GridCell *), "Grid cells"));
    memset(g->array, 0, g->num_cells * sizeof(GridCell *));
    g->cellstat = static_cast<GridCellStat *>(mem_alloc(g->num_cells * sizeof(GridCellStat), "Grid stats"));
    memset(g->cellstat, 0, g->num_cells * sizeof(GridCellStat));
}

void expand(Grid *g, const BB &bb)
{
    // old keeps the previous cell ranges, cols and block pointers, which set_cells and
    // alloc_blocks replace in g but which the row copy below still needs.
    Grid old = *g;
    bb_union(&g->area, bb);
    g->num_expansions++;
    set_cells(g);
    alloc_blocks(g);
    // The area only grows, so the old cells form a sub-rectangle of the new ones. Each old row is
    // copied as one run to column old.cells.l of the same row, and the list nodes move by pointer
    // without being rebuilt.
    for (int y = old.cells.b; y <= old.cells.t; y++) {
        unsigned from = static_cast<unsigned>(y - old.cells.b) * old.cols;
        unsigned to = cell_index(g, old.cells.l, y);
        memcpy(g->array + to, old.array + from, old.cols * sizeof(GridCell *));
        memcpy(g->cellstat + to, old.cellstat + from, old.cols * sizeof(GridCellStat));
    }
    mem_free(old.array);
    mem_free(old.cellstat);
}

// A box outside the area either grows the grid (config.grid_expand) or is logged with the union of
// area and box as a suggestion, followed by log_abort.
void check_area(Grid *g, GridObject *object, const BB &bb)
{
    if (inside(g->area, bb))
        return;
    if (config.grid_expand) {
        expand(g, bb);
        return;
    }
    BB suggested = g->area;
    bb_union(&suggested, bb);
    log_err("Object (%p) with bounding box {l=%i,r=%i,b=%i,t=%i} is outside partitioned space "
            "{l=%i,r=%i,b=%i,t=%i}. Did something fall through the floor? Maybe grid area argument "
            "of eapi.NewWorld() should be increased?",
            static_cast<void *>(object), bb.l, bb.r, bb.b, bb.t, g->area.l, g->area.r, g->area.b,
            g->area.t);
    log_msg("Suggested grid area: (BB){.l=%i,.r=%i,.b=%i,.t=%i}", suggested.l, suggested.r,
            suggested.b, suggested.t);
    log_abort();
}

void link_cells(Grid *g, GridObject *object, const cell_range &c)
{
    for (int y = c.b; y <= c.t; y++) {
        for (int x = c.l; x <= c.r; x++) {
            unsigned i = cell_index(g, x, y);
            // Each node is pushed onto the head of its cell's list. peak records the most objects
            // a cell has held at once, which grid_info reads.
            GridCell *node = mp_alloc_as<GridCell>(&mp_gridcell);
            node->gridobj = object;
            node->next = g->array[i];
            g->array[i] = node;
            GridCellStat &stat = g->cellstat[i];
            if (++stat.current > stat.peak)
                stat.peak = stat.current;
        }
    }
}

void unlink_cells(Grid *g, GridObject *object, const cell_range &c)
{
    for (int y = c.b; y <= c.t; y++) {
        for (int x = c.l; x <= c.r; x++) {
            unsigned i = cell_index(g, x, y);
            // The count drops before the search; in each cell, only the first node found for the
            // object is removed.
            g->cellstat[i].current--;
            for (GridCell **link = &g->array[i]; *link; link = &(*link)->next) {
                if ((*link)->gridobj == object) {
                    GridCell *node = *link;
                    *link = node->next;
                    mp_free(&mp_gridcell, node);
                    break;
                }
            }
        }
    }
}

} // namespace

uint64_t grid_cell_count(BB area, unsigned size)
{
    int64_t s = size;
    // The same column count set_cells derives, hi(r) - lo(l) + 1. Example: area l = -10, r = 30
    // with size 16 gives floor(29/16) - floor(-10/16) + 1 = 1 + 1 + 1 = 3.
    int64_t cols = static_cast<int64_t>(floor_div(static_cast<int64_t>(area.r) - 1, s)) - floor_div(area.l, s) + 1;
    int64_t rows = static_cast<int64_t>(floor_div(static_cast<int64_t>(area.t) - 1, s)) - floor_div(area.b, s) + 1;
    return static_cast<uint64_t>(cols) * static_cast<uint64_t>(rows);
}

uint64_t grid_max_cells(void)
{
    // Both blocks also fit the allocator's 32-bit sizes.
    static_assert(GRID_MAX_CELLS <= UINT32_MAX / sizeof(GridCellStat));
    return GRID_MAX_CELLS;
}

void grid_init(Grid *grid, BB area, int size)
{
    assert(grid && size > 0 && bb_valid(area));
    // Zeroing first makes every counter, including num_expansions, start at zero.
    memset(grid, 0, sizeof *grid);
    grid->size = static_cast<unsigned>(size);
    grid->area = area;
    set_cells(grid);
    alloc_blocks(grid);
}

void grid_destroy(Grid *grid)
{
    // Every object must be removed before the blocks are freed; the grid is zeroed afterwards.
    assert(grid->num_objects == 0);
    for (unsigned i = 0; i < grid->num_cells; i++)
        assert(!grid->array[i] && grid->cellstat[i].current == 0);
    mem_free(grid->array);
    mem_free(grid->cellstat);
    memset(grid, 0, sizeof *grid);
}

void grid_add(Grid *grid, GridObject *object, void *ptr, BB newarea)
{
    assert(grid && grid->array && bb_valid(newarea));
    assert(!(object->flags & GRIDFLAG_STORED));
    grid->num_objects++;
    if (grid->num_objects > grid->num_peak)
        grid->num_peak = grid->num_objects;
    // Must run before link_cells, so that every cell the box covers exists in the arrays.
    check_area(grid, object, newarea);
    cell_range c = cells_of(grid, newarea);
    // A box over more than 9 cells (more than a 3x3 block) counts as too big in grid_info's
    // report.
    if (static_cast<int64_t>(c.r - c.l + 1) * (c.t - c.b + 1) > 9)
        grid->num_toobig++;
    link_cells(grid, object, c);
    object->ptr = ptr;
    object->area = newarea;
    object->flags |= GRIDFLAG_STORED;
}

void grid_remove(Grid *grid, GridObject *object)
{
    assert((object->flags & GRIDFLAG_STORED) && grid->num_objects > 0);
    grid->num_objects--;
    unlink_cells(grid, object, cells_of(grid, object->area));
    // Zeroing the GridObject also clears GRIDFLAG_STORED, so the object can be added again.
    memset(object, 0, sizeof *object);
}

void grid_update(Grid *grid, GridObject *object, BB newarea)
{
    assert((object->flags & GRIDFLAG_STORED) && bb_valid(newarea));
    check_area(grid, object, newarea);
    cell_range from = cells_of(grid, object->area);
    cell_range to = cells_of(grid, newarea);
    object->area = newarea;
    // When the cell ranges match, only the stored box changes and no list is touched; memcmp
    // compares the four ints of the two ranges.
    if (memcmp(&from, &to, sizeof from) == 0)
        return;
    unlink_cells(grid, object, from);
    link_cells(grid, object, to);
}

unsigned grid_lookup(Grid *grid, BB bb, void **result, unsigned max_results, GridFilter gf)
{
    assert(bb_valid(bb));
    // Either a result buffer with room for at least one match, or a null buffer with max_results 0
    // and a filter; in the latter case matches only reach the filter and 0 is returned.
    assert((result && max_results > 0) || (!result && max_results == 0 && gf));

    cell_range c = cells_of(grid, bb);
    // Clipping to the existing cells skips parts of the box outside the area. A box wholly outside
    // leaves some range with its low end above its high end, so the loops do nothing.
    if (c.l < grid->cells.l) c.l = grid->cells.l;
    if (c.r > grid->cells.r) c.r = grid->cells.r;
    if (c.b < grid->cells.b) c.b = grid->cells.b;
    if (c.t > grid->cells.t) c.t = grid->cells.t;

    // An object spanning several cells sits in each of their lists. GRIDFLAG_VISITED makes it be
    // tested once per lookup, and visited records which flags to clear afterwards.
    GridObject *visited[GRID_MAX_VISITED];
    unsigned num_visited = 0, count = 0;
    bool full = false;
    for (int y = c.b; y <= c.t && !full; y++) {
        for (int x = c.l; x <= c.r && !full; x++) {
            for (GridCell *node = grid->array[cell_index(grid, x, y)]; node; node = node->next) {
                GridObject *obj = node->gridobj;
                if (obj->flags & GRIDFLAG_VISITED)
                    continue;
                if (num_visited == GRID_MAX_VISITED) {
                    // More distinct objects than a lookup can mark: report what
                    // was found so far.
                    static bool warned;
                    if (!warned) {
                        warned = true;
                        log_warn("Grid lookup met more than %u objects; the rest are not reported.",
                                 GRID_MAX_VISITED);
                    }
                    full = true;
                    break;
                }
                obj->flags |= GRIDFLAG_VISITED;
                visited[num_visited++] = obj;
                const BB &a = obj->area;
                // Closed test: touching edges match, unlike bb_overlap.
                if (!(a.r >= bb.l && a.l <= bb.r && a.t >= bb.b && a.b <= bb.t))
                    continue;
                if (gf && !gf(obj->ptr))
                    continue;
                // Matches beyond max_results are dropped with a warning given once per process,
                // while the walk and the filter calls go on.
                if (count < max_results) {
                    result[count++] = obj->ptr;
                } else if (max_results > 0) {
                    static bool warned;
                    if (!warned) {
                        warned = true;
                        log_warn("Grid lookup found more than %u matches; the rest are not reported.",
                                 max_results);
                    }
                }
            }
        }
    }
    // Runs after the loops however they ended, so the next lookup starts with no object marked.
    for (unsigned i = 0; i < num_visited; i++)
        visited[i]->flags &= ~GRIDFLAG_VISITED;
    return count;
}

void grid_info(Grid *grid, const char *name)
{
    unsigned crowded = 0;
    for (unsigned i = 0; i < grid->num_cells; i++) {
        if (grid->cellstat[i].peak > config.grid_many)
            crowded++;
    }
    log_msg("Grid usage information for `%s`:", name);
    log_msg("    Cell size: %i", static_cast<int>(grid->size));
    log_msg("    Number of cells: %i", static_cast<int>(grid->num_cells));
    log_msg("    Peak number of objects:    %i", static_cast<int>(grid->num_peak));
    log_msg("    Number of objects too big: %i", static_cast<int>(grid->num_toobig));
    log_msg("    Number of cells with more than %d objects:   %d", static_cast<int>(config.grid_many),
            static_cast<int>(crowded));
    // Suggests bigger cells when at least a tenth of the peak number of objects was too big: a
    // peak of 50 with 5 too big gives 50 >= 50.
    if (grid->num_toobig * 10 >= grid->num_peak)
        log_msg("  Suggest increased cell size.");
    // Any expansion means the area given to grid_init was too small, so the grown area is printed.
    if (grid->num_expansions != 0)
        log_msg("  Suggest changing grid area to: (BB){.l=%i,.r=%i,.b=%i,.t=%i}", grid->area.l,
                grid->area.r, grid->area.b, grid->area.t);
}
