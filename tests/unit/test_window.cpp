/*
 * Checks how calculate_screen_dimensions centres the logical screen in the window, and how
 * create_window walks its sequence of video modes. SDL's mode call and GL entry-point lookup are
 * swapped, through init_set_video_mode and init_gl_proc_address, for fakes. The fakes record every
 * attempt in attempts, answer from outcomes and resolve only the names in offered. The VideoMode
 * fixture reopens SDL video on the x11 driver to learn the desktop size, which replaces the -1
 * widths of expected attempts, and afterwards restores the earlier driver, environment and hooks.
 * Fatal paths run in death tests whose children open video themselves.
 */
#include "common.h"
#include "config.h"
#include "render.h"

#include "OpenGL_include.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One centring case: logical screen size, window size, and the expected left, right, bottom and
// top edges as fractions of the window.
struct aspect_case {
    unsigned screen_w, screen_h, window_w, window_h;
    float l, r, b, t;
};

TEST(ScreenDimensions, CentreTheLogicalScreenWithBarsOnTheLongerSides)
{
    // For 800x600 in 1920x1080 the 4:3 screen is drawn 1080 high, so 1440 of 1920 wide, which is
    // 0.75 of the window; the remaining 0.25 splits into 0.125 on each side. For 320x240 in
    // 320x400 it is 240 of 400 high, leaving 0.2 above and below.
    const aspect_case cases[] = {
        {800, 600, 1920, 1080, 0.125f, 0.875f, 0, 1}, // bars left and right
        {320, 240, 640, 480, 0, 1, 0, 1},             // equal aspects fill the window
        {320, 240, 320, 400, 0, 1, 0.2f, 0.8f},       // bars above and below
        {1000, 100, 100, 100, 0, 1, 0.45f, 0.55f},
        {100, 1000, 100, 100, 0.45f, 0.55f, 0, 1},
    };
    for (const aspect_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.screen_w << "x" << c.screen_h << " in " << c.window_w
                                        << "x" << c.window_h);
        config.screen_width = c.screen_w;
        config.screen_height = c.screen_h;
        config.window_width = c.window_w;
        config.window_height = c.window_h;
        calculate_screen_dimensions();
        EXPECT_NEAR(config.w_l, c.l, 1e-6);
        EXPECT_NEAR(config.w_r, c.r, 1e-6);
        EXPECT_NEAR(config.w_b, c.b, 1e-6);
        EXPECT_NEAR(config.w_t, c.t, 1e-6);
        // The bars are equal on both sides, so each pair of opposite edges adds to 1.
        EXPECT_FLOAT_EQ(config.w_l + config.w_r, 1);
        EXPECT_FLOAT_EQ(config.w_b + config.w_t, 1);
    }
}

// --- the video mode sequence, with SDL's mode call replaced -------------------------

struct attempt {
    // One call to the mode function, as the fake saw it; == and << let EXPECT_EQ compare and print
    // vectors of them.
    int w, h;
    bool fullscreen;
    bool operator==(const attempt &o) const
    {
        return w == o.w && h == o.h && fullscreen == o.fullscreen;
    }
};
std::ostream &operator<<(std::ostream &os, const attempt &a)
{
    return os << a.w << "x" << a.h << (a.fullscreen ? " full screen" : " windowed");
}

// Filled by the fake in call order; each test clears it before calling create_window.
std::vector<attempt> attempts;
std::vector<bool> outcomes; // of the attempts in order; missing ones fail
std::set<std::string> offered; // entry points the fake driver has
SDL_Surface fake_surface;

// Stands in for SDL_SetVideoMode. It requires depth 0 and exactly the hardware, OpenGL and
// double-buffer flags, with full screen the only flag allowed to vary. It logs the attempt and
// succeeds only if the outcome at that attempt's index is true; otherwise it sets the SDL error
// text the tests look for in the log.
SDL_Surface *fake_set_video_mode(int w, int h, int bpp, uint32_t flags)
{
    EXPECT_EQ(bpp, 0);
    EXPECT_EQ(flags & ~static_cast<uint32_t>(SDL_FULLSCREEN),
              static_cast<uint32_t>(SDL_HWSURFACE | SDL_OPENGL | SDL_DOUBLEBUF));
    attempts.push_back({w, h, (flags & SDL_FULLSCREEN) != 0});
    size_t n = attempts.size() - 1;
    if (n < outcomes.size() && outcomes[n])
        return &fake_surface;
    SDL_SetError("no such mode");
    return nullptr;
}

void fake_entry_point() {}

// Resolves a name to one shared dummy function when offered contains it, so tests can check only
// whether a pointer was set, not which.
void *fake_gl_proc_address(const char *name)
{
    return offered.count(name) ? reinterpret_cast<void *>(fake_entry_point) : nullptr;
}

