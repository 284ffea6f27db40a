// Start-up pieces: the memory pools and the command line, and the window with
// its video mode, OpenGL context and main framebuffer.
#include "common.h"
#include "config.h"
#include "mem.h"

#include "body.h"
#include "camera.h"
#include "collision.h"
#include "grid.h"
#include "property.h"
#include "render.h"
#include "shape.h"
#include "spritelist.h"
#include "texture.h"
#include "tile.h"
#include "timer.h"
#include "world.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include <SDL.h>
#include "OpenGL_include.h"

// One pool per kind of engine object; setup_memory fills them all, and they stay empty until it
// runs.
mem_pool mp_body, mp_camera, mp_group, mp_shape, mp_sprite, mp_texture, mp_tile, mp_timer,
    mp_gridcell, mp_world, mp_property, mp_collision;

// Each pool is sized from its own entry in config.poolsize, so the configuration must hold its
// final sizes before this is called. The string passed with each pool is that pool's name.
void setup_memory(void)
{
    const poolsize_t &ps = config.poolsize;
    mp_init_as<Body>(&mp_body, ps.body, "Body");
    mp_init_as<Camera>(&mp_camera, ps.camera, "Camera");
    mp_init_as<Group>(&mp_group, ps.group, "Shape collision group");
    mp_init_as<Shape>(&mp_shape, ps.shape, "Shape");
    mp_init_as<SpriteList>(&mp_sprite, ps.spritelist, "SpriteList");
    mp_init_as<Texture>(&mp_texture, ps.texture, "Texture");
    mp_init_as<Tile>(&mp_tile, ps.tile, "Tile");
    mp_init_as<Timer>(&mp_timer, ps.timer, "Timer");
    mp_init_as<GridCell>(&mp_gridcell, ps.gridcell, "GridCell");
    mp_init_as<World>(&mp_world, ps.world, "World");
    mp_init_as<Property>(&mp_property, ps.property, "Property");
    mp_init_as<Collision>(&mp_collision, ps.collision, "Collision");
}

namespace {

// The directory must fit config.location with its terminator; a longer one
// would be cut to a different directory, so it is refused like a usage error.
void set_location(const char *dir)
{
    size_t len = strlen(dir);
    // The check keeps room for the terminator. For example, a field of 256 bytes takes at most 255
    // characters, so a name of exactly 256 characters is refused.
    if (len >= sizeof config.location) {
        log_err("Application directory name is too long (%u characters, at most %u).",
                static_cast<unsigned>(len), static_cast<unsigned>(sizeof config.location - 1));
        exit(1);
    }
    // Copying len + 1 bytes brings the terminator along, so the stored name is always terminated.
    memcpy(config.location, dir, len + 1);
}

// This never returns, so any option the parser rejects ends the program with status 1.
void usage(const char *program)
{
    log_msg("Usage: %s [-f] [-w] [-L app_location]", program);
    log_msg("\t-w\tRun in windowed mode.");
    log_msg("\t-f\tRun in fullscreen mode.");
    log_msg("\t-L\tPath to application directory.");
    exit(1);
}

} // namespace

void prescan_location(int argc, char *const *argv)
{
    // Sees every separate "-L" word, even past "--" and plain words; the last
    // pair wins. Joined forms are left to the option parser.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-L") != 0)
            continue;
        // A trailing "-L" with no word after it is skipped here and left to parse_cmd_opt.
        if (i + 1 >= argc)
            break;
        set_location(argv[i + 1]);
    }
}

void parse_cmd_opt(int argc, char **argv)
{
    // This silences the parser's own messages, so an unknown option or one missing its argument
    // only reaches the default case below.
    opterr = 0;
    int c;
    while ((c = getopt_bsd(argc, argv, "fwL:")) != -1) {
        switch (c) {
        // Both -f and -w write the same flag, so when both are given the one later on the line
        // wins.
        case 'f':
            config.fullscreen = 1;
            break;
        case 'w':
            config.fullscreen = 0;
            break;
        case 'L':
            set_location(optarg);
            break;
        default:
            // The fallback name covers an argv with no program word.
            usage(argc > 0 && argv[0] ? argv[0] : "tarnwick");
        }
    }
}

