/* The heap stops at MSPLIM: with the main stack's limit set 16 KB below the
 * end of the heap region (a bigger stack than the linker script reserves),
 * no block malloc gives reaches past it. Exit status 0 when the largest block
 * ends at or below MSPLIM and most of the memory below it was given. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

extern char __heap_start[], __heap_end[];

#define LOWER 16384u
#define STEP 8u

static int fits(size_t n)
{
    void *p = malloc(n);
    free(p);
    return p != NULL;
}

int main(void)
{
    uintptr_t limit = (uintptr_t)__heap_end - LOWER;
    printf("heap: MSPLIM at 0x%lx, %u bytes below the end of the heap region\n", (unsigned long)limit, LOWER);
    __asm volatile("msr msplim, %0" ::"r"(limit));
    size_t n = (size_t)(__heap_end - __heap_start);
    while (n > 0 && !fits(n)) n -= STEP;
    while (fits(n + STEP)) n += STEP;
    char *p = malloc(n);
    uintptr_t end = (uintptr_t)(p + n);
    int ok = p != NULL && end <= limit && limit - end < 8192;
    free(p);
    printf("heap: largest malloc %u bytes, ending %u bytes below MSPLIM%s\n", (unsigned)n, (unsigned)(limit - end),
           ok ? "" : ": WRONG");
    return ok ? 0 : 1;
}
