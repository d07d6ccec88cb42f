// Drives the functions of measure_asm.S with SysTick interrupting them, or
// (MEASURE_OVERFLOW) recurses until the main stack limit stops it.
#include <stdint.h>

#include "trelvan.h"

void caller(unsigned times);
int branchy(int x);
int it_select(int x);
int never_called(void);

volatile uint32_t g_systicks;
volatile int g_sink;
// Keeps never_called in the image.
int (*const g_keep[])(void) = {never_called};

#ifdef MEASURE_OVERFLOW
volatile unsigned g_depth = 1000000;

__attribute__((noinline)) static int deep(unsigned n)
{
    volatile char frame[64];
    frame[0] = (char)n;
    return n ? deep(n - 1) + frame[0] : 0;
}
#endif

int main(void)
{
#ifdef MEASURE_OVERFLOW
    g_sink = deep(g_depth);
    return 0;
#else
    SysTick->LOAD = 99;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_ENABLE | SysTick_CTRL_TICKINT | SysTick_CTRL_CLKSOURCE;
    caller(100);
    SysTick->CTRL = 0;
    g_sink = branchy(0) + branchy(4) + branchy(9);
    g_sink = it_select(3) + it_select(7) + it_select(9);
    return g_systicks > 0 ? 0 : 1;
#endif
}
