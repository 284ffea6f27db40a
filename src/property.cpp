/*
 * Pool-allocated, reference-counted properties and the evaluation of their animations. anim_phase
 * turns a type and the seconds since the start into a state and a delta; loops and both reverse
 * types fold onto the plain linear curve. anim_curve then applies the curve named in the result.
 * interp_color runs that same phase on each byte of a packed colour, with red in the low byte and
 * alpha in the high byte.
 */
#include "property.h"
#include "common.h"
#include "mem.h"

#include <cassert>
#include <cmath>

Property *prop_new(void)
{
    Property *p = mp_alloc_as<Property>(&mp_property);
    p->refc = 1;
    return p;
}

void prop_free(Property *p)
{
    // The last holder's release returns the slot to the pool; releasing an already freed property
    // trips the assert.
    assert(p && p->refc > 0);
    if (--p->refc == 0)
        mp_free(&mp_property, p);
}

Property *prop_static_vectf(vect_f v)
{
    Property *p = prop_new();
    p->_.vectf.start = v;
    return p;
}

Property *prop_share(Property *p)
{
    // Holders are bounded by the pools (far below 65535 in any configuration
    // that fits in memory), but the count must never wrap.
    if (p->refc == UINT16_MAX)
        fatal_error("Property shared by more than %u holders.", UINT16_MAX);
    p->refc++;
    return p;
}

namespace {

// fmod in double precision on single-precision operands, rounded to single.
float fmod_single(float x, float y)
{
    return static_cast<float>(fmod(static_cast<double>(x), static_cast<double>(y)));
}

} // namespace

anim_at anim_phase(uint8_t type, float duration, float delta, unsigned accepted)
{
    // With ANIM_ACCEPT_ALL bit 0 is clear, so ANIM_NONE is refused here as well.
    if (type > ANIM_REVERSE_CLAMP || !(accepted & anim_bit(type)))
        fatal_error("Invalid animation type: (%i).", type);

    switch (type) {
    case ANIM_CLAMP:
    case ANIM_CLAMP_EASEIN:
    case ANIM_CLAMP_EASEOUT:
    case ANIM_CLAMP_EASEINOUT:
        if (delta >= duration)
            return {ANIMAT_DONE_END, type, delta};
        return {ANIMAT_RUNNING, type, delta};
    case ANIM_LOOP:
        // A loop without a positive length has no course: it holds its start.
        if (!(duration > 0))
            return {ANIMAT_START, ANIM_CLAMP, 0};
        return {ANIMAT_RUNNING, ANIM_CLAMP, fmod_single(delta, duration)};
    case ANIM_REVERSE_LOOP: {
        if (!(duration > 0))
            return {ANIMAT_START, ANIM_CLAMP, 0};
        float period = 2 * duration;
        // Each period runs forward and then back: with duration 2 and delta 7, d is 3, which is
        // past 2, so it folds to 4 - 3 = 1.
        float d = fmod_single(delta, period);
        if (d > duration)
            d = period - d;
        return {ANIMAT_RUNNING, ANIM_CLAMP, d};
    }
    default: { // ANIM_REVERSE_CLAMP
        float period = 2 * duration;
        if (delta >= period)
            return {ANIMAT_DONE_START, ANIM_CLAMP, delta};
        // Unlike the loop, this runs only once: with duration 2, delta 3 gives 1, and delta 4 or
        // more finishes back at start.
        float d = delta > duration ? period - delta : delta;
        return {ANIMAT_RUNNING, ANIM_CLAMP, d};
    }
    }
}

float anim_curve(const anim_at &at, float start, float end, float duration)
{
    switch (at.curve) {
    case ANIM_CLAMP_EASEIN:
        return interp_easein(start, end, duration, at.delta);
    case ANIM_CLAMP_EASEOUT:
        return interp_easeout(start, end, duration, at.delta);
    case ANIM_CLAMP_EASEINOUT:
        return interp_easeinout(start, end, duration, at.delta);
    default:
        return interp_linear(start, end, duration, at.delta);
    }
}

namespace {

uint32_t color_byte(float c)
{
    // NaN and negatives give 0. Values are truncated, so 0.5 gives 127.
    if (!(c > 0.0f))
        return 0;
    if (c > 1.0f)
        c = 1.0f;
    return static_cast<uint32_t>(255.0f * c);
}

float channel(uint32_t word, int shift)
{
    return static_cast<float>(((word >> shift) & 0xFFu) / 255.0);
}

} // namespace

uint32_t color_32bit(float r, float g, float b, float a)
{
    return color_byte(a) << 24 | color_byte(b) << 16 | color_byte(g) << 8 | color_byte(r);
}

int interp_color(uint8_t type, uint32_t start, uint32_t end, float duration, float delta,
                 uint32_t *val)
{
    // Not yet begun: the start colour, and 0 because the animation is not finished.
    if (delta <= 0) {
        *val = start;
        return 0;
    }
    anim_at at = anim_phase(type, duration, delta, ANIM_ACCEPT_ALL);
    switch (at.state) {
    case ANIMAT_DONE_END:
        *val = end;
        return 1;
    case ANIMAT_DONE_START:
        *val = start;
        return 1;
    case ANIMAT_START:
        *val = start;
        return 0;
    case ANIMAT_RUNNING:
        break;
    }
    float c[4];
    // Channel k sits at bit 8k, so c holds R, G, B, A in color_32bit's argument order.
    for (int k = 0; k < 4; k++)
        c[k] = anim_curve(at, channel(start, 8 * k), channel(end, 8 * k), duration);
    *val = color_32bit(c[0], c[1], c[2], c[3]);
    return 0;
}
