// Collision shapes: grid boxes, definitions and their animation, and the two
// geometric tests.
#include "shape.h"

#include "property.h"
#include "world_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Sets only the rect member of the definition.
ShapeDef rect(int l, int r, int b, int t)
{
    ShapeDef d;
    d.rect = {l, r, b, t};
    return d;
}

// Compares all four sides (l, r, b, t) and prints both boxes on failure.
testing::AssertionResult same_box(const BB &got, const BB &want)
{
    if (got.l == want.l && got.r == want.r && got.b == want.b && got.t == want.t)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "{" << got.l << "," << got.r << "," << got.b << "," << got.t
                                       << "} is not {" << want.l << "," << want.r << "," << want.b << ","
                                       << want.t << "}";
}

class ShapeTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        group = test_group(world, "solid");
    }

    Shape *shape_at(float x, float y, ShapeDef def = rect(0, 10, 0, 10))
    {
        // Each call makes a new body at (x, y) carrying one rectangle in the fixture's "solid"
        // group.
        return shape_new(body_at(x, y), group, SHAPE_RECTANGLE, def);
    }

    // Collects at most 16 grid hits and shrinks the vector to the count returned. shape_filter
    // keeps shapes and drops bodies.
    std::vector<void *> lookup(BB bb)
    {
        std::vector<void *> out(16);
        out.resize(grid_lookup(&world->grid, bb, out.data(), 16, shape_filter));
        return out;
    }

    Group *group = nullptr;
};

using ShapeDeathTest = ShapeTest;

