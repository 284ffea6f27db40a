/*
 * Checks the renderer pixel by pixel: each test builds a world with cameras, bodies and tiles
 * through the C interface, calls draw, reads back the screen and compares chosen pixels with
 * colours worked out from the scene. The Render fixture adds helpers that write PNG images into
 * the test directory, load them as textures and attach sprite lists to tiles. The table-driven
 * tests make a fresh world for each case and call clear_scene after it, so no case sees another's
 * tiles. With full_camera, a tile at world (0, 0) of size 20 × 20 covers pixels x 160..179, y
 * 100..119, rows counted downwards. Some tests also set renderer globals (blend_mode_default,
 * height_offset, outsideView) or query OpenGL state directly.
 */
#include "picture.h"

#include "body.h"
#include "camera.h"
#include "common.h"
#include "mem.h"
#include "property.h"
#include "render.h"
#include "spritelist.h"
#include "texture.h"
#include "tile.h"
#include "world.h"

#include "OpenGL_include.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

// Every byte at 0xFF, so all four channels are full whatever the channel order of a colour word.
constexpr uint32_t WHITE = 0xFFFFFFFFu;
const rgba BLACK = rgb(0, 0, 0);

// Texel (c, r) of the test image, counted from its top-left corner.
uint32_t texel(int c, int r)
{
    // Red grows by 40 per column and green by 60 per row while blue stays 100, so every texel of
    // the 6 × 3 image differs; for example texel(2, 1) is (100, 80, 100).
    return color_word(20 + 40 * c, 20 + 60 * r, 100);
}
rgba texel_rgb(int c, int r)
{
    return rgb(20 + 40 * c, 20 + 60 * r, 100);
}

class Render : public Picture {
protected:
    // A 6 x 3 image of distinct texels; stored in 8 x 4 texels.
    Texture *grid_texture()
    {
        std::vector<uint32_t> px;
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 6; c++)
                px.push_back(texel(c, r));
        std::string path = dir + "/grid.png";
        write_png(path, 6, 3, px);
        Texture *tex = texture_load(path.c_str(), 0);
        EXPECT_TRUE(tex);
        return tex;
    }
    Texture *png_texture(const std::string &name, int w, int h, const std::vector<uint32_t> &px)
    {
        std::string path = dir + "/" + name;
        write_png(path, w, h, px);
        Texture *tex = texture_load(path.c_str(), 0);
        EXPECT_TRUE(tex);
        return tex;
    }
    // The sprite list is attached after tile_new, so the tile draws frames from it instead of a
    // plain colour.
    Tile *sprite_tile(Body *b, SpriteList *sl, vect_f pos, vect_f size, float depth = 0)
    {
        Tile *t = tile_new(b, pos, size, depth, 1);
        t->sprite_list = sl;
        return t;
    }
};

// One row of the placement table: a camera of cam_size world units shown in the viewport's pixels,
// and a tile two bodies below the root whose positions add up.
struct placement_case {
    const char *what;
    vect_i cam_size;
    BB viewport;
    vect_f cam_pos;
    vect_f body_pos;  // a body below the world's root, at this position
    vect_f child_pos; // and a child of that body, carrying the tile
    vect_f tile_pos, tile_size;
    // For example the first case: viewport x 20..180, y 20..140 with its centre at (100, 80) shows
    // camera position (100, 50); the tile's world x 90..110 lands on x 90..110 and world y 40..50
    // on rows 90 up to 80.
    int x0, x1, y0, y1; // expected screen pixels, y down, right and bottom exclusive
};

TEST_F(Render, PlainTileLandsOnThePixelsOfCameraPositionSizeAndViewport)
{
    const placement_case cases[] = {
        {"one unit per pixel", {160, 120}, {20, 180, 140, 20}, {100, 50}, {0, 0}, {0, 0},
         {90, 40}, {20, 10}, 90, 110, 80, 90},
        {"two pixels per unit", {80, 60}, {20, 180, 140, 20}, {0, 0}, {0, 0}, {0, 0},
         {0, 0}, {10, 5}, 100, 120, 70, 80},
        {"lower-right viewport", {120, 90}, {200, 320, 240, 150}, {-50, 30}, {0, 0}, {0, 0},
         {-60, 20}, {20, 20}, 250, 270, 185, 205},
        {"on a child of a child body", {160, 120}, {20, 180, 140, 20}, {100, 50}, {40, 10},
         {10, 5}, {0, 0}, {10, 10}, 50, 60, 105, 115},
    };
    for (const placement_case &c : cases) {
        SCOPED_TRACE(c.what);
        World *w = new_world();
        new_camera(w, c.cam_size, c.viewport, c.cam_pos);
        Body *body = body_new(&w->static_body, c.body_pos, 0);
        Body *child = body_new(body, c.child_pos, 0);
        plain_tile(child, c.tile_pos, c.tile_size, color_word(255, 0, 0));
        draw();
        picture pic = read_screen();
        const rgba red = rgb(255, 0, 0);
        // The tile's first and last pixels must be red and the pixel just past each of its four
        // edges black.
        EXPECT_COLOR(pic, c.x0, c.y0, red);
        EXPECT_COLOR(pic, c.x1 - 1, c.y1 - 1, red);
        EXPECT_COLOR(pic, c.x0 - 1, c.y0, BLACK);
        EXPECT_COLOR(pic, c.x1, c.y1 - 1, BLACK);
        EXPECT_COLOR(pic, c.x0, c.y0 - 1, BLACK);
        EXPECT_COLOR(pic, c.x1 - 1, c.y1, BLACK);
        clear_scene();
    }
}

