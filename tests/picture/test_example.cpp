// The example game as its own program runs it: the same start-up, its own
// config.lua and scripts, then frames of the real game loop on a clock that
// moves 50 ms a frame. Each part the README lists is looked for where the
// engine's state puts it, on the frame read back from the logical screen.
#include "audio.h"
#include "body.h"
#include "camera.h"
#include "common.h"
#include "config.h"
#include "eapi_Lua.h"
#include "spritelist.h"
#include "texture.h"
#include "tile.h"
#include "world.h"

#include "OpenGL_include.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

struct rgba_t {
    int r, g, b;
};

std::ostream &operator<<(std::ostream &os, const rgba_t &c)
{
    return os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

testing::AssertionResult near(rgba_t got, rgba_t want, int tol = 4)
{
    if (abs(got.r - want.r) <= tol && abs(got.g - want.g) <= tol && abs(got.b - want.b) <= tol)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << got << ", want " << want;
}

rgba_t rgb_of(uint32_t word)
{
    return {static_cast<int>(word & 0xFF), static_cast<int>((word >> 8) & 0xFF),
            static_cast<int>((word >> 16) & 0xFF)};
}

float alpha_of(uint32_t word)
{
    return static_cast<float>(word >> 24) / 255.0f;
}

const rgba_t WHITE = {255, 255, 255};
// The base colours of the four frames of gems.png (tools/make-example-images.py).
const rgba_t GEM[4] = {{230, 40, 40}, {40, 200, 70}, {50, 90, 240}, {240, 210, 40}};
const rgba_t SHIP_WINDOW = {90, 200, 255}, SHIP_ENGINE = {255, 140, 30};

// --- the program ---------------------------------------------------------------------

uint32_t clock_ms;
uint32_t fake_ticks(void)
{
    return clock_ms;
}

lua_State *L;
std::string startup_failure = "start-up never ran";

// What main() does before its frame loop, in the example's directory.
void start_example()
{
    const char *display = getenv("DISPLAY");
    if (!display || !*display) {
        startup_failure = "DISPLAY is not set: the example is drawn with OpenGL under an X server "
                          "(tools/run-tests.sh starts one).";
        return;
    }
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (chdir(EXAMPLE_DIR) != 0) {
        startup_failure = "no example game at " EXAMPLE_DIR;
        return;
    }
    log_open(nullptr);
    srandom(0);
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, error_handler);
    errfunc_index = lua_gettop(L);
    cfg_read("config.lua");
    cfg_get_cstr("version", config.version, sizeof config.version);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) < 0) {
        startup_failure = std::string("SDL_Init: ") + SDL_GetError();
        return;
    }
    setup_memory();
    audio_init();
    create_window();
    init_gl_state();
    init_main_framebuffer();
    if (!glGenFramebuffers) {
        startup_failure = "The OpenGL driver has no framebuffer objects.";
        return;
    }
    eapi_register(L);
    lua_getfield(L, eapi_index, "__CallFunc");
    callfunc_index = lua_gettop(L);
    gameloop_ticks = fake_ticks;
    if (luaL_loadfile(L, "script/first.lua") != 0 || lua_pcall(L, 0, 0, errfunc_index) != 0) {
        startup_failure = std::string("first.lua: ") + lua_tostring(L, -1);
        return;
    }
    startup_failure.clear();
}

struct shot_t {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    rgba_t at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= w || y >= h) {
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") is off the screen";
            return {-1, -1, -1};
        }
        const uint8_t *p = &px[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

// Runs frames of the game loop until the game clock reaches `ms`, and reads
// back the logical screen of the last one.
shot_t run_until(uint32_t ms)
{
    while (clock_ms < ms) {
        clock_ms += 50; // the longest frame the loop takes whole
        bind_main_framebuffer();
        run_game(L);
        draw_main_framebuffer();
        SDL_GL_SwapBuffers();
    }
    bind_main_framebuffer();
    shot_t s;
    s.w = static_cast<int>(config.screen_width);
    s.h = static_cast<int>(config.screen_height);
    s.px.resize(static_cast<size_t>(s.w) * s.h * 4);
    glReadPixels(0, 0, s.w, s.h, GL_RGBA, GL_UNSIGNED_BYTE, s.px.data());
    // EXAMPLE_PICTURE=FILE keeps the frame as a PPM image, to look at by eye.
    if (const char *dump = getenv("EXAMPLE_PICTURE")) {
        FILE *f = fopen(dump, "wb");
        if (!f)
            return s;
        fprintf(f, "P6 %d %d 255\n", s.w, s.h);
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++)
                fwrite(&s.px[(static_cast<size_t>(s.h - 1 - y) * s.w + x) * 4], 1, 3, f);
        fclose(f);
    }
    return s;
}

