// The texture cache: images as OpenGL textures, kept by full name in order of
// recent use, under a memory budget.
#pragma once

#include "OpenGL_include.h"
#include "common.h"

struct SpriteList_t;

enum TextureFlags {
    TEXFLAG_FILTER = 1,
    TEXFLAG_INTENSITY = 2,
};

constexpr unsigned TEXTURE_NAME_SIZE = 128;

struct Texture_t {
    GLuint id; // 0: not resident
    char name[TEXTURE_NAME_SIZE];
    unsigned w, h;
    unsigned pow_w, pow_h;
    unsigned flags;
    int usage;
    SpriteList_t *sprites;
    UT_hash_handle hh;
};
typedef Texture_t Texture;
