// Bodies, their trees, clocks and positions, and the scheduling and firing of
// their timers.
#include "body.h"

#include "common.h"
#include "event.h"
#include "mem.h"
#include "property.h"
#include "shape.h"
#include "tile.h"
#include "timer.h"
#include "world.h"

#include <cassert>
#include <cmath>

extern "C" {
#include <lua.h>
}

namespace {

// A whole number of units as a 64-bit integer, saturating; NaN (from an
// infinite sweep) gives 0.
int64_t whole_units(double v)
{
    // NaN is the only value unequal to itself. Caught here, it never reaches the comparisons
    // below, which it would fail both times, or the cast, which has no defined result for it.
    if (!(v == v))
        return 0;
    // Both bounds lie just under 2^63, so every value that reaches the cast fits: 1e19 gives
    // INT64_MAX and -1e19 gives INT64_MIN.
    return v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(v);
}

} // namespace

// Pre-order: the node's first child comes first. Failing that, the next sibling of the node or of
// its nearest ancestor below root. Climbing stops at root, so root's own siblings are never
// visited. With root R, children A and B, and C under A, the walk goes R, A, C, B, then null.
Body *body_tree_next(Body *node, const Body *root)
{
    if (node->children)
        return node->children;
    while (node != root) {
        if (node->next)
            return node->next;
        node = node->parent;
    }
    return nullptr;
}

int body_is_static(const Body *b)
{
    // Only the static body embedded in the body's own world counts, and a body with no world is
    // never static.
    return b->world && b == &b->world->static_body;
}

void body_init(Body *b, Body *parent, World *world, vect_f pos, unsigned flags)
{
    // The body must not already hang in a tree, and a parent must share its world; the body joins
    // the parent as its last child.
    assert(b && world && !b->parent);
    assert(!parent || parent->world == world);
    b->objtype = OBJTYPE_BODY;
    b->flags = flags;
    b->world = world;
    b->pos = prop_static_vectf(pos);
    b->prevstep_pos = pos;
    if (parent) {
        b->parent = parent;
        DL_APPEND(parent->children, b);
    }
}

Body *body_new(Body *parent, vect_f pos, unsigned flags)
{
    assert(parent);
    Body *b = mp_alloc_as<Body>(&mp_body);
    body_init(b, parent, parent->world, pos, flags);
    return b;
}

// The clone takes the parent, motion, step count and callbacks, plus clones of the tiles and
// shapes. It gets no children and no timers, and joins the same parent as its last child.
Body *body_clone(const Body *orig)
{
    Body *b = mp_alloc_as<Body>(&mp_body);
    b->objtype = OBJTYPE_BODY;
    b->world = orig->world;
    b->pos = prop_share(orig->pos);
    b->vel = orig->vel;
    b->acc = orig->acc;
    b->prevstep_pos = orig->prevstep_pos;
    b->flags = orig->flags;
    b->step = orig->step;
    b->step_func = orig->step_func;
    b->step_cb_data = orig->step_cb_data;
    b->afterstep_func = orig->afterstep_func;
    b->afterstep_cb_data = orig->afterstep_cb_data;
    // The parent comes first so that cloned shapes get their grid boxes from
    // the clone's real place in the tree.
    b->parent = orig->parent;
    for (Tile *t = orig->tiles; t; t = t->next)
        tile_clone(b, t);
    for (Shape *s = orig->shapes; s; s = s->next)
        shape_clone(b, s);
    if (b->parent)
        DL_APPEND(b->parent->children, b);
    return b;
}

namespace {

// Frees what hangs on `b` itself (it has no children by now).
void release_attachments(Body *b)
{
    // Each loop ends only as the free call takes the head off its list.
    while (b->tiles)
        tile_free(b->tiles);
    while (b->shapes)
        shape_free(b->shapes);
    while (b->timer_list) {
        Timer *t = b->timer_list;
        DL_DELETE(b->timer_list, t);
        timer_free(t, 1);
    }
    prop_free(b->pos);
    b->pos = nullptr;
}

} // namespace

// The record of b itself stays with the caller: body_free returns it to the pool, while a camera's
// root body lives inside the camera. With child c and grandchild d, this frees d, then c, then b's
// own attachments.
void body_destroy(Body *b)
{
    if (b->parent)
        DL_DELETE(b->parent->children, b);

    // Free the subtree leaves first: the same order as destroying each first
    // child recursively, without recursion.
    while (b->children) {
        Body *leaf = b->children;
        while (leaf->children)
            leaf = leaf->children;
        DL_DELETE(leaf->parent->children, leaf);
        release_attachments(leaf);
        mp_free(&mp_body, leaf);
    }
    release_attachments(b);
}

