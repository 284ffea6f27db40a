/*
 * Sets up a shared OpenGL window for picture tests and provides helpers that read drawn pixels
 * back and write image files for tests to load. A global gtest environment opens the window under
 * X once, with fixed screen, window and pool sizes, and leaves a reason in window_failure if any
 * step fails. Each Picture test's SetUp asserts that reason is empty, then binds the offscreen
 * main framebuffer. Tests build worlds, cameras and tiles through the fixture helpers, call
 * draw(), and read the result with read_screen or read_window. TearDown frees all worlds, resets
 * global drawing flags and texture state, and restores the texture budget so the next test starts
 * from the same state.
 */
#include "picture.h"

#include "camera.h"
#include "common.h"
#include "config.h"
#include "mem.h"
#include "property.h"
#include "render.h"
#include "support.h"
#include "texture.h"
#include "tile.h"
#include "world.h"

#include "OpenGL_include.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Why the window could not be made; empty once it is up. Each test fails on
// its own with the reason (a failing environment would only skip them).
std::string window_failure = "the window was never made";

// On any failure SetUp returns early and keeps the reason in window_failure, so each test fails
// with that reason instead of the run being skipped.
class Window : public testing::Environment {
public:
    void SetUp() override
    {
        const char *display = getenv("DISPLAY");
        if (!display || !*display) {
            window_failure = "DISPLAY is not set: picture tests draw with OpenGL under an X "
                             "server (tools/run-tests.sh starts one).";
            return;
        }
        setenv("SDL_VIDEODRIVER", "x11", 1);
        if (SDL_Init(SDL_INIT_VIDEO) < 0) {
            window_failure = std::string("SDL_Init: ") + SDL_GetError();
            return;
        }

        // The screen size is what read_screen reads back from the main framebuffer, and the window
        // size is what read_window reads.
        config.screen_width = SCREEN_W;
        config.screen_height = SCREEN_H;
        config.window_width = WINDOW_W;
        config.window_height = WINDOW_H;
        config.fullscreen = 0;
        config.use_desktop = 0;
        poolsize_t &ps = config.poolsize;
        // Zeroing the pool sizes first leaves every pool not named here at zero; all sizes are set
        // before setup_memory is called.
        ps = {};
        ps.world = 8, ps.body = 256, ps.tile = 6000, ps.shape = 2100, ps.group = 16, ps.camera = 16,
        ps.texture = 64, ps.spritelist = 128, ps.timer = 16, ps.gridcell = 4096,
        ps.property = 20000, ps.collision = 16;
        setup_memory();

        create_window();
        init_gl_state();
        init_main_framebuffer();
        // glGenFramebuffers is checked as a pointer, and a null value means the driver offers no
        // framebuffer objects.
        if (!glGenFramebuffers) {
            window_failure = "The OpenGL driver has no framebuffer objects.";
            return;
        }
        window_failure.clear();
    }
};

// Registered during static initialization; gtest owns the environment and runs its SetUp once,
// before any test.
const testing::Environment *const window_env = testing::AddGlobalTestEnvironment(new Window);

// Reads w × h pixels from the bottom-left corner as four bytes each, with rows bottom to top as
// OpenGL returns them.
picture read_pixels(int w, int h)
{
    picture p;
    p.w = w;
    p.h = h;
    p.px.resize(static_cast<size_t>(w) * h * 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, p.px.data());
    return p;
}

// --- PNG ---------------------------------------------------------------------------

uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc = 0)
{
    // Bitwise CRC-32 with the reflected polynomial that PNG uses; passing an earlier result as crc
    // continues the checksum over more data.
    crc = ~crc;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data)
{
    // The length covers only the data, while the CRC covers the type and the data.
    put32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc32(body.data(), body.size()));
}

} // namespace

