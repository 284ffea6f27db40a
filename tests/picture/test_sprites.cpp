// Images, sprite lists and drawing into textures as scripts use them: the Lua
// binding on a state of its own, with a real window and texture cache.
#include "picture.h"

#include "camera.h"
#include "common.h"
#include "eapi_C.h"
#include "eapi_Lua.h"
#include "render.h"
#include "spritelist.h"
#include "support.h"
#include "texture.h"
#include "tile.h"
#include "world.h"

#include "OpenGL_include.h"

#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

const rgba RED = rgb(255, 0, 0), GREEN = rgb(0, 255, 0), BLUE = rgb(0, 0, 255), WHITE = rgb(255, 255, 255),
           BLACK = rgb(0, 0, 0);

class ScriptImages : public Picture {
protected:
    void SetUp() override
    {
        Picture::SetUp();
        // The texture table must be empty here, so the texture counts the tests compare start from
        // zero and no entry is carried over from an earlier test.
        ASSERT_EQ(texture_hash, nullptr) << "a texture outlived the last test";
        L = luaL_newstate();
        luaL_openlibs(L);
        // Static registration table for the eapi functions; the {nullptr, nullptr} entry is the
        // end marker that luaL_register stops at.
        static const luaL_Reg functions[] = {
            {"NewSpriteList", LUA_NewSpriteList}, {"ChopImage", LUA_ChopImage},
            {"SetSpriteList", LUA_SetSpriteList}, {"DrawToTexture", LUA_DrawToTexture},
            {"GetImageSize", LUA_GetImageSize},   {"NewTile", LUA_NewTile},
            {"GetSize", LUA_GetSize},             {"GetSpriteList", LUA_GetSpriteList},
            {nullptr, nullptr},
        };
        // luaL_register makes the global table eapi, fills it and leaves it on the stack; the pop
        // keeps the stack balanced for the calls after it.
        luaL_register(L, "eapi", functions);
        lua_pop(L, 1);
        // Scripts get a NULL global holding a null light userdata, so a chunk can pass a null
        // pointer, as SetSpriteList(auto, NULL) does further down.
        lua_pushlightuserdata(L, nullptr);
        lua_setglobal(L, "NULL");
        world = new_world();
        // The world is handed to scripts as a light userdata global, the same pointer that
        // global<World>("world") would read back.
        lua_pushlightuserdata(L, world);
        lua_setglobal(L, "world");
        // Relative image names are the game's files.
        ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        // The Lua state is closed before the directory is restored and before Picture::TearDown
        // runs.
        lua_close(L);
        EXPECT_EQ(chdir(old_cwd), 0);
        Picture::TearDown();
    }
    // Runs a chunk; "" or its error text without the chunk's position.
    std::string lua(const std::string &chunk)
    {
        // A runtime error reads like [string "chunk"]:1: message. The prefix is cut through the
        // six characters of "]:1: ", so [string "eapi.X()"]:1: Received 0 arguments becomes
        // Received 0 arguments. A message without both the prefix and that marker is returned as
        // it came.
        std::string err = run_lua(L, chunk);
        std::string prefix = "[string \"";
        size_t end = err.find("\"]:1: ");
        if (err.compare(0, prefix.size(), prefix) == 0 && end != std::string::npos)
            err = err.substr(end + 6);
        return err;
    }
    // Reads a global as a pointer of type T; lua_touserdata gives null for a value that is not
    // userdata. The pop restores the stack.
    template <typename T> T *global(const char *name)
    {
        lua_getglobal(L, name);
        T *p = static_cast<T *>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        return p;
    }
    // Writes each frame as {l, r, b, t} in list order, so a whole 100x60 image reads {0, 100, 60,
    // 0}; a null list gives "".
    static std::string frames_of(const SpriteList *s)
    {
        std::string out;
        for (unsigned i = 0; s && i < s->num_frames; i++) {
            const TexFrag &f = s->frames[i];
            out += "{" + std::to_string(f.l) + ", " + std::to_string(f.r) + ", " + std::to_string(f.b) + ", " +
                   std::to_string(f.t) + "}";
        }
        return out;
    }
    std::string frames_of(const char *name) { return frames_of(global<SpriteList>(name)); }
    // Counts the sprite lists interned under every texture by walking the uthash chain of
    // texture_hash. The tests compare this count before and after a call to show that a refused
    // call added no list.
    static unsigned all_lists()
    {
        unsigned n = 0;
        for (Texture *t = texture_hash; t; t = static_cast<Texture *>(t->hh.next))
            n += HASH_COUNT(t->sprites);
        return n;
    }
    // A second world whose camera shows the whole screen, as the global "second".
    Camera *second_scene()
    {
        World *w = new_world();
        lua_pushlightuserdata(L, w);
        lua_setglobal(L, "second");
        return full_camera(w);
    }
    // Four quadrants of w x h pixels: red, green on top, blue, white below.
    static void quadrants(const std::string &path, int w, int h)
    {
        std::vector<uint32_t> px;
        for (int y = 0; y < 2 * h; y++)
            for (int x = 0; x < 2 * w; x++)
                px.push_back(y < h ? (x < w ? color_word(255, 0, 0) : color_word(0, 255, 0))
                                   : (x < w ? color_word(0, 0, 255) : color_word(255, 255, 255)));
        write_png(path, 2 * w, 2 * h, px);
    }
    // Each test gets a fresh state from SetUp, and TearDown closes it.
    lua_State *L = nullptr;
    World *world = nullptr;
    // Holds the directory to return to in TearDown.
    char old_cwd[4096];
};

