/*
 * Checks body timers: the step each one is due at, their ids, the order of ties in the body's
 * sorted timer_list, and what world_step does when callbacks add, cancel or free while timers
 * fire. Callbacks receive only an owner and a data word, so they report through file-level globals
 * that SetUp resets. C timers carry their function pointer and a name string as intptr_t values.
 */
#include "body.h"
#include "support.h"
#include "timer.h"
#include "world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Names of fired timers in firing order, read back by the tests.
std::vector<std::string> fired;
Body *to_destroy;
Timer *to_cancel;
int clears;

void record(void *, intptr_t data)
{
    // data is the name pointer that add passed in.
    fired.push_back(reinterpret_cast<const char *>(data));
}

void count_clear(Timer *) { clears++; }

class Timers : public testing::Test {
protected:
    World *world = nullptr;
    Body *body = nullptr;
    void SetUp() override
    {
        world = test_world(20); // step_sec 0.02
        body = body_new(&world->static_body, {0, 0}, 0);
        fired.clear();
        clears = 0;
        to_destroy = nullptr;
        to_cancel = nullptr;
    }
    void TearDown() override { free_all_worlds(); }
    // The body is both owner and target; when is the delay in seconds from the body's current
    // step.
    Timer *add(Body *b, float when, const char *name, TimerFunction f = record)
    {
        return body_add_timer(b, b, when, OBJTYPE_TIMER_C, reinterpret_cast<intptr_t>(f),
                              reinterpret_cast<intptr_t>(name));
    }
    std::vector<unsigned> due_steps()
    {
        std::vector<unsigned> v;
        for (Timer *t = body->timer_list; t; t = t->next)
            v.push_back(t->scheduled);
        return v;
    }
};

} // namespace

TEST_F(Timers, DueStepRoundsHalfAwayFromZeroInSinglePrecision)
{
    // The due step is body->step plus when / 0.02 rounded: 0.01 gives 0.5, so 8; 0.029 gives 1.45,
    // so 8; 0.031 gives 1.55, so 9; 1.5 gives 75, so 82.
    body->step = 7;
    const struct {
        float when;
        unsigned due;
    } cases[] = {{0, 7}, {0.01f, 8}, {0.029f, 8}, {0.031f, 9}, {1.5f, 82}};
    for (const auto &c : cases)
        EXPECT_EQ(add(body, c.when, "x")->scheduled, c.due) << c.when;
}

TEST_F(Timers, IdsSkipZeroAndGrow)
{
    Timer *a = add(body, 1, "a");
    Timer *b = add(body, 1, "b");
    EXPECT_NE(a->timer_id, 0u);
    // Each new timer's id is one more than the last.
    EXPECT_EQ(b->timer_id, a->timer_id + 1);
}

TEST_F(Timers, InsertionTieRules)
{
    // Same due step on an empty list: each new one goes before: reverse order.
    add(body, 0.02f, "first");
    add(body, 0.02f, "second");
    add(body, 0.02f, "third");
    world_step(world, nullptr);
    EXPECT_EQ(fired, (std::vector<std::string>{"third", "second", "first"}));

    // A due-9 tail behind a due-5 head: a new due-9 goes last, a due-7 between.
    fired.clear();
    body->step = 0;
    // From step 0, 0.1 s is due at step 5, 0.14 s at step 7 and 0.18 s at step 9.
    add(body, 0.1f, "head5");
    add(body, 0.18f, "tail9a");
    add(body, 0.18f, "tail9b");
    add(body, 0.18f, "tail9c");
    add(body, 0.14f, "mid7");
    EXPECT_EQ(due_steps(), (std::vector<unsigned>{5, 7, 9, 9, 9}));
    // Nine steps reach step 9, the last due step.
    for (int i = 0; i < 9; i++)
        world_step(world, nullptr);
    EXPECT_EQ(fired, (std::vector<std::string>{"head5", "mid7", "tail9a", "tail9b", "tail9c"}));
}

