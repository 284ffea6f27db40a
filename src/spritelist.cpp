/*
 * Interns a texture's frame arrays by their bytes, so equal arrays get one list, and measures
 * frame rectangles. The frames are copied into memory the list owns. Whoever calls spritelist_free
 * must first remove the list from its texture's table.
 */
#include "spritelist.h"

#include "mem.h"
#include "texture.h"

#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

SpriteList *spritelist_new(Texture *tex, const TexFrag *frames, unsigned num_frames)
{
    assert(tex && frames && num_frames > 0);
    // Keeps the key length from wrapping around in unsigned arithmetic.
    assert(num_frames <= UINT_MAX / sizeof(TexFrag));
    unsigned keylen = num_frames * static_cast<unsigned>(sizeof(TexFrag));
    SpriteList *s;
    HASH_FIND(hh, tex->sprites, frames, keylen, s);
    if (s)
        return s;
    s = mp_alloc_as<SpriteList>(&mp_sprite);
    s->objtype = OBJTYPE_SPRITELIST;
    s->tex = tex;
    s->num_frames = num_frames;
    s->frames = static_cast<TexFrag *>(mem_alloc(keylen, "Sprites"));
    memcpy(s->frames, frames, keylen);
    // The key points at the list's own copy, so it lives as long as the entry.
    HASH_ADD_KEYPTR(hh, tex->sprites, s->frames, keylen, s);
    return s;
}

void spritelist_free(SpriteList *s)
{
    assert(s && s->frames && s->num_frames > 0);
    mem_free(s->frames);
    mp_free(&mp_sprite, s);
}

vect_i texfrag_size(const TexFrag *tf)
{
    // A flipped fragment still has a positive size: l=32, r=0 gives width 32.
    return {abs(static_cast<int>(tf->r) - static_cast<int>(tf->l)),
            abs(static_cast<int>(tf->b) - static_cast<int>(tf->t))};
}

vect_f texfrag_sizef(const TexFrag *tf)
{
    vect_i size = texfrag_size(tf);
    return {static_cast<float>(size.x), static_cast<float>(size.y)};
}

vect_i texfrag_maxsize(const TexFrag *array, unsigned num_frags)
{
    // An empty array gives {0,0}. Width and height may each come from a different frame.
    vect_i max = {0, 0};
    for (unsigned i = 0; i < num_frags; i++) {
        vect_i size = texfrag_size(&array[i]);
        if (size.x > max.x)
            max.x = size.x;
        if (size.y > max.y)
            max.y = size.y;
    }
    return max;
}
