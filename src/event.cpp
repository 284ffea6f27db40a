/*
 * Drains SDL's event queue and sends each key, joystick button, hat and axis event to one binding
 * per kind, which is either a C handler or a script function. A script is reached in two steps:
 * callfunc_prepare or callfunc_push puts eapi.__CallFunc and its three fixed arguments on the Lua
 * stack, the caller pushes the event's values, and callfunc_call runs the lot. Hat moves reach
 * scripts through the button binding as extra button numbers. The file also maps scancodes to key
 * names both ways, and with config.debug set, Left Alt plus a key switches debug drawing.
 */
#include "event.h"

#include "camera.h"
#include "common.h"
#include "config.h"
#include "render.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <lua.h>
}

// A binding whose type is EVFUNC_TYPE_NONE makes events of its kind be dropped with no call.
EventFunc key_bind, joybutton_bind, joyaxis_bind;

namespace {

// Set after the first open, so later calls to open_joysticks do nothing.
bool joysticks_opened;
Uint8 oldValue; // last hat value seen, shared by every joystick and hat

// Every code in named_keys lies below this, the highest being 308.
constexpr int num_scancodes = 512;

struct key_name {
    int code;
    const char *name;
};

constexpr key_name named_keys[] = {
    {8, "Backspace"}, {9, "Tab"}, {12, "Clear"}, {13, "Return"}, {19, "Pause"},
    {27, "Escape"}, {32, "Space"}, {39, "'"}, {44, ","}, {45, "-"}, {46, "."}, {47, "/"},
    {48, "0"}, {49, "1"}, {50, "2"}, {51, "3"}, {52, "4"}, {53, "5"}, {54, "6"},
    {55, "7"}, {56, "8"}, {57, "9"}, {59, ";"}, {61, "="}, {91, "["}, {92, "\\"},
    {93, "]"}, {96, "`"}, {97, "A"}, {98, "B"}, {99, "C"}, {100, "D"}, {101, "E"},
    {102, "F"}, {103, "G"}, {104, "H"}, {105, "I"}, {106, "J"}, {107, "K"}, {108, "L"},
    {109, "M"}, {110, "N"}, {111, "O"}, {112, "P"}, {113, "Q"}, {114, "R"}, {115, "S"},
    {116, "T"}, {117, "U"}, {118, "V"}, {119, "W"}, {120, "X"}, {121, "Y"}, {122, "Z"},
    {127, "Delete"}, {256, "Keypad 0"}, {257, "Keypad 1"}, {258, "Keypad 2"},
    {259, "Keypad 3"}, {260, "Keypad 4"}, {261, "Keypad 5"}, {262, "Keypad 6"},
    {263, "Keypad 7"}, {264, "Keypad 8"}, {265, "Keypad 9"}, {266, "Keypad ."},
    {267, "Keypad /"}, {268, "Keypad *"}, {269, "Keypad -"}, {270, "Keypad +"},
    {271, "Keypad Enter"}, {273, "Up"}, {274, "Down"}, {275, "Right"}, {276, "Left"},
    {277, "Insert"}, {278, "Home"}, {279, "End"}, {280, "PageUp"}, {281, "PageDown"},
    {282, "F1"}, {283, "F2"}, {284, "F3"}, {285, "F4"}, {286, "F5"}, {287, "F6"},
    {288, "F7"}, {289, "F8"}, {290, "F9"}, {291, "F10"}, {292, "F11"}, {293, "F12"},
    {294, "F13"}, {295, "F14"}, {296, "F15"}, {300, "Numlock"}, {301, "CapsLock"},
    {303, "Right Shift"}, {304, "Left Shift"}, {305, "Right Ctrl"}, {306, "Left Ctrl"},
    {307, "Right Alt"}, {308, "Left Alt"},
};
// The count is pinned, so adding or dropping a name entry fails the build until it is updated.
static_assert(sizeof named_keys / sizeof named_keys[0] == 103);

struct scancode_table {
    const char *names[num_scancodes];
    // Runs at compile time; every code with no name stays a null pointer, which the lookups below
    // treat as unnamed.
    constexpr scancode_table() : names()
    {
        for (const key_name &k : named_keys)
            names[k.code] = k.name;
    }
};

constexpr scancode_table SDL_scancode_names;

// A debug camera counts only while the pointer is set and its object is still a camera.
bool live_debug_cam()
{
    return debug_cam && debug_cam->objtype == OBJTYPE_CAMERA;
}

void debug_key(SDLKey sym)
{
    int *toggle = nullptr;
    switch (sym) {
    case SDLK_c:
        // Steps through the camera list; once debug_cam ends up on something that is not a live
        // camera, the next press starts again at cam_list.
        debug_cam = live_debug_cam() ? debug_cam->next : cam_list;
        return;
    case SDLK_b: toggle = &drawBodies; break;
    case SDLK_d: toggle = &drawShapeBBs; break;
    case SDLK_g: toggle = &drawGrid; break;
    case SDLK_o: toggle = &outsideView; break;
    case SDLK_s: toggle = &drawShapes; break;
    case SDLK_t: toggle = &drawTileBBs; break;
    default:
        return;
    }
    // With no live debug camera, the press selects cam_list and sets the flag to 1 rather than
    // flipping it, so the first press always turns the view on.
    if (live_debug_cam()) {
        *toggle = !*toggle;
    } else {
        debug_cam = cam_list;
        *toggle = 1;
    }
}

void exec_key_binding(lua_State *L, SDL_Keysym key, int key_down)
{
    // Debug keys act on key-down only and before the binding, which still receives the key.
    if (key_down && (key.mod & KMOD_LALT) && config.debug)
        debug_key(key.sym);

    switch (key_bind.type) {
    case EVFUNC_TYPE_NONE:
        return;
    case EVFUNC_TYPE_C:
        assert(key_bind.func.key_func);
        key_bind.func.key_func(key, key_down, key_bind.callback_data);
        return;
    case EVFUNC_TYPE_LUA:
        callfunc_prepare(L, &key_bind);
        // Both fields carry key.sym. The table and the pressed flag make the 2 arguments given to
        // callfunc_call.
        lua_createtable(L, 0, 2);
        lua_pushnumber(L, key.sym);
        lua_setfield(L, -2, "scancode");
        lua_pushnumber(L, key.sym);
        lua_setfield(L, -2, "keycode");
        lua_pushboolean(L, key_down);
        callfunc_call(L, 2, 0);
        return;
    default:
        assert(!"invalid key binding type");
    }
}

void exec_joybutton(lua_State *L, const SDL_JoyButtonEvent &ev)
{
    if (joybutton_bind.type == EVFUNC_TYPE_NONE)
        return;
    callfunc_prepare(L, &joybutton_bind);
    lua_pushnumber(L, ev.which);
    lua_pushnumber(L, ev.button);
    lua_pushboolean(L, ev.state == SDL_PRESSED);
    callfunc_call(L, 3, 0);
}

void exec_joyhat_dir(lua_State *L, const SDL_JoyHatEvent &ev, int num, Uint8 old_value, Uint8 dir)
{
    // Only directions whose bit changed fire. Going from UP (1) to UP|RIGHT (3) gives an XOR of 2,
    // so only RIGHT is reported, as pressed.
    if (((old_value ^ ev.value) & dir) == 0)
        return;
    callfunc_prepare(L, &joybutton_bind);
    lua_pushnumber(L, ev.which);
    // Hat directions become button numbers past 1000, four per hat: hat 1 pointing right is 1000 +
    // 4 + 1 = 1005.
    lua_pushnumber(L, 1000 + 4 * ev.hat + num);
    lua_pushboolean(L, (ev.value & dir) != 0);
    callfunc_call(L, 3, 0);
}

void exec_joyhat(lua_State *L, const SDL_JoyHatEvent &ev)
{
    if (joybutton_bind.type == EVFUNC_TYPE_NONE)
        return;
    exec_joyhat_dir(L, ev, 0, oldValue, SDL_HAT_UP);
    exec_joyhat_dir(L, ev, 1, oldValue, SDL_HAT_RIGHT);
    exec_joyhat_dir(L, ev, 2, oldValue, SDL_HAT_DOWN);
    exec_joyhat_dir(L, ev, 3, oldValue, SDL_HAT_LEFT);
    // Updated after all four directions, so each of them is compared with the same previous value.
    oldValue = ev.value;
}

void exec_joyaxis(lua_State *L, const SDL_JoyAxisEvent &ev)
{
    if (joyaxis_bind.type == EVFUNC_TYPE_NONE)
        return;
    // Negative and positive values are scaled apart, so -32768 maps to -1.0 and 32767 maps to 1.0.
    float value = ev.value < 0 ? ev.value / 32768.0f : ev.value / 32767.0f;
    callfunc_prepare(L, &joyaxis_bind);
    lua_pushnumber(L, ev.which);
    lua_pushnumber(L, ev.axis);
    lua_pushnumber(L, value);
    callfunc_call(L, 3, 0);
}

} // namespace