TEST_F(ScriptImages, SpriteListsAreInternedByTextureAndFrames)
{
    // A white 100x60 image, so the whole-image frame shows the size directly.
    write_bmp("img.bmp", 100, 60, 0xFFFFFFFF);
    // Equal arguments must give the same pointer. A plain name and {name} are the same request,
    // the order of the frames counts, and filter = true selects a separate texture. {{s, t}, {w,
    // h}} and {l, r, b, t} both describe a frame.
    ASSERT_EQ(lua("whole = eapi.NewSpriteList('img.bmp') again = eapi.NewSpriteList('img.bmp') "
                  "two = eapi.NewSpriteList('img.bmp', {{0, 0}, {16, 16}}, {l = 16, r = 32, b = 16, t = 0}) "
                  "two_again = eapi.NewSpriteList({'img.bmp'}, {{0, 0}, {16, 16}}, {l = 16, r = 32, b = 16, t = 0}) "
                  "swapped = eapi.NewSpriteList('img.bmp', {l = 16, r = 32, b = 16, t = 0}, {{0, 0}, {16, 16}}) "
                  "filtered = eapi.NewSpriteList({'img.bmp', filter = true}) "
                  "intensity = eapi.NewSpriteList({'img.bmp', filter = false, intensity = true}) "
                  "size = eapi.GetImageSize({'img.bmp', filter = true})"),
              "");
    // The whole-image list has one frame from the left and top edges (l = 0, t = 0) to r = width
    // and b = height.
    EXPECT_EQ(frames_of("whole"), "{0, 100, 60, 0}");
    EXPECT_EQ(global<SpriteList>("again"), global<SpriteList>("whole"));
    // {{0, 0}, {16, 16}} becomes l = 0, r = 0 + 16, b = 0 + 16, t = 0.
    EXPECT_EQ(frames_of("two"), "{0, 16, 16, 0}{16, 32, 16, 0}");
    EXPECT_EQ(global<SpriteList>("two_again"), global<SpriteList>("two"));
    EXPECT_NE(global<SpriteList>("swapped"), global<SpriteList>("two"));
    EXPECT_EQ(frames_of("swapped"), "{16, 32, 16, 0}{0, 16, 16, 0}");
    SpriteList *filtered = global<SpriteList>("filtered");
    ASSERT_TRUE(filtered);
    EXPECT_NE(filtered->tex, global<SpriteList>("whole")->tex);
    // The filtered texture is keyed by its name with an f=1; prefix, which is what keeps it apart
    // from the unfiltered one.
    EXPECT_STREQ(filtered->tex->name, "f=1;img.bmp");
    EXPECT_EQ(filtered->tex->flags, unsigned{TEXFLAG_FILTER});
    // Intensity is no part of the name: the same texture and list.
    EXPECT_EQ(global<SpriteList>("intensity"), global<SpriteList>("whole"));
    // Two textures only: plain img.bmp, shared by every unfiltered list including the intensity
    // one, and f=1;img.bmp.
    EXPECT_EQ(HASH_COUNT(texture_hash), 2u);
    // GetImageSize answers with a table holding x and y.
    EXPECT_EQ(lua("assert(size.x == 100 and size.y == 60)"), "");
}

