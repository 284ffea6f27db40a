// The collision pass of the world step, seen through native handlers over
// several steps.
#include "config.h"
#include "shape.h"
#include "world_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// One handler call as logged by record. has_resolve tells whether a resolve box was passed, and
// resolve holds a copy of it.
struct Call {
    std::string handler;
    Shape *A, *B;
    int new_contact;
    bool has_resolve;
    BB resolve;
};

// Log of every record call in call order. SetUp clears it, and so do many tests between phases.
std::vector<Call> calls;

// The data word of every test handler: a name for the log of calls, the
// verdict to return, and optionally something to do instead.
struct Ctx {
    // verdict defaults to 0, which keeps the pair reported.
    explicit Ctx(const char *n, int v = 0) : name(n), verdict(v) {}
    std::string name;
    int verdict;
    // When set, action's return value replaces verdict. It runs after the call is logged, so
    // calls.size() already counts the current call.
    std::function<int(const Call &)> action;
};

// Native handler used by every test: logs the call under ctx's name, then returns action's result
// if there is one, else verdict. As the tests show, a nonzero result silences the pair.
int record(Shape *A, Shape *B, int new_contact, BB *resolve, intptr_t data)
{
    Ctx *ctx = reinterpret_cast<Ctx *>(data);
    Call c = {ctx->name, A, B, new_contact, resolve != nullptr, resolve ? *resolve : BB{}};
    calls.push_back(c);
    return ctx->action ? ctx->action(c) : ctx->verdict;
}

// Passes a Ctx by address as the handler data word. The Ctx must outlive every step that can call
// the handler.
intptr_t as_data(Ctx &ctx) { return reinterpret_cast<intptr_t>(&ctx); }

std::vector<Call> calls_of(const std::string &name)
{
    std::vector<Call> out;
    for (const Call &c : calls) {
        if (c.handler == name)
            out.push_back(c);
    }
    return out;
}

// Compares a logged call with the expected shapes, new flag and resolve box, where a null resolve
// expects none. On failure it prints both sides.
testing::AssertionResult is_call(const Call &c, Shape *A, Shape *B, int new_contact, const BB *resolve)
{
    testing::AssertionResult r = testing::AssertionFailure();
    bool ok = c.A == A && c.B == B && c.new_contact == new_contact && c.has_resolve == (resolve != nullptr);
    if (ok && resolve)
        ok = c.resolve.l == resolve->l && c.resolve.r == resolve->r && c.resolve.b == resolve->b &&
             c.resolve.t == resolve->t;
    if (ok)
        return testing::AssertionSuccess();
    r << c.handler << "(A=" << c.A << ", B=" << c.B << ", new=" << c.new_contact << ", resolve=";
    if (c.has_resolve)
        r << "{" << c.resolve.l << "," << c.resolve.r << "," << c.resolve.b << "," << c.resolve.t << "}";
    else
        r << "none";
    r << "); expected A=" << A << ", B=" << B << ", new=" << new_contact;
    if (resolve)
        r << ", resolve {" << resolve->l << "," << resolve->r << "," << resolve->b << "," << resolve->t << "}";
    return r;
}

// Counts occurrences of what in text. The search restarts one past each hit, so overlapping
// matches count too.
unsigned count_of(const std::string &text, const std::string &what)
{
    unsigned n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class CollisionTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        calls.clear();
        // As the shipped configurations have it; shapes touching across a cell
        // edge are candidates only with a distance (see below).
        config.collision_dist = 10;
        a = test_group(world, "a");
        b = test_group(world, "b");
    }

    // Rectangle in group g on a new body at (x, y); def is in body coordinates.
    Shape *box(float x, float y, Group *g, BB def = {0, 10, 0, 10})
    {
        return shape_new(body_at(x, y), g, SHAPE_RECTANGLE, ShapeDef{def});
    }

    // Number of contact records the world holds.
    unsigned records() { return HASH_COUNT(world->collisions); }

    Group *a = nullptr, *b = nullptr;
};

// The resolve box is {B.l - A.r, B.r - A.l, B.b - A.t, B.t - A.b}. For A at {0,10,0,10} and B at
// {10,20,0,10} that is {0, 20, -10, 10}.
const BB touch_right = {0, 20, -10, 10}; // B on the right of A, sharing its edge

