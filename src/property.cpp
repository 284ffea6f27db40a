#include "property.h"

namespace {

uint32_t color_byte(float c)
{
    if (!(c > 0.0f))
        return 0;
    if (c > 1.0f)
        c = 1.0f;
    return static_cast<uint32_t>(c * 255.0f);
}

} // namespace

uint32_t color_32bit(float r, float g, float b, float a)
{
    return color_byte(r) | color_byte(g) << 8 | color_byte(b) << 16 | color_byte(a) << 24;
}
