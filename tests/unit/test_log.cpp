/*
 * Checks the logging calls by capturing standard error: each level's prefix and line ending, the
 * escaped dump of a byte buffer, and how fatal_error and the abort paths end the process. Every
 * abort case runs in a death-test child that sends standard output to a fully buffered file.
 */
#include "common.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(Log, EachLevelWritesItsPrefixAndOneLine)
{
    struct Case {
        void (*write)(const char *, int);
        const char *expected;
    };
    // Of the four calls, log_write is the only one expected to add no newline.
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
    // A title is followed by a space, and a null title leaves neither; 0x0A, 0x7F and 0x1F become
    // \xNN in uppercase hex, while '~' and ' ' stay as they are.
    EXPECT_EQ(GetCapturedStderr(), "t a\\x0A\n~\\x7F\\x1F \n");
}

TEST(LogDeathTest, FatalErrorLogsAsErrorAndAborts)
{
    // The anchored regex lets nothing reach standard error before the message.
    EXPECT_DEATH(fatal_error("gave up on %s", "x"), "^\\[ERROR\\] gave up on x\n");
}

// Standard output to a file is fully buffered, as a game's print lines are
// when it is redirected: what was written before the stop reaches the file.
void print_then_stop(void (*stop)(), const char *path)
{
    if (!freopen(path, "w", stdout))
        _exit(3);
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    fputs("printed before the stop\nwithout its newline", stdout);
    stop();
}

TEST(LogDeathTest, StandardOutputIsFlushedBeforeEveryAbort)
{
    // The last two cases abort outside the log calls, so the flush there can only come from the
    // log_flush_on_abort hook.
    struct {
        const char *what;
        void (*stop)();
        const char *log;
    } cases[] = {
        {"fatal_error", [] { fatal_error("gave up"); }, "\\[ERROR\\] gave up"},
        {"log_abort", [] { log_abort(); }, ""},
        {"a failed assertion", [] { log_flush_on_abort(); assert(!"invariant"); }, "Assertion .*invariant.* failed"},
        {"an abort elsewhere", [] { log_flush_on_abort(); abort(); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = make_temp_dir() + "/stdout";
        EXPECT_DEATH(print_then_stop(c.stop, path.c_str()), c.log);
        // The tail has no newline, so it reaches the file only if the abort path flushed the
        // stream.
        EXPECT_EQ(read_file(path), "printed before the stop\nwithout its newline");
    }
}
