// Collision shapes: outlines attached to bodies, kept in the world's grid.
#pragma once

#include <cstdint>

#include "geometry.h"
#include "grid.h"

struct Body_t;
struct Property;
struct Group_t;

// Values stored in Shape_t::shape_type.
enum ShapeType : uint8_t {
    SHAPE_CIRCLE = 1,
    SHAPE_RECTANGLE = 2,
};

enum {
    SHAPE_INTERSECT = 1,
    SHAPE_VISITED = 2,
};

// objtype comes first so that shape_filter can identify a shape from an untyped pointer.
struct Shape_t {
    int objtype;
    Body_t *body;
    uint8_t shape_type;
    Property *def; // in body coordinates; always present
    uint32_t color;
    unsigned flags;
    Group_t *group;
    // The grid entry, placed under grid_box's extent.
    GridObject go;
    // Links in the owning body's shapes list.
    Shape_t *prev, *next;
};
typedef Shape_t Shape;

// The new shape is linked into its body and the world grid right away.
Shape *shape_new(Body_t *body, Group_t *group, uint8_t shape_type, ShapeDef def);
Shape *shape_clone(Body_t *parent, const Shape *orig);
void shape_free(Shape *s);
ShapeDef shape_def(Shape *s);
void shape_set_def(Shape *s, ShapeDef def);
void shape_anim_def(Shape *s, uint8_t type, ShapeDef end, float duration, float start_time);
void shape_bb_changed(Shape *s);
BB shape_local_bb(Shape *s);
int shape_vs_bb(Shape *s, BB bb);
int shape_vs_shape(Shape *a, Shape *b, BB *resolve);
int shape_filter(void *ptr);
