// The uniform spatial grid: cell arithmetic, storing, lookups and their limits.
#include "grid.h"

#include "common.h"
#include "config.h"
#include "mem.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using CellList = std::vector<std::pair<int, int>>; // (column, row)

// A 200 by 200 area; with cell size 10 the fixture's grid gets columns and rows -10 to 9, 400
// cells.
const BB area100 = {-100, 100, -100, 100};

// Every cell whose list names `obj`, rows bottom to top, columns left to right.
CellList cells_holding(const Grid &g, const GridObject *obj)
{
    CellList found;
    // Walks every cell row by row from the bottom and left to right within a row, matching the
    // order written in the expected cell lists.
    for (int y = g.cells.b; y <= g.cells.t; y++) {
        for (int x = g.cells.l; x <= g.cells.r; x++) {
            // The cell index is the column offset from cells.l plus the row offset from cells.b
            // times cols, the same formula as cell_at.
            unsigned i = static_cast<unsigned>(x - g.cells.l) + static_cast<unsigned>(y - g.cells.b) * g.cols;
            for (GridCell *n = g.array[i]; n; n = n->next) {
                if (n->gridobj == obj)
                    found.emplace_back(x, y);
            }
        }
    }
    return found;
}

unsigned cell_at(const Grid &g, int x, int y)
{
    // For the fixture grid, cell (0, 0) is 10 + 10 * 20 = 210.
    return static_cast<unsigned>(x - g.cells.l) + static_cast<unsigned>(y - g.cells.b) * g.cols;
}

std::vector<void *> lookup(Grid *g, BB bb, unsigned max = 64, GridFilter gf = nullptr)
{
    // The buffer is sized to max and trimmed to the count grid_lookup returns, so the vector holds
    // only reported pointers.
    std::vector<void *> out(max);
    unsigned n = grid_lookup(g, bb, out.data(), max, gf);
    out.resize(n);
    return out;
}

