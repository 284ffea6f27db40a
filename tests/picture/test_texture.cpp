/*
 * Tests the texture cache against real image files and a live OpenGL context. texture_load keeps
 * one hash record per name and filter flag, stores each image in power-of-two storage, and adds
 * that storage to loaded_size. texture_limit sets a budget in MiB and unloads the least recently
 * looked-up records. texture_free_unused frees records, with their sprite lists, once they go
 * unused across enough scene resets. The fixture writes BMPs into the test directory and refuses
 * to start if a texture survived the previous test, so every count here starts from an empty hash
 * and zero bytes.
 */
#include "picture.h"

#include "camera.h"
#include "common.h"
#include "render.h"
#include "spritelist.h"
#include "texture.h"
#include "tile.h"
#include "world.h"

#include "OpenGL_include.h"

#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

// loaded_size counts 4 bytes per texel of power-of-two storage, so two 512x256 textures come to
// exactly 1 MiB.
constexpr unsigned MiB = 1u << 20;

class TextureCache : public Picture {
protected:
    void SetUp() override
    {
        Picture::SetUp();
        // The record counts and byte totals asserted below assume an empty cache, so a leak from
        // an earlier test stops this one here.
        ASSERT_EQ(texture_hash, nullptr) << "a texture outlived the last test";
        ASSERT_EQ(loaded_size, 0u);
    }
    // Writes a BMP filled with one colour (opaque white by default) into the test directory and
    // returns the path to pass to texture_load.
    std::string bmp(const std::string &name, int w, int h, uint32_t color = 0xFFFFFFFF)
    {
        std::string path = dir + "/" + name;
        write_bmp(path, w, h, color);
        return path;
    }
    // glGetTexLevelParameteriv queries whatever is bound to GL_TEXTURE_2D, so tex is bound first;
    // level 0 holds the full-size storage.
    static GLint level_param(Texture *tex, GLenum which)
    {
        texture_bind(tex);
        GLint v = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, which, &v);
        return v;
    }
    // Unloading keeps the record in the hash but zeroes w, and with a zero budget also id, so both
    // fields together mark a texture whose pixels are on the GPU.
    static bool resident(const Texture *t) { return t->id != 0 && t->w > 0; }
    // Covers the whole image from the origin at w x h; it is only meaningful while t is loaded,
    // because w and h read 0 otherwise.
    static SpriteList *whole(Texture *t)
    {
        const TexFrag f = {0, static_cast<GLshort>(t->w), static_cast<GLshort>(t->h), 0};
        return spritelist_new(t, &f, 1);
    }
};

// The intensity flag alone shares the plain record, while the filter flag makes a second record
// named with an "f=1;" prefix; each upload logs a running total, 128x64x4 = 32768 bytes showing as
// 0.03 MB.
TEST_F(TextureCache, OneRecordPerNameAndFilterFlagLoadedOnce)
{
    std::string p = bmp("img.bmp", 100, 60);
    testing::internal::CaptureStderr();
    Texture *plain = texture_load(p.c_str(), 0);
    Texture *again = texture_load(p.c_str(), 0);
    Texture *intensity = texture_load(p.c_str(), TEXFLAG_INTENSITY);
    Texture *filtered = texture_load(p.c_str(), TEXFLAG_FILTER);
    Texture *filtered_again = texture_load(p.c_str(), TEXFLAG_FILTER | TEXFLAG_INTENSITY);
    std::string log = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(plain && filtered);
    EXPECT_EQ(again, plain);
    EXPECT_EQ(intensity, plain);
    EXPECT_EQ(filtered_again, filtered);
    EXPECT_NE(filtered, plain);
    EXPECT_EQ(HASH_COUNT(texture_hash), 2u);
    EXPECT_STREQ(plain->name, p.c_str());
    EXPECT_EQ(std::string(filtered->name), "f=1;" + p);
    EXPECT_EQ(plain->flags, 0u); // the flags of the record's creation
    EXPECT_EQ(log, "Load `" + p + "`   total: 0.03 MB\nLoad `f=1;" + p + "`   total: 0.06 MB\n");
}

