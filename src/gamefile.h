// Opening the files a game names (images, sounds, music, config.lua): only
// regular files are read, and nothing blocks on the way.
#pragma once

#include <cstddef>
#include <cstdio>

// A descriptor open for reading on the regular file at path, or -1 with the
// reason in why, to follow the file's name: "cannot be opened: ..." or, for
// a FIFO, device, directory or socket, "is a FIFO, not a regular file". A
// FIFO is refused without waiting for a writer, as open would.
int gamefile_open(const char *path, char *why, size_t why_size);
// The same as a stdio stream for "rb"; null with the reason in why.
FILE *gamefile_fopen(const char *path, char *why, size_t why_size);
