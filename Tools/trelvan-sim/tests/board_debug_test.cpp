// The board's debugging side: whole-state save and restore, stepping,
// breakpoints, watchpoints and stop requests, on the debugger's test image.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <chrono>
#include <thread>
#include <vector>

#include "trelvan/sim/board_state.h"
#include "trelvan/sim/harness.h"

using namespace trelvan::sim;

namespace {

const std::string kImage = TRELVAN_FW_DIR "/tests/firmware/gdb_test/gdb_test.elf";
const std::string kSpin = TRELVAN_FW_DIR "/tests/firmware/board_test/spin_test.elf";

// Every register the debugger shows, the SRAM, time and console: what a
// restore must bring back.
struct Snapshot {
    std::vector<uint32_t> regs;
    std::vector<uint8_t> sram;
    uint64_t instructions, cycles;
    double seconds;
    std::string console;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(Board& b) {
    Snapshot s;
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) s.regs.push_back(b.reg(r));
    for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) s.regs.push_back(b.reg(r));
    for (int r : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_FPSCR, UC_ARM_REG_MSP,
                  UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL})
        s.regs.push_back(b.reg(r));
    s.sram.resize(kSramSize);
    b.read_mem(kSramBase, s.sram.data(), kSramSize);
    s.instructions = b.instructions();
    s.cycles = b.cycles();
    s.seconds = b.seconds();
    s.console = b.console();
    return s;
}

RunResult run_for(Board& b, uint64_t n) {
    b.set_instruction_budget(n);
    RunResult r = b.run();
    b.clear_instruction_budget();
    return r;
}

class BoardDebugTest : public ::testing::Test {
protected:
    // At main with five SysTick interrupts to come (g_mode 1).
    BoardDebugTest() : h_(kImage) { h_.write32(h_.sym("g_mode"), 1); }
    Board& b() { return h_.board(); }
    uint32_t ticks() { return h_.read32(h_.sym("g_ticks")); }
    Harness h_;
};