// --- where the engine's state puts things ----------------------------------------------

// A tile as one camera shows it: screen pixels, y down.
struct placed_t {
    Tile *tile;
    Camera *cam;
    int order; // in drawing order
    float l, r, top, bottom;
    // What the tile shows at the moment of the scene.
    unsigned frame;
    uint32_t color;
    float angle;
    float cx() const { return (l + r) / 2; }
    float cy() const { return (top + bottom) / 2; }
};

struct scene_t {
    std::vector<placed_t> tiles;
    std::vector<Camera *> cams;
    rgba_t bg; // the looks camera's background, which lies under everything

    // The screen pixel of world point p seen by cam.
    static void to_screen(const Camera *cam, vect_f p, float *x, float *y)
    {
        vect_f c = body_pos(const_cast<Body *>(&cam->body));
        float sx = static_cast<float>(cam->viewport.r - cam->viewport.l) / static_cast<float>(cam->size.x);
        float sy = static_cast<float>(cam->viewport.b - cam->viewport.t) / static_cast<float>(cam->size.y);
        *x = static_cast<float>(cam->viewport.l) + (p.x - c.x + static_cast<float>(cam->size.x) / 2) * sx;
        *y = static_cast<float>(cam->viewport.t) + (c.y + static_cast<float>(cam->size.y) / 2 - p.y) * sy;
    }

    placed_t place(Tile *t, Camera *cam, int order) const
    {
        vect_f pos = vect_f_add(body_absolute_pos(t->body), tile_pos(t));
        vect_f size = tile_size(t);
        if (size.x < 0 && t->sprite_list)
            size = texfrag_sizef(&t->sprite_list->frames[tile_frame(t) % t->sprite_list->num_frames]);
        placed_t p{t, cam, order, 0, 0, 0, 0, tile_frame(t), tile_color(t), tile_angle(t)};
        to_screen(cam, pos, &p.l, &p.bottom);
        to_screen(cam, {pos.x + size.x, pos.y + size.y}, &p.r, &p.top);
        if (p.angle != 0) { // any turn stays inside the circle about its centre
            float half = std::hypot(p.r - p.l, p.bottom - p.top) / 2, x = p.cx(), y = p.cy();
            p.l = x - half, p.r = x + half, p.top = y - half, p.bottom = y + half;
        }
        return p;
    }

    static scene_t now()
    {
        scene_t s;
        int order = 0;
        for (Camera *cam = cam_list; cam; cam = cam->next, order++) {
            s.cams.push_back(cam);
            if (cam->disabled)
                continue;
            Body *root = &cam->body.world->static_body;
            for (Body *b = root; b; b = body_tree_next(b, root))
                for (Tile *t = b->tiles; t; t = t->next)
                    s.tiles.push_back(s.place(t, cam, order));
        }
        s.bg = rgb_of(cam_color(s.camera_of("looks")));
        return s;
    }

    Camera *camera_of(const char *world) const
    {
        for (Camera *cam : cams)
            if (!strcmp(cam->body.world->name, world))
                return cam;
        ADD_FAILURE() << "no camera shows the world " << world;
        return nullptr;
    }
    int order_of(const Camera *cam) const
    {
        for (size_t i = 0; i < cams.size(); i++)
            if (cams[i] == cam)
                return static_cast<int>(i);
        return -1;
    }
    // The tiles of a world, as its first camera shows them.
    std::vector<placed_t> of(const char *world) const
    {
        std::vector<placed_t> out;
        Camera *cam = camera_of(world);
        for (const placed_t &p : tiles)
            if (p.cam == cam)
                out.push_back(p);
        return out;
    }

    static bool plain_white(const placed_t &p)
    {
        return !p.tile->sprite_list && p.color == 0xFFFFFFFF;
    }
    // True when nothing but `t` is drawn at pixel (x, y) from t's camera on,
    // give or take a pixel; plain white tiles do not count for a white one.
    bool clear_at(const placed_t &me, float x, float y) const
    {
        bool white = plain_white(me);
        for (const placed_t &p : tiles) {
            if (p.tile == me.tile || p.order < me.order || (white && plain_white(p)))
                continue;
            if (x >= p.l - 1.5f && x <= p.r + 1.5f && y >= p.top - 1.5f && y <= p.bottom + 1.5f)
                return false;
        }
        return true;
    }
};

int px(float v)
{
    return static_cast<int>(std::floor(v));
}