TEST_F(Render, BackgroundFillsTheViewportOnlyAndTilesAreClippedToIt)
{
    World *w = new_world();
    Camera *cam = new_camera(w, {160, 140}, {40, 200, 200, 60});
    cam_set_color(cam, color_word(0, 0, 255));
    // The strip lies at world y −500..−480, far outside both views, until it is moved below.
    plain_tile(&w->static_body, {-500, -500}, {1000, 20}, color_word(0, 255, 0)); // wider than the view
    // A second camera with a viewport of x 260..300, y 20..60; with alpha 0 it clears nothing, so
    // only what it draws would show.
    Camera *clear = new_camera(w, {40, 40}, {260, 300, 60, 20});
    cam_set_color(clear, color_word(255, 0, 0, 0)); // alpha 0: no background
    draw();
    picture pic = read_screen();
    // The blue background covers exactly the first viewport, x 40..199, y 60..199, and the pixels
    // just outside it stay black.
    EXPECT_COLOR(pic, 40, 60, rgb(0, 0, 255));
    EXPECT_COLOR(pic, 199, 199, rgb(0, 0, 255));
    EXPECT_COLOR(pic, 39, 100, BLACK);
    EXPECT_COLOR(pic, 200, 100, BLACK);
    EXPECT_COLOR(pic, 100, 59, BLACK);
    EXPECT_COLOR(pic, 100, 200, BLACK);
    // the strip y = -500..-480 lies below this view; at y 0 of the second camera nothing either
    EXPECT_COLOR(pic, 280, 40, BLACK);
    // the green strip crosses the first view only where it lies
    Tile *strip = w->static_body.tiles;
    // Now spanning world y −10..10, it crosses the first view's centre row 130; the checks at x 39
    // and 200 show it clipped to the viewport though it is 1000 units wide.
    tile_set_pos(strip, {-500, -10});
    draw();
    pic = read_screen();
    EXPECT_COLOR(pic, 40, 130, rgb(0, 255, 0));
    EXPECT_COLOR(pic, 199, 130, rgb(0, 255, 0));
    EXPECT_COLOR(pic, 39, 130, BLACK);
    EXPECT_COLOR(pic, 200, 130, BLACK);
    // Pixel (280, 40) is the second view's centre, which the strip now crosses as well.
    EXPECT_COLOR(pic, 280, 40, rgb(0, 255, 0)); // the second view shows it too
}

// Red and green sit on different bodies, so the order is decided across bodies, and creation order
// is swapped to separate depth from pool slot.
TEST_F(Render, DepthDecidesOverlapsAndEqualDepthsFollowThePoolSlot)
{
    struct depth_case {
        float red_depth, green_depth;
        bool red_first; // creation order
    };
    const depth_case cases[] = {
        {1, 0, true}, {1, 0, false}, {0, 1, true}, {-2.5f, 3, false}, {0.0f, -0.0f, true},
        {0.0f, -0.0f, false}, {7, 7, true}, {7, 7, false},
        // Native code may set a NaN depth: it lies above every number.
        {NAN, 1e30f, true}, {-1, NAN, true}, {NAN, NAN, true}, {NAN, NAN, false},
    };
    // Says whether depth a is drawn above b: a NaN is above every number, two NaNs are tied,
    // otherwise the larger wins; for example above(NaN, 1e30) is true and above(NaN, NaN) false.
    auto above = [](float a, float b) { return std::isnan(a) ? !std::isnan(b) : !std::isnan(b) && a > b; };
    for (const depth_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.red_depth << " vs " << c.green_depth);
        World *w = new_world();
        full_camera(w);
        Body *other = body_new(&w->static_body, {0, 0}, 0);
        Tile *red, *green;
        if (c.red_first) {
            red = plain_tile(&w->static_body, {0, 0}, {20, 20}, color_word(255, 0, 0), c.red_depth);
            green = plain_tile(other, {10, 10}, {20, 20}, color_word(0, 255, 0), c.green_depth);
        } else {
            green = plain_tile(other, {10, 10}, {20, 20}, color_word(0, 255, 0), c.green_depth);
            red = plain_tile(&w->static_body, {0, 0}, {20, 20}, color_word(255, 0, 0), c.red_depth);
        }
        // On a tie the test takes the higher tile address as the later pool slot, which must come
        // out on top.
        bool red_on_top = above(c.red_depth, c.green_depth) ||
                          (!above(c.green_depth, c.red_depth) && red > green);
        draw();
        picture pic = read_screen();
        // Only (175, 105) lies in both tiles; the other two pixels belong to one tile each and
        // must keep its colour whatever the order.
        EXPECT_COLOR(pic, 175, 105, red_on_top ? rgb(255, 0, 0) : rgb(0, 255, 0)); // overlap
        EXPECT_COLOR(pic, 165, 115, rgb(255, 0, 0));
        EXPECT_COLOR(pic, 185, 95, rgb(0, 255, 0));
        clear_scene();
    }
}

