/*
 * Checks the main framebuffer: the 320x240 logical screen is drawn into power-of-two texture
 * storage, then shown in a 400-wide window with its aspect kept and black bars at the sides. Tests
 * draw a frame with draw(), copy it to the window with draw_main_framebuffer(), and read pixels
 * back from one or both. They also check that the GL state left after the window copy, and a
 * tile's blend mode, do not leak into the next frame. Further tests cover clearing after a frame
 * that ends in a mask, and run_game drawing only the enabled cameras in list order.
 */
#include "picture.h"

#include "camera.h"
#include "common.h"
#include "config.h"
#include "render.h"
#include "spritelist.h"
#include "texture.h"
#include "tile.h"
#include "world.h"

#include "OpenGL_include.h"

namespace {

const rgba BLACK = rgb(0, 0, 0);
constexpr int BAR = 40; // (400 - 320) / 2

using MainFramebuffer = Picture;

TEST_F(MainFramebuffer, IsTheLogicalScreenInPowerOfTwoStorage)
{
    EXPECT_NE(main_framebuffer, 0u);
    EXPECT_NE(mainfb_texture_id, 0u);
    EXPECT_FLOAT_EQ(mainfb_texture_s, 0.625f); // 320 of 512
    EXPECT_FLOAT_EQ(mainfb_texture_t, 0.9375f); // 240 of 256
    EXPECT_EQ(height_offset, 0);
    // The picture's window edges are fractions of the window width: 40/400 = 0.1 and 360/400 =
    // 0.9.
    EXPECT_NEAR(config.w_l, 0.1f, 1e-6);
    EXPECT_NEAR(config.w_r, 0.9f, 1e-6);
    EXPECT_FLOAT_EQ(config.w_b, 0.0f);
    EXPECT_FLOAT_EQ(config.w_t, 1.0f);
    EXPECT_EQ(config.window_width, 400u);
    EXPECT_EQ(config.fullscreen, 0);
}

TEST_F(MainFramebuffer, WindowShowsThePictureWithItsAspectKeptAndBlackBars)
{
    World *w = new_world();
    Camera *cam = full_camera(w);
    cam_set_color(cam, color_word(255, 255, 255));
    // The assertions below place this tile on window pixels BAR to BAR+9 in rows 0 to 9.
    plain_tile(&w->static_body, {-160, 110}, {10, 10}, color_word(255, 0, 0)); // top-left corner
    plain_tile(&w->static_body, {150, -120}, {10, 10}, color_word(0, 0, 255)); // bottom-right
    draw();
    draw_main_framebuffer();
    picture win = read_window();
    for (int y : {0, 120, 239}) {
        EXPECT_COLOR(win, 0, y, BLACK);
        EXPECT_COLOR(win, BAR - 1, y, BLACK);
        EXPECT_COLOR(win, BAR + SCREEN_W, y, BLACK);
        EXPECT_COLOR(win, WINDOW_W - 1, y, BLACK);
    }
    EXPECT_COLOR(win, BAR, 0, rgb(255, 0, 0));
    EXPECT_COLOR(win, BAR + 9, 9, rgb(255, 0, 0));
    EXPECT_COLOR(win, BAR + 10, 10, rgb(255, 255, 255));
    EXPECT_COLOR(win, BAR + SCREEN_W - 1, SCREEN_H - 1, rgb(0, 0, 255));
    EXPECT_COLOR(win, BAR + SCREEN_W - 11, SCREEN_H - 11, rgb(255, 255, 255));
    EXPECT_COLOR(win, BAR + 160, 120, rgb(255, 255, 255));

    // the state the next frame starts from
    EXPECT_EQ(bound_texture, mainfb_texture_id);
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D) && glIsEnabled(GL_TEXTURE_COORD_ARRAY));
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_TRUE(glIsEnabled(GL_COLOR_ARRAY));
    EXPECT_EQ(blend_mode_current, BLEND_MODE_NONE);
}