TEST_F(TextureCache, StorageIsThePowerOfTwoAboveTheImage)
{
    struct {
        int w, h;
        unsigned pow_w, pow_h;
    } cases[] = {{100, 60, 128, 64}, {1, 1, 2, 2}, {64, 3, 64, 4}, {129, 256, 256, 256}};
    unsigned total = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        std::string p = bmp("img" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".bmp", c.w, c.h);
        Texture *tex = texture_load(p.c_str(), 0);
        ASSERT_TRUE(tex);
        EXPECT_EQ(tex->w, static_cast<unsigned>(c.w));
        EXPECT_EQ(tex->h, static_cast<unsigned>(c.h));
        EXPECT_EQ(tex->pow_w, c.pow_w);
        EXPECT_EQ(tex->pow_h, c.pow_h);
        // The running total adds the stored area, not the image: 100x60 adds 128*64*4 = 32768
        // bytes, then 1x1 adds 2*2*4 = 16.
        total += c.pow_w * c.pow_h * 4;
        EXPECT_EQ(loaded_size, total);
        EXPECT_EQ(level_param(tex, GL_TEXTURE_WIDTH), static_cast<GLint>(c.pow_w));
        EXPECT_EQ(level_param(tex, GL_TEXTURE_HEIGHT), static_cast<GLint>(c.pow_h));
    }
    std::string p = bmp("one-channel.bmp", 4, 4);
    // The intensity flag uploads one channel; drivers may report either the generic or the sized
    // enum.
    GLint format = level_param(texture_load(p.c_str(), TEXFLAG_INTENSITY), GL_TEXTURE_INTERNAL_FORMAT);
    EXPECT_TRUE(format == GL_INTENSITY || format == GL_INTENSITY8) << format;
}