// Enough tiles for the sort to partition rather than insert, some with NaN
// depths: the order stays total, and the NaN tile of the latest slot is on top.
TEST_F(Render, ManyTilesWithNaNDepthsSortWithoutFault)
{
    World *w = new_world();
    full_camera(w);
    Tile *top = nullptr;
    uint8_t top_shade = 0;
    // Every third tile, 22 of the 64, gets a NaN depth; the rest get (i × 37) mod 11, for example
    // 4 for i = 1. The shade 4 × i, at most 252, tells the tiles apart.
    for (int i = 0; i < 64; i++) {
        float depth = i % 3 == 0 ? NAN : static_cast<float>((i * 37) % 11);
        uint8_t shade = static_cast<uint8_t>(4 * i);
        Tile *t = plain_tile(&w->static_body, {0, 0}, {20, 20}, color_word(shade, 255, 0), depth);
        // Remembers the NaN tile with the highest address, the one that must end up on top.
        if (std::isnan(depth) && (!top || t > top)) {
            top = t;
            top_shade = shade;
        }
    }
    draw();
    picture pic = read_screen();
    // All 64 tiles cover the same pixel, so only the topmost one shows.
    EXPECT_COLOR(pic, 165, 115, rgb(top_shade, 255, 0));
    clear_scene();
}

struct blend_tile {
    uint32_t color;
    unsigned mode;
};

// One blend case: the tiles are drawn over the background in the listed order and want is the
// expected pixel with its alpha.
struct blend_case {
    const char *what;
    uint32_t background;
    std::vector<blend_tile> tiles; // drawn in this order, over each other
    rgba want;                     // alpha checked too
    // Assigned to blend_mode_default before each case; only the last case changes it.
    unsigned default_mode = TILE_BLEND_SOURCE;
};

TEST_F(Render, EveryBlendModeGivesItsResultOnAKnownBackground)
{
    const blend_case cases[] = {
        {"source", color_word(102, 102, 102), {{color_word(255, 0, 0, 128), TILE_BLEND_SOURCE}},
         {179, 51, 51, 191}},
        {"multiply", color_word(204, 204, 204), {{color_word(128, 255, 64, 255), TILE_BLEND_MULTIPLY}},
         {102, 204, 51, 255}},
        {"mask writes alpha only", color_word(204, 153, 102), {{color_word(255, 255, 255, 64), TILE_BLEND_MASK}},
         {204, 153, 102, 64}},
        {"destination where alpha is full", color_word(255, 0, 0),
         {{color_word(0, 0, 255), TILE_BLEND_DESTINATION}}, {0, 0, 255, 255}},
        {"destination through a mask", color_word(255, 0, 0),
         {{color_word(255, 255, 255, 64), TILE_BLEND_MASK}, {color_word(0, 0, 255), TILE_BLEND_DESTINATION}},
         {191, 0, 64, 64}},
        {"source after destination applies its own mode", color_word(255, 0, 0),
         {{color_word(0, 0, 255), TILE_BLEND_DESTINATION}, {color_word(0, 255, 0, 128), TILE_BLEND_SOURCE}},
         {0, 128, 127, 191}},
        {"multiply after mask writes colours again", color_word(204, 204, 204),
         {{color_word(255, 255, 255, 128), TILE_BLEND_MASK}, {color_word(128, 128, 128), TILE_BLEND_MULTIPLY}},
         {102, 102, 102, 128}},
        {"add", color_word(51, 51, 51), {{color_word(255, 128, 0, 128), TILE_BLEND_ADD}},
         {179, 115, 51, 255}},
        {"alpha without a texture blends like source", color_word(102, 102, 102),
         {{color_word(255, 0, 0, 128), TILE_BLEND_ALPHA}}, {179, 51, 51, 191}},
        {"default mode follows blend_mode_default", color_word(51, 51, 51),
         {{color_word(255, 128, 0, 128), TILE_BLEND_DEFAULT}}, {179, 115, 51, 255}, TILE_BLEND_ADD},
    };
    for (const blend_case &c : cases) {
        SCOPED_TRACE(c.what);
        blend_mode_default = c.default_mode;
        World *w = new_world();
        Camera *cam = full_camera(w);
        cam_set_color(cam, c.background);
        float depth = 0;
        for (const blend_tile &bt : c.tiles) {
            // The depth counter grows with each tile, so later tiles in the list lie on top.
            Tile *t = plain_tile(&w->static_body, {-10, -10}, {20, 20}, bt.color, depth++);
            // The blend mode is stored straight into the tile's flags.
            t->flags = bt.mode;
        }
        draw();
        picture pic = read_screen();
        // Within 2 per channel, alpha compared as well, as the case comments require.
        EXPECT_TRUE(color_near(pic.at(160, 120), c.want, 2, true));
        EXPECT_COLOR(pic, 100, 50, rgba_of(c.background)); // off the tiles
        clear_scene();
    }
}

