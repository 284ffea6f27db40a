// Fixed-size pools of records carved from one block at start-up. Released
// records are zeroed and queued behind the free ones, so a stale handle reads
// tag 0 for as long as possible.
#pragma once

struct mem_pool {
    unsigned cell_size;       // record size (pointer-aligned) plus the two link pointers
    unsigned num_cells;
    void *block;
    void *free_cells;         // next cell to hand out
    void *free_cells_last;    // where released cells are queued
    void *inuse_cells;        // newest cell in use
    char name[32];            // "<count> <name>"
};

typedef void (*mem_func)(void *record, void *cb_data);

void mem_pool_init(mem_pool *mp, unsigned record_size, unsigned num_records, const char *name);
void *mp_alloc(mem_pool *mp);
void mp_free(mem_pool *mp, void *ptr);
void mp_free_all(mem_pool *mp);
void *mp_first(mem_pool *mp);
void *mp_next(void *ptr);
void mp_foreach(mem_pool *mp, mem_func func, void *cb_data);

// Whether `ptr` is a record of the pool's block (in use or not).
int mp_contains(const mem_pool *mp, const void *ptr);

void *mem_alloc(unsigned size, const char *descr);
void mem_free(void *ptr);
void mem_realloc(void **ptr, unsigned size, const char *descr);
void mem_pool_free(mem_pool *mp);

// Creates a pool of records of type T; cells are pointer-aligned.
template <class T> inline void mp_init_as(mem_pool *mp, unsigned num_records, const char *name)
{
    static_assert(alignof(T) <= alignof(void *), "pool records are only pointer-aligned");
    mem_pool_init(mp, sizeof(T), num_records, name);
}

// Typed forms for callers that know the record type.
template <class T> inline T *mp_alloc_as(mem_pool *mp) { return static_cast<T *>(mp_alloc(mp)); }
template <class T> inline T *mp_first_as(mem_pool *mp) { return static_cast<T *>(mp_first(mp)); }
template <class T> inline T *mp_next_as(T *ptr) { return static_cast<T *>(mp_next(ptr)); }

// The engine's pools, created by setup_memory in this order.
extern mem_pool mp_body, mp_camera, mp_group, mp_shape, mp_sprite, mp_texture,
    mp_tile, mp_timer, mp_gridcell, mp_world, mp_property, mp_collision;
