/*
 * Tests a 3D noise function and its fractal sum against values computed independently, along with
 * the bank of NOISE_TABLES gradient tables that rotate_gradients selects by angle. first_table
 * caches the address of table 0 after forcing the bank to be built, and the bank tests measure the
 * selected table as an offset from that address. Exact expectations assume table 0 is selected, so
 * tests that switch tables end with rotate_gradients(0.0f). The first test depends on no earlier
 * noise call in the process, because only the first evaluation touches the shared rand_eglibc
 * generator.
 */
#include "common.h"
#include "noise.h"

#include <gtest/gtest.h>

#include <cmath>

// Expected values come from tests/unit/noise_reference.py, which follows the
// algorithm on its own in Python; rerun it after changing any case.

namespace {

// Kept in double so that angle_of_table loses precision only in its final conversion to float.
constexpr double TWO_PI = 6.283185307179586;

// An angle that selects table i of the bank.
float angle_of_table(int i)
{
    // The added half step puts the angle in the middle of table i's slot, away from the slot edges
    // where float rounding could select a neighbouring table.
    return static_cast<float>((i + 0.5) * TWO_PI / NOISE_TABLES);
}

const float *first_table()
{
    // The lambda runs only once. noise builds the bank if no earlier call has, and
    // rotate_gradients(0.0f) selects table 0 before its address is taken.
    static const float *first = [] {
        noise(0, 0, 0);
        rotate_gradients(0.0f);
        return gradientTab;
    }();
    return first;
}

} // namespace

// Must stay the first noise evaluation of the binary's run: it sees the bank built.
TEST(Noise, FirstEvaluationLeavesTheGeneratorReseededWhateverItsSeed)
{
    // The seed and the discarded draw only disturb the generator. The three draws that follow must
    // still come out as expected after the reseed.
    srand_eglibc(999);
    rand_eglibc();
    EXPECT_EQ(noise(0.5f, 0.5f, 0.5f), 0.411433339f);
    EXPECT_EQ(rand_eglibc(), 154053620);
    EXPECT_EQ(rand_eglibc(), 1540539222);
    EXPECT_EQ(rand_eglibc(), 694906740);

    // Later evaluations leave the generator alone.
    srand_eglibc(1);
    long first = rand_eglibc();
    srand_eglibc(1);
    noise(1.25f, 2.5f, 3.75f);
    EXPECT_EQ(rand_eglibc(), first);
}

TEST(Noise, MatchesTheIndependentComputation)
{
    struct Case {
        float x, y, z, want;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 0.5f, 0.411433339f},
        {0.25f, 1.75f, 3.125f, 0.514529109f},
        {-0.300000012f, 2.5999999f, -7.9000001f, 0.340882808f},
        {12.3400002f, -56.7799988f, 9.10000038f, 0.31056127f},
        {100.125f, 200.375f, 300.625f, 0.322323322f},
        {-1000.5f, 0.00100000005f, 44.4399986f, 0.565497637f},
        {3.70000005f, 3.70000005f, 0.0f, 0.423123986f},
        {0.100000001f, 0.200000003f, 0.300000012f, 0.253760368f},
    };
    // Builds the bank and selects table 0, so these values hold even if this test runs on its own.
    first_table();
    for (const Case &c : cases)
        EXPECT_EQ(noise(c.x, c.y, c.z), c.want) << c.x << ", " << c.y << ", " << c.z;
}

TEST(Noise, FractalMatchesTheIndependentComputation)
{
    struct Case {
        float x, y, z, s;
        int octaves;
        float want;
    };
    const Case cases[] = {
        {0.100000001f, 0.200000003f, 0.300000012f, 1.0f, 1, 0.126880184f},
        {0.100000001f, 0.200000003f, 0.300000012f, 1.0f, 4, 0.308630556f},
        {1.5f, -2.25f, 0.75f, 0.5f, 6, 0.59025383f},
        {-12.5f, 3.25f, 8.0f, 0.03125f, 8, 0.465327322f},
        {7.0f, 11.0f, 13.0f, 1.0f, 3, 0.4375f},
    };
    // In the first case, the one-octave result is half of noise(0.1, 0.2, 0.3) = 0.253760368. In
    // the last case, the inputs are integers with s = 1, and 0.4375 equals 0.25 + 0.125 + 0.0625,
    // which is three halving weights applied to the lattice value 0.5.
    for (const Case &c : cases)
        EXPECT_EQ(fractal(c.x, c.y, c.z, c.s, c.octaves), c.want)
            << c.x << ", " << c.y << ", " << c.z << ", " << c.s << ", " << c.octaves;
}

