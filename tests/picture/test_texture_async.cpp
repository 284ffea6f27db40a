// The background decoder with the real worker thread, SDL_image and OpenGL:
// what reaches the texture cache, which callbacks run where and when, and that
// every data block handed over is released.
#include "picture.h"

#include "imagefile.h"
#include "mem.h"
#include "support.h"
#include "texture.h"
#include "texture_async.h"

#include <SDL.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Every block that the engine releases passes here (the test binary is linked
// with --wrap for mem_free), from either thread.
extern "C" void __real__Z8mem_freePv(void *ptr);

namespace {

std::mutex handed_mutex;
std::set<void *> handed_over; // blocks given to the decoder and not yet released

} // namespace

extern "C" void __wrap__Z8mem_freePv(void *ptr)
{
    {
        std::lock_guard<std::mutex> lock(handed_mutex);
        handed_over.erase(ptr);
    }
    __real__Z8mem_freePv(ptr);
}

namespace {

struct report {
    std::string name;
    unsigned flags;
    int tag;
    bool main_thread;
};

Uint32 main_thread;
std::vector<report> reports;

void on_loaded(const char *filename, unsigned flags, void *cb_data)
{
    reports.push_back({filename, flags, static_cast<int>(reinterpret_cast<intptr_t>(cb_data)),
                       SDL_ThreadID() == main_thread});
}

void *tag(int n)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(n));
}

size_t outstanding()
{
    std::lock_guard<std::mutex> lock(handed_mutex);
    return handed_over.size();
}

void *block_of(const std::vector<uint8_t> &bytes)
{
    void *block = mem_alloc(static_cast<unsigned>(bytes.size()), "test image");
    memcpy(block, bytes.data(), bytes.size());
    std::lock_guard<std::mutex> lock(handed_mutex);
    handed_over.insert(block);
    return block;
}

std::vector<uint8_t> png(int w, int h, uint32_t color)
{
    return png_bytes(w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h, color));
}

const std::vector<uint8_t> not_an_image = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};

std::string names(const std::vector<report> &rs)
{
    std::string s;
    for (const report &r : rs)
        s += (s.empty() ? "" : " ") + r.name;
    return s;
}

class Decoder : public Picture {
protected:
    void SetUp() override
    {
        Picture::SetUp();
        static bool started = false;
        if (!started) {
            main_thread = SDL_ThreadID();
            texasync_thread_start();
            started = true;
        }
        reports.clear();
    }
    void TearDown() override
    {
        drain();
        EXPECT_EQ(outstanding(), 0u) << "data blocks were never released";
        for (const report &r : reports)
            EXPECT_TRUE(r.main_thread) << r.name << " reported off the main thread";
        Picture::TearDown();
    }
    // Drops everything, also what the worker still holds.
    static void drain()
    {
        for (int i = 0; i < 10000 && pool_in_use(&mp_tasks) > 0; i++) {
            texasync_clear();
            SDL_Delay(1);
        }
        ASSERT_EQ(pool_in_use(&mp_tasks), 0u);
    }
    // Waits until the worker has finished `n` requests.
    static void wait_finished(unsigned n)
    {
        for (int i = 0; i < 20000 && texasync_finished_count() < n; i++)
            SDL_Delay(1);
        ASSERT_EQ(texasync_finished_count(), n);
    }
    static int request(const std::string &name, uintptr_t group, int t,
                       const std::vector<uint8_t> &bytes, unsigned flags = 0)
    {
        return texasync_loadmem(name.c_str(), flags, block_of(bytes),
                                static_cast<unsigned>(bytes.size()), group, on_loaded, tag(t));
    }
    // Two finished requests of group 99, which hold the worker back.
    static void hold_worker()
    {
        request("hold-1.png", 99, 0, png(2, 2, 0xFF000000));
        wait_finished(1);
        request("hold-2.png", 99, 0, png(2, 2, 0xFF000000));
        wait_finished(2);
    }
};

