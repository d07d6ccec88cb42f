// The core's exceptions on the board: when a pending interrupt is taken,
// BASEPRI and priority grouping, the order of two interrupts, the frame of
// every EXC_RETURN kind, and the configurable faults with their status bits.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <memory>
#include <string>

#include "trelvan/sim/harness.h"
#include "trelvan/sim/nvic.h"
#include "exti.h"

using namespace trelvan::sim;

namespace {

const std::string kImage = TRELVAN_FW_DIR "/tests/firmware/core_test/core_test.elf";

class Core : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared_ = std::make_unique<Harness>(kImage); }
    static void TearDownTestSuite() { shared_.reset(); }
    Harness& h() { return *shared_; }
    uint32_t field(const char* record, int index) { return h().read32(h().sym(record) + 4 * uint32_t(index)); }
    static std::unique_ptr<Harness> shared_;
};
std::unique_ptr<Harness> Core::shared_;

// ---- latency ----------------------------------------------------------------

struct LatencyCase {
    const char* name;
    uint32_t kind;
    uint32_t expected;  // instructions after the one under test
};

TEST_F(Core, PendingInterruptIsTakenRightAfterTheInstructionThatLetsItIn) {
    const LatencyCase cases[] = {
        {"CPSIE i", 0, 0},
        {"MSR PRIMASK", 1, 0},
        {"MSR BASEPRI 0", 2, 0},
        {"MSR BASEPRI to a value above its priority", 3, 0},
        {"MSR BASEPRI_MAX above (ignored: only raises priority)", 4, 8},
        {"CPSIE f", 5, 0},
        {"MSR FAULTMASK", 6, 0},
        {"store to ISER", 7, 0},
        {"store to ISPR", 8, 0},
        {"store to IPR raising it above BASEPRI", 9, 0},
        {"exception return", 10, 0},
        {"(unprivileged code under BASEPRI set before: stays masked)", 11, 8},
    };
    for (const auto& c : cases) {
        uint32_t latency = h().call("latency", {c.kind});
        std::printf("latency after %-54s %u instructions\n", c.name, latency);
        EXPECT_EQ(latency, c.expected) << c.name;
    }
}

// libunicorn reads special registers as 0 and ignores writes to them while
// the thread is unprivileged; the board's accessors (and so the debugger's
// and the serve command's register views) do not.
TEST_F(Core, SpecialRegistersOfUnprivilegedThreadCodeAreReadAndWritten) {
    Board& b = h().board();
    uint32_t msp = b.reg(UC_ARM_REG_MSP);
    b.set_reg(UC_ARM_REG_PSP, 0x20001000);
    b.set_reg(UC_ARM_REG_BASEPRI, 0x40);
    b.set_reg(UC_ARM_REG_CONTROL, 3);  // unprivileged, on the process stack
    EXPECT_EQ(b.reg(UC_ARM_REG_SP), 0x20001000u);
    EXPECT_EQ(b.reg(UC_ARM_REG_BASEPRI), 0x40u);
    EXPECT_EQ(b.reg(UC_ARM_REG_MSP), msp);
    EXPECT_EQ(b.reg(UC_ARM_REG_PSP), 0x20001000u);
    b.set_reg(UC_ARM_REG_BASEPRI, 0x20);
    b.set_reg(UC_ARM_REG_FAULTMASK, 1);
    EXPECT_EQ(b.reg(UC_ARM_REG_BASEPRI), 0x20u);
    EXPECT_EQ(b.reg(UC_ARM_REG_FAULTMASK), 1u);
    EXPECT_EQ(b.current_exception(), 0);
    EXPECT_EQ(b.reg(UC_ARM_REG_SP), 0x20001000u) << "still on the process stack";
    b.set_reg(UC_ARM_REG_FAULTMASK, 0);
    b.set_reg(UC_ARM_REG_BASEPRI, 0);
    b.set_reg(UC_ARM_REG_CONTROL, 0);
    EXPECT_EQ(b.reg(UC_ARM_REG_CONTROL), 0u);
    EXPECT_EQ(b.reg(UC_ARM_REG_SP), msp);
}

// ---- BASEPRI and priority grouping ----------------------------------------------

