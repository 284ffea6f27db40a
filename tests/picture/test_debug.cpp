#include "picture.h"

#include "body.h"
#include "camera.h"
#include "common.h"
#include "config.h"
#include "mem.h"
#include "property.h"
#include "render.h"
#include "shape.h"
#include "texture.h"
#include "tile.h"
#include "world.h"
#include "world_support.h"

#include "OpenGL_include.h"

#include <SDL.h>

#include <vector>

namespace {

const rgba BLACK = rgb(0, 0, 0);
const rgba RED = rgb(255, 0, 0);
const rgba GREEN = rgb(0, 255, 0);
const rgba BLUE = rgb(0, 0, 255);
const rgba YELLOW = rgb(255, 255, 0);
const rgba ONE_IN_TEN = rgb(25, 229, 0); // a cell holding 1 of grid_many (10) objects

enum layer { L_SHAPES, L_SHAPE_BBS, L_BODIES, L_GRID, L_AXES, NUM_LAYERS };

struct probe {
    int x, y; // screen pixel, y down
    rgba color;
};

// The scene is seen by a camera of the whole screen centred on (-0.5, -0.5),
// so that world point (X, Y) is the centre of screen pixel (160 + X, 119 - Y):
// lines along whole units light one row or column of pixels.
const std::vector<probe> layer_probes[NUM_LAYERS] = {
    // shape outlines at the bodies' current places, red once they touched
    {{60, 194, BLUE}, {260, 194, RED}},
    // grid boxes over the whole paths of moving bodies
    {{110, 194, YELLOW}, {310, 194, YELLOW}},
    // points 3 pixels across at every body of the world and camera trees
    {{130, 9, RED}, {131, 10, RED}, {110, 9, RED}, {290, 9, RED}, {289, 8, RED}},
    // occupied cells, inset 2 units
    {{235, 44, ONE_IN_TEN}, {85, 194, ONE_IN_TEN}, {35, 44, RED}},
    // 100 units of each axis
    {{100, 119, RED}, {250, 119, RED}, {160, 59, GREEN}, {160, 179, GREEN}},
};
// Pixels no layer draws: beside a body point, past the ends of the axes, in an
// empty cell.
const std::vector<probe> never_drawn = {
    {132, 9, BLACK}, {285, 119, BLACK}, {160, 7, BLACK}, {190, 149, BLACK},
};

class DebugOverlay : public Picture {
protected:
    void SetUp() override
    {
        Picture::SetUp();
        config.grid_many = 10;
        world = world_new("debug", 10, {-400, 400, -400, 400}, 50, 0);
        cam = new_camera(world, {SCREEN_W, SCREEN_H}, {0, SCREEN_W, SCREEN_H, 0}, {-0.5f, -0.5f});
        Group *g = test_group(world, "things");
        const uint32_t blue = color_32bit(0, 0, 1, 1);
        auto shape = [&](Body *b, BB rect) {
            Shape *s = shape_new(b, g, SHAPE_RECTANGLE, ShapeDef{rect});
            s->color = blue;
            return s;
        };
        // Static, alone in cell (1, 1).
        shape(body_new(&world->static_body, {125, 75}, 0), {-75, -25, -25, 25});
        // Moving right by 50; touched another shape in the last pass.
        Body *b = body_new(&world->static_body, {125, -75}, 0);
        body_anim_pos(b, ANIM_CLAMP, {175, -75}, 1000, 0);
        shape(b, {-75, -25, -25, 25})->flags |= SHAPE_INTERSECT;
        // Moving right by 50 through cells (-3, -2) and (-2, -2).
        Body *d = body_new(&world->static_body, {-150, -100}, 0);
        body_anim_pos(d, ANIM_CLAMP, {-100, -100}, 1000, 0);
        shape(d, {0, 50, 0, 50});
        // grid_many shapes in cell (-3, 1).
        Body *e = body_new(&world->static_body, {-150, 50}, 0);
        for (unsigned i = 0; i < config.grid_many; i++)
            shape(e, {0, 50, 0, 50});
        // Bodies without shapes: one below another, one below the camera's body.
        Body *p = body_new(&world->static_body, {-30, 110}, 0);
        body_new(p, {-20, 0}, 0);
        body_new(&cam->body, {130.5f, 110.5f}, 0);
    }

