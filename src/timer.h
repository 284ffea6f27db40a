// Timers: calls scheduled in whole steps of a body's clock.
#pragma once

#include <cstdint>

struct Timer_t;
typedef Timer_t Timer;

typedef void (*TimerFunction)(void *owner, intptr_t data);
typedef void (*TimerClear)(Timer *timer);

struct Timer_t {
    int objtype; // OBJTYPE_TIMER_C or OBJTYPE_TIMER_LUA
    void *owner; // the Body, World or Camera named when the timer was added
    unsigned timer_id;
    intptr_t func;
    intptr_t data;
    unsigned created;
    unsigned scheduled; // body step count at which the timer is due
    unsigned canceled;
    TimerClear clearfunc; // run on cancel or destruction, never on firing
    Timer_t *prev, *next;
};

Timer *timer_new(void *owner, unsigned now, unsigned sched, int type, intptr_t func, intptr_t data);
void timer_free(Timer *timer, int clear_state);

// The by-value handle of a native timer.
struct TimerPtr {
    int objtype; // OBJTYPE_TIMERPTR
    Timer *ptr;
    unsigned timer_id;
};