TEST_F(Core, BasepriMasksPrioritiesAtAndBelowItsGroupPriority) {
    struct Case {
        uint32_t prio, basepri, prigroup, taken;
    };
    const Case cases[] = {
        {0x40, 0x40, 0, 0}, {0x30, 0x40, 0, 1}, {0x50, 0x40, 0, 0}, {0x40, 0x00, 0, 1},
        {0xF0, 0x10, 0, 0}, {0x00, 0x10, 0, 1},
        {0x40, 0x48, 0, 0}, {0x30, 0x48, 0, 1},  // the low nibble is not implemented
        {0x50, 0x60, 5, 0}, {0x50, 0x60, 4, 1},  // the same group under PRIGROUP 5, not under 4
        {0x20, 0x30, 4, 0}, {0x20, 0x40, 4, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h().call("basepri_case", {c.prio, c.basepri, c.prigroup}), c.taken)
            << "priority " << c.prio << " BASEPRI " << c.basepri << " PRIGROUP " << c.prigroup;
    }
}

// ---- order of two interrupts -----------------------------------------------------

TEST_F(Core, TwoInterruptsRunInPriorityOrderTailChainedOrNested) {
    struct Case {
        const char* name;
        uint32_t prio7, prio8, prigroup, both, order;  // order: 7/0x17 start/end of 7, 8 handler 8
    };
    const Case cases[] = {
        {"both pending: the more urgent first, then tail-chained", 0x80, 0x40, 0, 1, 0x170708},
        {"both pending at one priority: the lower number first", 0x80, 0x80, 0, 1, 0x081707},
        {"pended by a more urgent handler: after it", 0x40, 0x80, 0, 0, 0x081707},
        {"pended by a less urgent handler: preempts it", 0x80, 0x40, 0, 0, 0x170807},
        {"subpriority only: no preemption", 0x90, 0x80, 4, 0, 0x081707},
        {"another group: preemption", 0x90, 0x80, 3, 0, 0x170807},
        {"both pending, one group: the lower subpriority first", 0x90, 0x80, 4, 1, 0x170708},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h().call("order_case", {c.prio7, c.prio8, c.prigroup, c.both}), c.order) << c.name;
}

// ---- exception frames ------------------------------------------------------------

TEST_F(Core, EveryExcReturnKindStacksOnTheRightStackAndComesBackIntact) {
    struct Case {
        const char* name;
        uint32_t kind, exc_return;
    };
    const Case cases[] = {
        {"thread, main stack", 0, 0xFFFFFFF9},    {"thread, main stack, FP", 1, 0xFFFFFFE9},
        {"thread, process stack", 2, 0xFFFFFFFD}, {"thread, process stack, FP", 3, 0xFFFFFFED},
        {"handler", 4, 0xFFFFFFF1},               {"handler, FP", 5, 0xFFFFFFE1},
    };
    uint32_t psp_lo = h().sym("g_psp_stack"), psp_hi = psp_lo + 512;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h().call("frame_case", {c.kind}), c.exc_return);
        uint32_t frame = field("g_frame", 1), msp = field("g_frame", 2), psp = field("g_frame", 3);
        EXPECT_EQ(frame, (c.exc_return & 4) ? psp : msp);
        if (c.exc_return & 4) {
            EXPECT_TRUE(frame >= psp_lo && frame < psp_hi) << std::hex << frame;
        }
        EXPECT_EQ(frame % 8, 0u);
        EXPECT_EQ(field("g_frame", 4) & 6, 0u) << "CONTROL in the handler: SPSEL and FPCA clear";
        EXPECT_EQ(field("g_frame", 5), 1u) << "the frame holds r0-r3, r12 (and s0, s15, FPSCR)";
        EXPECT_EQ(field("g_frame", 6), 0xC0000000u) << "FPCCR: ASPEN, LSPEN";
        if (!(c.exc_return & 0x10)) {
            EXPECT_EQ(field("g_frame", 7), frame + 0x20) << "FPCAR: the frame's FP area";
        }
        EXPECT_EQ(h().read32(h().sym("g_frame_intact")), 1u) << "registers after the return";
    }
    EXPECT_EQ(h().board().reg(UC_ARM_REG_CONTROL) & 2, 0u);
}

// ---- configurable faults ----------------------------------------------------------