namespace {

void add_zero_from_callback(void *owner, intptr_t)
{
    fired.push_back("outer");
    body_add_timer(static_cast<Body *>(owner), owner, 0, OBJTYPE_TIMER_C, reinterpret_cast<intptr_t>(record),
                   reinterpret_cast<intptr_t>("inner"));
}

void add_zero_from_step(lua_State *, void *obj, intptr_t)
{
    Body *b = static_cast<Body *>(obj);
    b->step_func = 0; // once
    body_add_timer(b, b, 0, OBJTYPE_TIMER_C, reinterpret_cast<intptr_t>(record),
                   reinterpret_cast<intptr_t>("from step"));
}

void cancel_other(void *, intptr_t)
{
    fired.push_back("canceller");
    body_cancel_timer(to_destroy, to_cancel);
}

void destroy_body(void *, intptr_t)
{
    fired.push_back("destroyer");
    body_free(to_destroy);
}

} // namespace

TEST_F(Timers, ZeroDelayFromAStepFiresThisStepFromATimerTheNext)
{
    // BODY_STEP_C makes world_step call step_func as the C function stored in it.
    body->flags |= BODY_STEP_C;
    body->step_func = reinterpret_cast<intptr_t>(add_zero_from_step);
    world_step(world, nullptr);
    // Timers are checked after the step function, so a zero delay added there fires in the same
    // step.
    EXPECT_EQ(fired, (std::vector<std::string>{"from step"}));

    fired.clear();
    add(body, 0, "outer", add_zero_from_callback);
    world_step(world, nullptr);
    // A timer added by a firing callback waits for the next step, even with zero delay.
    EXPECT_EQ(fired, (std::vector<std::string>{"outer"}));
    world_step(world, nullptr);
    EXPECT_EQ(fired, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(Timers, ACallbackThatCancelsADueTimerStopsItAndRunsItsClearHook)
{
    add(body, 0.02f, "victim");
    add(body, 0.02f, "canceller", cancel_other); // due first: it was added last
    to_destroy = body;
    // Timers with the same due step were added at the head, so the head is the canceller and next
    // is the victim.
    to_cancel = body->timer_list->next;
    to_cancel->clearfunc = count_clear;
    world_step(world, nullptr);
    EXPECT_EQ(fired, (std::vector<std::string>{"canceller"}));
    // Cancelling runs the victim's clear hook once, and the victim never fires.
    EXPECT_EQ(clears, 1);
}

TEST_F(Timers, ACallbackThatDestroysItsBodyStopsTheOtherDueTimers)
{
    add(body, 0.02f, "later")->clearfunc = count_clear;
    add(body, 0.02f, "destroyer", destroy_body);
    to_destroy = body;
    world_step(world, nullptr);
    EXPECT_EQ(fired, (std::vector<std::string>{"destroyer"}));
    // Freeing the body inside a callback drops its other due timer, runs that timer's clear hook
    // and keeps it from firing.
    EXPECT_EQ(clears, 1);
}

TEST_F(Timers, APausedBodysTimersWait)
{
    add(body, 0.04f, "t"); // due at step 2
    body_pause(body);
    for (int i = 0; i < 5; i++)
        world_step(world, nullptr);
    EXPECT_TRUE(fired.empty());
    // Pausing holds the body's step count, so after resume the timer still needs two steps, and
    // none fires on the first.
    body_resume(body);
    world_step(world, nullptr);
    EXPECT_TRUE(fired.empty());
    world_step(world, nullptr);
    EXPECT_EQ(fired, (std::vector<std::string>{"t"}));
}

TEST_F(Timers, FiredTimersAreReleasedBeforeTheirCallbackWithoutTheClearHook)
{
    static Timer *self;
    static int tag_in_callback = -1;
    // A captureless lambda converts to a TimerFunction, so self and the tag must be statics; an
    // objtype of 0 inside the callback shows the timer was released first.
    self = add(body, 0, "x", [](void *, intptr_t) { tag_in_callback = self->objtype; });
    self->clearfunc = count_clear;
    world_step(world, nullptr);
    EXPECT_EQ(tag_in_callback, 0);
    EXPECT_EQ(clears, 0);
    EXPECT_EQ(body->timer_list, nullptr);
}

TEST_F(Timers, MoreThanFiftyDueTimersAreNotLostButFireInTheNextStep)
{
    for (int i = 0; i < 60; i++)
        add(body, 0.02f, "t");
    world_step(world, nullptr);
    // At most 50 due timers fire per step; the other 10 stay due and fire in the next step.
    EXPECT_EQ(fired.size(), 50u);
    world_step(world, nullptr);
    EXPECT_EQ(fired.size(), 60u);
}
