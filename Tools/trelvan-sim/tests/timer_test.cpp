// SysTick, WFI after re-arming, an RTOS-style tickless idle, and the DWT
// cycle counter and ITM stimulus port, on the board; the SysTick image's
// verdicts side by side with QEMU's mps2-an505 (skipped without QEMU).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "trelvan/sim/harness.h"
#include "trelvan/sim/nvic.h"

using namespace trelvan::sim;

namespace {

const std::string kFw = TRELVAN_FW_DIR "/tests/firmware/timer_test/";
constexpr uint32_t kTickPeriod = 10000;  // timer_test.cpp's kPeriod

class Timers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared_ = std::make_unique<Harness>(kFw + "timer_test.elf"); }
    static void TearDownTestSuite() { shared_.reset(); }
    Harness& h() { return *shared_; }
    static std::unique_ptr<Harness> shared_;
};
std::unique_ptr<Harness> Timers::shared_;

// Output of a command (its stdout, or stderr for QEMU's semihosting).
std::string output_of(const std::string& command) {
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return text;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    return text;
}

// The verdict lines (not the raw values, which depend on the SysTick clock).
std::vector<std::string> verdicts(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

TEST_F(Timers, EverySysTickCaseHoldsAndTheTicklessIdleKeepsItsCount) {
    auto v = verdicts(output_of("timeout 60 " TRELVAN_SIM_EXE " run " + kFw + "timer_test.elf --time-limit 20"));
    ASSERT_EQ(v.size(), 6u);
    for (size_t i = 0; i + 1 < v.size(); ++i) EXPECT_NE(v[i].find(": yes"), std::string::npos) << v[i];
    EXPECT_EQ(v.back(), "tickless idle: 10 sleeps of 5 ticks: 50 ticks");
}

TEST(QemuCrossCheck, SysTickCasesAndTicklessIdleAgree) {
    if (std::system("command -v qemu-system-arm >/dev/null 2>&1") != 0) GTEST_SKIP() << "qemu-system-arm is not installed";
    auto board = verdicts(output_of("timeout 60 " TRELVAN_SIM_EXE " run " + kFw + "timer_test.elf --time-limit 20"));
    auto qemu = verdicts(output_of("timeout 60 qemu-system-arm -M mps2-an505 -icount shift=0 -nographic -semihosting "
                                   "-kernel " + kFw + "timer_test_an505.elf 2>&1 >/dev/null"));
    EXPECT_EQ(board, qemu);
}

// The tick count against virtual time: every sleep is accounted, so the
// count is the cycles gone over the period (the last tick just taken).
TEST_F(Timers, TicklessIdleTickCountFollowsVirtualTime) {
    Board& b = h().board();
    for (uint32_t ticks : {2u, 5u, 40u}) {
        uint64_t c0 = b.cycles();
        uint32_t n = h().call("tickless_run", {10, ticks});
        uint64_t gone = b.cycles() - c0;
        std::printf("tickless: 10 sleeps of %u ticks: %u ticks in %llu cycles (%llu periods), %llu instructions\n",
                    ticks, n, (unsigned long long)gone, (unsigned long long)(gone / kTickPeriod),
                    (unsigned long long)h().last_instructions());
        EXPECT_EQ(n, 10 * ticks);
        EXPECT_EQ(gone / kTickPeriod, n);
        EXPECT_LT(h().last_instructions(), gone / 20) << "asleep most of the time";
    }
}

// Programmed for a short period, stopped, re-armed for the longest: the
// short period's deadline is gone, the core sleeps to the new wrap.
TEST_F(Timers, WfiAfterReArmingSleepsToTheNewWrap) {
    Board& b = h().board();
    uint64_t c0 = b.cycles();
    EXPECT_EQ(h().call("wfi_after_rearm"), 1u);
    uint64_t gone = b.cycles() - c0;
    std::printf("wfi after re-arming: woke after %llu cycles\n", (unsigned long long)gone);
    EXPECT_GE(gone, 0x1000000u);
    EXPECT_LT(gone, 0x1000000u + 1000);
}

TEST_F(Timers, DwtCycleCounterCountsCoreCyclesOnlyWhenEnabledTwice) {
    struct Case {
        uint32_t trcena, cyccntena, span;
    };
    // Ten NOPs and the first read: 11 cycles between the two reads.
    for (const Case c : {Case{1, 1, 11}, Case{0, 1, 0}, Case{1, 0, 0}, Case{0, 0, 0}}) {
        EXPECT_EQ(h().call("dwt_span", {c.trcena, c.cyccntena}), c.span)
            << "TRCENA " << c.trcena << " CYCCNTENA " << c.cyccntena;
    }
    // Against the board's cycle count over a call, with a sleep in it.
    Board& b = h().board();
    auto* dwt = b.find<Dwt>();
    ASSERT_NE(dwt, nullptr);
    EXPECT_EQ(h().call("dwt_enable") & 0xFF000001u, 0x0D000001u) << "CTRL: no comparators, no packets, counting";
    uint32_t d0 = dwt->cyccnt();
    uint64_t c0 = b.cycles();
    h().call("spin", {5000});
    h().call("wfi_after_rearm");
    uint32_t d1 = dwt->cyccnt();
    uint64_t c1 = b.cycles();
    std::printf("DWT CYCCNT advanced %u, board cycles %llu\n", d1 - d0, (unsigned long long)(c1 - c0));
    EXPECT_EQ(d1 - d0, uint32_t(c1 - c0));
    EXPECT_GT(d1 - d0, 0x1000000u);
}

TEST_F(Timers, UnmodelledDwtAndItmRegistersReadZeroWithoutAFault) {
    Board& b = h().board();
    h().call("dwt_enable");
    // CPICNT, EXCCNT, SLEEPCNT, LSUCNT, FOLDCNT, PCSR, COMP0, FUNCTION0; ITM port 5.
    for (uint32_t addr : {0xE0001008u, 0xE000100Cu, 0xE0001010u, 0xE0001014u, 0xE0001018u, 0xE000101Cu, 0xE0001020u,
                          0xE0001028u}) {
        b.write32(addr, 0x1234);
        EXPECT_EQ(b.read32(addr), 0u) << std::hex << addr;
    }
    EXPECT_EQ(b.read32(0xE0001FF0), 0x0Du) << "CIDR0";
    EXPECT_EQ(b.read32(0xE0001FFC), 0xB1u) << "CIDR3";
}

TEST_F(Timers, ItmStimulusPortZeroGoesToTheConsole) {
    Board& b = h().board();
    b.clear_console();
    uint32_t text = h().alloc_bytes({'I', 'T', 'M', ' ', 'o', 'k', '\n', 0});
    EXPECT_EQ(h().call("itm_print", {text}), 7u);
    EXPECT_EQ(b.console(), "ITM ok\n");
    h().free_all();
}

}  // namespace
