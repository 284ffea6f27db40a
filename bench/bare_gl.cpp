// The bare OpenGL program that the engine's frame time is measured against:
// the frame scene drawn with the engine's vertex layout into an off-screen
// framebuffer that is then drawn into the window: with one draw call per tile
// (as the engine draws), with one draw call for all tiles, or with a draw call
// and a translation per tile (as the engine draws tiles that each have a body
// of their own).
//
// Usage: bare_gl each|one|body CAMERAS WINDOWS FRAMES
// Prints one line "frame_ms <milliseconds>" per window of FRAMES frames.
#include "bench_scene.h"

#include <SDL.h>
#include <SDL_opengl.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// One corner of a tile quad, read straight from memory by the client-side arrays set in
// draw_tiles: position in world units, texture coordinate in texels, and four colour bytes.
struct vertex {
    GLfloat x, y;
    GLshort s, t;
    uint8_t color[4];
};
// The strides passed to the gl*Pointer calls are sizeof(vertex), so the layout must stay exactly
// 16 bytes with no padding.
static_assert(sizeof(vertex) == 16);

// Four corners a tile, so tile i owns buf[4i] to buf[4i+3]; 5000 tiles need 20000 vertices.
constexpr unsigned VERTS = scene::NUM_TILES * 4;
vertex buf[VERTS];
// Six indices a tile, for two triangles; filled once in main and used only by the single-call
// mode.
GLuint indices[scene::NUM_TILES * 6];

// Framebuffer-object entry points, null until main looks them up; main stops if any lookup fails.
PFNGLGENFRAMEBUFFERSEXTPROC gen_framebuffers;
PFNGLBINDFRAMEBUFFEREXTPROC bind_framebuffer;
PFNGLFRAMEBUFFERTEXTURE2DEXTPROC framebuffer_texture;

// Milliseconds from the monotonic clock, so changes to the wall clock do not disturb a window's
// timing.
double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "bare_gl: %s: %s\n", what, SDL_GetError());
    exit(1);
}

// Uploads the scene's tile image into a new texture with nearest filtering and leaves it bound to
// GL_TEXTURE_2D.
GLuint make_tile_texture()
{
    uint32_t px[scene::TILE * scene::TILE];
    for (int y = 0; y < scene::TILE; y++)
        for (int x = 0; x < scene::TILE; x++)
            px[y * scene::TILE + x] = scene::tile_texel(x, y);
    GLuint id;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, scene::TILE, scene::TILE, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    return id;
}

// The vertex data is written anew for every camera of every frame, as the
// engine does.
void fill_buffer()
{
    // All four bytes set, so the colour is opaque white whatever the byte order, and GL_MODULATE
    // leaves the texture's colour as it is.
    const uint32_t white = 0xFFFFFFFFu;
    for (unsigned i = 0; i < scene::NUM_TILES; i++) {
        float x, y;
        scene::tile_spot(i, &x, &y);
        vertex *v = &buf[4 * i];
        const float w = scene::TILE, h = scene::TILE;
        // The t coordinate runs from TILE at the bottom edge to 0 at the top, matching texel rows
        // stored from the top. Tile 1 has its corner at x = 37 % 312 - 160 = -123, y = 53 % 232 -
        // 120 = -67.
        v[0] = {x, y, 0, scene::TILE, {}};
        v[1] = {x + w, y, scene::TILE, scene::TILE, {}};
        v[2] = {x, y + h, 0, 0, {}};
        v[3] = {x + w, y + h, scene::TILE, 0, {}};
        for (int k = 0; k < 4; k++)
            memcpy(v[k].color, &white, sizeof white);
    }
}

enum class draws { each, one, body };

