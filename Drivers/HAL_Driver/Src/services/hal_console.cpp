// Console: newlib's standard output and error on the debug UART.
//
// There is no heap. newlib-nano still allocates its three standard streams
// with malloc on first use, so _sbrk serves a small static pool sized for
// them and refuses anything beyond it. Standard output is line-buffered in a
// static buffer (every console line ends in a line feed), standard error is
// unbuffered.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "hal_uart.h"
#include "trelvan.h"

namespace {

constexpr uint32_t kFrTxEmpty = 1u << 7;
constexpr int kStdin = 0, kStdout = 1, kStderr = 2;
constexpr unsigned kLibcPoolBytes = 512;

UART_TypeDef *g_debug_uart;
char g_stdout_line[128];
alignas(8) uint8_t g_libc_pool[kLibcPoolBytes];
unsigned g_libc_pool_used;

void put_byte(UART_TypeDef *uart, uint8_t c)
{
    while ((uart->FR & kFrTxEmpty) == 0) {
    }
    uart->DR = c;
}

}  // namespace

extern "C" {

void HAL_UART_SetDebugUart(UART_TypeDef *uart)
{
    (void)fflush(stdout);  // output so far goes to the UART it was meant for
    g_debug_uart = uart;
    setvbuf(stdout, g_stdout_line, _IOLBF, sizeof g_stdout_line);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

// Weak: an image built with semihosting writes through the debugger instead.
__attribute__((weak)) int _write(int fd, const char *buf, int len)
{
    if (fd != kStdout && fd != kStderr) {
        errno = EBADF;
        return -1;
    }
    if (g_debug_uart != nullptr) {
        for (int i = 0; i < len; ++i) {
            put_byte(g_debug_uart, (uint8_t)buf[i]);
        }
    }
    return len;
}

int _read(int, char *, int)
{
    errno = ENOSYS;
    return -1;
}

int _close(int)
{
    errno = EBADF;
    return -1;
}

int _lseek(int, int, int)
{
    errno = ESPIPE;
    return -1;
}

int _fstat(int fd, struct stat *st)
{
    if (fd < kStdin || fd > kStderr) {
        errno = EBADF;
        return -1;
    }
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int fd) { return fd >= kStdin && fd <= kStderr; }

void *_sbrk(int increment)
{
    if (increment < 0 || (unsigned)increment > kLibcPoolBytes - g_libc_pool_used) {
        errno = ENOMEM;
        return (void *)-1;
    }
    void *block = g_libc_pool + g_libc_pool_used;
    g_libc_pool_used += (unsigned)increment;
    return block;
}

int _getpid(void) { return 1; }

int _kill(int, int)
{
    errno = EINVAL;
    return -1;
}

}  // extern "C"
