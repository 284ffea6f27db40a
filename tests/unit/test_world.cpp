/*
 * Drives the world stepping loop frame by frame through run_game, with gameloop_ticks swapped for
 * a counter that the Stepping fixture advances. Native step and afterstep callbacks record the
 * name passed as their data into events, so each test compares the order and count of calls with
 * what the schedule predicts. Some callbacks change the world while it is being walked, by freeing
 * a body, killing a world or making a new one, to check what the rest of the walk still visits.
 * Tests that call world_step directly bypass timing and take one step per call.
 */
#include "body.h"
#include "common.h"
#include "mem.h"
#include "support.h"
#include "timer.h"
#include "world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint32_t fake_now;
// Game ticks come only from fake_now, which moves only when frame is called.
uint32_t fake_ticks() { return fake_now; }

// What the native callbacks saw, in order.
std::vector<std::string> events;

// Matches the native callback signature; the name arrives as data, and a ? is appended if the
// object pointer is null.
void record_step(lua_State *, void *obj, intptr_t data)
{
    const char *what = reinterpret_cast<const char *>(data);
    events.push_back(std::string(what) + (obj ? "" : "?"));
}

// Makes b call record_step on each step; name must outlive the test, as string literals do.
void on_step(Body *b, const char *name)
{
    b->flags |= BODY_STEP_C;
    b->step_func = reinterpret_cast<intptr_t>(record_step);
    b->step_cb_data = reinterpret_cast<intptr_t>(name);
}

void on_afterstep(Body *b, const char *name)
{
    b->flags |= BODY_AFTERSTEP_C;
    b->afterstep_func = reinterpret_cast<intptr_t>(record_step);
    b->afterstep_cb_data = reinterpret_cast<intptr_t>(name);
}

// Frames driven through run_game with a fake tick source.
class Stepping : public testing::Test {
protected:
    void SetUp() override
    {
        test_pools();
        gameloop_ticks = fake_ticks;
        frame(1000); // settle `before` whatever ran earlier
        events.clear();
    }
    void TearDown() override { free_all_worlds(); }
    void frame(uint32_t ms)
    {
        fake_now += ms;
        run_game(nullptr);
    }
    // Counts matching events since SetUp cleared them.
    int count(const std::string &what)
    {
        int n = 0;
        for (const std::string &e : events)
            n += e == what;
        return n;
    }
};

} // namespace

TEST_F(Stepping, StepsFallDueEveryStepLengthAndANewWorldStepsInItsFirstFrame)
{
    // The argument acts as the step length in ms, as the steps due every 20 ms below show.
    World *w = test_world(20);
    on_step(&w->static_body, "w");
    frame(0); // due at once: its creation time has come
    EXPECT_EQ(count("w"), 1);
    EXPECT_EQ(w->static_body.step, 1u);
    // Due at creation time, then every 20 ms of game time.
    std::vector<int> per_frame;
    // Four 50 ms frames; the 20 ms due times do not line up with frame edges, so the counts
    // alternate.
    for (int i = 0; i < 4; i++) {
        size_t before = events.size();
        frame(50);
        per_frame.push_back(static_cast<int>(events.size() - before));
    }
    // Due at +20, +40 | +60, +80, +100 | +120, +140 | +160, +180, +200.
    EXPECT_EQ(per_frame, (std::vector<int>{2, 3, 2, 3}));
}

TEST_F(Stepping, AStallAdvancesGameTimeByFiftyOnly)
{
    World *w = test_world(10);
    frame(0);
    unsigned after_first = w->static_body.step;
    // A 3000 ms gap yields only five 10 ms steps: game time moves at most 50 ms per frame.
    frame(3000);
    EXPECT_EQ(w->static_body.step - after_first, 5u); // due every 10 ms up to +50
}

TEST_F(Stepping, APausedWorldDropsItsSteps)
{
    World *w = test_world(10);
    Body *b = body_new(&w->static_body, {0, 0}, 0);
    on_step(b, "b");
    frame(0);
    w->paused = 1;
    // 250 ms pass while paused, and none of those steps are run later.
    for (int i = 0; i < 5; i++)
        frame(50);
    EXPECT_EQ(count("b"), 1);
    unsigned clock = b->step;
    w->paused = 0;
    frame(20); // only the steps due from now on
    EXPECT_EQ(b->step - clock, 2u);
}

TEST_F(Stepping, PausedBodyFreezesWhileItsChildrenRun)
{
    World *w = test_world(10);
    Body *parent = body_new(&w->static_body, {0, 0}, 0);
    Body *child = body_new(parent, {0, 0}, 0);
    on_step(parent, "parent");
    on_step(child, "child");
    body_pause(parent);
    // world_step steps once per call regardless of time, so two calls give the child two steps
    // while the paused parent's counter stays 0.
    world_step(w, nullptr);
    world_step(w, nullptr);
    EXPECT_EQ(parent->step, 0u);
    EXPECT_EQ(child->step, 2u);
    EXPECT_EQ(events, (std::vector<std::string>{"child", "child"}));
    // Resuming gives the parent its own steps again from the next call.
    body_resume(parent);
    world_step(w, nullptr);
    EXPECT_EQ(parent->step, 1u);
}

