// Animated, reference-counted values and colour words.
#pragma once

#include <cstdint>

// Red in bits 0-7, green 8-15, blue 16-23, alpha 24-31; each component clamped
// to [0, 1], scaled by 255 and truncated.
uint32_t color_32bit(float r, float g, float b, float a);

// Placeholder record until animated properties are built.
struct Property {
    int anim_type;
};