TEST_F(CollisionTest, HandlerHearsOfTheStartAndTheEndOfAContactAndEachStepWithUpdate)
{
    for (int update = 0; update <= 1; update++) {
        SCOPED_TRACE(update ? "with update" : "without update");
        calls.clear();
        Ctx ctx{"ab"};
        // The same contact is run once without and once with update calls from the handler.
        test_handler(world, a, b, record, as_data(ctx), update);
        Shape *A = box(0, 0, a);
        Shape *B = box(100, 0, b); // group b has no handler: only A searches
        step();
        EXPECT_TRUE(calls.empty());

        // Sharing A's right edge starts a contact: one call with new 1, and one record.
        body_set_pos(B->body, {10, 0});
        step();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(is_call(calls[0], A, B, 1, &touch_right));
        EXPECT_TRUE(A->flags & SHAPE_INTERSECT);
        EXPECT_TRUE(B->flags & SHAPE_INTERSECT);
        EXPECT_EQ(records(), 1u);

        step(3);
        // Three more steps of contact add three calls with new 0 only when update is set.
        ASSERT_EQ(calls.size(), update ? 4u : 1u);
        for (size_t i = 1; i < calls.size(); i++)
            EXPECT_TRUE(is_call(calls[i], A, B, 0, &touch_right));

        calls.clear();
        // Parting gives one end call with new 0 and no resolve box, and removes the record.
        body_set_pos(B->body, {100, 0});
        step();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(is_call(calls[0], A, B, 0, nullptr));
        EXPECT_FALSE(A->flags & SHAPE_INTERSECT);
        EXPECT_EQ(records(), 0u);
        step(2);
        EXPECT_EQ(calls.size(), 1u);

        calls.clear();
        body_set_pos(B->body, {5, 5});
        step();
        ASSERT_EQ(calls.size(), 1u);
        const BB overlap = {-5, 15, -5, 15};
        EXPECT_TRUE(is_call(calls[0], A, B, 1, &overlap)) << "a later contact is new again";

        body_free(A->body);
        body_free(B->body);
        step();
        // Removes the handler by hand so that the next pass can register it again with the other
        // update setting.
        world->handler_map[a->index][b->index] = Handler{};
        a->num_handlers = 0;
    }
}

TEST_F(CollisionTest, TrueSilencesThePairUntilItPartsAndMeetsAgain)
{
    Ctx ctx{"ab", 1};
    test_handler(world, a, b, record, as_data(ctx), 1);
    Shape *A = box(0, 0, a);
    Shape *B = box(10, 0, b);
    // Verdict 1 on the start call silences the pair: four steps with update on still log one call.
    step(4);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(is_call(calls[0], A, B, 1, &touch_right));
    body_set_pos(B->body, {100, 0});
    step(2);
    EXPECT_EQ(calls.size(), 1u) << "no end call for a silenced pair";
    // A silenced pair leaves without an end call and without a record.
    EXPECT_EQ(records(), 0u);
    body_set_pos(B->body, {10, 0});
    step();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(is_call(calls[1], A, B, 1, &touch_right));

    // Silenced by a later update call: the rest of the contact is quiet.
    body_set_pos(B->body, {100, 0});
    step(); // silenced again at its start: parts without an end call
    calls.clear();
    // Only the third call in this phase returns 1. The start and one update go through, the next
    // update silences the pair, and the remaining steps and the parting add nothing.
    ctx.action = [](const Call &) { return calls.size() == 3 ? 1 : 0; };
    body_set_pos(B->body, {10, 0});
    step(5);
    body_set_pos(B->body, {100, 0});
    step();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(is_call(calls[0], A, B, 1, &touch_right));
    EXPECT_TRUE(is_call(calls[1], A, B, 0, &touch_right));
    EXPECT_TRUE(is_call(calls[2], A, B, 0, &touch_right));
}

