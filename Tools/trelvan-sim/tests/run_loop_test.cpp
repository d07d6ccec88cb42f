// The run loop: limits that no firmware action can skip, exact instruction
// counts, and the slow paths of the board.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
