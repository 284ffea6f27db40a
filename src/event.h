// Input events, their bindings, and the protocol by which the engine calls
// script code.
#pragma once

#include <cstdint>

#include <SDL.h>

struct lua_State;

typedef SDL_keysym SDL_Keysym;
typedef int SDL_Scancode;
typedef void (*KeyHandler)(SDL_Keysym key, int pressed, intptr_t data);
typedef void *TouchHandler;

enum {
    EVFUNC_TYPE_NONE = 0,
    EVFUNC_TYPE_C = 1,
    EVFUNC_TYPE_LUA = 2,
};

struct EventFunc {
    uint8_t type;
    union {
        KeyHandler key_func;
        unsigned lua_func_id;
        TouchHandler touch_func;
    } func;
    intptr_t callback_data;
};

extern EventFunc key_bind, joybutton_bind, joyaxis_bind;

void process_events(lua_State *L);
void open_joysticks(void);
const char *SDL_GetScancodeName(SDL_Scancode scancode);
SDL_Scancode SDL_GetScancodeFromName(const char *name);

// The two halves of every script call: push eapi.__CallFunc (as kept at
// start-up), the function id, the data id and the timer flag; then, with the
// event values pushed, call it under the message handler. A script error ends
// the program. With num_ret 1 the result is returned as a boolean.
void callfunc_push(lua_State *L, intptr_t func, intptr_t data, int timer_flag);
int callfunc_call(lua_State *L, unsigned num_args, unsigned num_ret);
void callfunc_prepare(lua_State *L, const EventFunc *bind);