// a→b and b→a are separate handlers. Each sees its own group's shape as A and keeps its own
// record, so one contact gives two records, two start calls and two end calls.
TEST_F(CollisionTest, EachOrderOfAPairHasItsOwnHandlerAndRecord)
{
    Ctx ab{"ab"}, ba{"ba"};
    test_handler(world, a, b, record, as_data(ab));
    test_handler(world, b, a, record, as_data(ba));
    Shape *A = box(0, 0, a);
    Shape *B = box(10, 0, b);
    step();
    ASSERT_EQ(calls_of("ab").size(), 1u);
    ASSERT_EQ(calls_of("ba").size(), 1u);
    EXPECT_TRUE(is_call(calls_of("ab")[0], A, B, 1, &touch_right));
    const BB from_b = {-20, 0, -10, 10};
    // Seen from B: {A.l - B.r, A.r - B.l, A.b - B.t, A.t - B.b} = {-20, 0, -10, 10}.
    EXPECT_TRUE(is_call(calls_of("ba")[0], B, A, 1, &from_b));
    EXPECT_EQ(records(), 2u);

    calls.clear();
    body_set_pos(B->body, {50, 0});
    step();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(is_call(calls_of("ab")[0], A, B, 0, nullptr));
    EXPECT_TRUE(is_call(calls_of("ba")[0], B, A, 0, nullptr));
}

TEST_F(CollisionTest, ResolveBoxTellsHowShapeAGetsClearOfShapeB)
{
    Ctx ctx{"ab"};
    test_handler(world, a, b, record, as_data(ctx));
    Shape *A = box(0, 0, a); // {0, 10, 0, 10}
    struct Case {
        vect_f b_pos;
        bool contact;
        BB resolve;
    };
    // Positions are rounded before the test. 9.5 goes to 10 and still touches, 10.5 goes to 11 and
    // leaves a one-unit gap, and -10.49 goes to -10 and touches A's bottom.
    const Case cases[] = {
        {{10, 5}, true, {0, 20, -5, 15}},
        {{-10, -10}, true, {-20, 0, -20, 0}}, // corners meet
        {{3, 4}, true, {-7, 13, -6, 14}},
        {{9.5f, 0}, true, {0, 20, -10, 10}},  // rounds to 10
        {{10.5f, 0}, false, {}},              // rounds to 11
        {{0, -10.49f}, true, {-10, 10, -20, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "B at (" << c.b_pos.x << ", " << c.b_pos.y << ")");
        calls.clear();
        Shape *B = box(c.b_pos.x, c.b_pos.y, b);
        step();
        if (c.contact) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_TRUE(is_call(calls[0], A, B, 1, &c.resolve));
        } else {
            EXPECT_TRUE(calls.empty());
        }
        body_free(B->body);
        // The extra step lets the freed shape's contact end before the next case clears the log.
        step();
    }
}

TEST_F(CollisionTest, TouchingAcrossACellEdgeIsACandidateOnlyWithACollisionDistance)
{
    // The grid keeps a box out of the cell that its right or top edge reaches.
    Ctx ctx{"ab"};
    test_handler(world, a, b, record, as_data(ctx));
    struct Case {
        int dist;
        BB a_def, b_def;
        bool called;
    };
    // At distance 0, boxes that share an edge on a cell boundary at 10 are not found, but touching
    // inside one cell or overlapping is. Distance 1 finds the edge pairs. -2 shrinks A's search
    // box to {2,8} on x, which still reaches B at 5. -5 shrinks a 10-wide box by 5 on each side to
    // nothing.
    const Case cases[] = {
        {0, {0, 10, 0, 10}, {10, 20, 0, 10}, false}, // the edge at x = 10 is a cell edge
        {0, {0, 10, 0, 10}, {0, 10, 10, 20}, false},
        {0, {10, 20, 0, 10}, {0, 10, 0, 10}, false},
        {0, {0, 5, 0, 5}, {5, 8, 0, 5}, true},       // inside one cell
        {0, {0, 10, 0, 10}, {9, 20, 0, 10}, true},   // overlapping
        {1, {0, 10, 0, 10}, {10, 20, 0, 10}, true},
        {1, {10, 20, 0, 10}, {0, 10, 0, 10}, true},
        {-2, {0, 10, 0, 10}, {5, 15, 0, 10}, true},  // a negative distance narrows the search
        {-5, {0, 10, 0, 10}, {5, 15, 0, 10}, false}, // down to nothing: no search at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "collision_dist " << c.dist << ", B from x " << c.b_def.l
                                        << " y " << c.b_def.b);
        calls.clear();
        // config is global, so each case sets its own distance before stepping.
        config.collision_dist = c.dist;
        Shape *A = box(0, 0, a, c.a_def);
        Shape *B = box(0, 0, b, c.b_def);
        step();
        EXPECT_EQ(calls.size(), c.called ? 1u : 0u);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].A, A);
        }
        body_free(A->body);
        body_free(B->body);
        step();
    }
}