// The last tile of a frame decides the blend state that the window drawing and
// the next frame meet.
TEST_F(MainFramebuffer, BlendStateOfTheLastTileDoesNotLeakIntoTheWindowOrTheNextFrame)
{
    std::string path = dir + "/alpha.png";
    // green: painted through in the alpha mode, it would turn red tiles black
    // under the ordinary modulation
    write_png(path, 1, 1, {color_word(0, 255, 0)});
    Texture *tex = texture_load(path.c_str(), 0);
    const TexFrag f = {0, 1, 1, 0};
    SpriteList *sl = spritelist_new(tex, &f, 1);
    struct {
        const char *what;
        unsigned mode;
        bool textured;
    } cases[] = {
        {"alpha", TILE_BLEND_ALPHA, true},
        {"mask", TILE_BLEND_MASK, false},
        {"destination", TILE_BLEND_DESTINATION, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        World *w = new_world();
        Camera *cam = full_camera(w);
        cam_set_color(cam, color_word(0, 0, 255));
        // Half-transparent red over a black clear gives (128, 0, 0) wherever the colour channels
        // are written.
        Tile *t = plain_tile(&w->static_body, {-5, -5}, {10, 10}, color_word(255, 0, 0, 128));
        t->sprite_list = c.textured ? sl : nullptr;
        t->flags = c.mode;
        cam_set_color(cam, 0); // the tile is the only blend state change
        // The second frame starts from whatever state the first frame's last tile and the window
        // copy left behind.
        for (int frame = 0; frame < 2; frame++) {
            SCOPED_TRACE(frame);
            draw();
            picture pic = read_screen();
            draw_main_framebuffer();
            picture win = read_window();
            rgba tile = pic.at(160, 120);
            // The window must show the framebuffer's colour unchanged, so the tile's blend mode
            // cannot have carried into the window copy.
            EXPECT_TRUE(color_near(win.at(BAR + 160, 120), tile));
            if (c.mode == TILE_BLEND_MASK) // alpha only: the colours stay clear
                EXPECT_TRUE(color_near(tile, BLACK));
            else // half red over black
                EXPECT_TRUE(color_near(tile, rgb(128, 0, 0)));
            // This pixel lies outside the tile, where only the black camera clear shows.
            EXPECT_COLOR(win, BAR + 10, 10, BLACK);
        }
        clear_scene();
    }
}

TEST_F(MainFramebuffer, ClearingClearsEveryChannelAfterAFrameEndingInAMask)
{
    World *w = new_world();
    Camera *cam = full_camera(w);
    cam_set_color(cam, color_word(0, 255, 0));
    // In mask mode only alpha is written, so the green clear shows through, and the next clear
    // must still reach every channel.
    Tile *t = plain_tile(&w->static_body, {0, 0}, {10, 10}, color_word(255, 255, 255, 64));
    t->flags = TILE_BLEND_MASK;
    // straight into the window, as without framebuffer objects
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    render_clear();
    render(cam);
    EXPECT_COLOR(read_window(), 100, 100, rgb(0, 255, 0));
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    render_clear();
    EXPECT_COLOR(read_window(), 100, 100, BLACK);
}

TEST_F(MainFramebuffer, GameFrameDrawsEnabledCamerasInListOrder)
{
    World *w = new_world();
    // back fills the screen with red; front is a 100x100 green view over pixels 10 to 110; the
    // disabled blue camera must never appear.
    Camera *back = new_camera(w, {SCREEN_W, SCREEN_H}, {0, SCREEN_W, SCREEN_H, 0});
    back->sort = 0;
    cam_set_color(back, color_word(255, 0, 0));
    Camera *front = cam_new(w, {100, 100}, {10, 110, 110, 10});
    front->sort = 1;
    cam_set_color(front, color_word(0, 255, 0));
    cam_insert(front);
    Camera *off = cam_new(w, {SCREEN_W, SCREEN_H}, {0, SCREEN_W, SCREEN_H, 0});
    off->sort = 2;
    off->disabled = 1;
    cam_set_color(off, color_word(0, 0, 255));
    cam_insert(off);
    // Sort 0 puts back at the head of the list, so it is drawn first and front paints over it.
    ASSERT_EQ(cam_list, back);

    World *gone = new_world();
    debug_cam = cam_new(gone, {10, 10}, {0, 10, 10, 0});
    cam_insert(debug_cam);
    world_kill(gone); // the debug camera is released with its world

    bind_main_framebuffer();
    // One game frame runs while debug_cam belongs to a killed world; the sampled pixels show red
    // outside front, green inside it, and no blue anywhere.
    run_game(nullptr);
    picture pic = read_screen();
    EXPECT_COLOR(pic, 5, 5, rgb(255, 0, 0));
    EXPECT_COLOR(pic, 50, 50, rgb(0, 255, 0));
    EXPECT_COLOR(pic, 200, 200, rgb(255, 0, 0));
}

} // namespace