TEST_F(ScriptImages, TextureSpecsAndFramesAreRefusedBeforeAnythingChanges)
{
    write_bmp("img.bmp", 64, 32, 0xFFFFFFFF);
    // A tile and a list already exist, so the unchanged-count checks run against a table that is
    // not empty.
    ASSERT_EQ(lua("tile = eapi.NewTile(world, nil, {8, 8}) eapi.NewSpriteList('img.bmp')"), "");
    // 128 characters break the length rule. 127 pass it, so that case fails only on the missing
    // file.
    const std::string long_name(128, 'a'), longest(127, 'a');
    const std::string texture_name =
        "Texture name should either be a filename string (e.g., \"path/to/file.png\") or a table with both "
        "filename and filter setting (e.g., {\"path/to/file.png\", filter=true}.";
    const std::string name_length = "Assertion `len > 0 && len < bufsize` failed: Texture name must have 1 to "
                                    "127 characters, not ";
    const std::string empty_frame = "Assertion `frame.r > frame.l && frame.b > frame.t` failed: Frame ";
    // Each chunk is paired with the exact text it must raise. In the case {{0, 10}, {4, -1}}, b =
    // 10 + (-1) = 9 is above t = 10, so the frame is inverted. In {{0, 0}, {2147483647, 1}}, r
    // wraps to -1, below l = 0.
    struct {
        std::string chunk, error;
    } cases[] = {
        {"eapi.NewSpriteList(123)", texture_name},
        {"eapi.NewSpriteList(true)", texture_name},
        {"eapi.DrawToTexture(nil)", texture_name},
        {"eapi.NewSpriteList({})",
         "Assertion `filename` failed: Missing image filename. Make sure it's given correctly like this: "
         "{\"path/to/image\", filter=true/false}."},
        {"eapi.NewSpriteList({filter = true})",
         "Assertion `filename` failed: Missing image filename. Make sure it's given correctly like this: "
         "{\"path/to/image\", filter=true/false}."},
        {"eapi.NewSpriteList({'img.bmp', filter = 1})",
         "Assertion `lua_isnil(L, -1) || lua_isboolean(L, -1)` failed: `filter` flag should be a boolean value."},
        {"eapi.ChopImage({'img.bmp', intensity = 'yes'}, {16, 16})",
         "Assertion `lua_isnil(L, -1) || lua_isboolean(L, -1)` failed: `intensity` flag should be a boolean "
         "value."},
        {"eapi.NewSpriteList('none.png')",
         "Assertion `tex != NULL` failed: Unable to load texture image `none.png` (not found)."},
        {"eapi.NewSpriteList({123})", "Assertion `tex != NULL` failed: Unable to load texture image `123` (not found)."},
        {"eapi.NewSpriteList('" + longest + "')",
         "Assertion `tex != NULL` failed: Unable to load texture image `" + longest + "` (not found)."},
        {"eapi.NewSpriteList('')", name_length + "0."},
        {"eapi.NewSpriteList('" + long_name + "')", name_length + "128."},
        {"eapi.NewSpriteList({'" + long_name + "', filter = true})", name_length + "128."},
        {"eapi.DrawToTexture('')", name_length + "0."},
        {"eapi.DrawToTexture({'" + long_name + "'})", name_length + "128."},
        {"eapi.NewSpriteList('img.bmp', {l = 5, r = 5, b = 10, t = 0})",
         empty_frame + "0 {l=5, r=5, b=10, t=0} is empty or inverted."},
        {"eapi.NewSpriteList('img.bmp', {{0, 0}, {4, 4}}, {{0, 10}, {4, -1}})",
         empty_frame + "1 {l=0, r=4, b=9, t=10} is empty or inverted."},
        {"eapi.NewSpriteList('img.bmp', {l = 16, r = 0, b = 16, t = 0})",
         empty_frame + "0 {l=16, r=0, b=16, t=0} is empty or inverted."},
        // Corners past 16 bits turn the frame over rather than wrap it into a valid one.
        {"eapi.NewSpriteList('img.bmp', {{32767, 0}, {1, 1}})",
         empty_frame + "0 {l=32767, r=-32768, b=1, t=0} is empty or inverted."},
        {"eapi.NewSpriteList('img.bmp', {{0, 0}, {2147483647, 1}})",
         empty_frame + "0 {l=0, r=-1, b=1, t=0} is empty or inverted."},
        {"eapi.NewSpriteList('img.bmp', {1, 2, 3})",
         "Assertion `lua_objlen(L, i) == 2` failed: Expected {{s, t}, {w, h}}."},
        {"eapi.NewSpriteList('img.bmp', {{0, 0}})", "Assertion `lua_objlen(L, i) == 2` failed: Expected {{s, t}, {w, h}}."},
        {"eapi.NewSpriteList('img.bmp', {{0, 0}, {4, 'x'}})",
         "Assertion `lua_isnumber(L, -2) && lua_isnumber(L, -1)` failed: Expected two integer values."},
        {"eapi.NewSpriteList('img.bmp', 5)", "bad argument #2 to 'NewSpriteList' (table expected, got number)"},
        {"local t = {} for i = 1, 101 do t[i] = {{0, 0}, {1, 1}} end eapi.NewSpriteList('img.bmp', unpack(t))",
         "Assertion `num_frames <= 100` failed: At most 100 frames, not 101."},
        // A missing image is reported before any frame error.
        {"local t = {} for i = 1, 101 do t[i] = {{0, 0}, {1, 1}} end eapi.NewSpriteList('none.png', unpack(t))",
         "Assertion `tex != NULL` failed: Unable to load texture image `none.png` (not found)."},
        {"eapi.NewSpriteList('none.png', {l = 5, r = 5, b = 10, t = 0})",
         "Assertion `tex != NULL` failed: Unable to load texture image `none.png` (not found)."},
        {"eapi.NewSpriteList()", "Received 0 arguments, excpected at least 1 and at most 999."},
        {"eapi.ChopImage('img.bmp')", "Received 1 arguments, excpected at least 2 and at most 6."},
        {"eapi.SetSpriteList(tile)", "Received 1 arguments, expected 2."},
        {"eapi.DrawToTexture()", "Received 0 arguments, expected 1."},
        {"eapi.GetImageSize('img.bmp', 1)", "Received 2 arguments, expected 1."},
    };
    // The texture and list counts are taken before each chunk and checked after it, so every
    // refusal must happen before anything is loaded or interned.
    for (const auto &c : cases) {
        unsigned textures = HASH_COUNT(texture_hash), lists = all_lists();
        EXPECT_EQ(lua(c.chunk), c.error) << c.chunk;
        EXPECT_EQ(HASH_COUNT(texture_hash), textures) << c.chunk;
        EXPECT_EQ(all_lists(), lists) << c.chunk;
    }
    // Exactly 100 frames pass the limit that the 101-frame case breaks. Each frame starts at its
    // own s = i, so the frames differ.
    ASSERT_EQ(lua("local t = {} for i = 1, 100 do t[i] = {{i, 0}, {1, 1}} end "
                  "hundred = eapi.NewSpriteList('img.bmp', unpack(t))"),
              "");
    EXPECT_EQ(global<SpriteList>("hundred")->num_frames, 100u);
}

