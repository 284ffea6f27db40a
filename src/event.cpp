#include "event.h"

#include <SDL.h>
#include <cstdlib>

void process_events(lua_State *L)
{
    (void)L;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_QUIT)
            exit(0);
    }
}