TEST_F(CollisionTest, SearchBoxAtTheEdgeOfTheIntRangeDoesNotOverflow)
{
    // A world pressed against INT_MAX on x and INT_MIN on y. Widening A's search box by the
    // collision distance of 10 must not wrap, and the contact still gives resolve {0, 20, -10,
    // 10}.
    World *edge = world_new("edge", 100, {INT_MAX - 100, INT_MAX, INT_MIN, INT_MIN + 100}, 10, 0);
    Group *ea = test_group(edge, "a"), *eb = test_group(edge, "b");
    Ctx ctx{"ab"};
    test_handler(edge, ea, eb, record, as_data(ctx));
    Body *root = &edge->static_body;
    Shape *A = shape_new(body_new(root, {0, 0}, 0), ea, SHAPE_RECTANGLE,
                         ShapeDef{BB{INT_MAX - 20, INT_MAX - 10, INT_MIN, INT_MIN + 10}});
    Shape *B = shape_new(body_new(root, {0, 0}, 0), eb, SHAPE_RECTANGLE,
                         ShapeDef{BB{INT_MAX - 10, INT_MAX, INT_MIN, INT_MIN + 10}});
    world_step(edge, nullptr);
    ASSERT_EQ(calls.size(), 1u);
    const BB resolve = {0, 20, -10, 10};
    EXPECT_TRUE(is_call(calls[0], A, B, 1, &resolve));
    world_kill(edge);
    world_free(edge);
}

TEST_F(CollisionTest, HigherPriorityIsCalledFirst)
{
    Group *c = test_group(world, "c"), *d = test_group(world, "d");
    Ctx low{"low"}, high{"high"}, zero{"zero"};
    // The last argument is the priority. Calls must come 5, then 0, then -1, whatever order the
    // handlers were added in.
    test_handler(world, a, b, record, as_data(low), 0, -1);
    test_handler(world, a, c, record, as_data(high), 0, 5);
    test_handler(world, a, d, record, as_data(zero), 0, 0);
    box(0, 0, a);
    box(5, 0, b);
    box(0, 5, c);
    box(5, 5, d);
    step();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].handler, "high");
    EXPECT_EQ(calls[1].handler, "zero");
    EXPECT_EQ(calls[2].handler, "low");
}

TEST_F(CollisionTest, EqualPrioritiesGoByTheLaterPoolSlotOfShapeAThenOfShapeB)
{
    Ctx ctx{"ab"};
    test_handler(world, a, b, record, as_data(ctx));
    Body *p = body_at(0, 0), *q = body_at(0, 0);
    Shape *x = shape_new(p, a, SHAPE_RECTANGLE, ShapeDef{BB{0, 10, 0, 10}});
    Shape *y = shape_new(q, a, SHAPE_RECTANGLE, ShapeDef{BB{0, 10, 0, 10}});
    // Search in ascending slot order, so that the order of the calls comes from the sort.
    if (x > y) {
        DL_DELETE(root()->children, p);
        DL_APPEND(root()->children, p);
    }
    // Equal priorities sort by descending shape address, A first and then B.
    Shape *later = std::max(x, y), *earlier = std::min(x, y);
    Shape *b1 = box(5, 0, b), *b2 = box(0, 5, b);
    step();
    ASSERT_EQ(calls.size(), 4u);
    Shape *later_b = std::max(b1, b2), *earlier_b = std::min(b1, b2);
    EXPECT_EQ(calls[0].A, later);
    EXPECT_EQ(calls[0].B, later_b);
    EXPECT_EQ(calls[1].A, later);
    EXPECT_EQ(calls[1].B, earlier_b);
    EXPECT_EQ(calls[2].A, earlier);
    EXPECT_EQ(calls[2].B, later_b);
    EXPECT_EQ(calls[3].A, earlier);
    EXPECT_EQ(calls[3].B, earlier_b);
}

TEST_F(CollisionTest, ShapesOfOneBodyNeverCollide)
{
    Ctx ctx{"ab"};
    test_handler(world, a, b, record, as_data(ctx));
    Body *one = body_at(0, 0);
    Shape *A = shape_new(one, a, SHAPE_RECTANGLE, ShapeDef{BB{0, 10, 0, 10}});
    // Overlaps A but is on the same body, so it never becomes a candidate.
    shape_new(one, b, SHAPE_RECTANGLE, ShapeDef{BB{5, 15, 0, 10}});
    step();
    EXPECT_TRUE(calls.empty());
    Shape *B = box(10, 0, b);
    step();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].A, A);
    EXPECT_EQ(calls[0].B, B);
}

