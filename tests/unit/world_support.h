// Worlds, groups and native handlers for the unit tests of the world
// simulation; the script operations that make groups are not needed here.
#pragma once

#include "body.h"
#include "collision.h"
#include "common.h"
#include "mem.h"
#include "support.h"
#include "world.h"

#include <gtest/gtest.h>

#include <cstring>

// A group record of `world`, with the next index, as the script side makes them.
inline Group *test_group(World *world, const char *name)
{
    Group *g = mp_alloc_as<Group>(&mp_group);
    strcpy(g->name, name);
    g->index = world->next_group_id++;
    HASH_ADD_STR(world->groups, name, g);
    return g;
}

inline void test_handler(World *world, Group *a, Group *b, CollisionFunc func, intptr_t data,
                         int update = 0, int priority = 0)
{
    Handler &h = world->handler_map[a->index][b->index];
    if (!h.func)
        a->num_handlers++;
    h.type = HANDLER_C;
    h.func = reinterpret_cast<intptr_t>(func);
    h.data = data;
    h.update = update;
    h.priority = priority;
}

// A world over {-1000, 1000, -1000, 1000} in cells of 10, killed and freed at
// the end unless the test did so; every pool it used must be as it was.
class WorldTest : public testing::Test {
protected:
    void SetUp() override
    {
        test_pools();
        for (unsigned i = 0; i < num_pools; i++)
            in_use[i] = pool_in_use(pools[i]);
        world = world_new("test", 100, {-1000, 1000, -1000, 1000}, 10, 0);
    }

    void TearDown() override
    {
        if (world) {
            if (!world->killme)
                world_kill(world);
            world_free(world);
        }
        for (unsigned i = 0; i < num_pools; i++)
            EXPECT_EQ(pool_in_use(pools[i]), in_use[i]) << "records left in " << pools[i]->name;
    }

    Body *root() { return &world->static_body; }
    Body *body_at(float x, float y, Body *parent = nullptr)
    {
        return body_new(parent ? parent : root(), {x, y}, 0);
    }
    void step(int n = 1)
    {
        for (int i = 0; i < n; i++)
            world_step(world, nullptr);
    }

    World *world = nullptr;

private:
    static constexpr unsigned num_pools = 7;
    mem_pool *pools[num_pools] = {&mp_world,    &mp_body,     &mp_shape,    &mp_group,
                                  &mp_gridcell, &mp_property, &mp_collision};
    unsigned in_use[num_pools] = {};
};