constexpr uint32_t kUnalignTrp = 1u << 3, kDiv0Trp = 1u << 4, kUsgFaultEna = 1u << 18;
constexpr uint32_t kUnaligned = 1u << 24, kDivByZero = 1u << 25, kUndefInstr = 1u << 16, kInvState = 1u << 17;
constexpr uint32_t kForced = 1u << 30;
constexpr uint32_t kFaulted = 0xFA17;  // what a case returns when its handler resumed it

enum CaseIndex { kLdr, kLdrh, kStr, kStrh, kLdrPostIndex, kLdm, kUdiv, kSdiv, kLdrb, kUdf, kBx, kUdivIt, kLdrIt, kStoreWord };

constexpr uint32_t kBusFaultEna = 1u << 17;
constexpr uint32_t kIbusErr = 1u << 8, kPrecisErr = 1u << 9, kStkErr = 1u << 12, kBfarValid = 1u << 15;
constexpr uint32_t kUnmapped = 0x30000000;

struct FaultCase {
    const char* name;
    uint32_t index;
    uint32_t offset;  // a0 = a scratch buffer + offset, or the value itself for the divides and `absolute`
    uint32_t ccr, enables, basepri;
    int exc;          // handler that took it, 0 for none
    uint32_t cfsr, hfsr;
    bool absolute = false;
    uint32_t a1 = 0xA5A5A5A5;  // the divisor for the divides
};

