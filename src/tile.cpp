/*
 * Keeps each tile's position, size, frame, color and angle as properties that are either static or
 * animated against its body's clock. Getters evaluate an animation at the clock's current time
 * and, once it has finished, replace it with a static property holding the final value, so reading
 * a tile can change it. Animators first read the current value through the matching getter and
 * animate from there. Setters store no property at all for frame 0, opaque white and no rotation.
 * Tiles sit on their body's list and are counted in total_tile_count.
 */
#include "tile.h"

#include "body.h"
#include "common.h"
#include "mem.h"
#include "property.h"

#include <cassert>
#include <cmath>
#include <initializer_list>

int total_tile_count;

namespace {

// Frees the property already in the slot, if any, before storing the new one, which may be null;
// every setter and animator goes through here.
void replace(Property **slot, Property *p)
{
    if (*slot)
        prop_free(*slot);
    *slot = p;
}

// The start time is absolute on the body's clock: a start_time of 0.5 with the clock at 10 starts
// the animation at 10.5.
Property *animation(uint8_t type, const Tile *t, float duration, float start_time)
{
    Property *p = prop_new();
    p->anim_type = type;
    p->start_time = body_clock(t->body) + start_time;
    p->duration = duration;
    return p;
}

vect_f vabs(vect_f v)
{
    return {fabsf(v.x), fabsf(v.y)};
}

} // namespace

Tile *tile_new(Body *body, vect_f pos, vect_f size, float depth, int grid_store)
{
    (void)grid_store; // tiles are never placed in the grid
    assert(body);
    Tile *t = mp_alloc_as<Tile>(&mp_tile);
    total_tile_count++;
    t->objtype = OBJTYPE_TILE;
    t->body = body;
    t->depth = depth;
    t->pos = prop_static_vectf(pos);
    t->size = prop_static_vectf(size);
    DL_APPEND(body->tiles, t);
    return t;
}

// The clone takes the original's sprite list pointer and passes each of its non-null properties
// through prop_share; depth and flags are copied.
Tile *tile_clone(Body *parent, const Tile *orig)
{
    Tile *t = mp_alloc_as<Tile>(&mp_tile);
    total_tile_count++;
    t->objtype = OBJTYPE_TILE;
    t->body = parent;
    t->sprite_list = orig->sprite_list;
    t->pos = prop_share(orig->pos);
    t->size = prop_share(orig->size);
    t->frame = orig->frame ? prop_share(orig->frame) : nullptr;
    t->color = orig->color ? prop_share(orig->color) : nullptr;
    t->angle = orig->angle ? prop_share(orig->angle) : nullptr;
    t->depth = orig->depth;
    t->flags = orig->flags;
    DL_APPEND(parent->tiles, t);
    return t;
}

void tile_free(Tile *t)
{
    // Any member of a utlist doubly linked list has a non-null prev, so this checks that the tile
    // is still on its body's list.
    assert(t->body && t->prev);
    total_tile_count--;
    DL_DELETE(t->body->tiles, t);
    for (Property *p : {t->pos, t->size, t->frame, t->color, t->angle}) {
        if (p)
            prop_free(p);
    }
    mp_free(&mp_tile, t);
}

// --- getters ------------------------------------------------------------------------

vect_f tile_pos(Tile *t)
{
    Property *p = t->pos;
    anim_at at = prop_at(p, body_clock(t->body), ANIM_ACCEPT_ALL);
    switch (at.state) {
    case ANIMAT_RUNNING:
        return {anim_curve(at, p->_.vectf.start.x, p->_.vectf.end.x, p->duration),
                anim_curve(at, p->_.vectf.start.y, p->_.vectf.end.y, p->duration)};
    case ANIMAT_DONE_END:
    case ANIMAT_DONE_START: {
        vect_f final = at.state == ANIMAT_DONE_END ? p->_.vectf.end : p->_.vectf.start;
        // The finished animation is replaced by a static position, so p is not used after this
        // call.
        tile_set_pos(t, final);
        return final;
    }
    default:
        return p->_.vectf.start;
    }
}

vect_f tile_size(Tile *t)
{
    Property *p = t->size;
    if (p->anim_type == ANIM_NONE)
        return p->_.vectf.start; // sign included: negative means automatic
    // Animations run on magnitudes.
    vect_f start = vabs(p->_.vectf.start), end = vabs(p->_.vectf.end);
    anim_at at = prop_at(p, body_clock(t->body), ANIM_ACCEPT_ALL);
    switch (at.state) {
    case ANIMAT_RUNNING:
        return {anim_curve(at, start.x, end.x, p->duration), anim_curve(at, start.y, end.y, p->duration)};
    case ANIMAT_DONE_END:
    case ANIMAT_DONE_START: {
        // Storing the magnitude drops a negative sign: a tile sized (-32, -16) that finishes an
        // animation to (64, 64) keeps (64, 64) and is no longer automatic.
        vect_f final = at.state == ANIMAT_DONE_END ? end : start;
        tile_set_size(t, final);
        return final;
    }
    default:
        return start;
    }
}

