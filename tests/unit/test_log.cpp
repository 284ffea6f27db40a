#include "common.h"

#include <gtest/gtest.h>

#include <string>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(Log, EachLevelWritesItsPrefixAndOneLine)
{
    struct Case {
        void (*write)(const char *, int);
        const char *expected;
    };
    const Case cases[] = {
        {[](const char *f, int v) { log_msg(f, v); }, "value 7\n"},
        {[](const char *f, int v) { log_warn(f, v); }, "[WARNING] value 7\n"},
        {[](const char *f, int v) { log_err(f, v); }, "[ERROR] value 7\n"},
        {[](const char *f, int v) { log_write(f, v); }, "value 7"},
    };
    for (const Case &c : cases) {
        CaptureStderr();
        c.write("value %d", 7);
        EXPECT_EQ(GetCapturedStderr(), c.expected);
    }
}

TEST(Log, BufferDumpEscapesNonPrintableBytes)
{
    CaptureStderr();
    log_buffer("t", "a\n", 2);
    log_buffer(nullptr, "\x7e\x7f\x1f ", 4);
    EXPECT_EQ(GetCapturedStderr(), "t a\\x0A\n~\\x7F\\x1F \n");
}

TEST(LogDeathTest, FatalErrorLogsAsErrorAndAborts)
{
    EXPECT_DEATH(fatal_error("gave up on %s", "x"), "^\\[ERROR\\] gave up on x\n");
}