TEST_F(Core, ConfigurableFaultsSetTheirStatusBitsAndEscalateWhenDisabledOrMasked) {
    const FaultCase cases[] = {
        {"LDR unaligned, trap on", kLdr, 1, kUnalignTrp, kUsgFaultEna, 0, kUsageFault, kUnaligned, 0},
        {"LDR unaligned, trap off", kLdr, 1, 0, kUsgFaultEna, 0, 0, 0, 0},
        {"LDRH unaligned, trap on", kLdrh, 3, kUnalignTrp, kUsgFaultEna, 0, kUsageFault, kUnaligned, 0},
        {"LDRH halfword-aligned, trap on", kLdrh, 2, kUnalignTrp, kUsgFaultEna, 0, 0, 0, 0},
        {"LDR halfword-aligned, trap on", kLdr, 2, kUnalignTrp, kUsgFaultEna, 0, kUsageFault, kUnaligned, 0},
        {"LDRB odd, trap on", kLdrb, 1, kUnalignTrp, kUsgFaultEna, 0, 0, 0, 0},
        {"STR unaligned, trap on", kStr, 1, kUnalignTrp, kUsgFaultEna, 0, kUsageFault, kUnaligned, 0},
        {"STRH unaligned, trap on", kStrh, 1, kUnalignTrp, kUsgFaultEna, 0, kUsageFault, kUnaligned, 0},
        {"STR unaligned, trap off", kStr, 1, 0, kUsgFaultEna, 0, 0, 0, 0},
        {"LDR post-indexed unaligned, trap on", kLdrPostIndex, 1, kUnalignTrp, kUsgFaultEna, 0, kUsageFault, kUnaligned, 0},
        {"LDM unaligned, trap on", kLdm, 2, kUnalignTrp, kUsgFaultEna, 0, kUsageFault, kUnaligned, 0},
        {"LDR unaligned, UsageFault disabled", kLdr, 1, kUnalignTrp, 0, 0, kHardFault, kUnaligned, kForced},
        {"LDR unaligned, BASEPRI above UsageFault", kLdr, 1, kUnalignTrp, kUsgFaultEna, 0x40, kHardFault, kUnaligned, kForced},
        {"LDR unaligned, BASEPRI below UsageFault", kLdr, 1, kUnalignTrp, kUsgFaultEna, 0xC0, kUsageFault, kUnaligned, 0},
        {"UDIV by 0, trap on", kUdiv, 0, kDiv0Trp, kUsgFaultEna, 0, kUsageFault, kDivByZero, 0},
        {"SDIV by 0, trap on", kSdiv, 0, kDiv0Trp, kUsgFaultEna, 0, kUsageFault, kDivByZero, 0},
        {"SDIV by 0, UsageFault disabled", kSdiv, 0, kDiv0Trp, 0, 0, kHardFault, kDivByZero, kForced},
        {"UDIV by 0, trap off", kUdiv, 0, 0, kUsgFaultEna, 0, 0, 0, 0},
        {"UDF", kUdf, 0, 0, kUsgFaultEna, 0, kUsageFault, kUndefInstr, 0},
        {"UDF, UsageFault disabled", kUdf, 0, 0, 0, 0, kHardFault, kUndefInstr, kForced},
        {"BX to an even address", kBx, 0, 0, kUsgFaultEna, 0, kUsageFault, kInvState, 0},
        {"UDIV by 0 in an IT block, condition true", kUdivIt, 7, kDiv0Trp, kUsgFaultEna, 0, kUsageFault, kDivByZero, 0, true, 0},
        {"UDIV in an IT block, condition false", kUdivIt, 7, kDiv0Trp, kUsgFaultEna, 0, 0, 0, 0, true, 1},
        {"LDR unaligned in an IT block, condition true", kLdrIt, 1, kUnalignTrp, kUsgFaultEna, 0, kUsageFault, kUnaligned, 0, false, 0},
        {"LDR unaligned in an IT block, condition false", kLdrIt, 1, kUnalignTrp, kUsgFaultEna, 0, 0, 0, 0, false, 1},
        {"LDR from unmapped memory", kLdr, kUnmapped, 0, kBusFaultEna, 0, kBusFault, kPrecisErr | kBfarValid, 0, true},
        {"LDR from unmapped memory, BusFault disabled", kLdr, kUnmapped, 0, 0, 0, kHardFault, kPrecisErr | kBfarValid, kForced, true},
        {"BX to unmapped memory", kBx, kUnmapped | 1, 0, kBusFaultEna, 0, kBusFault, kIbusErr, 0, true},
        {"BX to unmapped memory, BusFault masked", kBx, kUnmapped | 1, 0, kBusFaultEna, 0x40, kHardFault, kIbusErr, kForced, true},
    };
    uint32_t buf = h().alloc(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool divide = c.index == kUdiv || c.index == kSdiv;
        h().write(buf, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0});
        uint32_t a0 = divide ? 7 : c.absolute ? c.offset : buf + c.offset;
        uint32_t a1 = divide ? 0 : c.a1;
        uint32_t r = h().call("fault_case", {c.index, a0, a1, c.ccr, c.enables, c.basepri});
        EXPECT_EQ(int(field("g_fault", 0)), c.exc);
        EXPECT_EQ(field("g_fault", 1), c.cfsr);
        EXPECT_EQ(field("g_fault", 2), c.hfsr);
        if (c.exc) {
            EXPECT_EQ(r, kFaulted);
            uint32_t case_pc = h().read32(h().sym("g_case_pc"));
            // A branch faults at its target; in the IT cases the access is the third instruction.
            uint32_t fault_pc = c.index == kBx ? a0 & ~1u : c.index >= kUdivIt ? case_pc + 4 : case_pc;
            EXPECT_EQ(field("g_fault", 4), fault_pc) << "stacked PC: the faulting instruction";
            EXPECT_EQ(field("g_fault", 5), a0) << "r0 as before the instruction";
            EXPECT_EQ(field("g_fault", 6), a1) << "r1 as before the instruction";
            EXPECT_EQ(field("g_fault", 7), 0u) << "status bits clear after writing them back";
            if (c.cfsr & kBfarValid) {
                EXPECT_EQ(field("g_fault", 3), a0) << "BFAR";
            }
            EXPECT_EQ(h().read(buf, 8), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}))
                << "a faulting store leaves memory alone";
        } else {
            EXPECT_NE(r, kFaulted);
        }
    }
    // What the instructions did without a trap.
    EXPECT_EQ(h().call("fault_case", {kUdiv, 7, 0, 0, 0, 0}), 0u) << "UDIV by 0 gives 0";
    EXPECT_EQ(h().call("fault_case", {kLdrPostIndex, buf + 1, 0, 0, 0, 0}), buf + 5);
    h().call("fault_case", {kStr, buf + 1, 0xA1B2C3D4, 0, 0, 0});
    EXPECT_EQ(h().read(buf, 6), (std::vector<uint8_t>{0x11, 0xD4, 0xC3, 0xB2, 0xA1, 0x66}));
    h().free_all();
}

