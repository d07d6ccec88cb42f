// Heap: the C library's malloc (and with it new and the containers) grows
// over the linker script's heap region, all SRAM between the end of .bss and
// the stack reserve. The break never passes the main stack pointer or the
// stack limit MSPLIM either, so a stack that has grown past its reserve, or
// one given more room with a lower MSPLIM, is not handed out as heap.
//
// Weak and alone in its module: an application or an RTOS that defines _sbrk
// replaces only this, the other system calls stay.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern "C" char __heap_start[], __heap_end[];

namespace {

#ifdef __PICOLIBC__
// picolibc's malloc puts its chunks 4 bytes past an 8-byte boundary and asks
// sbrk for those 4 bytes when the break is not there; when the first request
// took the heap to its limit, that second one fails, and the block is lost
// for good. Its requests are multiples of 8: a break that starts 4 bytes in
// never needs the second call.
constexpr uintptr_t kFirstBreakOffset = 4;
#else
constexpr uintptr_t kFirstBreakOffset = 0;
#endif

char *g_break;  // null until the first call: the start of the region

uintptr_t main_stack_pointer()
{
    uintptr_t sp;
    __asm volatile("mrs %0, msp" : "=r"(sp));
    return sp;
}

uintptr_t main_stack_limit()
{
    uintptr_t limit;
    __asm volatile("mrs %0, msplim" : "=r"(limit));
    return limit;
}

// The highest address the break may reach now.
uintptr_t heap_limit()
{
    uintptr_t limit = (uintptr_t)__heap_end;
    uintptr_t msplim = main_stack_limit();
    if (msplim != 0 && msplim < limit) {
        limit = msplim;
    }
    uintptr_t msp = main_stack_pointer();
    return msp < limit ? msp : limit;
}

}  // namespace

extern "C" {

__attribute__((weak)) void *_sbrk(ptrdiff_t increment)
{
    uintptr_t old = g_break != nullptr ? (uintptr_t)g_break : (uintptr_t)__heap_start + kFirstBreakOffset;
    uintptr_t limit = heap_limit();
    bool fits = increment >= 0 ? (uintptr_t)increment <= (limit > old ? limit - old : 0)
                               : (uintptr_t)(-increment) <= old - (uintptr_t)__heap_start;
    if (!fits) {
        errno = ENOMEM;
        return (void *)-1;
    }
    g_break = (char *)(old + increment);
    return (void *)old;
}

#ifdef __PICOLIBC__
// picolibc's malloc asks sbrk, not _sbrk.
__attribute__((weak)) void *sbrk(ptrdiff_t increment) { return _sbrk(increment); }
#endif

}  // extern "C"