bool is_gem(const Tile *t)
{
    return t->sprite_list && strstr(t->sprite_list->tex->name, "image/gems.png");
}
bool is_ship(const Tile *t)
{
    return t->sprite_list && strstr(t->sprite_list->tex->name, "image/ship.png");
}
// The colour of a gem tile's frame: the frames are 16 texels wide, side by side.
rgba_t gem_color(const placed_t &p)
{
    const SpriteList *sl = p.tile->sprite_list;
    int which = sl->frames[p.frame % sl->num_frames].l / 16;
    return GEM[which & 3];
}

rgba_t mix(rgba_t under, rgba_t over, float a)
{
    auto m = [a](int u, int o) { return static_cast<int>(std::lround(u * (1 - a) + o * a)); };
    return {m(under.r, over.r), m(under.g, over.g), m(under.b, over.b)};
}

class Example : public testing::Test {
protected:
    static void SetUpTestSuite() { start_example(); }
    void SetUp() override { ASSERT_EQ(startup_failure, ""); }
};

// The instants looked at, few frames in (each frame is slow under an
// emulator), in the first four seconds or in a later cycle of four when the
// tests share one program: the turning square stands at 9 and 27 degrees, the
// gem animation at frames 0 and 1, the fading square is nine and seven tenths
// opaque, and the small map camera is on.
constexpr uint32_t CYCLE = 4000, T1 = 100, T2 = 300;

uint32_t at(uint32_t t)
{
    return (clock_ms + CYCLE - 1) / CYCLE * CYCLE + t;
}

} // namespace

TEST_F(Example, CamerasAreDrawnLooksFirstAndTheSquaresLast)
{
    run_until(clock_ms + 50);
    scene_t s = scene_t::now();
    ASSERT_EQ(s.cams.size(), 6u);
    const char *want[] = {"looks", "terrain", "motion", "sprites", "example", "example"};
    for (size_t i = 0; i < s.cams.size(); i++)
        EXPECT_STREQ(s.cams[i]->body.world->name, want[i]) << "camera " << i << " in drawing order";
}

TEST_F(Example, HillsFromNoiseAlongTheBottom)
{
    shot_t shot = run_until(at(T1));
    scene_t s = scene_t::now();
    std::vector<placed_t> hills = s.of("terrain");
    ASSERT_EQ(hills.size(), 60u);
    Camera *cam = s.camera_of("terrain");
    const float strip_top = static_cast<float>(cam->viewport.t);
    rgba_t bg = s.bg;
    int columns = 0;
    float lowest = 1e9f, highest = -1e9f;
    for (const placed_t &h : hills) {
        SCOPED_TRACE(testing::Message() << "hill column at x " << h.l << ", top " << h.top);
        EXPECT_NEAR(h.bottom, 480, 0.01);
        lowest = std::min(lowest, h.top);
        highest = std::max(highest, h.top);
        float x = h.cx(), foot = h.bottom - 2, top = std::max(h.top, strip_top);
        if (!s.clear_at(h, x, foot) || !s.clear_at(h, x, top + 1))
            continue; // a ball in front
        columns++;
        EXPECT_TRUE(near(shot.at(px(x), px(foot)), WHITE));
        EXPECT_TRUE(near(shot.at(px(x), px(top + 1)), WHITE));
        // Above a hill that ends inside the strip, and in the gap beside it,
        // the looks background shows.
        if (h.top > strip_top + 3 && s.clear_at(h, x, h.top - 2)) {
            EXPECT_TRUE(near(shot.at(px(x), px(h.top - 2)), bg));
        }
        if (s.clear_at(h, h.r + 0.5f, foot)) {
            EXPECT_TRUE(near(shot.at(px(h.r + 0.5f), px(foot)), bg));
        }
    }
    EXPECT_GE(columns, 50) << "of 60 hill columns seen whole";
    EXPECT_GT(highest - lowest, 10) << "the hills are flat";
}