// A failed load prints nothing and leaves no record, so once the file appears the same name loads
// afresh.
TEST_F(TextureCache, MissingImageReturnsNullAndCachesNothing)
{
    std::string p = dir + "/missing.png";
    testing::internal::CaptureStderr();
    EXPECT_EQ(texture_load(p.c_str(), 0), nullptr);
    EXPECT_EQ(texture_load(p.c_str(), TEXFLAG_FILTER), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(texture_hash, nullptr);
    EXPECT_FALSE(texture_is_loaded(p.c_str(), 0));
    EXPECT_EQ(loaded_size, 0u);

    write_bmp(p, 8, 8, 0xFFFFFFFF); // now it exists: a fresh load
    Texture *tex = texture_load(p.c_str(), 0);
    ASSERT_TRUE(tex);
    EXPECT_TRUE(resident(tex));
}

TEST_F(TextureCache, UnloadedRecordWhoseFileIsGoneIsKeptWithItsSpriteLists)
{
    std::string p = bmp("gone.bmp", 16, 16);
    Texture *tex = texture_load(p.c_str(), 0);
    SpriteList *sl = whole(tex);
    texture_limit(0); // unloads everything
    EXPECT_FALSE(resident(tex));
    EXPECT_EQ(loaded_size, 0u);
    ASSERT_EQ(unlink(p.c_str()), 0);
    // The budget is raised back to 512 MiB so the reload below is not unloaded straight away.
    texture_limit(512);

    // With the file gone, the lookup returns null, but the unloaded record and its sprite list
    // stay; asking for the same frames again returns the existing list.
    EXPECT_EQ(texture_load(p.c_str(), 0), nullptr);
    EXPECT_EQ(HASH_COUNT(texture_hash), 1u);
    EXPECT_EQ(sl->objtype, OBJTYPE_SPRITELIST);
    EXPECT_EQ(spritelist_new(tex, sl->frames, 1), sl);

    write_bmp(p, 16, 16, 0xFFFFFFFF);
    EXPECT_EQ(texture_load(p.c_str(), 0), tex);
    EXPECT_TRUE(resident(tex));
}

// Three textures each needing half a MiB of storage compete for a 1 MiB budget, so each new upload
// pushes out whichever record was looked up longest ago.
TEST_F(TextureCache, BudgetUnloadsTheLeastRecentlyLookedUpAndADrawnTextureComesBack)
{
    // 512 x 256 texels: half a MiB each, two fit in a budget of 1 MiB
    std::string pa = bmp("a.bmp", 512, 256, color_word(255, 0, 0));
    std::string pb = bmp("b.bmp", 512, 256, color_word(0, 255, 0));
    // 500x200 still rounds up to 512x256, so c needs the same half MiB as a and b.
    std::string pc = bmp("c.bmp", 500, 200, color_word(0, 0, 255));
    texture_limit(1);
    Texture *a = texture_load(pa.c_str(), 0);
    Texture *b = texture_load(pb.c_str(), 0);
    SpriteList *b_frames = whole(b);
    SpriteList *a_frames = whole(a);
    EXPECT_TRUE(resident(a) && resident(b));
    EXPECT_EQ(loaded_size, 1 * MiB);

    EXPECT_EQ(texture_load(pa.c_str(), 0), a); // a becomes the most recent
    Texture *c = texture_load(pc.c_str(), 0);
    EXPECT_FALSE(resident(b)); // the least recent went
    // Unloading also resets the power-of-two size, not just w.
    EXPECT_EQ(b->pow_w, 0u);
    EXPECT_TRUE(resident(a) && resident(c));
    EXPECT_EQ(loaded_size, 1 * MiB);

    // Drawing b reloads it from its file; now a is the least recent.
    World *w = new_world();
    full_camera(w);
    Tile *t = tile_new(&w->static_body, {0, 0}, {20, 10}, 0, 1);
    t->sprite_list = b_frames;
    testing::internal::CaptureStderr();
    draw();
    std::string log = testing::internal::GetCapturedStderr();
    // The total reads 1.00 MB after b's reload, so one of the other two was unloaded before b was
    // counted back in.
    EXPECT_EQ(log, "Load `" + pb + "`   total: 1.00 MB\n");
    EXPECT_TRUE(resident(b));
    EXPECT_EQ(b->w, 512u);
    EXPECT_FALSE(resident(a));
    EXPECT_TRUE(resident(c));
    EXPECT_COLOR(read_screen(), 165, 115, rgb(0, 255, 0));

    // Drawing does not count as a lookup: c, drawn now, is still older than b.
    t->sprite_list = a_frames;
    draw();
    EXPECT_COLOR(read_screen(), 165, 115, rgb(255, 0, 0));
    EXPECT_TRUE(resident(a) && resident(b));
    EXPECT_FALSE(resident(c));
}

// With a zero budget the upload happens and is undone at once, yet the record is still returned,
// with id and w cleared.
TEST_F(TextureCache, TextureLargerThanTheWholeBudgetIsUnloadedRightAfterItsUpload)
{
    texture_limit(0);
    std::string p = bmp("big.bmp", 8, 8);
    Texture *tex = texture_load(p.c_str(), 0);
    ASSERT_TRUE(tex);
    EXPECT_EQ(tex->id, 0u);
    EXPECT_EQ(tex->w, 0u);
    EXPECT_EQ(loaded_size, 0u);
    // drawing it tries again and again; nothing breaks
    World *w = new_world();
    full_camera(w);
    Tile *t = tile_new(&w->static_body, {0, 0}, {8, 8}, 0, 1);
    const TexFrag f = {0, 8, 8, 0};
    t->sprite_list = spritelist_new(tex, &f, 1);
    draw();
    draw();
    // Each draw retries the upload and loses it again; the check is that this cycle leaves no GL
    // error and no counted bytes.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(loaded_size, 0u);
}

// Each call to texture_free_unused counts one reset, and a lookup restarts a record's count; p is
// looked up once more below, then survives four resets and is freed by the fifth.
TEST_F(TextureCache, SceneResetsFreeATextureNotLookedUpForFiveOfThem)
{
    std::string p = bmp("count.bmp", 4, 4);
    std::string q = bmp("other.bmp", 4, 4);
    Texture *tex = texture_load(p.c_str(), 0);
    SpriteList *sl = whole(tex);
    for (int i = 0; i < 4; i++)
        texture_free_unused();
    EXPECT_TRUE(texture_is_loaded(p.c_str(), 0));
    EXPECT_EQ(texture_load(p.c_str(), 0), tex); // the count starts again
    // Loading q gives the cache a second record; q's second lookup below restarts its own count,
    // so only p reaches five.
    texture_load(q.c_str(), 0);
    for (int i = 0; i < 4; i++)
        texture_free_unused();
    EXPECT_TRUE(texture_is_loaded(p.c_str(), 0));
    EXPECT_EQ(sl->objtype, OBJTYPE_SPRITELIST);
    texture_load(q.c_str(), 0);
    texture_free_unused();
    EXPECT_FALSE(texture_is_loaded(p.c_str(), 0));
    EXPECT_EQ(sl->objtype, 0); // freed with its texture
    EXPECT_TRUE(texture_is_loaded(q.c_str(), 0));
    EXPECT_EQ(HASH_COUNT(texture_hash), 1u);
    // Only q's 4x4 storage remains: 4*4*4 = 64 bytes.
    EXPECT_EQ(loaded_size, 4u * 4 * 4);
}

TEST_F(TextureCache, BlankTextureKeepsItsRecordAndSpriteLists)
{
    std::string p = bmp("blank.bmp", 30, 20);
    Texture *tex = texture_load(p.c_str(), 0);
    SpriteList *sl = whole(tex);
    // A blank load reuses the loaded record for the same name and keeps its GL id bound, but drops
    // its size and bytes to zero.
    Texture *blank = texture_load_blank(p.c_str(), 0);
    EXPECT_EQ(blank, tex);
    EXPECT_NE(tex->id, 0u);
    EXPECT_EQ(bound_texture, tex->id);
    EXPECT_EQ(tex->w, 0u);
    EXPECT_EQ(loaded_size, 0u);
    EXPECT_EQ(sl->objtype, OBJTYPE_SPRITELIST);
    // The test allocates the storage itself; texture_set_size then records the screen size, which
    // rounds up to 512x256, and counts 512*256*4 bytes, logged as 0.50 MB.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 512, 256, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    testing::internal::CaptureStderr();
    texture_set_size(tex, SCREEN_W, SCREEN_H);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Load `" + p + "`   total: 0.50 MB\n");
    EXPECT_EQ(tex->pow_w, 512u);
    EXPECT_EQ(tex->pow_h, 256u);
}

TEST_F(TextureCache, PreloadDecodesFromMemory)
{
    std::vector<uint8_t> png = png_bytes(3, 2, std::vector<uint32_t>(6, color_word(0, 0, 255)));
    const char *name = "no/such/file.png";
    // The name points to no file; the bytes are decoded directly, and only the unfiltered record
    // is created.
    Texture *tex = texture_preload(name, 0, png.data(), static_cast<unsigned>(png.size()));
    ASSERT_TRUE(tex);
    EXPECT_EQ(tex->w, 3u);
    EXPECT_EQ(tex->h, 2u);
    EXPECT_TRUE(texture_is_loaded(name, 0));
    EXPECT_FALSE(texture_is_loaded(name, TEXFLAG_FILTER));
    EXPECT_EQ(texture_load(name, 0), tex); // resident: no file is read
}

TEST_F(TextureCache, BindingKeepsOpenGLTexturingInStepWithTheBoundTexture)
{
    std::string p = bmp("bind.bmp", 4, 4);
    Texture *tex = texture_load(p.c_str(), 0);
    auto texturing = [] {
        return glIsEnabled(GL_TEXTURE_2D) && glIsEnabled(GL_TEXTURE_COORD_ARRAY);
    };
    auto untextured = [] {
        return !glIsEnabled(GL_TEXTURE_2D) && !glIsEnabled(GL_TEXTURE_COORD_ARRAY);
    };
    // bound_texture mirrors the GL binding, and binding a real texture also turns on 2D texturing
    // and the texture coordinate array.
    EXPECT_EQ(bound_texture, tex->id); // the upload bound it
    EXPECT_TRUE(texturing());
    EXPECT_FALSE(texture_would_change(tex));
    EXPECT_TRUE(texture_would_change(nullptr));

    texture_bind(nullptr);
    EXPECT_EQ(bound_texture, 0u);
    EXPECT_TRUE(untextured());
    EXPECT_FALSE(texture_would_change(nullptr));
    EXPECT_TRUE(texture_would_change(tex));
    // Binding null and then id 0 in a row must leave texturing off.
    texture_bind(nullptr);
    texture_bind_id(0);
    EXPECT_TRUE(untextured());

    // The main framebuffer's texture counts as a real binding, so texturing comes back on.
    texture_bind_id(mainfb_texture_id);
    EXPECT_EQ(bound_texture, mainfb_texture_id);
    EXPECT_TRUE(texturing());
    EXPECT_TRUE(texture_would_change(tex));
    texture_bind(tex);
    EXPECT_EQ(bound_texture, tex->id);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<unsigned>(bound), tex->id);
    texture_bind_id(0);
    EXPECT_TRUE(untextured());

    texture_limit(0); // unloaded: always a change
    EXPECT_TRUE(texture_would_change(tex));
}

} // namespace
