// One game frame: game time, the frame-rate line, input, world steps and
// drawing.
#include "audio.h"
#include "camera.h"
#include "common.h"
#include "config.h"
#include "event.h"
#include "mem.h"
#include "render.h"
#include "tile.h"
#include "world.h"

#include <SDL.h>

uint64_t game_time;
int errfunc_index;
int eapi_index;
int callfunc_index;
uint32_t (*gameloop_ticks)(void) = SDL_GetTicks;

namespace {

uint32_t before;
uint32_t fps_time;
int fps_count;
float frames_per_second;

constexpr uint32_t max_frame_delta = 50;

} // namespace

uint32_t gameloop_delta(uint32_t now, uint32_t before)
{
    if (now >= before)
        return now - before;
    // One wrap of the 32-bit tick counter.
    return (UINT32_MAX - before) + now;
}

void run_game(lua_State *L)
{
    uint32_t now = gameloop_ticks();
    uint32_t delta = gameloop_delta(now, before);
    before = now;
    if (delta > max_frame_delta)
        delta = max_frame_delta;
    game_time += delta;

    fps_count++;
    if (now - fps_time >= config.FPSUpdateInterval && config.debug) {
        frames_per_second = static_cast<float>(1000.0 * fps_count / (now - fps_time));
        fps_time = now;
        fps_count = 0;
        log_msg("FPS: %.2f, tiles=%d", static_cast<double>(frames_per_second), total_tile_count);
    }

    process_events(L);
    audio_adjust_volume();

    // Every world as often as its fixed step has fallen due. Worlds made by
    // callbacks are newer than the walk's start and wait for the second pass.
    for (World *w = mp_first_as<World>(&mp_world); w; w = mp_next_as(w)) {
        if (w->killme)
            continue;
        while (w->next_step_time <= game_time) {
            w->next_step_time += w->step_ms;
            world_step(w, L);
            process_events(L);
            if (w->killme)
                break;
        }
    }

    // Free dead worlds; a world that has never stepped (made during this
    // frame) steps now.
    for (World *w = mp_first_as<World>(&mp_world), *next; w; w = next) {
        next = mp_next_as(w);
        if (w->killme)
            world_free(w);
        else if (w->static_body.step == 0)
            world_step(w, L);
    }

    render_clear();
    for (Camera *cam = cam_list; cam; cam = cam->next) {
        if (!cam->disabled)
            render(cam);
    }
    if (debug_cam && debug_cam->objtype == OBJTYPE_CAMERA)
        render_debug(debug_cam);
}