TEST_F(Example, WhiteSquaresCircle)
{
    uint32_t t2 = at(T2);
    shot_t shots[2] = {run_until(t2 - T2 + T1), {}};
    scene_t scenes[2] = {scene_t::now(), {}};
    shots[1] = run_until(t2);
    scenes[1] = scene_t::now();
    const std::vector<placed_t> before = scenes[0].of("example");
    for (int k = 0; k < 2; k++) {
        std::vector<placed_t> squares = scenes[k].of("example");
        ASSERT_EQ(squares.size(), 8u);
        for (size_t i = 0; i < squares.size(); i++) {
            const placed_t &q = squares[i];
            SCOPED_TRACE(testing::Message() << "square " << i << " at t=" << (k ? T2 : T1) << " ms");
            EXPECT_TRUE(near(shots[k].at(px(q.cx()), px(q.cy())), WHITE));
            if (k == 1) {
                const placed_t &was = before[i];
                EXPECT_GT(std::hypot(q.cx() - was.cx(), q.cy() - was.cy()), 5) << "it has not moved";
            }
        }
    }
    // The small map in the upper right shows the same squares from afar.
    scene_t &s = scenes[1];
    int seen = 0;
    for (const placed_t &p : s.tiles) {
        if (p.cam != s.cams.back() || !s.clear_at(p, p.cx(), p.cy()))
            continue;
        EXPECT_GE(p.l, 480 - 1);
        EXPECT_LE(p.bottom, 120 + 1);
        EXPECT_TRUE(near(shots[1].at(px(p.cx()), px(p.cy())), WHITE));
        seen++;
    }
    EXPECT_GT(seen, 0) << "no square seen on the map";
}

TEST_F(Example, SpritesFromTheGamesImages)
{
    shot_t shot = run_until(at(T1));
    scene_t s = scene_t::now();
    int gems = 0, ships = 0, closeup = 0;
    for (const placed_t &p : s.of("sprites")) {
        SCOPED_TRACE(testing::Message() << "sprite at (" << p.l << ", " << p.top << ")");
        if (is_gem(p.tile)) {
            if (!s.clear_at(p, p.cx(), p.cy()))
                continue;
            EXPECT_TRUE(near(shot.at(px(p.cx()), px(p.cy())), gem_color(p)));
            gems++;
        } else if (is_ship(p.tile)) {
            // Texel (14, 8) of the 24 x 16 ship: its window.
            float x = p.l + (p.r - p.l) * 14.5f / 24, y = p.top + (p.bottom - p.top) * 8.0f / 16;
            if (!s.clear_at(p, x, y))
                continue;
            EXPECT_TRUE(near(shot.at(px(x), px(y)), SHIP_WINDOW));
            ships++;
        } else if (p.tile->sprite_list) {
            // The close-up of the start-up picture: the gem row's screen
            // x 256..384, rows 40..64 at twice the size; gem i's centre was
            // at (268 + 32 i, 52).
            for (int i = 0; i < 4; i++) {
                float x = p.l + static_cast<float>(268 + 32 * i - 256) * 2, y = p.top + (52 - 40) * 2;
                if (!s.clear_at(p, x, y))
                    continue;
                EXPECT_TRUE(near(shot.at(px(x), px(y)), GEM[i])) << "gem " << i << " of the close-up";
                closeup++;
            }
        }
    }
    EXPECT_EQ(gems, 5) << "gems seen";
    EXPECT_EQ(ships, 2) << "ships seen";
    EXPECT_GE(closeup, 3) << "gems of the close-up seen";
}

TEST_F(Example, PlanetsOrbitAndBallsBounce)
{
    uint32_t t2 = at(T2);
    shot_t shots[2] = {run_until(t2 - T2 + T1), {}};
    scene_t scenes[2] = {scene_t::now(), {}};
    shots[1] = run_until(t2);
    scenes[1] = scene_t::now();
    int planets = 0, balls = 0, still = 0;
    for (int k = 0; k < 2; k++) {
        std::vector<placed_t> things = scenes[k].of("motion");
        ASSERT_EQ(things.size(), 10u); // the sun, three planets, a moon, five balls
        std::vector<placed_t> before = scenes[0].of("motion");
        for (size_t i = 0; i < things.size(); i++) {
            const placed_t &p = things[i];
            SCOPED_TRACE(testing::Message() << "body " << i << " at t=" << (k ? T2 : T1) << " ms");
            float moved = std::hypot(p.cx() - before[i].cx(), p.cy() - before[i].cy());
            if (p.cx() < 0 || p.cx() > 640 || p.cy() < 0 || p.cy() > 480)
                ADD_FAILURE() << "off the screen at (" << p.cx() << ", " << p.cy() << ")";
            bool sun = p.tile->body->parent == &p.tile->body->world->static_body && p.r - p.l > 10;
            if (k == 1 && !sun && moved < 1)
                still++;
            if (!scenes[k].clear_at(p, p.cx(), p.cy()))
                continue;
            rgba_t want = is_gem(p.tile) ? gem_color(p) : WHITE;
            EXPECT_TRUE(near(shots[k].at(px(p.cx()), px(p.cy())), want));
            (is_gem(p.tile) ? planets : balls)++;
        }
    }
    EXPECT_GE(planets, 4) << "planets seen";
    EXPECT_GE(balls, 8) << "sun, moon and balls seen";
    EXPECT_EQ(still, 0) << "bodies that did not move in a fifth of a second";
}