TEST_F(Decoder, DecodedImagesReachTheCacheAtTheSynchronisationOfTheirGroup)
{
    ASSERT_EQ(request("red.png", 1, 7, png(5, 3, color_word(255, 0, 0))), 1);
    wait_finished(1);
    EXPECT_FALSE(texture_is_loaded("red.png", 0)) << "uploaded before the synchronisation";
    texasync_runsync(2, 3, (uintptr_t)0);
    EXPECT_TRUE(reports.empty());

    texasync_runsync(1, (uintptr_t)0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, "red.png");
    EXPECT_EQ(reports[0].flags, 0u);
    EXPECT_EQ(reports[0].tag, 7);
    EXPECT_EQ(texasync_finished_count(), 0u);
    ASSERT_TRUE(texture_is_loaded("red.png", 0));
    // The cache holds the decoded pixels: a lookup finds it resident (there is
    // no such file to load).
    Texture *tex = texture_load("red.png", 0);
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(tex->w, 5u);
    EXPECT_EQ(tex->h, 3u);
    EXPECT_EQ(outstanding(), 0u);

    // Filtered, under its own cache name, and group 0 is the callback's address.
    reports.clear();
    ASSERT_EQ(request("blue.png", 0, 8, png(4, 4, color_word(0, 0, 255)), TEXFLAG_FILTER), 1);
    wait_finished(1);
    texasync_runsync(1, (uintptr_t)0);
    EXPECT_TRUE(reports.empty());
    texasync_runsync(reinterpret_cast<uintptr_t>(on_loaded), (uintptr_t)0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].flags, static_cast<unsigned>(TEXFLAG_FILTER));
    EXPECT_TRUE(texture_is_loaded("blue.png", TEXFLAG_FILTER));
    EXPECT_FALSE(texture_is_loaded("blue.png", 0));

    // Without data the worker reads the named file.
    reports.clear();
    std::string path = dir + "/green.png";
    write_png(path, 6, 2, std::vector<uint32_t>(12, color_word(0, 255, 0)));
    ASSERT_EQ(texasync_load(path.c_str(), 0, 4, on_loaded, tag(9)), 1);
    wait_finished(1);
    texasync_runsync(4, (uintptr_t)0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, path);
    Texture *green = texture_load(path.c_str(), 0);
    ASSERT_NE(green, nullptr);
    EXPECT_EQ(green->w, 6u);
}

TEST_F(Decoder, GroupsAreHandedBackInOrderOfFinishingTwoAtATime)
{
    request("a.png", 1, 1, png(3, 3, 0xFFFFFFFF));
    wait_finished(1);
    request("b.png", 2, 2, png(3, 3, 0xFFFFFFFF));
    wait_finished(2);
    // The worker waits with two finished; the latest request is decoded first.
    request("c.png", 3, 3, png(3, 3, 0xFFFFFFFF));
    request("d.png", 1, 4, png(3, 3, 0xFFFFFFFF));
    SDL_Delay(50);
    EXPECT_EQ(texasync_finished_count(), 2u);
    EXPECT_EQ(pool_in_use(&mp_tasks), 4u);

    texasync_runsync(2, (uintptr_t)0);
    EXPECT_EQ(names(reports), "b.png");
    wait_finished(2); // d.png
    texasync_runsync(3, (uintptr_t)0);
    EXPECT_EQ(names(reports), "b.png") << "c.png is still waiting";
    SDL_Delay(20);
    EXPECT_EQ(texasync_finished_count(), 2u);

    texasync_runsync(3, 1, (uintptr_t)0);
    EXPECT_EQ(names(reports), "b.png a.png d.png");
    wait_finished(1);
    texasync_runsync(3, (uintptr_t)0);
    EXPECT_EQ(names(reports), "b.png a.png d.png c.png");
    EXPECT_EQ(pool_in_use(&mp_tasks), 0u);
    for (const char *name : {"a.png", "b.png", "c.png", "d.png"})
        EXPECT_TRUE(texture_is_loaded(name, 0)) << name;
}

TEST_F(Decoder, ARepeatedRequestTakesOverTheCallbackAndItsBlockIsReleased)
{
    hold_worker();
    request("w1.png", 1, 1, png(2, 2, 0xFFFFFFFF));
    request("w2.png", 2, 2, png(2, 2, 0xFFFFFFFF));
    size_t before = outstanding();
    // w1 again: the same request, now with group 3; it moves ahead of w2.
    ASSERT_EQ(request("w1.png", 3, 3, png(2, 2, 0xFFFFFFFF)), 1);
    EXPECT_EQ(outstanding(), before) << "the unused block is released at once";
    EXPECT_EQ(pool_in_use(&mp_tasks), 4u);

    texasync_runsync(99, (uintptr_t)0);
    wait_finished(2);
    texasync_runsync(1, (uintptr_t)0);
    EXPECT_EQ(reports.size(), 2u) << "only the holders: w1 now belongs to group 3";
    texasync_runsync(3, 2, (uintptr_t)0);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[2].name, "w1.png");
    EXPECT_EQ(reports[2].tag, 3);
    EXPECT_EQ(reports[3].name, "w2.png");

    // A finished request asked for again is reported once, to the last caller.
    reports.clear();
    request("f.png", 4, 4, png(2, 2, 0xFFFFFFFF));
    wait_finished(1);
    request("f.png", 5, 5, not_an_image, TEXFLAG_FILTER);
    texasync_runsync(4, 5, (uintptr_t)0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].tag, 5);
    EXPECT_EQ(reports[0].flags, static_cast<unsigned>(TEXFLAG_FILTER));
    EXPECT_TRUE(texture_is_loaded("f.png", TEXFLAG_FILTER));
}

