// The virtual board itself: NVIC operations of the core layer, exception
// entry and return, faults, determinism and the command line's refusals.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <stdlib.h>

#include "trelvan/sim/harness.h"
#include "trelvan/sim/nvic.h"

using namespace trelvan::sim;

namespace {

// Ends with a slash, so tests append a bare file name; TRELVAN_FW_DIR must expand to a string
// literal for the concatenation to compile.
const std::string kImages = TRELVAN_FW_DIR "/tests/firmware/board_test/";

// One Harness serves the whole suite, so registers, memory, peripherals and virtual time carry
// over from test to test; SetUp clears just the trace. A test that changes lasting state, such as
// SysTick or the core clock, has to put it back, and times are measured as differences.
class BoardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared_ = std::make_unique<Harness>(kImages + "board_test.elf"); }
    static void TearDownTestSuite() { shared_.reset(); }
    void SetUp() override { trace().clear(); }
    Harness& h() { return *shared_; }
    Trace& trace() { return shared_->trace(); }

    // Executed instructions of the last call that follow the access, as encodings.
    std::vector<uint32_t> encodings_after(const Access& a) {
        const auto& ex = h().board().executed();
        std::vector<uint32_t> out;
        // Turns positions in the recording into positions in the board's running instruction
        // count. This holds only if the recorded instructions are the last ones executed, without
        // gaps. With 110 executed and 10 recorded, first is 100; an access at instruction 104
        // skips i = 0 to 4, and the result starts at i = 5.
        uint64_t first = h().board().instructions() - ex.size();
        for (size_t i = 0; i < ex.size(); ++i) {
            if (first + i <= a.instruction) continue;
            uint16_t hw = h().board().halfword(ex[i]);
            // In Thumb code a first halfword whose top five bits are 11101, 11110 or 11111 begins
            // a 32-bit instruction. The first halfword goes into the upper half of the result:
            // 0xF3BF followed by 0x8F4F becomes 0xF3BF8F4F, the form kDsbSy has.
            bool wide = (hw & 0xF800) >= 0xE800;
            out.push_back(wide ? (uint32_t(hw) << 16 | h().board().halfword(ex[i] + 2)) : hw);
        }
        return out;
    }

    static std::unique_ptr<Harness> shared_;
};
std::unique_ptr<Harness> BoardTest::shared_;

constexpr uint32_t kNvicIser = 0xE000E100, kNvicIcer = 0xE000E180, kNvicIcpr = 0xE000E280, kNvicIpr = 0xE000E400;
constexpr uint32_t kDsbSy = 0xF3BF8F4F, kIsbSy = 0xF3BF8F6F;
constexpr uint32_t kAhbEnr = 0x40021028;

struct IrqCase {
    const char* op;
    uint32_t irq;
    uint32_t reg_base;
};

// A zero bit written to these registers has no effect, so one store of a single bit is enough.
// Reading a clear register returns the bits that are set, so a read-modify-write there would clear
// the other interrupts too. The cases run in order on one NVIC: 41 is enabled and then disabled,
// which the checks at the end rely on.
TEST_F(BoardTest, NvicSetClearOperationsAreSingleStoresToTheRightWordAndBit) {
    for (const IrqCase c : {IrqCase{"nvic_enable", 40, kNvicIser}, IrqCase{"nvic_enable", 41, kNvicIser},
                            IrqCase{"nvic_enable", 44, kNvicIser}, IrqCase{"nvic_disable", 41, kNvicIcer},
                            IrqCase{"nvic_clear_pending", 44, kNvicIcpr}, IrqCase{"nvic_enable", 3, kNvicIser}}) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.irq));
        trace().clear();
        h().call(c.op, {c.irq});
        auto nvic = trace().in_range(0xE000E100, 0xE000E500);
        ASSERT_EQ(nvic.size(), 1u);
        EXPECT_TRUE(nvic[0].write);
        EXPECT_EQ(nvic[0].size, 4);
        // Each word holds 32 interrupts: for 41 the word is 41 >> 5 = 1, at base + 4, and the bit
        // is 41 & 31 = 9, value 0x200.
        EXPECT_EQ(nvic[0].addr, c.reg_base + 4 * (c.irq >> 5));
        EXPECT_EQ(nvic[0].value, 1u << (c.irq & 31));
    }
    // Interrupts 40, 41 and 44 share word 1: bits 8, 9 and 12.
    EXPECT_TRUE(h().board().nvic().enabled(16 + 40));
    EXPECT_TRUE(h().board().nvic().enabled(16 + 44));
    EXPECT_FALSE(h().board().nvic().enabled(16 + 41));
}

