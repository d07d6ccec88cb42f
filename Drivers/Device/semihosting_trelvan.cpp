// Semihosting support of an image built with trelvan_add_firmware(...
// SEMIHOSTING): the console and the end of the run go to the debugger (or the
// virtual board) through BKPT 0xAB. Standard output and standard error are
// the debugger's console, ":tt" opened with SYS_OPEN for writing and for
// appending at their first use, then written with SYS_WRITE; _exit, reached
// from exit() and from a return from main, ends the run with
// SYS_EXIT_EXTENDED and the status.
//
// Without a debugger attached a semihosting call stops a real chip, so this is
// only linked into images that ask for it. The other system calls of newlib
// come from the console of the HAL services.
#include <errno.h>
#include <stdint.h>

namespace {

constexpr uint32_t kSysOpen = 0x01, kSysWrite = 0x05;
constexpr uint32_t kSysExitExtended = 0x20;
constexpr uint32_t kAdpStoppedApplicationExit = 0x20026;
constexpr int kStdout = 1, kStderr = 2;
// SYS_OPEN modes of ":tt": "w" is standard output, "a" standard error.
constexpr uint32_t kModeWrite = 4, kModeAppend = 8;
constexpr uint32_t kNotOpen = 0xFFFFFFFFu;

uint32_t semihost(uint32_t op, const void *arg)
{
    register uint32_t r0 __asm("r0") = op;
    register const void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

// The handles of ":tt", opened at their first use; a debugger that refuses
// the open gets the handles 1 and 2 of older images.
uint32_t g_console[2] = {kNotOpen, kNotOpen};

uint32_t console_handle(int fd)
{
    uint32_t &h = g_console[fd == kStderr ? 1 : 0];
    if (h == kNotOpen) {
        static const char kTt[] = ":tt";
        const uint32_t block[3] = {(uint32_t)(uintptr_t)kTt, fd == kStderr ? kModeAppend : kModeWrite, 3};
        uint32_t opened = semihost(kSysOpen, block);
        h = opened == kNotOpen ? (uint32_t)fd : opened;
    }
    return h;
}

}  // namespace

extern "C" {

int _write(int fd, const char *buf, int len)
{
    if (fd != kStdout && fd != kStderr) {
        errno = EBADF;
        return -1;
    }
    const uint32_t block[3] = {console_handle(fd), (uint32_t)(uintptr_t)buf, (uint32_t)len};
    uint32_t not_written = semihost(kSysWrite, block);
    return len - (int)not_written;
}

__attribute__((noreturn)) void _exit(int status)
{
    const uint32_t block[2] = {kAdpStoppedApplicationExit, (uint32_t)status};
    for (;;) {
        semihost(kSysExitExtended, block);
    }
}

}  // extern "C"
