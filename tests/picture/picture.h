// Picture tests: real scenes drawn by the engine with OpenGL under an X
// server, read back pixel by pixel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "geometry.h"

struct Body_t;
struct Camera_t;
struct Tile_t;
struct World_t;
struct Texture_t;
struct SpriteList_t;
struct TexFrag_t;

// The window every picture test draws in: a 320 x 240 logical screen shown in
// a 400 x 240 window, so the picture has bars of 40 pixels left and right.
constexpr int SCREEN_W = 320, SCREEN_H = 240;
constexpr int WINDOW_W = 400, WINDOW_H = 240;

struct rgba {
    int r, g, b, a;
};
std::ostream &operator<<(std::ostream &os, const rgba &c);
rgba rgb(int r, int g, int b);
// The colour word of the engine (red in the low byte) for 0..255 components.
uint32_t color_word(int r, int g, int b, int a = 255);
rgba rgba_of(uint32_t word);

// A snapshot of a framebuffer, addressed with y growing downwards.
struct picture {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    rgba at(int x, int y) const;
};
// The main framebuffer's logical screen.
picture read_screen();
// The window's own back buffer.
picture read_window();

// Fails unless every component is within `tol` (alpha only when `alpha`).
testing::AssertionResult color_near(const rgba &actual, const rgba &want, int tol = 2,
                                    bool alpha = false);
#define EXPECT_COLOR(pic, x, y, want)                                                   \
    EXPECT_TRUE(color_near((pic).at((x), (y)), (want))) << "at (" << (x) << ", " << (y) << ")"

// Writes an RGBA PNG (8 bits per channel); `pixels` are colour words, row by
// row from the top.
void write_png(const std::string &path, int w, int h, const std::vector<uint32_t> &pixels);
std::vector<uint8_t> png_bytes(int w, int h, const std::vector<uint32_t> &pixels);
// Writes a 24-bit BMP through SDL (no alpha channel).
void write_bmp(const std::string &path, int w, int h, uint32_t color);

class Picture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Destroys every world and resets the renderer's switches; textures stay.
    void clear_scene();

    World_t *new_world();
    // A camera of `size` world units shown in `viewport`, centred on `pos`.
    Camera_t *new_camera(World_t *w, vect_i size, BB viewport, vect_f pos = {0, 0});
    // A camera of the whole screen at one unit per pixel, centred on the origin:
    // world (x, y) is screen pixel (160 + x, 120 - y) counted from the top.
    Camera_t *full_camera(World_t *w);
    Tile_t *plain_tile(Body_t *b, vect_f pos, vect_f size, uint32_t color, float depth = 0);
    // One frame's drawing into the main framebuffer.
    void draw();
    std::string dir; // fresh for each test
};