TEST_F(BoardTest, NvicSetPriorityWritesTheShiftedByte) {
    // The priority sits in the upper four bits of its byte, so 5 becomes 0x50. A priority above 15
    // loses its high bits: 0x13 shifted is 0x130, and 0x30 remains in the byte.
    struct Case { uint32_t irq, prio; uint8_t byte; };
    for (const Case c : {Case{41, 5, 0x50}, Case{44, 0, 0x00}, Case{40, 15, 0xF0}, Case{40, 0x13, 0x30}}) {
        trace().clear();
        h().call("nvic_set_priority", {c.irq, c.prio});
        auto w = trace().in_range(kNvicIpr, kNvicIpr + 496);
        ASSERT_EQ(w.size(), 1u) << c.irq;
        EXPECT_EQ(w[0].addr, kNvicIpr + c.irq);
        EXPECT_EQ(w[0].size, 1);
        EXPECT_EQ(w[0].value, c.byte);
        EXPECT_EQ(h().board().nvic().priority(16 + int(c.irq)), c.byte);
    }
}

// DSB waits for the store to complete and ISB then refetches what follows, so code after the call
// runs with the interrupt already off. The barriers have to come in this order, directly after the
// store.
TEST_F(BoardTest, NvicDisableIssuesDsbThenIsbAfterItsStore) {
    uint32_t fn = h().sym("nvic_disable");
    h().board().record_instructions(fn, fn + 64);
    h().call("nvic_disable", {44});
    h().board().stop_recording();
    auto store = trace().writes_to(kNvicIcer + 4);
    ASSERT_EQ(store.size(), 1u);
    auto after = encodings_after(store[0]);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], kDsbSy);
    EXPECT_EQ(after[1], kIsbSy);
}

TEST_F(BoardTest, AhbenrReadModifyWriteKeepsTheOtherBits) {
    h().call("ahb_set", {(1u << 10) | (1u << 15)});
    h().call("ahb_set", {1u << 25});
    // Cleared after both ahb_set calls, so the two accesses counted below belong to ahb_clear
    // alone. The value read is compared whole: a further bit left set in this register by another
    // test would fail the check.
    trace().clear();
    h().call("ahb_clear", {1u << 25});
    auto acc = trace().at(kAhbEnr);
    ASSERT_EQ(acc.size(), 2u);  // one read, one write
    EXPECT_FALSE(acc[0].write);
    EXPECT_EQ(acc[0].value, (1u << 10) | (1u << 15) | (1u << 25));
    EXPECT_TRUE(acc[1].write);
    EXPECT_EQ(acc[1].value, (1u << 10) | (1u << 15));
}

TEST_F(BoardTest, SysTickPreemptsThreadCodeAndReturnsWithRegistersIntact) {
    EXPECT_EQ(h().call("systick_preempt", {50}), 1u);
    EXPECT_GE(h().read32(h().sym("g_ticks")), 50u);
    EXPECT_EQ(h().call("systick_preempt_scratch"), 1u);
}

// Stopping SysTick with CTRL = 0, the usual idiom, selects no clock that
// counts: only an enabled SysTick on the external reference is flagged.
TEST_F(BoardTest, SysTickFlagsTheExternalReferenceOnlyWhileItCounts) {
    // Bit 0 of CTRL enables the counter, bit 1 its interrupt, and bit 2 selects the processor
    // clock instead of the external reference. Hence 1 and 3 are flagged, while 5 counts on the
    // processor clock and 0 and 4 do not count.
    struct Case { uint32_t ctrl; uint64_t flags; };
    for (const Case& c : {Case{0, 0}, Case{4, 0}, Case{5, 0}, Case{1, 1}, Case{3, 1}}) {
        trace().clear();
        h().write32(0xE000E010, c.ctrl);
        EXPECT_EQ(trace().flag_count(), c.flags) << "CTRL = " << c.ctrl;
    }
    // The last case leaves SysTick counting with its interrupt on, which would disturb later tests
    // on the shared board.
    h().write32(0xE000E010, 0);
}

TEST_F(BoardTest, FpContextSurvivesAHandlerThatUsesTheFpu) {
    EXPECT_EQ(h().call("fp_context_preempt", {20}), 1u);
    EXPECT_GE(h().read32(h().sym("g_ticks")), 20u);
}

// Unprivileged thread code: every return keeps the FP context active, and
// an SVC reaches its handler.
TEST_F(BoardTest, FpContextSurvivesInterruptsOfUnprivilegedCodeAndSvcIsTaken) {
    EXPECT_EQ(h().call("fp_context_unprivileged", {20}), 1u);
}

TEST_F(BoardTest, MoreUrgentInterruptPreemptsAndLessUrgentWaits) {
    struct Case { uint32_t first_irq; std::vector<uint32_t> order; };
    for (const Case& c : {Case{7, {0x10, 0x20, 0x11}}, Case{9, {0x30, 0x31, 0x40}}}) {
        uint32_t n = h().call("priority_order", {c.first_irq});
        // Fatal on a mismatch, because the loop below uses n to index c.order.
        ASSERT_EQ(n, c.order.size()) << c.first_irq;
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(h().read32(h().sym("g_order") + 4 * uint32_t(i)), c.order[i]);
    }
}