TEST(Noise, BankHoldsTheBaseTableRotatedStepByStep)
{
    struct Case {
        int table;
        float g[3];
    };
    const Case cases[] = {
        {0, {0.11586637f, 0.51117146f, -0.851632953f}},
        {1, {0.117353067f, 0.50692457f, -0.853964746f}},
        {500, {-0.939191639f, -0.342808366f, 0.0200392995f}},
    };
    const float *first = first_table();
    for (const Case &c : cases) {
        rotate_gradients(angle_of_table(c.table));
        // Each table holds NOISE_GRADIENTS three-float vectors, so table t begins
        // t*NOISE_GRADIENTS*3 floats past table 0.
        ASSERT_EQ(gradientTab, first + c.table * NOISE_GRADIENTS * 3);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(gradientTab[k], c.g[k]) << "table " << c.table << " component " << k;
    }
    // The stride 997 samples gradients spread across every table. Rotation preserves length, so
    // each gradient must remain a unit vector.
    for (int i = 0; i < NOISE_TABLES * NOISE_GRADIENTS; i += 997) {
        const float *g = first + 3 * i;
        EXPECT_NEAR(std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]), 1.0f, 1e-6f) << i;
    }

    // The noise reads the selected table.
    rotate_gradients(angle_of_table(250));
    // Table 0 gives 0.411433339 at this point, so a different result shows that noise reads the
    // selected table.
    EXPECT_EQ(noise(0.5f, 0.5f, 0.5f), 0.746340215f);
    rotate_gradients(angle_of_table(999));
    EXPECT_EQ(noise(0.25f, 1.75f, 3.125f), 0.513803899f);
    rotate_gradients(0.0f);
    EXPECT_EQ(gradientTab, first);
}

TEST(Noise, AnyAngleSelectsATableOfTheBank)
{
    const float *first = first_table();
    struct Case {
        float angle;
        int table; // -1: any
    };
    // Negative angles wrap around: half a slot below zero stays on table 0, while one and a half
    // slots below lands on the last table. NaN and infinity select table 0. For -1e30, only the
    // range is checked.
    const Case cases[] = {
        {angle_of_table(1000), 0}, // a whole turn further
        {angle_of_table(1234), 234},
        {-0.5f * static_cast<float>(TWO_PI / NOISE_TABLES), 0},
        {-1.5f * static_cast<float>(TWO_PI / NOISE_TABLES), 999},
        {-1e30f, -1},
        {NAN, 0},
        {INFINITY, 0},
    };
    for (const Case &c : cases) {
        rotate_gradients(c.angle);
        long index = (gradientTab - first) / (NOISE_GRADIENTS * 3);
        EXPECT_GE(index, 0) << c.angle;
        EXPECT_LT(index, NOISE_TABLES) << c.angle;
        if (c.table >= 0) {
            EXPECT_EQ(index, c.table) << c.angle;
        }
    }
    rotate_gradients(0.0f);
}

TEST(Noise, LatticePointsGiveAHalf)
{
    first_table();
    const float points[][3] = {{0, 0, 0}, {1, 2, 3}, {-1, -7, 200}, {255, 256, -256},
                               {-40000, 70000, 5}};
    // The points include negative coordinates and coordinates beyond 256, so the 0.5 result must
    // hold across the wrap as well.
    for (const auto &p : points)
        EXPECT_FLOAT_EQ(noise(p[0], p[1], p[2]), 0.5f) << p[0] << ", " << p[1] << ", " << p[2];
}

TEST(Noise, RepeatsEvery256UnitsOnEachAxis)
{
    first_table();
    const float base[3] = {0.25f, 1.75f, -3.125f};
    for (int axis = 0; axis < 3; axis++) {
        // The shifts keep the fractions exact. Near 25600, float spacing is 1/512, so .25, 1.75
        // and .125 survive the addition.
        for (float shift : {256.0f, -256.0f, 512.0f, 25600.0f}) {
            float p[3] = {base[0], base[1], base[2]};
            p[axis] += shift;
            EXPECT_EQ(noise(p[0], p[1], p[2]), noise(base[0], base[1], base[2]))
                << "axis " << axis << " shift " << shift;
        }
    }
}

TEST(Noise, CoordinatesBeyondTheIntRangeStayOnTheLattice)
{
    first_table();
    // 3e9 and -3e9 are multiples of 256.
    EXPECT_EQ(noise(3e9f, 0.5f, 0.25f), noise(0.0f, 0.5f, 0.25f));
    EXPECT_EQ(noise(0.5f, -3e9f, 0.25f), noise(0.5f, 0.0f, 0.25f));
    // Any float of this size is a whole number whose spacing far exceeds 256.
    EXPECT_EQ(noise(0.5f, 0.25f, 1e30f), noise(0.5f, 0.25f, 0.0f));
    // Non-finite input yields NaN.
    EXPECT_TRUE(std::isnan(noise(NAN, 0.5f, 0.5f)));
    EXPECT_TRUE(std::isnan(noise(0.5f, INFINITY, 0.5f)));
}

TEST(Noise, FractalOctaves)
{
    first_table();
    // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // in an int.
    for (int octaves : {0, -1, -2147483647 - 1})
        EXPECT_EQ(fractal(0.3f, 0.6f, 0.9f, 2.0f, octaves), 0.0f) << octaves;
    EXPECT_EQ(fractal(0.3f, 0.6f, 0.9f, 2.0f, 1), 0.5f * noise(0.6f, 1.2f, 1.8f));
    // From octave 128 on the scale overflows and the sum is NaN; a huge count
    // ends there instead of running billions of octaves.
    EXPECT_FALSE(std::isnan(fractal(0.3f, 0.6f, 0.9f, 1.0f, 100)));
    EXPECT_TRUE(std::isnan(fractal(0.3f, 0.6f, 0.9f, 1.0f, 2147483647)));
}