TEST_F(CollisionTest, HandlerThatDestroysShapeBGetsTheEndCallWithoutIt)
{
    Group *a2 = test_group(world, "a2");
    Ctx first{"first"}, second{"second"};
    Shape *B = nullptr;
    // On the start call the first handler frees B. The a2 handler, at priority 1, would be called
    // next with B and is skipped.
    first.action = [&B](const Call &c) {
        if (c.new_contact)
            shape_free(B);
        return 0;
    };
    test_handler(world, a, b, record, as_data(first), 0, 2);
    test_handler(world, a2, b, record, as_data(second), 0, 1);
    Shape *A = box(0, 0, a);
    box(0, 5, a2);
    B = box(5, 0, b);
    step();
    ASSERT_EQ(calls.size(), 1u) << "the later candidate with the released shape is skipped";
    const BB resolve = {-5, 15, -10, 10};
    EXPECT_TRUE(is_call(calls[0], A, B, 1, &resolve));
    EXPECT_EQ(records(), 1u);
    step();
    ASSERT_EQ(calls.size(), 2u);
    // Next step the contact ends with a null B, since the shape is gone, and its record goes with
    // it.
    EXPECT_TRUE(is_call(calls[1], A, nullptr, 0, nullptr));
    EXPECT_EQ(records(), 0u);
    step();
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(CollisionTest, PausingTheBodyOfShapeAEndsItsContactsAsShapeAOnly)
{
    Ctx ab{"ab"}, ba{"ba"};
    test_handler(world, a, b, record, as_data(ab), 1);
    test_handler(world, b, a, record, as_data(ba), 1);
    Shape *A = box(0, 0, a);
    Shape *B = box(10, 0, b);
    step();
    EXPECT_EQ(calls.size(), 2u);

    calls.clear();
    // Pausing A ends a→b, where A is shape A, with one end call. b→a keeps updating with A as
    // shape B.
    body_pause(A->body);
    step(2);
    ASSERT_EQ(calls_of("ab").size(), 1u);
    EXPECT_TRUE(is_call(calls_of("ab")[0], A, B, 0, nullptr));
    ASSERT_EQ(calls_of("ba").size(), 2u) << "as shape B the paused shape still touches";
    const BB from_b = {-20, 0, -10, 10};
    EXPECT_TRUE(is_call(calls_of("ba")[1], B, A, 0, &from_b));

    calls.clear();
    // After resume, a→b starts again with new 1, while b→a carries on with new 0.
    body_resume(A->body);
    step();
    ASSERT_EQ(calls_of("ab").size(), 1u);
    EXPECT_TRUE(is_call(calls_of("ab")[0], A, B, 1, &touch_right));
    ASSERT_EQ(calls_of("ba").size(), 1u);
    EXPECT_TRUE(is_call(calls_of("ba")[0], B, A, 0, &from_b));
}

TEST_F(CollisionTest, RemovedHandlerEndsTheContactWithTheCopyTakenAtItsStart)
{
    Ctx ctx{"ab"};
    test_handler(world, a, b, record, as_data(ctx));
    Shape *A = box(0, 0, a);
    Shape *B = box(10, 0, b);
    step();
    // The handler is cleared during contact. The next step still sends an end call through the
    // handler as it was when the contact started.
    world->handler_map[a->index][b->index] = Handler{};
    a->num_handlers = 0;
    step();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(is_call(calls[1], A, B, 0, nullptr));
    EXPECT_EQ(records(), 0u);
}

TEST_F(CollisionTest, WorldKillWithTouchingPairsCallsNoHandler)
{
    Ctx ab{"ab"}, ba{"ba"};
    test_handler(world, a, b, record, as_data(ab), 1);
    test_handler(world, b, a, record, as_data(ba), 1);
    box(0, 0, a);
    box(10, 0, b);
    step();
    ASSERT_EQ(records(), 2u);
    calls.clear();
    world_kill(world);
    // Killing the world clears the records, the groups and the handler map without calling any
    // handler, and group ids start again at 1.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(world->collisions, nullptr);
    EXPECT_EQ(world->groups, nullptr);
    EXPECT_EQ(world->next_group_id, 1u);
    const Handler none = {};
    for (auto &row : world->handler_map) {
        for (const Handler &h : row)
            EXPECT_EQ(memcmp(&h, &none, sizeof h), 0);
    }
    // The fixture checks that every record went back to its pool.
}

TEST_F(CollisionTest, StepsUseTheHandlerAsItStandsAndTheEndCallTheCopyOfTheStart)
{
    Ctx first{"first"}, second{"second"};
    test_handler(world, a, b, record, as_data(first));
    Shape *A = box(0, 0, a);
    Shape *B = box(10, 0, b);
    step();
    // Replaced during the contact, now with update. The update calls use the new handler, while
    // the end call goes to the one stored at the start.
    test_handler(world, a, b, record, as_data(second), 1); // now with update
    step(2);
    body_set_pos(B->body, {100, 0});
    step();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].handler, "first");
    EXPECT_TRUE(is_call(calls[1], A, B, 0, &touch_right));
    EXPECT_EQ(calls[1].handler, "second");
    EXPECT_EQ(calls[2].handler, "second");
    EXPECT_TRUE(is_call(calls[3], A, B, 0, nullptr));
    EXPECT_EQ(calls[3].handler, "first");
}

