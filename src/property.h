// Animated, reference-counted values. A property is never changed after its
// maker has filled it in; setters and animators install a new one, so clones
// that share the old one keep it.
#pragma once

#include <cstdint>

#include "geometry.h"

enum AnimType : uint8_t {
    ANIM_NONE = 0,
    ANIM_CLAMP = 1,
    ANIM_CLAMP_EASEIN = 2,
    ANIM_CLAMP_EASEOUT = 3,
    ANIM_CLAMP_EASEINOUT = 4,
    ANIM_LOOP = 5,
    ANIM_REVERSE_LOOP = 6,
    ANIM_REVERSE_CLAMP = 7,
};

struct Property {
    uint16_t refc;
    uint8_t anim_type;
    float start_time; // seconds of the owning body's clock
    float duration;   // seconds of one run (of one leg for the reverse types)
    union {
        struct {
            unsigned start, end;
        } frame;
        struct {
            uint32_t start, end;
        } color;
        struct {
            vect_f pivot;
            float start, end;
        } angle;
        struct {
            vect_f start, end;
        } vectf;
        struct {
            ShapeDef start, end;
        } shapedef;
    } _;
};

Property *prop_new(void);
void prop_free(Property *p);
// A new static vector property holding `v`.
Property *prop_static_vectf(vect_f v);
// Another holder shares `p`.
Property *prop_share(Property *p);

// The curves, for 0 < delta < duration.
inline float interp_linear(float start, float end, float duration, float delta)
{
    return ((end - start) * delta) / duration + start;
}

inline float interp_easein(float start, float end, float duration, float delta)
{
    float t = delta / duration;
    return ((end - start) * t) * t + start;
}

inline float interp_easeout(float start, float end, float duration, float delta)
{
    float t = delta / duration;
    float dt = (end - start) * t;
    return static_cast<float>((2.0 - t) * dt + start);
}

inline float interp_easeinout(float start, float end, float duration, float delta)
{
    // The difference is single precision; only the rest runs in double.
    float d = end - start;
    float t = static_cast<float>(delta / (static_cast<double>(duration) / 2.0));
    if (t < 1)
        return static_cast<float>((static_cast<double>(d) * t * t) / 2.0 + start);
    t = t - 1;
    return static_cast<float>(((2.0 - t) * t + 1.0) * d / 2.0 + start);
}

// Bit of an animation type in an `accepted` mask.
constexpr unsigned anim_bit(unsigned type) { return 1u << type; }
constexpr unsigned ANIM_ACCEPT_ALL = 0xFEu;       // 1-7
constexpr unsigned ANIM_ACCEPT_BODY = 0x3Eu;      // 1-5
constexpr unsigned ANIM_ACCEPT_LINEAR = anim_bit(ANIM_CLAMP) | anim_bit(ANIM_LOOP) |
                                        anim_bit(ANIM_REVERSE_LOOP) | anim_bit(ANIM_REVERSE_CLAMP);
constexpr unsigned ANIM_ACCEPT_SHAPE = anim_bit(ANIM_CLAMP) | anim_bit(ANIM_LOOP);

// Where an animation stands at a moment: the evaluation scheme shared by
// every holder.
enum AnimState {
    ANIMAT_START,      // static, or not yet begun: the value is `start`
    ANIMAT_RUNNING,    // curve `curve` at `delta`
    ANIMAT_DONE_END,   // a clamping type has finished with `end`
    ANIMAT_DONE_START, // ANIM_REVERSE_CLAMP has finished back at `start`
};

struct anim_at {
    AnimState state;
    uint8_t curve; // ANIM_CLAMP (linear) or one of the three ease types
    float delta;
};

// Phase of an animation of `type` at `delta` seconds after its start (> 0);
// a type outside `accepted` ends the program.
anim_at anim_phase(uint8_t type, float duration, float delta, unsigned accepted);
// The same for a property on a body clock of `clock` seconds. Inline: every
// position, size and colour read goes through it, and most are not animated.
inline anim_at prop_at(const Property *p, float clock, unsigned accepted)
{
    if (p->anim_type == ANIM_NONE)
        return {ANIMAT_START, ANIM_NONE, 0};
    float delta = clock - p->start_time;
    if (delta <= 0)
        return {ANIMAT_START, ANIM_NONE, delta};
    return anim_phase(p->anim_type, p->duration, delta, accepted);
}
float anim_curve(const anim_at &at, float start, float end, float duration);

uint32_t color_32bit(float r, float g, float b, float a);
int interp_color(uint8_t type, uint32_t start, uint32_t end, float duration, float delta,
                 uint32_t *val);