// The five EXT names create_window looks up; offering a subset selects the no-framebuffer or
// partial-set paths.
const std::set<std::string> all_entry_points = {"glGenerateMipmapEXT", "glGenFramebuffersEXT",
                                                "glBindFramebufferEXT", "glFramebufferTexture2DEXT",
                                                "glDeleteFramebuffersEXT"};

class VideoMode : public testing::Test {
protected:
    void SetUp() override
    {
        const char *display = getenv("DISPLAY");
        // Fails here rather than later, since the desktop size read below needs a real display.
        ASSERT_TRUE(display && *display) << "DISPLAY is not set: the video mode tests read the "
                                            "desktop size from an X server (tools/run-tests.sh starts one).";
        // A test before this one may have left SDL's video open on the dummy
        // driver, which knows no desktop: it is closed here and reopened after.
        if (SDL_WasInit(SDL_INIT_VIDEO)) {
            char name[64];
            // Remembers the driver to reopen in TearDown; when SDL cannot name it, dummy is
            // assumed.
            earlier_driver = SDL_VideoDriverName(name, sizeof name) ? name : "dummy";
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
        const char *driver = getenv("SDL_VIDEODRIVER");
        // An empty string records that the variable was unset, so TearDown unsets it again.
        earlier_env = driver ? driver : "";
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // Death fixtures skip this: their children open video after the fork.
        if (open_video_here) {
            ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
            const SDL_VideoInfo *info = SDL_GetVideoInfo();
            desktop_w = info->current_w;
            desktop_h = info->current_h;
            ASSERT_GT(desktop_w, 0);
        }
        // Every create_window call in the test goes through the fakes until TearDown puts SDL's
        // functions back.
        init_set_video_mode = fake_set_video_mode;
        init_gl_proc_address = fake_gl_proc_address;
        attempts.clear();
        height_offset = 0;
        // Defaults for tests that only change the mode flags: a 1024x600 window around an 800x768
        // screen.
        config.screen_width = 800;
        config.screen_height = 768;
        config.window_width = 1024;
        config.window_height = 600;
    }
    void TearDown() override
    {
        init_set_video_mode = SDL_SetVideoMode;
        init_gl_proc_address = SDL_GL_GetProcAddress;
        // The GL pointers create_window resolved point at the dummy function; clearing them keeps
        // later tests from calling it.
        gl_ext::glGenerateMipmap = nullptr;
        gl_ext::glGenFramebuffers = nullptr;
        gl_ext::glBindFramebuffer = nullptr;
        gl_ext::glFramebufferTexture2D = nullptr;
        gl_ext::glDeleteFramebuffers = nullptr;
        height_offset = 0;
        if (open_video_here)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        // Reopens the driver found in SetUp only after the x11 session is closed.
        if (!earlier_driver.empty()) {
            setenv("SDL_VIDEODRIVER", earlier_driver.c_str(), 1);
            EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        }
        if (earlier_env.empty())
            unsetenv("SDL_VIDEODRIVER");
        else
            setenv("SDL_VIDEODRIVER", earlier_env.c_str(), 1);
    }
    bool open_video_here = true;
    std::string earlier_driver, earlier_env;
    int desktop_w = 0, desktop_h = 0;
};

// Death tests fork without re-executing the binary (a re-exec cannot start an
// emulated 32-bit program), so each child opens its own X connection: one
// inherited from the parent would be left out of step by the dying child.
class VideoModeDeath : public VideoMode {
protected:
    VideoModeDeath() { open_video_here = false; }
    // Runs in the forked child: it opens video itself and exits with status 3 if it cannot, and
    // then the expected error text never appears, so EXPECT_DEATH fails.
    static void create_window_in_child()
    {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            fprintf(stderr, "SDL_InitSubSystem failed: %s\n", SDL_GetError());
            _exit(3);
        }
        create_window();
    }
};

// One run of create_window: the config flags in, whether framebuffer functions are offered, the
// outcome of each mode call, the attempts expected, and the fullscreen flag and height_offset
// expected after.
struct mode_case {
    const char *what;
    bool fullscreen, use_desktop, framebuffers;
    std::vector<bool> outcomes;
    // expected attempts; a width of -1 stands for the desktop's size
    std::vector<attempt> attempts;
    bool final_fullscreen;
    int final_height_offset;
};