void body_free(Body *body)
{
    assert(!body_is_static(body));
    assert(mp_contains(&mp_body, body)); // camera roots go with their camera
    body_destroy(body);
    mp_free(&mp_body, body);
}

// Step 120 with step_sec 1/60 gives a clock of 2 seconds.
float body_clock(const Body *b)
{
    return static_cast<float>(b->step) * b->world->step_sec;
}

vect_f body_pos(Body *b)
{
    Property *p = b->pos;
    anim_at at = prop_at(p, body_clock(b), ANIM_ACCEPT_BODY);
    // A finished animation is replaced by a static end position, so later calls take the default
    // branch; any other state gives the start.
    switch (at.state) {
    case ANIMAT_RUNNING:
        return {anim_curve(at, p->_.vectf.start.x, p->_.vectf.end.x, p->duration),
                anim_curve(at, p->_.vectf.start.y, p->_.vectf.end.y, p->duration)};
    case ANIMAT_DONE_END: {
        vect_f end = p->_.vectf.end;
        body_set_pos(b, end);
        return end;
    }
    default:
        return p->_.vectf.start;
    }
}

vect_f body_absolute_pos(Body *b)
{
    vect_f pos = body_pos(b);
    for (Body *up = b->parent; up; up = up->parent) {
        vect_f p = body_pos(up);
        pos.x += p.x;
        pos.y += p.y;
    }
    return pos;
}

void body_set_pos(Body *b, vect_f pos)
{
    assert(!body_is_static(b));
    prop_free(b->pos);
    b->pos = prop_static_vectf(pos);
    // Every shape in the subtree then updates to the new place.
    body_bb_changed(b);
}

void body_anim_pos(Body *b, uint8_t type, vect_f end, float duration, float start_time)
{
    assert(!body_is_static(b));
    // The start is read before the old property is freed, so a new animation begins where a
    // running one now is; start_time counts from the current body clock.
    vect_f start = body_pos(b);
    prop_free(b->pos);
    Property *p = prop_new();
    p->anim_type = type;
    p->_.vectf.start = start;
    p->_.vectf.end = end;
    p->start_time = body_clock(b) + start_time;
    p->duration = duration;
    b->pos = p;
    body_bb_changed(b);
}

void body_bb_changed(Body *b)
{
    // Walks every shape on b and on each body below it, without recursion, with b as the walk's
    // root.
    for (Body *node = b; node; node = body_tree_next(node, b)) {
        for (Shape *s = node->shapes; s; s = s->next)
            shape_bb_changed(s);
    }
}

void body_sweep_bb(Body *b, BB *bb)
{
    // Script positions can lie anywhere in the float range: edges saturate at
    // the int range, so the box stays valid and a far body meets the grid's
    // area check instead of wrapping around into it.
    for (Body *x = b; x; x = x->parent) {
        const Property *p = x->pos;
        vect_f start = p->_.vectf.start;
        bb_move_sat(bb, {round_unit(start.x), round_unit(start.y)});
        if (p->anim_type == ANIM_NONE)
            continue;
        // An animated body also widens the box towards its end so the box covers the whole path. A
        // move of 2.3 adds 3 to r and a move of -2.3 adds -3 to l; a move of 0 leaves the box as
        // it is.
        vect_f m = vect_f_sub(p->_.vectf.end, start);
        if (m.x > 0)
            bb->r = add_sat(bb->r, whole_units(ceil(static_cast<double>(m.x))));
        else
            bb->l = add_sat(bb->l, whole_units(floor(static_cast<double>(m.x))));
        if (m.y > 0)
            bb->t = add_sat(bb->t, whole_units(ceil(static_cast<double>(m.y))));
        else
            bb->b = add_sat(bb->b, whole_units(floor(static_cast<double>(m.y))));
    }
}

void body_pause(Body *b)
{
    b->flags |= BODY_PAUSED;
}

void body_resume(Body *b)
{
    b->flags &= ~static_cast<unsigned>(BODY_PAUSED);
}

namespace {

void call_step(lua_State *L, intptr_t func, intptr_t data, bool native, void *script_ptr)
{
    // A native callback gets script_ptr directly, and a Lua one gets it as its single argument and
    // returns nothing.
    if (native) {
        reinterpret_cast<StepFunction>(func)(L, script_ptr, data);
        return;
    }
    callfunc_push(L, func, data, 0);
    lua_pushlightuserdata(L, script_ptr);
    callfunc_call(L, 1, 0);
}

} // namespace

