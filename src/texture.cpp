#include "texture.h"

#include "imagefile.h"
#include "mem.h"
#include "spritelist.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include <SDL.h>

Texture *texture_hash;
unsigned bound_texture;
unsigned loaded_size;
unsigned loaded_max_size = TEXTURE_DEFAULT_BUDGET;

namespace {

bool texture_valid(const Texture *tex)
{
    return tex && tex->w <= tex->pow_w && tex->h <= tex->pow_h && tex->name[0] != '\0';
}

bool texture_resident(const Texture *tex)
{
    return texture_valid(tex) && tex->id != 0;
}

unsigned storage_bytes(const Texture *tex)
{
    return tex->pow_w * tex->pow_h * 4;
}

// In 64 bits: an image file may ask for more than 4 GiB.
uint64_t storage_for(unsigned w, unsigned h)
{
    return uint64_t{nearest_pow2(w)} * nearest_pow2(h) * 4;
}

// The filter flag is part of the key; intensity is not.
void texture_fullname(const char *name, unsigned flags, char *buf, unsigned bufsize)
{
    assert(name && name[0] != '\0');
    assert(bufsize >= TEXTURE_FULLNAME_SIZE);
    size_t len = strlen(name);
    if (len >= TEXTURE_NAME_SIZE)
        fatal_error("Texture name of %u characters is too long (at most %u): %.40s...",
                    static_cast<unsigned>(len), TEXTURE_NAME_SIZE - 1, name);
    snprintf(buf, bufsize, "%s%s", (flags & TEXFLAG_FILTER) ? TEXTURE_FILTER_PREFIX : "", name);
}

// The image file behind a record.
const char *texture_file(const Texture *tex)
{
    return (tex->flags & TEXFLAG_FILTER) ? tex->name + sizeof TEXTURE_FILTER_PREFIX - 1 : tex->name;
}

Texture *texture_alloc(const char *fullname, unsigned flags)
{
    Texture *tex = mp_alloc_as<Texture>(&mp_texture);
    snprintf(tex->name, sizeof tex->name, "%s", fullname);
    tex->flags = flags;
    return tex;
}

// Every lookup moves the record to the tail and restarts its countdown.
Texture *lookup_or_create(const char *img_name, unsigned flags, bool *created = nullptr)
{
    char fullname[TEXTURE_FULLNAME_SIZE];
    texture_fullname(img_name, flags, fullname, sizeof fullname);
    Texture *tex;
    HASH_FIND_STR(texture_hash, fullname, tex);
    if (created)
        *created = !tex;
    if (tex)
        HASH_DEL(texture_hash, tex);
    else
        tex = texture_alloc(fullname, flags);
    tex->usage = TEXTURE_USAGE_RESETS;
    HASH_ADD_STR(texture_hash, name, tex);
    return tex;
}

void texture_unload(Texture *tex)
{
    assert(texture_resident(tex));
    glDeleteTextures(1, &tex->id);
    tex->id = 0;
    loaded_size -= storage_bytes(tex);
    tex->w = tex->h = tex->pow_w = tex->pow_h = 0;
}

void texture_free(Texture *tex)
{
    assert(texture_valid(tex));
    if (tex->id)
        texture_unload(tex);
    HASH_DEL(texture_hash, tex);
    SpriteList *s, *tmp;
    HASH_ITER(hh, tex->sprites, s, tmp) {
        HASH_DEL(tex->sprites, s);
        spritelist_free(s);
    }
    mp_free(&mp_texture, tex);
}

// Unloads the least recently looked-up textures until the budget is met.
void texture_cleanup(void)
{
    Texture *tex, *tmp;
    HASH_ITER(hh, texture_hash, tex, tmp) {
        if (loaded_size <= loaded_max_size)
            return;
        if (tex->id)
            texture_unload(tex);
    }
}

void enable_texturing(void)
{
    assert(bound_texture == 0);
    glEnable(GL_TEXTURE_2D);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
}

void disable_texturing(void)
{
    assert(bound_texture != 0);
    glDisable(GL_TEXTURE_2D);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    bound_texture = 0;
}

void bind_texture_id(unsigned id)
{
    assert(id != 0);
    if (bound_texture == 0)
        enable_texturing();
    glBindTexture(GL_TEXTURE_2D, id);
    bound_texture = id;
}

// Texture coordinates are texel positions; the matrix scales them.
void update_matrix(const Texture *tex)
{
    glMatrixMode(GL_TEXTURE);
    glLoadIdentity();
    // A texture that the budget unloaded again at once has no storage to scale by.
    if (tex->pow_w && tex->pow_h)
        glScaled(1.0 / tex->pow_w, 1.0 / tex->pow_h, 1.0);
    glMatrixMode(GL_MODELVIEW);
}

void gen_and_bind(GLuint *id, bool filter)
{
    assert(*id == 0);
    glGenTextures(1, id);
    bind_texture_id(*id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter ? GL_LINEAR : GL_NEAREST);
    GLint min = !filter ? GL_NEAREST : glGenerateMipmap ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min);
    check_gl_errors__();
}

