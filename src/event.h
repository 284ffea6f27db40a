// Input events and their bindings.
#pragma once

struct lua_State;

void process_events(lua_State *L);