    // The frame as the frame loop draws it, overlay last.
    picture frame()
    {
        draw();
        render_debug(cam);
        return read_screen();
    }

    void expect_layers(const picture &pic, const bool (&shown)[NUM_LAYERS])
    {
        for (int l = 0; l < NUM_LAYERS; l++) {
            for (const probe &p : layer_probes[l]) {
                SCOPED_TRACE(testing::Message() << "layer " << l << (shown[l] ? " shown" : " hidden"));
                EXPECT_COLOR(pic, p.x, p.y, shown[l] ? p.color : BLACK);
            }
        }
        for (const probe &p : never_drawn)
            EXPECT_COLOR(pic, p.x, p.y, p.color);
    }

    World *world = nullptr;
    Camera *cam = nullptr;
};

struct switch_case {
    const char *what;
    int *flag;
    bool shown[NUM_LAYERS]; // shapes, shape boxes, bodies, grid, axes
};

TEST_F(DebugOverlay, EachSwitchShowsItsLayerAndTheAxesOnlyWithTheOutlineLayers)
{
    const switch_case cases[] = {
        {"shapes", &drawShapes, {true, false, false, false, true}},
        {"shape boxes", &drawShapeBBs, {false, true, false, false, true}},
        {"bodies", &drawBodies, {false, false, true, false, true}},
        {"grid", &drawGrid, {false, false, false, true, false}},
        {"tile boxes", &drawTileBBs, {false, false, false, false, true}},
    };
    for (const switch_case &c : cases) {
        SCOPED_TRACE(c.what);
        *c.flag = 1;
        expect_layers(frame(), c.shown);
        *c.flag = 0;
    }
}

TEST_F(DebugOverlay, AllSwitchesOffChangeNoPixelAndLeaveTheSharedStateAsTheTilesNeedIt)
{
    plain_tile(&world->static_body, {-20, -20}, {40, 40}, color_word(90, 60, 30, 128));
    draw();
    picture before = read_screen();
    blend_mode_current = TILE_BLEND_MULTIPLY;
    render_debug(cam);
    picture after = read_screen();
    EXPECT_TRUE(before.px == after.px);
    EXPECT_EQ(blend_mode_current, BLEND_MODE_NONE); // the next tile applies its own mode
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(glIsEnabled(GL_TEXTURE_2D) == GL_TRUE, bound_texture != 0);
    EXPECT_EQ(glIsEnabled(GL_TEXTURE_COORD_ARRAY) == GL_TRUE, bound_texture != 0);
}

TEST_F(DebugOverlay, LayersAreDrawnOpaqueOverTheTilesAndTheTilesBlendAgainNextFrame)
{
    // A half-transparent tile under the grid cell of (1, 1) and the outline of
    // the moving shape.
    const uint32_t half_white = color_word(255, 255, 255, 128);
    plain_tile(&world->static_body, {55, -110}, {100, 210}, half_white);
    drawGrid = drawShapes = 1;
    picture pic = frame();
    EXPECT_COLOR(pic, 235, 44, ONE_IN_TEN);
    EXPECT_COLOR(pic, 260, 194, RED);
    EXPECT_COLOR(pic, 235, 130, rgb(128, 128, 128)); // tile alone: blended over black
    drawGrid = drawShapes = 0;
    pic = frame();
    EXPECT_COLOR(pic, 235, 44, rgb(128, 128, 128));
}

TEST_F(DebugOverlay, OutsideViewShowsTwiceTheExtentAtHalfScale)
{
    drawBodies = outsideView = 1;
    // Out of the normal view; at half scale (-250, -200) lands at pixel (35, 219).
    body_new(&world->static_body, {-250, -200}, 0);
    picture pic = frame();
    EXPECT_COLOR(pic, 35, 219, RED);
    EXPECT_COLOR(pic, 145, 64, RED); // the body at (-30, 110)
    EXPECT_COLOR(pic, 130, 9, BLACK); // where it is without the switch
    EXPECT_COLOR(pic, 110, 119, RED); // the x axis: (-100, 0) to (100, 0) spans 110 to 210
    EXPECT_COLOR(pic, 105, 119, BLACK);
}

// More shapes in view than the overlay's lists hold: the first ones are drawn.
TEST_F(DebugOverlay, MoreShapesThanTheListsHoldDrawTheFirstOnes)
{
    Group *g = test_group(world, "crowd");
    Body *crowd = body_new(&world->static_body, {50, -75}, 0);
    for (int i = 0; i < 2001; i++)
        shape_new(crowd, g, SHAPE_RECTANGLE, ShapeDef{BB{-25, 25, -25, 25}})->color = color_32bit(0, 0, 1, 1);
    drawShapes = 1;
    picture pic = frame();
    EXPECT_COLOR(pic, 185, 194, BLUE); // left edge of the outlines, (25, -75)
    drawShapes = 0;
    drawShapeBBs = 1;
    pic = frame();
    EXPECT_COLOR(pic, 185, 194, YELLOW);
}

// Its half size rounds to 0: a view of no extent, with no box to look up.
TEST_F(DebugOverlay, ACameraUnderOneUnitAcrossStopsNothing)
{
    Camera *thin = new_camera(world, {1, 1}, {0, SCREEN_W, SCREEN_H, 0});
    cam_set_pos(thin, {125, 75}); // over a shape and an occupied cell
    drawShapes = drawShapeBBs = drawGrid = drawBodies = 1;
    draw();
    render_debug(thin);
    while (glGetError() != GL_NO_ERROR) {
    } // the empty projection's
}

// Alt and a key, as the debug keys are pressed, queued for the frame loop.
void push_alt_key(SDLKey sym)
{
    SDL_Event e = {};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = KMOD_LALT;
    ASSERT_EQ(SDL_PushEvent(&e), 0);
}

// Only in debug mode do the debug keys reach the overlay of the frame loop.
TEST_F(DebugOverlay, KeysTurnTheLayersOnOnlyInDebugMode)
{
    uint32_t (*ticks)(void) = gameloop_ticks;
    gameloop_ticks = [] { return 0u; };
    config.FPSUpdateInterval = 1000; // no frame-rate lines
    auto alt_key = push_alt_key;
    auto frame_loop = [] {
        bind_main_framebuffer();
        run_game(nullptr);
        return read_screen();
    };
    const probe &body = layer_probes[L_BODIES][0];

    config.debug = 0;
    alt_key(SDLK_b);
    picture pic = frame_loop();
    EXPECT_EQ(debug_cam, nullptr);
    EXPECT_COLOR(pic, body.x, body.y, BLACK);

    config.debug = 1;
    alt_key(SDLK_b);
    pic = frame_loop();
    EXPECT_EQ(debug_cam, cam);
    EXPECT_COLOR(pic, body.x, body.y, RED);
    alt_key(SDLK_b);
    pic = frame_loop();
    EXPECT_COLOR(pic, body.x, body.y, BLACK);

    config.debug = 0;
    gameloop_ticks = ticks;
}

// Past the last camera C takes the layers off the screen but not the doubled
// extent of O; the next key brings the overlay back and turns its layer on.
TEST_F(DebugOverlay, PastTheLastCameraTheOutsideViewStays)
{
    uint32_t (*ticks)(void) = gameloop_ticks;
    gameloop_ticks = [] { return 0u; };
    config.FPSUpdateInterval = 1000; // no frame-rate lines
    auto alt_key = [](SDLKey sym) {
        push_alt_key(sym);
        bind_main_framebuffer();
        run_game(nullptr);
    };
    config.debug = 1;
    alt_key(SDLK_o);
    EXPECT_EQ(debug_cam, cam);
    EXPECT_EQ(outsideView, 1);
    alt_key(SDLK_c); // one camera: past the last
    EXPECT_EQ(debug_cam, nullptr);
    EXPECT_EQ(outsideView, 1);
    alt_key(SDLK_o); // back on the first camera, O on rather than switched
    EXPECT_EQ(debug_cam, cam);
    EXPECT_EQ(outsideView, 1);
    alt_key(SDLK_o);
    EXPECT_EQ(outsideView, 0);
    config.debug = 0;
    gameloop_ticks = ticks;
}

} // namespace
