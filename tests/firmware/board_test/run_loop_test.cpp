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

// IT blocks: the flags come in r0 (N Z C V in bits 31..28); each instruction
// of the block adds its own bit to the result, so the result shows which ran.
// Straight-line code: every instruction from the entry to BX LR executes,
// or is skipped by its condition, exactly once.
#define IT_BLOCK(name, mask, c1, c2, c3, c4)                                                      \
    __attribute__((naked)) uint32_t name(uint32_t flags)                                         \
    {                                                                                            \
        __asm volatile("movs r1, #0\n msr APSR_nzcvq, r0\n " mask "\n add" c1 " r1, #1\n"      \
                       "add" c2 " r1, #2\n add" c3 " r1, #4\n add" c4 " r1, #8\n mov r0, r1\n bx lr"); \
    }
IT_BLOCK(ittee_eq, "ittee eq", "eq", "eq", "ne", "ne")
IT_BLOCK(itete_cs, "itete cs", "cs", "cc", "cs", "cc")
IT_BLOCK(ittte_mi, "ittte mi", "mi", "mi", "mi", "pl")
IT_BLOCK(iteee_vs, "iteee vs", "vs", "vc", "vc", "vc")
IT_BLOCK(itttt_hi, "itttt hi", "hi", "hi", "hi", "hi")
IT_BLOCK(iteet_ge, "iteet ge", "ge", "lt", "lt", "ge")
// The same length without conditions.
__attribute__((naked)) uint32_t no_it_block(uint32_t flags)
{
    __asm volatile("movs r1, #0\n msr APSR_nzcvq, r0\n nop\n adds r1, #1\n adds r1, #2\n adds r1, #4\n"
                   "adds r1, #8\n mov r0, r1\n bx lr");
}

// A loop of 25 instructions per pass, 13 of them in IT blocks, some of which
// fail their condition on every pass.
__attribute__((naked)) uint32_t it_loop(uint32_t n)
{
    __asm volatile(
        "push {r4, lr}\n movs r1, #0\n movs r2, #0\n"
        "1: ands r3, r0, #1\n"
        "cmp r3, #0\n ite eq\n addeq r1, #1\n addne r2, #1\n"
        "cmp r3, #1\n itte eq\n addeq r1, #2\n addeq r2, #2\n addne r1, #3\n"
        "cmp r1, r2\n itett hi\n movhi r4, r1\n movls r4, r2\n addhi r1, #0\n addhi r2, #0\n"
        "tst r0, #2\n ittt ne\n addne r1, #5\n addne r2, #5\n addne r4, #1\n it eq\n addeq r4, #2\n"
        "subs r0, #1\n bne 1b\n"
        "eors r1, r2\n eor r0, r1, r4\n pop {r4, pc}");
}

// Stores into eflash that no controller operation follows (the controller
// ignores and flags each): plain, with writeback, and a store multiple.
__attribute__((naked)) void eflash_store_loop(uint32_t n)
{
    __asm volatile("mov r1, #0x40000\n 1: str r0, [r1]\n subs r0, #1\n bne 1b\n bx lr");
}

__attribute__((naked)) void eflash_writeback_store_loop(uint32_t n)
{
    __asm volatile("1: mov r1, #0x40000\n str r0, [r1], #4\n subs r0, #1\n bne 1b\n bx lr");
}

__attribute__((naked)) void eflash_store_multiple_loop(uint32_t n)
{
    __asm volatile("push {r4}\n 1: mov r1, #0x40000\n stm r1!, {r0, r2, r3, r4}\n subs r0, #1\n bne 1b\n"
                   "pop {r4}\n bx lr");
}

// n passes of a block of four loads and stores, one of which reads SysTick's
// current value (the core cycle it runs at) at the place the layout gives;
// the values read are folded into the result. SysTick stops with the core
// clock still selected (CTRL = 4).
#define SYSTICK_MIX(name, m1, m2, m3, m4)                                                             \
    __attribute__((naked)) uint32_t name(uint32_t n)                                                 \
    {                                                                                                \
        __asm volatile("push {r4-r6, lr}\n sub sp, #16\n mov r2, sp\n movs r5, #4\n movs r6, #0\n"     \
                       "movw r1, #0xE010\n movt r1, #0xE000\n mvn r3, #0xFF000000\n str r3, [r1, #4]\n" \
                       "str r3, [r1, #8]\n movs r3, #5\n str r3, [r1]\n"                              \
                       "1: " m1 "\n " m2 "\n " m3 "\n " m4 "\n"                                      \
                       "eors r6, r3\n add r6, r4\n subs r0, #1\n bne 1b\n"                           \
                       "movs r3, #4\n str r3, [r1]\n mov r0, r6\n add sp, #16\n pop {r4-r6, pc}");   \
    }
#define READ_CVR "ldr r3, [r1, #8]"
SYSTICK_MIX(systick_mix_first, READ_CVR, "str r6, [r2, #4]", "ldr r4, [r2, r5]", "strb r3, [r2, #8]")
SYSTICK_MIX(systick_mix_middle, "str r6, [r2, #4]", "ldr r4, [r2, r5]", READ_CVR, "strb r3, [r2, #8]")
SYSTICK_MIX(systick_mix_last, "str r6, [r2, #4]", "ldr r4, [r2, r5]", "strb r3, [r2, #8]", READ_CVR)

