// SysTick taken at every slot of IT blocks of each shape (IT, ITT, ITE,
// ITTTE, ITETE, each with and without a conditional branch as its last
// instruction), with the condition both true and false: main() prints the
// stacked xPSR per slot and whether every interrupted call computed what an
// uninterrupted one does. The same source runs on QEMU's mps2-an505.
#include <stdint.h>

#include "../core_test/core_regs.h"

#include "it_blocks.inc"

// SysTick reload: an interrupt every few hundred instructions on either core
// (QEMU with -icount shift=0 counts its SysTick far slower per instruction).
#ifndef IT_TEST_SYSTICK_LOAD
#define IT_TEST_SYSTICK_LOAD 211
#endif

extern "C" {

// Each block function: r1 gathers one bit per slot that ran (0x40 after the
// block, 0x80 at a taken branch's target); the result is r1. The address
// tables list the IT instruction, each slot and the instruction after.
#define SHAPE(name) uint32_t name(uint32_t); extern const uint32_t name##_at[];
SHAPE(it_it) SHAPE(it_it_b) SHAPE(it_itt) SHAPE(it_itt_b) SHAPE(it_ite) SHAPE(it_ite_b)
SHAPE(it_ittte) SHAPE(it_ittte_b) SHAPE(it_itete) SHAPE(it_itete_b)
#undef SHAPE

struct Shape {
    const char *name;
    uint32_t (*fn)(uint32_t);
    const uint32_t *at;
    uint32_t slots;
};
static const Shape kShapes[] = {
    {"it eq", it_it, it_it_at, 1},           {"it eq, branch", it_it_b, it_it_b_at, 1},
    {"itt eq", it_itt, it_itt_at, 2},        {"itt eq, branch", it_itt_b, it_itt_b_at, 2},
    {"ite eq", it_ite, it_ite_at, 2},        {"ite eq, branch", it_ite_b, it_ite_b_at, 2},
    {"ittte ne", it_ittte, it_ittte_at, 4},  {"ittte ne, branch", it_ittte_b, it_ittte_b_at, 4},
    {"itete eq", it_itete, it_itete_at, 4},  {"itete eq, branch", it_itete_b, it_itete_b_at, 4},
};
constexpr uint32_t kMaxPoints = 4 + 2;  // the IT instruction, the slots, the one after

// What the handler saw while the current shape ran.
static const Shape *volatile g_shape;
volatile uint32_t g_stacked[kMaxPoints];  // xPSR but IPSR and the alignment bit; 0: not hit
volatile uint32_t g_differs[kMaxPoints];  // hits whose xPSR differed from the first one's
volatile uint32_t g_ticks;

void systick_record(const uint32_t *frame)
{
    g_ticks = g_ticks + 1;
    const Shape *s = g_shape;
    if (!s) return;
    uint32_t pc = frame[6], xpsr = frame[7] & ~0x3FFu;
    for (uint32_t k = 0; k < s->slots + 2; ++k) {
        if (pc != (s->at[k] & ~1u)) continue;
        if (!g_stacked[k]) g_stacked[k] = xpsr;
        else if (g_stacked[k] != xpsr) g_differs[k] = g_differs[k] + 1;
    }
}

__attribute__((naked)) void SysTick_Handler(void)
{
    __asm volatile(
        "tst lr, #4\n ite eq\n mrseq r0, msp\n mrsne r0, psp\n"
        "push {r4, lr}\n bl systick_record\n pop {r4, pc}\n");
}

// 2 * n + 3 instructions or so, n < 64: moves the interrupt across the block.
__attribute__((noinline)) static void delay(uint32_t n)
{
    __asm volatile(
        "1: subs %0, #1\n bpl 1b\n tst %0, #1\n it ne\n nopne\n" : "+r"(n) : : "cc");
}

static void put(const char *s) { semihost_write0(s); }


static bool all_hit(uint32_t points)
{
    for (uint32_t k = 0; k + 1 < points; ++k)
        if (!g_stacked[k]) return false;
    return true;
}

// One line per shape and condition: the result, how many interrupted calls
// got another one, and the stacked xPSR at each point ("-": never hit).
static uint32_t run_case(const Shape &s, uint32_t cond)
{
    uint32_t points = s.slots + 2;
    uint32_t expected = s.fn(cond);
    for (uint32_t k = 0; k < kMaxPoints; ++k) {
        g_stacked[k] = 0;
        g_differs[k] = 0;
    }
    uint32_t wrong = 0, calls = 0;
    g_shape = &s;
    SYST_RVR = IT_TEST_SYSTICK_LOAD;
    SYST_CVR = 0;
    SYST_CSR = 7;  // processor clock, interrupt, enable
    for (; calls < 60000 && !(calls >= 2000 && all_hit(points)); ++calls) {
        delay(calls % 61);
        if (s.fn(cond) != expected) ++wrong;
    }
    SYST_CSR = 0;
    g_shape = nullptr;
    put(s.name);
    put(cond ? " (r0 1): result " : " (r0 0): result ");
    semihost_write_hex(expected);
    put(wrong ? " WRONG in some calls" : " in every call");
    uint32_t bad = wrong;
    for (uint32_t k = 0; k < points; ++k) {
        put(k == 0 ? "; it " : k == points - 1 ? "; after " : "; slot ");
        if (g_stacked[k]) semihost_write_hex(g_stacked[k]);
        else put("-");
        if (g_differs[k]) put(" (varied)");
        // (After a taken branch the instruction after the block does not run.)
        bad += (!g_stacked[k] && k < points - 1) + g_differs[k];
    }
    put("\n");
    return bad;
}

int main(void)
{
    uint32_t bad = 0;
    for (const Shape &s : kShapes)
        for (uint32_t cond = 0; cond < 2; ++cond) bad += run_case(s, cond);
    put(bad ? "it_test: FAILED\n" : "it_test: all checks passed\n");
    semihost_exit(bad ? 1 : 0);
    for (;;) {
    }
}
}