TEST_F(ScriptImages, ChopImageCutsCellsRowByRow)
{
    write_bmp("64x32.bmp", 64, 32, 0xFFFFFFFF);
    write_bmp("70x36.bmp", 70, 36, 0xFFFFFFFF);
    // ChopImage takes the cell size and then first, count and skip. In every_other = (2, 3, 1) the
    // cells are numbered row by row from 0 and it takes cells 2, 4 and 6. from_six takes cells 6
    // and 7 to the end. again takes cells 0 and 1, the same frames that flat lists.
    ASSERT_EQ(lua("all = eapi.ChopImage('64x32.bmp', {16, 16}) "
                  "every_other = eapi.ChopImage('64x32.bmp', {16, 16}, 2, 3, 1) "
                  "from_six = eapi.ChopImage('64x32.bmp', {16, 16}, 6) "
                  "spaced = eapi.ChopImage('70x36.bmp', {16, 16}, nil, nil, nil, {2, 2}) "
                  "pixels = eapi.ChopImage('64x32.bmp', {1, 1}, 0, 1024) "
                  "flat = eapi.NewSpriteList('64x32.bmp', {{0, 0}, {16, 16}}, {{16, 0}, {16, 16}}) "
                  "again = eapi.ChopImage('64x32.bmp', {16, 16}, 0, 2)"),
              "");
    EXPECT_EQ(frames_of("all"), "{0, 16, 16, 0}{16, 32, 16, 0}{32, 48, 16, 0}{48, 64, 16, 0}"
                                "{0, 16, 32, 16}{16, 32, 32, 16}{32, 48, 32, 16}{48, 64, 32, 16}");
    EXPECT_EQ(frames_of("every_other"), "{32, 48, 16, 0}{0, 16, 32, 16}{32, 48, 32, 16}");
    EXPECT_EQ(frames_of("from_six"), "{32, 48, 32, 16}{48, 64, 32, 16}");
    // With spacing {2, 2} the cells of the 70x36 image start every 18 pixels, giving 3 columns by
    // 2 rows.
    EXPECT_EQ(global<SpriteList>("spaced")->num_frames, 6u);
    EXPECT_EQ(frames_of("spaced"),
              "{0, 16, 16, 0}{18, 34, 16, 0}{36, 52, 16, 0}{0, 16, 34, 18}{18, 34, 34, 18}{36, 52, 34, 18}");
    // A 1x1 cell with a count of 1024 stays within the limit that the {1, 1} cases below break.
    EXPECT_EQ(global<SpriteList>("pixels")->num_frames, 1024u);
    // Chopped or listed, the same frames are the same list.
    EXPECT_EQ(global<SpriteList>("again"), global<SpriteList>("flat"));

    // The cases suggest the end of the run, the sentinel, is first + count * (skip + 1). For 3, 3,
    // 1 that is 3 + 3 * 2 = 9, which is past the 8 cells of the 64x32 image. For 2, 3, 1 it is
    // exactly 8, which passes.
    const std::string missing = "Assertion `sentinel <= num_rows * num_cols && first < sentinel` failed: Image is "
                                "missing frames.";
    const std::string bad_size = "Assertion `size.x > 0 && size.y > 0` failed: Invalid frame size ";
    struct {
        std::string args, error;
    } cases[] = {
        {"{16, 16}, 8", missing},           // first at the sentinel
        {"{16, 16}, 3, 3, 1", missing},     // the skipped cell after the last frame is missing
        {"{16, 16}, 0, 9", missing},        // more frames than cells
        {"{65, 16}", missing},              // no column at all
        {"{16, 16}, 0, 2, 4294967295", missing}, // a step that would wrap past the cells
        {"{16, 16}, 4294967295, 4294967295, 4294967295", missing},
        {"{0, 16}", bad_size + "(0, 16)."},
        {"{16, -1}", bad_size + "(16, -1)."},
        {"{16, 16}, nil, nil, nil, {-16, 0}", "Assertion `size.x + spacing.x > 0 && size.y + spacing.y > 0` "
                                              "failed: Frame size plus spacing must be positive (0, 16)."},
        {"{16, 16}, nil, nil, nil, {0, -20}", "Assertion `size.x + spacing.x > 0 && size.y + spacing.y > 0` "
                                              "failed: Frame size plus spacing must be positive (16, -4)."},
        // The sum that passes can lie beyond the int range; the text still shows it.
        {"{2147483520, 16}, nil, nil, nil, {128, -16}",
         "Assertion `size.x + spacing.x > 0 && size.y + spacing.y > 0` failed: Frame size plus spacing must be "
         "positive (2147483648, 0)."},
        {"{1, 1}", "Assertion `num_frames <= max_frames` failed: At most 1024 frames, not 2048."},
        {"{1, 1}, 0, 1025", "Assertion `num_frames <= max_frames` failed: At most 1024 frames, not 1025."},
        {"{16, 16}, -1", "Assertion `lua_isnumber(L, index) && value >= 0` failed: Argument 3: expected "
                         "unsigned integer, got -1."},
    };
    // Each refusal must leave the number of interned lists as it was.
    for (const auto &c : cases) {
        unsigned lists = all_lists();
        EXPECT_EQ(lua("eapi.ChopImage('64x32.bmp', " + c.args + ")"), c.error) << c.args;
        EXPECT_EQ(all_lists(), lists) << c.args;
    }
    // A missing image is reported before the cells are checked.
    unsigned textures = HASH_COUNT(texture_hash);
    const std::string not_found = "Assertion `tex != NULL` failed: Unable to load texture image `other.bmp` (not found).";
    // A size of {0, 0} would be a bad size, but the missing file is reported instead.
    EXPECT_EQ(lua("eapi.ChopImage('other.bmp', {0, 0})"), not_found);
    EXPECT_EQ(lua("eapi.ChopImage('other.bmp', {16, 16}, nil, nil, nil, {-16, 0})"), not_found);
    // Neither failed load adds a texture entry.
    EXPECT_EQ(HASH_COUNT(texture_hash), textures);
}

