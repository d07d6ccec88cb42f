// Small images the command-line cases run, one behaviour each (chosen by the
// build): a semihosting exit with a given status, a SYS_WRITE with a length no
// memory holds, stores over the NVIC's reserved words, stores into the eflash
// without end, an unaligned load with unaligned accesses trapped.
#include <stdint.h>

namespace {

uint32_t semihost(uint32_t op, const void *arg)
{
    register uint32_t r0 __asm("r0") = op;
    register const void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

[[maybe_unused]] void semihost_exit(uint32_t status)
{
    const uint32_t block[2] = {0x20026, status};
    semihost(0x20, block);
}

}  // namespace

#if defined(UNALIGNED_TRAP)
// Each fault returns to the load, which faults again; the hundredth ends the run.
volatile uint32_t g_faults;
extern "C" void UsageFault_Handler(void)
{
    volatile uint32_t &cfsr = *(volatile uint32_t *)0xE000ED28;
    uint32_t seen = cfsr;
    if (!(seen & (1u << 24))) semihost_exit(2);  // not UNALIGNED
    cfsr = seen;                                  // write one to clear
    if (++g_faults == 100) semihost_exit(0);
}
#endif

int main(void)
{
#if defined(BIG_WRITE)
    static const char text[] = "text";
    const uint32_t block[3] = {1, (uint32_t)text, 0xFFFFFFF0u};
    semihost(0x05, block);
    semihost_exit(0);
#elif defined(EFLASH_STORES)
    for (;;) *(volatile uint32_t *)0x1000 = 0;  // never unlocked: every store flagged
#elif defined(UNALIGNED_TRAP)
    *(volatile uint32_t *)0xE000ED24 |= 1u << 18;  // SHCSR.USGFAULTENA
    *(volatile uint32_t *)0xE000ED14 |= 1u << 3;   // CCR.UNALIGN_TRP
    (void)*(volatile uint32_t *)(uintptr_t)0x20000001u;  // an unaligned LDR: never completes
    semihost_exit(1);
#elif defined(NVIC_RESERVED)
    for (uint32_t a = 0xE000E3C0; a <= 0xE000E3FC; a += 4) *(volatile uint32_t *)a = 0xFFFFFFFF;
    semihost_exit(0);
#else
    semihost_exit(EXIT_STATUS);
#endif
    for (;;) {
    }
}