// Script handlers go through eapi.__CallFunc, kept in slot 3 of the game state.
class LuaCollisionTest : public CollisionTest {
protected:
    // The Lua stack holds error_handler at slot 1, a table at 2 and the call function at 3,
    // matching errfunc_index and callfunc_index. The function logs each call as text in the global
    // calls and returns the global verdict, or raises an error when the global fail is set.
    void SetUp() override
    {
        CollisionTest::SetUp();
        // These globals are restored in TearDown so that other tests see their own values.
        saved_errfunc = errfunc_index;
        saved_callfunc = callfunc_index;
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, error_handler);
        lua_newtable(L);
        const char *callfunc =
            "calls = {}\n"
            "return function(fid, did, timer, A, B, resolve, new)\n"
            "  if fail then error('handler failed') end\n"
            "  local r = resolve and string.format('{l=%d,r=%d,b=%d,t=%d}', resolve.l, resolve.r,\n"
            "                                      resolve.b, resolve.t) or 'nil'\n"
            "  calls[#calls + 1] = string.format('%d %d %s %s %s %s %s', fid, did, tostring(timer),\n"
            "                                    tostring(A), tostring(B), r, tostring(new))\n"
            "  return verdict\n"
            "end\n";
        ASSERT_EQ(luaL_loadstring(L, callfunc), 0);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
        errfunc_index = 1;
        callfunc_index = 3;
        // A script handler for a→b. Its 7 and 9 reach the function as fid and did.
        Handler &h = world->handler_map[a->index][b->index];
        h = Handler{HANDLER_LUA, 7, 0, 0, 9};
        a->num_handlers = 1;
    }

    void TearDown() override
    {
        lua_close(L);
        errfunc_index = saved_errfunc;
        callfunc_index = saved_callfunc;
        CollisionTest::TearDown();
    }

    // Reads the global calls table from index 1 up to the first nil.
    std::vector<std::string> script_calls()
    {
        std::vector<std::string> out;
        lua_getglobal(L, "calls");
        for (int i = 1;; i++) {
            lua_rawgeti(L, -1, i);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            out.push_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return out;
    }

    // Text in the form Lua's tostring gives a userdata at p, used to match shapes in the log.
    static std::string handle(const void *p)
    {
        char buf[64];
        snprintf(buf, sizeof buf, "userdata: %p", p);
        return buf;
    }

    lua_State *L = nullptr;
    int saved_errfunc = 0, saved_callfunc = 0;
};

using LuaCollisionDeathTest = LuaCollisionTest;

TEST_F(LuaCollisionTest, ScriptHandlerGetsIdsShapesResolveBoxAndNew)
{
    Shape *A = box(0, 0, a);
    Shape *B = box(10, 0, b);
    world_step(world, L);
    shape_free(B);
    world_step(world, L);
    std::vector<std::string> expect = {
        "7 9 false " + handle(A) + " " + handle(B) + " {l=0,r=20,b=-10,t=10} true",
        "7 9 false " + handle(A) + " nil nil false",
    };
    EXPECT_EQ(script_calls(), expect);
    // The stack holds only the three slots set up in SetUp.
    EXPECT_EQ(lua_gettop(L), 3) << "the call leaves the stack as it found it";

    // Any true value silences the pair: no end call.
    lua_pushstring(L, "yes");
    lua_setglobal(L, "verdict");
    Shape *C = box(-10, 0, b);
    world_step(world, L);
    body_set_pos(C->body, {-100, 0});
    world_step(world, L);
    std::vector<std::string> got = script_calls();
    ASSERT_EQ(got.size(), 3u);
    // C at (-10, 0), left of A, gives resolve {-20, 0, -10, 10}. The string "yes" as verdict
    // silences the pair, so parting adds no call and leaves no record.
    EXPECT_EQ(got[2], "7 9 false " + handle(A) + " " + handle(C) + " {l=-20,r=0,b=-10,t=10} true");
    EXPECT_EQ(records(), 0u);
}