TEST_F(Example, AnimatedFadingTurningAndGlowingTiles)
{
    uint32_t t2 = at(T2);
    shot_t shots[2] = {run_until(t2 - T2 + T1), {}};
    scene_t scenes[2] = {scene_t::now(), {}};
    shots[1] = run_until(t2);
    scenes[1] = scene_t::now();
    unsigned frames[2] = {0, 0};
    float alphas[2] = {0, 0}, angles[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        const scene_t &s = scenes[k];
        const shot_t &shot = shots[k];
        rgba_t bg = s.bg;
        SCOPED_TRACE(testing::Message() << "t=" << (k ? T2 : T1) << " ms, background " << bg);
        std::vector<placed_t> glows;
        int seen = 0;
        // Checks one pixel of p unless something drawn later may cover it.
        auto check = [&](const placed_t &p, float x, float y, rgba_t want, const char *what) {
            if (!s.clear_at(p, x, y))
                return;
            EXPECT_TRUE(near(shot.at(px(x), px(y)), want, 5)) << what << " at (" << x << ", " << y << ")";
            seen++;
        };
        for (const placed_t &p : s.of("looks")) {
            Tile *t = p.tile;
            float x = p.cx(), y = p.cy();
            if (is_gem(t)) {
                frames[k] = p.frame;
                check(p, x, y, gem_color(p), "the animated gem");
            } else if (is_ship(t)) { // mirrored: the engines on the right
                check(p, p.r - (p.r - p.l) * 2.0f / 24, p.top + (p.bottom - p.top) * 1.0f / 16,
                      SHIP_ENGINE, "the mirrored ship's engine");
                check(p, p.r - (p.r - p.l) * 14.5f / 24, y, SHIP_WINDOW, "the mirrored ship's window");
            } else if (p.angle != 0) {
                angles[k] = p.angle;
                float a = angles[k], half = (p.r - p.l) / 2 / std::sqrt(2.0f);
                rgba_t green = rgb_of(p.color);
                check(p, x, y, green, "the turning square's centre");
                // A corner lies 45 degrees on from the turn, the middle of a
                // side in the direction of the turn (screen y is down).
                float in = half * 1.25f, d = a + static_cast<float>(M_PI) / 4;
                check(p, x + in * std::cos(d), y - in * std::sin(d), green, "inside the turned corner");
                check(p, x + in * std::cos(a), y - in * std::sin(a), bg, "past the turned side");
            } else if (p.r - p.l > 36) {
                glows.push_back(p);
            } else {
                alphas[k] = alpha_of(p.color);
                check(p, x, y, mix(bg, rgb_of(p.color), alphas[k]), "the fading square");
            }
        }
        // The two glows add up where they overlap, over the background.
        ASSERT_EQ(glows.size(), 2u);
        rgba_t a = rgb_of(glows[0].color), b = rgb_of(glows[1].color);
        auto add = [](rgba_t u, rgba_t v) {
            return rgba_t{std::min(255, u.r + v.r), std::min(255, u.g + v.g), std::min(255, u.b + v.b)};
        };
        float gy = glows[0].cy();
        check(glows[0], (glows[0].l + glows[1].l) / 2, gy, add(bg, a), "the first glow alone");
        // Where both lie each one covers the other: looked at directly.
        float both = (glows[1].l + glows[0].r) / 2;
        bool clear = true;
        for (const placed_t &q : s.tiles)
            if (q.tile != glows[0].tile && q.tile != glows[1].tile && q.order >= glows[0].order &&
                both >= q.l - 1.5f && both <= q.r + 1.5f && gy >= q.top - 1.5f && gy <= q.bottom + 1.5f)
                clear = false;
        if (clear) {
            EXPECT_TRUE(near(shot.at(px(both), px(gy)), add(add(bg, a), b), 6)) << "the glows together";
            seen++;
        }
        check(glows[1], (glows[0].r + glows[1].r) / 2, gy, add(bg, b), "the second glow alone");
        EXPECT_GE(seen, 7) << "pixels of the looks scene seen";
    }
    EXPECT_NE(frames[0], frames[1]) << "the gem is not animated";
    EXPECT_GT(std::fabs(alphas[0] - alphas[1]), 0.1) << "the square does not fade";
    EXPECT_GT(std::fabs(angles[0] - angles[1]), 0.2) << "the square does not turn";
}