TEST_F(ScriptImages, NativeTwins)
{
    write_bmp("64x32.bmp", 64, 32, 0xFFFFFFFF);
    BB a = {0, 16, 16, 0}, b = {16, 32, 32, 16};
    // The native form takes flags and then a list of frame pointers ended by nullptr.
    SpriteList *two = NewSpriteList("64x32.bmp", 0, &a, &b, nullptr);
    EXPECT_EQ(frames_of(two), "{0, 16, 16, 0}{16, 32, 32, 16}");
    // With no frames the list covers the whole image, as in the script form.
    EXPECT_EQ(frames_of(NewSpriteList("64x32.bmp", 0, nullptr)), "{0, 64, 32, 0}");
    // Here the native form returns null for a missing file instead of raising an error.
    EXPECT_EQ(NewSpriteList("none.bmp", 0, nullptr), nullptr);
    const BB inverted = {16, 0, 16, 0};
    EXPECT_EQ(NewSpriteList("none.bmp", 0, &a, &inverted, nullptr), nullptr); // before the frame error
    // first = 4, count = 2 and skip = 1 take cells 4 and 6 of the second row.
    SpriteList *chopped = ChopImage("64x32.bmp", 0, {16, 16}, 4, 2, 1);
    EXPECT_EQ(frames_of(chopped), "{0, 16, 32, 16}{32, 48, 32, 16}");
    // Passing TEXFLAG_FILTER loads the filtered texture, which is the second entry counted next.
    vect_i size = GetImageSize("64x32.bmp", TEXFLAG_FILTER);
    EXPECT_EQ(size.x, 64);
    EXPECT_EQ(size.y, 32);
    EXPECT_EQ(HASH_COUNT(texture_hash), 2u);

    // A null size asks for an automatic size. It is stored negated, so the 16-pixel width of the
    // first frame reads -16.
    Tile *t = NewTile(world, {0, 0}, nullptr, two, 0);
    EXPECT_EQ(t->sprite_list, two);
    EXPECT_EQ(tile_size(t).x, -16);
    // The native face only records mirroring.
    t->flags |= TILE_FLIP_X;
    // The tile keeps exactly the list it was given, even with TILE_FLIP_X set.
    SetSpriteList(t, chopped);
    EXPECT_EQ(t->sprite_list, chopped);

    // A limit of 0 unloads every texture: nothing is counted as loaded and the GL id is cleared,
    // yet the lists and the tile keep their pointers.
    SetTextureMemoryLimit(0);
    EXPECT_EQ(loaded_size, 0u);
    EXPECT_EQ(two->tex->id, 0u);
    EXPECT_EQ(t->sprite_list, chopped); // lists outlive the unloading
}

// A list of n frames given one by one, as native callers write it.
template <size_t... I> SpriteList *list_of(const BB *const *frames, std::index_sequence<I...>)
{
    // Expands frames[0] to frames[n - 1] into separate arguments and adds the nullptr terminator
    // that the variadic form needs.
    return NewSpriteList("64x32.bmp", 0, frames[I]..., static_cast<const BB *>(nullptr));
}

using ScriptImagesDeathTest = ScriptImages;

