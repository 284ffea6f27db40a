// The texture cache: images as OpenGL textures, kept by full name in order of
// recent use, under a memory budget. It also keeps the record of the bound
// texture, through which all OpenGL texturing is switched on and off.
#pragma once

#include "OpenGL_include.h"
#include "common.h"

struct SpriteList_t;

enum TextureFlags {
    TEXFLAG_FILTER = 1,
    TEXFLAG_INTENSITY = 2,
};

// Image names have at most 127 characters; the full name adds the filter prefix.
constexpr unsigned TEXTURE_NAME_SIZE = 128;
constexpr char TEXTURE_FILTER_PREFIX[] = "f=1;";
constexpr unsigned TEXTURE_FULLNAME_SIZE = TEXTURE_NAME_SIZE + sizeof TEXTURE_FILTER_PREFIX - 1;

constexpr int TEXTURE_USAGE_RESETS = 5;
constexpr unsigned TEXTURE_DEFAULT_BUDGET = 512u << 20;

struct Texture_t {
    GLuint id; // 0: not resident
    char name[TEXTURE_FULLNAME_SIZE]; // full name, the cache key
    unsigned w, h;
    unsigned pow_w, pow_h;
    unsigned flags;
    int usage;
    SpriteList_t *sprites;
    UT_hash_handle hh;
};
typedef Texture_t Texture;

// Head: least recently looked up; tail: most recent.
extern Texture *texture_hash;
// The name last bound to GL_TEXTURE_2D; 0 means texturing is off. OpenGL's
// GL_TEXTURE_2D and texture-coordinate array are enabled exactly when it is not 0.
extern unsigned bound_texture;
// Bytes of power-of-two storage of the resident textures, and the budget.
extern unsigned loaded_size, loaded_max_size;

// Null when the image cannot be loaded. An image whose storage alone exceeds
// the budget is not decoded: its record comes back not resident.
Texture *texture_load(const char *img_name, unsigned flags);
// Why texture_load left tex not resident: its image file's storage exceeds
// the budget. Then true, with the reason written into why.
bool texture_over_budget(const Texture *tex, char *why, size_t whysize);
Texture *texture_load_blank(const char *img_name, unsigned flags);
void texture_set_size(Texture *tex, unsigned width, unsigned height);
// Reloads an unloaded texture; null turns texturing off.
void texture_bind(Texture *tex);
void texture_bind_id(unsigned texid);
int texture_would_change(Texture *tex);
void texture_free_unused(void);
void texture_limit(unsigned MB);
int texture_is_loaded(const char *name, unsigned flags);
// Null when the block does not decode (or is refused).
Texture *texture_preload(const char *img_name, unsigned flags, const void *buf, unsigned bufsize);
Texture *texture_preload_surface(const char *img_name, unsigned flags, SDL_Surface *img);
