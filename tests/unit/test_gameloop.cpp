#include "common.h"
#include "config.h"

#include <gtest/gtest.h>

#include <string>

#include <SDL.h>
#include <cstdlib>
#include <unistd.h>

namespace {

uint32_t fake_now;
uint32_t fake_ticks() { return fake_now; }

class GameLoop : public testing::Test {
protected:
    void SetUp() override
    {
        gameloop_ticks = fake_ticks;
        config.debug = 0;
        config.FPSUpdateInterval = 1000;
    }
    // Runs one frame at tick `now` and returns how far game time moved.
    uint64_t frame_at(uint32_t now)
    {
        fake_now = now;
        uint64_t start = game_time;
        run_game(nullptr);
        return game_time - start;
    }
};

} // namespace

TEST(GameLoopDelta, HandlesOneWrapOfTheTickCounter)
{
    const uint32_t cases[][3] = {
        {100, 40, 60},
        {40, 40, 0},
        {5, 0xFFFFFFF0u, 20}, // one less than the modular difference
        {0, 0xFFFFFFFFu, 0},
        {UINT32_MAX, 0, UINT32_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gameloop_delta(c[0], c[1]), c[2]) << c[0] << " after " << c[1];
}

TEST_F(GameLoop, GameTimeFollowsTicksClampedToFiftyPerFrame)
{
    frame_at(10000); // whatever came before, start from a known tick
    EXPECT_EQ(frame_at(10016), 16u);
    EXPECT_EQ(frame_at(10066), 50u);
    EXPECT_EQ(frame_at(13066), 50u); // a three-second stall
    EXPECT_EQ(frame_at(13066), 0u);
    frame_at(0xFFFFFFF0u);
    EXPECT_EQ(frame_at(0xFFFFFFFAu), 10u);
    EXPECT_EQ(frame_at(3), 8u); // across the wrap
    EXPECT_EQ(frame_at(0xFFFFFF00u), 50u);
}

TEST_F(GameLoop, FrameRateLineOnlyInDebugMode)
{
    testing::internal::CaptureStderr();
    for (uint32_t t = 20000; t <= 30000; t += 10)
        frame_at(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    config.debug = 1;
    testing::internal::CaptureStderr();
    frame_at(31000); // closes whatever interval was open
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.rfind("FPS: ", 0), 0u) << first;

    testing::internal::CaptureStderr();
    for (uint32_t t = 31100; t < 32000; t += 100)
        frame_at(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    frame_at(32000); // ten frames in this interval, counting this one
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FPS: 10.00, tiles=0\n");
}

TEST(GameLoopDeathTest, QuitRequestEndsTheFrameWithStatusZero)
{
    auto quit_in_frame = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (SDL_Init(SDL_INIT_VIDEO) < 0)
            _exit(3);
        SDL_Event quit = {};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        run_game(nullptr);
        _exit(4); // not reached when the request was seen
    };
    EXPECT_EXIT(quit_in_frame(), testing::ExitedWithCode(0), "");
}