TEST_F(BoardTest, UndefinedInstructionReachesHardFaultWithTheFaultingPcStacked) {
    EXPECT_EQ(h().call("undefined_instruction"), 1u);
    uint32_t fn = h().sym("undefined_instruction");
    uint32_t pc = h().read32(h().sym("g_fault_frame_pc"));
    EXPECT_EQ(h().board().halfword(pc), 0xDE07);  // udf #7
    EXPECT_GT(pc, fn);
    EXPECT_LT(pc, fn + 32);
}

// A load or store whose span runs past the end of SRAM faults on every pass,
// with the faulting instruction stacked (the handler skips it).
TEST_F(BoardTest, AccessSpanningTheEndOfSramFaultsAtThatInstruction) {
    // insn is the first halfword at the stacked PC: the whole instruction for STM, LDM and POP,
    // which each move r4 to r7 (16 bytes), but only the upper half of the 32-bit STRD and LDRD.
    struct Case { const char* fn; uint16_t insn; };
    for (const Case& c : {Case{"span_fault_stm", 0xC1F0}, Case{"span_fault_ldm", 0xC9F0},
                          Case{"span_fault_pop", 0xBCF0}, Case{"span_fault_strd", 0xE9C1},
                          Case{"span_fault_ldrd", 0xE9D1}}) {
        SCOPED_TRACE(c.fn);
        h().call(c.fn, {3});
        EXPECT_EQ(h().read32(h().sym("g_faults")), 3u);
        EXPECT_EQ(h().board().halfword(h().read32(h().sym("g_fault_frame_pc"))), c.insn);
    }
}

TEST_F(BoardTest, MmioAccessInsideAnItBlockKeepsTheBlockState) {
    EXPECT_EQ(h().call("it_block_mmio", {0}), (2u << 16) | 0xC0);  // FR: TXE | TC
    EXPECT_EQ(h().call("it_block_mmio", {1}), (2u << 16) | 7);
}

TEST_F(BoardTest, WfiDelayCostsVirtualTimeNotInstructions) {
    double t0 = h().board().seconds();
    EXPECT_EQ(h().call("bench_wfi_delay", {100}), 100u);
    double dt = h().board().seconds() - t0;
    EXPECT_NEAR(dt, 0.100, 0.001);
    // The reset clock is 64 MHz, at which 100 ms is 6.4 million cycles. Staying below 20,000
    // instructions is possible only if the core sleeps through the wait.
    EXPECT_LT(h().last_instructions(), 100u * 200);
}

