// Console: the C library's standard output and error on the debug UART.
//
// With newlib, standard output is line-buffered in a static buffer (every
// console line ends in a line feed) and standard error is unbuffered; both
// reach the UART through _write. With picolibc, whose stdio has no system
// calls, this module defines the standard streams, which write each
// character through the same _write. _write is weak: an image built with
// semihosting writes through the debugger instead.
#include <errno.h>
#include <stdio.h>

#include "hal_uart.h"
#include "trelvan.h"

namespace {

constexpr uint32_t kFrTxEmpty = 1u << 7;
constexpr int kStdout = 1, kStderr = 2;

UART_TypeDef *g_debug_uart;

void put_byte(UART_TypeDef *uart, uint8_t c)
{
    while ((uart->FR & kFrTxEmpty) == 0) {
    }
    uart->DR = c;
}

}  // namespace

extern "C" int _write(int fd, const char *buf, int len);

#ifdef __PICOLIBC__
namespace {

int console_put(char c, FILE *)
{
    return _write(kStdout, &c, 1) == 1 ? (unsigned char)c : EOF;
}

FILE g_console = {.unget = 0, .flags = __SWR, .put = console_put, .get = nullptr, .flush = nullptr};

}  // namespace

// picolibc declares its standard streams outside its extern "C" block.
FILE *const stdin = &g_console;
FILE *const stdout = &g_console;
FILE *const stderr = &g_console;
#endif

extern "C" {

#ifdef __PICOLIBC__

void HAL_UART_SetDebugUart(UART_TypeDef *uart) { g_debug_uart = uart; }

#else

namespace {
char g_stdout_line[128];
}  // namespace

void HAL_UART_SetDebugUart(UART_TypeDef *uart)
{
    (void)fflush(stdout);  // output so far goes to the UART it was meant for
    g_debug_uart = uart;
    setvbuf(stdout, g_stdout_line, _IOLBF, sizeof g_stdout_line);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

#endif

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

}  // extern "C"