TEST_F(Render, AlphaModePaintsTheTileColourThroughTheTextureAlpha)
{
    // left texel opaque green, right texel transparent green
    Texture *tex = png_texture("mask.png", 2, 1, {color_word(0, 255, 0, 255), color_word(0, 255, 0, 0)});
    // Covers the whole 2 × 1 image, following the pattern of the frames in the tests below.
    const TexFrag frame = {0, 2, 1, 0};
    SpriteList *sl = spritelist_new(tex, &frame, 1);
    struct {
        unsigned mode;
        rgba left;
    } cases[] = {{TILE_BLEND_ALPHA, rgb(255, 0, 0)}, {TILE_BLEND_SOURCE, rgb(0, 0, 0)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        World *w = new_world();
        Camera *cam = full_camera(w);
        cam_set_color(cam, color_word(0, 0, 255));
        Tile *t = sprite_tile(&w->static_body, sl, {0, 0}, {20, 10});
        tile_set_color(t, color_word(255, 0, 0));
        t->flags = c.mode;
        // a plain tile drawn after it must not keep the combiner
        plain_tile(&w->static_body, {0, -20}, {10, 10}, color_word(255, 255, 0), 1);
        draw();
        picture pic = read_screen();
        EXPECT_COLOR(pic, 165, 115, c.left);
        // The transparent texel lets the blue background through in both modes.
        EXPECT_COLOR(pic, 175, 115, rgb(0, 0, 255));
        EXPECT_COLOR(pic, 165, 135, rgb(255, 255, 0));
        clear_scene();
    }
}

struct frame_case {
    const char *what;
    TexFrag frame;
    // texel shown in the tile's quadrants: upper-left, upper-right, lower-left, lower-right
    int ul[2], ur[2], ll[2], lr[2];
};

TEST_F(Render, TexturedTileShowsTheTexelsOfItsFrameUprightAndMirrored)
{
    const frame_case cases[] = {
        {"upright", {1, 3, 3, 1}, {1, 1}, {2, 1}, {1, 2}, {2, 2}},
        {"l and r swapped", {3, 1, 3, 1}, {2, 1}, {1, 1}, {2, 2}, {1, 2}},
        {"b and t swapped", {1, 3, 1, 3}, {1, 2}, {2, 2}, {1, 1}, {2, 1}},
        {"far corner of the image", {4, 6, 2, 0}, {4, 0}, {5, 0}, {4, 1}, {5, 1}},
    };
    for (const frame_case &c : cases) {
        SCOPED_TRACE(c.what);
        Texture *tex = grid_texture();
        // The 6 × 3 image is kept in an 8 × 4 texture, as the fixture's comment states; the frames
        // must still pick exact texels.
        ASSERT_EQ(tex->pow_w, 8u);
        ASSERT_EQ(tex->pow_h, 4u);
        World *w = new_world();
        full_camera(w);
        sprite_tile(&w->static_body, spritelist_new(tex, &c.frame, 1), {0, 0}, {20, 20});
        draw();
        picture pic = read_screen(); // the tile covers x 160..179, y 100..119
        EXPECT_COLOR(pic, 165, 105, texel_rgb(c.ul[0], c.ul[1]));
        EXPECT_COLOR(pic, 175, 105, texel_rgb(c.ur[0], c.ur[1]));
        EXPECT_COLOR(pic, 165, 115, texel_rgb(c.ll[0], c.ll[1]));
        EXPECT_COLOR(pic, 175, 115, texel_rgb(c.lr[0], c.lr[1]));
        // Pixels just left and right of the tile stay black.
        EXPECT_COLOR(pic, 159, 110, BLACK);
        EXPECT_COLOR(pic, 180, 110, BLACK);
        clear_scene();
    }
}

TEST_F(Render, AutomaticSizeDrawsEachFrameAtItsOwnSize)
{
    Texture *tex = grid_texture();
    const TexFrag frames[] = {{1, 3, 3, 1}, {0, 4, 1, 0}};
    SpriteList *sl = spritelist_new(tex, frames, 2);
    World *w = new_world();
    full_camera(w);
    // The negative size makes the tile take each frame's own size, one pixel per texel, measured
    // from its lower-left corner at pixel (160, 119).
    Tile *t = sprite_tile(&w->static_body, sl, {0, 0}, {-4, -2});
    draw();
    picture pic = read_screen(); // frame 0: 2 x 2 pixels at x 160..161, y 118..119
    EXPECT_COLOR(pic, 160, 118, texel_rgb(1, 1));
    EXPECT_COLOR(pic, 161, 119, texel_rgb(2, 2));
    EXPECT_COLOR(pic, 162, 119, BLACK);
    EXPECT_COLOR(pic, 160, 117, BLACK);

    tile_set_frame(t, 1); // 4 x 1 pixels of the top row
    draw();
    pic = read_screen();
    EXPECT_COLOR(pic, 160, 119, texel_rgb(0, 0));
    EXPECT_COLOR(pic, 163, 119, texel_rgb(3, 0));
    EXPECT_COLOR(pic, 164, 119, BLACK);
    EXPECT_COLOR(pic, 160, 118, BLACK);

    // The list holds frames 0 and 1 only, so frame 2 leaves the tile undrawn rather than showing
    // something else.
    tile_set_frame(t, 2); // no such frame: left out
    draw();
    pic = read_screen();
    EXPECT_COLOR(pic, 160, 119, BLACK);
}

struct rotation_case {
    const char *what;
    vect_f body_pos, pivot;
    float angle;
    // For example a quarter turn about the origin maps (x, y) to (−y, x): the 20 × 10 tile moves
    // to world x −10..0, y 0..20, that is pixels x 150..160, rows 100..120.
    int x0, x1, y0, y1; // the turned 20 x 10 tile on screen
};

TEST_F(Render, RotatedTileTurnsAboutItsPivotInItsBodysCoordinates)
{
    const float pi = 3.14159265f;
    const rotation_case cases[] = {
        {"quarter turn about the body origin", {0, 0}, {0, 0}, pi / 2, 150, 160, 100, 120},
        {"quarter turn about the tile centre", {0, 0}, {10, 5}, pi / 2, 165, 175, 105, 125},
        {"half turn", {0, 0}, {0, 0}, pi, 140, 160, 120, 130},
        {"on a moved body", {50, 0}, {0, 0}, pi / 2, 200, 210, 100, 120},
        {"angle 0", {0, 0}, {3, 3}, 0, 160, 180, 110, 120},
    };
    for (const rotation_case &c : cases) {
        SCOPED_TRACE(c.what);
        World *w = new_world();
        full_camera(w);
        Body *b = body_new(&w->static_body, c.body_pos, 0);
        Tile *t = plain_tile(b, {0, 0}, {20, 10}, WHITE);
        tile_set_angle(t, c.pivot, c.angle);
        // an unrotated neighbour of the same body keeps its place
        plain_tile(b, {-40, -40}, {10, 10}, color_word(255, 0, 0), 1);
        draw();
        picture pic = read_screen();
        const rgba white = rgb(255, 255, 255);
        // The checks sit one or two pixels inside and outside the edges of the turned rectangle.
        EXPECT_COLOR(pic, c.x0 + 1, c.y0 + 1, white);
        EXPECT_COLOR(pic, c.x1 - 2, c.y1 - 2, white);
        EXPECT_COLOR(pic, c.x0 - 2, (c.y0 + c.y1) / 2, BLACK);
        EXPECT_COLOR(pic, c.x1 + 1, (c.y0 + c.y1) / 2, BLACK);
        EXPECT_COLOR(pic, (c.x0 + c.x1) / 2, c.y0 - 2, BLACK);
        EXPECT_COLOR(pic, (c.x0 + c.x1) / 2, c.y1 + 1, BLACK);
        // The neighbour at body (−40, −40), 10 × 10, covers pixels bx − 40..bx − 30, by + 30..by +
        // 40 and is probed at its middle.
        int bx = 160 + static_cast<int>(c.body_pos.x), by = 120 - static_cast<int>(c.body_pos.y);
        EXPECT_COLOR(pic, bx - 35, by + 35, rgb(255, 0, 0));
        clear_scene();
    }
}

TEST_F(Render, PropertiesRunOnTheClockOfTheirOwnBody)
{
    World *w = new_world(); // 10 ms steps
    Camera *cam = full_camera(w);
    Body *fast = body_new(&w->static_body, {0, 0}, 0);
    Body *slow = body_new(&w->static_body, {0, 40}, 0);
    for (Body *b : {fast, slow}) {
        Tile *t = plain_tile(b, {0, 0}, {10, 10}, WHITE);
        // Both tiles run the same animation towards x 100 and pure red; only their bodies' clocks
        // differ.
        tile_anim_pos(t, ANIM_CLAMP, {100, 0}, 1, 0);
        tile_anim_color(t, ANIM_CLAMP, color_word(255, 0, 0), 1, 0);
    }
    cam_set_color(cam, color_word(0, 0, 0));
    cam_anim_color(cam, ANIM_CLAMP, color_word(0, 0, 200), 1, 0);
    // The step counters are set directly: at 10 ms each, 50 steps is half a second, so the fast
    // tile is half way, x 50 and green and blue 255 → 128.
    fast->step = 50;     // half a second
    slow->step = 0;      // not started
    // The camera's background runs on the camera body's own clock: a quarter of the way from 0 to
    // 200 blue gives 50.
    cam->body.step = 25; // a quarter
    draw();
    picture pic = read_screen();
    EXPECT_COLOR(pic, 215, 115, rgb(255, 128, 128)); // fast tile at x 50..59, half way to red
    EXPECT_COLOR(pic, 165, 75, rgb(255, 255, 255));  // slow tile at x 0..9, still white
    EXPECT_COLOR(pic, 165, 115, rgb(0, 0, 50));      // background a quarter of the way
    EXPECT_COLOR(pic, 215, 75, rgb(0, 0, 50));
}

TEST_F(Render, CameraDrawsItsWorldAndItsOwnBodyOnly)
{
    World *w = new_world();
    Camera *cam = full_camera(w);
    plain_tile(&w->static_body, {0, 0}, {10, 10}, color_word(255, 0, 0));
    // A tile on the camera body stays at the same pixels, x 60..69, y 210..219, wherever the
    // camera moves.
    plain_tile(&cam->body, {-100, -100}, {10, 10}, color_word(0, 255, 0)); // fixed on screen
    Body *child = body_new(&cam->body, {0, 0}, 0);
    plain_tile(child, {50, 50}, {10, 10}, WHITE); // a child of the camera body: not drawn

    World *other = new_world();
    Camera *other_cam = new_camera(other, {10, 10}, {0, 10, 10, 0});
    // The disabled camera must draw nothing of its world or body over the enabled view.
    other_cam->disabled = 1;
    plain_tile(&other->static_body, {20, 20}, {10, 10}, WHITE);
    plain_tile(&other_cam->body, {30, -30}, {10, 10}, WHITE);

    for (float x : {0.0f, 40.0f}) {
        cam_set_pos(cam, {x, 0});
        draw();
        picture pic = read_screen();
        // Moving the camera 40 units right moves world tiles 40 pixels left.
        int sx = 160 - static_cast<int>(x);
        EXPECT_COLOR(pic, sx + 5, 115, rgb(255, 0, 0));
        EXPECT_COLOR(pic, 65, 215, rgb(0, 255, 0));
        EXPECT_COLOR(pic, 215, 65, BLACK);      // child of the camera body
        EXPECT_COLOR(pic, sx + 25, 95, BLACK);  // the other world
        EXPECT_COLOR(pic, sx + 35, 145, BLACK); // the other camera's body
    }
}

TEST_F(Render, FullyTransparentTilesAreSkipped)
{
    World *w = new_world();
    Camera *cam = full_camera(w);
    cam_set_color(cam, color_word(200, 100, 50));
    // drawn, a multiply in black would blacken the background; an add in white whiten it
    Tile *mul = plain_tile(&w->static_body, {0, 0}, {10, 10}, color_word(0, 0, 0, 0));
    mul->flags = TILE_BLEND_MULTIPLY;
    Tile *add = plain_tile(&w->static_body, {20, 0}, {10, 10}, color_word(255, 255, 255, 0), 1);
    add->flags = TILE_BLEND_ADD;
    draw();
    picture pic = read_screen();
    EXPECT_COLOR(pic, 165, 115, rgb(200, 100, 50));
    EXPECT_COLOR(pic, 185, 115, rgb(200, 100, 50));
}

// Each tile its own patch of screen; their depth order interleaves bodies,
// textures, rotations and blend modes so that every state change is crossed.
TEST_F(Render, MixedSceneKeepsEachTilesTextureBodyRotationAndMode)
{
    Texture *grid = grid_texture();
    Texture *solid = png_texture("solid.png", 2, 2, std::vector<uint32_t>(4, color_word(0, 0, 255)));
    const TexFrag g_frame = {0, 1, 1, 0}; // texel (0, 0)
    const TexFrag s_frame = {0, 2, 2, 0};
    SpriteList *g = spritelist_new(grid, &g_frame, 1);
    SpriteList *s = spritelist_new(solid, &s_frame, 1);
    World *w = new_world();
    Camera *cam = full_camera(w);
    cam_set_color(cam, color_word(40, 40, 40));
    Body *b1 = body_new(&w->static_body, {-100, 0}, 0);
    Body *b2 = body_new(&w->static_body, {100, 0}, 0);

    sprite_tile(b1, g, {0, 0}, {10, 10}, 0);                             // A
    plain_tile(b1, {20, 0}, {10, 10}, color_word(255, 255, 0), 1);       // B: plain after textured
    sprite_tile(b2, g, {0, 0}, {10, 10}, 2);                             // C: other body
    Tile *d = sprite_tile(b2, s, {20, 0}, {10, 10}, 3);                  // D: other texture, add
    d->flags = TILE_BLEND_ADD;
    Tile *e = sprite_tile(b1, s, {40, 0}, {20, 10}, 4);                  // E: rotated, back on b1
    tile_set_angle(e, {40, 0}, 3.14159265f / 2);
    sprite_tile(b1, s, {60, 0}, {10, 10}, 5);                            // F: after the rotation
    Tile *g2 = plain_tile(b2, {40, 0}, {10, 10}, color_word(255, 0, 0, 128), 6); // G: source again
    (void)g2;
    draw();
    picture pic = read_screen();
    EXPECT_COLOR(pic, 65, 115, texel_rgb(0, 0));           // A at x -100
    EXPECT_COLOR(pic, 85, 115, rgb(255, 255, 0));          // B at x -80
    EXPECT_COLOR(pic, 265, 115, texel_rgb(0, 0));          // C at x 100
    // D adds the blue texture to the grey 40: (40, 40, 255).
    EXPECT_COLOR(pic, 285, 115, rgb(40, 40, 255));         // D at x 120, added to the background
    // E turns about (40, 0) of b1 to body x 30..40, y 0..20, that is world x −70..−60.
    EXPECT_COLOR(pic, 95, 105, rgb(0, 0, 255));            // E turned up: x -70..-60, y 0..20
    EXPECT_COLOR(pic, 105, 115, rgb(40, 40, 40));          // where E would lie unturned
    EXPECT_COLOR(pic, 125, 115, rgb(0, 0, 255));           // F at x -40
    // Half-transparent red over 40: 255 × 0.502 + 40 × 0.498 ≈ 147, 40 × 0.498 ≈ 20.
    EXPECT_COLOR(pic, 305, 115, rgb(147, 20, 20));         // G at x 140, half red
    EXPECT_COLOR(pic, 10, 10, rgb(40, 40, 40));
}

TEST_F(Render, AtMostFiveThousandTilesPerCamera)
{
    struct {
        unsigned world_tiles;
        bool camera_tile_drawn;
    } cases[] = {{MAX_CAMERA_TILES - 1, true}, {MAX_CAMERA_TILES, false}, {MAX_CAMERA_TILES + 5, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.world_tiles);
        World *w = new_world();
        Camera *cam = full_camera(w);
        // gathered first: the world's tiles; the camera body's tile comes last
        for (unsigned i = 0; i < c.world_tiles; i++)
            plain_tile(&w->static_body, {-100, -100}, {10, 10}, color_word(255, 0, 0), 1);
        plain_tile(&cam->body, {50, 50}, {10, 10}, color_word(0, 255, 0), 0);
        draw();
        picture pic = read_screen();
        EXPECT_COLOR(pic, 65, 215, rgb(255, 0, 0));
        EXPECT_COLOR(pic, 215, 65, c.camera_tile_drawn ? rgb(0, 255, 0) : BLACK);
        clear_scene();
    }
}

// The texture state mirrors bound_texture, the model-view stack is balanced
// and the blend state is described by blend_mode_current after every camera.
TEST_F(Render, OpenGLStateRulesHoldAfterEachCamera)
{
    Texture *tex = grid_texture();
    const TexFrag frame = {0, 2, 2, 0};
    SpriteList *sl = spritelist_new(tex, &frame, 1);
    struct {
        const char *what;
        bool background, textured_last, plain_first;
        unsigned last_mode;
    } cases[] = {
        {"nothing but a background", true, false, false, 0},
        {"textured last", false, true, true, TILE_BLEND_SOURCE},
        {"plain last after a background", true, false, false, TILE_BLEND_MASK},
        {"textured with background", true, true, false, TILE_BLEND_ALPHA},
        {"destination last", false, false, true, TILE_BLEND_DESTINATION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        World *w = new_world();
        Camera *cam = full_camera(w);
        if (c.background)
            cam_set_color(cam, color_word(10, 20, 30));
        if (c.plain_first)
            plain_tile(&w->static_body, {0, 0}, {5, 5}, WHITE, 0);
        // A last_mode of 0 means no last tile is made.
        if (c.last_mode) {
            Tile *t = c.textured_last ? sprite_tile(&w->static_body, sl, {10, 0}, {5, 5}, 1)
                                      : plain_tile(&w->static_body, {10, 0}, {5, 5}, WHITE, 1);
            t->flags = c.last_mode;
        }
        draw();
        // Texturing and the texture coordinate array must be on exactly when a texture is bound.
        EXPECT_EQ(glIsEnabled(GL_TEXTURE_2D), bound_texture != 0);
        EXPECT_EQ(glIsEnabled(GL_TEXTURE_COORD_ARRAY), bound_texture != 0);
        // Which texture stays bound is only checked when some tile was drawn.
        if (c.last_mode || c.plain_first) {
            EXPECT_EQ(bound_texture != 0, c.textured_last);
        }
        GLint depth = 0;
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
        EXPECT_EQ(depth, 1);
        GLboolean mask[4];
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        GLint src = 0, env = 0;
        glGetIntegerv(GL_BLEND_SRC, &src);
        glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &env);
        // After a destination tile the blend state counts as none; other modes stay current, a
        // mask keeps colour writes off and alpha mode leaves the GL_COMBINE environment.
        if (c.last_mode == TILE_BLEND_DESTINATION) {
            EXPECT_EQ(blend_mode_current, BLEND_MODE_NONE);
        } else if (c.last_mode) {
            EXPECT_EQ(blend_mode_current, c.last_mode);
            EXPECT_EQ(mask[0], c.last_mode != TILE_BLEND_MASK);
            EXPECT_EQ(env, c.last_mode == TILE_BLEND_ALPHA ? GL_COMBINE : GL_MODULATE);
        } else {
            // With only a background drawn, blending is the plain source-alpha kind with all
            // colour channels writable.
            EXPECT_EQ(blend_mode_current, BLEND_MODE_NONE);
            EXPECT_EQ(src, GL_SRC_ALPHA);
            EXPECT_TRUE(mask[0] && mask[3]);
        }
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        clear_scene();
    }
}

TEST_F(Render, WithoutMainFramebufferCamerasDrawIntoTheWindowShiftedByHeightOffset)
{
    World *w = new_world();
    Camera *cam = new_camera(w, {100, 100}, {0, 100, 240, 140});
    cam_set_color(cam, color_word(0, 0, 255));
    // Set only for this test and put back to 0 right after the window is read.
    height_offset = 8; // as the window code sets it without framebuffer objects
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    // Draws straight into the window, without draw's own framebuffer path.
    render_clear();
    render(cam);
    picture pic = read_window();
    height_offset = 0;
    // window rows counted from the top: the viewport's bottom row 239 moved up by 8
    EXPECT_COLOR(pic, 50, 231, rgb(0, 0, 255));
    EXPECT_COLOR(pic, 50, 232, BLACK);
    EXPECT_COLOR(pic, 50, 132, rgb(0, 0, 255));
    EXPECT_COLOR(pic, 50, 131, BLACK);
}

TEST_F(Render, OutsideViewShowsTwiceTheExtentAtHalfScale)
{
    World *w = new_world();
    full_camera(w);
    plain_tile(&w->static_body, {0, 0}, {20, 20}, WHITE);
    plain_tile(&w->static_body, {200, 0}, {20, 20}, color_word(255, 0, 0)); // beyond the normal view
    // Twice the extent at half scale: the white 20 × 20 tile shrinks to pixels x 160..169, y
    // 110..119, and the red tile at world x 200..220 appears at x 260..269.
    outsideView = 1;
    draw();
    picture pic = read_screen();
    EXPECT_COLOR(pic, 160, 119, rgb(255, 255, 255));
    EXPECT_COLOR(pic, 169, 110, rgb(255, 255, 255));
    EXPECT_COLOR(pic, 170, 110, BLACK);
    EXPECT_COLOR(pic, 265, 115, rgb(255, 0, 0));
}

// A texture's rows count from the image's top: drawing into one puts the
// view's top row at texel row 0, whatever outsideView says.
TEST_F(Render, DrawingIntoATextureStoresTheViewTopRowFirst)
{
    World *w = new_world();
    Camera *cam = new_camera(w, {160, 120}, {0, 160, 120, 0});
    // At (−80, 50), 10 × 10, it fills the view's top-left corner, pixels 0..9 in both directions;
    // the blue tile fills the bottom-right corner.
    plain_tile(&w->static_body, {-80, 50}, {10, 10}, color_word(255, 0, 0));  // top-left of the view
    plain_tile(&w->static_body, {70, -60}, {10, 10}, color_word(0, 0, 255)); // bottom-right
    // Set only to show that drawing into a texture ignores it.
    outsideView = 1;

    GLuint tex = 0, fb = 0;
    glGenTextures(1, &tex);
    texture_bind_id(tex);
    // Allocates 256 × 128 texels without data; glClear after attaching gives them a known start.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 256, 128, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, tex, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    render_to_framebuffer(cam);
    std::vector<uint8_t> px(256 * 128 * 4);
    // glReadPixels returns rows from row 0 of the texture upwards, so px row 0 is texel row 0.
    glReadPixels(0, 0, 256, 128, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glDeleteFramebuffers(1, &fb);
    // Puts the main framebuffer back so later drawing and reading use it again.
    bind_main_framebuffer();
    texture_bind_id(0);
    glDeleteTextures(1, &tex);

    auto texel_at = [&px](int col, int row) {
        // Four bytes per texel, 256 texels per row.
        const uint8_t *p = &px[(static_cast<size_t>(row) * 256 + col) * 4];
        return rgb(p[0], p[1], p[2]);
    };
    // The red tile lands at texel rows 0..9, the view's top row first; the blue one at rows
    // 110..119.
    EXPECT_TRUE(color_near(texel_at(0, 0), rgb(255, 0, 0)));
    EXPECT_TRUE(color_near(texel_at(9, 9), rgb(255, 0, 0)));
    EXPECT_TRUE(color_near(texel_at(10, 10), BLACK));
    EXPECT_TRUE(color_near(texel_at(159, 119), rgb(0, 0, 255)));
    EXPECT_TRUE(color_near(texel_at(150, 110), rgb(0, 0, 255)));
    EXPECT_TRUE(color_near(texel_at(149, 109), BLACK));
    // The bottom-left corner of the view held no tile, so it stays black.
    EXPECT_TRUE(color_near(texel_at(0, 119), BLACK));
}

} // namespace
