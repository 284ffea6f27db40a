// The engine's log: one line per call, flushed at once, so the log is complete
// up to the last line even when the program aborts.
#include "common.h"

#include <cassert>
#include <cerrno>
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
        fflush(log_file);
        abort();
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
    abort();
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
