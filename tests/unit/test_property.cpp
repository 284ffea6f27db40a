/*
 * Checks the animated-property layer: the interpolation curves, 32-bit colour packing, and
 * properties driven by a body's step count. Each Animated test builds a world and one body, then
 * sets the body's step directly through at() to choose the moment a property is read. The tests
 * show that a finished clamped animation becomes a static value only when it is read. They also
 * show that clones share one reference-counted property until one of them is set, that freed
 * properties go back to mp_property, and that an unaccepted type aborts at its first read after
 * its start.
 */
#include "body.h"
#include "mem.h"
#include "property.h"
#include "support.h"
#include "tile.h"
#include "world.h"

#include <gtest/gtest.h>

// Arguments are start, end, duration and time. At half time, ease-in gives 10·0.5² = 2.5 and
// ease-out gives 10·(1 − 0.5²) = 7.5. Ease-in-out at 0.25 gives 10·2·0.25² = 1.25. The last line
// runs 10 to 0 over 2 s, so 0.5 s is a quarter of the way: 7.5.
TEST(Curves, SamplePoints)
{
    EXPECT_FLOAT_EQ(interp_linear(0, 10, 1, 0.5f), 5);
    EXPECT_FLOAT_EQ(interp_easein(0, 10, 1, 0.5f), 2.5f);
    EXPECT_FLOAT_EQ(interp_easeout(0, 10, 1, 0.5f), 7.5f);
    EXPECT_FLOAT_EQ(interp_easeinout(0, 10, 1, 0.5f), 5);
    EXPECT_FLOAT_EQ(interp_easeinout(0, 10, 1, 0.25f), 1.25f);
    EXPECT_FLOAT_EQ(interp_easeinout(0, 10, 1, 0.75f), 8.75f);
    EXPECT_FLOAT_EQ(interp_linear(10, 0, 2, 0.5f), 7.5f);
}

// The ease-in-out difference end - start is single precision: 100 - 0.1 in
// float is not 99.9 in double, and both halves of the curve show it in the
// last bit (double differences give 12.5874996 and 87.5124969).
TEST(Curves, EaseInOutDifferenceIsSinglePrecision)
{
    EXPECT_EQ(interp_easeinout(0.1f, 100, 1, 0.25f), 12.5875006f);
    EXPECT_EQ(interp_easeinout(0.1f, 100, 1, 0.75f), 87.5125046f);
}

// Channels pack red into the top byte and alpha into the bottom byte. Values are clamped to 0..1,
// then truncated, so 0.5 becomes 127 (0x7F), not 128. The loop shows that every k/255 round-trips
// exactly.
TEST(Color, PackingTruncatesAndClamps)
{
    EXPECT_EQ(color_32bit(1, 0, 0, 1), 0xFF0000FFu);
    EXPECT_EQ(color_32bit(2, -1, 0.5f, 1), 0xFF7F00FFu);
    EXPECT_EQ(color_32bit(0, 0, 0, 0), 0u);
    for (unsigned k = 0; k < 256; k++) {
        float c = static_cast<float>(k / 255.0);
        ASSERT_EQ(color_32bit(c, c, c, c), k * 0x01010101u) << k;
    }
}

// The return value is 1 once the animation has finished, otherwise 0. With ANIM_LOOP, 2.5 s over a
// 1 s duration is 0.5 s into a run, so the low byte is halfway: 0x7F.
TEST(Color, InterpolationAndFinishing)
{
    uint32_t v = 0;
    EXPECT_EQ(interp_color(ANIM_CLAMP, 0, 0xFFFFFFFFu, 1, 0.5f, &v), 0);
    EXPECT_EQ(v, 0x7F7F7F7Fu);
    EXPECT_EQ(interp_color(ANIM_CLAMP, 0x11223344u, 0xFFFFFFFFu, 1, 0, &v), 0);
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_EQ(interp_color(ANIM_CLAMP, 0, 0xFFFFFFFFu, 1, 1, &v), 1);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(interp_color(ANIM_REVERSE_CLAMP, 0x12345678u, 0, 1, 2, &v), 1);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(interp_color(ANIM_LOOP, 0, 0xFF, 1, 2.5f, &v), 0);
    EXPECT_EQ(v, 0x7Fu);
}

TEST(ColorDeathTest, TypeZeroIsNotAColorAnimation)
{
    uint32_t v;
    EXPECT_DEATH(interp_color(ANIM_NONE, 0, 1, 1, 0.5f, &v), "Invalid animation type: \\(0\\)\\.");
}

namespace {

// Properties evaluated on a body of a world with 0.1 s steps; the body's step
// count is set directly to pick the moment.
class Animated : public testing::Test {
protected:
    World *world = nullptr;
    Body *body = nullptr;
    void SetUp() override
    {
        world = test_world(100);
        body = body_new(&world->static_body, {0, 0}, 0);
    }
    void TearDown() override { free_all_worlds(); }
    // Rounds to the nearest step; 0.5 s becomes step 5.
    void at(float seconds) { body->step = static_cast<unsigned>(seconds * 10 + 0.5f); }
};

} // namespace

// The type changes to ANIM_NONE during the read at 1 s, not at any step. Later reads keep the end
// value.
TEST_F(Animated, ClampedPositionFinishesLazilyIntoAStaticValue)
{
    body_anim_pos(body, ANIM_CLAMP, {10, 0}, 1, 0);
    at(0.5f);
    EXPECT_FLOAT_EQ(body_pos(body).x, 5);
    EXPECT_EQ(body->pos->anim_type, ANIM_CLAMP);
    at(1);
    EXPECT_FLOAT_EQ(body_pos(body).x, 10);
    EXPECT_EQ(body->pos->anim_type, ANIM_NONE);
    at(3);
    EXPECT_FLOAT_EQ(body_pos(body).x, 10);
}