TEST_F(ScriptImagesDeathTest, NativeTwinsStopAtTheLimitsInTheNativeForm)
{
    write_bmp("64x32.bmp", 64, 32, 0xFFFFFFFF);
    // Resident before the children fork: they only look it up.
    ASSERT_TRUE(texture_load("64x32.bmp", 0));
    // Every case gets a tile with a real list; the SetSpriteList case passes that tile's body in
    // place of a list.
    Tile *t = NewTile(world, {0, 0}, nullptr, ChopImage("64x32.bmp", 0, {16, 16}, 0, 0, 0), 0);
    static const BB inverted = {16, 0, 16, 0}, cell = {0, 1, 1, 0};
    // MAX_LIST_FRAMES + 1 pointers all aimed at one valid cell, so the only error is the count.
    static const BB *many[MAX_LIST_FRAMES + 1];
    for (const BB *&p : many)
        p = &cell;
    struct {
        void (*run)(Tile *);
        std::string error;
    } cases[] = {
        {[](Tile *) { NewSpriteList("64x32.bmp", 0, &cell, &inverted, nullptr); },
         "Assertion (frame.r > frame.l && frame.b > frame.t) failed: Frame 1 {l=16, r=0, b=16, t=0} is empty or "
         "inverted."},
        {[](Tile *) { list_of(many, std::make_index_sequence<MAX_LIST_FRAMES + 1>{}); },
         "Assertion (num_frames <= 100) failed: At most 100 frames."},
        {[](Tile *) { NewSpriteList("", 0, nullptr); },
         "Assertion (len > 0 && len < bufsize) failed: Texture name must have 1 to 127 characters, not 0."},
        {[](Tile *) { ChopImage("64x32.bmp", 0, {0, 16}, 0, 0, 0); },
         "Assertion (size.x > 0 && size.y > 0) failed: Invalid frame size (0, 16)."},
        {[](Tile *) { ChopImage("64x32.bmp", 0, {16, 16}, 8, 0, 0); },
         "Assertion (sentinel <= num_rows * num_cols && first < sentinel) failed: Image is missing frames."},
        {[](Tile *) { ChopImage("64x32.bmp", 0, {1, 1}, 0, 0, 0); },
         "Assertion (num_frames <= max_frames) failed: At most 200 frames, not 2048."},
        {[](Tile *) { ChopImage("none.bmp", 0, {16, 16}, 0, 0, 0); },
         "Assertion (tex != NULL) failed: Unable to load texture image `none.bmp` (not found)."},
        {[](Tile *) { ChopImage("none.bmp", 0, {0, 16}, 0, 0, 0); },
         "Assertion (tex != NULL) failed: Unable to load texture image `none.bmp` (not found)."},
        {[](Tile *) { GetImageSize("none.bmp", 0); },
         "Assertion (tex != NULL) failed: Unable to load texture image `none.bmp` (not found)."},
        {[](Tile *) { DrawToTexture("", 0); },
         "Assertion (len > 0 && len < bufsize) failed: Texture name must have 1 to 127 characters, not 0."},
        {[](Tile *tile) { SetSpriteList(tile, reinterpret_cast<SpriteList *>(tile->body)); },
         "Assertion (((sz_sprite_list) && ((SpriteList *)(sz_sprite_list))->objtype == OBJTYPE_SPRITELIST && "
         "((SpriteList *)(sz_sprite_list))->tex && ((SpriteList *)(sz_sprite_list))->frames && ((SpriteList "
         "*)(sz_sprite_list))->num_frames > 0)) failed: Invalid SpriteList object; looks more like `Body`"},
    };
    // The expected message is turned into a regular expression by escaping each metacharacter. The
    // native messages put the condition in parentheses instead of backticks, and chopping here
    // allows 200 frames, not 1024.
    for (const auto &c : cases) {
        std::string want;
        for (char ch : "[ERROR] " + c.error) {
            if (strchr("\\^$.|?*+()[]{}", ch))
                want += '\\';
            want += ch;
        }
        // The child must print a [C] line naming where the assertion failed, followed by the
        // [ERROR] line with the message.
        EXPECT_DEATH(c.run(t), "\\[C\\] Assertion failed in [^\n]+\n" + want + "\n") << c.error;
    }
}