// The image as bytes R, G, B, A, its top row first. Null when SDL cannot
// make the copy (no memory), which leaves the texture as it was.
SDL_Surface *rgba_copy(SDL_Surface *img)
{
    assert(img->offset == 0);
    assert(!(img->flags & (SDL_HWSURFACE | SDL_ASYNCBLIT | SDL_RLEACCEL)));
    SDL_Surface *copy = SDL_CreateRGBSurface(SDL_SWSURFACE | SDL_SRCALPHA, img->w, img->h, 32,
                                             0xFFu, 0xFF00u, 0xFF0000u, 0xFF000000u);
    if (!copy) {
        log_warn("[SDL] Could not create a %dx%d surface: %s", img->w, img->h, SDL_GetError());
        return nullptr;
    }
    // Copy alpha instead of blending with it; colour-keyed pixels stay clear.
    SDL_SetAlpha(img, 0, SDL_ALPHA_OPAQUE);
    SDL_BlitSurface(img, nullptr, copy, nullptr);
    return copy;
}

// Uploads an rgba_copy into the bound texture, in power-of-two storage.
void surface_to_texture(SDL_Surface *copy, unsigned flags, unsigned *w, unsigned *h)
{
    *w = static_cast<unsigned>(copy->w);
    *h = static_cast<unsigned>(copy->h);
    GLint internal = (flags & TEXFLAG_INTENSITY) ? GL_INTENSITY : GL_RGBA;
    glTexImage2D(GL_TEXTURE_2D, 0, internal, static_cast<GLsizei>(nearest_pow2(*w)),
                 static_cast<GLsizei>(nearest_pow2(*h)), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    assert(copy->pitch == copy->w * 4); // rows are packed
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, copy->w, copy->h, GL_RGBA, GL_UNSIGNED_BYTE, copy->pixels);
    if ((flags & TEXFLAG_FILTER) && glGenerateMipmap)
        glGenerateMipmap(GL_TEXTURE_2D);
    check_gl_errors__();
}

// A fresh texture name from an rgba_copy, charged to the budget.
void upload(Texture *tex, SDL_Surface *copy, unsigned flags)
{
    unsigned w, h;
    gen_and_bind(&tex->id, flags & TEXFLAG_FILTER);
    surface_to_texture(copy, flags, &w, &h);
    texture_set_size(tex, w, h);
}

// A load's end: the decoded copy uploaded, or without one null, and the record
// freed again if this lookup made it (one that existed keeps its sprite
// lists, which tiles may hold). A record keeps the flags of its creation;
// the upload uses the caller's.
Texture *upload_or_drop(Texture *tex, bool created, SDL_Surface *copy, unsigned flags)
{
    if (!copy) {
        if (created)
            texture_free(tex);
        return nullptr;
    }
    upload(tex, copy, flags);
    SDL_FreeSurface(copy);
    return tex;
}

// The image file behind an upload as an rgba_copy, unless its storage alone
// exceeds the budget (*over_budget): the budget would unload it at once, so
// it is not even decoded.
SDL_Surface *decode_for_upload(const char *file, bool *over_budget)
{
    auto fits_budget = [](unsigned w, unsigned h) { return storage_for(w, h) <= loaded_max_size; };
    SDL_Surface *img = imagefile_load_if(file, fits_budget, over_budget);
    if (!img)
        return nullptr;
    SDL_Surface *copy = rgba_copy(img);
    SDL_FreeSurface(img);
    return copy;
}

} // namespace

Texture *texture_load(const char *img_name, unsigned flags)
{
    bool created;
    Texture *tex = lookup_or_create(img_name, flags, &created);
    if (tex->id)
        return tex;
    bool over_budget;
    SDL_Surface *copy = decode_for_upload(img_name, &over_budget);
    if (over_budget)
        return tex; // not resident, as the budget leaves it
    return upload_or_drop(tex, created, copy, flags);
}

