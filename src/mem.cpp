/*
 * Hands out fixed-size records from pools, and wraps malloc and realloc so that a failure ends the
 * program instead of returning null. Each pool's block is split into cells, each a cell_t header
 * followed by the record, and every cell is on one of two doubly linked lists. mp_alloc moves the
 * head of the free list to the front of the in-use list. mp_free zeroes the record and appends it
 * to the free list's tail. mp_first and mp_next walk the in-use records, newest first.
 */
#include "mem.h"
#include "common.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Header in front of each record, linking its cell into either the free list or the in-use list.
struct cell_t {
    cell_t *prev;
    cell_t *next;
};
static_assert(sizeof(cell_t) == 2 * sizeof(void *));

// Only valid for pointers that record_of produced, that is, the records mp_alloc returns.
cell_t *cell_of(void *record)
{
    return reinterpret_cast<cell_t *>(static_cast<char *>(record) - sizeof(cell_t));
}

void *record_of(cell_t *cell)
{
    return reinterpret_cast<char *>(cell) + sizeof(cell_t);
}

} // namespace

void *mem_alloc(unsigned size, const char *descr)
{
    assert(size > 0 && descr);
    void *ptr = malloc(size);
    if (!ptr)
        fatal_error("[MEM] Could not allocate %u bytes for `%s`.", size, descr);
    return ptr;
}

void mem_free(void *ptr)
{
    free(ptr);
}

// A null *ptr gets a fresh allocation; *ptr is only replaced once realloc succeeds.
void mem_realloc(void **ptr, unsigned size, const char *descr)
{
    assert(ptr && descr);
    if (!*ptr) {
        *ptr = mem_alloc(size, descr);
        return;
    }
    void *grown = realloc(*ptr, size);
    if (!grown)
        fatal_error("[MEM] Could not reallocate `%s` to %u bytes.", descr, size);
    *ptr = grown;
}

// Example on 64-bit: record_size 12 is padded to 16, giving cell_size 32, with the record at
// offset 16 of each cell.
void mem_pool_init(mem_pool *mp, unsigned record_size, unsigned num_records, const char *name)
{
    assert(mp && name && *name && strlen(name) < 32);
    if (record_size == 0 || num_records == 0)
        fatal_error("Invalid `%s` memory pool init data (record_size:%d records:%d).",
                    name, static_cast<int>(record_size), static_cast<int>(num_records));

    memset(mp, 0, sizeof *mp);
    // Truncated to 31 characters when the count and name together are longer.
    snprintf(mp->name, sizeof mp->name, "%i %s", static_cast<int>(num_records), name);
    // Cells stay pointer-aligned whatever the record size (records need no more).
    unsigned padded = (record_size + alignof(cell_t) - 1) / alignof(cell_t) * alignof(cell_t);
    mp->cell_size = padded + static_cast<unsigned>(sizeof(cell_t));
    mp->num_cells = num_records;

    // The block size must fit the allocator's 32-bit size argument.
    uint64_t block_size = static_cast<uint64_t>(num_records) * mp->cell_size;
    // padded < record_size catches the rounding wrapping past UINT_MAX for huge record sizes.
    if (padded < record_size || block_size > UINT32_MAX || block_size > SIZE_MAX)
        fatal_error("[MEM] Pool `%s` is too large (%u records of %u bytes).", mp->name,
                    num_records, record_size);
    mp->block = mem_alloc(static_cast<unsigned>(block_size), mp->name);
    memset(mp->block, 0, static_cast<size_t>(block_size));

    char *base = static_cast<char *>(mp->block);
    // Links the cells in address order, so the first allocations come from the start of the block.
    for (unsigned i = 0; i < num_records; i++) {
        cell_t *cell = reinterpret_cast<cell_t *>(base + static_cast<size_t>(i) * mp->cell_size);
        cell->prev = i > 0 ? reinterpret_cast<cell_t *>(base + static_cast<size_t>(i - 1) * mp->cell_size)
                           : nullptr;
        cell->next = i + 1 < num_records
                         ? reinterpret_cast<cell_t *>(base + static_cast<size_t>(i + 1) * mp->cell_size)
                         : nullptr;
    }
    mp->free_cells = base;
    mp->free_cells_last = base + static_cast<size_t>(num_records - 1) * mp->cell_size;
    mp->inuse_cells = nullptr;
}

