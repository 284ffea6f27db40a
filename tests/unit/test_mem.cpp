/*
 * Checks the fixed-size memory pool. Each cell holds two pointer-sized links followed by its
 * record. Allocation hands out cells never used, in address order, before released cells, which
 * come back in the order they were released. The walk from mp_first visits live records only,
 * newest first. Records are zero when handed out and after release. Init ends the process on bad
 * or oversized sizes, and setup_memory names the twelve pools from config.poolsize.
 */
#include "common.h"
#include "config.h"
#include "mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Thing {
    int objtype;
    int value;
    double weight;
};

class Pool : public testing::Test {
protected:
    mem_pool pool{};
    void make(unsigned cells) { mem_pool_init(&pool, sizeof(Thing), cells, "Thing"); }
    Thing *alloc() { return mp_alloc_as<Thing>(&pool); }
    char *cell(unsigned i)
    {
        // Record address of cell i, past its two links. With a 16-byte Thing and 8-byte pointers
        // the cell is 32 bytes, so cell 2 is block + 64 + 16.
        return static_cast<char *>(pool.block) + i * pool.cell_size + 2 * sizeof(void *);
    }
    std::vector<void *> walk()
    {
        std::vector<void *> seen;
        for (void *r = mp_first(&pool); r; r = mp_next(r))
            seen.push_back(r);
        return seen;
    }
    // The fixture owns the pool's block and frees it once, after each test.
    void TearDown() override { mem_free(pool.block); }
};

} // namespace

TEST_F(Pool, HandsOutCellsInAddressOrderThenEndsWhenFull)
{
    make(3);
    // The name is the cell count, then a space, then the name given.
    EXPECT_STREQ(pool.name, "3 Thing");
    EXPECT_EQ(pool.cell_size, sizeof(Thing) + 2 * sizeof(void *));
    EXPECT_EQ(static_cast<void *>(alloc()), cell(0));
    EXPECT_EQ(static_cast<void *>(alloc()), cell(1));
    EXPECT_EQ(static_cast<void *>(alloc()), cell(2));
    // A fourth allocation from three cells logs the error and ends the process.
    EXPECT_DEATH(alloc(), "^\\[ERROR\\] \\[MEM\\] Pool `3 Thing` out of memory\\. Please increase pool "
                          "size in config\\.lua file\\.\n");
}

TEST_F(Pool, ReleasedCellsQueueBehindTheFreeOnes)
{
    make(5);
    Thing *a = alloc(), *b = alloc();
    alloc();
    mp_free(&pool, b);
    mp_free(&pool, a);
    // Cells 3 and 4, never used, come ahead of b and a, which were released earlier.
    EXPECT_EQ(static_cast<void *>(alloc()), cell(3));
    EXPECT_EQ(static_cast<void *>(alloc()), cell(4));
    EXPECT_EQ(alloc(), b);
    EXPECT_EQ(alloc(), a);
    EXPECT_EQ(pool.free_cells, nullptr);
}

TEST_F(Pool, WithoutOtherFreeCellsReleaseOrderIsReuseOrder)
{
    make(3);
    Thing *a = alloc(), *b = alloc();
    alloc();
    mp_free(&pool, b);
    mp_free(&pool, a);
    EXPECT_EQ(alloc(), b);
    EXPECT_EQ(alloc(), a);
}

TEST_F(Pool, WalkGoesNewestFirstAndSkipsReleased)
{
    make(4);
    Thing *a = alloc(), *b = alloc(), *c = alloc();
    EXPECT_EQ(walk(), (std::vector<void *>{c, b, a}));
    mp_free(&pool, b);
    EXPECT_EQ(walk(), (std::vector<void *>{c, a}));
    mp_free(&pool, c);
    Thing *d = alloc();
    // d takes cell 3, which was never used, ahead of the released b and c, and as the newest
    // record it walks first.
    EXPECT_EQ(walk(), (std::vector<void *>{d, a}));

    std::vector<void *> visited;
    mp_foreach(&pool, [](void *r, void *data) { static_cast<std::vector<void *> *>(data)->push_back(r); },
               &visited);
    EXPECT_EQ(visited, walk());

    mp_free_all(&pool);
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(mp_first(&pool), nullptr);
}