// Code entered in Arm state: through a vector whose bit 0 (the Thumb state)
// is clear, or by an exception return to a frame whose xPSR lacks the Thumb
// bit (a thread frame made by hand without it). Its first instruction faults
// with INVSTATE and is stacked; the fault handler sets the Thumb bit and the
// code then runs.
TEST_F(Core, CodeEnteredInArmStateFaultsAtItsFirstInstruction) {
    struct {
        const char* name;
        const char* fn;
        uint32_t enables;
        int exc;
        uint32_t hfsr;
    } cases[] = {
        {"vector, UsageFault enabled", "even_vector_case", kUsgFaultEna, kUsageFault, 0},
        {"vector, UsageFault disabled", "even_vector_case", 0, kHardFault, kForced},
        {"return, UsageFault enabled", "thumbless_return_case", kUsgFaultEna, kUsageFault, 0},
        {"return, UsageFault disabled", "thumbless_return_case", 0, kHardFault, kForced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h().call(c.fn, {c.enables}), 1u) << "PendSV ran once";
        EXPECT_EQ(int(field("g_fault", 0)), c.exc);
        EXPECT_EQ(field("g_fault", 1), kInvState);
        EXPECT_EQ(field("g_fault", 2), c.hfsr);
        uint32_t at = std::string(c.fn) == "even_vector_case" ? h().sym("PendSV_Handler") & ~1u
                                                              : h().read32(h().sym("g_pendsv_return"));
        EXPECT_EQ(field("g_fault", 4), at) << "stacked PC";
    }
}

// SHCSR: a fault pended by software is taken when enabled (and then shows
// as active), waits when not; writing 0 to the pending bit withdraws it.
TEST_F(Core, ShcsrPendsEnablesAndShowsTheSystemHandlers) {
    constexpr uint32_t kShcsr = 0xE000ED24, kUsgFaultPended = 1u << 12, kUsgFaultAct = 1u << 3;
    EXPECT_EQ(h().call("fault_case", {kStoreWord, kShcsr, kUsgFaultEna | kUsgFaultPended, 0, 0, 0}), kFaulted);
    EXPECT_EQ(field("g_fault", 0), uint32_t(kUsageFault));
    EXPECT_EQ(field("g_fault", 1), 0u) << "no status bits for a fault software pended";
    EXPECT_EQ(field("g_fault", 4), h().read32(h().sym("g_case_pc")) + 2) << "taken right after the store";
    EXPECT_EQ(field("g_fault", 8), kUsgFaultEna | kUsgFaultAct);
    EXPECT_FALSE(h().board().nvic().active(kUsageFault));

    h().call("fault_case", {kStoreWord, kShcsr, kUsgFaultPended, 0, 0, 0});
    EXPECT_EQ(field("g_fault", 0), 0u) << "disabled: not taken";
    EXPECT_TRUE(h().board().nvic().pending(kUsageFault));
    h().call("fault_case", {kStoreWord, kShcsr, 0, 0, 0, 0});
    EXPECT_FALSE(h().board().nvic().pending(kUsageFault));
}

// A frame push that fails is a BusFault (STKERR), or a HardFault when
// BusFault is disabled; the interrupt whose entry failed stays pending.
TEST_F(Core, ExceptionFramePushThatFailsIsStkerr) {
    struct Case {
        uint32_t enables;
        int exc;
        uint32_t hfsr;
    };
    for (const Case c : {Case{kBusFaultEna, kBusFault, 0}, Case{0, kHardFault, kForced}}) {
        SCOPED_TRACE(c.exc);
        EXPECT_EQ(h().call("stkerr_case", {kUnmapped + 0x100, c.enables}), kFaulted);
        EXPECT_EQ(int(field("g_fault", 0)), c.exc);
        EXPECT_EQ(field("g_fault", 1), kStkErr);
        EXPECT_EQ(field("g_fault", 2), c.hfsr);
        EXPECT_EQ(h().read32(h().sym("g_order_len")), 1u) << "interrupt 8 taken once the stack works";
        EXPECT_EQ(h().read32(h().sym("g_order")), 8u);
    }
}

