/*
 * Unit tests for the body tree. Each test builds bodies under a fresh world's static root and
 * checks positions, sibling links, cloning, subtree release, swept grid boxes, stepping and
 * saturation at the int range. SetUp makes a test world and one pooled Group with index 1, and
 * rect_shape attaches rectangles to that group. TearDown frees all worlds first and only then
 * returns the group to its pool. The subtree test compares pool counts before and after, so it
 * relies on each pool returning every slot it hands out.
 */
#include "body.h"
#include "collision.h"
#include "mem.h"
#include "property.h"
#include "shape.h"
#include "support.h"
#include "tile.h"
#include "timer.h"
#include "world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

class Bodies : public testing::Test {
protected:
    World *world = nullptr;
    Group *group = nullptr;
    void SetUp() override
    {
        world = test_world(100);
        group = mp_alloc_as<Group>(&mp_group);
        group->index = 1;
    }
    void TearDown() override
    {
        free_all_worlds();
        mp_free(&mp_group, group);
    }
    // Makes a rectangle shape on b in the fixture's group. rect is given as {l, r, b, t} in body
    // coordinates, the same order the swept-box tests read back from go.area.
    Shape *rect_shape(Body *b, BB rect)
    {
        ShapeDef def;
        def.rect = rect;
        return shape_new(b, group, SHAPE_RECTANGLE, def);
    }
};

// Counts clearfunc runs. The subtree test resets it before it builds its timers.
int clears;
void count_clear(Timer *) { clears++; }
// Timer callback that must not run: any timer carrying it fails the test if it fires.
void never(void *, intptr_t) { ADD_FAILURE() << "timer fired"; }

} // namespace

TEST_F(Bodies, AbsolutePositionSumsTheAncestors)
{
    Body *a = body_new(&world->static_body, {5, 5}, 0);
    Body *b = body_new(a, {10, 0}, 0);
    // a at (5,5) plus b at (10,0) gives (15,5), so the static root adds nothing to the sum.
    vect_f p = body_absolute_pos(b);
    EXPECT_FLOAT_EQ(p.x, 15);
    EXPECT_FLOAT_EQ(p.y, 5);
    EXPECT_EQ(a->parent, &world->static_body);
    EXPECT_EQ(world->static_body.children, a);
    EXPECT_EQ(a->children, b);
}

// Sibling lists are doubly linked: the head's prev points at the tail and the tail's next is null.
// Freeing the middle child links k[0] straight to k[2] and keeps k[2] as the head's prev.
TEST_F(Bodies, ChildrenListKeepsAttachmentOrderWithTheTailAtTheHeadsPrev)
{
    Body *root = &world->static_body;
    Body *k[3];
    for (Body *&b : k)
        b = body_new(root, {0, 0}, 0);
    EXPECT_EQ(root->children, k[0]);
    EXPECT_EQ(k[0]->prev, k[2]);
    EXPECT_EQ(k[2]->next, nullptr);
    body_free(k[1]);
    EXPECT_EQ(k[0]->next, k[2]);
    EXPECT_EQ(k[0]->prev, k[2]);
}