void process_events(lua_State *L)
{
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_KEYDOWN:
            exec_key_binding(L, event.key.keysym, 1);
            break;
        case SDL_KEYUP:
            exec_key_binding(L, event.key.keysym, 0);
            break;
        case SDL_JOYAXISMOTION:
            exec_joyaxis(L, event.jaxis);
            break;
        case SDL_JOYHATMOTION:
            exec_joyhat(L, event.jhat);
            break;
        case SDL_JOYBUTTONDOWN:
        case SDL_JOYBUTTONUP:
            exec_joybutton(L, event.jbutton);
            break;
        case SDL_QUIT:
            // Leaves the process straight from the loop; events still queued are never handled.
            exit(0);
        default:
            break;
        }
    }
}

void open_joysticks(void)
{
    if (joysticks_opened)
        return;
    SDL_JoystickEventState(SDL_ENABLE);
    int n = SDL_NumJoysticks();
    log_msg("Number of joysticks: %d", n);
    for (int i = 0; i < n; i++) {
        if (SDL_JoystickOpen(i))
            log_msg("    Opened joystick `%s`.", SDL_JoystickName(i));
        else
            log_warn("    Could not open joystick `%s`.", SDL_JoystickName(i));
    }
    joysticks_opened = true;
}

const char *SDL_GetScancodeName(SDL_Scancode scancode)
{
    // Negative or too-large codes return the empty string, the same as codes that have no name.
    if (scancode < 0 || scancode >= num_scancodes)
        return "";
    const char *name = SDL_scancode_names.names[scancode];
    return name ? name : "";
}