// A bad exception return is INVPC, as the architecture's exception return
// has it: an invalid EXC_RETURN (or a return from an exception no longer
// active) deactivates the exception and is tail-chained from handler mode,
// no frame pushed, LR 0xF0000000 + the value; a thread frame
// whose xPSR holds an exception number is INVPC after the deactivation,
// with that frame left where it was and LR the EXC_RETURN it came with.
// Out-of-range numbers are among them: nothing indexes past the NVIC.
TEST_F(Core, BadExceptionReturnIsInvpcTailChainedOnTheStackInUse) {
    constexpr uint32_t kInvpc = 1u << 18, kPendSvAct = 1u << 10, kUsgFaultAct = 1u << 3;
    struct Case {
        const char* what;
        uint32_t kind, value;
        bool lr_is_value;  // LR: 0xF0000000 | value, else PendSV's own EXC_RETURN
    };
    const Case cases[] = {
        {"EXC_RETURN 0xFFFFFFF5 (handler mode on the process stack)", 0, 0xFFFFFFF5, true},
        {"EXC_RETURN 0xFFFFFF71 (reserved bits clear)", 0, 0xFFFFFF71, true},
        {"thread frame with IPSR 11", 1, 11, false},
        {"thread frame with IPSR 14 (the returning exception)", 1, 14, false},
        {"thread frame with IPSR 71 (last interrupt)", 1, 71, false},
        {"thread frame with IPSR 72 (past the last)", 1, 72, false},
        {"thread frame with IPSR 224", 1, 224, false},
        {"thread frame with IPSR 264", 1, 264, false},
        {"thread frame with IPSR 511", 1, 511, false},
        {"return from an exception no longer active", 2, 0, false},
    };
    auto bad = [&](int i) { return field("g_bad", i); };  // mode, lr, msp, psp, cfsr, shcsr, resume_lr
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(h().call("bad_return_case", {c.kind, c.value}), 1u);
        std::printf("%-56s exc %u CFSR 0x%08X LR 0x%08X SP 0x%08X (frame 0x%08X) PendSV %s\n", c.what,
                    field("g_fault", 0), bad(4), bad(1), bad(2), h().read32(h().sym("g_pendsv_frame")),
                    (bad(5) & kPendSvAct) ? "active" : "inactive");
        EXPECT_EQ(field("g_fault", 0), uint32_t(kUsageFault));
        EXPECT_EQ(bad(4), kInvpc) << "CFSR";
        EXPECT_EQ(bad(2), h().read32(h().sym("g_pendsv_frame"))) << "entered on the stack in use, no frame pushed";
        EXPECT_EQ(bad(1), c.lr_is_value ? (0xF0000000u | c.value) : bad(6)) << "LR";
        EXPECT_FALSE(bad(5) & kPendSvAct) << "PendSV deactivated";
        EXPECT_TRUE(bad(5) & kUsgFaultAct);
        for (int e = 1; e < Nvic::kExceptions; ++e) EXPECT_FALSE(h().board().nvic().active(e)) << "afterwards " << e;
        EXPECT_EQ(h().board().current_exception(), 0);
    }
}

// Caught by the debugger (the run stops at the return), an INVPC of an
// exception return is delivered as it would have been taken: tail-chained.
TEST(CoreInvpc, CaughtBadReturnIsDeliveredTailChained) {
    constexpr uint32_t kInvpc = 1u << 18;
    for (uint32_t kind : {0u, 1u}) {
        SCOPED_TRACE(kind);
        Harness fresh(kImage);
        Board& b = fresh.board();
        b.catch_faults(true);
        try {
            fresh.call("bad_return_case", {kind, kind == 0 ? 0xFFFFFFF5u : 511u});
            ADD_FAILURE() << "not caught";
        } catch (const SimError& e) {
            EXPECT_NE(std::string(e.what()).find("exception return"), std::string::npos) << e.what();
        }
        b.catch_faults(false);
        RunResult r = b.run();
        EXPECT_EQ(r.reason, StopReason::Breakpoint) << r.message;
        auto bad = [&](int i) { return fresh.read32(fresh.sym("g_bad") + 4 * uint32_t(i)); };
        EXPECT_EQ(bad(4), kInvpc);
        EXPECT_EQ(bad(2), fresh.read32(fresh.sym("g_pendsv_frame"))) << "no frame pushed";
        EXPECT_EQ(bad(1), kind == 0 ? 0xFFFFFFF5u : bad(6));
        EXPECT_EQ(b.current_exception(), 0);
    }
}

