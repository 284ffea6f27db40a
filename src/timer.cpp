/*
 * Allocates timers from mp_timer, each stamped with its creation and due steps and a nonzero id,
 * and frees them, running their clear callback first when asked.
 */
#include "timer.h"

#include "common.h"
#include "mem.h"

#include <cassert>

namespace {

unsigned last_timer_id;

} // namespace

Timer *timer_new(void *owner, unsigned now, unsigned sched, int type, intptr_t func, intptr_t data)
{
    assert(owner && func && sched >= now);
    assert(type == OBJTYPE_TIMER_C || type == OBJTYPE_TIMER_LUA);
    Timer *t = mp_alloc_as<Timer>(&mp_timer);
    t->objtype = type;
    t->owner = owner;
    t->func = func;
    t->data = data;
    t->created = now;
    t->scheduled = sched;
    t->canceled = UINT32_MAX;
    // Ids count up and skip 0 when they wrap around, so a timer's id is never 0.
    if (++last_timer_id == 0)
        last_timer_id = 1;
    t->timer_id = last_timer_id;
    return t;
}

void timer_free(Timer *timer, int clear_state)
{
    if (clear_state && timer->clearfunc)
        timer->clearfunc(timer);
    mp_free(&mp_timer, timer);
}
