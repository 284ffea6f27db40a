#include "support.h"

#include "common.h"
#include "config.h"
#include "mem.h"
#include "world.h"

#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

// The engine logs to standard error from its first line on; so do the tests.
const int log_ready = (log_open(nullptr), 0);

// SDL's drivers are the ones a test sets, never the caller's: the dummy ones
// unless a test picks another (the x11 video of the window and picture
// tests, the disk audio of the mixing tests).
[[maybe_unused]] const bool drivers_set = [] {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");
    return true;
}();

// A program that dies before its end (an abort, a signal, a timeout's kill)
// never reaches the listener below. A process of its own, started when the
// first directory is made, removes what is left of them once every process
// holding the write end of its pipe has gone (death tests' children hold it
// too; programs started with exec do not). It is told "+path" for each
// directory made and "-path" for each one removed in time.
int sweeper_fd = -1;

[[noreturn]] void sweeper_run(int fd)
{
    // Holding none of the test's files, sockets and output pipes open.
    const int null_fd = open("/dev/null", O_RDWR);
    for (int std_fd = 0; std_fd < 3 && null_fd >= 0; std_fd++)
        dup2(null_fd, std_fd);
    if (dup2(fd, 3) == 3)
        fd = 3;
    close_range(4, ~0U, 0);
    std::set<std::string> dirs;
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string path = pending.substr(1, end - 1);
            if (pending[0] == '+')
                dirs.insert(path);
            else
                dirs.erase(path);
        }
    }
    for (const std::string &d : dirs) {
        std::error_code ignored;
        std::filesystem::remove_all(d, ignored);
    }
    _exit(0);
}

void sweeper_tell(char op, const std::string &path)
{
    if (sweeper_fd < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        // Forked twice, in a session of its own: neither a kill of the test's
        // process group (timeout) nor one of its children (ctest) reaches it.
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[1]);
            setsid();
            if (fork() == 0)
                sweeper_run(fds[0]);
            _exit(0);
        }
        close(fds[0]);
        int status;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            close(fds[1]);
            return;
        }
        sweeper_fd = fds[1];
    }
    // One write of less than PIPE_BUF bytes: never mixed with another process's.
    const std::string line = op + path + "\n";
    if (line.size() <= PIPE_BUF)
        (void)!write(sweeper_fd, line.data(), line.size());
}

// Removes the directories a test made when it ends, and the shared ones when
// the program ends. Only the process that made a directory removes it: a
// death test's child leaves its parent's alone.
struct TempDirs : testing::EmptyTestEventListener {
    struct made_t {
        std::string path;
        pid_t owner;
    };
    std::vector<made_t> per_test, shared;

    static void remove(std::vector<made_t> &dirs)
    {
        for (const made_t &d : dirs)
            if (d.owner == getpid()) {
                std::error_code ignored;
                std::filesystem::remove_all(d.path, ignored);
                sweeper_tell('-', d.path);
            }
        dirs.clear();
    }
    void OnTestEnd(const testing::TestInfo &) override { remove(per_test); }
    void OnTestProgramEnd(const testing::UnitTest &) override
    {
        remove(per_test);
        remove(shared);
    }
};

TempDirs &temp_dirs()
{
    // Owned by GoogleTest's listener list once appended.
    static TempDirs *const dirs = [] {
        TempDirs *made = new TempDirs;
        testing::UnitTest::GetInstance()->listeners().Append(made);
        return made;
    }();
    return *dirs;
}

// Listening from the start, whichever test makes the first directory.
const int temp_dirs_ready = (temp_dirs(), 0);

std::string new_temp_dir(std::vector<TempDirs::made_t> &owner)
{
    std::string pattern = testing::TempDir() + "tarnwick-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    } else {
        sweeper_tell('+', pattern);
        owner.push_back({pattern, getpid()});
    }
    return pattern;
}

} // namespace

std::string make_temp_dir()
{
    (void)temp_dirs_ready;
    // Outside a test (a suite's set-up) the directory lasts as a shared one.
    bool in_test = testing::UnitTest::GetInstance()->current_test_info() != nullptr;
    return new_temp_dir(in_test ? temp_dirs().per_test : temp_dirs().shared);
}

std::string make_shared_temp_dir()
{
    return new_temp_dir(temp_dirs().shared);
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

std::string regex_literal(const std::string &text)
{
    std::string re;
    for (char c : text) {
        if (std::string("\\.[]()*+?{}|^$").find(c) != std::string::npos)
            re += '\\';
        re += c;
    }
    return re;
}

std::string run_lua(lua_State *L, const std::string &chunk)
{
    (void)log_ready;
    if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        std::string msg = lua_tostring(L, -1);
        lua_pop(L, 1);
        return msg;
    }
    return "";
}

void test_pools()
{
    (void)log_ready;
    static void *made = nullptr;
    config.collision_dist = 0;
    config.grid_expand = 0;
    config.grid_info = 0;
    config.grid_many = 10;
    if (made && mp_world.block == made)
        return;
    poolsize_t &ps = config.poolsize;
    ps = poolsize_t{};
    ps.world = 16, ps.body = 4096, ps.tile = 4096, ps.shape = 4096, ps.group = 256;
    ps.camera = 64, ps.texture = 64, ps.spritelist = 256, ps.timer = 4096;
    ps.gridcell = 65536, ps.property = 16384, ps.collision = 4096;
    setup_memory();
    made = mp_world.block;
}

World_t *test_world(unsigned step_ms)
{
    test_pools();
    return world_new("test", step_ms, BB{-1000, 1000, -1000, 1000}, 100, 0);
}

void free_all_worlds()
{
    for (World *w = mp_first_as<World>(&mp_world), *next; w; w = next) {
        next = mp_next_as(w);
        if (!w->killme)
            world_kill(w);
        world_free(w);
    }
}

unsigned pool_in_use(mem_pool *mp)
{
    unsigned n = 0;
    for (void *r = mp_first(mp); r; r = mp_next(r))
        n++;
    return n;
}

bool mixer_open_here()
{
    int rate, chans;
    Uint16 format;
    return Mix_QuerySpec(&rate, &format, &chans) != 0;
}

void child_exit(int failures)
{
    fprintf(stderr, "failures: %d\n", failures);
    _exit(failures ? 1 : 0);
}

std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    fclose(f);
    return out;
}

volatile int mix_peak;
volatile uint32_t mix_frames;

void mix_measure(void *, uint8_t *stream, int len)
{
    const int16_t *s = reinterpret_cast<const int16_t *>(stream);
    int loudest = mix_peak;
    for (int i = 0; i < len / 2; i++)
        loudest = std::max(loudest, std::abs(static_cast<int>(s[i])));
    mix_peak = loudest;
    mix_frames = mix_frames + static_cast<uint32_t>(len / 4);
}
