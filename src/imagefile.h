// Image files checked before SDL_image decodes them: each format's header
// and structure are read first, and what its decoder or SDL mishandles is
// refused (sizes an SDL surface cannot hold, files that end inside a block).
#pragma once

#include <cstddef>

struct SDL_RWops;
struct SDL_Surface;

// Decodes the image file at path as IMG_Load does (the extension names the
// type of formats without a signature). Null when the file cannot be read,
// the check refuses it or it does not decode; SDL_GetError() tells why.
SDL_Surface *imagefile_load(const char *path);
// As imagefile_load, but accept is asked first with the size the header
// gives; when it declines, nothing is decoded: null, and *declined is true.
SDL_Surface *imagefile_load_if(const char *path, bool (*accept)(unsigned w, unsigned h), bool *declined);
// The same from a block of memory; name supplies the extension. Safe on any thread.
SDL_Surface *imagefile_load_mem(const char *name, const void *data, size_t size);
// The pixel size that the header of the file at path gives, after the same
// checks, without decoding. False with the reason in SDL_GetError().
bool imagefile_size(const char *path, unsigned *width, unsigned *height);
// A read-only source of the block for SDL_image's decoders, which seeks and
// reads as a file does outside the block (SDL_RWFromConstMem clamps a seek
// into it instead). Closed with SDL_RWclose; the block must outlive it.
SDL_RWops *imagefile_source(const void *data, size_t size);
