/*
 * Table-driven checks of the bounding-box and vector helpers from geometry.h: each case lists
 * inputs and expected results, and str prints a box as {l,r,b,t} so a failure message shows which
 * case broke. Death tests confirm that an invalid box handed to bb_union stops the process.
 */
#include "geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

std::string str(const BB &b)
{
    return "{" + std::to_string(b.l) + "," + std::to_string(b.r) + "," + std::to_string(b.b) + "," +
           std::to_string(b.t) + "}";
}

} // namespace

TEST(Geometry, OverlapNeedsSharedAreaWhileIntersectionCountsTouching)
{
    struct Case {
        BB a, b;
        int overlap, intersect;
        // The expected resolve box is {a.l-b.r, a.r-b.l, a.b-b.t, a.t-b.b}; for a={0,10,0,10} and
        // b={9,20,0,10} that is {0-20, 10-9, 0-10, 10-0} = {-20,1,-10,10}.
        BB resolve; // when intersecting
    };
    const Case cases[] = {
        {{0, 10, 0, 10}, {10, 20, 0, 10}, 0, 1, {-20, 0, -10, 10}}, // shared edge
        {{0, 10, 0, 10}, {9, 20, 0, 10}, 1, 1, {-20, 1, -10, 10}},
        {{0, 10, 0, 10}, {11, 20, 0, 10}, 0, 0, {}},
        {{0, 10, 0, 10}, {2, 4, 3, 5}, 1, 1, {-4, 8, -5, 7}}, // b inside a
        {{0, 10, 0, 10}, {10, 20, 10, 20}, 0, 1, {-20, 0, -20, 0}}, // corners touch
        {{0, 10, 0, 10}, {0, 10, -5, -1}, 0, 0, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bb_overlap(&c.a, &c.b), c.overlap) << str(c.a) << str(c.b);
        EXPECT_EQ(bb_overlap(&c.b, &c.a), c.overlap) << str(c.b) << str(c.a);
        BB resolve{};
        EXPECT_EQ(bb_intersect_resolve(&c.a, &c.b, &resolve), c.intersect) << str(c.a) << str(c.b);
        if (c.intersect) {
            EXPECT_EQ(str(resolve), str(c.resolve)) << str(c.a) << str(c.b);
        }
    }
}

TEST(Geometry, OverlapAreaIsSignedByTheGap)
{
    struct Case {
        BB a, b;
        // Area is the width times the height of the shared part, where a gap makes that side
        // negative; if either side is negative the result is -|w*h|, so {12,20,13,20} against
        // {0,10,0,10} gives w=-2, h=-3 and -6.
        int area;
    };
    const Case cases[] = {
        {{0, 10, 0, 10}, {5, 20, 5, 20}, 25},
        {{0, 10, 0, 10}, {10, 20, 0, 10}, 0},
        {{0, 10, 0, 10}, {12, 20, 0, 10}, -20}, // w = -2, h = 10
        {{0, 10, 0, 10}, {12, 20, 13, 20}, -6},  // both apart: -|(-2)(-3)|
        {{0, 10, 0, 10}, {2, 4, 3, 5}, 4},       // inside: the smaller box
    };
    for (const Case &c : cases)
        EXPECT_EQ(bb_overlap_area(&c.a, &c.b), c.area) << str(c.a) << str(c.b);
}

TEST(Geometry, UnionAndMove)
{
    BB bb{0, 10, 0, 10};
    bb_union(&bb, {-5, 3, 4, 20});
    EXPECT_EQ(str(bb), "{-5,10,0,20}");
    bb_add_vect(&bb, {3, -4});
    EXPECT_EQ(str(bb), "{-2,13,-4,16}");
}

TEST(GeometryDeathTest, UnionWithAnInvalidBoxStops)
{
    BB bb{0, 10, 0, 10};
    // A box whose l equals its r counts as invalid, so the union fails a check whose message names
    // bb_valid.
    EXPECT_DEATH(bb_union(&bb, {5, 5, 0, 10}), "bb_valid");
}

TEST(Geometry, Vectors)
{
    vect_f r = vect_f_rotate({1, 0}, static_cast<float>(M_PI / 2));
    EXPECT_NEAR(r.x, 0, 1e-6);
    EXPECT_NEAR(r.y, 1, 1e-6);
    EXPECT_FLOAT_EQ(vect_i_size({3, 4}), 5);
    EXPECT_EQ(vect_i_dot({2, 3}, {4, -5}), -7);
    vect3d p = vect3d_plane_proj({1, 2, 3}, {0, 0, 2});
    EXPECT_FLOAT_EQ(p.x, 1);
    EXPECT_FLOAT_EQ(p.y, 2);
    EXPECT_FLOAT_EQ(p.z, 0);
}

TEST(Geometry, WholeUnitsRoundHalfUpAndSaturate)
{
    // Halves round toward positive infinity (49.5 to 50, -0.5 to 0, -1.5 to -1), values past the
    // int range clamp to its ends, and NaN gives 0.
    const struct {
        float v;
        int unit;
    } cases[] = {{100.4f, 100}, {49.5f, 50}, {-0.5f, 0}, {-0.6f, -1}, {-1.5f, -1},
                 {1e20f, 2147483647}, {-1e20f, -2147483647 - 1}, {NAN, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(round_unit(c.v), c.unit) << c.v;
}

TEST(Geometry, SaturatingMoveKeepsValidBoxesValidAtTheEndsOfTheRange)
{
    const int max = 2147483647, min = -max - 1;
    const struct {
        BB box;
        vect_i by;
        // When one edge saturates the box shrinks, and when both would meet at the limit the other
        // edge stays one unit away so l remains below r: {0,100} moved by max becomes {max-1,max},
        // and {min,min+5} moved by -9 becomes {min,min+1}.
        BB moved;
    } cases[] = {
        {{0, 10, 0, 10}, {3, -4}, {3, 13, -4, 6}},
        {{0, 100, 0, 10}, {max, 0}, {max - 1, max, 0, 10}},          // both edges run out
        {{-10, 100, 0, 10}, {max, 0}, {max - 10, max, 0, 10}},       // only the right one
        {{min, max - 14, 0, 1}, {-14, 0}, {min, max - 28, 0, 1}},
        {{min, max, min, max}, {min, max}, {min, -1, -1, max}},
        {{min, min + 5, 0, 1}, {-9, 0}, {min, min + 1, 0, 1}},
        {{5, 5, 0, 1}, {max, 0}, {max, max, 0, 1}},                  // invalid stays as it comes
    };
    for (const auto &c : cases) {
        BB bb = c.box;
        bb_move_sat(&bb, c.by);
        EXPECT_EQ(str(bb), str(c.moved)) << str(c.box);
    }
    EXPECT_EQ(add_sat(max, INT64_MAX), max);
    EXPECT_EQ(add_sat(min, INT64_MIN), min);
    EXPECT_EQ(add_sat(-5, 7), 2);
}
