// The engine's log: one line per call, flushed at once, so the log is complete
// up to the last line even when the program aborts; and the flush of standard
// output and error before every abort.
#include "common.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

FILE *log_file;

enum { LEVEL_RAW = 0, LEVEL_MSG = 1, LEVEL_WARN = 2, LEVEL_ERR = 3 };

void write_line(int level, const char *fmt, va_list args)
{
    assert(log_file);
    switch (level) {
    case LEVEL_RAW:
    case LEVEL_MSG:
        break;
    case LEVEL_WARN:
        fputs("[WARNING] ", log_file);
        break;
    case LEVEL_ERR:
        fputs("[ERROR] ", log_file);
        break;
    default:
        fprintf(log_file, "Invalid log level: %i.", level);
        log_abort();
    }
    vfprintf(log_file, fmt, args);
    if (level != LEVEL_RAW)
        fputc('\n', log_file);
    fflush(log_file);
}

} // namespace

void log_open(const char *filename)
{
    if (!filename) {
        log_file = stderr;
        return;
    }
    log_file = fopen(filename, "a");
    if (!log_file) {
        log_file = stderr;
        fatal_error("Could not open log file %s.", filename);
    }
}

#define TW_LOG_FORWARD(level)        \
    va_list args;                    \
    va_start(args, fmt);             \
    write_line(level, fmt, args);    \
    va_end(args)

void log_write(const char *fmt, ...) { TW_LOG_FORWARD(LEVEL_RAW); }
void log_msg(const char *fmt, ...) { TW_LOG_FORWARD(LEVEL_MSG); }
void log_warn(const char *fmt, ...) { TW_LOG_FORWARD(LEVEL_WARN); }
void log_err(const char *fmt, ...) { TW_LOG_FORWARD(LEVEL_ERR); }

void fatal_error(const char *fmt, ...)
{
    TW_LOG_FORWARD(LEVEL_ERR);
    log_abort();
}

void log_flush(void)
{
    // A game's print lines wait in stdout's buffer when it is a file or a
    // pipe; an abort would drop them, and they matter most just then.
    fflush(stdout);
    fflush(stderr);
    if (log_file)
        fflush(log_file);
}

void log_abort(void)
{
    log_flush();
    abort();
}

void log_flush_on_abort(void)
{
    // For the aborts that do not pass log_abort: a failed assertion, or one
    // inside a library. Reset before it runs, so an abort in the flush
    // itself ends the program as any other.
    struct sigaction sa = {};
    sa.sa_handler = [](int) { log_flush(); };
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, nullptr);
}

void uthash_out_of_memory(const char *what)
{
    int err = errno;
    log_err("[uthash] %s.", what);
    fatal_error("%s", strerror(err));
}

void log_buffer(const char *tag, const void *buf, unsigned bufsize)
{
    assert(log_file);
    assert(buf && bufsize > 0);
    if (tag)
        fprintf(log_file, "%s ", tag);
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    for (unsigned i = 0; i < bufsize; i++) {
        if (bytes[i] >= 0x20 && bytes[i] <= 0x7E)
            fputc(bytes[i], log_file);
        else
            fprintf(log_file, "\\x%02X", bytes[i]);
    }
    fputc('\n', log_file);
    fflush(log_file);
}
