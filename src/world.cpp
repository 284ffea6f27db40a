// Worlds and the world step, with the collision pass of each step.
#include "world.h"

#include "camera.h"
#include "common.h"
#include "config.h"
#include "event.h"
#include "mem.h"
#include "shape.h"
#include "util_lua.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <lua.h>
}

// Set by world_step to arrays on its own stack, so these point at valid storage only while a step
// runs; the counts say how many entries are filled.
Body **g_active_bodies;
Shape **g_active_shapes;
unsigned g_num_active_bodies;
unsigned g_num_active_shapes;

// A null pointer, another object type, a zero step length or a killed world all give 0.
int world_is_live(const World *world)
{
    return world && world->objtype == OBJTYPE_WORLD && world->step_ms > 0 && !world->killme;
}

World *world_new(const char *name, unsigned step_ms, BB grid_area, unsigned cell_size,
                 unsigned trace_skip)
{
    // The script face checks these first; native callers get a clear stop.
    if (!name || strlen(name) >= WORLD_NAME_SIZE)
        fatal_error("World name must have fewer than %u characters.", WORLD_NAME_SIZE);
    // For example, 16 gives a step_sec of 0.016 below.
    if (step_ms < 1 || step_ms > 999)
        fatal_error("World step length must be 1 to 999 ms, not %u.", step_ms);
    // The upper bound exists because grid_init takes the cell size as an int.
    if (cell_size < 1 || cell_size > INT32_MAX)
        fatal_error("World grid cell size must be positive, not %u.", cell_size);

    log_msg("Create world '%s'", name);
    World *w = mp_alloc_as<World>(&mp_world);
    w->objtype = OBJTYPE_WORLD;
    w->next_group_id = 1;
    strcpy(w->name, name);
    w->step_ms = step_ms;
    w->step_sec = static_cast<float>(step_ms) / 1000.0f;
    w->trace_skip = trace_skip;
    // The first step is due at the current game time.
    w->next_step_time = game_time;
    grid_init(&w->grid, grid_area, static_cast<int>(cell_size));
    // The static body is the root of the world's body tree at (0, 0), with no parent.
    body_init(&w->static_body, nullptr, w, {0, 0}, 0);
    return w;
}

// Empties the world but keeps its record: killme marks it for world_free, which asserts that flag,
// so kill must come before free.
void world_kill(World *world)
{
    if (config.grid_info)
        grid_info(&world->grid, world->name);
    body_destroy(&world->static_body);

    Camera *cam, *tmp;
    // The _SAFE walk holds the next camera before the current one is unlinked and freed.
    DL_FOREACH_SAFE(cam_list, cam, tmp) {
        if (cam->body.world == world) {
            DL_DELETE(cam_list, cam);
            cam_free(cam);
        }
    }

    // A clone of a root body belongs to no tree but still to this world (its
    // shapes are in the grid): it goes with the world too.
    for (Body *b = mp_first_as<Body>(&mp_body), *next; b; b = next) {
        next = mp_next_as(b);
        if (b->world == world && !b->parent && b->objtype == OBJTYPE_BODY) {
            // Freeing it may free its descendants, which may include `next`:
            // restart the walk then.
            body_free(b);
            // The restart revisits bodies already passed; those of this world are gone by then, so
            // each pass frees one more root and the walk ends.
            next = mp_first_as<Body>(&mp_body);
        }
    }

    Group *group, *gtmp;
    HASH_ITER(hh, world->groups, group, gtmp) {
        HASH_DEL(world->groups, group);
        mp_free(&mp_group, group);
    }
    world->next_group_id = 1;
    // With the groups freed, no handler may still point between their indexes.
    memset(world->handler_map, 0, sizeof world->handler_map);

    Collision *c, *ctmp;
    HASH_ITER(hh, world->collisions, c, ctmp) {
        HASH_DEL(world->collisions, c);
        mp_free(&mp_collision, c);
    }

    grid_destroy(&world->grid);
    // Set last; resolve_collisions tests it after each handler to notice that a handler killed the
    // world mid-pass.
    world->killme = 1;
}

void world_free(World *world)
{
    log_msg("Destroy world '%s' (%p).", world->name, static_cast<void *>(world));
    assert(world->killme);
    mp_free(&mp_world, world);
}

