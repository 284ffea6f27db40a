// The background image decoder: one worker thread decodes requested images
// into surfaces, and the main thread uploads them into the texture cache by
// groups and runs their callbacks.
#pragma once

#include <cstdint>

struct mem_pool;

// Run on the main thread once the request's texture is in the cache. A request
// whose image did not decode is reported too, with nothing uploaded
// (texture_is_loaded then tells).
typedef void (*TextureLoaded)(const char *filename, unsigned flags, void *cb_data);

constexpr unsigned TEXASYNC_TASKS = 100;
constexpr unsigned TEXASYNC_NAME_SIZE = 128;
constexpr unsigned TEXASYNC_GROUPS = 10;

// The pool of requests ("Async Texture Tasks"), made by texasync_thread_start.
extern mem_pool mp_tasks;

// Makes the pool, the lock and the condition variable and starts the worker;
// called once, before any other operation.
void texasync_thread_start(void);

// A request for the image `filename` (1 to 127 characters; also its name in
// the texture cache) with `flags` of the cache. A group of 0 stands for the
// callback's address. A second request for a name still live makes no new
// one: it takes over the group, flags and callback. Both return 0, and run no
// callback, when all requests of the pool are live.
// Without data the worker decodes the named file.
int texasync_load(const char *filename, unsigned flags, uintptr_t group, TextureLoaded sync_cb,
                  void *cb_data);
// With the file's bytes (from mem_alloc, non-empty), which pass to the decoder
// whatever the outcome.
int texasync_loadmem(const char *filename, unsigned flags, void *img_data, unsigned img_size,
                     uintptr_t group, TextureLoaded sync_cb, void *cb_data);

// Main thread: uploads and reports, in the order they finished, the finished
// requests of up to ten groups; the list of ids ends with (uintptr_t)0.
void texasync_runsync(uintptr_t group, ...);

// Drops every waiting and every finished request without their callbacks; the
// one being decoded is reported later as usual.
void texasync_clear(void);

// Requests decoded (or found resident) and not yet reported.
unsigned texasync_finished_count(void);
