// Sprite lists: the frames of one texture, interned per texture by their bytes.
#pragma once

#include <cstdint>

#include "OpenGL_include.h"
#include "common.h"
#include "geometry.h"

struct Texture_t;

// Texel rectangle; rows count from the image's top. Upright: l < r, t < b.
struct TexFrag_t {
    GLshort l, r, b, t;
};
typedef TexFrag_t TexFrag;
static_assert(sizeof(TexFrag) == 8, "frames are keyed by their 8 bytes");

struct SpriteList_t {
    int objtype;
    Texture_t *tex;
    unsigned num_frames;
    TexFrag *frames;
    UT_hash_handle hh; // in the texture's table, keyed by the frame bytes
};
typedef SpriteList_t SpriteList;

SpriteList *spritelist_new(Texture_t *tex, const TexFrag *frames, unsigned num_frames);
void spritelist_free(SpriteList *s);
vect_i texfrag_size(const TexFrag *tf);
vect_f texfrag_sizef(const TexFrag *tf);
vect_i texfrag_maxsize(const TexFrag *array, unsigned num_frags);
