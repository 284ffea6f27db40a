/*
 * Checks that spritelist_new interns one SpriteList per texture and frame sequence, keeping each
 * in that texture's uthash table sprites, and that the TexFrag helpers measure sizes as absolute
 * spans. The fixture's two textures start with empty tables, and TearDown empties them again so
 * each test leaves the shared sprite pool as it found it.
 */
#include "common.h"
#include "mem.h"
#include "spritelist.h"
#include "texture.h"

#include <gtest/gtest.h>

namespace {

class SpriteLists : public testing::Test {
protected:
    void SetUp() override
    {
        // The pool is global and outlives each test, so it is set up only while its block is still
        // null, on the first test.
        if (!mp_sprite.block)
            mp_init_as<SpriteList>(&mp_sprite, 16, "SpriteList");
    }
    void TearDown() override
    {
        for (Texture *tex : {&a, &b}) {
            SpriteList *s, *tmp;
            // HASH_ITER keeps the next entry in tmp, so deleting and freeing s inside the loop
            // does not break the walk.
            HASH_ITER(hh, tex->sprites, s, tmp) {
                HASH_DEL(tex->sprites, s);
                spritelist_free(s);
            }
        }
    }
    Texture a = {}, b = {};
};

TEST_F(SpriteLists, AreInternedPerTextureByTheirFrames)
{
    const TexFrag frames[] = {{0, 16, 16, 0}, {16, 32, 16, 0}};
    const TexFrag reversed[] = {{16, 32, 16, 0}, {0, 16, 16, 0}};
    SpriteList *s = spritelist_new(&a, frames, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->objtype, OBJTYPE_SPRITELIST);
    EXPECT_EQ(s->tex, &a);
    EXPECT_EQ(s->num_frames, 2u);
    EXPECT_NE(s->frames, frames); // its own copy
    EXPECT_EQ(s->frames[1].l, 16);

    // Equal frames at another address give back the same list, so the key is the frame contents
    // and not the pointer.
    TexFrag copy[2] = {frames[0], frames[1]};
    EXPECT_EQ(spritelist_new(&a, copy, 2), s);
    EXPECT_NE(spritelist_new(&a, reversed, 2), s);
    EXPECT_NE(spritelist_new(&a, frames, 1), s); // a prefix is another list
    SpriteList *other = spritelist_new(&b, frames, 2);
    EXPECT_NE(other, s);
    EXPECT_EQ(other->tex, &b);
    // Texture a now holds three distinct keys: the two frames, the reversed pair and the one-frame
    // prefix; the copy added none.
    EXPECT_EQ(HASH_COUNT(a.sprites), 3u);
    EXPECT_EQ(HASH_COUNT(b.sprites), 1u);

    // Swapping l and r makes a new key, even though texfrag_size ignores the swap.
    const TexFrag mirrored[] = {{16, 0, 16, 0}, {32, 16, 16, 0}};
    SpriteList *m = spritelist_new(&a, mirrored, 2);
    EXPECT_NE(m, s);
    EXPECT_EQ(spritelist_new(&a, mirrored, 2), m);
}

TEST(TexFrag, SizesIgnoreMirroring)
{
    struct {
        TexFrag frag;
        vect_i size;
    } cases[] = {
        {{0, 32, 16, 0}, {32, 16}}, {{32, 0, 16, 0}, {32, 16}}, {{0, 32, 0, 16}, {32, 16}},
        {{-5, 5, -3, 7}, {10, 10}}, {{-32768, 32767, 32767, -32768}, {65535, 65535}},
    };
    // Each size is the absolute span of its pair, so {-5, 5, -3, 7} gives (10, 10), and the 16-bit
    // extremes give 65535, more than a 16-bit value holds.
    for (const auto &c : cases) {
        vect_i s = texfrag_size(&c.frag);
        EXPECT_EQ(s.x, c.size.x);
        EXPECT_EQ(s.y, c.size.y);
        vect_f f = texfrag_sizef(&c.frag);
        EXPECT_EQ(f.x, static_cast<float>(c.size.x));
        EXPECT_EQ(f.y, static_cast<float>(c.size.y));
    }
    // Each axis takes its own maximum, so the result may match no single fragment; a count of 0
    // gives (0, 0).
    const TexFrag two[] = {{0, 32, 16, 0}, {32, 40, 48, 16}};
    vect_i max = texfrag_maxsize(two, 2);
    EXPECT_EQ(max.x, 32); // from the first
    EXPECT_EQ(max.y, 32); // from the second
    max = texfrag_maxsize(two, 0);
    EXPECT_EQ(max.x, 0);
    EXPECT_EQ(max.y, 0);
}

} // namespace
