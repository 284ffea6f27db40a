/*
 * Shapes are allocated from a pool, and each keeps a Property that holds a start definition and,
 * when animated, an end definition. Creating a shape appends it to its body's shape list and
 * inserts it into the world grid under a box that covers both definitions, widened by
 * body_sweep_bb. shape_def works out the current definition from the body's clock and swaps a
 * finished animation for a static end. Any change to the definition must be followed by
 * shape_bb_changed to keep the grid box current. The collision tests place rectangles at the
 * body's position, rounded to whole units.
 */
#include "shape.h"

#include "body.h"
#include "collision.h"
#include "common.h"
#include "mem.h"
#include "property.h"
#include "world.h"

#include <cassert>
#include <cstring>

namespace {

// A Property with only its start definition filled in, as unanimated shapes use.
Property *static_def(ShapeDef def)
{
    Property *p = prop_new();
    p->_.shapedef.start = def;
    return p;
}

// Example: a circle of radius 5 at offset (2,3) gives l -3, r 7, b -2, t 8.
BB def_box(uint8_t shape_type, const ShapeDef &def)
{
    switch (shape_type) {
    case SHAPE_RECTANGLE:
        return def.rect;
    case SHAPE_CIRCLE: {
        // Saturating, so a circle's box is never inverted by a wrap.
        int64_t r = def.circle.radius;
        const vect_i &o = def.circle.offset;
        return {add_sat(o.x, -r), add_sat(o.x, r), add_sat(o.y, -r), add_sat(o.y, r)};
    }
    default:
        fatal_error("Invalid shape type (%i).", shape_type);
    }
}

// Insertion and updates both use this box, so the grid always sees the same extent for a shape.
BB grid_box(Shape *s)
{
    BB bb = shape_local_bb(s);
    body_sweep_bb(s->body, &bb);
    return bb;
}

// The rectangle moved to its body's place in whole world units.
BB world_rect(const ShapeDef &def, vect_f pos)
{
    BB bb = def.rect;
    bb_move_sat(&bb, {round_unit(pos.x), round_unit(pos.y)});
    return bb;
}

// body must be set before grid_box, which reads s->body.
void attach(Shape *s, Body *body)
{
    s->body = body;
    DL_APPEND(body->shapes, s);
    grid_add(&body->world->grid, &s->go, s, grid_box(s));
}

} // namespace

Shape *shape_new(Body *body, Group *group, uint8_t shape_type, ShapeDef def)
{
    Shape *s = mp_alloc_as<Shape>(&mp_shape);
    s->objtype = OBJTYPE_SHAPE;
    s->shape_type = shape_type;
    s->def = static_def(def);
    s->group = group;
    attach(s, body);
    return s;
}

// The definition property is shared through prop_share, not rebuilt; each shape releases its own
// reference in shape_free.
Shape *shape_clone(Body *parent, const Shape *orig)
{
    Shape *s = mp_alloc_as<Shape>(&mp_shape);
    s->objtype = OBJTYPE_SHAPE;
    s->shape_type = orig->shape_type;
    s->def = prop_share(orig->def);
    s->color = orig->color;
    s->flags = orig->flags;
    s->group = orig->group;
    attach(s, parent);
    return s;
}

void shape_free(Shape *s)
{
    // A set prev shows the shape is still linked into a body's list.
    assert(s->body && s->prev);
    assert(s->shape_type == SHAPE_RECTANGLE || s->shape_type == SHAPE_CIRCLE);
    if (s->go.flags & GRIDFLAG_STORED)
        grid_remove(&s->body->world->grid, &s->go);
    DL_DELETE(s->body->shapes, s);
    prop_free(s->def);
    mp_free(&mp_shape, s);
}

// Covering both ends keeps the grid box valid for the whole animation.
BB shape_local_bb(Shape *s)
{
    const Property *p = s->def;
    BB bb = def_box(s->shape_type, p->_.shapedef.start);
    if (p->anim_type != ANIM_NONE)
        bb_union(&bb, def_box(s->shape_type, p->_.shapedef.end));
    return bb;
}

ShapeDef shape_def(Shape *s)
{
    Property *p = s->def;
    anim_at at = prop_at(p, body_clock(s->body), ANIM_ACCEPT_SHAPE);
    switch (at.state) {
    case ANIMAT_RUNNING: {
        assert(s->shape_type == SHAPE_RECTANGLE);
        // Each edge is interpolated as a float between its start and end values, then rounded to
        // whole units.
        const BB &a = p->_.shapedef.start.rect, &b = p->_.shapedef.end.rect;
        auto edge = [&](int from, int to) {
            return round_unit(anim_curve(at, static_cast<float>(from), static_cast<float>(to), p->duration));
        };
        ShapeDef def;
        def.rect = {edge(a.l, b.l), edge(a.r, b.r), edge(a.b, b.b), edge(a.t, b.t)};
        return def;
    }
    case ANIMAT_DONE_END: {
        // Copied before shape_set_def frees the property that holds it; later calls then take the
        // static path.
        ShapeDef end = p->_.shapedef.end;
        shape_set_def(s, end);
        return end;
    }
    default:
        return p->_.shapedef.start;
    }
}

void shape_set_def(Shape *s, ShapeDef def)
{
    prop_free(s->def);
    s->def = static_def(def);
    shape_bb_changed(s);
}

void shape_anim_def(Shape *s, uint8_t type, ShapeDef end, float duration, float start_time)
{
    assert(s->shape_type == SHAPE_RECTANGLE && bb_valid(end.rect));
    // The new animation starts from the current definition, which may be mid-animation, so this is
    // read before the old property is freed.
    ShapeDef start = shape_def(s);
    prop_free(s->def);
    Property *p = prop_new();
    p->anim_type = type;
    p->_.shapedef.start = start;
    p->_.shapedef.end = end;
    // start_time is an offset from the body's present clock.
    p->start_time = body_clock(s->body) + start_time;
    p->duration = duration;
    s->def = p;
    shape_bb_changed(s);
}

void shape_bb_changed(Shape *s)
{
    if (s->go.flags & GRIDFLAG_STORED)
        grid_update(&s->body->world->grid, &s->go, grid_box(s));
}

int shape_vs_bb(Shape *s, BB bb)
{
    ShapeDef def = shape_def(s);
    vect_f pos = body_absolute_pos(s->body);
    if (s->shape_type == SHAPE_CIRCLE)
        fatal_error("not implemented");
    if (s->shape_type != SHAPE_RECTANGLE)
        fatal_error("Invalid shape type (%i).", s->shape_type);
    BB rect = world_rect(def, pos);
    return bb_overlap(&rect, &bb);
}

int shape_vs_shape(Shape *a, Shape *b, BB *resolve)
{
    ShapeDef da = shape_def(a);
    ShapeDef db = shape_def(b);
    vect_f pa = body_absolute_pos(a->body);
    vect_f pb = body_absolute_pos(b->body);
    assert(a->shape_type == SHAPE_RECTANGLE && b->shape_type == SHAPE_RECTANGLE);
    BB ra = world_rect(da, pa);
    BB rb = world_rect(db, pb);
    return bb_intersect_resolve(&ra, &rb, resolve);
}

// Reads the leading int tag of any object, so it only works when objtype is the first member.
int shape_filter(void *ptr)
{
    int tag;
    memcpy(&tag, ptr, sizeof tag);
    return tag == OBJTYPE_SHAPE;
}
