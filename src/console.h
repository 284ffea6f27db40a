// The ring of the last lines that scripts passed to Log; nothing in the engine
// reads it.
#pragma once

#include <cstdint>

constexpr unsigned CONSOLE_LINES = 5;
constexpr unsigned CONSOLE_LINE_SIZE = 80; // 79 characters and the terminator

struct Console_t {
    char buffer[CONSOLE_LINES][CONSOLE_LINE_SIZE];
    uint64_t log_time[CONSOLE_LINES]; // game_time when the line was stored
    unsigned last_line;               // the slot written last; the first line goes to 1
};
typedef Console_t Console;

extern Console console;