// --- the world step -------------------------------------------------------------

namespace {

bool paused(const Body *b)
{
    return b->flags & BODY_PAUSED;
}

// Only shapes whose group has handlers are listed, since only they start a collision search.
void add_shapes(const World *world, Body *b)
{
    for (Shape *s = b->shapes; s; s = s->next) {
        if (!s->group->num_handlers)
            continue;
        if (g_num_active_shapes == MAX_ACTIVE_SHAPES)
            fatal_error("World '%s': more than %u active shapes in one step.", world->name,
                        MAX_ACTIVE_SHAPES);
        g_active_shapes[g_num_active_shapes++] = s;
    }
}

// Pre-order walk below `root`: unpaused bodies are listed; a paused body's
// shapes are left out but its unpaused descendants and theirs are in.
void dumb_add_all(const World *world, Body *root)
{
    if (!paused(root))
        add_shapes(world, root);
    // body_tree_next stays below root, so a skipped paused node still lets the walk reach its
    // children.
    for (Body *node = body_tree_next(root, root); node; node = body_tree_next(node, root)) {
        if (paused(node))
            continue;
        if (g_num_active_bodies == MAX_ACTIVE_BODIES)
            fatal_error("World '%s': more than %u active bodies in one step.", world->name,
                        MAX_ACTIVE_BODIES);
        // The root itself is not listed: the static body and camera bodies are stepped by their
        // own cases in for_each_stepped.
        g_active_bodies[g_num_active_bodies++] = node;
        add_shapes(world, node);
    }
}

bool camera_steps(const Camera *cam, const World *world)
{
    return cam->body.world == world && !cam->disabled && !paused(&cam->body);
}

// One of the step's three walks: the root, the listed bodies, the cameras.
template <class F> void for_each_stepped(World *world, F visit)
{
    // The second argument is the object that owns the body: the body itself, or for a camera the
    // camera.
    if (!paused(&world->static_body))
        visit(&world->static_body, static_cast<void *>(&world->static_body));
    for (unsigned i = 0; i < g_num_active_bodies; i++) {
        Body *b = g_active_bodies[i];
        // Destroyed (null world) or paused by an earlier callback.
        if (b->world == world && !paused(b))
            visit(b, static_cast<void *>(b));
    }
    for (Camera *cam = cam_list; cam; cam = cam->next) {
        if (camera_steps(cam, world))
            visit(&cam->body, static_cast<void *>(cam));
    }
}

void unset_intersect_flag(Body *root)
{
    // Clears the flag on every shape in the static body's tree, so resolve_collisions sets it
    // afresh for this step.
    for (Body *node = root; node; node = body_tree_next(node, root)) {
        for (Shape *s = node->shapes; s; s = s->next)
            s->flags &= ~static_cast<unsigned>(SHAPE_INTERSECT);
    }
}

// --- collisions ---

// An edge of the search box, kept in the int range.
int widen(int edge, int64_t by)
{
    // Summed in 64 bits, so INT32_MAX + 5 clamps to INT32_MAX instead of overflowing.
    int64_t v = edge + by;
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}

bool still_in(const Shape *s, const World *world, const Group *group)
{
    // A handler earlier in the pass may have freed, moved or regrouped a shape; the candidate then
    // no longer holds.
    return s->body && s->body->world == world && s->group == group;
}

void add_potential_collisions(Shape *s, Collision *collision_array, unsigned max_collisions,
                              unsigned *num_collisions)
{
    World *world = s->body->world;
    const int64_t d = config.collision_dist;
    const BB &a = s->go.area;
    // The shape's area grows by collision_dist on every side; BB fields are left, right, bottom,
    // top.
    BB box = {widen(a.l, -d), widen(a.r, d), widen(a.b, -d), widen(a.t, d)};
    if (!bb_valid(box))
        return; // a negative distance can shrink a box to nothing
    void *found[MAX_CANDIDATES];
    unsigned n = grid_lookup(&world->grid, box, found, MAX_CANDIDATES, shape_filter);
    for (unsigned i = 0; i < n; i++) {
        Shape *o = static_cast<Shape *>(found[i]);
        assert(o->group);
        assert(s->group->index <= MAX_GROUPS && o->group->index <= MAX_GROUPS);
        if (o->body == s->body)
            continue;
        // The map is indexed [A's group][B's group], so the pair is ordered; the reverse pair is
        // listed only from the other shape's own search.
        const Handler &h = world->handler_map[s->group->index][o->group->index];
        if (!h.func)
            continue;
        // At the cap no more candidates are collected; the warning appears once per process.
        if (*num_collisions == max_collisions) {
            static bool warned;
            if (!warned) {
                warned = true;
                log_warn("More than %u collision candidates in one step; the rest are not tested.",
                         max_collisions);
            }
            return;
        }
        // Only these fields of a candidate are read; a record copies them.
        Collision &c = collision_array[(*num_collisions)++];
        c.shape_A = s;
        c.shape_B = o;
        c.handler = h;
        c.group_A = s->group;
        c.group_B = o->group;
    }
}

int collision_priority_cmp(const void *a, const void *b)
{
    const Collision *x = static_cast<const Collision *>(a);
    const Collision *y = static_cast<const Collision *>(b);
    // Higher priority first, then descending shape_A address, then descending shape_B, so only the
    // same pair compares equal.
    if (x->handler.priority != y->handler.priority)
        return x->handler.priority > y->handler.priority ? -1 : 1;
    uintptr_t xa = reinterpret_cast<uintptr_t>(x->shape_A), ya = reinterpret_cast<uintptr_t>(y->shape_A);
    if (xa != ya)
        return xa > ya ? -1 : 1;
    uintptr_t xb = reinterpret_cast<uintptr_t>(x->shape_B), yb = reinterpret_cast<uintptr_t>(y->shape_B);
    return xb > yb ? -1 : xb < yb ? 1 : 0;
}

int invoke_collision_handler(const Handler *handler, Shape *A, Shape *B, int new_contact, BB *resolve,
                             lua_State *L)
{
    // A C handler is called directly; a Lua one gets A, B and resolve (nil where absent) and
    // new_contact, with one result. Either result is the ignore flag.
    if (handler->type == HANDLER_C)
        return reinterpret_cast<CollisionFunc>(handler->func)(A, B, new_contact, resolve, handler->data);
    assert(handler->type == HANDLER_LUA);
    callfunc_push(L, handler->func, handler->data, 0);
    if (A)
        lua_pushlightuserdata(L, A);
    else
        lua_pushnil(L);
    if (B)
        lua_pushlightuserdata(L, B);
    else
        lua_pushnil(L);
    if (resolve)
        L_push_BB(L, *resolve);
    else
        lua_pushnil(L);
    lua_pushboolean(L, new_contact);
    return callfunc_call(L, 4, 1);
}

void resolve_collisions(World *world, Shape **active_shapes, unsigned num_shapes, lua_State *L)
{
    // The hash key is the key_len bytes starting at shape_A, which covers both shapes only if they
    // are adjacent.
    static_assert(offsetof(Collision, shape_B) == offsetof(Collision, shape_A) + sizeof(Shape *),
                  "the two shapes form one key");
    constexpr unsigned key_len = 2 * sizeof(Shape *);

    Collision candidates[MAX_CANDIDATES];
    unsigned n = 0;
    for (unsigned i = 0; i < num_shapes; i++) {
        Shape *s = active_shapes[i];
        if (s->body && s->body->world == world)
            add_potential_collisions(s, candidates, MAX_CANDIDATES, &n);
    }
    // The order is total, so any sort gives the same sequence; sorting
    // pointers in place spares qsort's copies of whole records and its
    // temporary buffer, allocated at every step.
    Collision *order[MAX_CANDIDATES];
    for (unsigned i = 0; i < n; i++)
        order[i] = &candidates[i];
    std::sort(order, order + n,
              [](const Collision *x, const Collision *y) { return collision_priority_cmp(x, y) < 0; });

    // Candidates are handled in sorted order, so higher-priority handlers run first and can remove
    // shapes before later ones.
    for (unsigned i = 0; i < n && !world->killme; i++) {
        Collision &c = *order[i];
        Shape *A = c.shape_A, *B = c.shape_B;
        if (!still_in(A, world, c.group_A) || !still_in(B, world, c.group_B))
            continue;
        BB resolve;
        if (!shape_vs_shape(B, A, &resolve))
            continue;
        A->flags |= SHAPE_INTERSECT;
        B->flags |= SHAPE_INTERSECT;

        Collision *rec;
        // The table persists across steps; no record means the contact begins this step.
        HASH_FIND(hh, world->collisions, &c.shape_A, key_len, rec);
        int new_contact = !rec;
        if (!rec) {
            rec = mp_alloc_as<Collision>(&mp_collision);
            rec->shape_A = A;
            rec->shape_B = B;
            rec->handler = c.handler;
            rec->group_A = c.group_A;
            rec->group_B = c.group_B;
            HASH_ADD(hh, world->collisions, shape_A, key_len, rec);
        }
        rec->active = 1;
        // A handler runs on a new contact, or every step if update is set. A nonzero return
        // silences the pair until the contact ends and its record is freed.
        if (!rec->ignore && (new_contact || c.handler.update)) {
            int ignore = invoke_collision_handler(&c.handler, A, B, new_contact, &resolve, L);
            // A handler that destroyed this world released the record too.
            if (!world->killme)
                rec->ignore = ignore;
        }
    }

    Collision *rec, *tmp;
    // Records touched this step only have active cleared for the next. Untouched ones mean the
    // contact ended: the handler gets new_contact 0, no resolve box and null for any shape that
    // has left, then the record is freed.
    HASH_ITER(hh, world->collisions, rec, tmp) {
        if (rec->active) {
            rec->active = 0;
            continue;
        }
        Shape *A = still_in(rec->shape_A, world, rec->group_A) ? rec->shape_A : nullptr;
        Shape *B = still_in(rec->shape_B, world, rec->group_B) ? rec->shape_B : nullptr;
        if (!rec->ignore) {
            Handler handler = rec->handler;
            invoke_collision_handler(&handler, A, B, 0, nullptr, L);
            if (world->killme)
                return; // every record is gone with the world
        }
        HASH_DEL(world->collisions, rec);
        mp_free(&mp_collision, rec);
    }
}

} // namespace

