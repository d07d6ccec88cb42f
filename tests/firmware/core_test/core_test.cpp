// Core behaviour the board's suite checks, call by call, and main() prints
// as a report (the same source runs on QEMU's mps2-an505 for a side-by-side):
// interrupt latency after each unmasking instruction, BASEPRI boundaries,
// tail-chaining and preemption order, every EXC_RETURN frame kind, and the
// configurable faults with their status bits.
//
// Interrupts 7 and 8 serve the tests (EXTI0 and EXTI1 on the board, unused
// lines elsewhere); nothing but these functions pends them.
#include <stdint.h>

#include "core_regs.h"

extern "C" {

// ---- interrupt 7: where the interrupted code was ------------------------
// Thread code counts in r0 after the instruction under test; the handler
// keeps the count of the interrupted code (the stacked r0).
volatile uint32_t g_latency;
volatile uint32_t g_hits;
volatile uint32_t g_order[8];
volatile uint32_t g_order_len;
volatile uint32_t g_pend_from_7;  // interrupts handler 7 pends, as an ISPR word

static void order(uint32_t id)
{
    g_order[g_order_len & 7] = id;
    g_order_len = g_order_len + 1;
}

void irq7_record(const uint32_t *frame)
{
    g_latency = frame[0];
    g_hits = g_hits + 1;
    order(7);
    if (g_pend_from_7) {
        NVIC_ISPR(0) = g_pend_from_7;
        __asm volatile("dsb\n isb" ::: "memory");
    }
    order(0x17);
}

__attribute__((naked)) void EXTI0_IRQHandler(void)
{
    __asm volatile(
        "tst lr, #4\n ite eq\n mrseq r0, msp\n mrsne r0, psp\n"
        "push {r4, lr}\n bl irq7_record\n pop {r4, pc}\n");
}

// ---- interrupt 8: the frame it was entered with ---------------------------
struct FrameRecord {
    uint32_t exc_return, frame, msp, psp, control, stacked_ok, fpccr, fpcar;
};
volatile FrameRecord g_frame;

static const uint32_t kK0 = 0x10101010, kK1 = 0x21212121, kK2 = 0x32323232, kK3 = 0x43434343,
                      kK12 = 0xC0C0C0C0;
static const uint32_t kS0 = 0x3FC00000, kS15 = 0xC0400000, kFpscr = 0x00C00000;  // 1.5, -3.0, RMode 3

// msp and psp as the handler found them.
void irq8_record(const uint32_t *frame, uint32_t exc_return, uint32_t msp, uint32_t psp)
{
    order(8);
    g_frame.exc_return = exc_return;
    g_frame.frame = (uint32_t)frame;
    g_frame.msp = msp;
    g_frame.psp = psp;
    g_frame.control = get_control();
    g_frame.fpccr = FPU_FPCCR;
    g_frame.fpcar = CORE_REG(0xE000EF38);
    if (!(exc_return & (1u << 4))) {
        // An FP instruction: with lazy preservation this is when the FP
        // part of the frame gets written.
        uint32_t fpscr;
        __asm volatile("vmrs %0, fpscr" : "=r"(fpscr));
        (void)fpscr;
    }
    bool ok = frame[0] == kK0 && frame[1] == kK1 && frame[2] == kK2 && frame[3] == kK3 && frame[4] == kK12;
    if (!(exc_return & (1u << 4))) ok = ok && frame[8] == kS0 && frame[8 + 15] == kS15 && frame[24] == kFpscr;
    g_frame.stacked_ok = ok;
}

__attribute__((naked)) void EXTI1_IRQHandler(void)
{
    __asm volatile(
        "tst lr, #4\n ite eq\n mrseq r0, msp\n mrsne r0, psp\n mov r1, lr\n mrs r2, msp\n mrs r3, psp\n"
        "push {r4, lr}\n bl irq8_record\n pop {r4, pc}\n");
}

// Loads known values into r0-r3, r12 (and s0, s15, FPSCR when fp, which
// makes the FP context active; without, CONTROL.FPCA is cleared), pends
// interrupt 8, and returns 0 when every register came back intact.
__attribute__((naked)) uint32_t probe(uint32_t /* fp */)
{
    __asm volatile(
        "push {r4-r6, lr}\n"
        "mov r6, r0\n"
        "cbz r6, 1f\n"
        "vmov.f32 s0, #1.5\n vmov.f32 s15, #-3.0\n ldr r4, =0x00C00000\n vmsr fpscr, r4\n b 2f\n"
        "1: mrs r4, control\n bic r4, r4, #4\n msr control, r4\n isb\n"
        "2: ldr r0, =0x10101010\n ldr r1, =0x21212121\n ldr r2, =0x32323232\n ldr r3, =0x43434343\n"
        "ldr r12, =0xC0C0C0C0\n"
        "ldr r4, =0xE000E200\n mov r5, #0x100\n str r5, [r4]\n dsb\n isb\n"
        "ldr r4, =0x10101010\n eors r0, r4\n ldr r4, =0x21212121\n eors r1, r4\n orrs r0, r1\n"
        "ldr r4, =0x32323232\n eors r2, r4\n orrs r0, r2\n ldr r4, =0x43434343\n eors r3, r4\n orrs r0, r3\n"
        "ldr r4, =0xC0C0C0C0\n eor r12, r12, r4\n orr r0, r0, r12\n"
        "cbz r6, 3f\n"
        "vmov r4, s0\n ldr r5, =0x3FC00000\n eors r4, r5\n orrs r0, r4\n"
        "vmov r4, s15\n ldr r5, =0xC0400000\n eors r4, r5\n orrs r0, r4\n"
        "vmrs r4, fpscr\n ldr r5, =0x00C00000\n eors r4, r5\n orrs r0, r4\n"
        "3: pop {r4-r6, pc}\n"
        ".ltorg\n");
}

// probe() with thread mode on the process stack at psp_top.
__attribute__((naked)) uint32_t probe_on_psp(uint32_t /* fp */, uint32_t /* psp_top */)
{
    __asm volatile(
        "mrs r2, control\n orr r3, r2, #2\n msr psp, r1\n msr control, r3\n isb\n"
        "push {r2, lr}\n bl probe\n pop {r2, lr}\n"
        "bic r2, r2, #2\n msr control, r2\n isb\n bx lr\n");
}

// ---- SVC: #0 pends interrupt 7, #1 runs probe() in handler mode, #2
// makes the thread privileged again with BASEPRI 0 -------------------------
void svc_dispatch(uint32_t *frame)
{
    uint8_t imm = ((const uint8_t *)frame[6])[-2];
    if (imm == 0) NVIC_ISPR(0) = 1u << 7;
    if (imm == 1) frame[0] = probe(frame[0]);
    if (imm == 2) {
        __asm volatile("msr control, %0\n isb" ::"r"(get_control() & ~1u) : "memory");
        set_basepri(0);
    }
}

__attribute__((naked)) void SVC_Handler(void)
{
    __asm volatile(
        "tst lr, #4\n ite eq\n mrseq r0, msp\n mrsne r0, psp\n"
        "push {r4, lr}\n bl svc_dispatch\n pop {r4, pc}\n");
}

static uint32_t svc1(uint32_t arg)
{
    register uint32_t r0 __asm("r0") = arg;
    __asm volatile("svc #1" : "+r"(r0) : : "r1", "r2", "r3", "r12", "lr", "memory", "cc");
    return r0;
}

uint32_t g_psp_stack[128] __attribute__((aligned(8)));

// Kind: bit 0 FP context, bit 1 thread on the process stack, bit 2 from
// handler mode (an SVC handler at priority 0x80). Returns the EXC_RETURN
// interrupt 8 saw; g_frame says where the frame was and whether it held
// the values, g_frame_intact whether they all came back.
volatile uint32_t g_frame_intact;

uint32_t frame_case(uint32_t kind)
{
    g_frame.exc_return = 0;
    g_frame.stacked_ok = 0;
    g_order_len = 0;
    NVIC_IPR(8) = 0x00;
    NVIC_ISER(0) = 1u << 8;
    SCB_SHPR(11) = 0x80;
    uint32_t fp = kind & 1, bad;
    if (kind & 4) bad = svc1(fp);
    else if (kind & 2) bad = probe_on_psp(fp, (uint32_t)&g_psp_stack[128]);
    else bad = probe(fp);
    g_frame_intact = bad == 0;
    NVIC_ICER(0) = 1u << 8;
    return g_frame.exc_return;
}

// ---- latency ------------------------------------------------------------------
#define SLED "adds r0, #1\n adds r0, #1\n adds r0, #1\n adds r0, #1\n adds r0, #1\n adds r0, #1\n adds r0, #1\n adds r0, #1\n"

enum Unmask {
    kCpsieI, kMsrPrimask, kMsrBasepriZero, kMsrBasepriAbove, kMsrBasepriMaxAbove, kCpsieF, kMsrFaultmask,
    kIserStore, kIsprStore, kIprStore, kExceptionReturn, kUnprivileged, kUnmaskKinds
};

// Instructions thread code executed after the one that lets a pending
// interrupt 7 (priority 0x80) in, before it was taken. Each kind masks the
// interrupt, pends it, and then executes the instruction under test
// followed by a run of counting instructions; kMsrBasepriMaxAbove does not
// unmask (BASEPRI_MAX only raises the priority), so its count is the whole
// run of 8, and so is kUnprivileged's: the masks privileged code set hold
// while the thread runs unprivileged, until an SVC handler lowers them.
uint32_t latency(uint32_t kind)
{
    const uint32_t bit = 1u << 7, zero = 0, p80 = 0x80, pc0 = 0xC0, p40 = 0x40;
    volatile uint32_t *ispr = &NVIC_ISPR(0), *iser = &NVIC_ISER(0);
    volatile uint8_t *ipr = &NVIC_IPR(7);
    NVIC_IPR(7) = 0x80;
    NVIC_ISER(0) = bit;
    SCB_SHPR(11) = 0x00;
    g_latency = 0xFFFFFFFF;
    g_pend_from_7 = 0;
    uint32_t r0;
    switch (kind) {
        case kCpsieI:
            __asm volatile("cpsid i\n str %[b], [%[p]]\n dsb\n isb\n movs r0, #0\n cpsie i\n" SLED "mov %[r], r0\n"
                           : [r] "=r"(r0) : [b] "r"(bit), [p] "r"(ispr) : "r0", "cc", "memory");
            break;
        case kMsrPrimask:
            __asm volatile("cpsid i\n str %[b], [%[p]]\n dsb\n isb\n movs r0, #0\n msr primask, %[z]\n" SLED "mov %[r], r0\n"
                           : [r] "=r"(r0) : [b] "r"(bit), [p] "r"(ispr), [z] "r"(zero) : "r0", "cc", "memory");
            break;
        case kMsrBasepriZero:
            __asm volatile("msr basepri, %[m]\n str %[b], [%[p]]\n dsb\n isb\n movs r0, #0\n msr basepri, %[z]\n" SLED
                           "mov %[r], r0\n"
                           : [r] "=r"(r0) : [b] "r"(bit), [p] "r"(ispr), [z] "r"(zero), [m] "r"(p80) : "r0", "cc", "memory");
            break;
        case kMsrBasepriAbove:
            __asm volatile("msr basepri, %[m]\n str %[b], [%[p]]\n dsb\n isb\n movs r0, #0\n msr basepri, %[n]\n" SLED
                           "mov %[r], r0\n msr basepri, %[z]\n"
                           : [r] "=r"(r0)
                           : [b] "r"(bit), [p] "r"(ispr), [z] "r"(zero), [m] "r"(p80), [n] "r"(pc0)
                           : "r0", "cc", "memory");
            break;
        case kMsrBasepriMaxAbove:
            __asm volatile("msr basepri, %[m]\n str %[b], [%[p]]\n dsb\n isb\n movs r0, #0\n msr basepri_max, %[n]\n" SLED
                           "msr basepri, %[z]\n mov %[r], r0\n"
                           : [r] "=r"(r0)
                           : [b] "r"(bit), [p] "r"(ispr), [z] "r"(zero), [m] "r"(p80), [n] "r"(pc0)
                           : "r0", "cc", "memory");
            break;
        case kCpsieF:
            __asm volatile("cpsid f\n str %[b], [%[p]]\n dsb\n isb\n movs r0, #0\n cpsie f\n" SLED "mov %[r], r0\n"
                           : [r] "=r"(r0) : [b] "r"(bit), [p] "r"(ispr) : "r0", "cc", "memory");
            break;
        case kMsrFaultmask:
            __asm volatile("cpsid f\n str %[b], [%[p]]\n dsb\n isb\n movs r0, #0\n msr faultmask, %[z]\n" SLED
                           "mov %[r], r0\n"
                           : [r] "=r"(r0) : [b] "r"(bit), [p] "r"(ispr), [z] "r"(zero) : "r0", "cc", "memory");
            break;
        case kIserStore:  // pending while disabled; the store enables it
            NVIC_ICER(0) = bit;
            __asm volatile("str %[b], [%[p]]\n dsb\n isb\n movs r0, #0\n str %[b], [%[e]]\n" SLED "mov %[r], r0\n"
                           : [r] "=r"(r0) : [b] "r"(bit), [p] "r"(ispr), [e] "r"(iser) : "r0", "cc", "memory");
            break;
        case kIsprStore:  // enabled and unmasked; the store pends it
            __asm volatile("movs r0, #0\n str %[b], [%[p]]\n" SLED "mov %[r], r0\n"
                           : [r] "=r"(r0) : [b] "r"(bit), [p] "r"(ispr) : "r0", "cc", "memory");
            break;
        case kIprStore:  // masked by BASEPRI 0x80; the store raises its priority to 0x40
            __asm volatile("msr basepri, %[m]\n str %[b], [%[p]]\n dsb\n isb\n movs r0, #0\n strb %[n], [%[i]]\n" SLED
                           "mov %[r], r0\n msr basepri, %[z]\n"
                           : [r] "=r"(r0)
                           : [b] "r"(bit), [p] "r"(ispr), [z] "r"(zero), [m] "r"(p80), [n] "r"(p40), [i] "r"(ipr)
                           : "r0", "cc", "memory");
            break;
        case kExceptionReturn:  // the SVC handler pends it; taken before thread code goes on
            __asm volatile("movs r0, #0\n svc #0\n" SLED "mov %[r], r0\n" : [r] "=r"(r0) : : "r0", "r1", "r2", "r3", "r12", "lr", "cc", "memory");
            break;
        case kUnprivileged:
            __asm volatile("msr basepri, %[m]\n str %[b], [%[p]]\n dsb\n isb\n"
                           "mrs r1, control\n orr r1, r1, #1\n msr control, r1\n isb\n movs r0, #0\n" SLED
                           "svc #2\n mov %[r], r0\n"
                           : [r] "=r"(r0)
                           : [b] "r"(bit), [p] "r"(ispr), [m] "r"(p80)
                           : "r0", "r1", "r2", "r3", "r12", "lr", "cc", "memory");
            break;
        default: return 0xFFFFFFFF;
    }
    (void)r0;
    NVIC_ICER(0) = bit;
    NVIC_IPR(7) = 0x80;
    return g_latency;
}

// ---- BASEPRI boundaries ---------------------------------------------------
// Whether interrupt 7 at `prio` preempts thread code running with BASEPRI
// `basepri` under priority grouping `prigroup`.
uint32_t basepri_case(uint32_t prio, uint32_t basepri, uint32_t prigroup)
{
    SCB_AIRCR = AIRCR_VECTKEY | (prigroup & 7) << 8;
    NVIC_IPR(7) = (uint8_t)prio;
    NVIC_ISER(0) = 1u << 7;
    g_hits = 0;
    g_pend_from_7 = 0;
    set_basepri(basepri);
    NVIC_ISPR(0) = 1u << 7;
    __asm volatile("dsb\n isb" ::: "memory");
    uint32_t taken = g_hits;
    set_basepri(0);
    NVIC_ICER(0) = 1u << 7;
    SCB_AIRCR = AIRCR_VECTKEY;
    return taken;
}

// ---- order of two interrupts ------------------------------------------------
// Interrupts 7 and 8 at the given priorities; `both` pends the two under
// PRIMASK and unmasks, else 7 runs alone and pends 8 from its handler.
// Returns the handler order as bytes, first in the low byte: 7 and 0x17 are
// the start and end of handler 7, 8 is handler 8.
uint32_t order_case(uint32_t prio7, uint32_t prio8, uint32_t prigroup, uint32_t both)
{
    SCB_AIRCR = AIRCR_VECTKEY | (prigroup & 7) << 8;
    NVIC_IPR(7) = (uint8_t)prio7;
    NVIC_IPR(8) = (uint8_t)prio8;
    NVIC_ISER(0) = (1u << 7) | (1u << 8);
    g_order_len = 0;
    if (both) {
        g_pend_from_7 = 0;
        __asm volatile("cpsid i" ::: "memory");
        NVIC_ISPR(0) = (1u << 7) | (1u << 8);
        __asm volatile("dsb\n isb\n cpsie i\n isb" ::: "memory");
    } else {
        g_pend_from_7 = 1u << 8;
        NVIC_ISPR(0) = 1u << 7;
        __asm volatile("dsb\n isb" ::: "memory");
    }
    g_pend_from_7 = 0;
    NVIC_ICER(0) = (1u << 7) | (1u << 8);
    SCB_AIRCR = AIRCR_VECTKEY;
    uint32_t v = 0;
    for (uint32_t i = 0; i < g_order_len && i < 4; ++i) v |= g_order[i] << (8 * i);
    return v;
}

// ---- faults -------------------------------------------------------------------
struct FaultRecord {
    uint32_t exc, cfsr, hfsr, bfar, stacked_pc, stacked_r0, stacked_r1, status_after_clear, shcsr;
};
volatile FaultRecord g_fault;

// Every fault handler: record what the core reports, clear the status bits
// (write 1 to clear), and resume at the caller of the faulting function
// (each case below faults, if at all, in its first instruction).
volatile uint32_t g_resume;  // where a fault without a usable frame resumes
volatile uint32_t g_retry_in_thumb;
uint32_t g_good_psp[32] __attribute__((aligned(8)));

// An exception return that faults (INVPC): what the fault handler was
// entered with, and the EXC_RETURN it returns with instead of its own.
struct BadReturn {
    uint32_t mode;        // 0: off; else the fault handler records and repairs
    uint32_t lr, msp, psp, cfsr, shcsr;
    uint32_t resume_lr;   // the EXC_RETURN PendSV was entered with
};
volatile BadReturn g_bad;
static const uint32_t kPendSvAct = 1u << 10, kInvpc = 1u << 18;

void fault_record(uint32_t *frame, uint32_t exc, uint32_t *msp)
{
    if (g_bad.mode) {
        // msp[-1] is the LR the handler pushed: the EXC_RETURN it pops.
        g_bad.lr = msp[-1];
        g_bad.msp = (uint32_t)msp;
        __asm volatile("mrs %0, psp" : "=r"(g_bad.psp));
        g_bad.cfsr = SCB_CFSR;
        g_bad.shcsr = SCB_SHCSR;
        g_fault.exc = exc;
        SCB_CFSR = g_bad.cfsr;
        // Leave with the thread's frame: PendSV no longer active, the
        // frame's exception number that of thread mode.
        SCB_SHCSR = SCB_SHCSR & ~kPendSvAct;
        uint32_t *thread_frame = (g_bad.resume_lr & 4) ? (uint32_t *)g_bad.psp : msp;
        thread_frame[7] &= ~0x1FFu;
        msp[-1] = g_bad.resume_lr;
        return;
    }
    g_fault.exc = exc;
    g_fault.shcsr = SCB_SHCSR;
    uint32_t cfsr = SCB_CFSR, hfsr = SCB_HFSR;
    if (cfsr & (1u << 12)) {
        // STKERR: the frame never got pushed. Resume the thread on a
        // process stack that works, with a frame of our own.
        g_fault.cfsr = cfsr;
        g_fault.hfsr = hfsr;
        SCB_CFSR = cfsr;
        SCB_HFSR = hfsr;
        g_fault.status_after_clear = SCB_CFSR | SCB_HFSR;
        uint32_t *f = &g_good_psp[24];
        for (int i = 0; i < 8; ++i) f[i] = 0;
        f[0] = 0xFA17;
        f[6] = g_resume & ~1u;
        f[7] = 1u << 24;
        __asm volatile("msr psp, %0" ::"r"(f) : "memory");
        return;
    }
    g_fault.cfsr = cfsr;
    g_fault.hfsr = hfsr;
    g_fault.bfar = SCB_BFAR;
    g_fault.stacked_pc = frame[6];
    g_fault.stacked_r0 = frame[0];
    g_fault.stacked_r1 = frame[1];
    SCB_CFSR = cfsr;
    SCB_HFSR = hfsr;
    g_fault.status_after_clear = SCB_CFSR | SCB_HFSR;
    if (g_retry_in_thumb) {            // run the faulting instruction again, in Thumb state
        frame[7] |= 1u << 24;
        return;
    }
    frame[0] = 0xFA17;             // the case's return value
    frame[6] = frame[5] & ~1u;     // resume at its return address
    frame[7] = (frame[7] | 1u << 24) & ~0x0600FC00u;  // Thumb state (INVSTATE stacks it clear), no IT block
}

#define FAULT_HANDLER(name)                                                              \
    __attribute__((naked)) void name(void)                                              \
    {                                                                                    \
        __asm volatile("tst lr, #4\n ite eq\n mrseq r0, msp\n mrsne r0, psp\n mrs r1, ipsr\n" \
                       "mrs r2, msp\n push {r4, lr}\n bl fault_record\n pop {r4, pc}\n");  \
    }
FAULT_HANDLER(HardFault_Handler)
FAULT_HANDLER(MemManage_Handler)
FAULT_HANDLER(BusFault_Handler)
FAULT_HANDLER(UsageFault_Handler)

typedef uint32_t (*FaultCase)(uint32_t, uint32_t);
#define CASE(name, insn) \
    __attribute__((naked)) uint32_t name(uint32_t, uint32_t) { __asm volatile(insn "\n bx lr\n"); }
CASE(case_ldr, "ldr r0, [r0]")
CASE(case_ldrh, "ldrh r0, [r0]")
CASE(case_str, "str r1, [r0]")
CASE(case_strh, "strh r1, [r0]")
CASE(case_ldr_postindex, "ldr r1, [r0], #4")
CASE(case_ldm, "ldm r0!, {r1, r2}")
CASE(case_udiv, "udiv r0, r0, r1")
CASE(case_sdiv, "sdiv r0, r0, r1")
CASE(case_ldrb, "ldrb r0, [r0]")
CASE(case_udf, "udf #3")
CASE(case_bx, "bx r0")
CASE(case_udiv_it, "cmp r1, #0\n it eq\n udiveq r0, r0, r1")  // the divide is at +4
CASE(case_ldr_it, "cmp r1, #0\n it eq\n ldreq r0, [r0]")
CASE(case_store_word, "str r1, [r0]\n nop")  // a store to a system register; taken, if at all, at the nop
CASE(case_vadd, "vadd.f32 s0, s0, s0")

const FaultCase g_cases[] = {case_ldr, case_ldrh,  case_str, case_strh, case_ldr_postindex, case_ldm,    case_udiv,
                             case_sdiv, case_ldrb, case_udf, case_bx,   case_udiv_it,       case_ldr_it,
                             case_store_word, case_vadd};
volatile uint32_t g_case_pc;

// Runs case `index` on (a0, a1) with the CCR trap bits `ccr`, the SHCSR
// fault enables `enables` and BASEPRI `basepri`; the configurable faults
// have priority 0x80, so a BASEPRI of 0x80 or less keeps them out.
uint32_t fault_case(uint32_t index, uint32_t a0, uint32_t a1, uint32_t ccr, uint32_t enables, uint32_t basepri)
{
    g_fault.exc = 0;
    g_fault.cfsr = 0;
    g_fault.hfsr = 0;
    g_case_pc = (uint32_t)g_cases[index] & ~1u;
    SCB_SHPR(4) = 0x80;
    SCB_SHPR(5) = 0x80;
    SCB_SHPR(6) = 0x80;
    uint32_t old_ccr = SCB_CCR;
    SCB_SHCSR = (SCB_SHCSR & ~0x70000u) | enables;
    SCB_CCR = old_ccr | ccr;
    set_basepri(basepri);
    uint32_t r = g_cases[index](a0, a1);
    set_basepri(0);
    SCB_CCR = old_ccr;
    SCB_SHCSR = SCB_SHCSR & ~0x70000u;
    return r;
}

// An FP instruction under CPACR's CP10/CP11 field `access` (0 none, 1
// privileged only, 3 full; thread code here is privileged), with the SHCSR
// fault enables `enables`: NOCP when it has no access.
uint32_t nocp_case(uint32_t access, uint32_t enables)
{
    uint32_t cpacr = SCB_CPACR;
    SCB_CPACR = (cpacr & ~(0xFu << 20)) | (access << 20) | (access << 22);
    __asm volatile("dsb\n isb" ::: "memory");
    uint32_t r = fault_case(14, 0, 0, 0, enables, 0);
    SCB_CPACR = cpacr;
    __asm volatile("dsb\n isb" ::: "memory");
    return r;
}

// LDREX, then STREX of the value + 1, with interrupt 7 pended (when `pend`
// is 1) between them or before the LDREX: the exception entry clears the
// local monitor, so a STREX after it fails unless an LDREX came after it.
// Returns STREX's status (0 stored, 1 failed).
__attribute__((naked)) uint32_t exclusive_between(uint32_t /* pend */, volatile uint32_t * /* word */)
{
    __asm volatile(
        "push {r4, lr}\n"
        "ldr r2, =0xE000E200\n lsl r3, r0, #7\n"
        "ldrex r4, [r1]\n"
        "str r3, [r2]\n dsb\n isb\n"
        "add r4, r4, #1\n"
        "strex r0, r4, [r1]\n"
        "pop {r4, pc}\n"
        ".ltorg\n");
}

__attribute__((naked)) uint32_t exclusive_before(uint32_t /* pend */, volatile uint32_t * /* word */)
{
    __asm volatile(
        "push {r4, lr}\n"
        "ldr r2, =0xE000E200\n lsl r3, r0, #7\n"
        "str r3, [r2]\n dsb\n isb\n"
        "ldrex r4, [r1]\n"
        "add r4, r4, #1\n"
        "strex r0, r4, [r1]\n"
        "pop {r4, pc}\n"
        ".ltorg\n");
}

volatile uint32_t g_exclusive_word;

uint32_t exclusive_case(uint32_t where, uint32_t pend)
{
    g_hits = 0;
    NVIC_IPR(7) = 0x40;
    NVIC_ISER(0) = 1u << 7;
    uint32_t r = (where ? exclusive_before : exclusive_between)(pend, &g_exclusive_word);
    NVIC_ICER(0) = 1u << 7;
    __asm volatile("clrex" ::: "memory");
    return r | (g_hits << 4);
}

// PendSV through a vector whose bit 0 (the Thumb state) is clear: the
// handler's first instruction faults (INVSTATE) with its own address stacked;
// the fault handler sets the Thumb bit and the handler then runs. Returns
// how often it ran.
volatile uint32_t g_pendsv_runs;
volatile uint32_t g_clear_thumb_on_return;  // PendSV returns to a frame without xPSR.T
volatile uint32_t g_pendsv_return;          // the return address it stacked

volatile uint32_t g_pendsv_bad_lr;     // PendSV returns with this EXC_RETURN
volatile uint32_t g_pendsv_ipsr;       // PendSV writes this exception number into its frame
volatile uint32_t g_pendsv_deactivate; // PendSV clears its own active bit
volatile uint32_t g_pendsv_frame;      // where its frame was

void pendsv_record(uint32_t *frame, uint32_t exc_return)
{
    g_pendsv_runs = g_pendsv_runs + 1;
    g_bad.resume_lr = exc_return;
    g_pendsv_frame = (uint32_t)frame;
    if (g_pendsv_bad_lr) frame[-1] = g_pendsv_bad_lr;  // the LR it pushed (thread code runs on MSP)
    if (g_pendsv_ipsr) frame[7] = (frame[7] & ~0x1FFu) | g_pendsv_ipsr;
    if (g_pendsv_deactivate) SCB_SHCSR = SCB_SHCSR & ~kPendSvAct;
    if (g_clear_thumb_on_return) {
        g_pendsv_return = frame[6];
        frame[7] &= ~(1u << 24);
    }
}

__attribute__((naked)) void PendSV_Handler(void)
{
    __asm volatile("tst lr, #4\n ite eq\n mrseq r0, msp\n mrsne r0, psp\n"
                   "push {r4, lr}\n mov r1, lr\n bl pendsv_record\n pop {r4, pc}\n");
}
uint32_t g_vectors_copy[128] __attribute__((aligned(512)));

uint32_t even_vector_case(uint32_t enables)
{
    const uint32_t *vectors = (const uint32_t *)SCB_VTOR;
    for (int i = 0; i < 128; ++i) g_vectors_copy[i] = vectors[i];
    g_vectors_copy[14] = (uint32_t)&PendSV_Handler & ~1u;
    g_fault.exc = 0;
    g_pendsv_runs = 0;
    g_retry_in_thumb = 1;
    SCB_SHPR(6) = 0x80;   // UsageFault above
    SCB_SHPR(14) = 0xFF;  // PendSV
    SCB_SHCSR = (SCB_SHCSR & ~0x70000u) | enables;
    SCB_VTOR = (uint32_t)g_vectors_copy;
    __asm volatile("dsb\n isb" ::: "memory");
    SCB_ICSR = ICSR_PENDSVSET;
    __asm volatile("dsb\n isb" ::: "memory");
    SCB_VTOR = (uint32_t)vectors;
    SCB_SHCSR = SCB_SHCSR & ~0x70000u;
    g_retry_in_thumb = 0;
    return g_pendsv_runs;
}

// PendSV returns to a frame whose xPSR has the Thumb bit clear: the thread's
// next instruction faults (INVSTATE) with that address stacked; the fault
// handler sets the bit and the thread goes on. Returns how often PendSV ran.
uint32_t thumbless_return_case(uint32_t enables)
{
    g_fault.exc = 0;
    g_pendsv_runs = 0;
    g_retry_in_thumb = 1;
    g_clear_thumb_on_return = 1;
    SCB_SHPR(6) = 0x80;   // UsageFault above
    SCB_SHPR(14) = 0xFF;  // PendSV
    SCB_SHCSR = (SCB_SHCSR & ~0x70000u) | enables;
    SCB_ICSR = ICSR_PENDSVSET;
    __asm volatile("dsb\n isb" ::: "memory");
    SCB_SHCSR = SCB_SHCSR & ~0x70000u;
    g_clear_thumb_on_return = 0;
    g_retry_in_thumb = 0;
    return g_pendsv_runs;
}

// PendSV, taken from thread code on the main stack, returns badly: kind 0
// with EXC_RETURN `value`, 1 with `value` as the exception number of its
// thread frame, 2 after clearing its own active bit. Each is INVPC; the
// UsageFault handler records how it was entered (g_bad) and returns to the
// thread. Returns how often PendSV ran.

uint32_t bad_return_case(uint32_t kind, uint32_t value)
{
    g_fault.exc = 0;
    g_bad.mode = 1;
    g_bad.lr = g_bad.cfsr = 0;
    g_pendsv_runs = 0;
    g_pendsv_bad_lr = kind == 0 ? value : 0;
    g_pendsv_ipsr = kind == 1 ? value : 0;
    g_pendsv_deactivate = kind == 2;
    SCB_SHPR(6) = 0x80;   // UsageFault above
    SCB_SHPR(14) = 0xFF;  // PendSV
    SCB_SHCSR = (SCB_SHCSR & ~0x70000u) | SHCSR_USGFAULTENA;
    SCB_ICSR = ICSR_PENDSVSET;
    __asm volatile("dsb\n isb" ::: "memory");
    SCB_SHCSR = SCB_SHCSR & ~0x70000u;
    g_pendsv_bad_lr = g_pendsv_ipsr = g_pendsv_deactivate = 0;
    g_bad.mode = 0;
    return g_pendsv_runs;
}

// Thread code on a process stack at bad_psp, where no exception frame fits,
// pends interrupt 8: the frame push fails (STKERR). The fault handler
// resumes it at 2: on a stack that works; interrupt 8 stays pending and is
// taken then. Returns what the resumed frame held in r0.
__attribute__((naked)) uint32_t stkerr_push(uint32_t /* bad_psp */)
{
    __asm volatile(
        "push {r4-r7, lr}\n"
        "mrs r4, control\n"
        "adr r3, 2f\n ldr r2, =g_resume\n str r3, [r2]\n"
        "msr psp, r0\n"
        "bic r5, r4, #4\n orr r5, r5, #2\n msr control, r5\n isb\n"  // process stack, no FP context
        "ldr r2, =0xE000E200\n mov r3, #0x100\n str r3, [r2]\n dsb\n isb\n"
        "nop\n"
        ".balign 4\n"
        "2: bic r4, r4, #6\n msr control, r4\n isb\n"
        "pop {r4-r7, pc}\n"
        ".ltorg\n");
}

uint32_t stkerr_case(uint32_t bad_psp, uint32_t enables)
{
    g_fault.exc = 0;
    g_fault.cfsr = 0;
    g_fault.hfsr = 0;
    g_order_len = 0;
    SCB_SHPR(5) = 0x80;
    SCB_SHCSR = (SCB_SHCSR & ~0x70000u) | enables;
    NVIC_IPR(8) = 0xC0;
    NVIC_ISER(0) = 1u << 8;
    uint32_t r = stkerr_push(bad_psp);
    NVIC_ICER(0) = 1u << 8;
    SCB_SHCSR = SCB_SHCSR & ~0x70000u;
    return r;
}

// ---- report -------------------------------------------------------------------
static void put(const char *s) { semihost_write0(s); }


static void line(const char *what, uint32_t v)
{
    put(what);
    put(" ");
    semihost_write_hex(v);
    put("\n");
}

static uint32_t g_buf[4] __attribute__((aligned(8)));

// One report line: what a case returned, the fault that took it and its
// status bits.
static void put_fault(const char *name, uint32_t result, const char *where)
{
    put(name);
    put(" ");
    semihost_write_hex(result);
    put(" exc ");
    semihost_write_hex(g_fault.exc);
    put(" cfsr ");
    semihost_write_hex(g_fault.cfsr);
    put(" hfsr ");
    semihost_write_hex(g_fault.hfsr);
    put(where);
    put("\n");
}

int main(void)
{
    core_enable_fpu();
    static const char *const unmask_names[kUnmaskKinds] = {
        "latency cpsie i", "latency msr primask", "latency msr basepri 0", "latency msr basepri above",
        "latency msr basepri_max above", "latency cpsie f", "latency msr faultmask", "latency iser store",
        "latency ispr store", "latency ipr store", "latency exception return", "latency unprivileged, masked before"};
    for (uint32_t k = 0; k < kUnmaskKinds; ++k) line(unmask_names[k], latency(k));

    line("order 7@0x80 8@0x40 pended together", order_case(0x80, 0x40, 0, 1));
    line("order 7@0x80 8@0x80 pended together", order_case(0x80, 0x80, 0, 1));
    line("order 7@0x40 pends 8@0x80", order_case(0x40, 0x80, 0, 0));
    line("order 7@0x80 pends 8@0x40", order_case(0x80, 0x40, 0, 0));

    for (uint32_t kind = 0; kind < 8; ++kind) {
        if ((kind & 6) == 6) continue;  // handler mode never runs on the process stack
        static const char *const names[8] = {"frame thread msp", "frame thread msp fp", "frame thread psp",
                                             "frame thread psp fp", "frame handler msp", "frame handler msp fp"};
        uint32_t exc_return = frame_case(kind);
        uint32_t on_right_stack = g_frame.frame == ((exc_return & 4) ? g_frame.psp : g_frame.msp);
        put(names[kind]);
        put(" ");
        semihost_write_hex(exc_return);
        put(g_frame.stacked_ok && g_frame_intact && on_right_stack ? " intact\n" : " broken\n");
    }

    // Faults from the traps and undefined instructions: the handler that
    // takes each, CFSR and HFSR.
    struct Row {
        const char *name;
        uint32_t index, a0, a1, ccr, enables, basepri;
    };
    const uint32_t odd = (uint32_t)&g_buf[0] + 1;
    const Row rows[] = {
        {"fault ldr unaligned trap", 0, odd, 0, CCR_UNALIGN_TRP, SHCSR_USGFAULTENA, 0},
        {"fault ldr unaligned no trap", 0, odd, 0, 0, SHCSR_USGFAULTENA, 0},
        {"fault strh unaligned trap", 3, odd, 0, CCR_UNALIGN_TRP, SHCSR_USGFAULTENA, 0},
        {"fault ldrb unaligned trap", 8, odd, 0, CCR_UNALIGN_TRP, SHCSR_USGFAULTENA, 0},
        {"fault ldr unaligned trap disabled", 0, odd, 0, CCR_UNALIGN_TRP, 0, 0},
        {"fault ldr unaligned trap masked", 0, odd, 0, CCR_UNALIGN_TRP, SHCSR_USGFAULTENA, 0x40},
        {"fault udiv by 0 trap", 6, 5, 0, CCR_DIV_0_TRP, SHCSR_USGFAULTENA, 0},
        {"fault udiv by 0 no trap", 6, 5, 0, 0, SHCSR_USGFAULTENA, 0},
        {"fault sdiv by 0 trap disabled", 7, 5, 0, CCR_DIV_0_TRP, 0, 0},
        {"fault udf", 9, 0, 0, 0, SHCSR_USGFAULTENA, 0},
        {"fault udf disabled", 9, 0, 0, 0, 0, 0},
        {"fault bx to arm state", 10, (uint32_t)&g_buf[0], 0, 0, SHCSR_USGFAULTENA, 0},
    };
    for (const Row &r : rows) put_fault(r.name, fault_case(r.index, r.a0, r.a1, r.ccr, r.enables, r.basepri), "");
    // Bad exception returns (INVPC): the fault's LR, whether it was entered
    // on the frame's own SP (no frame pushed), and SHCSR.
    struct BadRow {
        const char *name;
        uint32_t kind, value;
    };
    const BadRow bad_rows[] = {
        {"invpc exc_return 0xfffffff5", 0, 0xFFFFFFF5u},
        {"invpc thread frame with ipsr 511", 1, 511},
        {"invpc return from an inactive exception", 2, 0},
    };
    for (const BadRow &r : bad_rows) {
        uint32_t runs = bad_return_case(r.kind, r.value);
        put(r.name);
        put(" runs ");
        semihost_write_hex(runs);
        put(" exc ");
        semihost_write_hex(g_fault.exc);
        put(" cfsr ");
        semihost_write_hex(g_bad.cfsr);
        put(" lr ");
        semihost_write_hex(g_bad.lr);
        put(g_bad.msp == g_pendsv_frame ? " on the frame" : " elsewhere");
        put(" shcsr ");
        semihost_write_hex(g_bad.shcsr);
        put("\n");
    }
    // The local monitor across an exception: STREX status | interrupts << 4.
    line("exclusive ldrex strex", exclusive_case(0, 0));
    line("exclusive ldrex, interrupt, strex", exclusive_case(0, 1));
    line("exclusive interrupt, ldrex, strex", exclusive_case(1, 1));
    // FP instructions under CPACR.
    put_fault("fault vadd cpacr full", nocp_case(3, SHCSR_USGFAULTENA), "");
    put_fault("fault vadd cpacr privileged only, privileged", nocp_case(1, SHCSR_USGFAULTENA), "");
    put_fault("fault vadd cpacr none", nocp_case(0, SHCSR_USGFAULTENA), "");
    put_fault("fault vadd cpacr none, usagefault disabled", nocp_case(0, 0), "");

    // Code entered in Arm state (a vector, a frame without the Thumb bit):
    // the fault taken at its first instruction, and how often PendSV ran.
    struct ThumbRow {
        const char *name;
        uint32_t (*run)(uint32_t);
        uint32_t enables;
    };
    const ThumbRow thumb_rows[] = {
        {"vector without thumb bit", even_vector_case, SHCSR_USGFAULTENA},
        {"vector without thumb bit, usagefault disabled", even_vector_case, 0},
        {"return to a frame without thumb bit", thumbless_return_case, SHCSR_USGFAULTENA},
        {"return to a frame without thumb bit, usagefault disabled", thumbless_return_case, 0},
    };
    for (const ThumbRow &r : thumb_rows) {
        uint32_t runs = r.run(r.enables);
        uint32_t at = r.run == even_vector_case ? (uint32_t)&PendSV_Handler & ~1u : g_pendsv_return;
        put_fault(r.name, runs, g_fault.stacked_pc == at ? " at that instruction" : " elsewhere");
    }
    semihost_exit(0);
    for (;;) {
    }
}
}

// The suite calls these by symbol; keep them from the linker's section GC.
extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&latency, (const void *)&basepri_case, (const void *)&order_case, (const void *)&frame_case,
    (const void *)&fault_case, (const void *)&stkerr_case, (const void *)&even_vector_case,
    (const void *)&thumbless_return_case, (const void *)&bad_return_case, (const void *)&nocp_case,
    (const void *)&exclusive_case,
};