// The debugger's and serve's register writes: an xPSR whose IPSR is not 0
// or an active exception is refused, the register unchanged.
TEST_F(Core, XpsrWriteWithAnInactiveExceptionNumberIsRefused) {
    Board& b = h().board();
    uint32_t before = b.reg(UC_ARM_REG_XPSR);
    for (uint32_t ipsr : {1u, 3u, 11u, 15u, 71u, 72u, 264u, 511u}) {
        EXPECT_THROW(b.set_reg(UC_ARM_REG_XPSR, (before & ~0x1FFu) | ipsr), SimError) << ipsr;
        EXPECT_EQ(b.reg(UC_ARM_REG_XPSR), before);
    }
    b.set_reg(UC_ARM_REG_XPSR, before | 0xF8000000u);  // flags and thread mode: taken
    EXPECT_EQ(b.reg(UC_ARM_REG_XPSR) & 0xF80001FFu, 0xF8000000u);
    b.set_reg(UC_ARM_REG_XPSR, before);
}

// CPACR: an FP instruction without access to CP10/CP11 is NOCP (the
// instruction's PC stacked), HardFault when UsageFault is disabled.
TEST_F(Core, FpInstructionWithoutCpacrAccessIsNocp) {
    constexpr uint32_t kNocp = 1u << 19;
    struct Case {
        uint32_t access, enables;
        int exc;
        uint32_t cfsr, hfsr;
    };
    for (const Case c : {Case{3, kUsgFaultEna, 0, 0, 0}, Case{1, kUsgFaultEna, 0, 0, 0},
                         Case{0, kUsgFaultEna, kUsageFault, kNocp, 0}, Case{0, 0, kHardFault, kNocp, kForced}}) {
        SCOPED_TRACE(c.access);
        uint32_t r = h().call("nocp_case", {c.access, c.enables});
        EXPECT_EQ(r == kFaulted, c.exc != 0);
        EXPECT_EQ(int(field("g_fault", 0)), c.exc);
        EXPECT_EQ(field("g_fault", 1), c.cfsr);
        EXPECT_EQ(field("g_fault", 2), c.hfsr);
        if (c.exc) EXPECT_EQ(field("g_fault", 4), h().read32(h().sym("g_case_pc"))) << "the VADD's PC stacked";
    }
}

// An exception entry clears the local monitor: a STREX after it fails and
// stores nothing, unless an LDREX came after the exception.
TEST_F(Core, ExceptionEntryClearsTheLocalExclusiveMonitor) {
    struct Case {
        const char* what;
        uint32_t where, pend;
        uint32_t status, interrupts;
    };
    const Case cases[] = {
        {"LDREX, STREX", 0, 0, 0, 0},
        {"LDREX, interrupt, STREX", 0, 1, 1, 1},
        {"interrupt, LDREX, STREX", 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t word = h().read32(h().sym("g_exclusive_word"));
        uint32_t r = h().call("exclusive_case", {c.where, c.pend});
        EXPECT_EQ(r & 0xF, c.status) << "STREX status";
        EXPECT_EQ(r >> 4, c.interrupts);
        EXPECT_EQ(h().read32(h().sym("g_exclusive_word")), word + (c.status ? 0 : 1));
    }
}

// Reset as the core defines it: the masks and CONTROL clear, thread mode,
// and a fault the debugger caught before it is dropped, not delivered at
// the reset vector.
TEST(CoreReset, ClearsTheMasksAndDropsACaughtFault) {
    Harness fresh(kImage);
    Board& b = fresh.board();
    b.catch_faults(true);
    EXPECT_THROW(fresh.call("fault_case", {kUdf, 0, 0, 0, kUsgFaultEna, 0}), SimError) << "the fault is caught";
    b.catch_faults(false);
    b.set_reg(UC_ARM_REG_BASEPRI, 0x40);
    b.set_reg(UC_ARM_REG_FAULTMASK, 1);
    b.set_reg(UC_ARM_REG_PRIMASK, 1);
    b.set_reg(UC_ARM_REG_CONTROL, 1);
    b.reset();
    for (int r : {UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_IPSR})
        EXPECT_EQ(b.reg(r), 0u) << "register " << r;
    uint32_t reset_vector = b.read32(4) & ~1u;
    EXPECT_EQ(b.pc(), reset_vector);
    b.set_instruction_budget(1);
    EXPECT_EQ(b.run().reason, StopReason::InstructionLimit);
    EXPECT_EQ(b.current_exception(), 0) << "no UsageFault delivered after the reset";
    EXPECT_LT(b.pc() - reset_vector, 5u);
}

// Nothing can take a fault in a HardFault handler or under FAULTMASK: the
// board stops with a lockup that names the fault.
TEST_F(Core, FaultThatNothingCanTakeIsALockupNamingIt) {
    Harness fresh(kImage);
    Board& b = fresh.board();
    b.set_reg(UC_ARM_REG_FAULTMASK, 1);
    try {
        fresh.call("fault_case", {kUdf, 0, 0, 0, kUsgFaultEna, 0});
        FAIL() << "a fault under FAULTMASK returned";
    } catch (const SimError& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("lockup: undefined instruction at PC"), std::string::npos) << m;
        EXPECT_NE(m.find("HardFault (HFSR FORCED, CFSR UNDEFINSTR)"), std::string::npos) << m;
    }
}

}  // namespace