void body_step(Body *body, lua_State *L, void *script_ptr)
{
    // The caller must skip paused bodies. The step advances before the callback, so the callback
    // already sees the new clock.
    assert(!(body->flags & BODY_PAUSED));
    body->step++;
    if (body->step_func)
        call_step(L, body->step_func, body->step_cb_data, body->flags & BODY_STEP_C, script_ptr);
}

void body_afterstep(Body *body, lua_State *L, void *script_ptr)
{
    assert(!(body->flags & BODY_PAUSED));
    if (body->afterstep_func)
        call_step(L, body->afterstep_func, body->afterstep_cb_data, body->flags & BODY_AFTERSTEP_C,
                  script_ptr);
}

// --- timers ---------------------------------------------------------------------

namespace {

constexpr unsigned max_due_timers = 50;

unsigned due_step(const Body *b, float when)
{
    // Step 100, with when 0.5 and step_sec 1/60, gives 130.
    float due = static_cast<float>(b->step) + when / b->world->step_sec;
    // Catches NaN and any value from 2^32 up, infinity included: NaN falls due at the current
    // step, the rest at UINT32_MAX.
    if (!(due < 4294967296.0f))
        return due != due ? b->step : UINT32_MAX;
    long long rounded = llroundf(due);
    // Above 2^24 steps single precision can round before the current step;
    // such a timer is due at once instead.
    if (rounded < static_cast<long long>(b->step))
        return b->step;
    return static_cast<unsigned>(rounded);
}

} // namespace

Timer *body_add_timer(Body *b, void *owner, float when, int type, intptr_t func, intptr_t data)
{
    unsigned s = due_step(b, when);
    Timer *timer = timer_new(owner, b->step, s, type, func, data);
    Timer *head = b->timer_list;
    // The list stays sorted by due step, so body_run_timers can stop at the first timer not yet
    // due. head->prev is the tail, so both ends are checked before any walk.
    if (!head || head->scheduled >= s) {
        DL_PREPEND(b->timer_list, timer);
    } else if (head->prev->scheduled <= s) {
        DL_APPEND(b->timer_list, timer);
    } else {
        Timer *at = head->next;
        // The walk ends because the tail is later than s; the timer goes before the first one due
        // at s or later.
        while (at->scheduled < s)
            at = at->next;
        DL_PREPEND_ELEM(b->timer_list, at, timer);
    }
    return timer;
}

void body_cancel_timer(Body *body, Timer *timer)
{
    assert(timer->prev); // linked: in these lists every member has a prev
    DL_DELETE(body->timer_list, timer);
    timer_free(timer, 1);
}

void body_run_timers(Body *body, lua_State *L)
{
    assert(!(body->flags & BODY_PAUSED));
    unsigned now = body->step;

    struct due_t {
        Timer *timer;
        unsigned id;
    } due[max_due_timers];
    unsigned n = 0;
    // Due timers are noted before any fires, because callbacks may add or cancel timers while the
    // list is walked. A timer added by a callback fires on the next call at the earliest.
    for (Timer *t = body->timer_list; t && t->scheduled <= now; t = t->next) {
        if (n == max_due_timers) {
            // The rest stay due and fire in the next steps.
            static bool warned;
            if (!warned) {
                warned = true;
                log_warn("More than %u timers of one body fell due in one step; the rest fire in "
                         "later steps.", max_due_timers);
            }
            break;
        }
        due[n++] = {t, t->timer_id};
    }

    for (unsigned i = 0; i < n; i++) {
        Timer *t = due[i].timer;
        // Released by an earlier callback (and perhaps handed out again).
        if (t->objtype == 0 || t->timer_id != due[i].id)
            continue;
        // The fields are copied before timer_free hands the record back to its pool. The timer is
        // unlinked before its callback runs, so the callback may add timers to this same body.
        int type = t->objtype;
        void *owner = t->owner;
        intptr_t func = t->func;
        intptr_t data = t->data;
        DL_DELETE(body->timer_list, t);
        timer_free(t, 0);
        if (type == OBJTYPE_TIMER_C) {
            reinterpret_cast<TimerFunction>(func)(owner, data);
        } else {
            assert(type == OBJTYPE_TIMER_LUA);
            callfunc_push(L, func, data, 1);
            lua_pushlightuserdata(L, owner);
            callfunc_call(L, 1, 0);
        }
    }
}