void draw_tiles(draws how)
{
    // The arrays point into buf and are read at draw time, so fill_buffer must have run before
    // each draw.
    glVertexPointer(2, GL_FLOAT, sizeof(vertex), &buf[0].x);
    glTexCoordPointer(2, GL_SHORT, sizeof(vertex), &buf[0].s);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(vertex), buf[0].color);
    // One indexed call for all 5000 tiles: 30000 indices drawn as triangles.
    if (how == draws::one) {
        glDrawElements(GL_TRIANGLES, scene::NUM_TILES * 6, GL_UNSIGNED_INT, indices);
        return;
    }
    // Saves the modelview matrix so translations made in body mode do not reach the next camera.
    glPushMatrix();
    for (unsigned i = 0; i < scene::NUM_TILES; i++) {
        // Popping and pushing again restores the saved matrix before each translation, so they
        // never add up; tile i moves by 0, 0.25 or 0.5 units as i % 3 is 0, 1 or 2.
        if (how == draws::body) { // a different body for every tile
            glPopMatrix();
            glPushMatrix();
            glTranslatef(static_cast<float>(i % 3) * 0.25f, 0, 0);
        }
        glDrawArrays(GL_TRIANGLE_STRIP, static_cast<GLint>(4 * i), 4);
    }
    glPopMatrix();
}

} // namespace