TEST_F(BoardDebugTest, RestoreBringsBackEveryRegisterMemoryTimeAndTheRunThatFollows) {
    ASSERT_EQ(run_for(b(), 15'000).reason, StopReason::InstructionLimit);
    ASSERT_EQ(ticks(), 1u);  // inside the ticking loop: SysTick, NVIC and timers are live
    BoardState saved = b().save();
    Snapshot at_save = snapshot(b());

    ASSERT_EQ(b().run().reason, StopReason::Exit);
    Snapshot at_end = snapshot(b());
    ASSERT_NE(at_end.console.find("five ticks"), std::string::npos);

    // The special registers too (the CPU context of libunicorn and the board's own copy).
    b().set_reg(UC_ARM_REG_BASEPRI, 0x40);
    b().set_reg(UC_ARM_REG_PRIMASK, 1);
    b().set_reg(UC_ARM_REG_PSP, 0x20001000);
    b().set_reg(UC_ARM_REG_S3, 0x3F800000);
    b().restore(saved);
    EXPECT_EQ(snapshot(b()), at_save);

    // Deterministic from there: the same end, the same console, the same exit.
    RunResult again = b().run();
    EXPECT_EQ(again.reason, StopReason::Exit);
    EXPECT_EQ(again.status, 25);
    EXPECT_EQ(snapshot(b()), at_end);
}

TEST_F(BoardDebugTest, ConsoleTextShownOnceAcrossARestore) {
    std::string shown;
    b().console_sink = [&](char c) { shown.push_back(c); };
    BoardState saved = b().save();
    ASSERT_EQ(b().run().reason, StopReason::Exit);
    b().restore(saved);
    ASSERT_EQ(b().run().reason, StopReason::Exit);
    EXPECT_EQ(shown, "five ticks\n");
    EXPECT_EQ(b().console(), "five ticks\n");
    // Text printed after clear_console() is new text.
    b().clear_console();
    b().restore(saved);
    ASSERT_EQ(b().run().reason, StopReason::Exit);
    EXPECT_EQ(shown, "five ticks\nfive ticks\n");
}

TEST_F(BoardDebugTest, ScheduledEventsArePartOfTheSavedState) {
    int fired = 0;
    b().schedule_seconds(b().seconds() + 100e-6, [&] { ++fired; });
    BoardState saved = b().save();
    ASSERT_EQ(b().run().reason, StopReason::Exit);
    ASSERT_EQ(fired, 1);
    b().restore(saved);
    ASSERT_EQ(b().run().reason, StopReason::Exit);
    EXPECT_EQ(fired, 2);  // the re-run meets it again, at the same virtual time
}

// One instruction at a time through the SysTick interrupts is the run
// without stops, instruction for instruction.
TEST_F(BoardDebugTest, SteppingSeesWhatTheRunWithoutStopsSees) {
    constexpr uint64_t kSteps = 25'000;
    Harness free_run(kImage);
    free_run.write32(free_run.sym("g_mode"), 1);
    Board& f = free_run.board();
    f.record_instructions(0, kEflashBase + kEflashSize);
    ASSERT_EQ(run_for(f, kSteps).reason, StopReason::InstructionLimit);
    f.stop_recording();

    std::vector<uint32_t> stepped;
    for (uint64_t i = 0; i < kSteps; ++i) {
        stepped.push_back(b().pc());
        ASSERT_EQ(run_for(b(), 1).reason, StopReason::InstructionLimit);
    }
    EXPECT_EQ(stepped, f.executed());
    EXPECT_EQ(snapshot(b()), snapshot(f));
    EXPECT_GE(ticks(), 2u);
}

TEST_F(BoardDebugTest, BreakpointStopsOncePerArrival) {
    uint32_t handler = h_.sym("SysTick_Handler") & ~1u;
    b().add_breakpoint(handler);
    for (uint32_t n = 0; n < 3; ++n) {
        RunResult r = b().run();
        ASSERT_EQ(r.reason, StopReason::BreakpointHit);
        EXPECT_EQ(r.pc, handler);
        EXPECT_EQ(b().current_exception(), 15);
        EXPECT_EQ(ticks(), n);  // before the handler's first instruction
    }
    b().remove_breakpoint(handler);
    EXPECT_EQ(b().run().reason, StopReason::Exit);
}

TEST_F(BoardDebugTest, WatchpointsReportTheAddressAndStopAfterTheAccess) {
    struct Case {
        WatchKind kind;
        uint32_t offset, len;  // into g_ticks
    };
    for (Case c : {Case{WatchKind::Write, 0, 4}, Case{WatchKind::Read, 0, 4}, Case{WatchKind::Access, 2, 1}}) {
        Harness h(kImage);
        h.write32(h.sym("g_mode"), 1);
        uint32_t addr = h.sym("g_ticks") + c.offset;
        h.board().add_watchpoint(addr, c.len, c.kind);
        RunResult r = h.board().run();
        ASSERT_EQ(r.reason, StopReason::WatchpointHit) << int(c.kind);
        EXPECT_EQ(r.data_addr, addr);
        EXPECT_EQ(r.watch, c.kind);
        // The first access is the loop's read; the first write is the handler's.
        uint32_t written = h.read32(h.sym("g_ticks"));
        EXPECT_EQ(written, c.kind == WatchKind::Write ? 1u : 0u) << int(c.kind);
        h.board().remove_watchpoint(addr, c.len, c.kind);
        EXPECT_EQ(h.board().run().reason, StopReason::Exit);
    }
}

// A watch stop leaves the core after the accessing instruction, counted
// once: the next run goes on to the next access, whether the watchpoint was
// there from the start or set at a breakpoint later.
TEST_F(BoardDebugTest, AfterAWatchStopTheNextRunGoesOnToTheNextAccess) {
    for (bool late : {false, true}) {
        Harness h(kImage);
        h.write32(h.sym("g_mode"), 1);
        Board& b = h.board();
        uint32_t handler = h.sym("SysTick_Handler") & ~1u, addr = h.sym("g_ticks");
        if (late) {
            b.add_breakpoint(handler);
            ASSERT_EQ(b.run().reason, StopReason::BreakpointHit);
            b.remove_breakpoint(handler);
        }
        b.add_watchpoint(addr, 4, WatchKind::Write);
        uint64_t before = 0;
        for (uint32_t n = 1; n <= 3; ++n) {
            RunResult r = b.run();
            ASSERT_EQ(r.reason, StopReason::WatchpointHit) << "late " << late << ", write " << n;
            EXPECT_EQ(h.read32(addr), n);
            EXPECT_EQ(b.pc(), handler + 8) << "after the handler's store";  // ldr, ldr, adds, str
            EXPECT_GT(b.instructions(), before + 1000) << "a SysTick period later";
            before = b.instructions();
        }
    }
}

TEST(BoardDebug, StopRequestFromAnotherThreadStopsASpinningCore) {
    Harness h(kSpin);
    Board& b = h.board();
    b.set_time_limit(1e6);
    std::thread requester([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        b.request_stop();
    });
    b.set_instruction_budget(20'000'000'000ull);  // bounds the test if the request is lost
    RunResult r = b.run();
    requester.join();
    EXPECT_EQ(r.reason, StopReason::StopRequested);
    EXPECT_GT(b.instructions(), 0u);
}

}  // namespace

namespace {

// A deadline (here a timer) that falls just before the stop address must not
// make the run skip it.
TEST(BoardStops, StopAddressRightAfterADeadlineStillStops) {
    Harness first(kImage);
    uint32_t target = first.sym("circle_area") & ~1u;
    first.board().stop_at(target);
    RunResult r = first.board().run();
    ASSERT_EQ(r.reason, StopReason::StopAddress);
    uint64_t at = first.board().instructions(), cycle = first.board().cycles();

    Harness h(kImage);
    h.board().schedule(cycle, [] {});
    h.board().stop_at(target);
    r = h.board().run();
    EXPECT_EQ(r.reason, StopReason::StopAddress);
    EXPECT_EQ(h.board().instructions(), at);
    // And a run from the stop address goes on.
    h.board().set_instruction_budget(10);
    EXPECT_EQ(h.board().run().reason, StopReason::InstructionLimit);
}

}  // namespace

// ---- the debugger's history: saved states, thinning, going back -------------------

#include "../src/gdb/history.h"

namespace {

TEST(History, StaysWithinItsMemoryAndStillReachesEveryEarlierPoint) {
    Harness h(kImage);
    h.write32(h.sym("g_mode"), 1);
    Board& b = h.board();
    BoardState probe = b.save();
    // Room for about six states: the interval has to double a few times.
    gdb::History history(b, {1000, 6 * (probe.bytes() + kEflashSize / 4)});
    history.start();
    uint64_t start = b.instructions();

    // The run as it goes forwards, pausing where the history saves and in
    // between, and remembering some of the points it passed.
    std::vector<std::pair<uint64_t, Snapshot>> seen;
    const uint64_t kEnd = start + 40'000;
    for (int n = 0; b.instructions() < kEnd; ++n) {
        uint64_t step = std::min({history.next_save(), kEnd, b.instructions() + 777}) - b.instructions();
        ASSERT_EQ(run_for(b, step).reason, StopReason::InstructionLimit);
        history.passed();
        if (n % 5 == 0) seen.emplace_back(b.instructions(), snapshot(b));
    }
    ASSERT_GT(seen.size(), 10u);
    EXPECT_LE(history.saved_bytes(), 6 * (probe.bytes() + kEflashSize / 4) + probe.bytes() + kEflashSize);
    EXPECT_GE(history.interval(), 4000u);
    EXPECT_EQ(history.begin(), start);

    // Back to each point, newest first and then oldest: the run was there.
    Snapshot end = snapshot(b);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        history.go_to(it->first);
        EXPECT_EQ(snapshot(b), it->second) << "at " << it->first;
    }
    history.go_to(seen.back().first);
    ASSERT_EQ(run_for(b, kEnd - b.instructions()).reason, StopReason::InstructionLimit);
    EXPECT_EQ(snapshot(b), end);
}

// The debugger changing the board at many points leaves states no re-run can
// make again. Past the memory bound the oldest of them go (the history starts
// later), the interval stays as it is, forward runs still save at it, and
// every changed point still in the history can be reached.
TEST(History, ManyChangedPointsPastTheBoundKeepTheBoundAndTheInterval) {
    Harness h(kImage);
    h.write32(h.sym("g_mode"), 1);
    Board& b = h.board();
    BoardState probe = b.save();
    const size_t bound = 8 * (probe.bytes() + kEflashSize / 4);  // room for about eight states
    gdb::History history(b, {1000, bound});
    history.start();
    uint64_t start = b.instructions();
    std::vector<std::pair<uint64_t, Snapshot>> changed;
    for (int n = 0; n < 80; ++n) {
        ASSERT_EQ(run_for(b, 10).reason, StopReason::InstructionLimit);
        b.set_reg(UC_ARM_REG_R7, 0x1000u + uint32_t(n));  // as a register write from the debugger
        history.forget_future();
        changed.emplace_back(b.instructions(), snapshot(b));
        EXPECT_LE(history.saved_bytes(), bound) << "after change " << n;
    }
    EXPECT_GT(history.begin(), start);
    EXPECT_EQ(history.interval(), 1000u);

    // Forwards from the last change, the periodic saves go on: the interval
    // grows as the length of the run needs (not on every save).
    uint64_t from = b.instructions();
    for (int n = 0; n < 20; ++n) {
        ASSERT_EQ(run_for(b, history.next_save() - b.instructions()).reason, StopReason::InstructionLimit);
        history.passed();
        EXPECT_GT(history.last_saved() + history.interval(), b.instructions());
        EXPECT_LE(history.saved_bytes(), bound);
    }
    EXPECT_LT(history.interval(), b.instructions() - from);

    size_t reached = 0;
    for (auto it = changed.rbegin(); it != changed.rend() && it->first >= history.begin(); ++it, ++reached) {
        history.go_to(it->first);
        EXPECT_EQ(snapshot(b), it->second) << "at " << it->first;
    }
    EXPECT_GT(reached, 0u);
}

TEST(History, LastStopBeforeNowIsTheLatestBreakpointArrival) {
    Harness h(kImage);
    h.write32(h.sym("g_mode"), 1);
    Board& b = h.board();
    gdb::History history(b, {1000});
    history.start();
    uint32_t handler = h.sym("SysTick_Handler") & ~1u;
    b.add_breakpoint(handler);
    std::vector<uint64_t> hits;
    for (int n = 0; n < 3; ++n) {
        for (;;) {
            b.set_instruction_budget(history.next_save() - b.instructions());
            RunResult r = b.run();
            b.clear_instruction_budget();
            if (r.reason == StopReason::BreakpointHit) break;
            ASSERT_EQ(r.reason, StopReason::InstructionLimit);
            history.passed();
        }
        hits.push_back(b.instructions());
    }
    // From the third hit back to the second, then the first, then nothing.
    for (int n = 1; n >= 0; --n) {
        auto r = history.last_stop_before_now(nullptr);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->reason, StopReason::BreakpointHit);
        EXPECT_EQ(b.instructions(), hits[size_t(n)]);
        EXPECT_EQ(b.pc(), handler);
        EXPECT_EQ(h.read32(h.sym("g_ticks")), uint32_t(n));
    }
    EXPECT_FALSE(history.last_stop_before_now(nullptr).has_value());
    EXPECT_EQ(b.instructions(), history.begin());
}

// Firmware that prints without end cannot grow the board's memory: the
// newest text is kept, the sink sees every character, and a restore to a
// length from before the dropped text still counts right.
TEST(Console, KeepsTheNewestTextWithinItsBoundAndCountsAll) {
    Board b;
    uint64_t sunk = 0;
    b.console_sink = [&](char) { ++sunk; };
    const uint64_t early = 100;
    for (uint64_t i = 0; i < early; ++i) b.console_put('a');
    const uint64_t total = 3 * Board::kConsoleKept;
    for (uint64_t i = early; i < total; ++i) b.console_put(char('0' + i % 10));
    EXPECT_EQ(sunk, total);
    EXPECT_EQ(b.console_length(), total);
    EXPECT_LE(b.console().size(), 2 * Board::kConsoleKept);
    EXPECT_GE(b.console().size(), Board::kConsoleKept);
    EXPECT_EQ(b.console().back(), char('0' + (total - 1) % 10));

    b.set_console_length(total - 5);
    EXPECT_EQ(b.console_length(), total - 5);
    EXPECT_EQ(b.console().back(), char('0' + (total - 6) % 10));
    b.set_console_length(early);  // older than what is kept
    EXPECT_EQ(b.console_length(), early);
    b.console_put('z');
    EXPECT_EQ(b.console_length(), early + 1);
    EXPECT_EQ(b.console().back(), 'z');
    EXPECT_EQ(sunk, total);  // shown before: not shown again
}

}  // namespace