TEST_F(BoardTest, TimerPlacedInSecondsFiresOnTimeAcrossAClockChange) {
    Board& b = h().board();
    double start = b.seconds(), fired_at = -1;
    // Placed before the clock changes: 2 ms is 128,000 cycles at 64 MHz, and a deadline fixed in
    // those cycles would come after 8 ms at 16 MHz. The callback writes to locals by reference, so
    // it must fire before the test ends; the 15 ms loop sees to that. If it never fired, fired_at
    // would stay -1 and fail the check.
    b.schedule_seconds(start + 0.002, [&] { fired_at = b.seconds(); });
    b.set_core_clock_hz(16'000'000);  // a quarter of the reset clock
    h().call("bench_register_loop", {40'000});  // 240,000 instructions: 15 ms at 16 MHz
    b.set_core_clock_hz(kResetClockHz);
    EXPECT_NEAR(fired_at, start + 0.002, 1e-6);
}

TEST_F(BoardTest, CallThatDoesNotReturnWithinItsBudgetIsAnError) {
    // The loop takes six instructions per pass, so 2^30 passes are far beyond the budget of 10,000
    // given as the last argument.
    EXPECT_THROW(h().call("bench_register_loop", {1u << 30}, 10'000), SimError);
}

// ---- the command line ------------------------------------------------------

struct Cli {
    int status;
    std::string out, err;
};

// A directory of this process's own, so that suites running at once do not
// share files.
const std::filesystem::path& scratch() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string templ = (std::filesystem::temp_directory_path() / "trelvan-sim-test.XXXXXX").string();
            // mkdtemp replaces the XXXXXX in the string's own buffer, so templ holds the real name
            // afterwards.
            if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a scratch directory");
            path = templ;
        }
        ~Dir() { std::filesystem::remove_all(path); }
    };
    // Created on the first call and removed, with its contents, when the process exits normally.
    static const Dir dir;
    return dir.path;
}

// The shell splits args, so paths in it must not contain spaces. Each call overwrites the same two
// output files, so calls must not overlap; the texts are copied into the result before the next
// one.
Cli run_cli(const std::string& args) {
    std::string out = (scratch() / "cli.out").string(), err = (scratch() / "cli.err").string();
    int rc = std::system((std::string(TRELVAN_SIM_EXE) + " " + args + " >" + out + " 2>" + err).c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    // system() returns a wait status, from which WEXITSTATUS takes the exit code.
    return {WEXITSTATUS(rc), slurp(out), slurp(err)};
}

TEST(BoardCli, RunsAnImageAndExitsWithItsSemihostingStatus) {
    Cli r = run_cli("run " + kImages + "board_test.elf");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "board test image: console up\r\n");
    EXPECT_EQ(r.err, "");
}

TEST(BoardCli, TwoRunsGiveIdenticalConsoleAndTrace) {
    std::string t1 = (scratch() / "trace1.csv").string(), t2 = (scratch() / "trace2.csv").string();
    Cli a = run_cli("run " + kImages + "board_test.elf --trace " + t1);
    Cli b = run_cli("run " + kImages + "board_test.elf --trace " + t2);
    std::ifstream f1(t1), f2(t2);
    std::string s1((std::istreambuf_iterator<char>(f1)), {}), s2((std::istreambuf_iterator<char>(f2)), {});
    EXPECT_EQ(a.out, b.out);
    // Without this, two missing or empty trace files would compare as equal.
    EXPECT_GT(s1.size(), 100u);
    EXPECT_EQ(s1, s2);
}

std::string write_file(const std::string& name, const std::string& bytes) {
    auto p = scratch() / name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are written and
    // the file closed before a caller passes the path on.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

TEST(BoardCli, BadInputGetsOneLineAndANonZeroExit) {
    std::ifstream elf(kImages + "board_test.elf", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(elf)), {});
    struct Case { std::string name, args; int status; std::string says; };
    // Building this array already writes the garbage and truncated files, before the first run.
    // Expected statuses are 2 for unusable input or options, 1 for a run the firmware itself
    // brings to a halt, 3 for the virtual-time limit and 4 for the host-time limit. The host-time
    // case sets a huge virtual limit so that the host's is reached first.
    const Case cases[] = {
        {"missing file", "run /nonexistent/image.elf", 2, "/nonexistent/image.elf: cannot open"},
        {"not an ELF", "run " + write_file("garbage.elf", "hello, not an ELF"), 2, "not an ELF file"},
        {"truncated", "run " + write_file("truncated.elf", image.substr(0, 2000)), 2, "truncated"},
        {"host binary", "run /bin/true", 2, "not a 32-bit little-endian Arm image"},
        {"bad option", "run " + kImages + "board_test.elf --time-limit -1", 2, "time-limit"},
        {"uncaught fault", "run " + kImages + "fault_test.elf", 1, "undefined instruction at PC"},
        {"time limit", "run " + kImages + "spin_test.elf --time-limit 0.01", 3, "virtual-time limit reached"},
        {"host-time limit", "run " + kImages + "spin_test.elf --time-limit 1e6 --host-time-limit 0.2", 4,
         "host-time limit reached"},
        {"sleeps forever", "run " + kImages + "wfi_test.elf", 1, "WFI at PC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cli r = run_cli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
}

}  // namespace

// The one range check the semihosting calls, the debugger, serve mode and
// exception stacking share: edges, a range across both arrays, and lengths
// or addresses that would wrap a sum.
TEST(MemoryRange, InsideTheEflashOrTheSramAndNowhereElse) {
    struct Case {
        uint64_t addr, len;
        bool eflash, sram;
    };
    const uint64_t sram_end = uint64_t(kSramBase) + kSramSize;
    // An empty range exactly at the end of the eflash counts as inside. The length UINT64_MAX - 4
    // from kSramBase + 8 wraps to an end of kSramBase + 3, which a plain comparison of addr + len
    // with the end would accept.
    const Case cases[] = {
        {kEflashBase, kEflashSize, true, false},
        {kEflashBase + kEflashSize - 4, 4, true, false},
        {kEflashBase + kEflashSize - 4, 5, false, false},
        {kEflashBase + kEflashSize, 0, true, false},
        {kSramBase, kSramSize, false, true},
        {kSramBase - 1, 1, false, false},
        {sram_end - 1, 1, false, true},
        {sram_end - 1, 2, false, false},
        {sram_end, 1, false, false},
        {kSramBase + 8, UINT64_MAX - 4, false, false},
        {UINT64_MAX - 2, 4, false, false},
        {UINT32_MAX, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " + " << c.len);
        EXPECT_EQ(in_eflash(c.addr, c.len), c.eflash);
        EXPECT_EQ(in_sram(c.addr, c.len), c.sram);
        EXPECT_EQ(in_memory(c.addr, c.len), c.eflash || c.sram);
    }
}
