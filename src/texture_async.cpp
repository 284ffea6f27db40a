// The background image decoder: requests by name under one lock, a worker
// thread that decodes them, and the main thread's upload and report by groups.
#include "texture_async.h"

#include "common.h"
#include "imagefile.h"
#include "mem.h"
#include "texture.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_thread.h>

#include <cassert>
#include <climits>
#include <cstdarg>
#include <cstring>

mem_pool mp_tasks;

namespace {

struct Task_t {
    int active; // waiting or being decoded
    char filename[TEXASYNC_NAME_SIZE];
    void *img_data; // owned from hand-over
    unsigned img_size;
    uintptr_t group;
    unsigned flags;
    TextureLoaded sync_cb;
    void *cb_data;
    SDL_Surface *surf;
    Task_t *prev, *next;
    UT_hash_handle hh;
};
typedef Task_t Task;

// At most this many decoded requests wait for the main thread.
constexpr unsigned MAX_FINISHED = 2;

// Guarded by storage_mutex. A request is waiting (active_tasks), in the
// worker's hands (in_hands), finished (finished_tasks) or being reported by
// texasync_runsync (off every list and, during its callback, off the table).
SDL_mutex *storage_mutex;
SDL_cond *checktask_cond;
Task *task_hash;
Task *active_tasks;
Task *finished_tasks;
Task *in_hands;
// Decoded requests not yet reported: the finished list and those of a report
// still running.
unsigned num_finished;

void run_task(Task *t)
{
    assert(!t->surf && t->filename[0]);
    if (t->img_data) {
        t->surf = imagefile_load_mem(t->filename, t->img_data, t->img_size);
        mem_free(t->img_data);
        t->img_data = nullptr;
    } else {
        t->surf = imagefile_load(t->filename);
    }
}

// Releases the request's surface, data and record; it is on no list.
void drop_task(Task *t)
{
    if (t->surf)
        SDL_FreeSurface(t->surf);
    mem_free(t->img_data);
    mp_free(&mp_tasks, t);
}

void free_task(Task *t)
{
    HASH_DEL(task_hash, t);
    drop_task(t);
}

int texasync_thread(void *)
{
    for (;;) {
        SDL_mutexP(storage_mutex);
        if (!active_tasks || num_finished >= MAX_FINISHED)
            SDL_CondWait(checktask_cond, storage_mutex);
        if (active_tasks && num_finished < MAX_FINISHED) {
            Task *t = active_tasks;
            DL_DELETE(active_tasks, t);
            in_hands = t;
            SDL_mutexV(storage_mutex);
            run_task(t);
            SDL_mutexP(storage_mutex);
            in_hands = nullptr;
            t->active = 0;
            DL_APPEND(finished_tasks, t);
            num_finished++;
        }
        SDL_mutexV(storage_mutex);
    }
    return 0;
}

int load(const char *filename, unsigned flags, void *img_data, unsigned img_size,
         uintptr_t group, TextureLoaded sync_cb, void *cb_data)
{
    assert(storage_mutex); // started
    assert(sync_cb);
    assert(filename && filename[0] && strlen(filename) < TEXASYNC_NAME_SIZE);
    SDL_mutexP(storage_mutex);
    Task *t;
    HASH_FIND_STR(task_hash, filename, t);
    if (!t) {
        if (!mp_tasks.free_cells) {
            SDL_mutexV(storage_mutex);
            mem_free(img_data);
            log_warn("Async texture request for `%s` refused: %u requests are pending.", filename,
                     TEXASYNC_TASKS);
            return 0;
        }
        t = mp_alloc_as<Task>(&mp_tasks);
        strcpy(t->filename, filename);
        HASH_ADD_STR(task_hash, filename, t);
        t->img_data = img_data;
        t->img_size = img_size;
        if (texture_is_loaded(filename, flags)) {
            DL_PREPEND(finished_tasks, t); // only to be reported
            num_finished++;
        } else {
            t->active = 1;
            DL_PREPEND(active_tasks, t);
            SDL_CondSignal(checktask_cond);
        }
    } else {
        // The request made first keeps its own data; this block is not used.
        mem_free(img_data);
        if (t->active && t != in_hands) { // the latest request is decoded first
            DL_DELETE(active_tasks, t);
            DL_PREPEND(active_tasks, t);
        }
    }
    t->group = group ? group : reinterpret_cast<uintptr_t>(sync_cb);
    t->sync_cb = sync_cb;
    t->cb_data = cb_data;
    t->flags = flags;
    SDL_mutexV(storage_mutex);
    return 1;
}

} // namespace

