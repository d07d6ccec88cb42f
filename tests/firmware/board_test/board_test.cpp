// Functions the board's test suite calls on the virtual board.
#include <stdint.h>

#include "hal_reg.h"
#include "trelvan.h"

extern "C" {

volatile uint32_t g_ticks;
volatile uint32_t g_order[8];
volatile uint32_t g_order_len;
volatile uint32_t g_faults;
volatile uint32_t g_fault_frame_pc;

static void semihost_exit(uint32_t status)
{
    uint32_t block[2] = {0x20026, status};
    register uint32_t r0 __asm("r0") = 0x20;
    register uint32_t r1 __asm("r1") = (uint32_t)block;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

static void console_puts(const char *s)
{
    while (*s) {
        while (!(UART2->FR & (1u << 7))) {
        }
        UART2->DR = (uint8_t)*s++;
    }
}

int main(void)
{
    hal_set_bits(&RCC->APB1ENR, RCC_APB1ENR_UART2);
    UART2->CR1 = (1u << 0) | (1u << 3);
    console_puts("board test image: console up\r\n");
    semihost_exit(0);
    for (;;) {
    }
}

// ---- NVIC operations of the core layer ----
void nvic_enable(uint32_t irq) { __NVIC_EnableIRQ((IRQn_Type)irq); }
void nvic_disable(uint32_t irq) { __NVIC_DisableIRQ((IRQn_Type)irq); }
void nvic_clear_pending(uint32_t irq) { __NVIC_ClearPendingIRQ((IRQn_Type)irq); }
void nvic_set_priority(uint32_t irq, uint32_t prio) { __NVIC_SetPriority((IRQn_Type)irq, prio); }

void ahb_set(uint32_t mask) { hal_set_bits(&RCC->AHBENR, mask); }
void ahb_clear(uint32_t mask) { hal_clear_bits(&RCC->AHBENR, mask); }

// ---- SysTick preempting thread code ----
// Interrupts every `load` + 1 core cycles from now.
static void start_systick(uint32_t load)
{
    SysTick->LOAD = load;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
}

volatile uint32_t g_clobber_fp;

void SysTick_Handler(void)
{
    g_ticks = g_ticks + 1;
    if (g_clobber_fp) {
        // Caller-saved FP registers are the handler's to use; the core keeps
        // the interrupted code's values in the exception frame.
        __asm volatile("vmov.f32 s0, #-1.0\n vmov.f32 s1, #-1.0\n vmov.f32 s7, #-1.0\n vmov.f32 s15, #-1.0\n"
                       "vmsr fpscr, %0" ::"r"(0x0u) : "s0", "s1", "s7", "s15");
    }
}

// Spins with known values in r4-r11 until `ticks` SysTick interrupts have
// been served; returns 1 when every register survived.
uint32_t systick_preempt(uint32_t ticks)
{
    g_ticks = 0;
    start_systick(99);
    uint32_t ok;
    __asm volatile(
        "push {r4-r11}\n"
        "ldr r4, =0x44444444\n ldr r5, =0x55555555\n ldr r6, =0x66666666\n ldr r7, =0x77777777\n"
        "ldr r8, =0x88888888\n ldr r9, =0x99999999\n ldr r10, =0xAAAAAAAA\n ldr r11, =0xBBBBBBBB\n"
        "1: ldr r0, [%[ticks]]\n cmp r0, %[n]\n blo 1b\n"
        "movs %[ok], #1\n"
        "ldr r0, =0x44444444\n cmp r4, r0\n it ne\n movne %[ok], #0\n"
        "ldr r0, =0x55555555\n cmp r5, r0\n it ne\n movne %[ok], #0\n"
        "ldr r0, =0x66666666\n cmp r6, r0\n it ne\n movne %[ok], #0\n"
        "ldr r0, =0x77777777\n cmp r7, r0\n it ne\n movne %[ok], #0\n"
        "ldr r0, =0x88888888\n cmp r8, r0\n it ne\n movne %[ok], #0\n"
        "ldr r0, =0x99999999\n cmp r9, r0\n it ne\n movne %[ok], #0\n"
        "ldr r0, =0xAAAAAAAA\n cmp r10, r0\n it ne\n movne %[ok], #0\n"
        "ldr r0, =0xBBBBBBBB\n cmp r11, r0\n it ne\n movne %[ok], #0\n"
        "pop {r4-r11}\n"
        : [ok] "=&r"(ok)
        : [ticks] "r"(&g_ticks), [n] "r"(ticks)
        : "r0", "cc", "memory");
    SysTick->CTRL = 0;
    return ok;
}

// Caller-saved registers across an interrupt: r0-r3, r12 and the flags.
uint32_t systick_preempt_scratch(void)
{
    g_ticks = 0;
    start_systick(9);
    uint32_t bad = 0;
    for (int i = 0; i < 200; ++i) {
        uint32_t a = 0x1234 + i, b = 0x5678 * i, c = a ^ b, d = a + b;
        __asm volatile("nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
        if (c != (a ^ b) || d != a + b) ++bad;
    }
    SysTick->CTRL = 0;
    return bad == 0 && g_ticks > 10;
}

// Floating-point registers live across interrupts whose handler uses the FPU.
uint32_t fp_context_preempt(uint32_t ticks)
{
    g_ticks = 0;
    g_clobber_fp = 1;
    start_systick(29);
    uint32_t ok;
    __asm volatile(
        "vmov.f32 s0, #2.0\n vmov.f32 s1, #3.0\n vmov.f32 s7, #5.0\n vmov.f32 s15, #7.0\n"
        "vmsr fpscr, %[fpscr]\n"
        "1: ldr r0, [%[t]]\n cmp r0, %[n]\n blo 1b\n"
        "movs %[ok], #1\n"
        "vmov.f32 s16, #2.0\n vcmp.f32 s0, s16\n vmrs APSR_nzcv, fpscr\n it ne\n movne %[ok], #0\n"
        "vmov.f32 s16, #3.0\n vcmp.f32 s1, s16\n vmrs APSR_nzcv, fpscr\n it ne\n movne %[ok], #0\n"
        "vmov.f32 s16, #5.0\n vcmp.f32 s7, s16\n vmrs APSR_nzcv, fpscr\n it ne\n movne %[ok], #0\n"
        "vmov.f32 s16, #7.0\n vcmp.f32 s15, s16\n vmrs APSR_nzcv, fpscr\n it ne\n movne %[ok], #0\n"
        "vmrs r0, fpscr\n and r0, r0, #0x00C00000\n cmp r0, #0x00C00000\n it ne\n movne %[ok], #0\n"
        : [ok] "=&r"(ok)
        : [t] "r"(&g_ticks), [n] "r"(ticks), [fpscr] "r"(0x00C00000u)
        : "r0", "s0", "s1", "s7", "s15", "s16", "cc", "memory");
    SysTick->CTRL = 0;
    g_clobber_fp = 0;
    return ok;
}

// The same from unprivileged thread code, which an SVC makes privileged again.
volatile uint32_t g_svc_calls;

void SVC_Handler(void)
{
    g_svc_calls = g_svc_calls + 1;
    uint32_t control;
    __asm volatile("mrs %0, control" : "=r"(control));
    __asm volatile("msr control, %0\n isb" ::"r"(control & ~1u) : "memory");  // nPRIV off
}

uint32_t fp_context_unprivileged(uint32_t ticks)
{
    g_svc_calls = 0;
    uint32_t control;
    __asm volatile("mrs %0, control" : "=r"(control));
    __asm volatile("msr control, %0\n isb" ::"r"(control | 1u) : "memory");  // nPRIV on
    uint32_t ok = fp_context_preempt(ticks);
    __asm volatile("svc #1" ::: "memory");
    __asm volatile("mrs %0, control" : "=r"(control));
    return ok && g_svc_calls == 1 && (control & 1u) == 0;
}

// ---- priorities: the handler of the lower priority is preempted ----
void EXTI0_IRQHandler(void)
{
    g_order[g_order_len] = 0x10;
    g_order_len = g_order_len + 1;
    NVIC->ISPR[0] = 1u << EXTI1_IRQn;  // more urgent: taken at once
    g_order[g_order_len] = 0x11;
    g_order_len = g_order_len + 1;
}

void EXTI1_IRQHandler(void)
{
    g_order[g_order_len] = 0x20;
    g_order_len = g_order_len + 1;
}

void EXTI2_IRQHandler(void)
{
    g_order[g_order_len] = 0x30;
    g_order_len = g_order_len + 1;
    NVIC->ISPR[0] = 1u << EXTI3_IRQn;  // less urgent: waits for this handler's end
    g_order[g_order_len] = 0x31;
    g_order_len = g_order_len + 1;
}

void EXTI3_IRQHandler(void)
{
    g_order[g_order_len] = 0x40;
    g_order_len = g_order_len + 1;
}

uint32_t priority_order(uint32_t first_irq)
{
    g_order_len = 0;
    __NVIC_SetPriority(EXTI0_IRQn, 3);
    __NVIC_SetPriority(EXTI1_IRQn, 1);
    __NVIC_SetPriority(EXTI2_IRQn, 1);
    __NVIC_SetPriority(EXTI3_IRQn, 3);
    for (uint32_t irq = EXTI0_IRQn; irq <= EXTI3_IRQn; ++irq) __NVIC_EnableIRQ((IRQn_Type)irq);
    NVIC->ISPR[0] = 1u << first_irq;
    __DSB();
    __ISB();
    return g_order_len;
}

// ---- faults ----
void HardFault_Handler(void) __attribute__((naked));
void HardFault_Handler(void)
{
    // Skip the faulting instruction (16 or 32 bits) and return to the caller.
    __asm volatile(
        "ldr r0, =g_faults\n ldr r1, [r0]\n adds r1, #1\n str r1, [r0]\n"
        "ldr r1, [sp, #24]\n ldr r0, =g_fault_frame_pc\n str r1, [r0]\n"
        "ldrh r0, [r1]\n adds r1, #2\n cmp r0, #0xE800\n it hs\n addhs r1, #2\n str r1, [sp, #24]\n"
        "bx lr\n");
}

uint32_t undefined_instruction(void)
{
    g_faults = 0;
    __asm volatile("udf #7");
    return g_faults;
}

// Loads and stores whose span runs past the end of SRAM: n passes, each of
// which faults and is skipped by the handler. Before each pass the last two
// words of SRAM and r4-r7 get known values; the result folds what the
// instruction left in them and in r1 (its base) with the fault count. The
// harness calls with SP at the end of SRAM, so those two words are free; the
// frame moves below them first, far enough for an exception frame with FP
// state taken with SP at 0x2000FFF8. The access ends its block (the loads
// after it would leave it to the exact engine when it writes its base back).
#define SPAN_FAULT(name, offset, insn)                                                                \
    __attribute__((naked)) uint32_t name(uint32_t n)                                                 \
    {                                                                                                \
        __asm volatile("sub sp, #256\n push {r4-r7, lr}\n"                                           \
                       "movw r2, #:lower16:g_faults\n movt r2, #:upper16:g_faults\n movs r3, #0\n"   \
                       "str r3, [r2]\n"                                                              \
                       "1: movw r2, #0xFFF8\n movt r2, #0x2000\n str r0, [r2]\n str r3, [r2, #4]\n"  \
                       "adds r4, r0, #1\n adds r5, r0, #2\n adds r6, r0, #3\n adds r7, r0, #4\n"     \
                       "adds r1, r2, #" #offset "\n" insn "\n b 2f\n 2:\n"                         \
                       "eors r3, r4\n add r3, r5\n eors r3, r6\n add r3, r7\n eors r3, r1\n"       \
                       "ldr r4, [r2]\n add r3, r4\n ldr r4, [r2, #4]\n eors r3, r4\n"              \
                       "subs r0, #1\n bne 1b\n"                                                      \
                       "movw r2, #:lower16:g_faults\n movt r2, #:upper16:g_faults\n ldr r0, [r2]\n" \
                       "eor r0, r3, r0, lsl #24\n pop.w {r4-r7, lr}\n add sp, #256\n bx lr");      \
    }
SPAN_FAULT(span_fault_stm, 0, "stm r1!, {r4-r7}")
SPAN_FAULT(span_fault_ldm, 0, "ldm r1!, {r4-r7}")
SPAN_FAULT(span_fault_pop, 0, "mov r12, sp\n mov sp, r1\n pop {r4-r7}\n mov sp, r12")
SPAN_FAULT(span_fault_strd, 4, "strd r4, r5, [r1]")
SPAN_FAULT(span_fault_ldrd, 4, "ldrd r4, r5, [r1]")

// ---- an MMIO access inside an IT block ----
// Returns the conditional result in the low half and a counter that the
// instructions after the block must always advance in the high half.
uint32_t it_block_mmio(uint32_t sel)
{
    uint32_t a, b = 0;
    __asm volatile(
        "cmp %[s], #0\n"
        "ite eq\n"
        "ldreq %[a], [%[fr]]\n"
        "movne %[a], #7\n"
        "adds %[b], #1\n"
        "adds %[b], #1\n"
        : [a] "=&r"(a), [b] "+r"(b)
        : [s] "r"(sel), [fr] "r"(&UART2->FR)
        : "cc", "memory");
    return (a & 0xFFFF) | (b << 16);
}

// ---- benchmark loops ----
uint32_t bench_register_loop(uint32_t n)
{
    uint32_t a = 1, b = 2, c = 3;
    __asm volatile(
        "1:\n"
        "adds %[a], %[a], %[b]\n eors %[b], %[b], %[c]\n add %[c], %[c], %[a], lsl #1\n"
        "adds %[a], %[a], %[b]\n eors %[b], %[b], %[c]\n add %[c], %[c], %[a], lsl #1\n"
        "subs %[n], #1\n bne 1b\n"
        : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [n] "+r"(n)
        :
        : "cc");
    return a ^ b ^ c;
}

static uint32_t g_bench_buf[64];

uint32_t bench_memory_loop(uint32_t n)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t k = i & 63;
        sum += g_bench_buf[k];
        g_bench_buf[(k + 1) & 63] = sum;
    }
    return sum;
}

uint32_t bench_poll_loop(uint32_t n)
{
    uint32_t seen = 0;
    for (uint32_t i = 0; i < n; ++i) seen += (UART2->FR >> 7) & 1u;
    return seen;
}

// Sleeps `ms` milliseconds on a 1 ms SysTick at the reset clock, with WFI.
uint32_t bench_wfi_delay(uint32_t ms)
{
    g_ticks = 0;
    start_systick(64000 - 1);
    while (g_ticks < ms) __WFI();
    SysTick->CTRL = 0;
    return g_ticks;
}
}

// The suite calls these by symbol; keep them from the linker's section GC.
extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&nvic_enable, (const void *)&nvic_disable, (const void *)&nvic_clear_pending,
    (const void *)&nvic_set_priority, (const void *)&ahb_set, (const void *)&ahb_clear,
    (const void *)&systick_preempt, (const void *)&systick_preempt_scratch, (const void *)&fp_context_preempt, (const void *)&fp_context_unprivileged, (const void *)&priority_order,
    (const void *)&undefined_instruction, (const void *)&span_fault_stm, (const void *)&span_fault_ldm,
    (const void *)&span_fault_pop, (const void *)&span_fault_strd, (const void *)&span_fault_ldrd,
    (const void *)&it_block_mmio, (const void *)&bench_register_loop,
    (const void *)&bench_memory_loop, (const void *)&bench_poll_loop, (const void *)&bench_wfi_delay,
};