unsigned count_of(const std::string &text, const std::string &what)
{
    unsigned n = 0;
    // The search resumes one character after each match, so overlapping occurrences are counted
    // too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string regex_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        // Each regex metacharacter gets a backslash so EXPECT_DEATH matches the expected message
        // literally.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

class GridTest : public testing::Test {
protected:
    void SetUp() override
    {
        test_pools();
        // The pool count taken before the grid exists lets TearDown confirm every cell node went
        // back to mp_gridcell.
        nodes_before = pool_in_use(&mp_gridcell);
        grid_init(&grid, area100, 10);
    }

    void TearDown() override
    {
        // Only objects still flagged as stored are removed; a removed object is zeroed, so its
        // flag is already clear.
        for (GridObject &o : objs) {
            if (o.flags & GRIDFLAG_STORED)
                grid_remove(&grid, &o);
        }
        grid_destroy(&grid);
        EXPECT_EQ(pool_in_use(&mp_gridcell), nodes_before) << "grid nodes left in the pool";
    }

    // Each object is also its own stored pointer, so lookups return &objs[i].
    void add(int i, BB bb) { grid_add(&grid, &objs[i], &objs[i], bb); }

    Grid grid;
    GridObject objs[8] = {};
    unsigned nodes_before = 0;
};

using GridDeathTest = GridTest;

TEST(GridInit, CellRangeCoversTheAreaWithRightAndTopEdgesExclusive)
{
    test_pools();
    struct Case {
        BB area;
        int size;
        BB cells;
        unsigned cols, num_cells;
    };
    // A box spans columns floor(l/size) to floor((r-1)/size), and rows likewise, so right and top
    // edges are exclusive: {-30,-20} with size 10 gives -3 to floor(-21/10) = -3, and {-7,8,-1,1}
    // with size 1 gives 15 columns by 2 rows, 30 cells.
    const Case cases[] = {
        {{-100, 100, -100, 100}, 10, {-10, 9, -10, 9}, 20, 400},
        {{0, 10, 0, 10}, 10, {0, 0, 0, 0}, 1, 1},
        {{-95, 95, 1, 7}, 10, {-10, 9, 0, 0}, 20, 20},
        {{-30, -20, 20, 30}, 10, {-3, -3, 2, 2}, 1, 1},
        {{-1, 0, -1, 0}, 3, {-1, -1, -1, -1}, 1, 1},
        {{-7, 8, -1, 1}, 1, {-7, 7, -1, 0}, 15, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "area {" << c.area.l << "," << c.area.r << "," << c.area.b
                                        << "," << c.area.t << "} size " << c.size);
        Grid g;
        grid_init(&g, c.area, c.size);
        EXPECT_EQ(g.size, static_cast<unsigned>(c.size));
        EXPECT_EQ(g.cells.l, c.cells.l);
        EXPECT_EQ(g.cells.r, c.cells.r);
        EXPECT_EQ(g.cells.b, c.cells.b);
        EXPECT_EQ(g.cells.t, c.cells.t);
        EXPECT_EQ(g.cols, c.cols);
        EXPECT_EQ(g.num_cells, c.num_cells);
        EXPECT_EQ(g.area.r, c.area.r);
        // A fresh grid has empty cell lists and zeroed per-cell and total counters.
        for (unsigned i = 0; i < g.num_cells; i++) {
            EXPECT_EQ(g.array[i], nullptr);
            EXPECT_EQ(g.cellstat[i].current + g.cellstat[i].peak, 0u);
        }
        EXPECT_EQ(g.num_objects + g.num_peak + g.num_toobig + g.num_expansions, 0u);
        grid_destroy(&g);
        EXPECT_EQ(g.array, nullptr);
        EXPECT_EQ(g.size, 0u);
    }
}

TEST(GridInitDeathTest, AreaWhoseCellsDoNotFitThirtyTwoBitSizesIsFatal)
{
    test_pools();
    Grid g;
    // With size-1 cells the area is four billion cells on each side, and their product does not
    // fit in 32 bits, so grid_init exits with this error.
    EXPECT_DEATH(grid_init(&g, {-2000000000, 2000000000, -2000000000, 2000000000}, 1),
                 "\\[ERROR\\] Grid area \\{l=-2000000000,r=2000000000,b=-2000000000,t=2000000000\\} "
                 "with cell size 1 has too many cells\\.");
    // The whole int range in large cells has no overflowing edge.
    grid_init(&g, {INT_MIN, INT_MAX, INT_MIN, INT_MAX}, 1 << 24);
    // INT_MIN / 2^24 is -128 and floor((INT_MAX - 1) / 2^24) is 127, giving 256 columns and 256
    // rows.
    EXPECT_EQ(g.cells.l, -128);
    EXPECT_EQ(g.cells.r, 127);
    EXPECT_EQ(g.cols, 256u);
    EXPECT_EQ(g.num_cells, 256u * 256u);
    grid_destroy(&g);
}

TEST_F(GridTest, BoxIsStoredInEveryCellItCoversAndNoOther)
{
    struct Case {
        BB box;
        CellList cells;
    };
    // Same edge rule as grid_init: {0,11} reaches column 1 because floor(10/10) = 1, while {0,10}
    // stays in column 0; {-100,-99,99,100} lands in the top-left corner cell only.
    const Case cases[] = {
        {{0, 10, 0, 10}, {{0, 0}}},
        {{0, 11, 0, 10}, {{0, 0}, {1, 0}}},
        {{-10, 0, -5, 5}, {{-1, -1}, {-1, 0}}},
        {{-11, -1, -20, -10}, {{-2, -2}, {-1, -2}}},
        {{-1, 1, -1, 1}, {{-1, -1}, {0, -1}, {-1, 0}, {0, 0}}},
        {{-100, -99, 99, 100}, {{-10, 9}}},
        {{95, 100, -100, -95}, {{9, -10}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "box {" << c.box.l << "," << c.box.r << "," << c.box.b << ","
                                        << c.box.t << "}");
        add(0, c.box);
        EXPECT_EQ(cells_holding(grid, &objs[0]), c.cells);
        unsigned total = 0;
        for (unsigned i = 0; i < grid.num_cells; i++)
            total += grid.cellstat[i].current;
        // The per-cell current counts over the whole grid sum to the number of cells the box
        // covers.
        EXPECT_EQ(total, c.cells.size());
        for (auto [x, y] : c.cells)
            EXPECT_EQ(grid.cellstat[cell_at(grid, x, y)].current, 1u);
        EXPECT_EQ(objs[0].flags, GRIDFLAG_STORED);
        EXPECT_EQ(objs[0].ptr, &objs[0]);
        EXPECT_EQ(objs[0].area.l, c.box.l);
        EXPECT_EQ(objs[0].area.t, c.box.t);
        EXPECT_EQ(grid.num_objects, 1u);

        grid_remove(&grid, &objs[0]);
        EXPECT_TRUE(cells_holding(grid, &objs[0]).empty());
        for (unsigned i = 0; i < grid.num_cells; i++)
            EXPECT_EQ(grid.cellstat[i].current, 0u);
        EXPECT_EQ(grid.num_objects, 0u);
        const GridObject zero = {};
        EXPECT_EQ(memcmp(&objs[0], &zero, sizeof zero), 0) << "removal zeroes the record";
    }
}

TEST_F(GridTest, CountsObjectsPeaksAndBoxesOverNineCells)
{
    add(0, {0, 30, 0, 30});  // 3 x 3 cells: not too big
    add(1, {0, 40, 0, 30});  // 4 x 3
    add(2, {-5, 5, -5, 5});  // 2 x 2
    EXPECT_EQ(grid.num_objects, 3u);
    EXPECT_EQ(grid.num_peak, 3u);
    EXPECT_EQ(grid.num_toobig, 1u);
    EXPECT_EQ(grid.cellstat[cell_at(grid, 0, 0)].current, 3u);
    grid_remove(&grid, &objs[1]);
    grid_remove(&grid, &objs[2]);
    EXPECT_EQ(grid.num_objects, 1u);
    // Removal lowers num_objects and the current counts but leaves num_peak, num_toobig and the
    // cell's peak at their highest values.
    EXPECT_EQ(grid.num_peak, 3u);
    EXPECT_EQ(grid.num_toobig, 1u);
    EXPECT_EQ(grid.cellstat[cell_at(grid, 0, 0)].current, 1u);
    EXPECT_EQ(grid.cellstat[cell_at(grid, 0, 0)].peak, 3u);
}

TEST_F(GridTest, LookupSeesTouchingBoxesOnlyInTheCellsItVisits)
{
    struct Case {
        BB stored, query;
        bool found;
    };
    // A lookup visits the cells its query covers by the same edge rule and reports stored boxes
    // there that touch or overlap it; a box touching the query only across a cell border is
    // missed, as {10,20} lives in column 1 while query {0,10} visits column 0 alone.
    const Case cases[] = {
        {{5, 15, 0, 5}, {0, 5, 0, 5}, true},     // touches the right edge inside cell 0
        {{10, 20, 0, 5}, {0, 10, 0, 5}, false},  // touches the right edge, stored in cell 1 only
        {{10, 20, 0, 5}, {0, 11, 0, 5}, true},   // the query now visits cell 1
        {{0, 5, 10, 20}, {0, 5, 0, 10}, false},  // top edge likewise
        {{0, 5, 10, 20}, {0, 5, 0, 11}, true},
        {{-10, -5, 0, 5}, {-5, 0, 0, 5}, true},  // left edge inside cell -1
        {{-10, 0, 0, 5}, {0, 10, 0, 5}, false},  // its right edge leaves it out of cell 0
        {{3, 4, 3, 4}, {4, 6, 4, 6}, true},      // corner
        {{3, 4, 3, 4}, {5, 6, 5, 6}, false},     // apart
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "stored {" << c.stored.l << "," << c.stored.r << ","
                                        << c.stored.b << "," << c.stored.t << "} query {" << c.query.l
                                        << "," << c.query.r << "," << c.query.b << "," << c.query.t << "}");
        add(0, c.stored);
        std::vector<void *> found = lookup(&grid, c.query);
        EXPECT_EQ(found, c.found ? std::vector<void *>{&objs[0]} : std::vector<void *>{});
        grid_remove(&grid, &objs[0]);
    }
}

int filter_calls;
// Counts each call and returns 0, so the filter rejects every match and nothing is written to the
// output.
int count_calls(void *) { return ++filter_calls, 0; }

TEST_F(GridTest, LookupOutsideTheAreaVisitsNothing)
{
    add(0, area100);
    const BB outside[] = {{200, 300, 0, 10}, {-300, -200, 0, 10}, {0, 10, 100, 110}, {0, 10, -110, -100}};
    for (const BB &q : outside) {
        filter_calls = 0;
        // A null output with max 0 is accepted; a query entirely outside the area visits no cell,
        // so the filter is never called.
        EXPECT_EQ(grid_lookup(&grid, q, nullptr, 0, count_calls), 0u);
        EXPECT_EQ(filter_calls, 0);
    }
    // A box partly outside is a legal query.
    EXPECT_EQ(lookup(&grid, {90, 200, 90, 200}), std::vector<void *>{&objs[0]});
    EXPECT_EQ(lookup(&grid, {-150, 150, -150, 150}), std::vector<void *>{&objs[0]});
}

TEST_F(GridTest, ObjectInManyCellsIsReportedOnceAndLeftUnmarked)
{
    // {-35,35} spans columns floor(-3.5) = -4 to floor(34/10) = 3, so the object sits in 64 cells
    // yet must be reported once.
    add(0, {-35, 35, -35, 35}); // 8 x 8 cells
    add(1, {0, 5, 0, 5});
    // The second pass shows the first lookup left nothing behind that changes the result, and both
    // flags hold only GRIDFLAG_STORED afterwards.
    for (int pass = 0; pass < 2; pass++) {
        std::vector<void *> found = lookup(&grid, area100);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(std::count(found.begin(), found.end(), &objs[0]), 1);
        EXPECT_EQ(std::count(found.begin(), found.end(), &objs[1]), 1);
        EXPECT_EQ(objs[0].flags, GRIDFLAG_STORED);
        EXPECT_EQ(objs[1].flags, GRIDFLAG_STORED);
    }
}

TEST_F(GridTest, ResultsComeByCellThenNewestFirst)
{
    add(0, {0, 5, 0, 5});    // cell (0, 0)
    add(1, {12, 15, 0, 5});  // cell (1, 0)
    add(2, {2, 8, 2, 8});    // cell (0, 0), newer than 0
    add(3, {0, 5, 12, 15});  // cell (0, 1)
    // Cells are visited in index order, (0, 0), (1, 0), then (0, 1), and each cell's list runs
    // newest first, so objs[2] precedes objs[0].
    std::vector<void *> expect = {&objs[2], &objs[0], &objs[1], &objs[3]};
    EXPECT_EQ(lookup(&grid, {0, 20, 0, 20}), expect);
}

int accept_even(void *ptr)
{
    filter_calls++;
    // The stored pointer is the GridObject itself, so its area can be read; boxes with an even
    // left edge pass.
    return (static_cast<GridObject *>(ptr)->area.l % 2) == 0;
}

TEST_F(GridTest, FilterChoosesMatchesOrServesAsCallback)
{
    add(0, {0, 5, 0, 5});
    add(1, {1, 5, 0, 5});
    add(2, {2, 5, 0, 5});
    add(3, {50, 60, 50, 60}); // no match: the filter is not asked
    filter_calls = 0;
    std::vector<void *> found = lookup(&grid, {0, 10, 0, 10}, 8, accept_even);
    EXPECT_EQ(found, (std::vector<void *>{&objs[2], &objs[0]}));
    // The filter runs once per matching object, three here, and never for objs[3], which the query
    // does not touch.
    EXPECT_EQ(filter_calls, 3);

    filter_calls = 0;
    EXPECT_EQ(grid_lookup(&grid, {0, 10, 0, 10}, nullptr, 0, count_calls), 0u);
    // With a null output and max 0 the filter still runs for every match, so it can act as a
    // per-match callback.
    EXPECT_EQ(filter_calls, 3);
}

TEST_F(GridTest, UpdateWithinTheSameCellsChangesOnlyTheStoredBox)
{
    add(0, {0, 5, 0, 5});
    add(1, {5, 10, 5, 10});
    add(2, {0, 15, 0, 5}); // cells (0, 0) and (1, 0)
    unsigned c00 = cell_at(grid, 0, 0);
    // The list of cell (0, 0) runs objs[2], objs[1], objs[0], newest first; these node pointers
    // and the stats are compared after the updates.
    GridCell *head = grid.array[c00];
    GridCell *second = head->next;
    GridCell *third = second->next;
    GridCellStat stat = grid.cellstat[c00];
    unsigned nodes = pool_in_use(&mp_gridcell);

    grid_update(&grid, &objs[0], {1, 9, 2, 8}); // the oldest: relinking would move it to the head
    grid_update(&grid, &objs[2], {3, 20, 0, 10});
    EXPECT_EQ(objs[0].area.l, 1);
    EXPECT_EQ(objs[0].area.r, 9);
    EXPECT_EQ(objs[0].area.b, 2);
    EXPECT_EQ(objs[0].area.t, 8);
    EXPECT_EQ(objs[2].area.r, 20);
    EXPECT_EQ(objs[0].flags, GRIDFLAG_STORED);
    // Updates that keep the same cells leave the nodes, their order, the stats and the pool count
    // untouched; only the stored box changes.
    EXPECT_EQ(grid.array[c00], head);
    EXPECT_EQ(head->next, second);
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(third->gridobj, &objs[0]);
    EXPECT_EQ(grid.cellstat[c00].current, stat.current);
    EXPECT_EQ(grid.cellstat[c00].peak, stat.peak);
    EXPECT_EQ(pool_in_use(&mp_gridcell), nodes);
    EXPECT_EQ(grid.num_objects, 3u);

    // Into other cells: unlinked from the old ones, linked into the new.
    grid_update(&grid, &objs[0], {10, 25, 0, 5});
    // {10,25} covers columns 1 and 2, so cell (0, 0) keeps objs[1] and objs[2], and cell (1, 0)
    // holds objs[2] and objs[0].
    EXPECT_EQ(cells_holding(grid, &objs[0]), (CellList{{1, 0}, {2, 0}}));
    EXPECT_EQ(grid.cellstat[c00].current, 2u);
    EXPECT_EQ(grid.cellstat[cell_at(grid, 1, 0)].current, 2u);
    EXPECT_EQ(grid.cellstat[cell_at(grid, 2, 0)].current, 1u);
    EXPECT_EQ(grid.num_objects, 3u);
    EXPECT_EQ(grid.num_peak, 3u);
    EXPECT_EQ(grid.num_toobig, 0u);
    EXPECT_EQ(lookup(&grid, {20, 21, 0, 1}), std::vector<void *>{&objs[0]});
}

TEST_F(GridTest, BoxReachingTheAreaEdgeIsInside)
{
    add(0, area100);
    // Edges at 100 map to cell 9 by floor(99/10), so the full area fits exactly in all 400 cells.
    EXPECT_EQ(cells_holding(grid, &objs[0]).size(), 400u);
    add(1, {90, 100, 90, 100});
    grid_update(&grid, &objs[1], {-100, -90, -100, -90});
    EXPECT_EQ(cells_holding(grid, &objs[1]), (CellList{{-10, -10}}));
}

TEST_F(GridDeathTest, BoxOneUnitBeyondTheAreaAbortsNamingTheUnion)
{
    struct Case {
        BB box, suggested;
    };
    // The suggested area is the union of the grid area and the offending box: {-300,-200,150,160}
    // with {-100,100,-100,100} gives {-300,100,-100,160}.
    const Case cases[] = {
        {{-101, 0, 0, 10}, {-101, 100, -100, 100}},
        {{0, 101, 0, 10}, {-100, 101, -100, 100}},
        {{0, 10, -101, 0}, {-100, 100, -101, 100}},
        {{0, 10, 0, 101}, {-100, 100, -100, 101}},
        {{-300, -200, 150, 160}, {-300, 100, -100, 160}},
    };
    char address[32];
    // The message prints the object's address with %p, so the expected text is built the same way.
    snprintf(address, sizeof address, "%p", static_cast<void *>(&objs[0]));
    for (const Case &c : cases) {
        const BB &b = c.box, &s = c.suggested;
        char text[512];
        snprintf(text, sizeof text,
                 "[ERROR] Object (%s) with bounding box {l=%i,r=%i,b=%i,t=%i} is outside partitioned "
                 "space {l=-100,r=100,b=-100,t=100}. Did something fall through the floor? Maybe grid "
                 "area argument of eapi.NewWorld() should be increased?\n"
                 "Suggested grid area: (BB){.l=%i,.r=%i,.b=%i,.t=%i}\n",
                 address, b.l, b.r, b.b, b.t, s.l, s.r, s.b, s.t);
        std::string pattern = regex_escape(text);
        // The death test runs in a child process, so objs[0] is still unstored here and can be
        // added next.
        EXPECT_DEATH(add(0, c.box), pattern);
        // Moving a stored object there fails the same way.
        add(0, {0, 10, 0, 10});
        EXPECT_DEATH(grid_update(&grid, &objs[0], c.box), pattern);
        // Removed so the next case starts with objs[0] unstored.
        grid_remove(&grid, &objs[0]);
    }
}

TEST_F(GridTest, LookupStopsAtFiveThousandObjectsWithOneWarning)
{
    // GRID_MAX_VISITED + 1 objects in one cell, one more than a lookup visits.
    std::vector<GridObject> many(GRID_MAX_VISITED + 1);
    for (GridObject &o : many)
        grid_add(&grid, &o, &o, {0, 5, 0, 5});
    std::vector<void *> out(GRID_MAX_VISITED + 10);
    testing::internal::CaptureStderr();
    unsigned n = grid_lookup(&grid, {0, 5, 0, 5}, out.data(), static_cast<unsigned>(out.size()), nullptr);
    // The second lookup checks that the limit still applies while the warning appears only once in
    // the captured log.
    unsigned again = grid_lookup(&grid, {0, 5, 0, 5}, out.data(), static_cast<unsigned>(out.size()), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, GRID_MAX_VISITED);
    EXPECT_EQ(again, GRID_MAX_VISITED);
    // Newest first: the oldest object is the one left out.
    EXPECT_EQ(out[0], &many.back());
    EXPECT_EQ(std::count(out.begin(), out.begin() + n, &many.front()), 0);
    EXPECT_EQ(count_of(log, "[WARNING] Grid lookup met more than 5000 objects; the rest are not reported.\n"), 1u);
    // Every flag is back to GRIDFLAG_STORED alone even though the lookups stopped early.
    for (const GridObject &o : many)
        ASSERT_EQ(o.flags, GRIDFLAG_STORED);
    for (auto it = many.rbegin(); it != many.rend(); ++it)
        grid_remove(&grid, &*it);
}

TEST_F(GridTest, MatchesBeyondMaxResultsAreDroppedWithOneWarning)
{
    add(0, {0, 5, 0, 5});
    add(1, {0, 5, 0, 5});
    add(2, {0, 5, 0, 5});
    // The third slot holds a sentinel to show nothing is written beyond max_results.
    void *out[3] = {nullptr, nullptr, &grid};
    testing::internal::CaptureStderr();
    EXPECT_EQ(grid_lookup(&grid, {0, 5, 0, 5}, out, 2, nullptr), 2u);
    EXPECT_EQ(grid_lookup(&grid, {0, 5, 0, 5}, out, 2, nullptr), 2u);
    std::string log = testing::internal::GetCapturedStderr();
    // Newest first, so objs[2] and objs[1] are kept and objs[0] is dropped.
    EXPECT_EQ(out[0], &objs[2]);
    EXPECT_EQ(out[1], &objs[1]);
    EXPECT_EQ(out[2], &grid) << "written past max_results";
    EXPECT_EQ(count_of(log, "[WARNING] Grid lookup found more than 2 matches; the rest are not reported.\n"), 1u);
    EXPECT_EQ(objs[0].flags, GRIDFLAG_STORED);
}

TEST_F(GridTest, ExpansionGrowsTheAreaAndKeepsStoredObjects)
{
    // With grid_expand set, a box outside the area widens the area instead of aborting.
    config.grid_expand = 1;
    add(0, {0, 10, 0, 10});
    add(1, {-100, -90, 90, 100});
    // This box lies past the right and bottom edges, making the area {-100,160,-120,100}: columns
    // -10 to floor(159/10) = 15 and rows -12 to 9, so 26 by 22 cells.
    add(2, {150, 160, -120, -110});
    EXPECT_EQ(grid.area.l, -100);
    EXPECT_EQ(grid.area.r, 160);
    EXPECT_EQ(grid.area.b, -120);
    EXPECT_EQ(grid.area.t, 100);
    EXPECT_EQ(grid.num_expansions, 1u);
    EXPECT_EQ(grid.cells.l, -10);
    EXPECT_EQ(grid.cells.r, 15);
    EXPECT_EQ(grid.cells.b, -12);
    EXPECT_EQ(grid.cells.t, 9);
    EXPECT_EQ(grid.cols, 26u);
    EXPECT_EQ(grid.num_cells, 26u * 22u);
    // Objects stored before the expansion are relinked into the cells of the new layout.
    EXPECT_EQ(cells_holding(grid, &objs[0]), (CellList{{0, 0}}));
    EXPECT_EQ(cells_holding(grid, &objs[1]), (CellList{{-10, 9}}));
    EXPECT_EQ(cells_holding(grid, &objs[2]), (CellList{{15, -12}}));
    EXPECT_EQ(grid.cellstat[cell_at(grid, -10, 9)].current, 1u);
    EXPECT_EQ(lookup(&grid, {-5, 5, -5, 5}), std::vector<void *>{&objs[0]});
    EXPECT_EQ(lookup(&grid, grid.area).size(), 3u);

    // An update beyond the area expands it too.
    grid_update(&grid, &objs[0], {0, 10, 200, 210});
    EXPECT_EQ(grid.area.t, 210);
    EXPECT_EQ(grid.num_expansions, 2u);
    // The top becomes 210, so rows reach floor(209/10) = 20 and the object moves to cell (0, 20).
    EXPECT_EQ(cells_holding(grid, &objs[0]), (CellList{{0, 20}}));
    EXPECT_EQ(cells_holding(grid, &objs[1]), (CellList{{-10, 9}}));
}

TEST_F(GridTest, InfoReportsUsage)
{
    add(0, {0, 5, 0, 5});
    add(1, {0, 40, 0, 40});
    for (int i = 2; i < 8; i++)
        add(i, {0, 5, 0, 5});
    // Cell (0, 0) holds objs[0] to objs[7] since {0,40,0,40} also covers it; that box spans 4 x 4
    // cells and is the one counted too big.
    config.grid_many = 7; // cell (0, 0) has held 8
    testing::internal::CaptureStderr();
    grid_info(&grid, "demo");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "Grid usage information for `demo`:\n"
                   "    Cell size: 10\n"
                   "    Number of cells: 400\n"
                   "    Peak number of objects:    8\n"
                   "    Number of objects too big: 1\n"
                   "    Number of cells with more than 7 objects:   1\n"
                   "  Suggest increased cell size.\n");

    // Three more, beyond the top: peak 11 against one box too big, and an expansion.
    config.grid_expand = 1;
    // Boxes at {0,5,100,110} pass the top edge, so the area grows to t=110 and rows reach
    // floor(109/10) = 10, giving 20 x 21 = 420 cells; the advice line then names that area instead
    // of a larger cell size.
    std::vector<GridObject> extra(3);
    for (GridObject &o : extra)
        grid_add(&grid, &o, &o, {0, 5, 100, 110});
    testing::internal::CaptureStderr();
    grid_info(&grid, "demo");
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "Grid usage information for `demo`:\n"
                   "    Cell size: 10\n"
                   "    Number of cells: 420\n"
                   "    Peak number of objects:    11\n"
                   "    Number of objects too big: 1\n"
                   "    Number of cells with more than 7 objects:   1\n"
                   "  Suggest changing grid area to: (BB){.l=-100,.r=100,.b=-100,.t=110}\n");
    // These objects live outside objs, so they are removed here; TearDown only removes objs.
    for (GridObject &o : extra)
        grid_remove(&grid, &o);
}

} // namespace