std::ostream &operator<<(std::ostream &os, const rgba &c)
{
    return os << "rgba(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

rgba rgb(int r, int g, int b)
{
    return {r, g, b, 255};
}

uint32_t color_word(int r, int g, int b, int a)
{
    // Red goes in the lowest byte, so writing a word low byte first gives R, G, B, A, which
    // png_bytes relies on and rgba_of undoes; color_word(255, 0, 0, 255) is 0xFF0000FF.
    return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16 |
           static_cast<uint32_t>(a) << 24;
}

rgba rgba_of(uint32_t word)
{
    return {static_cast<int>(word & 0xFF), static_cast<int>((word >> 8) & 0xFF),
            static_cast<int>((word >> 16) & 0xFF), static_cast<int>(word >> 24)};
}

rgba picture::at(int x, int y) const
{
    // Out-of-range pixels record a non-fatal failure and return -1 in every channel.
    if (x < 0 || y < 0 || x >= w || y >= h) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is outside the picture";
        return {-1, -1, -1, -1};
    }
    // Pictures are stored bottom row first, so y counted from the top is flipped: with h = 480, y
    // = 0 reads stored row 479.
    const uint8_t *p = &px[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

picture read_screen()
{
    bind_main_framebuffer();
    return read_pixels(SCREEN_W, SCREEN_H);
}

picture read_window()
{
    // Reads the default framebuffer's back buffer, then binds the main framebuffer again so later
    // drawing stays offscreen.
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    glReadBuffer(GL_BACK);
    picture p = read_pixels(WINDOW_W, WINDOW_H);
    bind_main_framebuffer();
    return p;
}

testing::AssertionResult color_near(const rgba &actual, const rgba &want, int tol, bool alpha)
{
    // The tolerance is inclusive per channel, and alpha is compared only when asked for.
    auto close = [tol](int a, int b) { return abs(a - b) <= tol; };
    if (close(actual.r, want.r) && close(actual.g, want.g) && close(actual.b, want.b) &&
        (!alpha || close(actual.a, want.a)))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual << ", want " << want;
}

std::vector<uint8_t> png_bytes(int w, int h, const std::vector<uint32_t> &pixels)
{
    EXPECT_EQ(pixels.size(), static_cast<size_t>(w) * h);
    std::vector<uint8_t> raw;
    // Each row is a filter byte of 0 followed by w RGBA pixels; a 64 × 64 image gives 64 × 257 =
    // 16448 raw bytes, which fit in one stored block.
    for (int y = 0; y < h; y++) {
        raw.push_back(0); // no filter
        for (int x = 0; x < w; x++) {
            uint32_t c = pixels[static_cast<size_t>(y) * w + x];
            for (int shift = 0; shift < 32; shift += 8)
                raw.push_back(static_cast<uint8_t>(c >> shift));
        }
    }
    // zlib stream of stored deflate blocks
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t pos = 0;
    // The do-while emits one final empty block even when the image is empty.
    do {
        size_t n = std::min<size_t>(65535, raw.size() - pos);
        z.push_back(pos + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        // Each stored block's length is followed by its one's complement, both little-endian.
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 over the uncompressed bytes, written big-endian as the zlib trailer.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, b << 16 | a);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, static_cast<uint32_t>(w));
    put32(ihdr, static_cast<uint32_t>(h));
    // Bit depth 8, color type 6, then default compression, filter and no interlace.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

void write_png(const std::string &path, int w, int h, const std::vector<uint32_t> &pixels)
{
    std::vector<uint8_t> bytes = png_bytes(w, h, pixels);
    FILE *f = fopen(path.c_str(), "wb");
    // ASSERT_TRUE returns from this void function when the file cannot be opened, so nothing is
    // written.
    ASSERT_TRUE(f) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

void write_bmp(const std::string &path, int w, int h, uint32_t color)
{
    // The masks lay out each pixel's bytes as red, green, blue; the color takes red from its low
    // byte as in color_word, and alpha is ignored.
    SDL_Surface *s = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 24, 0xFF, 0xFF00, 0xFF0000, 0);
    ASSERT_TRUE(s);
    SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
    ASSERT_EQ(SDL_SaveBMP(s, path.c_str()), 0) << SDL_GetError();
    SDL_FreeSurface(s);
}

// --- fixture -----------------------------------------------------------------------

void Picture::SetUp()
{
    // Fails every test with the recorded reason when the window was never made.
    ASSERT_EQ(window_failure, "");
    dir = make_temp_dir();
    bind_main_framebuffer();
}

void Picture::TearDown()
{
    clear_scene();
    for (int i = 0; i < TEXTURE_USAGE_RESETS; i++)
        texture_free_unused();
    texture_limit(TEXTURE_DEFAULT_BUDGET >> 20);
}

void Picture::clear_scene()
{
    // next is read before world_free, since w is freed during that step.
    for (World *w = mp_first_as<World>(&mp_world), *next; w; w = next) {
        next = mp_next_as(w);
        if (!w->killme)
            world_kill(w);
        world_free(w);
    }
    // Global drawing flags return to their defaults, so debug drawing turned on in one test does
    // not carry over to the next.
    blend_mode_default = TILE_BLEND_SOURCE;
    drawBodies = drawShapeBBs = drawGrid = outsideView = drawShapes = drawTileBBs = 0;
    height_offset = 0;
    debug_cam = nullptr;
}

World *Picture::new_world()
{
    return world_new("picture", 10, {-4096, 4096, -4096, 4096}, 256, 0);
}

Camera *Picture::new_camera(World *w, vect_i size, BB viewport, vect_f pos)
{
    Camera *cam = cam_new(w, size, viewport);
    // The position is set before the camera is inserted.
    cam_set_pos(cam, pos);
    cam_insert(cam);
    return cam;
}

Camera *Picture::full_camera(World *w)
{
    return new_camera(w, {SCREEN_W, SCREEN_H}, {0, SCREEN_W, SCREEN_H, 0});
}

Tile *Picture::plain_tile(Body *b, vect_f pos, vect_f size, uint32_t color, float depth)
{
    Tile *t = tile_new(b, pos, size, depth, 1);
    tile_set_color(t, color);
    return t;
}

void Picture::draw()
{
    // Binds and clears the main framebuffer, then renders every camera in cam_list that is not
    // disabled.
    bind_main_framebuffer();
    render_clear();
    for (Camera *cam = cam_list; cam; cam = cam->next) {
        if (!cam->disabled)
            render(cam);
    }
}