TEST_F(Bodies, CloneCopiesTilesAndShapesButNotChildrenOrTimers)
{
    Body *parent = body_new(&world->static_body, {100, 0}, 0);
    Body *orig = body_new(parent, {7, 8}, 0);
    Tile *t1 = tile_new(orig, {1, 0}, {4, 4}, 1, 1);
    Tile *t2 = tile_new(orig, {2, 0}, {4, 4}, 2, 1);
    Shape *s = rect_shape(orig, {0, 10, 0, 10});
    body_new(orig, {0, 0}, 0);
    body_add_timer(orig, orig, 1, OBJTYPE_TIMER_C, reinterpret_cast<intptr_t>(never), 0);
    orig->vel = {1, 2};
    orig->step = 9;

    // The clone joins the same parent and copies velocity, step, tiles in order and the one shape.
    // It gets neither the child body nor the timer.
    Body *clone = body_clone(orig);
    EXPECT_EQ(clone->parent, parent);
    EXPECT_EQ(parent->children->next, clone); // the last sibling
    EXPECT_EQ(clone->children, nullptr);
    EXPECT_EQ(clone->timer_list, nullptr);
    EXPECT_EQ(clone->step, 9u);
    EXPECT_FLOAT_EQ(clone->vel.y, 2);
    ASSERT_TRUE(clone->tiles && clone->tiles->next && !clone->tiles->next->next);
    EXPECT_NE(clone->tiles, t1);
    EXPECT_FLOAT_EQ(clone->tiles->depth, t1->depth);
    EXPECT_FLOAT_EQ(clone->tiles->next->depth, t2->depth);
    ASSERT_TRUE(clone->shapes && !clone->shapes->next);
    EXPECT_EQ(clone->shapes->def, s->def);
    // Stored in the grid under the same place as the original's shape.
    EXPECT_EQ(clone->shapes->go.area.l, s->go.area.l);
    // 107 = parent x 100 + body x 7 + shape l 0.
    EXPECT_EQ(clone->shapes->go.area.l, 107);

    // Moving the clone re-places only its own shape in the grid: 100 + 0 = 100 for the clone,
    // while the original's shape stays at 107.
    body_set_pos(clone, {0, 0});
    EXPECT_FLOAT_EQ(body_pos(orig).x, 7);
    EXPECT_EQ(clone->shapes->go.area.l, 100);
    EXPECT_EQ(s->go.area.l, 107);
}

TEST_F(Bodies, DestroyingASubtreeReleasesEverythingAndRunsClearHooks)
{
    unsigned bodies = pool_in_use(&mp_body), tiles = pool_in_use(&mp_tile);
    unsigned shapes = pool_in_use(&mp_shape), props = pool_in_use(&mp_property);
    unsigned cells = pool_in_use(&mp_gridcell);
    Body *top = body_new(&world->static_body, {0, 0}, 0);
    Body *node = top;
    clears = 0;
    for (int depth = 0; depth < 200; depth++) { // deep enough to matter without recursion
        node = body_new(node, {1, 1}, 0);
        tile_new(node, {0, 0}, {1, 1}, 0, 1);
        rect_shape(node, {0, 10, 0, 10});
        Timer *t = body_add_timer(node, node, 5, OBJTYPE_TIMER_C, reinterpret_cast<intptr_t>(never), 0);
        t->clearfunc = count_clear;
    }
    // A second child of top, so that the release covers siblings as well as the 200-deep chain.
    body_new(top, {0, 0}, 0);
    body_free(top);
    // Each of the 200 timers ran its clear hook once as the subtree went away.
    EXPECT_EQ(clears, 200);
    EXPECT_EQ(world->static_body.children, nullptr);
    // Every pool must be back at the count read before the subtree was built.
    EXPECT_EQ(pool_in_use(&mp_body), bodies);
    EXPECT_EQ(pool_in_use(&mp_tile), tiles);
    EXPECT_EQ(pool_in_use(&mp_shape), shapes);
    EXPECT_EQ(pool_in_use(&mp_property), props);
    EXPECT_EQ(pool_in_use(&mp_gridcell), cells);
    EXPECT_EQ(top->objtype, 0); // stale handles read tag 0
}

TEST_F(Bodies, SweptBoxCoversTheWholeAnimation)
{
    Body *b = body_new(&world->static_body, {0, 0}, 0);
    Shape *s = rect_shape(b, {0, 10, 0, 10});
    // A clamped move from (0,0) to (100,-20) widens the grid box over both ends: l 0, r 100 + 10,
    // b -20, t 10.
    body_anim_pos(b, ANIM_CLAMP, {100, -20}, 1, 0);
    EXPECT_EQ(s->go.area.l, 0);
    EXPECT_EQ(s->go.area.r, 110);
    EXPECT_EQ(s->go.area.b, -20);
    EXPECT_EQ(s->go.area.t, 10);
    b->step = 5; // half way: not re-placed while moving
    body_pos(b);
    EXPECT_EQ(s->go.area.r, 110);
    b->step = 10; // finished lazily: re-placed at the end
    body_pos(b);
    // Once finished, the box is only the shape at (100,-20): {100, 110, -20, -10}.
    EXPECT_EQ(s->go.area.l, 100);
    EXPECT_EQ(s->go.area.r, 110);
    EXPECT_EQ(s->go.area.b, -20);
    EXPECT_EQ(s->go.area.t, -10);
}