// With a 2 s delay, the value stays at its start up to step 19. At 2.5 s it is 0.5 s into the run
// from 1 to 11, giving 6.
TEST_F(Animated, DelayedAnimationHoldsItsStartUntilItBegins)
{
    body_set_pos(body, {1, 2});
    body_anim_pos(body, ANIM_CLAMP, {11, 2}, 1, 2);
    for (float t : {0.0f, 1.0f, 1.9f}) {
        at(t);
        EXPECT_FLOAT_EQ(body_pos(body).x, 1) << t;
    }
    EXPECT_EQ(body->pos->anim_type, ANIM_CLAMP);
    at(2.5f);
    EXPECT_FLOAT_EQ(body_pos(body).x, 6);
}

TEST_F(Animated, ReverseTypesOverTime)
{
    Tile *clamp = tile_new(body, {0, 0}, {1, 1}, 0, 1);
    Tile *loop = tile_new(body, {0, 0}, {1, 1}, 0, 1);
    tile_anim_pos(clamp, ANIM_REVERSE_CLAMP, {10, 0}, 1, 0);
    tile_anim_pos(loop, ANIM_REVERSE_LOOP, {10, 0}, 1, 0);
    const struct {
        float t, clamp, loop;
    } cases[] = {{0.5f, 5, 5}, {1, 10, 10}, {1.5f, 5, 5}, {2.5f, 0, 5}, {3.2f, 0, 8}};
    for (const auto &c : cases) {
        at(c.t);
        EXPECT_NEAR(tile_pos(clamp).x, c.clamp, 1e-4) << c.t;
        EXPECT_NEAR(tile_pos(loop).x, c.loop, 1e-4) << c.t;
    }
    EXPECT_EQ(clamp->pos->anim_type, ANIM_NONE); // finished back at its start
    EXPECT_EQ(loop->pos->anim_type, ANIM_REVERSE_LOOP);
}

TEST_F(Animated, EaseCurvesThroughAHolder)
{
    const struct {
        uint8_t type;
        float t, x;
    } cases[] = {{ANIM_CLAMP_EASEIN, 0.5f, 2.5f}, {ANIM_CLAMP_EASEOUT, 0.5f, 7.5f},
                 {ANIM_CLAMP_EASEINOUT, 0.5f, 5}, {ANIM_CLAMP_EASEINOUT, 0.2f, 0.8f}};
    for (const auto &c : cases) {
        // Resets the clock and position so that each case starts a new animation from 0.
        body->step = 0;
        body_set_pos(body, {0, 0});
        body_anim_pos(body, c.type, {10, 0}, 1, 0);
        at(c.t);
        EXPECT_FLOAT_EQ(body_pos(body).x, c.x) << int(c.type) << " at " << c.t;
    }
}

// Setting the clone's position gives it its own property and drops the shared one's count to 1.
// The original keeps animating.
TEST_F(Animated, ClonesShareUntilOneIsSet)
{
    body_anim_pos(body, ANIM_CLAMP, {10, 0}, 1, 0);
    Body *clone = body_clone(body);
    EXPECT_EQ(clone->pos, body->pos);
    EXPECT_EQ(body->pos->refc, 2);
    at(0.5f);
    clone->step = body->step;
    body_set_pos(clone, {-3, -3});
    EXPECT_FLOAT_EQ(body_pos(body).x, 5);
    EXPECT_FLOAT_EQ(body_pos(clone).x, -3);
    EXPECT_EQ(body->pos->refc, 1);
}

TEST_F(Animated, LoopWithoutPositiveDurationHoldsItsStart)
{
    Tile *t = tile_new(body, {4, 4}, {1, 1}, 0, 1);
    tile_anim_pos(t, ANIM_LOOP, {10, 0}, 0, 0);
    at(0.5f);
    EXPECT_FLOAT_EQ(tile_pos(t).x, 4);
}

TEST_F(Animated, ReleasedPropertiesGoBackToTheirPool)
{
    // Counted relative to the current use, since the fixture's world and body already hold
    // properties. The tile, its colour and its angle animation together add four.
    unsigned before = pool_in_use(&mp_property);
    Tile *t = tile_new(body, {0, 0}, {1, 1}, 0, 1);
    tile_set_color(t, 0x80FFFFFFu);
    tile_anim_angle(t, ANIM_LOOP, {1, 1}, 3, 1, 0);
    EXPECT_EQ(pool_in_use(&mp_property), before + 4);
    tile_free(t);
    EXPECT_EQ(pool_in_use(&mp_property), before);
}

using AnimatedDeathTest = Animated;

// The type is stored unchecked. Before the 1 s delay ends, reads return the start; the first read
// after it aborts with the type's value in the message.
TEST_F(AnimatedDeathTest, UnacceptedTypeEndsTheProgramAtItsFirstReadAfterItsStart)
{
    body_anim_pos(body, ANIM_REVERSE_LOOP, {10, 0}, 1, 1); // accepted when made
    at(0.5f);
    EXPECT_FLOAT_EQ(body_pos(body).x, 0); // not begun: no check yet
    at(1.5f);
    EXPECT_DEATH(body_pos(body), "\\[ERROR\\] Invalid animation type: \\(6\\)\\.");
}
