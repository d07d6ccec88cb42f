// Stack limits: a push loop that reaches PSPLIM or MSPLIM faults (UsageFault,
// STKOF) at the push that would cross it, with SP as before that push; an
// exception whose frame would go below PSPLIM writes nothing below it, takes
// STKOF with PSP at the limit and stays pending. Nothing below a limit is
// ever written. main() prints one line per case; the same source runs on
// QEMU's mps2-an505.
#include <setjmp.h>
#include <stdint.h>

#include "../core_test/core_regs.h"

extern "C" {

jmp_buf g_jmp;
static uint32_t g_psp_area[128] __attribute__((aligned(8)));   // the stack under test
static uint32_t g_recover_area[64] __attribute__((aligned(8)));

struct Seen {
    uint32_t faults, cfsr, sp, stacked_pc, irq_runs, pushes;
};
volatile Seen g_seen;
volatile uint32_t g_pushes;

static void set_psplim(uint32_t v) { __asm volatile("msr psplim, %0" ::"r"(v)); }
static void set_msplim(uint32_t v) { __asm volatile("msr msplim, %0" ::"r"(v)); }

// Back in thread mode after a fault: on the main stack again, out of the case.
__attribute__((naked, noreturn)) void recovered(void)
{
    __asm volatile("movs r0, #0\n msr control, r0\n isb\n ldr r0, =g_jmp\n movs r1, #1\n bl longjmp\n");
}

// The handler: what the core reported, then a fresh frame on the recovery
// area that returns to recovered() in thread mode on the process stack.
uint32_t usage_record(uint32_t psp, uint32_t msp, uint32_t exc_return)
{
    g_seen.faults = g_seen.faults + 1;
    g_seen.cfsr = SCB_CFSR;
    SCB_CFSR = SCB_CFSR;
    uint32_t sp = (exc_return & 4) ? psp : msp;
    g_seen.sp = sp;
    g_seen.pushes = g_pushes;
    // A frame exists when the fault's own entry pushed one (at or above the limit).
    g_seen.stacked_pc = (exc_return & 4) && psp == (uint32_t)&g_psp_area[32] ? 0 : ((uint32_t *)sp)[6];
    uint32_t *f = &g_recover_area[56];
    for (int i = 0; i < 8; ++i) f[i] = 0;
    f[6] = (uint32_t)&recovered & ~1u;
    f[7] = 1u << 24;
    return (uint32_t)f;
}

__attribute__((naked)) void UsageFault_Handler(void)
{
    __asm volatile(
        "movs r0, #0\n msr msplim, r0\n msr psplim, r0\n"
        "mrs r0, psp\n mrs r1, msp\n mov r2, lr\n bl usage_record\n"
        "msr psp, r0\n ldr lr, =0xFFFFFFFD\n bx lr\n");
}

void EXTI0_IRQHandler(void) { g_seen.irq_runs = g_seen.irq_runs + 1; }

// 56 bytes per push, at most 40 times, counting in g_pushes.
__attribute__((naked)) void push_loop(void)
{
    __asm volatile(
        "push {r4-r7, lr}\n mov r4, sp\n ldr r5, =g_pushes\n movs r6, #40\n"
        "1: stmdb sp!, {r0-r12, lr}\n ldr r7, [r5]\n adds r7, #1\n str r7, [r5]\n subs r6, #1\n bne 1b\n"
        "mov sp, r4\n pop {r4-r7, pc}\n");
}

// Pends interrupt 7 with SP 16 bytes above the limit.
__attribute__((naked)) void pend_near_limit(void)
{
    __asm volatile(
        "ldr r0, =0xE000E200\n movs r1, #1\n lsls r1, #7\n str r1, [r0]\n dsb\n isb\n"
        "nop\n nop\n bx lr\n");
}

static void run_on_psp(void (*fn)(void), uint32_t psp)
{
    __asm volatile("msr psp, %0\n movs r0, #2\n msr control, r0\n isb" ::"r"(psp) : "r0", "memory");
    fn();
    __asm volatile("movs r0, #0\n msr control, r0\n isb" ::: "r0", "memory");
}

static void put(const char *s) { semihost_write0(s); }

static const uint32_t kPattern = 0xA5A5A5A5;

// Fills the words below `limit` in the area; counts those changed afterwards.
static uint32_t *g_below_lo, *g_below_hi;
static void fill_below(uint32_t *lo, uint32_t *hi)
{
    g_below_lo = lo;
    g_below_hi = hi;
    for (uint32_t *p = lo; p < hi; ++p) *p = kPattern;
}
static uint32_t changed_below(void)
{
    uint32_t n = 0;
    for (uint32_t *p = g_below_lo; p < g_below_hi; ++p) n += *p != kPattern;
    return n;
}

// The fault's frame lies where SP was at the faulting instruction, less 32.
static void report(const char *name, uint32_t limit)
{
    uint32_t below = changed_below();
    put(name);
    put(": faults ");
    semihost_write_hex(g_seen.faults);
    put(" cfsr ");
    semihost_write_hex(g_seen.cfsr);
    put(" frame at limit + ");
    semihost_write_hex(g_seen.sp - limit);
    put(" pushes ");
    semihost_write_hex(g_seen.pushes);
    put(" irq runs ");
    semihost_write_hex(g_seen.irq_runs);
    put(" words written below the limit ");
    semihost_write_hex(below);
    put("\n");
}

static void clear_seen(void)
{
    g_seen.faults = 0;
    g_seen.cfsr = 0;
    g_seen.sp = 0;
    g_seen.stacked_pc = 0;
    g_seen.irq_runs = 0;
    g_seen.pushes = 0;
    g_pushes = 0;
}

int main(void)
{
    SCB_SHCSR = SCB_SHCSR | SHCSR_USGFAULTENA;
    NVIC_ISER(0) = 1u << 7;

    // Process stack: 3 pushes fit above the limit, the 4th would cross it.
    {
        clear_seen();
        uint32_t limit = (uint32_t)&g_psp_area[32];
        uint32_t top = limit + 3 * 56 + 40;
        fill_below(&g_psp_area[0], &g_psp_area[32]);
        if (!setjmp(g_jmp)) {
            set_psplim(limit);
            run_on_psp(push_loop, top + 20);  // push_loop's own push of 5 words first
        }
        set_psplim(0);
        report("push loop on the process stack", limit);
    }
    // Main stack, the same loop.
    {
        clear_seen();
        uint32_t sp;
        __asm volatile("mov %0, sp" : "=r"(sp));
        static uint32_t limit;
        uint32_t msplim_before;
        __asm volatile("mrs %0, msplim" : "=r"(msplim_before));
        if (!setjmp(g_jmp)) {
            // Where push_loop's loop starts: the limit such that 3 pushes fit.
            __asm volatile("mov %0, sp" : "=r"(sp));
            limit = ((sp - 200) & ~7u);
            fill_below((uint32_t *)(limit - 256), (uint32_t *)limit);
            set_msplim(limit);
            push_loop();
        }
        set_msplim(msplim_before);
        report("push loop on the main stack", limit);
    }
    // An interrupt whose frame would cross the process stack limit.
    {
        clear_seen();
        uint32_t limit = (uint32_t)&g_psp_area[32];
        fill_below(&g_psp_area[0], &g_psp_area[32]);
        if (!setjmp(g_jmp)) {
            set_psplim(limit);
            run_on_psp(pend_near_limit, limit + 16);
        }
        set_psplim(0);
        __asm volatile("dsb\n isb" ::: "memory");
        report("interrupt frame below the process stack limit", limit);
    }
    put("stack_limit_test: done\n");
    semihost_exit(0);
    for (;;) {
    }
}
}
