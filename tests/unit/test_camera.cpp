/*
 * Tests for cameras. camera() creates a camera in the fixture's world with a sort key and a box
 * built from its size, then inserts it into the global cam_list, which order() reads front to
 * back. The checks cover list order, clamping to a boundary box, takeover of the global debug_cam,
 * the fade of the background colour into none, and release by world. debug_cam is cleared in both
 * SetUp and TearDown because it is global and outlives each world.
 */
#include "camera.h"
#include "property.h"
#include "support.h"
#include "world.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class Cameras : public testing::Test {
protected:
    World *world = nullptr;
    void SetUp() override
    {
        world = test_world(100);
        debug_cam = nullptr;
    }
    void TearDown() override
    {
        free_all_worlds();
        debug_cam = nullptr;
    }
    Camera *camera(int sort, vect_i size = {320, 240})
    {
        Camera *c = cam_new(world, size, {0, size.x, size.y, 0});
        c->sort = sort;
        cam_insert(c);
        return c;
    }
    std::vector<Camera *> order()
    {
        std::vector<Camera *> v;
        for (Camera *c = cam_list; c; c = c->next)
            v.push_back(c);
        return v;
    }
};

} // namespace

TEST_F(Cameras, ListIsSortedByKeyNewestFirstAmongEqualKeys)
{
    Camera *first = camera(0);
    Camera *second = camera(5);
    Camera *third = camera(0);
    // Keys ascend. Between the two keys of 0, the later camera, third, comes before first.
    EXPECT_EQ(order(), (std::vector<Camera *>{third, first, second}));
    Camera *low = camera(-1);
    EXPECT_EQ(order(), (std::vector<Camera *>{low, third, first, second}));
}

TEST_F(Cameras, BoundaryClampsAtBothEdges)
{
    Camera *c = camera(0);
    c->box = {0, 1000, 0, 500};
    const struct {
        vect_f in, out;
    } cases[] = {{{0, 0}, {160, 120}}, {{990, 490}, {840, 380}}, {{500, 250}, {500, 250}}};
    for (const auto &k : cases) {
        cam_set_pos(c, k.in);
        vect_f p = body_pos(&c->body);
        EXPECT_FLOAT_EQ(p.x, k.out.x) << k.in.x;
        EXPECT_FLOAT_EQ(p.y, k.out.y) << k.in.y;
    }
    c->box = {0, 0, 0, 0}; // no boundary
    cam_set_pos(c, {-5000, 7});
    EXPECT_FLOAT_EQ(body_pos(&c->body).x, -5000);
}

TEST_F(Cameras, DebugCameraTakesOverAFreedOneOnly)
{
    Camera *a = camera(0);
    EXPECT_EQ(debug_cam, nullptr); // a null debug camera stays null
    debug_cam = a;
    free_all_worlds(); // frees a
    world = test_world(100);
    Camera *b = camera(0);
    // b takes over debug_cam because the camera it held was freed with its world.
    EXPECT_EQ(debug_cam, b);
}

TEST_F(Cameras, BackgroundColourFinishesIntoNone)
{
    Camera *c = camera(0);
    // Setting colour 0 stores no colour at all, and cam_color then reads 0.
    cam_set_color(c, 0);
    EXPECT_EQ(c->bg_color, nullptr);
    EXPECT_EQ(cam_color(c), 0u);
    cam_set_color(c, 0xFF0000FFu);
    cam_anim_color(c, ANIM_CLAMP, 0, 1, 0);
    c->body.step = 5;
    EXPECT_NE(cam_color(c), 0u);
    c->body.step = 12;
    // Past the end of the fade to 0, the colour is dropped back to none, the same as after
    // cam_set_color(c, 0).
    EXPECT_EQ(cam_color(c), 0u);
    EXPECT_EQ(c->bg_color, nullptr);
}

TEST_F(Cameras, KillingTheWorldFreesItsCamerasOnly)
{
    World *other = test_world(100);
    Camera *mine = camera(0);
    Camera *theirs = cam_new(other, {10, 10}, {0, 10, 10, 0});
    cam_insert(theirs);
    world_kill(world);
    // Tag 0 marks the freed camera. The other world's camera stays listed.
    EXPECT_EQ(mine->objtype, 0);
    EXPECT_EQ(order(), (std::vector<Camera *>{theirs}));
}