// --- window, video mode and main framebuffer ----------------------------------------

namespace gl_ext {
// These are filled by set_gl_extensions. A null glGenFramebuffers means there are no framebuffer
// objects, and the main-framebuffer functions below then do nothing.
PFNGLGENERATEMIPMAPEXTPROC glGenerateMipmap;
PFNGLGENFRAMEBUFFERSEXTPROC glGenFramebuffers;
PFNGLBINDFRAMEBUFFEREXTPROC glBindFramebuffer;
PFNGLFRAMEBUFFERTEXTURE2DEXTPROC glFramebufferTexture2D;
PFNGLDELETEFRAMEBUFFERSEXTPROC glDeleteFramebuffers;
} // namespace gl_ext

GLuint main_framebuffer;
GLuint mainfb_texture_id;
// These are the share of the power-of-two texture that the screen-sized picture covers,
// horizontally and vertically.
float mainfb_texture_s, mainfb_texture_t;

// set_video_mode and look_up call SDL through these pointers, so assigning other functions
// redirects those calls.
SDL_Surface *(*init_set_video_mode)(int width, int height, int bpp, uint32_t flags) = SDL_SetVideoMode;
void *(*init_gl_proc_address)(const char *name) = SDL_GL_GetProcAddress;

namespace {

// On success this records the new size and mode in config and recomputes the bars. On failure it
// returns null and leaves config unchanged.
SDL_Surface *set_video_mode(int w, int h, int fullscreen)
{
    log_msg("Attempting to set %dx%d fullscreen=%d", w, h, fullscreen);
    uint32_t flags = SDL_HWSURFACE | SDL_OPENGL | SDL_DOUBLEBUF;
    if (fullscreen)
        flags |= SDL_FULLSCREEN;
    SDL_Surface *surface = init_set_video_mode(w, h, 0, flags);
    if (!surface) {
        log_err("SDL_SetVideoMode() failed: %s", SDL_GetError());
        return nullptr;
    }
    config.window_width = static_cast<unsigned>(w);
    config.window_height = static_cast<unsigned>(h);
    // The window size must be stored before this, since calculate_screen_dimensions reads it.
    calculate_screen_dimensions();
    config.fullscreen = fullscreen;
    return surface;
}

// Without a context the driver may give no string at all.
const char *gl_string(GLenum name)
{
    const GLubyte *s = glGetString(name);
    return s ? reinterpret_cast<const char *>(s) : "(unknown)";
}

// SDL's attribute query needs a GL context (on X11 it crashes without one),
// and the extensions are looked up even after a failed first mode attempt.
bool have_gl_context(void)
{
    const SDL_Surface *surface = SDL_GetVideoSurface();
    return surface && (surface->flags & SDL_OPENGL);
}

int gl_attribute(SDL_GLattr attr)
{
    int value = 0;
    if (have_gl_context())
        SDL_GL_GetAttribute(attr, &value);
    return value;
}

template <class F> void look_up(F *fn, const char *name)
{
    *fn = reinterpret_cast<F>(init_gl_proc_address(name));
}

// All four framebuffer functions must be present or all absent; the return value says whether they
// are present.
int set_gl_extensions(void)
{
    int r = gl_attribute(SDL_GL_RED_SIZE), g = gl_attribute(SDL_GL_GREEN_SIZE),
        b = gl_attribute(SDL_GL_BLUE_SIZE), a = gl_attribute(SDL_GL_ALPHA_SIZE);
    log_msg("OpenGL platform: %s, %s, %s", gl_string(GL_RENDERER), gl_string(GL_VENDOR),
            gl_string(GL_VERSION));
    log_msg("Frambuffer component sizes (RGBA): %d %d %d %d", r, g, b, a);
    if (a == 0)
        log_warn("Missing framebuffer alpha.");

    look_up(&gl_ext::glGenerateMipmap, "glGenerateMipmapEXT");
    look_up(&gl_ext::glGenFramebuffers, "glGenFramebuffersEXT");
    look_up(&gl_ext::glBindFramebuffer, "glBindFramebufferEXT");
    look_up(&gl_ext::glFramebufferTexture2D, "glFramebufferTexture2DEXT");
    look_up(&gl_ext::glDeleteFramebuffers, "glDeleteFramebuffersEXT");

    // Each pointer counts as 0 or 1, so finding 3 of the 4 is fatal, while finding 0 or 4 is
    // accepted.
    int present = !!glGenFramebuffers + !!glBindFramebuffer + !!glFramebufferTexture2D +
                  !!glDeleteFramebuffers;
    if (present != 0 && present != 4)
        fatal_error("The OpenGL driver offers only some of the framebuffer object functions "
                    "(glGenFramebuffersEXT, glBindFramebufferEXT, glFramebufferTexture2DEXT, "
                    "glDeleteFramebuffersEXT): all or none are needed.");
    // Checking one pointer is enough here, because a partial set has already been rejected.
    return glGenFramebuffers != nullptr;
}

} // namespace