namespace {

// A level-sensitive device line: pending while high and not active, pending
// again after the return from its handler while still high; a pulse (and a
// line gone low) leaves one latched pending bit.
TEST(NvicLines, LevelLineRependsWhileHighAndPulseLatchesOnce) {
    Board b;
    Nvic& n = b.nvic();
    constexpr int kIrq = 9, kExc = 16 + kIrq;
    constexpr uint32_t kIcpr = 0x180;
    n.set_line(kIrq, true);
    EXPECT_TRUE(n.pending(kExc));
    n.write(kIcpr, 4, 1u << kIrq);
    EXPECT_TRUE(n.pending(kExc)) << "ICPR while the line is high: pends again";
    // Entry: active, no longer pending though the line stays high.
    n.set_active(kExc, true);
    n.clear_pending(kExc);
    EXPECT_FALSE(n.pending(kExc));
    n.set_active(kExc, false);
    EXPECT_TRUE(n.pending(kExc)) << "return while still high: pending again";
    n.set_active(kExc, true);
    n.clear_pending(kExc);
    n.set_line(kIrq, false);
    n.set_active(kExc, false);
    EXPECT_FALSE(n.pending(kExc)) << "line low at the return: nothing more";

    n.set_line(kIrq, true);
    n.set_line(kIrq, false);
    EXPECT_TRUE(n.pending(kExc)) << "a line that went low leaves its pending bit latched";
    n.write(kIcpr, 4, 1u << kIrq);
    EXPECT_FALSE(n.pending(kExc));

    n.raise_irq(kIrq);
    n.set_active(kExc, true);
    n.clear_pending(kExc);
    n.set_active(kExc, false);
    EXPECT_FALSE(n.pending(kExc)) << "a pulse pends once";

    for (int bad : {-1, Nvic::kIrqCount, 511}) {
        n.set_line(bad, true);
        n.raise_irq(bad);
        EXPECT_FALSE(n.line(bad));
    }
    EXPECT_EQ(n.highest_pending(), Nvic::kNoException) << "out-of-range lines change nothing";
}

// EXTI: PR is the pending latch; the group's NVIC line is high while a bit
// of it is pending and unmasked, and low once PR is cleared.
TEST(NvicLines, ExtiGroupLineIsHighWhilePendingAndUnmasked) {
    Board b;
    Exti* exti = b.find<Exti>();
    ASSERT_NE(exti, nullptr);
    Nvic& n = b.nvic();
    constexpr uint32_t kIcpr = 0x180;
    struct Case {
        unsigned line;
        int irq;
    };
    for (const Case c : {Case{0, 7}, Case{4, 11}, Case{7, 21}, Case{13, 44}}) {
        SCOPED_TRACE(c.line);
        uint32_t bit = 1u << c.line;
        exti->write(Exti::kSwier, 4, bit);
        EXPECT_FALSE(n.line(c.irq)) << "masked: pending in PR only";
        exti->write(Exti::kImr, 4, bit);
        EXPECT_TRUE(n.line(c.irq));
        n.write(kIcpr + 4 * uint32_t(c.irq / 32), 4, 1u << (c.irq % 32));
        EXPECT_TRUE(n.pending(16 + c.irq)) << "PR still set: pending again";
        exti->write(Exti::kPr, 4, bit);
        EXPECT_FALSE(n.line(c.irq));
        n.write(kIcpr + 4 * uint32_t(c.irq / 32), 4, 1u << (c.irq % 32));
        EXPECT_FALSE(n.pending(16 + c.irq));
        exti->write(Exti::kImr, 4, 0);
    }
}

}  // namespace