TEST_F(VideoMode, FallbackSequenceTriesTheModesInOrder)
{
    // With framebuffers, a refused desktop mode falls back to a window and a refused window to
    // full screen at the same size. Without them, the desktop case always makes a second
    // full-screen attempt at the window size, and height_offset ends at -84 in every case.
    const mode_case cases[] = {
        {"desktop, first mode set", true, true, true, {true}, {{-1, -1, true}}, true, 0},
        {"desktop, first mode refused", true, true, true, {false, true},
         {{-1, -1, true}, {1024, 600, false}}, false, 0},
        {"desktop without framebuffers always sets the window size too", true, true, false,
         {true, true}, {{-1, -1, true}, {1024, 600, true}}, true, -84},
        {"desktop without framebuffers, first refused", true, true, false, {false, true},
         {{-1, -1, true}, {1024, 600, true}}, true, -84},
        {"windowed", false, true, true, {true}, {{1024, 600, false}}, false, 0},
        {"windowed refused goes full screen", false, false, true, {false, true},
         {{1024, 600, false}, {1024, 600, true}}, true, 0},
        {"full screen refused goes windowed", true, false, false, {false, true},
         {{1024, 600, true}, {1024, 600, false}}, false, -84},
        {"windowed without framebuffers", false, false, false, {true}, {{1024, 600, false}}, false, -84},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.what);
        attempts.clear();
        outcomes = c.outcomes;
        // Without framebuffers only the mipmap function is offered, so glGenerateMipmap is still
        // expected to resolve.
        offered = c.framebuffers ? all_entry_points : std::set<std::string>{"glGenerateMipmapEXT"};
        config.fullscreen = c.fullscreen;
        config.use_desktop = c.use_desktop;
        config.window_width = 1024;
        config.window_height = 600;
        height_offset = 0;
        // Stderr is captured so the log lines can be checked below.
        testing::internal::CaptureStderr();
        EXPECT_EQ(create_window(), nullptr);
        std::string log = testing::internal::GetCapturedStderr();

        std::vector<attempt> want = c.attempts;
        // -1 placeholders become the desktop size read in SetUp.
        for (attempt &a : want) {
            if (a.w == -1)
                a = {desktop_w, desktop_h, a.fullscreen};
        }
        EXPECT_EQ(attempts, want);
        EXPECT_EQ(config.fullscreen, c.final_fullscreen);
        const attempt &last = want.back();
        // The window size in config ends as that of the last mode tried.
        EXPECT_EQ(config.window_width, static_cast<unsigned>(last.w));
        EXPECT_EQ(config.window_height, static_cast<unsigned>(last.h));
        EXPECT_EQ(height_offset, c.final_height_offset);
        EXPECT_EQ(glGenFramebuffers != nullptr, c.framebuffers);
        EXPECT_NE(glGenerateMipmap, nullptr);

        std::string first = "Attempting to set " + std::to_string(want[0].w) + "x" +
                            std::to_string(want[0].h) + " fullscreen=" + (want[0].fullscreen ? "1" : "0");
        // rfind at position 0 matches only at the start, so the log must open with the first
        // attempt.
        EXPECT_EQ(log.rfind(first + "\n", 0), 0u) << log;
        bool refused = !c.outcomes[0];
        // The SDL error is logged exactly when the first attempt is refused.
        EXPECT_EQ(log.find("[ERROR] SDL_SetVideoMode() failed: no such mode\n") != std::string::npos,
                  refused)
            << log;
    }
}

TEST_F(VideoMode, WindowRectangleIsComputedAgainstTheModeSet)
{
    // A 4:3 screen in the 640x240 window set here is 320 wide, half the window, giving edges at
    // 0.25 and 0.75.
    outcomes = {true};
    offered = all_entry_points;
    config.screen_width = 320;
    config.screen_height = 240;
    config.fullscreen = 0;
    config.use_desktop = 0;
    config.window_width = 640;
    config.window_height = 240;
    create_window();
    EXPECT_NEAR(config.w_l, 0.25f, 1e-6);
    EXPECT_NEAR(config.w_r, 0.75f, 1e-6);
}

TEST_F(VideoModeDeath, NoModeLeftEndsTheProgram)
{
    // With both modes refused the sequence runs out whether or not framebuffers exist.
    for (bool framebuffers : {true, false}) {
        outcomes = {false, false};
        offered = framebuffers ? all_entry_points : std::set<std::string>{};
        config.fullscreen = 0;
        config.use_desktop = 0;
        EXPECT_DEATH(create_window_in_child(), "\\[ERROR\\] No more video modes to try\\.");
    }
    // the second mode of the desktop case decides, even after a first success
    outcomes = {true, false};
    offered = {};
    config.fullscreen = 1;
    config.use_desktop = 1;
    EXPECT_DEATH(create_window_in_child(), "\\[ERROR\\] No more video modes to try\\.");
}

TEST_F(VideoModeDeath, APartialSetOfFramebufferFunctionsEndsTheProgram)
{
    outcomes = {true};
    // Three framebuffer functions resolve but glDeleteFramebuffersEXT does not.
    offered = {"glGenFramebuffersEXT", "glBindFramebufferEXT", "glFramebufferTexture2DEXT"};
    config.fullscreen = 0;
    config.use_desktop = 0;
    EXPECT_DEATH(create_window_in_child(), "all or none");
}

} // namespace