// This computes the part of the window, in 0 to 1 units, that keeps the screen's aspect ratio. For
// a 320x240 screen in a 640x400 window, 1.333 < 1.6, so offset = (1 - 0.8333) / 2 = 0.0833, giving
// w_l = 0.0833 and w_r = 0.9167 with bars left and right.
void calculate_screen_dimensions(void)
{
    float screen = static_cast<float>(config.screen_width) / static_cast<float>(config.screen_height);
    float window = static_cast<float>(config.window_width) / static_cast<float>(config.window_height);
    // A screen wider than the window puts the bars at the top and bottom instead.
    if (screen > window) {
        float offset = static_cast<float>((1.0 - static_cast<double>(window / screen)) * 0.5);
        config.w_b = offset;
        config.w_t = 1 - offset;
        config.w_l = 0;
        config.w_r = 1;
    } else {
        float offset = static_cast<float>((1.0 - static_cast<double>(screen / window)) * 0.5);
        config.w_b = 0;
        config.w_t = 1;
        config.w_l = offset;
        config.w_r = 1 - offset;
    }
}

SDL_Window *create_window(void)
{
    // The double-buffer attribute has to be set before any video mode is set to take effect.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    const SDL_VideoInfo *info = SDL_GetVideoInfo();
    assert(info); // SDL video is up before the window is made
    int w = static_cast<int>(config.window_width), h = static_cast<int>(config.window_height);
    int full = config.fullscreen;
    bool desktop = full && config.use_desktop;

    SDL_WM_SetCaption(config.name, config.name);

    // A desktop fullscreen mode takes the current desktop size rather than the configured one.
    SDL_Surface *surface = desktop ? set_video_mode(info->current_w, info->current_h, 1)
                                   : set_video_mode(w, h, full);
    // This runs after the first attempt, successful or not, so the context check inside
    // set_gl_extensions matters here.
    if (!set_gl_extensions()) {
        // Cameras draw straight into the window, shifted to centre the picture.
        if (desktop)
            surface = set_video_mode(w, h, 1);
        else if (!surface)
            surface = set_video_mode(w, h, !full);
        // For example, a window height of 400 with a screen height of 240 gives an offset of 80.
        height_offset = (h - static_cast<int>(config.screen_height)) / 2;
    } else if (!surface) {
        // With framebuffer objects present, a failed first mode is retried with fullscreen
        // toggled.
        surface = set_video_mode(w, h, !full);
    }
    if (!surface)
        fatal_error("No more video modes to try.");

    // These checks come after a mode is set, because the attribute query needs a context.
    int value = gl_attribute(SDL_GL_DOUBLEBUFFER);
    if (value != 1)
        log_warn("Double buffer attribute: %i", value);
    value = gl_attribute(SDL_GL_SWAP_CONTROL);
    if (value != 1)
        log_warn("Swap control attribute: %i", value);

    SDL_ShowCursor(SDL_DISABLE);
    return nullptr;
}