void *mp_alloc(mem_pool *mp)
{
    assert(mp);
    cell_t *cell = static_cast<cell_t *>(mp->free_cells);
    if (!cell)
        fatal_error("[MEM] Pool `%s` out of memory. Please increase pool size in config.lua file.",
                    mp->name);

    // The free head never has a prev; a rest of null means this was the last free cell, which
    // empties the list.
    assert(!cell->prev);
    cell_t *rest = cell->next;
    mp->free_cells = rest;
    if (rest)
        rest->prev = nullptr;
    else {
        assert(mp->free_cells_last == cell);
        mp->free_cells_last = nullptr;
    }

    cell_t *head = static_cast<cell_t *>(mp->inuse_cells);
    // Pushed to the front, so mp_first always returns the most recently allocated record.
    cell->prev = nullptr;
    cell->next = head;
    if (head)
        head->prev = cell;
    mp->inuse_cells = cell;
    return record_of(cell);
}

void mp_free(mem_pool *mp, void *ptr)
{
    assert(mp && ptr);
    // Clears the whole padded record but not the header, whose links are rewritten below.
    memset(ptr, 0, mp->cell_size - sizeof(cell_t));

    cell_t *cell = cell_of(ptr);
    // A cell without a prev is the in-use head, so the head moves to its next.
    if (cell->prev)
        cell->prev->next = cell->next;
    else
        mp->inuse_cells = cell->next;
    if (cell->next)
        cell->next->prev = cell->prev;

    // Appended at the tail, so a released cell is handed out again only after every cell freed
    // before it.
    cell_t *tail = static_cast<cell_t *>(mp->free_cells_last);
    cell->prev = tail;
    cell->next = nullptr;
    if (tail) {
        assert(!tail->next);
        tail->next = cell;
    } else {
        assert(!mp->free_cells);
        mp->free_cells = cell;
    }
    mp->free_cells_last = cell;
}

void mp_free_all(mem_pool *mp)
{
    assert(mp);
    // Each mp_free unlinks the current head, so the loop ends once the in-use list is empty.
    while (mp->inuse_cells)
        mp_free(mp, record_of(static_cast<cell_t *>(mp->inuse_cells)));
}

void *mp_first(mem_pool *mp)
{
    assert(mp);
    return mp->inuse_cells ? record_of(static_cast<cell_t *>(mp->inuse_cells)) : nullptr;
}

void *mp_next(void *ptr)
{
    assert(ptr);
    cell_t *next = cell_of(ptr)->next;
    return next ? record_of(next) : nullptr;
}

// A callback that frees its record ends the walk, because mp_free sets that cell's next to null or
// to a free cell.
void mp_foreach(mem_pool *mp, mem_func func, void *cb_data)
{
    assert(mp && func);
    for (void *rec = mp_first(mp); rec; rec = mp_next(rec))
        func(rec, cb_data);
}

// Example with cell_size 32 and a 16-byte header: only offsets 16, 48, 80 and so on match. The
// lower-bound test also keeps p - base from going negative.
int mp_contains(const mem_pool *mp, const void *ptr)
{
    const char *base = static_cast<const char *>(mp->block);
    const char *p = static_cast<const char *>(ptr);
    if (!base || p < base + sizeof(cell_t))
        return 0;
    size_t offset = static_cast<size_t>(p - base);
    return offset < static_cast<size_t>(mp->num_cells) * mp->cell_size &&
           offset % mp->cell_size == sizeof(cell_t);
}

// Frees mp itself as well, so mp must come from the heap.
void mem_pool_free(mem_pool *mp)
{
    assert(mp);
    mem_free(mp->block);
    mem_free(mp);
}