TEST_F(ScriptImages, SetSpriteListSizesAndMirrorsTheTile)
{
    write_bmp("img.bmp", 64, 64, 0xFFFFFFFF);
    // wide has a 32x16 frame and an 8x32 frame; auto gets its size from its list, and fixed is
    // made 10x12.
    ASSERT_EQ(lua("wide = eapi.NewSpriteList('img.bmp', {l = 0, r = 32, b = 16, t = 0}, {l = 32, r = 40, b = 48, t = 16}) "
                  "small = eapi.NewSpriteList('img.bmp', {{0, 0}, {4, 6}}) "
                  "auto = eapi.NewTile(world, nil, nil, small) "
                  "fixed = eapi.NewTile(world, nil, {10, 12}, small) "
                  "eapi.SetSpriteList(auto, wide) eapi.SetSpriteList(fixed, wide)"),
              "");
    Tile *autosize = global<Tile>("auto"), *fixed = global<Tile>("fixed");
    SpriteList *wide = global<SpriteList>("wide");
    EXPECT_EQ(autosize->sprite_list, wide);
    // The automatic size takes the widest and the tallest of the frames: width 32 from frame 0 and
    // height 48 - 16 = 32 from frame 1. It is stored negated.
    EXPECT_EQ(tile_size(autosize).x, -32);
    EXPECT_EQ(tile_size(autosize).y, -32); // width and height of different frames
    EXPECT_EQ(tile_size(fixed).x, 10);
    EXPECT_EQ(tile_size(fixed).y, 12);
    // GetSize reports the automatic size as positive numbers.
    EXPECT_EQ(lua("local s = eapi.GetSize(auto) assert(s.x == 32 and s.y == 32)"), "");

    // No list: the automatic size becomes the old list's, fixed.
    EXPECT_EQ(lua("eapi.SetSpriteList(auto, NULL)"), "");
    // Clearing the list keeps 32x32, now as a fixed, positive size.
    EXPECT_EQ(autosize->sprite_list, nullptr);
    EXPECT_EQ(tile_size(autosize).x, 32);
    EXPECT_EQ(tile_size(autosize).y, 32);

    // A tile made with a size but no list, then given an automatic size, has no
    // size to keep.
    tile_set_size(autosize, {-1, -1});
    // With an automatic size and no list to measure, a null list is refused, and the message calls
    // the null pointer (unknown: NULL).
    EXPECT_EQ(lua("eapi.SetSpriteList(auto, NULL)"),
              "Assertion `((sz_sprite_list) && ((SpriteList *)(sz_sprite_list))->objtype == OBJTYPE_SPRITELIST && "
              "((SpriteList *)(sz_sprite_list))->tex && ((SpriteList *)(sz_sprite_list))->frames && ((SpriteList "
              "*)(sz_sprite_list))->num_frames > 0)` failed: Invalid SpriteList object; looks more like `(unknown: "
              "NULL)`");
    // Any object that is not a sprite list is refused and named by its type.
    EXPECT_EQ(lua("eapi.SetSpriteList(auto, world)"),
              "Assertion `((sz_sprite_list) && ((SpriteList *)(sz_sprite_list))->objtype == OBJTYPE_SPRITELIST && "
              "((SpriteList *)(sz_sprite_list))->tex && ((SpriteList *)(sz_sprite_list))->frames && ((SpriteList "
              "*)(sz_sprite_list))->num_frames > 0)` failed: Invalid SpriteList object; looks more like `World`");
    // The first argument is checked as a tile in the same way.
    EXPECT_EQ(lua("eapi.SetSpriteList(wide, wide)"),
              "Assertion `((t) && ((Tile *)(t))->objtype == OBJTYPE_TILE)` failed: Invalid Tile object; looks "
              "more like `SpriteList`.");

    // A mirrored tile holds the mirrored variant of the list, interned.
    fixed->flags |= TILE_FLIP_X;
    ASSERT_EQ(lua("eapi.SetSpriteList(fixed, wide) mirrored = eapi.GetSpriteList(fixed)"), "");
    SpriteList *mirrored = global<SpriteList>("mirrored");
    EXPECT_NE(mirrored, wide);
    EXPECT_EQ(mirrored->tex, wide->tex);
    // Mirroring in x swaps l and r in every frame: {0, 32, ...} becomes {32, 0, ...}.
    EXPECT_EQ(frames_of(mirrored), "{32, 0, 16, 0}{40, 32, 48, 16}");
    fixed->flags |= TILE_FLIP_Y;
    ASSERT_EQ(lua("eapi.SetSpriteList(fixed, wide)"), "");
    // Mirroring in y also swaps b and t.
    EXPECT_EQ(frames_of(fixed->sprite_list), "{32, 0, 0, 16}{40, 32, 16, 48}");
    // Mirroring back by both gives the list it started from.
    flip_sprites(fixed, 1, 1);
    EXPECT_EQ(fixed->sprite_list, wide);
    // From these results, each argument turns its axis over from the current list: (1, 0) leaves
    // only x mirrored, and (0, 0) leaves the list unchanged.
    flip_sprites(fixed, 1, 0);
    EXPECT_EQ(fixed->sprite_list, mirrored);
    flip_sprites(fixed, 0, 0);
    EXPECT_EQ(fixed->sprite_list, mirrored);
}

// World (x, y) is screen pixel (160 + x, 120 - y) counted from the top.
void expect_quadrants(const picture &p, int x0, int y0)
{
    // The 16x16 image's top-left pixel is at (x0, y0). The points 2 and 13 lie inside the
    // quadrants, 7 and 8 sit on both sides of the quadrant edge, 15 is the last pixel, and -1 and
    // 16 are the black outside.
    EXPECT_COLOR(p, x0 + 2, y0 + 2, RED);
    EXPECT_COLOR(p, x0 + 13, y0 + 2, GREEN);
    EXPECT_COLOR(p, x0 + 2, y0 + 13, BLUE);
    EXPECT_COLOR(p, x0 + 13, y0 + 13, WHITE);
    // Edges at the image's own pixels.
    EXPECT_COLOR(p, x0 + 7, y0 + 7, RED);
    EXPECT_COLOR(p, x0 + 8, y0 + 7, GREEN);
    EXPECT_COLOR(p, x0 + 7, y0 + 8, BLUE);
    EXPECT_COLOR(p, x0 + 15, y0 + 15, WHITE);
    EXPECT_COLOR(p, x0 - 1, y0, BLACK);
    EXPECT_COLOR(p, x0 + 16, y0 + 15, BLACK);
    EXPECT_COLOR(p, x0, y0 + 16, BLACK);
}

