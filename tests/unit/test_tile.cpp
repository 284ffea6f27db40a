/*
 * Checks the optional per-tile records for color, frame, angle, size and position. The getters
 * return defaults while a record is absent, setting a default value frees the record, and
 * animations are evaluated from the body's step count when they are read. The fixture's world
 * steps every 0.1 s, and at() moves the body's clock so that a read sees that moment of an
 * animation.
 */
#include "body.h"
#include "mem.h"
#include "property.h"
#include "spritelist.h"
#include "support.h"
#include "tile.h"
#include "world.h"

#include <gtest/gtest.h>

namespace {

class Tiles : public testing::Test {
protected:
    World *world = nullptr;
    Body *body = nullptr;
    SpriteList list{}; // enough of a list for frame properties
    void SetUp() override
    {
        world = test_world(100);
        body = body_new(&world->static_body, {0, 0}, 0);
    }
    void TearDown() override { free_all_worlds(); }
    // Seconds become steps at ten per second, rounded: at(0.5f) sets step 5 and at(1.2f) sets step
    // 12.
    void at(float seconds) { body->step = static_cast<unsigned>(seconds * 10 + 0.5f); }
    Tile *tile() { return tile_new(body, {0, 0}, {16, 16}, 0, 1); }
};

} // namespace

TEST_F(Tiles, NewTileHasDefaultsWithoutOptionalProperties)
{
    Tile *t = tile();
    EXPECT_EQ(tile_color(t), 0xFFFFFFFFu);
    EXPECT_EQ(tile_frame(t), 0u);
    EXPECT_EQ(tile_angle(t), 0);
    tile_set_color(t, 0xFFFFFFFFu);
    tile_set_frame(t, 0);
    tile_set_angle(t, {0, 0}, 0);
    EXPECT_EQ(t->color, nullptr);
    EXPECT_EQ(t->frame, nullptr);
    EXPECT_EQ(t->angle, nullptr);
    tile_set_angle(t, {1, 0}, 0); // a pivot alone is a rotation record
    EXPECT_NE(t->angle, nullptr);
}

TEST_F(Tiles, FrameAnimationRoundsHalvesUp)
{
    Tile *t = tile();
    t->sprite_list = &list;
    // Frames 0 to 3 over one second; once it has ended, the animation turns into a plain value.
    tile_anim_frame(t, ANIM_CLAMP, 3, 1, 0);
    at(0.5f);
    EXPECT_EQ(tile_frame(t), 2u); // 1.5
    at(1);
    EXPECT_EQ(tile_frame(t), 3u);
    EXPECT_EQ(t->frame->anim_type, ANIM_NONE);
}

TEST_F(Tiles, ColorAnimationEndingInOpaqueWhiteDropsTheProperty)
{
    Tile *t = tile();
    tile_set_color(t, 0x00000000u);
    tile_anim_color(t, ANIM_CLAMP, 0xFFFFFFFFu, 1, 0);
    at(0.5f);
    // Each channel runs from 0 to 255, and at half time 127.5 gives 0x7F, so colors round down
    // where frames round up.
    EXPECT_EQ(tile_color(t), 0x7F7F7F7Fu);
    // Past its end the clamped animation rests on opaque white, the default, so the record is
    // released.
    at(1.2f);
    EXPECT_EQ(tile_color(t), 0xFFFFFFFFu);
    EXPECT_EQ(t->color, nullptr);
}

TEST_F(Tiles, SizeAnimatesFromItsMagnitude)
{
    Tile *automatic = tile_new(body, {0, 0}, {-16, -24}, 0, 1);
    Tile *mirrored = tile_new(body, {0, 0}, {-16, 24}, 0, 1);
    EXPECT_FLOAT_EQ(tile_size(automatic).x, -16);
    // The start is the magnitude of the current size, so (-16, -24) animates from (16, 24), and
    // halfway to 32 at 0.5 s it is (24, 28).
    tile_anim_size(automatic, ANIM_CLAMP, {32, 32}, 1, 0);
    tile_anim_size(mirrored, ANIM_CLAMP, {32, 32}, 1, 0);
    EXPECT_FLOAT_EQ(tile_size(mirrored).x, 16); // starts from (16, 24)
    at(0.5f);
    vect_f s = tile_size(automatic);
    EXPECT_FLOAT_EQ(s.x, 24);
    EXPECT_FLOAT_EQ(s.y, 28);
    at(1);
    s = tile_size(automatic);
    EXPECT_FLOAT_EQ(s.x, 32);
    EXPECT_EQ(automatic->size->anim_type, ANIM_NONE);
}

TEST_F(Tiles, AngleFinishKeepsThePivot)
{
    Tile *t = tile();
    tile_anim_angle(t, ANIM_REVERSE_CLAMP, {3, 4}, 1, 1, 0);
    at(0.5f);
    EXPECT_FLOAT_EQ(tile_angle(t), 0.5f);
    at(2);
    EXPECT_FLOAT_EQ(tile_angle(t), 0);
    ASSERT_NE(t->angle, nullptr); // angle 0 about (3, 4) is still a rotation record
    EXPECT_FLOAT_EQ(t->angle->_.angle.pivot.x, 3);
}

TEST_F(Tiles, ClonesFollowTheSameAnimationUntilSetApart)
{
    Tile *t = tile();
    tile_anim_pos(t, ANIM_LOOP, {10, 0}, 1, 0);
    Tile *c = tile_clone(body, t);
    at(0.5f);
    EXPECT_FLOAT_EQ(tile_pos(c).x, 5);
    // Setting the clone's position gives it its own value, while the original still follows the
    // animation.
    tile_set_pos(c, {-1, -1});
    EXPECT_FLOAT_EQ(tile_pos(t).x, 5);
    EXPECT_FLOAT_EQ(tile_pos(c).x, -1);
}

TEST_F(Tiles, CountComesBackWhereItStarted)
{
    int before = total_tile_count;
    unsigned props = pool_in_use(&mp_property);
    Tile *a = tile();
    Tile *b = tile();
    tile_set_color(a, 0x11223344u);
    // Tile a holds a color record; the property pool count checked below must come back after all
    // three frees, the clone included.
    Tile *c = tile_clone(body, a);
    EXPECT_EQ(total_tile_count, before + 3);
    // New tiles are appended, so body->tiles keeps the creation order a, b, c.
    EXPECT_EQ(body->tiles, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    tile_free(a);
    tile_free(b);
    tile_free(c);
    EXPECT_EQ(total_tile_count, before);
    EXPECT_EQ(pool_in_use(&mp_property), props);
    EXPECT_EQ(body->tiles, nullptr);
}

using TilesDeathTest = Tiles;

TEST_F(TilesDeathTest, EaseTypesAreNotAcceptedForFrames)
{
    Tile *t = tile();
    t->sprite_list = &list;
    tile_anim_frame(t, ANIM_CLAMP_EASEIN, 3, 1, 0);
    // The bad type is accepted when the animation is set and only fails when the frame is read.
    at(0.5f);
    EXPECT_DEATH(tile_frame(t), "Invalid animation type: \\(2\\)\\.");
}
