// An image for the debugger's tests: a call to step over and one to finish,
// a float computation, a global that the SysTick handler changes, a fault and
// a spinning loop, chosen by g_mode (set from the debugger), and an exit
// status through semihosting.
#include <stdint.h>
#include <stdio.h>

#include "trelvan.h"

extern "C" {

volatile uint32_t g_mode;  // 0: exit at once, 1: five SysTick interrupts, 2: a bus fault, 3: spin
volatile uint32_t g_ticks;
volatile uint32_t g_counter;
volatile int g_sum;
volatile float g_area;

__attribute__((noinline)) int add_squares(int a, int b) { return a * a + b * b; }

__attribute__((noinline)) float circle_area(float r) { return 3.14159265f * r * r; }

void SysTick_Handler(void) { g_ticks = g_ticks + 1; }

static void five_ticks(void)
{
    SysTick->LOAD = 9999;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
    while (g_ticks < 5) {
    }
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE;
    printf("five ticks\n");
}

int main(void)
{
    g_sum = add_squares(3, 4);
    g_area = circle_area(2.0f);
    switch (g_mode) {
        case 1:
            five_ticks();
            break;
        case 2:
            *(volatile uint32_t *)0x30000000u = 1;  // nothing answers there
            break;
        case 3:
            for (;;) {
                g_counter = g_counter + 1;
            }
    }
    return g_sum;
}

}  // extern "C"