// Order of a step: list the active bodies, save positions, step, run timers, clear intersect
// flags, resolve collisions, then afterstep. A paused world does nothing.
void world_step(World *world, lua_State *L)
{
    assert(world && !world->killme);
    if (world->paused)
        return;

    // Both lists live on this stack frame; the globals point at them only for this call.
    Body *bodies[MAX_ACTIVE_BODIES];
    Shape *shapes[MAX_ACTIVE_SHAPES];
    g_active_bodies = bodies;
    g_active_shapes = shapes;
    g_num_active_bodies = 0;
    g_num_active_shapes = 0;

    // The lists are built once, before any callback, so bodies created during the step are not
    // stepped. Destroyed ones are skipped by the world check in for_each_stepped.
    dumb_add_all(world, &world->static_body);
    for (Camera *cam = cam_list; cam; cam = cam->next) {
        if (cam->body.world == world)
            dumb_add_all(world, &cam->body);
    }
    unsigned num_bodies = g_num_active_bodies, num_shapes = g_num_active_shapes;

    // Save positions.
    for (unsigned i = 0; i < num_bodies; i++)
        bodies[i]->prevstep_pos = body_pos(bodies[i]);
    // Camera bodies are not in the list, so their positions are saved here; a paused camera still
    // saves, and a disabled one does not.
    for (Camera *cam = cam_list; cam; cam = cam->next) {
        if (cam->body.world == world && !cam->disabled)
            cam->body.prevstep_pos = body_pos(&cam->body);
    }

    // Each pass covers every stepped body, so all bodies move before any timer runs and all timers
    // run before collisions.
    for_each_stepped(world, [L](Body *b, void *obj) { body_step(b, L, obj); });
    for_each_stepped(world, [L](Body *b, void *) { body_run_timers(b, L); });
    unset_intersect_flag(&world->static_body);
    // Collisions see the positions after this step's moves and timers.
    resolve_collisions(world, shapes, num_shapes, L);
    for_each_stepped(world, [L](Body *b, void *obj) { body_afterstep(b, L, obj); });
}
