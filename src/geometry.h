// Value types of positions, sizes and areas, and the vector and box operations.
#pragma once

#include <cstdint>

struct vect_f {
    float x, y;
};

struct vect_i {
    int x, y;
};

struct vect3d {
    float x, y, z;
};

// Axis-aligned box; valid when l < r and b < t (world space, y up).
struct BB {
    int l, r, b, t;
};

struct Circle {
    unsigned radius;
    vect_i offset;
};

// Which member is meant is told by the owning shape's type.
union ShapeDef {
    BB rect;
    Circle circle;
};

inline bool bb_valid(const BB &bb) { return bb.l < bb.r && bb.b < bb.t; }

float vect_i_size(vect_i v);
int vect_i_dot(vect_i a, vect_i b);
int vect_i_eq(vect_i a, vect_i b);
vect_i vect_i_add(vect_i a, vect_i b);
vect_i vect_i_sub(vect_i a, vect_i b);
float vect_f_dot(vect_f a, vect_f b);
float vect_f_size(vect_f v);
vect_f vect_f_add(vect_f a, vect_f b);
vect_f vect_f_sub(vect_f a, vect_f b);
vect_f vect_f_rotate(vect_f v, float theta);
float vect3d_dot(vect3d a, vect3d b);
vect3d vect3d_plane_proj(vect3d v, vect3d plane);

// Positive shared area: touching edges do not overlap.
int bb_overlap(const BB *A, const BB *B);
// Closed test, touching counts; on contact `resolve` holds the displacements
// of b that take it just clear of a, one per side.
int bb_intersect_resolve(const BB *a, const BB *b, BB *resolve);
int bb_overlap_area(const BB *a, const BB *b);
void bb_add_vect(BB *bb, vect_i v);
// Moves a box as bb_add_vect does, but each edge saturates at the int range
// instead of wrapping; a valid box that runs into an end of the range keeps
// one unit of width there, so it stays valid.
void bb_move_sat(BB *bb, vect_i v);
// a + b saturating at the int range.
int add_sat(int a, int64_t b);
// A 64-bit value saturated to the int range.
inline int clamp_int(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
}
void bb_union(BB *bb, BB add);

// Whole world units, as bodies, shapes and the renderer round positions:
// floor(v + 0.5), saturating at the int range.
int round_unit(float v);
// Truncation toward zero, saturating at the int range (NaN gives 0).
int trunc_int(float v);