int main(int argc, char **argv)
{
    const char *modes[] = {"each", "one", "body"};
    int mode = -1;
    // The argc test keeps argv[1] from being read when the count is wrong; mode then stays -1 and
    // the usage line is printed.
    for (int i = 0; argc == 5 && i < 3; i++)
        if (strcmp(argv[1], modes[i]) == 0)
            mode = i;
    if (mode < 0) {
        fprintf(stderr, "usage: %s each|one|body CAMERAS WINDOWS FRAMES\n", argv[0]);
        return 2;
    }
    const draws how = static_cast<draws>(mode);
    // A negative number becomes a large unsigned value here and fails the camera check below.
    const unsigned cameras = static_cast<unsigned>(atoi(argv[2]));
    const int windows = atoi(argv[3]), frames = atoi(argv[4]);
    if ((cameras != 1 && cameras != scene::MAX_CAMERAS) || windows < 1 || frames < 1) {
        fprintf(stderr, "%s: 1 or 4 cameras, and at least one window of one frame\n", argv[0]);
        return 2;
    }

    // Exits with 77 rather than the usage error's 2, so a missing display can be told apart.
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "%s: DISPLAY is not set\n", argv[0]);
        return 77;
    }
    if (SDL_Init(SDL_INIT_VIDEO) < 0)
        fail("SDL_Init");
    // Set before SDL_SetVideoMode, which creates the context the attribute applies to.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    if (!SDL_SetVideoMode(scene::SCREEN_W, scene::SCREEN_H, 0, SDL_HWSURFACE | SDL_OPENGL | SDL_DOUBLEBUF))
        fail("SDL_SetVideoMode");
    // Each lookup may give null, which the check below turns into a failure.
    gen_framebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSEXTPROC>(SDL_GL_GetProcAddress("glGenFramebuffersEXT"));
    bind_framebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFEREXTPROC>(SDL_GL_GetProcAddress("glBindFramebufferEXT"));
    framebuffer_texture = reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DEXTPROC>(
        SDL_GL_GetProcAddress("glFramebufferTexture2DEXT"));
    if (!gen_framebuffers || !bind_framebuffer || !framebuffer_texture)
        fail("framebuffer objects");

    // The engine's fixed state.
    glDisable(GL_DITHER);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glClearColor(0, 0, 0, 1);

    // The off-screen picture of the logical screen, in a power-of-two texture.
    GLuint fb_tex;
    glGenTextures(1, &fb_tex);
    glBindTexture(GL_TEXTURE_2D, fb_tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // 512 x 256 is the smallest power-of-two size that holds the 320 x 240 screen; no pixels are
    // given, since the first pass of each frame fills it.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 512, 256, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    GLuint fb;
    gen_framebuffers(1, &fb);
    bind_framebuffer(GL_FRAMEBUFFER_EXT, fb);
    framebuffer_texture(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, fb_tex, 0);
    // Unbinding sends drawing back to the window until each frame binds fb again.
    bind_framebuffer(GL_FRAMEBUFFER_EXT, 0);
    // The share of the texture the screen covers: 320 / 512 = 0.625 across and 240 / 256 = 0.9375
    // up, used as the quad's far texture coordinates.
    const float fb_s = scene::SCREEN_W / 512.0f, fb_t = scene::SCREEN_H / 256.0f;

    GLuint tile_tex = make_tile_texture();
    for (unsigned i = 0; i < scene::NUM_TILES; i++) {
        // Tile 1 gives q = 4 and indices 4, 5, 6, 6, 5, 7: two triangles sharing the edge from
        // corner 5 to corner 6, the same quad the strip draws.
        const GLuint q = 4 * i, tri[6] = {q, q + 1, q + 2, q + 2, q + 1, q + 3};
        memcpy(&indices[6 * i], tri, sizeof tri);
    }

    auto frame = [&] {
        bind_framebuffer(GL_FRAMEBUFFER_EXT, fb);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, tile_tex);
        glMatrixMode(GL_TEXTURE);
        glLoadIdentity();
        // Texture coordinates are in texels, so scaling by 1/8 maps 0 to 8 onto 0 to 1 of the tile
        // texture.
        glScalef(1.0f / scene::TILE, 1.0f / scene::TILE, 1);
        for (unsigned k = 0; k < cameras; k++) {
            scene::viewport vp = scene::camera_viewport(k, cameras);
            // Camera viewports are y-down and GL's are y-up, so the bottom is flipped: camera 3 of
            // 4 has l = 160, t = 120, b = 240 and gets glViewport(160, 0, 160, 120), the lower
            // right quarter.
            glViewport(vp.l, scene::SCREEN_H - vp.b, vp.r - vp.l, vp.b - vp.t);
            glMatrixMode(GL_PROJECTION);
            glLoadIdentity();
            // Puts the origin at the viewport's centre, matching tile_spot's coordinates; each
            // camera sees the whole scene squeezed into its viewport.
            glOrtho(-scene::SCREEN_W / 2, scene::SCREEN_W / 2, -scene::SCREEN_H / 2, scene::SCREEN_H / 2, 0, 1);
            glMatrixMode(GL_MODELVIEW);
            glLoadIdentity();
            fill_buffer();
            draw_tiles(how);
        }

        // Second pass: the off-screen picture drawn as one quad filling the window.
        bind_framebuffer(GL_FRAMEBUFFER_EXT, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindTexture(GL_TEXTURE_2D, fb_tex);
        glMatrixMode(GL_TEXTURE);
        glLoadIdentity();
        glViewport(0, 0, scene::SCREEN_W, scene::SCREEN_H);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, 1, 0, 1, 0, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        // Blending and the colour array are off for this quad so it draws opaque in constant
        // white; both are turned back on below so the next frame's tiles find the engine's state.
        glDisable(GL_BLEND);
        glDisableClientState(GL_COLOR_ARRAY);
        glColor4f(1, 1, 1, 1);
        static const GLfloat v[8] = {0, 0, 1, 0, 0, 1, 1, 1};
        const GLfloat t[8] = {0, 0, fb_s, 0, 0, fb_t, fb_s, fb_t};
        glVertexPointer(2, GL_FLOAT, 0, v);
        glTexCoordPointer(2, GL_FLOAT, 0, t);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glEnableClientState(GL_COLOR_ARRAY);
        glEnable(GL_BLEND);
        SDL_GL_SwapBuffers();
    };

    // Up to 10 untimed frames first, fewer when FRAMES is smaller.
    for (int i = 0; i < (frames < 10 ? frames : 10); i++) // warm-up
        frame();
    for (int w = 0; w < windows; w++) {
        double start = now_ms();
        for (int i = 0; i < frames; i++)
            frame();
        // The mean per frame over this window, flushed at once so a reader sees each window as it
        // ends.
        printf("frame_ms %.4f\n", (now_ms() - start) / frames);
        fflush(stdout);
    }
    SDL_Quit();
    return 0;
}