TEST_F(Bodies, SweepRoundsStoredPositionsOfEveryAncestor)
{
    Body *a = body_new(&world->static_body, {10.5f, -0.5f}, 0);
    Body *b = body_new(a, {0.4f, 2.6f}, 0);
    body_anim_pos(a, ANIM_LOOP, {5.5f, 9.5f}, 1, 0); // m = (-5, 10)
    BB bb{0, 1, 0, 1};
    // The stored positions round to a = (11, 0) and b = (0, 3). The motion m = (-5, 10) widens
    // only l and t, giving {6, 12, 3, 14}.
    body_sweep_bb(b, &bb);
    EXPECT_EQ(bb.l, 0 + 11 - 5);
    EXPECT_EQ(bb.r, 1 + 11);
    EXPECT_EQ(bb.b, 0 + 3 + 0);
    EXPECT_EQ(bb.t, 1 + 3 + 0 + 10);
}

TEST_F(Bodies, StepAdvancesTheClockWithOrWithoutAStepFunction)
{
    Body *plain = body_new(&world->static_body, {0, 0}, 0);
    static std::vector<void *> seen;
    seen.clear();
    Body *stepped = body_new(&world->static_body, {0, 0}, 0);
    stepped->flags |= BODY_STEP_C;
    // Unary + turns the captureless lambda into a plain function pointer so that it can be stored
    // in step_func.
    stepped->step_func = reinterpret_cast<intptr_t>(+[](lua_State *, void *obj, intptr_t data) {
        seen.push_back(obj);
        EXPECT_EQ(data, 42);
    });
    stepped->step_cb_data = 42;
    for (int i = 0; i < 3; i++) {
        body_step(plain, nullptr, plain);
        body_step(stepped, nullptr, stepped);
    }
    body_afterstep(plain, nullptr, plain); // no after-step function: no-op, no tick
    EXPECT_EQ(plain->step, 3u);
    // Three steps read as a clock of 0.3, so each step adds 0.1.
    EXPECT_FLOAT_EQ(body_clock(plain), 0.3f);
    EXPECT_EQ(seen, (std::vector<void *>{stepped, stepped, stepped}));
}

using BodiesDeathTest = Bodies;

TEST_F(BodiesDeathTest, RootBodiesCannotBeMovedOrFreed)
{
    // Both calls must abort with a message naming body_is_static.
    EXPECT_DEATH(body_set_pos(&world->static_body, {1, 1}), "body_is_static");
    EXPECT_DEATH(body_free(&world->static_body), "body_is_static");
}

TEST_F(Bodies, SweepSaturatesAtTheIntRangeInsteadOfWrapping)
{
    const int max = 2147483647;
    struct Case {
        vect_f pos, anim_to; // anim_to.x NAN: no animation
        BB local, swept;
    };
    // A position beyond the int range pins both x edges at the top. An edge already at INT_MIN
    // stays put while r becomes max - 14. A huge animation pins r and b at the ends. A one-unit
    // move near max widens r exactly from max - 747 to max - 746.
    const Case cases[] = {
        {{2147483600.0f, 0}, {NAN, 0}, {0, 100, 0, 10}, {max - 1, max, 0, 10}},
        {{-14, 0}, {NAN, 0}, {-max - 1, max, 0, 1}, {-max - 1, max - 14, 0, 1}},
        {{0, 0}, {3e38f, -3e38f}, {0, 10, 0, 10}, {0, max, -max - 1, 10}},
        // Near the end a float sum would round below the edge it widens.
        {{0, 0}, {1, 0}, {max - 757, max - 747, 0, 1}, {max - 757, max - 746, 0, 1}},
    };
    for (const Case &c : cases) {
        Body *b = body_new(&world->static_body, c.pos, 0);
        if (!std::isnan(c.anim_to.x))
            body_anim_pos(b, ANIM_LOOP, c.anim_to, 1, 0);
        BB bb = c.local;
        body_sweep_bb(b, &bb);
        EXPECT_EQ(bb.l, c.swept.l);
        EXPECT_EQ(bb.r, c.swept.r);
        EXPECT_EQ(bb.b, c.swept.b);
        EXPECT_EQ(bb.t, c.swept.t);
        // Freed so that each case starts from its own body.
        body_free(b);
    }
}