TEST_F(ScriptImages, AnImageIsDrawnUprightAtItsOwnSizeAndIntoATexture)
{
    quadrants("quad.png", 8, 8);
    // A camera over the whole 320x240 screen, so world and screen map as expect_quadrants states.
    Camera *cam = full_camera(world);
    // The tile's lower-left corner at world (-40, 20): its top-left pixel is
    // screen pixel (120, 84).
    ASSERT_EQ(lua("quad = eapi.NewTile(world, {-40, 20}, nil, eapi.NewSpriteList('quad.png'))"), "");
    draw();
    expect_quadrants(read_screen(), 120, 84);

    // DrawToTexture stores the current screen under the name 'scene', and a plain NewSpriteList
    // then finds it like a loaded file.
    ASSERT_EQ(lua("eapi.DrawToTexture('scene') scene = eapi.NewSpriteList('scene')"), "");
    SpriteList *scene = global<SpriteList>("scene");
    EXPECT_EQ(frames_of(scene), "{0, 320, 240, 0}");
    EXPECT_EQ(scene->tex->w, 320u);
    // The width stays 320, while pow_h is 256, the power of two at or above the 240-pixel height.
    EXPECT_EQ(scene->tex->pow_h, 256u);

    // The picture of the scene on a second tile over the whole screen, in
    // front of a moved first one.
    cam->disabled = 1;
    Camera *shown = second_scene();
    // The picture drawn at the screen's own size puts the quadrants back where they were, so the
    // texture is stored upright.
    ASSERT_EQ(lua("eapi.NewTile(second, {-160, -120}, nil, scene, 1)"), "");
    draw();
    expect_quadrants(read_screen(), 120, 84);

    // Drawing again refills the texture in place: its lists stay.
    Texture *tex = scene->tex;
    cam->disabled = 0;
    shown->disabled = 1;
    // At world (0, 0) the image's top-left becomes screen pixel (160, 120 - 16) = (160, 104).
    tile_set_pos(global<Tile>("quad"), {0, 0});
    ASSERT_EQ(lua("eapi.DrawToTexture('scene') assert(eapi.NewSpriteList('scene') == scene)"), "");
    // The same Texture object and the same list survive the refill.
    EXPECT_EQ(scene->tex, tex);
    cam->disabled = 1;
    shown->disabled = 0;
    draw();
    expect_quadrants(read_screen(), 160, 104);
}

// An intensity image keeps the red channel as its grey and its alpha alike:
// the red and white quadrants come out white, green and blue transparent.
TEST_F(ScriptImages, IntensityImagesKeepTheRedChannel)
{
    quadrants("quad.png", 8, 8);
    full_camera(world);
    ASSERT_EQ(lua("eapi.NewTile(world, {-40, 20}, nil, eapi.NewSpriteList({'quad.png', intensity = true}))"), "");
    draw();
    const picture p = read_screen();
    // The same interior points that expect_quadrants checks, 2 and 13 past (120, 84).
    EXPECT_COLOR(p, 122, 86, WHITE);
    EXPECT_COLOR(p, 133, 86, BLACK);
    EXPECT_COLOR(p, 122, 97, BLACK);
    EXPECT_COLOR(p, 133, 97, WHITE);
}

TEST_F(ScriptImages, DrawToTextureWithoutFramebuffersReadsTheScreenBack)
{
    quadrants("quad.png", 8, 8);
    Camera *cam = full_camera(world);
    ASSERT_EQ(lua("eapi.NewTile(world, {-40, 20}, nil, eapi.NewSpriteList('quad.png'))"), "");
    draw(); // what the read buffer then holds
    // With the framebuffer entry point cleared, DrawToTexture must use the path without
    // framebuffers. The pointer is restored before the ASSERT, so a failure cannot leave it null
    // for later tests.
    auto fbo = gl_ext::glGenFramebuffers;
    gl_ext::glGenFramebuffers = nullptr;
    // filter = false names the same texture as the plain name, so the second call refills the
    // texture the first one made.
    std::string err = lua("eapi.DrawToTexture({'copy', filter = false}) eapi.DrawToTexture('copy')");
    gl_ext::glGenFramebuffers = fbo;
    ASSERT_EQ(err, "");

    cam->disabled = 1;
    second_scene();
    ASSERT_EQ(lua("eapi.NewTile(second, {-160, -120}, nil, eapi.NewSpriteList('copy'))"), "");
    draw();
    expect_quadrants(read_screen(), 120, 84);
}

TEST_F(ScriptImages, DrawToTextureOfDisabledCamerasIsBlackAndTheBudgetIsKept)
{
    Camera *cam = full_camera(world);
    // A blue camera colour and a yellow tile over the whole screen, both hidden once the camera is
    // disabled.
    cam_set_color(cam, color_word(0, 0, 255));
    plain_tile(&world->static_body, {-160, -120}, {320, 240}, color_word(255, 255, 0));
    cam->disabled = 1;
    ASSERT_EQ(lua("eapi.DrawToTexture({'dark', filter = true}) dark = eapi.NewSpriteList({'dark', filter = true})"),
              "");
    // The same path without the filter names another entry, which has no file.
    EXPECT_EQ(lua("eapi.NewSpriteList('dark')"),
              "Assertion `tex != NULL` failed: Unable to load texture image `dark` (not found).");
    second_scene();
    ASSERT_EQ(lua("eapi.NewTile(second, {-160, -120}, nil, dark)"), "");
    draw();
    picture p = read_screen();
    // Neither blue nor yellow: a disabled camera yields plain black.
    EXPECT_COLOR(p, 10, 10, BLACK);
    EXPECT_COLOR(p, 300, 200, BLACK);

    // A budget that cannot hold a picture of the screen refuses it whole.
    texture_limit(0);
    unsigned textures = HASH_COUNT(texture_hash);
    EXPECT_EQ(lua("eapi.DrawToTexture('refused')"),
              "Assertion `storage <= loaded_max_size` failed: A 320x240 picture does not fit the texture budget of "
              "0 MB.");
    // The refused picture leaves no entry behind.
    EXPECT_EQ(HASH_COUNT(texture_hash), textures);
    // One just large enough takes it.
    texture_limit(1);
    EXPECT_EQ(lua("eapi.DrawToTexture('taken')"), "");
    // With a budget of 1 the picture is made and stays loaded.
    EXPECT_TRUE(texture_is_loaded("taken", 0));
}

} // namespace
