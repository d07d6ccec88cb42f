// A small preemptive scheduler, as an RTOS does it: three threads on the
// process stack, switched round-robin by PendSV, which SysTick pends; each
// thread keeps floating-point values live across the switches; BASEPRI
// critical sections; an SVC starts the first thread.
//
// Each thread runs six rounds. A round starts when the thread is switched
// in: some FP work, then in a critical section one letter appended to the
// shared log and the shared counter incremented, then a wait, with FP
// registers holding the thread's own values, until the scheduler has
// switched away and back. One critical section waits for the SysTick to
// pend and checks it stayed out until BASEPRI was lowered. Every result the
// threads see is independent of how long a time slice is, so the same
// source gives the same report wherever it runs. The last thread to finish
// prints the report (semihosting) and exits with 0 when every check held.
#include <stdint.h>

#include "core_regs.h"

extern "C" {

constexpr uint32_t kThreads = 3, kRounds = 6, kStackWords = 256;
constexpr uint32_t kSysTickReload = 50000 - 1;
constexpr uint32_t kCriticalPrio = 0x80;  // masks SysTick (0xC0) and PendSV (0xE0)
constexpr uint32_t kIcsrPendStSet = 1u << 26;

struct Thread {
    uint32_t sp;  // saved process stack pointer while switched out
    uint32_t stack[kStackWords] __attribute__((aligned(8)));
    uint32_t acc_bits;  // the FP result, as its bits
    uint32_t fp_ok;     // waits after which its FP registers were intact
    uint32_t on_psp;    // rounds that found SPSEL set and SP inside the stack
};

Thread g_thread[kThreads];
volatile uint32_t g_current;
volatile uint32_t g_switches;
volatile uint32_t g_ticks;
volatile uint32_t g_done;
volatile char g_log[kThreads * kRounds + 1];
volatile uint32_t g_log_len;
volatile uint32_t g_counter;
volatile uint32_t g_masked_ticks_before, g_masked_ticks_after, g_masked_pending;

namespace {

void put(const char *s) { semihost_write0(s); }

// Spins until the scheduler has switched since `seen`, with s0, s16, s31
// and FPSCR holding this thread's values; 1 when they all came back.
uint32_t wait_for_switch(uint32_t seen, uint32_t id)
{
    uint32_t a = 0x3F800000u + (id << 20), b = 0x40400000u + (id << 16), fpscr = id << 22;  // RMode per thread
    uint32_t bad;
    __asm volatile(
        "vmrs r3, fpscr\n push {r3}\n"
        "vmov s0, %[a]\n vmov s16, %[b]\n vmov s31, %[a]\n vmsr fpscr, %[f]\n"
        "1: ldr r3, [%[sw]]\n cmp r3, %[seen]\n beq 1b\n"
        "vmov r3, s0\n eor %[bad], r3, %[a]\n"
        "vmov r3, s16\n eor r3, r3, %[b]\n orr %[bad], %[bad], r3\n"
        "vmov r3, s31\n eor r3, r3, %[a]\n orr %[bad], %[bad], r3\n"
        "vmrs r3, fpscr\n eor r3, r3, %[f]\n bic r3, r3, #0xF0000000\n orr %[bad], %[bad], r3\n"
        "pop {r3}\n vmsr fpscr, r3\n"
        : [bad] "=&r"(bad)
        : [a] "r"(a), [b] "r"(b), [f] "r"(fpscr), [sw] "r"(&g_switches), [seen] "r"(seen)
        : "r3", "s0", "s16", "s31", "cc", "memory");
    return bad == 0;
}

void report(void)
{
    SYST_CSR = 4;  // stopped (core clock still selected)
    bool ok = g_log_len == kThreads * kRounds && g_counter == kThreads * kRounds;
    put("scheduler: interleaving ");
    put((const char *)g_log);
    put("\nscheduler: counter ");
    semihost_write_dec(g_counter);
    put("\n");
    for (uint32_t i = 0; i < kThreads; ++i) {
        const Thread &t = g_thread[i];
        char name[2] = {char('A' + i), 0};
        put("scheduler: thread ");
        put(name);
        put(" result ");
        semihost_write_hex(t.acc_bits);
        put(", FP registers intact after ");
        semihost_write_dec(t.fp_ok);
        put(" of ");
        semihost_write_dec(kRounds);
        put(" waits, on its process stack in ");
        semihost_write_dec(t.on_psp);
        put(" of ");
        semihost_write_dec(kRounds);
        put(" rounds\n");
        ok = ok && t.fp_ok == kRounds && t.on_psp == kRounds;
    }
    bool deferred = g_masked_pending && g_masked_ticks_after == g_masked_ticks_before;
    put(deferred ? "scheduler: a SysTick pended inside a critical section waited for its end\n"
                 : "scheduler: a SysTick pended inside a critical section was taken inside it\n");
    ok = ok && deferred;
    put(ok ? "scheduler: all checks passed\n" : "scheduler: CHECKS FAILED\n");
    semihost_exit(ok ? 0 : 1);
}

void thread_main(uint32_t id)
{
    Thread &me = g_thread[id];
    float acc = 1.0f;
    for (uint32_t round = 0; round < kRounds; ++round) {
        uint32_t seen = g_switches;
        acc = acc * 1.25f + float(id + 1);
        uint32_t sp;
        __asm volatile("mov %0, sp" : "=r"(sp));
        if ((get_control() & 2) && sp > (uint32_t)me.stack && sp <= (uint32_t)&me.stack[kStackWords]) ++me.on_psp;

        set_basepri(kCriticalPrio);
        g_log[g_log_len] = char('A' + id);
        g_log_len = g_log_len + 1;
        g_counter = g_counter + 1;
        if (id == 2 && round == 1) {
            g_masked_ticks_before = g_ticks;
            while (!(SCB_ICSR & kIcsrPendStSet)) {
            }
            g_masked_pending = 1;
            g_masked_ticks_after = g_ticks;
        }
        set_basepri(0);

        me.fp_ok += wait_for_switch(seen, id);
    }
    union {
        float f;
        uint32_t u;
    } bits = {acc};
    me.acc_bits = bits.u;
    set_basepri(kCriticalPrio);
    uint32_t done = g_done + 1;
    g_done = done;
    set_basepri(0);
    if (done == kThreads) report();
    for (;;) {
        wait_for_switch(g_switches, id);
    }
}

void thread_exit(void)
{
    for (;;) {
    }
}

}  // namespace

// Saves the outgoing thread's stack pointer, picks the next thread round-robin.
uint32_t switch_context(uint32_t sp)
{
    g_thread[g_current].sp = sp;
    g_current = (g_current + 1) % kThreads;
    g_switches = g_switches + 1;
    return g_thread[g_current].sp;
}

// r4-r11 and EXC_RETURN (and s16-s31 when the frame has FP context) go on
// the thread's stack below the frame the core pushed.
__attribute__((naked)) void PendSV_Handler(void)
{
    __asm volatile(
        "mrs r0, psp\n"
        "tst lr, #0x10\n it eq\n vstmdbeq r0!, {s16-s31}\n"
        "stmdb r0!, {r4-r11, lr}\n"
        "bl switch_context\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "tst lr, #0x10\n it eq\n vldmiaeq r0!, {s16-s31}\n"
        "msr psp, r0\n"
        "bx lr\n");
}

void SysTick_Handler(void)
{
    g_ticks = g_ticks + 1;
    SCB_ICSR = ICSR_PENDSVSET;
}

void start_systick(void)
{
    SYST_RVR = kSysTickReload;
    SYST_CVR = 0;
    SYST_CSR = 7;  // core clock, interrupt, enable
}

// Starts the time slices and thread 0, whose stack holds what PendSV would
// have saved.
__attribute__((naked)) void SVC_Handler(void)
{
    __asm volatile(
        "push {r4, lr}\n bl start_systick\n pop {r4, lr}\n"
        "ldr r1, =g_thread\n ldr r0, [r1]\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "msr psp, r0\n isb\n"
        "bx lr\n"
        ".ltorg\n");
}

int main(void)
{
    core_enable_fpu();
    for (uint32_t i = 0; i < kThreads; ++i) {
        Thread &t = g_thread[i];
        uint32_t *sp = &t.stack[kStackWords];
        *--sp = 1u << 24;                      // xPSR: Thumb
        *--sp = (uint32_t)&thread_main;        // PC
        *--sp = (uint32_t)&thread_exit;        // LR
        for (int r = 0; r < 4; ++r) *--sp = 0;  // r12, r3, r2, r1
        *--sp = i;                             // r0: the thread's number
        *--sp = 0xFFFFFFFD;                    // EXC_RETURN: thread, process stack, no FP
        for (int r = 0; r < 8; ++r) *--sp = 0;  // r11-r4
        t.sp = (uint32_t)sp;
    }
    SCB_SHPR(14) = 0xE0;  // PendSV: lowest
    SCB_SHPR(15) = 0xC0;  // SysTick
    SCB_SHPR(11) = 0x00;  // SVCall
    __asm volatile("svc #0" ::: "memory");
    for (;;) {
    }
}
}