TEST_F(Stepping, PhasesRunInOrderOverTheTreeInPreOrder)
{
    World *w = test_world(10);
    Body *a = body_new(&w->static_body, {0, 0}, 0);
    Body *a1 = body_new(a, {0, 0}, 0);
    Body *b = body_new(&w->static_body, {0, 0}, 0);
    on_step(&w->static_body, "root");
    on_step(a, "a");
    on_step(a1, "a1");
    on_step(b, "b");
    on_afterstep(&w->static_body, "root after");
    on_afterstep(b, "b after");
    // Every step callback runs over the tree in pre-order before any afterstep callback.
    world_step(w, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"root", "a", "a1", "b", "root after", "b after"}));
}

namespace {

Body *victim;
// Frees victim the first time it runs and clears it, so later calls only record.
void destroy_victim(lua_State *L, void *obj, intptr_t data)
{
    record_step(L, obj, data);
    if (victim) {
        body_free(victim);
        victim = nullptr;
    }
}

World *doomed;
// Kills doomed only while world_is_live reports it live, so a repeat call does not kill it a
// second time.
void kill_world(lua_State *L, void *obj, intptr_t data)
{
    record_step(L, obj, data);
    if (doomed && world_is_live(doomed))
        world_kill(doomed);
}

int fired;
void timer_fired(void *, intptr_t) { fired++; }

} // namespace

TEST_F(Stepping, AStepFunctionThatDestroysTheNextBodySkipsItInEveryLaterPhase)
{
    World *w = test_world(10);
    Body *first = body_new(&w->static_body, {0, 0}, 0);
    Body *second = body_new(&w->static_body, {0, 0}, 0);
    on_step(first, "first");
    first->step_func = reinterpret_cast<intptr_t>(destroy_victim);
    on_step(second, "second");
    on_afterstep(second, "second after");
    fired = 0;
    // A timer on second with delay 0; fired staying 0 shows the freed body's timers are skipped
    // too.
    body_add_timer(second, second, 0, OBJTYPE_TIMER_C, reinterpret_cast<intptr_t>(timer_fired), 0);
    // Set last, so first frees second during the same world_step.
    victim = second;
    world_step(w, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"first"}));
    EXPECT_EQ(fired, 0);
}

TEST_F(Stepping, AWorldDestroyedByItsOwnCallbackFinishesOnlyWithItsRoot)
{
    World *w = test_world(10);
    Body *b = body_new(&w->static_body, {0, 0}, 0);
    Body *later = body_new(&w->static_body, {0, 0}, 0);
    on_step(b, "b");
    b->step_func = reinterpret_cast<intptr_t>(kill_world);
    on_step(later, "later");
    on_afterstep(&w->static_body, "root after");
    doomed = w;
    frame(0);
    // later is skipped once the world is killed, but the root's afterstep still runs.
    EXPECT_EQ(events, (std::vector<std::string>{"b", "root after"}));
    // Freed by the second pass of the same frame, never stepped again.
    EXPECT_EQ(w->objtype, 0);
    // No world records remain in the pool.
    EXPECT_EQ(mp_first(&mp_world), nullptr);
    frame(50);
    EXPECT_EQ(events.size(), 2u);
}

namespace {

World *made_in_callback;
void make_world(lua_State *L, void *obj, intptr_t data)
{
    record_step(L, obj, data);
    if (!made_in_callback) {
        made_in_callback = test_world(10);
        on_step(&made_in_callback->static_body, "new");
    }
}

} // namespace

TEST_F(Stepping, WorldsAreWalkedNewestFirstAndNewOnesStepInTheSecondPass)
{
    World *old_world = test_world(10);
    World *new_world = test_world(10);
    on_step(&old_world->static_body, "old");
    on_step(&new_world->static_body, "new world");
    // The newer world is walked before the older one.
    frame(0);
    EXPECT_EQ(events, (std::vector<std::string>{"new world", "old"}));

    events.clear();
    made_in_callback = nullptr;
    old_world->static_body.step_func = reinterpret_cast<intptr_t>(make_world);
    frame(10);
    // Both due once; the world made by the callback steps in the second pass.
    EXPECT_EQ(events, (std::vector<std::string>{"new world", "old", "new"}));
    // Its regular steps start now, from its creation time: two are due.
    events.clear();
    frame(10);
    EXPECT_EQ(events, (std::vector<std::string>{"new", "new", "new world", "old"}));
}

TEST_F(Stepping, AWorldKilledDuringTheSecondPassIsFreedWhenTheWalkReachesIt)
{
    World *older = test_world(10);
    frame(0);
    // A world whose root is paused before its first step keeps step 0 and so
    // gets the second pass's extra step in every frame; its child kills the
    // older world, which the walk reaches later in the same pass.
    World *fresh = test_world(10);
    // Putting the next step far ahead keeps regular steps from being due, so only the second pass
    // steps this world.
    fresh->next_step_time = game_time + 100000;
    body_pause(&fresh->static_body);
    Body *child = body_new(&fresh->static_body, {0, 0}, 0);
    on_step(child, "child");
    child->step_func = reinterpret_cast<intptr_t>(kill_world);
    doomed = older;
    events.clear();
    frame(0);
    EXPECT_EQ(events, (std::vector<std::string>{"child"}));
    // The killed older world is freed within this same frame.
    EXPECT_EQ(older->objtype, 0);
    EXPECT_EQ(fresh->static_body.step, 0u);
    frame(0);
    // events was not cleared, so the child ran once more in the second frame.
    EXPECT_EQ(events, (std::vector<std::string>{"child", "child"}));
}
