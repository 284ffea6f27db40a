// Opening the files a game names: non-blocking, then only a regular file.
#include "gamefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "something else";
}

int failed(int fd, char *why, size_t why_size, const char *what)
{
    char buf[128];
    snprintf(why, why_size, "%s: %s", what, strerror_r(errno, buf, sizeof buf));
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

int gamefile_open(const char *path, char *why, size_t why_size)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if
    // none comes; a device might wait for its line.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    if (fd < 0) {
        // A socket cannot be opened at all (ENXIO): name what it is instead.
        const int open_errno = errno;
        if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            snprintf(why, why_size, "is %s, not a regular file", kind_of(st.st_mode));
            return -1;
        }
        errno = open_errno;
        return failed(fd, why, why_size, "cannot be opened");
    }
    if (fstat(fd, &st) != 0)
        return failed(fd, why, why_size, "cannot be read");
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, why_size, "is %s, not a regular file", kind_of(st.st_mode));
        close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failed(fd, why, why_size, "cannot be read");
    return fd;
}

FILE *gamefile_fopen(const char *path, char *why, size_t why_size)
{
    const int fd = gamefile_open(path, why, why_size);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        failed(fd, why, why_size, "cannot be read");
        return nullptr;
    }
    return f;
}