// Copies n words, reading each from src, which advances by src_step, and
// returns the xor of the words copied.
__attribute__((naked)) uint32_t copy_words(uint32_t n, const volatile uint32_t *src, uint32_t *dst,
                                           uint32_t src_step)
{
    __asm volatile("push {r4}\n movs r4, #0\n 1: ldr r12, [r1]\n add r1, r3\n str r12, [r2], #4\n"
                   "eor r4, r4, r12\n subs r0, #1\n bne 1b\n mov r0, r4\n pop {r4}\n bx lr");
}

static uint32_t g_copy_src[512], g_copy_dst[512];

// The same copy loop from SRAM or from SysTick's current value into SRAM;
// the result folds the copy's own result with what reached the destination.
uint32_t copy_words_from(uint32_t systick)
{
    uint32_t x;
    if (systick) {
        SysTick->LOAD = 0xFFFFFF;
        SysTick->VAL = 0;
        SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_ENABLE;
        x = copy_words(512, &SysTick->VAL, g_copy_dst, 0);
        SysTick->CTRL = SysTick_CTRL_CLKSOURCE;
    } else {
        for (uint32_t i = 0; i < 512; ++i) g_copy_src[i] = i * 0x9E3779B9u;
        x = copy_words(512, g_copy_src, g_copy_dst, 4);
    }
    for (uint32_t i = 0; i < 512; ++i) x = x * 31 + g_copy_dst[i];
    return x;
}

// n passes of a store to SRAM, a store to eflash (which the controller
// refuses) and loads of both words back; returns the sum of the loads.
__attribute__((naked)) uint32_t eflash_store_beside_sram(uint32_t n)
{
    __asm volatile("sub sp, #8\n mov r2, sp\n mov r3, #0x40000\n movs r1, #0\n"
                   "1: str r0, [r2]\n str r0, [r3]\n ldr r12, [r3]\n add r1, r12\n ldr r12, [r2]\n"
                   "add r1, r12\n subs r0, #1\n bne 1b\n mov r0, r1\n add sp, #8\n bx lr");
}

// n passes that each write `movs r0, #a; bx lr` into SRAM, call it, rewrite
// it as `movs r0, #b; bx lr` and call it again; returns the sum of the calls.
// The call goes through a fixed SRAM stub, `push {lr}; bl fn; pop {pc}`, so
// that the rewritten code is also entered by a direct branch.
volatile uint32_t g_sram_code[3];
// (The branch ends the block with the store before the barrier, so that
// the fast engine may make the store.)
#define CALL_SRAM_CODE "str r7, [r5, #8]\n b 2f\n 2: dsb\n isb\n orr r3, r5, #1\n blx r3\n add r4, r0\n"
__attribute__((naked)) uint32_t sram_code_rewritten(uint32_t n, uint32_t a, uint32_t b)
{
    __asm volatile("push {r4-r10, lr}\n movs r4, #0\n mov r8, r0\n mov r9, r1\n mov r10, r2\n"
                   "movw r5, #:lower16:g_sram_code\n movt r5, #:upper16:g_sram_code\n"
                   "movw r6, #0xB500\n movt r6, #0xF000\n str r6, [r5]\n"      // push {lr}; bl (to +8)
                   "movw r6, #0xF801\n movt r6, #0xBD00\n str r6, [r5, #4]\n"  // ...; pop {pc}
                   "movw r6, #0x2000\n movt r6, #0x4770\n"
                   "1: orr r7, r6, r9\n" CALL_SRAM_CODE "orr r7, r6, r10\n" CALL_SRAM_CODE
                   "subs r8, #1\n bne 1b\n mov r0, r4\n pop {r4-r10, pc}");
}

// A fault storm with the stack in eflash: every exception entry stacks its
// frame there, the handler's stores do not stick, and the fault repeats.
__attribute__((naked)) void eflash_stack_fault_storm(void)
{
    __asm volatile("mov r0, #0x40000\n mov sp, r0\n 1: udf #0\n b 1b");
}

// Stores onto its stack (which do not stick) and returns.
__attribute__((naked)) void HardFault_Handler(void)
{
    __asm volatile("push {r0, r1}\n add sp, #8\n bx lr");
}

}

// The suite calls these by symbol; keep them from the linker's section GC.
extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&rcc_rewrite_loop, (const void *)&divide_clock_and_spin, (const void *)&set_clock_divider,
    (const void *)&ittee_eq, (const void *)&itete_cs, (const void *)&ittte_mi, (const void *)&iteee_vs,
    (const void *)&itttt_hi, (const void *)&iteet_ge, (const void *)&no_it_block, (const void *)&it_loop,
    (const void *)&eflash_store_loop, (const void *)&eflash_writeback_store_loop,
    (const void *)&eflash_store_multiple_loop, (const void *)&eflash_stack_fault_storm,
    (const void *)&systick_mix_first, (const void *)&systick_mix_middle, (const void *)&systick_mix_last,
    (const void *)&copy_words_from, (const void *)&eflash_store_beside_sram, (const void *)&sram_code_rewritten,
};
