/*
 * Implements the vector and box operations the header declares. Integer vector and box arithmetic
 * goes through the wrap_ helpers, so sums, differences and products wrap modulo 2^32 instead of
 * overflowing, while add_sat and bb_move_sat clamp at the int range instead. bb_intersect_resolve,
 * bb_overlap_area and bb_union assert that their boxes are valid (l < r, b < t). trunc_int and
 * round_unit turn floats into ints with no undefined conversion.
 */
#include "geometry.h"

#include <cassert>
#include <climits>
#include <cmath>
#include <cstdarg>

namespace {

// Smallest of n arguments, each of which must be passed as an int; n of zero gives INT_MAX.
int min_i(int n, ...)
{
    int smallest = INT_MAX;
    va_list args;
    va_start(args, n);
    for (int i = 0; i < n; i++) {
        int v = va_arg(args, int);
        if (v < smallest)
            smallest = v;
    }
    va_end(args);
    return smallest;
}

// 32-bit wrapping arithmetic, as the box operations define it.
int wrap_sub(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int wrap_add(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int wrap_mul(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

} // namespace

float vect_i_size(vect_i v)
{
    return sqrtf(static_cast<float>(wrap_add(wrap_mul(v.x, v.x), wrap_mul(v.y, v.y))));
}

int vect_i_dot(vect_i a, vect_i b) { return wrap_add(wrap_mul(a.x, b.x), wrap_mul(a.y, b.y)); }
int vect_i_eq(vect_i a, vect_i b) { return a.x == b.x && a.y == b.y; }
vect_i vect_i_add(vect_i a, vect_i b) { return {wrap_add(a.x, b.x), wrap_add(a.y, b.y)}; }
vect_i vect_i_sub(vect_i a, vect_i b) { return {wrap_sub(a.x, b.x), wrap_sub(a.y, b.y)}; }
float vect_f_dot(vect_f a, vect_f b) { return a.x * b.x + a.y * b.y; }
float vect_f_size(vect_f v) { return sqrtf(v.x * v.x + v.y * v.y); }
vect_f vect_f_add(vect_f a, vect_f b) { return {a.x + b.x, a.y + b.y}; }
vect_f vect_f_sub(vect_f a, vect_f b) { return {a.x - b.x, a.y - b.y}; }

vect_f vect_f_rotate(vect_f v, float theta)
{
    float c = cosf(theta), s = sinf(theta);
    return {v.x * c - v.y * s, v.x * s + v.y * c};
}

// The parentheses fix the order of the float additions (x and y first, then z), so the rounding is
// the same on every call.
float vect3d_dot(vect3d a, vect3d b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

// Removes from v its component along plane: v - plane * (v.plane) / (plane.plane). With v =
// (1,2,3) and plane = (0,0,2): d1 = 6, d2 = 4, giving (1,2,0). A zero plane gives 0/0, so NaN in
// every component.
vect3d vect3d_plane_proj(vect3d v, vect3d plane)
{
    float d1 = vect3d_dot(v, plane);
    float d2 = vect3d_dot(plane, plane);
    return {v.x - plane.x * d1 / d2, v.y - plane.y * d1 / d2, v.z - plane.z * d1 / d2};
}

int bb_overlap(const BB *A, const BB *B)
{
    // Strict comparisons: {l=0,r=10} and {l=10,r=20} share only x = 10 and do not overlap.
    return A->l < B->r && A->r > B->l && A->b < B->t && A->t > B->b;
}

int bb_intersect_resolve(const BB *a, const BB *b, BB *resolve)
{
    assert(resolve && bb_valid(*a) && bb_valid(*b));
    // t is how far b must move up so that its bottom reaches a's top, and r is how far it must
    // move right so that its left edge reaches a's right.
    resolve->t = wrap_sub(a->t, b->b);
    resolve->r = wrap_sub(a->r, b->l);
    // t lies in [0, height a + height b] exactly when the y spans meet, edges included: 0 means b
    // sits on a's top, and the sum means b's top touches a's bottom. On a miss, only t and r have
    // been written.
    if (resolve->t < 0 || resolve->t > wrap_add(wrap_sub(a->t, a->b), wrap_sub(b->t, b->b)))
        return 0;
    if (resolve->r < 0 || resolve->r > wrap_add(wrap_sub(a->r, a->l), wrap_sub(b->r, b->l)))
        return 0;
    // These are the moves down and left, zero or negative. Example: a = {0,10,0,10}, b =
    // {5,15,8,18} gives t = 2, r = 5, b = -18, l = -15.
    resolve->b = wrap_sub(a->b, b->t);
    resolve->l = wrap_sub(a->l, b->r);
    return 1;
}

int bb_overlap_area(const BB *a, const BB *b)
{
    assert(a && b && bb_valid(*a) && bb_valid(*b));
    // Each extent is the smallest of the two cross distances and the two sizes, so a box lying
    // inside the other gives its own size. Example: x spans [0,10] and [4,20] give min(6,20,10,16)
    // = 6. For boxes that are apart, one cross distance is minus the gap.
    int w = min_i(4, wrap_sub(a->r, b->l), wrap_sub(b->r, a->l), wrap_sub(a->r, a->l), wrap_sub(b->r, b->l));
    int h = min_i(4, wrap_sub(a->t, b->b), wrap_sub(b->t, a->b), wrap_sub(a->t, a->b), wrap_sub(b->t, b->b));
    int area = wrap_mul(w, h);
    // Boxes that are apart give a negative value: w = -2, h = 3 gives -6, and w = -2, h = -3 gives
    // 6, which is negated to -6. Touching boxes give 0.
    if (w < 0 || h < 0)
        return area < 0 ? area : wrap_sub(0, area);
    return area;
}

void bb_add_vect(BB *bb, vect_i v)
{
    bb->l = wrap_add(bb->l, v.x);
    bb->r = wrap_add(bb->r, v.x);
    bb->b = wrap_add(bb->b, v.y);
    bb->t = wrap_add(bb->t, v.y);
}

int add_sat(int a, int64_t b)
{
    // |b| may exceed the int range; clamping it first keeps the sum in 64 bits.
    if (b > INT_MAX)
        b = INT_MAX;
    else if (b < INT_MIN)
        b = INT_MIN;
    return clamp_int(a + b);
}

void bb_move_sat(BB *bb, vect_i v)
{
    // Validity is taken before the move: an invalid box is moved but never repaired.
    bool valid = bb_valid(*bb);
    bb->l = add_sat(bb->l, v.x);
    bb->r = add_sat(bb->r, v.x);
    bb->b = add_sat(bb->b, v.y);
    bb->t = add_sat(bb->t, v.y);
    if (!valid)
        return;
    // Saturation is monotonic, so only a collapse at an end can occur.
    if (bb->l == bb->r) {
        // Saturation only makes l equal r when both are pinned at the same end. At INT_MAX, l is
        // pulled back one unit; otherwise both sit at INT_MIN and r is pushed forward. Example: l
        // = INT_MAX-5, r = INT_MAX-2, moved by +10, gives l = INT_MAX-1, r = INT_MAX.
        if (bb->r == INT_MAX)
            bb->l = INT_MAX - 1;
        else
            bb->r = INT_MIN + 1;
    }
    if (bb->b == bb->t) {
        if (bb->t == INT_MAX)
            bb->b = INT_MAX - 1;
        else
            bb->t = INT_MIN + 1;
    }
}

void bb_union(BB *bb, BB add)
{
    assert(bb && bb_valid(*bb) && bb_valid(add));
    if (add.l < bb->l)
        bb->l = add.l;
    if (add.r > bb->r)
        bb->r = add.r;
    if (add.b < bb->b)
        bb->b = add.b;
    if (add.t > bb->t)
        bb->t = add.t;
}

int trunc_int(float v)
{
    // Values beyond the int range only arise from runaway script values;
    // converting them must not be undefined.
    if (std::isnan(v))
        return 0;
    // -2147483648.0f is exactly INT_MIN. 2147483648.0f is 2^31, one past INT_MAX, and the largest
    // float below it converts exactly.
    if (v <= -2147483648.0f)
        return INT_MIN;
    if (v >= 2147483648.0f)
        return INT_MAX;
    return static_cast<int>(v);
}

int round_unit(float v)
{
    // Halves round up: 2.5 gives 3 and -2.5 gives -2.
    return trunc_int(floorf(v + 0.5f));
}