unsigned tile_frame(Tile *t)
{
    Property *p = t->frame;
    if (!p)
        return 0;
    assert(t->sprite_list);
    anim_at at = prop_at(p, body_clock(t->body), ANIM_ACCEPT_LINEAR);
    switch (at.state) {
    case ANIMAT_RUNNING: {
        // A curve value of 1.5 gives frame 2.
        float v = anim_curve(at, static_cast<float>(p->_.frame.start),
                             static_cast<float>(p->_.frame.end), p->duration);
        return static_cast<unsigned>(llroundf(v)); // halves away from zero
    }
    case ANIMAT_DONE_END:
    case ANIMAT_DONE_START: {
        unsigned final = at.state == ANIMAT_DONE_END ? p->_.frame.end : p->_.frame.start;
        tile_set_frame(t, final);
        return final;
    }
    default:
        return p->_.frame.start;
    }
}

uint32_t tile_color(Tile *t)
{
    Property *p = t->color;
    if (!p)
        return 0xFFFFFFFFu;
    if (p->anim_type == ANIM_NONE)
        return p->_.color.start;
    uint32_t value;
    // interp_color writes the color at the time elapsed since start_time; when it returns true,
    // the animation is collapsed into that static color.
    if (interp_color(p->anim_type, p->_.color.start, p->_.color.end, p->duration,
                     body_clock(t->body) - p->start_time, &value))
        tile_set_color(t, value);
    return value;
}

float tile_angle(Tile *t)
{
    Property *p = t->angle;
    if (!p)
        return 0;
    anim_at at = prop_at(p, body_clock(t->body), ANIM_ACCEPT_LINEAR);
    switch (at.state) {
    case ANIMAT_RUNNING:
        return anim_curve(at, p->_.angle.start, p->_.angle.end, p->duration);
    case ANIMAT_DONE_END:
    case ANIMAT_DONE_START: {
        float final = at.state == ANIMAT_DONE_END ? p->_.angle.end : p->_.angle.start;
        // The pivot is kept along with the final angle.
        tile_set_angle(t, p->_.angle.pivot, final);
        return final;
    }
    default:
        return p->_.angle.start;
    }
}

// --- setters ------------------------------------------------------------------------

void tile_set_pos(Tile *t, vect_f pos)
{
    replace(&t->pos, prop_static_vectf(pos));
}

void tile_set_size(Tile *t, vect_f size)
{
    // Zero is refused; a negative component is kept and means automatic size.
    assert(size.x != 0 && size.y != 0);
    replace(&t->size, prop_static_vectf(size));
}

void tile_set_frame(Tile *t, unsigned frame)
{
    Property *p = nullptr;
    // Frame 0 is stored as no property, which tile_frame reads back as 0.
    if (frame != 0) {
        p = prop_new();
        p->_.frame.start = frame;
    }
    replace(&t->frame, p);
}

void tile_set_color(Tile *t, uint32_t color)
{
    Property *p = nullptr;
    // Opaque white is stored as no property, which tile_color reads back as 0xFFFFFFFF.
    if (color != 0xFFFFFFFFu) {
        p = prop_new();
        p->_.color.start = color;
    }
    replace(&t->color, p);
}

void tile_set_angle(Tile *t, vect_f pivot, float angle)
{
    Property *p = nullptr;
    // Only an angle of 0 about pivot (0, 0) is stored as no property.
    if (angle != 0 || pivot.x != 0 || pivot.y != 0) {
        p = prop_new();
        p->_.angle.pivot = pivot;
        p->_.angle.start = angle;
    }
    replace(&t->angle, p);
}

// --- animators ----------------------------------------------------------------------

void tile_anim_pos(Tile *t, uint8_t type, vect_f end, float duration, float start_time)
{
    // The getter runs first: it may collapse a finished animation, and the new animation starts
    // from the current value; replace then frees the old property.
    vect_f start = tile_pos(t);
    Property *p = animation(type, t, duration, start_time);
    p->_.vectf.start = start;
    p->_.vectf.end = end;
    replace(&t->pos, p);
}

void tile_anim_size(Tile *t, uint8_t type, vect_f end, float duration, float start_time)
{
    assert(end.x > 0 && end.y > 0);
    // The end must be positive, and the start is the magnitude of the current size, so an
    // automatic (negative) size animates from its absolute value.
    vect_f start = vabs(tile_size(t));
    assert(start.x > 0 && start.y > 0);
    Property *p = animation(type, t, duration, start_time);
    p->_.vectf.start = start;
    p->_.vectf.end = end;
    replace(&t->size, p);
}

void tile_anim_frame(Tile *t, uint8_t type, unsigned end, float duration, float start_time)
{
    unsigned start = tile_frame(t);
    Property *p = animation(type, t, duration, start_time);
    p->_.frame.start = start;
    p->_.frame.end = end;
    replace(&t->frame, p);
}

void tile_anim_color(Tile *t, uint8_t type, uint32_t end, float duration, float start_time)
{
    uint32_t start = tile_color(t);
    Property *p = animation(type, t, duration, start_time);
    p->_.color.start = start;
    p->_.color.end = end;
    replace(&t->color, p);
}

void tile_anim_angle(Tile *t, uint8_t type, vect_f pivot, float end, float duration,
                     float start_time)
{
    float start = tile_angle(t);
    Property *p = animation(type, t, duration, start_time);
    p->_.angle.pivot = pivot;
    p->_.angle.start = start;
    p->_.angle.end = end;
    replace(&t->angle, p);
}