TEST_F(Decoder, WhatDoesNotDecodeIsReportedWithNothingUploaded)
{
    std::string text = dir + "/notes.png";
    write_file(text, "plain text, not an image\n");
    std::string missing = dir + "/missing.png";
    request("junk.png", 1, 1, not_an_image);
    texasync_load(text.c_str(), 0, 1, on_loaded, tag(2));
    texasync_load(missing.c_str(), 0, 1, on_loaded, tag(3));
    for (int i = 0; i < 20000 && reports.size() < 3; i++) {
        texasync_runsync(1, (uintptr_t)0);
        SDL_Delay(1);
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_FALSE(texture_is_loaded("junk.png", 0));
    EXPECT_FALSE(texture_is_loaded(text.c_str(), 0));
    EXPECT_FALSE(texture_is_loaded(missing.c_str(), 0));
    EXPECT_EQ(texture_hash, nullptr);
}

// libtiff reports a strip it cannot read to one handler for the process;
// each thread's load is refused for its own file's failure, whichever
// thread loads a TIFF first.
TEST_F(Decoder, TiffFailuresRefuseTheLoadOfTheirOwnThread)
{
    const std::string seed = read_file(TEST_SOURCE_DIR "/filefuzz/seeds/strips.tiff");
    const std::vector<uint8_t> whole(seed.begin(), seed.end());
    // Its three strips start at bytes 8, 74 and 140: the last one moved past the end.
    const std::string offsets("\x08\0\0\0\x4A\0\0\0\x8C\0\0\0", 12);
    const size_t at = seed.find(offsets);
    ASSERT_NE(at, std::string::npos);
    std::vector<uint8_t> damaged = whole;
    damaged[at + 9] = 0x10;
    const int each = 10;
    for (int i = 0; i < each; i++) {
        request("whole" + std::to_string(i) + ".tif", 1, i, whole);
        request("damaged" + std::to_string(i) + ".tif", 1, i, damaged);
    }
    // This thread loads its own while the worker decodes, as it hands back.
    for (int i = 0; i < 20000 && reports.size() < 2u * each; i++) {
        SDL_Surface *img = imagefile_load_mem("here.tif", whole.data(), whole.size());
        EXPECT_TRUE(img) << SDL_GetError();
        SDL_FreeSurface(img);
        EXPECT_EQ(imagefile_load_mem("here-damaged.tif", damaged.data(), damaged.size()), nullptr);
        texasync_runsync(1, (uintptr_t)0);
    }
    ASSERT_EQ(reports.size(), 2u * each);
    for (int i = 0; i < each; i++) {
        EXPECT_TRUE(texture_is_loaded(("whole" + std::to_string(i) + ".tif").c_str(), 0)) << i;
        EXPECT_FALSE(texture_is_loaded(("damaged" + std::to_string(i) + ".tif").c_str(), 0)) << i;
    }
}

TEST_F(Decoder, AResidentTextureIsReportedWithoutDecoding)
{
    std::vector<uint8_t> bytes = png(8, 4, 0xFF00FF00);
    Texture *tex = texture_preload("resident.png", 0, bytes.data(), static_cast<unsigned>(bytes.size()));
    ASSERT_NE(tex->id, 0u);
    GLuint id = tex->id;

    // Finished at once, in the caller's thread: the worker never sees it.
    request("resident.png", 1, 1, not_an_image);
    EXPECT_EQ(texasync_finished_count(), 1u);
    texasync_runsync(1, (uintptr_t)0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, "resident.png");
    EXPECT_EQ(tex->id, id);
    EXPECT_EQ(tex->w, 8u);
}

TEST_F(Decoder, AFullPoolRefusesTheNextRequestAndLosesNoCallback)
{
    hold_worker();
    char name[32];
    for (int i = 0; i < 98; i++) {
        snprintf(name, sizeof name, "img%03d.png", i);
        ASSERT_EQ(request(name, 1, i, png(2, 2, 0xFFFFFFFF)), 1);
    }
    EXPECT_EQ(pool_in_use(&mp_tasks), TEXASYNC_TASKS);
    size_t before = outstanding();
    testing::internal::CaptureStderr();
    EXPECT_EQ(request("one-too-many.png", 1, 1000, png(2, 2, 0xFFFFFFFF)), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[WARNING] Async texture request for `one-too-many.png` refused"),
              std::string::npos)
        << log;
    EXPECT_EQ(outstanding(), before) << "the refused block is released";
    // A live name still takes a new caller.
    EXPECT_EQ(request("img000.png", 2, 2000, png(2, 2, 0xFFFFFFFF)), 1);

    // The cache has fewer records than the decoder: uploads are dropped again.
    for (int i = 0; i < 100000 && reports.size() < TEXASYNC_TASKS; i++) {
        texasync_runsync(99, 1, 2, (uintptr_t)0);
        for (int k = 0; k < TEXTURE_USAGE_RESETS; k++)
            texture_free_unused();
        SDL_Delay(1);
    }
    ASSERT_EQ(reports.size(), TEXASYNC_TASKS);
    std::set<std::string> seen;
    for (const report &r : reports) {
        seen.insert(r.name);
        EXPECT_NE(r.tag, 1000);
        if (r.name == "img000.png") {
            EXPECT_EQ(r.tag, 2000);
        }
    }
    EXPECT_EQ(seen.size(), TEXASYNC_TASKS);
    EXPECT_EQ(pool_in_use(&mp_tasks), 0u);
}

TEST_F(Decoder, ClearingWithRequestsQueuedDropsThemAndTheirBlocks)
{
    hold_worker();
    for (int i = 0; i < 5; i++)
        request("queued" + std::to_string(i) + ".png", 1, i, png(2, 2, 0xFFFFFFFF));
    EXPECT_EQ(pool_in_use(&mp_tasks), 7u);
    texasync_clear();
    EXPECT_EQ(pool_in_use(&mp_tasks), 0u);
    EXPECT_EQ(outstanding(), 0u);
    EXPECT_EQ(texasync_finished_count(), 0u);
    texasync_runsync(99, 1, (uintptr_t)0);
    EXPECT_TRUE(reports.empty());

    // A request the worker may be decoding while the rest is dropped is
    // either dropped or reported later, never lost half-way.
    request("big.png", 2, 1, png(512, 512, 0xFF336699));
    request("small.png", 2, 2, png(2, 2, 0xFFFFFFFF));
    texasync_clear();
    for (int i = 0; i < 20000 && pool_in_use(&mp_tasks) > 0; i++) {
        texasync_runsync(2, (uintptr_t)0);
        SDL_Delay(1);
    }
    EXPECT_EQ(pool_in_use(&mp_tasks), 0u);
    EXPECT_LE(reports.size(), 1u);
    for (const report &r : reports)
        EXPECT_TRUE(texture_is_loaded(r.name.c_str(), 0)) << r.name;
}

void request_again(const char *filename, unsigned, void *)
{
    reports.push_back({filename, 0, -1, SDL_ThreadID() == main_thread});
    texasync_clear();
    static std::vector<uint8_t> bytes = png(2, 2, 0xFFFFFFFF);
    void *block = block_of(bytes);
    texasync_loadmem(filename, 0, block, static_cast<unsigned>(bytes.size()), 6, on_loaded, tag(6));
}

TEST_F(Decoder, ACallbackMayClearAndRequestAgain)
{
    std::vector<uint8_t> bytes = png(2, 2, 0xFFFFFFFF);
    texasync_loadmem("again.png", 0, block_of(bytes), static_cast<unsigned>(bytes.size()), 5,
                     request_again, nullptr);
    request("other.png", 5, 1, bytes);
    wait_finished(2);
    texasync_runsync(5, (uintptr_t)0);
    ASSERT_GE(reports.size(), 1u);
    // The new request for the name just uploaded is only reported.
    EXPECT_EQ(texasync_finished_count(), 1u);
    texasync_runsync(6, (uintptr_t)0);
    EXPECT_EQ(reports.back().name, "again.png");
    EXPECT_EQ(reports.back().tag, 6);
}

} // namespace
