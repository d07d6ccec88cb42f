// system_trelvan: SystemInit's register order, the clock choice records and
// what a refusal of the clock service does.
#include "example_fixture.h"

namespace example {
namespace {

// ---- SystemInit ------------------------------------------------------------

struct Step {
    enum Kind { Set, Clear, Poll, Store } kind;
    uint32_t addr;
    uint32_t bits;        // bits set or cleared, polled bit, stored value
    unsigned min_reads = 1;
};

// Matches the accesses one step at a time: a set or clear is a read then a
// write of that value with the bits changed; a poll is a run of reads of one
// register ending in one with the bit set.
void expect_steps(const std::vector<Access>& acc, const std::vector<Step>& steps) {
    size_t i = 0;
    for (size_t s = 0; s < steps.size(); ++s) {
        const Step& st = steps[s];
        SCOPED_TRACE("step " + std::to_string(s + 1));
        ASSERT_LT(i, acc.size()) << "trace ends early";
        switch (st.kind) {
            case Step::Set:
            case Step::Clear: {
                ASSERT_LT(i + 1, acc.size());
                const Access &r = acc[i], &w = acc[i + 1];
                EXPECT_FALSE(r.write);
                EXPECT_EQ(r.addr, st.addr);
                EXPECT_TRUE(w.write);
                EXPECT_EQ(w.addr, st.addr);
                EXPECT_EQ(w.value, st.kind == Step::Set ? r.value | st.bits : r.value & ~st.bits);
                i += 2;
                break;
            }
            case Step::Poll: {
                unsigned reads = 0;
                // A read followed by a write of the register belongs to the next change.
                while (i < acc.size() && !acc[i].write && acc[i].addr == st.addr &&
                       !(i + 1 < acc.size() && acc[i + 1].write && acc[i + 1].addr == st.addr))
                    ++i, ++reads;
                EXPECT_GE(reads, st.min_reads);
                ASSERT_GT(reads, 0u);
                EXPECT_TRUE(acc[i - 1].value & st.bits);
                break;
            }
            case Step::Store:
                EXPECT_TRUE(acc[i].write);
                EXPECT_EQ(acc[i].addr, st.addr);
                EXPECT_EQ(acc[i].value, st.bits);
                ++i;
                break;
        }
    }
    EXPECT_EQ(i, acc.size()) << "accesses after the last step";
}

const std::vector<Step> kSystemInit = {
    {Step::Set, kScb + 0x88, 0x00F00000},     // CPACR: FPU full access
    {Step::Clear, kRcc + 0x34, 1u << 0},      // PLLCR: PLL off
    {Step::Set, kRcc + 0x34, 1u << 21},
    {Step::Clear, kRcc + 0x2C, 1u << 3},      // RC64MCR
    {Step::Set, kRcc + 0x2C, 1u << 0},        // RC64M on
    {Step::Poll, kRcc + 0x2C, 1u << 4, 2},    // ready, waited for twice
    {Step::Clear, kRcc + 0x14, 0x7},          // CCR1: RC64M
    {Step::Clear, kRcc + 0x18, 0xF},          // CCR2 bits 3:0
    {Step::Poll, kRcc + 0x18, 1u << 31, 2},
    {Step::Clear, kRcc + 0x18, 0xF0},         // CCR2 bits 7:4
    {Step::Poll, kRcc + 0x18, 1u << 31, 2},
    {Step::Clear, kRcc + 0x18, 0x3F00},       // CCR2 bits 13:8, no wait
    {Step::Store, kScb + 0x08, 0},            // VTOR
};

std::vector<Access> rcc_and_scb(const Trace& t) {
    return t.filter([](const Access& a) {
        return (a.addr >= kRcc && a.addr < kRcc + 0x40) || a.addr == kScb + 0x08 || a.addr == kScb + 0x88;
    });
}

TEST(SystemInit, RunsItsThirteenStepsInOrderOnTheResetPath) {
    Harness h(test_elf());  // the trace holds the reset path up to main
    expect_steps(rcc_and_scb(h.trace()), kSystemInit);
}

TEST(SystemInit, BringsA120MHzChipBackTo64MHzWithDividersCleared) {
    Harness h(test_elf());
    h.call("SystemClock_FastConfig", {3, 0x400, 0x2000});  // 32 MHz: dividers in use
    ASSERT_EQ(h.board().core_clock_hz(), 32'000'000u);
    h.call("SystemClock_Config");
    ASSERT_EQ(h.board().core_clock_hz(), 120'000'000u);
    uint32_t clock_before = h.read32(h.sym("g_SystemCoreClock"));
    h.trace().clear();
    h.call("SystemInit");
    expect_steps(rcc_and_scb(h.trace()), kSystemInit);
    Rcc& rcc = *h.board().find<Rcc>();
    EXPECT_EQ(h.board().core_clock_hz(), 64'000'000u);
    EXPECT_EQ(rcc.reg(Rcc::kCcr1) & 7, 0u);
    EXPECT_EQ(rcc.reg(Rcc::kCcr2) & 0x3FFF, 0u);
    EXPECT_EQ(rcc.reg(Rcc::kPllCr) & 1, 0u);
    EXPECT_EQ(h.read32(h.sym("g_SystemCoreClock")), clock_before) << "SystemInit leaves g_SystemCoreClock alone";
}

// ---- SystemClock_FastConfig records (stub services) -------------------------

struct Choice {
    uint32_t sel;
    std::vector<uint32_t> osc;  // the 14 words of RCC_OscInitTypeDef
    uint32_t source, div0;
};

// OscType RC64M /16 RC32K XTH byp XTL byp drv | PLL src M N F
const std::vector<Choice> kChoices = {
    {0, {0x11, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 15}, 4, 0},
    {1, {0x11, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}, 4, 0},
    {2, {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
    {3, {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 1},
    {4, {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 2},
    {5, {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 3},
    {6, {0x14, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4, 0, 2, 15}, 4, 0},
    {7, {0x14, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4, 0, 2, 5}, 4, 0},
    {8, {0x14, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4, 1, 2, 15}, 4, 0},
    {9, {0x14, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4, 1, 2, 5}, 4, 0},
    {10, {0x14, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4, 2, 2, 9}, 4, 0},
    {11, {0x14, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 0},
};

class FastConfigRecords : public ::testing::TestWithParam<Choice> {};

TEST_P(FastConfigRecords, HandTheTableRowAndPassTheBusDividersThrough) {
    const Choice& c = GetParam();
    Harness h(stubs_elf());
    h.call("SystemClock_FastConfig", {c.sel, 0x500, 0x3000});
    auto calls = stub_calls(h);
    ASSERT_EQ(fns(calls), (std::vector<uint32_t>{kOscConfig, kClockConfig}));
    EXPECT_EQ(calls[0].first(14), c.osc);
    EXPECT_EQ(calls[1].first(5), (std::vector<uint32_t>{c.source, c.div0, 0, 0x500, 0x3000}));
}

INSTANTIATE_TEST_SUITE_P(EveryChoice, FastConfigRecords, ::testing::ValuesIn(kChoices),
                         [](const auto& info) { return "choice" + std::to_string(info.param.sel); });

TEST(FastConfig, OutOfRangeChoiceCallsNoServiceAndTouchesNoRegister) {
    for (uint32_t sel : {12u, 0xFFFFFFFFu}) {
        Harness h(stubs_elf());
        h.trace().clear();
        h.call("SystemClock_FastConfig", {sel, 0x400, 0x2000});
        EXPECT_TRUE(stub_calls(h).empty()) << sel;
        EXPECT_TRUE(h.trace().accesses().empty()) << sel;
    }
}

TEST(FastConfig, ConfigAndFlexibleConfigHandIdenticalRecords) {
    Harness h(stubs_elf());
    h.call("SystemClock_Config");
    auto config = stub_calls(h);
    clear_stub_calls(h);
    h.call("SystemClock_FlexibleConfig");
    auto flexible = stub_calls(h);
    clear_stub_calls(h);
    h.call("SystemClock_FastConfig", {0, 0x400, 0x2000});
    auto fast = stub_calls(h);
    ASSERT_EQ(config.size(), 2u);
    ASSERT_EQ(flexible.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(config[i].fn, flexible[i].fn);
        EXPECT_EQ(config[i].args, flexible[i].args) << "record " << i;
        EXPECT_EQ(config[i].args, fast[i].args) << "record " << i;
    }
    EXPECT_EQ(config[1].first(5), (std::vector<uint32_t>{4, 0, 0, 0x400, 0x2000}));
}

// A refusal stops the firmware where it happens: the call never returns.
TEST(FastConfig, RefusalLoopsForeverAtTheRefusedService) {
    struct Case { uint32_t fail; std::vector<uint32_t> calls; };
    for (const Case& c : {Case{1, {kOscConfig}}, Case{2, {kOscConfig, kClockConfig}}}) {
        for (const char* fn : {"SystemClock_Config", "SystemClock_FlexibleConfig"}) {
            Harness h(stubs_elf());
            h.write32(h.sym("g_stub_status"), c.fail);
            EXPECT_THROW(h.call(fn, {}, 200'000), SimError) << fn;
            EXPECT_EQ(fns(stub_calls(h)), c.calls) << fn << " fail " << c.fail;
        }
    }
}

TEST(SystemCoreClockUpdate, StoresWhatTheServiceReports) {
    Harness h(stubs_elf());
    EXPECT_EQ(h.read32(h.sym("g_SystemCoreClock")), 64'000'000u);
    h.write32(h.sym("g_stub_freq"), 0x12345678);
    h.call("SystemCoreClockUpdate");
    EXPECT_EQ(h.read32(h.sym("g_SystemCoreClock")), 0x12345678u);
    EXPECT_EQ(fns(stub_calls(h)), (std::vector<uint32_t>{kGetSysCoreClock}));
}

}  // namespace
}  // namespace example