// Shapes join a list whose head's prev points to the last shape. Boxes are the body position plus
// the definition: 30 + 0..10 and 40 + 0..10 give {30, 40, 40, 50}. The lookup at x 36 misses the
// second shape, whose right edge is 35.
TEST_F(ShapeTest, NewShapeIsAppendedToItsBodyAndStoredUnderItsBox)
{
    Body *b = body_at(30, 40);
    Shape *first = shape_new(b, group, SHAPE_RECTANGLE, rect(0, 10, 0, 10));
    Shape *second = shape_new(b, group, SHAPE_RECTANGLE, rect(-5, 5, 0, 20));
    EXPECT_EQ(first->objtype, OBJTYPE_SHAPE);
    EXPECT_EQ(first->body, b);
    EXPECT_EQ(first->group, group);
    EXPECT_EQ(first->shape_type, SHAPE_RECTANGLE);
    EXPECT_EQ(first->color, 0u);
    EXPECT_EQ(first->flags, 0u);
    EXPECT_EQ(first->def->refc, 1);
    EXPECT_EQ(first->def->anim_type, ANIM_NONE);
    EXPECT_EQ(b->shapes, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(b->shapes->prev, second);
    EXPECT_EQ(first->go.ptr, first);
    EXPECT_EQ(first->go.flags, GRIDFLAG_STORED);
    EXPECT_TRUE(same_box(first->go.area, {30, 40, 40, 50}));
    EXPECT_TRUE(same_box(second->go.area, {25, 35, 40, 60}));
    EXPECT_EQ(lookup({36, 37, 41, 42}), std::vector<void *>{first});
    EXPECT_EQ(world->grid.num_objects, 2u);
}

TEST_F(ShapeTest, BodyPositionsRoundToWholeUnits)
{
    // floor(v + 0.5), in both the grid box and the tests.
    struct Case {
        float x;
        int unit;
    };
    // floor(v + 0.5): 2.5 rounds to 3, −0.5 to 0, −0.51 to −1, −1.5 to −1.
    const Case cases[] = {{100.4f, 100}, {49.5f, 50}, {2.5f, 3}, {-0.5f, 0}, {-0.51f, -1}, {-1.5f, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "x = " << c.x);
        Shape *s = shape_at(c.x, 0);
        EXPECT_TRUE(same_box(s->go.area, {c.unit, c.unit + 10, 0, 10}));
        // A box that overlaps by one unit hits; one that only touches an edge does not.
        EXPECT_EQ(shape_vs_bb(s, {c.unit + 9, c.unit + 20, 0, 10}), 1);
        EXPECT_EQ(shape_vs_bb(s, {c.unit + 10, c.unit + 20, 0, 10}), 0);
        EXPECT_EQ(shape_vs_bb(s, {c.unit - 10, c.unit + 1, 0, 10}), 1);
        EXPECT_EQ(shape_vs_bb(s, {c.unit - 10, c.unit, 0, 10}), 0);
        body_free(s->body);
    }
}

// 100.4 rounds to 100 and 49.5 to 50. Every case that shares only an edge or a corner misses.
TEST_F(ShapeTest, ShapeVsBbNeedsPositiveOverlap)
{
    Shape *s = shape_at(100.4f, 49.5f); // tests as {100, 110, 50, 60}
    struct Case {
        BB bb;
        int hit;
    };
    const Case cases[] = {
        {{110, 120, 50, 60}, 0}, {{109, 120, 50, 60}, 1}, {{90, 100, 50, 60}, 0},
        {{90, 101, 50, 60}, 1},  {{100, 110, 60, 70}, 0}, {{100, 110, 59, 70}, 1},
        {{100, 110, 40, 50}, 0}, {{110, 120, 60, 70}, 0}, {{104, 105, 54, 55}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(shape_vs_bb(s, c.bb), c.hit) << c.bb.l << "," << c.bb.r << "," << c.bb.b << "," << c.bb.t;
}

TEST_F(ShapeTest, ShapeVsShapeCountsTouchingAndGivesTheWaysOut)
{
    Shape *a = shape_at(100.4f, 49.5f); // {100, 110, 50, 60}
    struct Case {
        BB b;
        int hit;
        BB resolve;
    };
    // resolve is {a.l − b.r, a.r − b.l, a.b − b.t, a.t − b.b}. For b {102, 104, 53, 55}: 100 − 104
    // = −4, 110 − 102 = 8, 50 − 55 = −5, 60 − 53 = 7. Unlike shape_vs_bb, shared edges count as
    // hits.
    const Case cases[] = {
        {{110, 120, 50, 60}, 1, {-20, 0, -10, 10}},  // shares the right edge
        {{111, 120, 50, 60}, 0, {}},
        {{110, 120, 60, 70}, 1, {-20, 0, -20, 0}},   // corner
        {{105, 115, 55, 65}, 1, {-15, 5, -15, 5}},
        {{102, 104, 53, 55}, 1, {-4, 8, -5, 7}},     // inside a
        {{90, 100, 40, 50}, 1, {0, 20, 0, 20}},
        {{100, 110, 61, 70}, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "b {" << c.b.l << "," << c.b.r << "," << c.b.b << "," << c.b.t << "}");
        Shape *b = shape_at(0, 0, rect(c.b.l, c.b.r, c.b.b, c.b.t));
        BB resolve = {};
        ASSERT_EQ(shape_vs_shape(a, b, &resolve), c.hit);
        if (c.hit) {
            EXPECT_TRUE(same_box(resolve, c.resolve));
        }
        body_free(b->body);
    }
}

// While it runs, the grid box covers both ends (100 + 0..20). The read at 1 s finishes the
// animation, and the shape is re-placed to the end rect alone, so the old span no longer finds it.
TEST_F(ShapeTest, AnimatedDefinitionRunsOnTheBodyClockAndIsStoredUnderBothEnds)
{
    Shape *s = shape_at(100, 0);
    shape_anim_def(s, ANIM_CLAMP, rect(10, 20, 0, 10), 1.0f, 0);
    EXPECT_EQ(s->def->anim_type, ANIM_CLAMP);
    EXPECT_TRUE(same_box(s->go.area, {100, 120, 0, 10}));
    EXPECT_TRUE(same_box(shape_def(s).rect, {0, 10, 0, 10}));

    step(5); // 0.5 s
    EXPECT_TRUE(same_box(shape_def(s).rect, {5, 15, 0, 10}));
    EXPECT_TRUE(same_box(s->go.area, {100, 120, 0, 10}));

    step(5); // 1 s: finished at this read, static and re-placed
    EXPECT_TRUE(same_box(shape_def(s).rect, {10, 20, 0, 10}));
    EXPECT_EQ(s->def->anim_type, ANIM_NONE);
    EXPECT_TRUE(same_box(s->go.area, {110, 120, 0, 10}));
    EXPECT_TRUE(lookup({100, 105, 0, 5}).empty());
}

TEST_F(ShapeTest, AnimatedDefinitionEdgesRoundAndLoop)
{
    Shape *s = shape_at(0, 0);
    shape_anim_def(s, ANIM_CLAMP, rect(-5, 15, 0, 10), 1.0f, 0.5f);
    step(3); // before its start
    EXPECT_TRUE(same_box(shape_def(s).rect, {0, 10, 0, 10}));
    EXPECT_EQ(s->def->anim_type, ANIM_CLAMP);
    // The read at step 3 is before the 0.5 s delay ends. Seven more steps reach 0.5 s into the
    // run: −2.5 rounds to −2 and 12.5 to 13.
    step(7); // 0.5 s in: -2.5 and 12.5
    EXPECT_TRUE(same_box(shape_def(s).rect, {-2, 13, 0, 10}));

    Shape *loop = shape_at(0, 0);
    shape_anim_def(loop, ANIM_LOOP, rect(0, 20, 0, 10), 1.0f, 0);
    // This body's clock gives 1.2 s, 0.2 s into the second run: 10 + 10·0.2 = 12. A loop never
    // finishes, so its box stays the span of both ends.
    step(12); // 1.2 s: 0.2 s into the second run
    EXPECT_TRUE(same_box(shape_def(loop).rect, {0, 12, 0, 10}));
    EXPECT_EQ(loop->def->anim_type, ANIM_LOOP);
    EXPECT_TRUE(same_box(loop->go.area, {0, 20, 0, 10}));
}

// The shape's box is the swept span of the body's path, start 0 to end 50 plus the rect. The box
// is not moved as the body goes, yet the tests use the current position: 25 + 0..10 touches 35
// without overlap.
TEST_F(ShapeTest, ShapeOnAnimatedBodyIsStoredUnderTheSweptBoxAndNotMovedWhileItRuns)
{
    Shape *s = shape_at(0, 0);
    body_anim_pos(s->body, ANIM_CLAMP, {50, 0}, 1.0f, 0);
    EXPECT_TRUE(same_box(s->go.area, {0, 60, 0, 10}));
    step(5);
    EXPECT_TRUE(same_box(s->go.area, {0, 60, 0, 10}));
    EXPECT_EQ(shape_vs_bb(s, {34, 40, 0, 10}), 1); // at 25
    EXPECT_EQ(shape_vs_bb(s, {35, 40, 0, 10}), 0);
    EXPECT_EQ(lookup({55, 56, 0, 1}), std::vector<void *>{s});
    step(5);
    body_pos(s->body); // finishes the animation, which re-places the shape
    EXPECT_TRUE(same_box(s->go.area, {50, 60, 0, 10}));

    // Down and left widen the other sides; an animated ancestor sweeps its descendants.
    Shape *down = shape_at(0, 0);
    body_anim_pos(down->body, ANIM_CLAMP, {-50, -20.5f}, 1.0f, 0);
    // Moving down and left widens the left and bottom sides; an end at −20.5 takes the bottom to
    // −21.
    EXPECT_TRUE(same_box(down->go.area, {-50, 10, -21, 10}));
    Body *parent = body_at(0, 0);
    Shape *child = shape_new(body_at(5, 0, parent), group, SHAPE_RECTANGLE, rect(0, 10, 0, 10));
    body_anim_pos(parent, ANIM_CLAMP, {0, 30}, 1.0f, 0);
    // The child inherits its parent's sweep of 0 to 30 on y. Setting the parent's position
    // re-places it to a single box.
    EXPECT_TRUE(same_box(child->go.area, {5, 15, 0, 40}));
    body_set_pos(parent, {100, 100});
    EXPECT_TRUE(same_box(child->go.area, {105, 115, 100, 110}));
}

// The clone copies group, colour, flags and type, and joins the end of other's list behind mine.
// Its box is the shared animation's span at x 200.
TEST_F(ShapeTest, CloneSharesTheDefinitionUntilEitherIsSet)
{
    Shape *s = shape_at(0, 0);
    s->color = 0x11223344;
    s->flags = SHAPE_INTERSECT;
    shape_anim_def(s, ANIM_CLAMP, rect(0, 20, 0, 10), 1.0f, 0);
    Body *other = body_at(200, 0);
    Shape *mine = shape_new(other, group, SHAPE_RECTANGLE, rect(0, 1, 0, 1));
    Shape *c = shape_clone(other, s);
    EXPECT_EQ(c->def, s->def);
    EXPECT_EQ(s->def->refc, 2);
    EXPECT_EQ(c->group, group);
    EXPECT_EQ(c->color, 0x11223344u);
    EXPECT_EQ(c->flags, unsigned(SHAPE_INTERSECT));
    EXPECT_EQ(c->shape_type, SHAPE_RECTANGLE);
    EXPECT_EQ(c->body, other);
    EXPECT_EQ(mine->next, c);
    EXPECT_TRUE(same_box(c->go.area, {200, 220, 0, 10}));
    step(5);
    EXPECT_TRUE(same_box(shape_def(c).rect, {0, 15, 0, 10})) << "the clone runs the shared animation";

    Property *shared = s->def;
    // Setting the clone's definition gives it its own property. The shared one keeps its animation
    // for s alone, and its count drops to 1.
    shape_set_def(c, rect(0, 5, 0, 5));
    EXPECT_NE(c->def, shared);
    EXPECT_EQ(s->def, shared);
    EXPECT_EQ(shared->refc, 1);
    EXPECT_EQ(s->def->anim_type, ANIM_CLAMP);
    EXPECT_TRUE(same_box(c->go.area, {200, 205, 0, 5}));

    // Cloning a body clones its shapes in order, sharing their definitions.
    Body *copy = body_clone(other);
    ASSERT_NE(copy->shapes, nullptr);
    ASSERT_NE(copy->shapes->next, nullptr);
    EXPECT_EQ(copy->shapes->def, mine->def);
    EXPECT_EQ(copy->shapes->next->def, c->def);
    EXPECT_EQ(copy->shapes->next->group, group);
    EXPECT_EQ(c->def->refc, 2);
    EXPECT_TRUE(same_box(copy->shapes->next->go.area, {200, 205, 0, 5}));
}

// Freeing zeroes objtype and body and drops the definition's count, since the clone shared it. It
// unlinks the shape so that keep → c, c is now last, and the grid holds two objects.
TEST_F(ShapeTest, FreeTakesTheShapeOutOfGridAndListAndZeroesIt)
{
    Body *b = body_at(0, 0);
    Shape *keep = shape_new(b, group, SHAPE_RECTANGLE, rect(0, 10, 0, 10));
    Shape *s = shape_new(b, group, SHAPE_RECTANGLE, rect(0, 10, 0, 10));
    Shape *c = shape_clone(b, s);
    Property *def = s->def;
    shape_free(s);
    EXPECT_EQ(s->objtype, 0);
    EXPECT_EQ(s->body, nullptr);
    EXPECT_EQ(def->refc, 1);
    EXPECT_EQ(keep->next, c);
    EXPECT_EQ(b->shapes->prev, c);
    EXPECT_EQ(lookup({0, 10, 0, 10}), (std::vector<void *>{c, keep}));
    EXPECT_EQ(world->grid.num_objects, 2u);
}

TEST_F(ShapeTest, SettingTheDefinitionOrABodyPositionRePlacesTheShape)
{
    Body *parent = body_at(0, 0);
    Shape *s = shape_new(body_at(0, 0, parent), group, SHAPE_RECTANGLE, rect(0, 10, 0, 10));
    shape_set_def(s, rect(20, 30, 0, 10));
    EXPECT_TRUE(same_box(s->go.area, {20, 30, 0, 10}));
    EXPECT_EQ(lookup({20, 21, 0, 1}), std::vector<void *>{s});
    EXPECT_TRUE(lookup({0, 5, 0, 5}).empty());
    body_set_pos(parent, {-100.5f, 7});
    // −100.5 rounds to −100, so the rect 20..30 lands at −80..−70, and y 7 gives 7..17.
    EXPECT_TRUE(same_box(s->go.area, {-80, -70, 7, 17}));
    EXPECT_EQ(lookup({-75, -74, 10, 11}), std::vector<void *>{s});
}

TEST_F(ShapeTest, CircleBoxAndFilter)
{
    ShapeDef def;
    def.circle = {5, {2, 3}};
    Shape *s = shape_new(body_at(100, 0), group, SHAPE_CIRCLE, def);
    // Radius 5 around centre (2, 3) gives the local box {−3, 7, −2, 8}. At body x 100 this becomes
    // {97, 107, −2, 8}.
    EXPECT_TRUE(same_box(shape_local_bb(s), {-3, 7, -2, 8}));
    EXPECT_TRUE(same_box(s->go.area, {97, 107, -2, 8}));
    EXPECT_EQ(shape_def(s).circle.radius, 5u);
    EXPECT_EQ(shape_filter(s), 1);
    EXPECT_EQ(shape_filter(s->body), 0);
}

// Each listed type is accepted when made. The marker printed before the fatal read must appear in
// the output, which shows that reads before the 0.5 s start do not abort; the read one step after
// the start must.
TEST_F(ShapeDeathTest, UnacceptedAnimationTypeEndsTheProgramAtItsFirstReadAfterItsStart)
{
    const int types[] = {ANIM_CLAMP_EASEIN, ANIM_CLAMP_EASEOUT, ANIM_CLAMP_EASEINOUT, ANIM_REVERSE_LOOP,
                         ANIM_REVERSE_CLAMP, 9};
    for (int type : types) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        Shape *s = shape_at(0, 0);
        char pattern[128];
        snprintf(pattern, sizeof pattern, "made and read\n\\[ERROR\\] Invalid animation type: \\(%d\\)\\.", type);
        EXPECT_DEATH(
            {
                shape_anim_def(s, static_cast<uint8_t>(type), rect(0, 20, 0, 10), 1.0f, 0.5f);
                step(5); // not yet begun
                shape_def(s);
                fprintf(stderr, "made and read\n");
                step(1);
                shape_def(s);
            },
            pattern);
        body_free(s->body);
    }
}

TEST_F(ShapeDeathTest, InvalidShapeTypesAndCirclesInSelectionEndTheProgram)
{
    // Only types 0 and 1 appear elsewhere; type 3 aborts at creation. A circle passes creation but
    // aborts when tested against a box.
    EXPECT_DEATH(shape_new(body_at(0, 0), group, 3, rect(0, 10, 0, 10)), "\\[ERROR\\] Invalid shape type \\(3\\)\\.");
    ShapeDef def;
    def.circle = {5, {0, 0}};
    Shape *c = shape_new(body_at(0, 0), group, SHAPE_CIRCLE, def);
    EXPECT_DEATH(shape_vs_bb(c, {0, 10, 0, 10}), "\\[ERROR\\] not implemented");
}

} // namespace