bool texture_over_budget(const Texture *tex, char *why, size_t whysize)
{
    unsigned w, h;
    if (tex->id || !imagefile_size(texture_file(tex), &w, &h))
        return false;
    const uint64_t storage = storage_for(w, h);
    if (storage <= loaded_max_size)
        return false;
    snprintf(why, whysize,
             "Image `%s` of %ux%u pixels needs %llu MB of texture storage, more than the budget of %u MB.",
             texture_file(tex), w, h, static_cast<unsigned long long>((storage + (1u << 20) - 1) >> 20),
             loaded_max_size >> 20);
    return true;
}

Texture *texture_load_blank(const char *img_name, unsigned flags)
{
    Texture *tex = lookup_or_create(img_name, flags, nullptr);
    if (tex->id)
        texture_unload(tex);
    gen_and_bind(&tex->id, flags & TEXFLAG_FILTER);
    return tex;
}

void texture_set_size(Texture *tex, unsigned width, unsigned height)
{
    assert(tex->w == 0 && tex->h == 0 && width > 0 && height > 0);
    assert(tex->pow_w == 0 && tex->pow_h == 0);
    assert(texture_resident(tex));
    tex->w = width;
    tex->h = height;
    tex->pow_w = nearest_pow2(width);
    tex->pow_h = nearest_pow2(height);
    loaded_size += storage_bytes(tex);
    texture_cleanup();
    // The upload left this texture bound, and binding it again will not touch
    // the matrix; it must scale by this texture's storage from now on.
    if (tex->id && tex->id == bound_texture)
        update_matrix(tex);
    log_msg("Load `%s`   total: %.2f MB", tex->name,
            static_cast<double>(static_cast<float>(loaded_size)) / 1024 / 1024);
}

void texture_bind(Texture *tex)
{
    if (!tex) {
        if (bound_texture)
            disable_texturing();
        return;
    }
    if (bound_texture && bound_texture == tex->id)
        return;
    if (tex->id) {
        assert(texture_valid(tex));
        bind_texture_id(tex->id);
        update_matrix(tex);
        return;
    }
    // Unloaded by the budget: back from its file, or the previous binding stays.
    assert(texture_valid(tex));
    bool over_budget;
    SDL_Surface *copy = decode_for_upload(texture_file(tex), &over_budget);
    if (!copy)
        return;
    // Charged as the most recent texture, its countdown untouched.
    HASH_DEL(texture_hash, tex);
    HASH_ADD_STR(texture_hash, name, tex);
    upload(tex, copy, tex->flags);
    SDL_FreeSurface(copy);
    update_matrix(tex);
}

void texture_bind_id(unsigned texid)
{
    if (texid == 0) {
        if (bound_texture)
            disable_texturing();
    } else if (texid != bound_texture) {
        bind_texture_id(texid);
    }
}

int texture_would_change(Texture *tex)
{
    if (!tex)
        return bound_texture != 0;
    assert(texture_valid(tex));
    return bound_texture == 0 || bound_texture != tex->id;
}

void texture_free_unused(void)
{
    Texture *tex, *tmp;
    HASH_ITER(hh, texture_hash, tex, tmp) {
        if (--tex->usage <= 0)
            texture_free(tex);
    }
}

void texture_limit(unsigned MB)
{
    loaded_max_size = MB << 20;
    texture_cleanup();
}

int texture_is_loaded(const char *name, unsigned flags)
{
    char fullname[TEXTURE_FULLNAME_SIZE];
    texture_fullname(name, flags, fullname, sizeof fullname);
    Texture *tex;
    HASH_FIND_STR(texture_hash, fullname, tex);
    return tex && tex->id != 0;
}

Texture *texture_preload(const char *img_name, unsigned flags, const void *buf, unsigned bufsize)
{
    bool created;
    Texture *tex = lookup_or_create(img_name, flags, &created);
    if (tex->id)
        return tex;
    SDL_Surface *img = imagefile_load_mem(img_name, buf, bufsize);
    SDL_Surface *copy = img ? rgba_copy(img) : nullptr;
    if (img)
        SDL_FreeSurface(img);
    return upload_or_drop(tex, created, copy, flags);
}

Texture *texture_preload_surface(const char *img_name, unsigned flags, SDL_Surface *img)
{
    Texture *tex = lookup_or_create(img_name, flags, nullptr);
    if (tex->id)
        return tex;
    // The surface stays the caller's; without memory for its copy the record
    // stays not resident.
    SDL_Surface *copy = rgba_copy(img);
    if (copy) {
        upload(tex, copy, flags);
        SDL_FreeSurface(copy);
    }
    return tex;
}
