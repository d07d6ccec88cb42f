/* A table of doubles in the printf family's floating-point conversions. The
 * same source runs on the host, whose printf gives the expected table. On
 * the board it then prints how many instructions one snprintf call takes
 * (SysTick counts core cycles, one per instruction on the board) and exits
 * with 0. */
#include <math.h>
#include <stdio.h>

static const double values[] = {
    0.0, -0.0, 1.0, -2.5, 0.1, 1.0 / 3.0, 3.14159265358979, -2.718281828459045, 1e-5, 1.5e-10,
    123456.789, 1e10, 6.02214076e23, -9.87654321e-7, 4294967296.0, 0.5, 999.9995, INFINITY, -INFINITY,
    NAN};
static const char *const formats[] = {"%f", "%.3f", "%10.2f", "%-12.4e", "%e", "%g", "%.10g", "%+.0f", "%#.0e"};

#ifdef __ARM_ARCH
#include "trelvan.h"

#define SYSTICK_MAX 0x00FFFFFFu

static char buf[64];
static volatile double pi = 3.14159265358979;
static volatile int answer = 123456;

/* Core cycles of the code between two SysTick reads, less the cost of the
 * reads themselves. */
static unsigned cycles_since(unsigned start, unsigned overhead)
{
    unsigned now = SysTick->VAL;
    return ((start - now) & SYSTICK_MAX) - overhead;
}

static void count(void)
{
    SysTick->LOAD = SYSTICK_MAX;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_ENABLE;
    unsigned start = SysTick->VAL;
    unsigned overhead = cycles_since(start, 0);
    static const char *const counted[] = {"%d", "%f", "%e", "%g"};
    for (unsigned i = 0; i < sizeof counted / sizeof counted[0]; ++i) {
        for (int round = 0; round < 2; ++round) { /* the second call: no first-use set-up */
            start = SysTick->VAL;
            if (i == 0) {
                snprintf(buf, sizeof buf, counted[i], answer);
            } else {
                snprintf(buf, sizeof buf, counted[i], pi);
            }
            unsigned n = cycles_since(start, overhead);
            if (round == 1) printf("count: snprintf \"%s\": %u instructions\n", counted[i], n);
        }
    }
    SysTick->CTRL = 0;
}
#endif

int main(void)
{
    for (unsigned v = 0; v < sizeof values / sizeof values[0]; ++v) {
        for (unsigned f = 0; f < sizeof formats / sizeof formats[0]; ++f) {
            printf(formats[f], values[v]);
            putchar(f + 1 < sizeof formats / sizeof formats[0] ? '|' : '\n');
        }
    }
#ifdef __ARM_ARCH
    count();
#endif
    return 0;
}
