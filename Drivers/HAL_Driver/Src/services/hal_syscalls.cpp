// The C library's system calls other than the console's _write and the heap's
// _sbrk: there are no files, the three standard streams are character
// devices, reading gives nothing (picolibc, whose stdio needs none of them,
// asks only for getpid and kill, from raise and abort). Each is weak, so an application (or a
// file-system or RTOS layer) replaces the ones it serves and keeps the rest.
#include <errno.h>
#include <sys/stat.h>

namespace {

constexpr int kStdin = 0, kStderr = 2;

bool standard_stream(int fd) { return fd >= kStdin && fd <= kStderr; }

}  // namespace

extern "C" {

__attribute__((weak)) int _read(int, char *, int)
{
    errno = ENOSYS;
    return -1;
}

__attribute__((weak)) int _close(int)
{
    errno = EBADF;
    return -1;
}

__attribute__((weak)) int _lseek(int, int, int)
{
    errno = ESPIPE;
    return -1;
}

__attribute__((weak)) int _fstat(int fd, struct stat *st)
{
    if (!standard_stream(fd)) {
        errno = EBADF;
        return -1;
    }
    st->st_mode = S_IFCHR;
    return 0;
}

__attribute__((weak)) int _isatty(int fd) { return standard_stream(fd); }

__attribute__((weak)) int _getpid(void) { return 1; }

__attribute__((weak)) int _kill(int, int)
{
    errno = EINVAL;
    return -1;
}

#ifdef __PICOLIBC__
__attribute__((weak)) int getpid(void) { return _getpid(); }
__attribute__((weak)) int kill(int pid, int sig) { return _kill(pid, sig); }
#endif

}  // extern "C"
