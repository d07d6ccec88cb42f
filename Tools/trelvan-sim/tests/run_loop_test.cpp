// The run loop: limits that no firmware action can skip, exact instruction
// counts, and the slow paths of the board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "trelvan/sim/harness.h"

using namespace trelvan::sim;

namespace {

const std::string kImage = TRELVAN_FW_DIR "/tests/firmware/board_test/run_loop_test.elf";

class RunLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = std::make_unique<Harness>(kImage);
        shared_->trace().enabled = false;  // the loops make millions of accesses
    }
    static void TearDownTestSuite() { shared_.reset(); }
    Harness& h() { return *shared_; }
    Board& b() { return shared_->board(); }
    static std::unique_ptr<Harness> shared_;
};
std::unique_ptr<Harness> RunLoopTest::shared_;

// A limit is reached exactly: the run stops at the first instruction boundary
// at or past it, whatever the firmware does to the clock meanwhile.
TEST_F(RunLoopTest, VirtualTimeLimitStopsAtTheFirstBoundaryPastIt) {
    struct Case { const char* name; const char* fn; uint32_t arg; double ahead; uint32_t clock_after; };
    for (const Case& c : {Case{"clock register rewritten for ever", "rcc_rewrite_loop", 0, 0.01, kResetClockHz},
                          Case{"limit far below the heartbeat", "divide_clock_and_spin", 0, 0.0001, kResetClockHz},
                          Case{"clock halved during the run", "divide_clock_and_spin", 1, 0.01, kResetClockHz / 2},
                          Case{"clock divided by 16 during the run", "divide_clock_and_spin", 4, 0.003,
                               kResetClockHz / 16}}) {
        SCOPED_TRACE(c.name);
        double limit = b().seconds() + c.ahead;
        b().set_time_limit(limit);
        try {
            h().call(c.fn, {c.arg}, 50'000'000);
            ADD_FAILURE() << "the call returned";
        } catch (const SimError& e) {
            EXPECT_NE(std::string(e.what()).find("virtual-time limit reached"), std::string::npos) << e.what();
        }
        b().set_time_limit(0);
        EXPECT_EQ(b().core_clock_hz(), c.clock_after);
        double one_cycle = 1.0 / b().core_clock_hz();
        EXPECT_GE(b().seconds(), limit);
        EXPECT_LT(b().seconds(), limit + 1.5 * one_cycle);
        h().call("set_clock_divider", {0});
    }
}

TEST_F(RunLoopTest, InstructionBudgetIsExact) {
    for (uint64_t budget : {1ull, 7ull, 1000ull, 3'000'001ull}) {
        EXPECT_THROW(h().call("rcc_rewrite_loop", {}, budget), SimError);
        EXPECT_EQ(h().last_instructions(), budget);
    }
}

// The host-time guard ends a run that virtual time does not bound.
TEST_F(RunLoopTest, HostTimeGuardEndsARunWithoutVirtualLimit) {
    b().set_host_time_limit(0.05);
    try {
        h().call("rcc_rewrite_loop", {}, 1ull << 32);
        ADD_FAILURE() << "the call returned";
    } catch (const SimError& e) {
        EXPECT_NE(std::string(e.what()).find("host-time limit reached"), std::string::npos) << e.what();
    }
    b().set_host_time_limit(0);
}