TEST_F(LuaCollisionDeathTest, ScriptErrorInAHandlerEndsTheProgram)
{
    box(0, 0, a);
    box(10, 0, b);
    lua_pushboolean(L, 1);
    lua_setglobal(L, "fail");
    // The raised error must end the process with the message logged as a Lua error.
    EXPECT_DEATH(world_step(world, L), "\\[ERROR\\] \\[Lua\\] [^\n]*handler failed");
}

// Counts runs of the root's after-step function during one step.
int afterstep_runs;
void count_afterstep(lua_State *, void *, intptr_t) { afterstep_runs++; }

TEST_F(CollisionTest, HandlerThatKillsTheWorldStopsThePass)
{
    for (bool in_end_walk : {false, true}) {
        SCOPED_TRACE(in_end_walk ? "in the end walk" : "at the start of contacts");
        calls.clear();
        // The first pass frees the world, so the second builds a new one with its own groups.
        if (!world) {
            world = world_new("again", 100, {-1000, 1000, -1000, 1000}, 10, 0);
            a = test_group(world, "a");
            b = test_group(world, "b");
        }
        afterstep_runs = 0;
        world->static_body.afterstep_func = reinterpret_cast<intptr_t>(count_afterstep);
        world->static_body.flags |= BODY_AFTERSTEP_C;
        World *w = world;
        Ctx ctx{"ab"};
        // Kills the world on the first start call in the first pass, or on the first end call in
        // the second. new_contact is 1 or 0, so it compares directly with the bool.
        ctx.action = [w, in_end_walk](const Call &c) {
            if (c.new_contact != in_end_walk)
                world_kill(w);
            return 0;
        };
        test_handler(world, a, b, record, as_data(ctx));
        // Two separate touching pairs, so a second call would follow if the pass went on after the
        // kill.
        Shape *B1 = box(10, 0, b);
        box(0, 0, a);
        box(100, 0, a);
        Shape *B2 = box(110, 0, b);
        if (in_end_walk) {
            step();
            ASSERT_EQ(calls.size(), 2u);
            ASSERT_EQ(records(), 2u);
            body_set_pos(B1->body, {50, 50});
            body_set_pos(B2->body, {150, 50});
        }
        unsigned before = static_cast<unsigned>(calls.size());
        afterstep_runs = 0;
        step();
        EXPECT_EQ(calls.size(), before + 1) << "no call after the world was killed";
        EXPECT_TRUE(world->killme);
        EXPECT_EQ(world->collisions, nullptr);
        EXPECT_EQ(afterstep_runs, 1) << "the root's after-step function still runs";
        // Freed here, and world is set to null so the fixture and the next pass do not use it.
        world_free(world);
        world = nullptr;
    }
}

TEST_F(CollisionTest, CandidatesBeyondAThousandAreDroppedWithOneWarning)
{
    Ctx ctx{"ab"};
    test_handler(world, a, b, record, as_data(ctx));
    box(0, 0, a);
    box(0, 0, a);
    Body *crowd = body_at(0, 0);
    for (int i = 0; i < 600; i++)
        shape_new(crowd, b, SHAPE_RECTANGLE, ShapeDef{BB{0, 10, 0, 10}});
    testing::internal::CaptureStderr();
    step();
    step();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.size(), MAX_CANDIDATES);
    EXPECT_EQ(records(), MAX_CANDIDATES);
    for (const Call &c : calls)
        ASSERT_EQ(c.new_contact, 1);
    // Over two steps the warning appears once, and the second step, with no update, adds no calls.
    EXPECT_EQ(count_of(log, "[WARNING] More than 1000 collision candidates in one step; the rest are not tested.\n"),
              1u);
}

} // namespace
