// Functions the run-loop tests call: loops that stress the limits, IT blocks
// whose instruction counts are known, and the slow paths of the board.
#include <stdint.h>

#include "trelvan.h"

extern "C" {

int main(void)
{
    for (;;) {
    }
}

// Rewrites the clock register for ever: every write re-places the board's
// deadlines.
void rcc_rewrite_loop(void)
{
    for (;;) RCC->CCR1 = RCC->CCR1;
}

// Divides the core clock by 2^div, then spins.
void divide_clock_and_spin(uint32_t div)
{
    RCC->CCR2 = (RCC->CCR2 & ~0xFu) | (div & 0xFu);
    for (;;) __asm volatile("nop");
}

void set_clock_divider(uint32_t div) { RCC->CCR2 = (RCC->CCR2 & ~0xFu) | (div & 0xFu); }

}

// The suite calls these by symbol; keep them from the linker's section GC.
extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&rcc_rewrite_loop, (const void *)&divide_clock_and_spin, (const void *)&set_clock_divider,
};
