// The core layer's names, compiled as C and as C++ into one image, do on
// the board what their names say.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <string>

#include "trelvan/sim/harness.h"

using namespace trelvan::sim;

namespace {

// Calls the same set of core-layer checks twice on one simulated board, once through the C build
// and once through the C++ build. Each firmware function leaves its results as words in its own
// output array, which the host reads back by symbol and compares with one shared table. Results
// that depend on the language or the image's layout, or need a mask, are checked one by one after
// the table. A second test seeds core state, lets firmware request a system reset and checks at
// main that the state is gone.
TEST(CoreLayer, EveryNameWorksFromCAndFromCpp) {
    Harness h(TRELVAN_FW_DIR "/tests/firmware/cmsis_test/cmsis_test.elf");
    struct Expect {
        int index;
        const char* what;
        uint32_t value;
    };
    // The index is the word's slot in the firmware's array; slots whose value isn't one fixed
    // number are left to the checks below. With four priority bits, grouping 5 leaves two for
    // preemption and two for subpriority, so (2, 1) encodes as 2 << 2 | 1 = 9.
    const Expect expected[] = {
        {0, "NVIC_GetPendingIRQ after NVIC_SetPendingIRQ", 1},
        {1, "NVIC_GetPendingIRQ after NVIC_ClearPendingIRQ", 0},
        {2, "NVIC_GetEnableIRQ after NVIC_EnableIRQ", 1},
        {3, "NVIC_GetEnableIRQ after NVIC_DisableIRQ", 0},
        {4, "NVIC_GetPriority after NVIC_SetPriority(irq, 9)", 9},
        {5, "NVIC_GetPriority(SysTick_IRQn) after setting 3", 3},
        {6, "NVIC_GetPriorityGrouping after setting 5", 5},
        {7, "NVIC_EncodePriority(5, 2, 1): 2 preempt and 2 sub bits", 9},
        {8, "NVIC_DecodePriority preempt", 2},
        {9, "NVIC_DecodePriority sub", 1},
        {10, "__get_BASEPRI after __set_BASEPRI(0x40)", 0x40},
        {11, "__get_BASEPRI after __set_BASEPRI_MAX(0x20)", 0x20},
        {12, "__get_PRIMASK inside __disable_irq", 1},
        {13, "__get_FAULTMASK inside __disable_fault_irq", 1},
        {16, "__get_PSP after __set_PSP", 0x20001000},
        {17, "__get_PSPLIM after __set_PSPLIM", 0x20000800},
        {19, "SysTick_Config(1000)", 0},
        {20, "SysTick->LOAD after it", 999},
        {21, "SysTick_Config(1 << 25): too long", 1},
        {22, "DWT->CYCCNT over ten NOPs and a load", 11},
        {24, "NVIC_GetActive in thread code", 0},
        {25, "__get_IPSR in thread code", 0},
        {26, "__CLZ(0x00F00000)", 8},
        {27, "__REV(0x11223344)", 0x44332211},
        {28, "__RBIT(1)", 0x80000000},
        {29, "__STREXW after __LDREXW", 0},
    };
    struct Lang {
        const char* function;
        const char* out;
        uint32_t irq;
        char ch;
    };
    for (const Lang l : {Lang{"cmsis_from_c", "g_c_out", 7, 'C'}, Lang{"cmsis_from_cpp", "g_cpp_out", 8, '+'}}) {
        SCOPED_TRACE(l.function);
        // Both passes share the board, so without this the second would also see the first one's
        // 'C'.
        h.board().clear_console();
        EXPECT_EQ(h.call(l.function, {l.irq}), 31u);
        auto out = [&](int i) { return h.read32(h.sym(l.out) + 4 * uint32_t(i)); };
        for (const Expect& e : expected) EXPECT_EQ(out(e.index), e.value) << e.what;
        EXPECT_EQ(out(23), uint32_t(l.ch)) << "ITM_SendChar returns its character";
        EXPECT_EQ(h.board().console(), std::string(1, l.ch)) << "and sends it";
        EXPECT_TRUE(in_sram(out(15), 4)) << "__get_MSP";
        EXPECT_EQ(out(18), h.sym("__StackLimit")) << "__get_MSPLIM: the start-up's limit";
        // Only the two rounding-mode bits are compared, so other FPSCR bits can't fail the check.
        EXPECT_EQ(out(30) & (3u << 22), 3u << 22) << "__get_FPSCR after __set_FPSCR";
        // Priority 15 sits in the byte's upper four bits: 15 << 4 = 0xF0.
        EXPECT_EQ(h.board().nvic().priority_byte(15), 0xF0) << "SysTick_Config: least urgent";
    }
}

// NVIC_SystemReset (AIRCR.SYSRESETREQ) resets the system: the core starts
// at the reset vector again with every model reset, and the RCC records the
// cause (RSR bit 4).
TEST(CoreLayer, SystemResetRequestResetsTheBoard) {
    for (const char* fn : {"cmsis_reset_from_c", "cmsis_reset_from_cpp"}) {
        SCOPED_TRACE(fn);
        Harness h(TRELVAN_FW_DIR "/tests/firmware/cmsis_test/cmsis_test.elf");
        Board& b = h.board();
        constexpr uint32_t kRsr = 0x40021004, kIser0 = 0xE000E100, kSysReq = 1u << 4;
        b.write32(kRsr, 1u << 16);  // clear the recorded causes
        // Bit 3 is interrupt 3, which is exception 16 + 3 = 19 in the calls that take exception
        // numbers.
        b.write32(kIser0, 1u << 3);
        b.nvic().set_pending(16 + 3);
        b.set_reg(UC_ARM_REG_PRIMASK, 1);  // the interrupt waits
        b.set_reg(UC_ARM_REG_BASEPRI, 0x40);
        uint64_t before = b.instructions();
        // Entered by PC and not through call(), since the function ends in a reset and doesn't
        // return.
        b.set_reg(UC_ARM_REG_PC, h.sym(fn));
        b.stop_at(h.sym("main"));
        // Bounds the run if main is never reached; the stop reason then differs and the next check
        // reports it.
        b.set_instruction_budget(100000);
        RunResult r = b.run();
        EXPECT_EQ(r.reason, StopReason::StopAddress) << r.message;
        EXPECT_GT(b.instructions() - before, 20u) << "through the start-up again";
        EXPECT_TRUE(b.read32(kRsr) & kSysReq) << std::hex << b.read32(kRsr);
        // The enable, pending bit and masks were all set before the run, so finding them clear
        // shows that the reset reached them.
        EXPECT_FALSE(b.nvic().enabled(16 + 3));
        EXPECT_FALSE(b.nvic().pending(16 + 3));
        EXPECT_EQ(b.reg(UC_ARM_REG_BASEPRI), 0u);
        EXPECT_EQ(b.reg(UC_ARM_REG_PRIMASK), 0u);
    }
}

}  // namespace
