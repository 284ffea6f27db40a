// The frame scene that the engine's frame benchmark and the bare OpenGL
// program both draw: 5000 tiles of 8 x 8 pixels from one 8 x 8 texture on a
// 320 x 240 screen, seen by one camera or by four.
#pragma once

#include <cstdint>

namespace scene {

constexpr int SCREEN_W = 320, SCREEN_H = 240;
constexpr unsigned NUM_TILES = 5000;
constexpr int TILE = 8;
constexpr unsigned MAX_CAMERAS = 4;

// Lower-left corner of tile i in world units around the camera's centre; the
// strides scatter the tiles over the whole screen, overlapping.
inline void tile_spot(unsigned i, float *x, float *y)
{
    *x = static_cast<float>((i * 37u) % (SCREEN_W - TILE)) - SCREEN_W / 2;
    *y = static_cast<float>((i * 53u) % (SCREEN_H - TILE)) - SCREEN_H / 2;
}

// Texel (x, y) of the tile image, rows from the top, as R, G, B, A bytes in
// memory order.
inline uint32_t tile_texel(int x, int y)
{
    bool edge = x == 0 || y == 0 || x == TILE - 1 || y == TILE - 1;
    uint32_t r = edge ? 255 : 40, g = static_cast<uint32_t>(32 * x), b = static_cast<uint32_t>(32 * y);
    return r | g << 8 | b << 16 | 255u << 24;
}

// Viewport of camera k of n in screen pixels, y down: the whole screen for
// one camera, its quarters for four; every camera shows the whole scene.
struct viewport {
    int l, r, b, t;
};
inline viewport camera_viewport(unsigned k, unsigned n)
{
    if (n == 1)
        return {0, SCREEN_W, SCREEN_H, 0};
    int l = static_cast<int>(k % 2) * SCREEN_W / 2, t = static_cast<int>(k / 2) * SCREEN_H / 2;
    return {l, l + SCREEN_W / 2, t + SCREEN_H / 2, t};
}

} // namespace scene