SDL_Scancode SDL_GetScancodeFromName(const char *name)
{
    // 0 also means not found, so a null, empty or unknown name cannot be told from code 0. The
    // scan returns the first code whose name matches.
    if (!name || !*name)
        return 0;
    for (int code = 0; code < num_scancodes; code++) {
        const char *n = SDL_scancode_names.names[code];
        if (n && strcmp(n, name) == 0)
            return code;
    }
    return 0;
}

namespace {

void push_callfunc(lua_State *L)
{
    // An index of zero or below means no dispatcher was kept, and the program ends.
    if (callfunc_index <= 0)
        fatal_error("[Lua] No eapi.__CallFunc was kept at start-up: script code cannot be called.");
    lua_pushvalue(L, callfunc_index);
    if (!lua_isfunction(L, -1))
        fatal_error("[Lua] eapi.__CallFunc is not a function (it holds a %s value): eapi.lua must "
                    "set it before the engine calls script code.",
                    lua_typename(L, lua_type(L, -1)));
}

} // namespace

void callfunc_push(lua_State *L, intptr_t func, intptr_t data, int timer_flag)
{
    push_callfunc(L);
    lua_pushnumber(L, static_cast<lua_Number>(func));
    lua_pushnumber(L, static_cast<lua_Number>(data));
    lua_pushboolean(L, timer_flag);
}

void callfunc_prepare(lua_State *L, const EventFunc *bind)
{
    // The id of an input binding is unsigned; where intptr_t has 32 bits the
    // upper half of its range would come out negative through callfunc_push.
    push_callfunc(L);
    lua_pushnumber(L, static_cast<lua_Number>(bind->func.lua_func_id));
    lua_pushnumber(L, static_cast<lua_Number>(bind->callback_data));
    lua_pushboolean(L, 0);
}

int callfunc_call(lua_State *L, unsigned num_args, unsigned num_ret)
{
    // The 3 counts the function id, data id and timer flag pushed by callfunc_prepare or
    // callfunc_push. On an error, the message left on the stack ends the program.
    if (lua_pcall(L, 3 + static_cast<int>(num_args), static_cast<int>(num_ret), errfunc_index) != 0)
        fatal_error("[Lua] %s", lua_tostring(L, -1));
    int result = 0;
    // A single result is turned into 0 or 1 and popped. With no results, the function returns 0.
    if (num_ret == 1) {
        result = lua_toboolean(L, -1);
        lua_pop(L, 1);
    }
    return result;
}
