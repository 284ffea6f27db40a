#include "spritelist.h"

#include "mem.h"
#include "texture.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

vect_i texfrag_size(const TexFrag *tf)
{
    return {abs(static_cast<int>(tf->r) - tf->l), abs(static_cast<int>(tf->b) - tf->t)};
}

vect_f texfrag_sizef(const TexFrag *tf)
{
    vect_i s = texfrag_size(tf);
    return {static_cast<float>(s.x), static_cast<float>(s.y)};
}

vect_i texfrag_maxsize(const TexFrag *array, unsigned num_frags)
{
    vect_i max = {0, 0};
    for (unsigned i = 0; i < num_frags; i++) {
        vect_i s = texfrag_size(&array[i]);
        if (s.x > max.x)
            max.x = s.x;
        if (s.y > max.y)
            max.y = s.y;
    }
    return max;
}

SpriteList *spritelist_new(Texture *tex, const TexFrag *frames, unsigned num_frames)
{
    assert(tex && frames && num_frames > 0);
    unsigned key_len = num_frames * static_cast<unsigned>(sizeof(TexFrag));
    SpriteList *s;
    HASH_FIND(hh, tex->sprites, frames, key_len, s);
    if (s)
        return s;
    s = mp_alloc_as<SpriteList>(&mp_sprite);
    s->objtype = OBJTYPE_SPRITELIST;
    s->tex = tex;
    s->num_frames = num_frames;
    s->frames = static_cast<TexFrag *>(mem_alloc(key_len, "Sprites"));
    memcpy(s->frames, frames, key_len);
    HASH_ADD_KEYPTR(hh, tex->sprites, s->frames, key_len, s);
    return s;
}

void spritelist_free(SpriteList *s)
{
    assert((s->num_frames == 0) == (s->frames == nullptr));
    mem_free(s->frames);
    mp_free(&mp_sprite, s);
}