TEST_F(Pool, RecordsAreZeroWhenHandedOutAndWhenReleased)
{
    make(1);
    Thing *t = alloc();
    EXPECT_EQ(t->objtype, 0);
    t->objtype = 115871;
    t->value = -1;
    t->weight = 2.5;
    mp_free(&pool, t);
    Thing zero{};
    EXPECT_EQ(memcmp(t, &zero, sizeof zero), 0); // a stale handle reads tag 0
    Thing *again = alloc();
    EXPECT_EQ(again, t);
    // The reused cell is zeroed again when it is handed out.
    EXPECT_EQ(memcmp(again, &zero, sizeof zero), 0);
}

TEST_F(Pool, NameIsCutToThirtyOneCharacters)
{
    mem_pool_init(&pool, 4, 1000, "An exceptionally long name!!");
    // "1000 " takes 5 of the 31 characters, which leaves 26 for the name and cuts off "!!".
    EXPECT_STREQ(pool.name, "1000 An exceptionally long name");
    EXPECT_EQ(strlen(pool.name), 31u);
}

TEST(PoolDeathTest, InvalidOrOversizedPoolsEndWithAMessage)
{
    mem_pool pool;
    // Both a record size of 0 and a record count of 0 are refused, and the message shows both
    // values.
    EXPECT_DEATH(mem_pool_init(&pool, 0, 3, "Zero"),
                 "Invalid `Zero` memory pool init data \\(record_size:0 records:3\\)\\.");
    EXPECT_DEATH(mem_pool_init(&pool, 8, 0, "Empty"),
                 "Invalid `Empty` memory pool init data \\(record_size:8 records:0\\)\\.");
    // 2^30 cells of 8 bytes plus links do not fit a 32-bit size.
    EXPECT_DEATH(mem_pool_init(&pool, 8, 0x40000000u, "Huge"), "Pool `1073741824 Huge` is too large");
}

TEST(SetupMemory, CreatesTheTwelvePoolsFromTheConfiguredSizes)
{
    poolsize_t &ps = config.poolsize;
    // The sizes are reset and then set to distinct values, so each name shows which size its pool
    // took.
    ps = poolsize_t{};
    ps.body = 1, ps.camera = 2, ps.group = 3, ps.shape = 4, ps.spritelist = 5, ps.texture = 6;
    ps.tile = 7, ps.timer = 8, ps.gridcell = 9, ps.world = 10, ps.property = 11, ps.collision = 12;
    setup_memory();

    struct Case {
        mem_pool *pool;
        const char *name;
    };
    const Case cases[] = {
        {&mp_body, "1 Body"},     {&mp_camera, "2 Camera"},
        {&mp_group, "3 Shape collision group"}, {&mp_shape, "4 Shape"},
        {&mp_sprite, "5 SpriteList"}, {&mp_texture, "6 Texture"},
        {&mp_tile, "7 Tile"},     {&mp_timer, "8 Timer"},
        {&mp_gridcell, "9 GridCell"}, {&mp_world, "10 World"},
        {&mp_property, "11 Property"}, {&mp_collision, "12 Collision"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.pool->name, c.name);
        EXPECT_EQ(mp_first(c.pool), nullptr);
    }
}

TEST(PoolLayout, OddRecordSizesKeepCellsPointerAligned)
{
    mem_pool pool;
    mem_pool_init(&pool, 5, 3, "Odd");
    // A 5-byte record is rounded up so that every record stays pointer-aligned.
    EXPECT_EQ(pool.cell_size % alignof(void *), 0u);
    for (int i = 0; i < 3; i++) {
        char *r = static_cast<char *>(mp_alloc(&pool));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(void *), 0u);
        memset(r, 0xAB, 5);
    }
    for (void *r = mp_first(&pool); r;) {
        // The next record is taken before r is released, because a released record leaves the
        // walk.
        void *next = mp_next(r);
        mp_free(&pool, r);
        // The 0xAB bytes written earlier read as zero after release.
        EXPECT_EQ(memcmp(r, "\0\0\0\0\0", 5), 0);
        r = next;
    }
    // This test has no fixture, so it frees its own block.
    mem_free(pool.block);
}