void init_gl_state(void)
{
    glDisable(GL_DITHER);
    glDisable(GL_MULTISAMPLE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    // An alignment of 1 lets pixel rows of any width be read and written without padding.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glDisable(GL_TEXTURE_2D);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    // This clears the bound texture through the texture module rather than calling GL directly.
    texture_bind(nullptr);
    glClearColor(0, 0, 0, 1);
}

// For example, if nearest_pow2 gives 512 and 256 for a 320x240 screen, then s = 0.625 and t =
// 0.9375.
void init_main_framebuffer(void)
{
    if (!glGenFramebuffers)
        return;
    unsigned pw = nearest_pow2(config.screen_width), ph = nearest_pow2(config.screen_height);
    mainfb_texture_s = static_cast<float>(config.screen_width) / static_cast<float>(pw);
    mainfb_texture_t = static_cast<float>(config.screen_height) / static_cast<float>(ph);

    glGenTextures(1, &mainfb_texture_id);
    texture_bind_id(mainfb_texture_id);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    // Passing null data allocates the texture's storage only; the frame is drawn into it later.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(pw), static_cast<GLsizei>(ph), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, nullptr);

    glGenFramebuffers(1, &main_framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, main_framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D,
                           mainfb_texture_id, 0);
    // Unbinding leaves the window as the drawing target until bind_main_framebuffer is called.
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
}

// Without framebuffer objects this does nothing, so drawing goes straight to the window.
void bind_main_framebuffer(void)
{
    if (glGenFramebuffers)
        glBindFramebuffer(GL_FRAMEBUFFER_EXT, main_framebuffer);
}

void draw_main_framebuffer(void)
{
    if (!glGenFramebuffers)
        return;
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    glClear(GL_COLOR_BUFFER_BIT); // the bars keep the clear colour
    texture_bind_id(mainfb_texture_id);

    // Resetting the texture matrix makes the texture coordinates below map directly onto the
    // texture.
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    glViewport(0, 0, static_cast<GLsizei>(config.window_width),
               static_cast<GLsizei>(config.window_height));
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // The unit square here matches the 0 to 1 window fractions held in w_l, w_r, w_b and w_t.
    glOrtho(0, 1, 0, 1, 0, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    // With blending off, the texture replaces what is under the quad instead of mixing with it.
    glDisable(GL_BLEND);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // The last tile may have left the combiner that paints the vertex colour
    // alone; the picture must come from the texture.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // This keeps the shared blend-mode record in step with the glDisable above.
    blend_mode_current = BLEND_MODE_NONE;
    // With the colour array off, the white colour below applies, and modulating by white leaves
    // the texture unchanged.
    glDisableClientState(GL_COLOR_ARRAY);
    glColor4f(1, 1, 1, 1);

    // These are the quad's half extents around the centre at 0.5. With w_l = 0.0833 and w_r =
    // 0.9167, hw = 0.4167, so the quad spans x = 0.0833 to 0.9167.
    float hw = (config.w_r - config.w_l) / 2, hh = (config.w_t - config.w_b) / 2;
    // GL reads these arrays when glDrawArrays runs, so they must still exist at that call; making
    // them static ensures that.
    static GLfloat vertices[8], texcoords[8];
    const GLfloat v[8] = {0.5f - hw, 0.5f - hh, 0.5f + hw, 0.5f - hh,
                          0.5f - hw, 0.5f + hh, 0.5f + hw, 0.5f + hh};
    // The texture coordinates stop at s and t, so only the screen-sized part of the texture is
    // drawn.
    const GLfloat t[8] = {0, 0, mainfb_texture_s, 0, 0, mainfb_texture_t, mainfb_texture_s,
                          mainfb_texture_t};
    memcpy(vertices, v, sizeof v);
    memcpy(texcoords, t, sizeof t);
    glVertexPointer(2, GL_FLOAT, 0, vertices);
    glTexCoordPointer(2, GL_FLOAT, 0, texcoords);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    // These restore the colour array and blending that init_gl_state leaves on for the rest of the
    // drawing.
    glEnableClientState(GL_COLOR_ARRAY);
    glEnable(GL_BLEND);
}