// Every store into eflash reaches the controller, in order, and none changes
// the array itself, whatever the form of the store.
TEST_F(RunLoopTest, StoresIntoEflashReachTheControllerAndLeaveTheArray) {
    struct Case { const char* fn; uint32_t n; std::vector<uint32_t> addrs; };
    const Case cases[] = {
        {"eflash_store_loop", 3, {0x40000, 0x40000, 0x40000}},
        {"eflash_writeback_store_loop", 2, {0x40000, 0x40000}},
        {"eflash_store_multiple_loop", 2, {0x40000, 0x40004, 0x40008, 0x4000C, 0x40000, 0x40004, 0x40008, 0x4000C}},
        {"eflash_store_beside_sram", 2, {0x40000, 0x40000}},
    };
    Board& board = b();
    std::vector<uint8_t> before(board.eflash().begin(), board.eflash().end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fn);
        h().trace().enabled = true;
        h().trace().clear();
        h().call(c.fn, {c.n});
        h().trace().enabled = false;
        auto stores = h().trace().in_range(kEflashBase, kEflashBase + kEflashSize);
        ASSERT_EQ(stores.size(), c.addrs.size());
        for (size_t i = 0; i < stores.size(); ++i) {
            EXPECT_TRUE(stores[i].write);
            EXPECT_EQ(stores[i].addr, c.addrs[i]);
        }
        EXPECT_EQ(h().trace().flag_count(), c.addrs.size());  // no unlock word before any of them
        EXPECT_TRUE(std::equal(before.begin(), before.end(), board.eflash().begin()));
    }
}

// Code the firmware writes into SRAM runs as last written, on either engine.
TEST(RunLoop, CodeRewrittenInSramRunsAsRewritten) {
    for (bool per_instruction : {false, true}) {
        SCOPED_TRACE(per_instruction ? "per instruction" : "per block");
        BoardConfig config;
        config.per_instruction = per_instruction;
        Harness h(kImage, config);
        EXPECT_EQ(h.call("sram_code_rewritten", {1, 5, 9}), 5u + 9u);
        EXPECT_EQ(h.call("sram_code_rewritten", {300, 7, 200}), 300u * (7 + 200));
    }
}

// Instructions from addr up to and including the first BX LR.
uint64_t straight_line_length(const Board& b, uint32_t addr) {
    uint64_t n = 1;
    for (uint16_t hw; (hw = b.halfword(addr)) != 0x4770; ++n) addr += (hw & 0xF800) >= 0xE800 ? 4 : 2;
    return n;
}

// Every instruction of an IT block counts, whether its condition holds or not.
TEST_F(RunLoopTest, InstructionsAnItBlockSkipsAreCounted) {
    constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
    struct Case { const char* fn; uint32_t flags; uint32_t ran; };
    const Case cases[] = {
        {"ittee_eq", Z, 0x3},      {"ittee_eq", 0, 0xC},      {"itete_cs", C, 0x5},  {"itete_cs", 0, 0xA},
        {"ittte_mi", N, 0x7},      {"ittte_mi", 0, 0x8},      {"iteee_vs", V, 0x1},  {"iteee_vs", 0, 0xE},
        {"itttt_hi", C, 0xF},      {"itttt_hi", C | Z, 0x0},  {"iteet_ge", N | V, 0x9}, {"iteet_ge", N, 0x6},
    };
    Board& board = b();
    h().call("no_it_block", {0});
    uint64_t overhead = h().last_instructions() - straight_line_length(board, h().sym("no_it_block") & ~1u);
    std::printf("%-10s %-6s %4s %8s %10s\n", "block", "flags", "ran", "counted", "reference");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " flags " + std::to_string(c.flags >> 28));
        EXPECT_EQ(h().call(c.fn, {c.flags}), c.ran);
        uint64_t reference = straight_line_length(board, h().sym(c.fn) & ~1u) + overhead;
        std::printf("%-10s 0x%X    0x%X %8llu %10llu\n", c.fn, c.flags >> 28, c.ran,
                    (unsigned long long)h().last_instructions(), (unsigned long long)reference);
        EXPECT_EQ(h().last_instructions(), reference);
    }
    // A loop whose passes are 25 instructions, 13 of them conditional.
    h().call("it_loop", {10});
    uint64_t ten = h().last_instructions();
    h().call("it_loop", {30});
    std::printf("it_loop: %llu instructions per pass\n", (unsigned long long)(h().last_instructions() - ten) / 20);
    EXPECT_EQ(h().last_instructions() - ten, 20u * 25);
}

}  // namespace