void texasync_thread_start(void)
{
    assert(!storage_mutex);
    mp_init_as<Task>(&mp_tasks, TEXASYNC_TASKS, "Async Texture Tasks");
    storage_mutex = SDL_CreateMutex();
    checktask_cond = SDL_CreateCond();
    if (!storage_mutex || !checktask_cond)
        fatal_error("Could not create the lock of the texture decoder: %s", SDL_GetError());
    // The image library loads its decoders on first use; do it here, before
    // a second thread can use them.
    IMG_Init(IMG_INIT_JPG | IMG_INIT_PNG | IMG_INIT_TIF);
    if (!SDL_CreateThread(texasync_thread, nullptr))
        fatal_error("Could not start the texture decoder: %s", SDL_GetError());
}

int texasync_load(const char *filename, unsigned flags, uintptr_t group, TextureLoaded sync_cb,
                  void *cb_data)
{
    return load(filename, flags, nullptr, 0, group, sync_cb, cb_data);
}

int texasync_loadmem(const char *filename, unsigned flags, void *img_data, unsigned img_size,
                     uintptr_t group, TextureLoaded sync_cb, void *cb_data)
{
    assert(img_data && img_size > 0 && img_size <= INT_MAX);
    return load(filename, flags, img_data, img_size, group, sync_cb, cb_data);
}

void texasync_runsync(uintptr_t group, ...)
{
    assert(storage_mutex && group != 0);
    uintptr_t groups[TEXASYNC_GROUPS];
    unsigned num_groups = 0;
    groups[num_groups++] = group;
    va_list ap;
    va_start(ap, group);
    for (uintptr_t g; (g = va_arg(ap, uintptr_t)) != 0;) {
        assert(num_groups < TEXASYNC_GROUPS);
        groups[num_groups++] = g;
    }
    va_end(ap);
    auto wanted = [&](uintptr_t g) {
        for (unsigned i = 0; i < num_groups; i++) {
            if (groups[i] == g)
                return true;
        }
        return false;
    };

    SDL_mutexP(storage_mutex);
    // Taken off the finished list first, so that a callback may clear, report
    // or request anew without pulling a request from under this walk.
    Task *report = nullptr;
    for (Task *t = finished_tasks, *next; t; t = next) {
        next = t->next;
        if (wanted(t->group)) {
            DL_DELETE(finished_tasks, t);
            DL_APPEND(report, t);
        }
    }
    while (report) {
        Task *t = report;
        DL_DELETE(report, t);
        // A request for this name from its own callback is a new one.
        HASH_DEL(task_hash, t);
        SDL_mutexV(storage_mutex);
        if (t->surf) {
            if (!texture_is_loaded(t->filename, t->flags))
                texture_preload_surface(t->filename, t->flags, t->surf);
            SDL_FreeSurface(t->surf);
            t->surf = nullptr;
        }
        t->sync_cb(t->filename, t->flags, t->cb_data);
        SDL_mutexP(storage_mutex);
        drop_task(t);
        num_finished--;
    }
    if (num_finished < MAX_FINISHED)
        SDL_CondSignal(checktask_cond);
    SDL_mutexV(storage_mutex);
}

void texasync_clear(void)
{
    assert(storage_mutex);
    SDL_mutexP(storage_mutex);
    while (finished_tasks) {
        Task *t = finished_tasks;
        DL_DELETE(finished_tasks, t);
        num_finished--;
        free_task(t);
    }
    while (active_tasks) {
        Task *t = active_tasks;
        DL_DELETE(active_tasks, t);
        free_task(t);
    }
    SDL_mutexV(storage_mutex);
}

unsigned texasync_finished_count(void)
{
    SDL_mutexP(storage_mutex);
    unsigned n = num_finished;
    SDL_mutexV(storage_mutex);
    return n;
}
