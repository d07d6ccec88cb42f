// The clock service on the RCC model: every clock choice gives the frequency
// its name says, on the board as well; refusals change nothing; the tick
// and the eflash wait states follow the core clock.
#include "example_fixture.h"

namespace example {
namespace {

struct ChoiceHz {
    uint32_t sel;
    uint32_t hz;
    uint32_t wait_states;
};

// Row n must describe choice n, because the one-board test below indexes the table with sel
// instead of searching it. The wait states grow with the frequency: 0 up to 40 MHz, 1 from 60 to
// 80 MHz, 2 at 120 MHz.
const std::vector<ChoiceHz> kChoiceHz = {
    {0, 120'000'000, 2}, {1, 80'000'000, 1}, {2, 64'000'000, 1},  {3, 32'000'000, 0},
    {4, 16'000'000, 0},  {5, 8'000'000, 0},  {6, 120'000'000, 2}, {7, 80'000'000, 1},
    {8, 60'000'000, 1},  {9, 40'000'000, 0}, {10, 24'000'000, 0}, {11, 12'000'000, 0},
};

// Reads the two-bit field at bits 7 and 8 of CTRL: a CTRL value of 0x100 gives 0x100 >> 7 = 2.
uint32_t wait_states(Board& b) { return (b.find<Efc>()->read(Efc::kCtrl, 4) >> 7) & 3; }

// Compares separate views of one clock: the services' answers, the model's own frequency, the
// firmware variable and the eflash field. Both PCLK checks expect half the core clock, which goes
// with the 0x400 and 0x2000 that the tests pass next to sel.
void expect_clock(Harness& h, const ChoiceHz& c) {
    EXPECT_EQ(h.call("HAL_RCC_GetSysCoreClockFreq"), c.hz);
    EXPECT_EQ(h.board().core_clock_hz(), c.hz) << "the board runs at what the service reports";
    EXPECT_EQ(h.read32(h.sym("g_SystemCoreClock")), c.hz);
    EXPECT_EQ(h.call("HAL_RCC_GetHCLKFreq"), c.hz);
    EXPECT_EQ(h.call("HAL_RCC_GetPCLK1Freq"), c.hz / 2);
    EXPECT_EQ(h.call("HAL_RCC_GetPCLK2Freq"), c.hz / 2);
    EXPECT_EQ(wait_states(h.board()), c.wait_states);
}

class ClockChoice : public ::testing::TestWithParam<ChoiceHz> {};

TEST_P(ClockChoice, FromResetGivesTheFrequencyItsNameSays) {
    Harness h(test_elf());
    h.call("test_fast_config", {GetParam().sel, 0x400, 0x2000});
    expect_clock(h, GetParam());
    // The message is streamed only when the expectation fails, so front() is not reached on an
    // empty flag list.
    EXPECT_FALSE(h.trace().has_flag("RCC")) << h.trace().flags().front().message;
}

INSTANTIATE_TEST_SUITE_P(EveryChoice, ClockChoice, ::testing::ValuesIn(kChoiceHz),
                         [](const auto& info) { return "choice" + std::to_string(info.param.sel); });

// Moving between choices changes the clock the core runs from: the service
// must never leave the core on a clock it is changing.
TEST(ClockChoice, EveryChoiceFollowsEveryOtherOnOneBoard) {
    Harness h(test_elf());
    h.call("HAL_Init");
    // The first twelve entries visit each choice once; the rest reach choice 0 again from 4, 6 and
    // 3. The harness is shared, so each configuration starts from the clock the previous one left.
    std::vector<uint32_t> order = {0, 6, 11, 1, 8, 2, 10, 5, 7, 3, 9, 4, 0, 11, 6, 0, 5, 1, 3, 0};
    for (uint32_t sel : order) {
        SCOPED_TRACE("choice " + std::to_string(sel));
        h.call("test_fast_config", {sel, 0x400, 0x2000});
        expect_clock(h, kChoiceHz[sel]);
    }
    EXPECT_FALSE(h.trace().has_flag("RCC"));
}

TEST(ClockService, TickFollowsTheCoreClock) {
    Harness h(test_elf());
    h.call("HAL_Init");
    for (uint32_t sel : {0u, 5u, 8u}) {
        h.call("test_fast_config", {sel, 0x400, 0x2000});
        uint32_t tick0 = h.call("HAL_GetTick");
        double t0 = h.board().seconds();
        uint32_t tick1 = h.call("test_get_tick_after_delay", {100});
        double elapsed = h.board().seconds() - t0;
        EXPECT_GE(tick1 - tick0, 100u) << sel;
        EXPECT_LE(tick1 - tick0, 101u) << sel;
        // A tick count alone would pass with a wrong tick rate, so simulated time is checked too:
        // 0.1005 plus or minus 0.0015 accepts 99 to 102 ms.
        EXPECT_NEAR(elapsed, 0.1005, 0.0015) << sel;
        // Asleep between ticks: a handful of instructions per millisecond.
        EXPECT_LT(h.last_instructions(), 100u * 60) << sel;
    }
}

// Called at any phase of the tick, even just before a tick, HAL_Delay lasts
// at least what it is asked and less than one tick more.
TEST(ClockService, DelayLastsAtLeastItsTimeAtEveryPhaseOfTheTick) {
    Harness h(test_elf());
    bring_up(h);
    constexpr uint32_t kRounds = 10000;
    h.call("test_spin", {kRounds});
    // Calibrates the spin loop in simulated seconds, counting one instruction as one clock cycle.
    // With 3 instructions a round at 120 MHz, for example, a round is 25 ns.
    const double round_s = double(h.last_instructions()) / kRounds / h.board().core_clock_hz();
    constexpr int kPhases = 20;
    for (uint32_t ms : {1u, 3u}) {
        for (int phase = 0; phase < kPhases; ++phase) {
            SCOPED_TRACE(std::to_string(ms) + " ms at phase " + std::to_string(phase));
            h.call("HAL_Delay", {1});  // returns right after a tick
            // Moves the start on by phase twentieths of a millisecond: phase 10 spins for 0.5 ms,
            // which is about 20000 rounds of 25 ns. The one-tick delay before it is what ties the
            // phase to the tick.
            h.call("test_spin", {uint32_t(phase * 1e-3 / kPhases / round_s)});
            double t0 = h.board().seconds();
            h.call("HAL_Delay", {ms});
            double took = h.board().seconds() - t0;
            EXPECT_GE(took, ms * 1e-3);
            // For 3 ms the accepted range is 3 ms up to 4.02 ms; the extra 20 us cover the
            // instructions around the wait itself.
            EXPECT_LT(took, (ms + 1) * 1e-3 + 20e-6);
        }
    }
}

// ---- refusals ----------------------------------------------------------------

struct Refusal {
    const char* name;
    const char* service;
    // The argument structure as 32-bit words in field order: 14 words for HAL_RCC_OscConfig, 5 for
    // HAL_RCC_ClockConfig. The test sizes its buffer from this vector, so a row that is too short
    // would hand the service an incomplete structure.
    std::vector<uint32_t> record;
};

// OscType RC64M /16 RC32K XTH byp XTL byp drv | PLL src M N F
const std::vector<Refusal> kRefusals = {
    {"Rc32kNotOnTheBoard", "HAL_RCC_OscConfig", {0x02, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"XtlNotOnTheBoard", "HAL_RCC_OscConfig", {0x08, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
    {"PllInputUndivided64MHz", "HAL_RCC_OscConfig", {0x11, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
    {"PllOutputAbove120MHz", "HAL_RCC_OscConfig", {0x11, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16}},
    {"PllMultiplierOutOfRange", "HAL_RCC_OscConfig", {0x11, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 32}},
    {"PllSourceCode", "HAL_RCC_OscConfig", {0x11, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 15}},
    {"PllFromXthThatIsOff", "HAL_RCC_OscConfig", {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0, 2, 15}},
    {"Rc64mOffUnderTheCore", "HAL_RCC_OscConfig", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"OnOffCode", "HAL_RCC_OscConfig", {0x04, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"SourceCode1", "HAL_RCC_ClockConfig", {1, 0, 0, 0, 0}},
    {"PllSourceWhilePllOff", "HAL_RCC_ClockConfig", {4, 0, 0, 0, 0}},
    {"XthSourceWhileXthOff", "HAL_RCC_ClockConfig", {2, 0, 0, 0, 0}},
    {"Div0OutOfRange", "HAL_RCC_ClockConfig", {0, 16, 0, 0, 0}},
    {"Pclk1OutsideItsField", "HAL_RCC_ClockConfig", {0, 0, 0, 0x800, 0}},
    {"Pclk2OutsideItsField", "HAL_RCC_ClockConfig", {0, 0, 0, 0, 0x400}},
};

class ClockRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ClockRefusal, ReturnsErrorAndWritesNoRegister) {
    const Refusal& r = GetParam();
    Harness h(test_elf());
    std::vector<uint8_t> bytes(r.record.size() * 4);
    std::memcpy(bytes.data(), r.record.data(), bytes.size());
    uint32_t rec = h.alloc_bytes(bytes);
    // Emptied here so that the checks below see only the accesses of the refused call.
    h.trace().clear();
    EXPECT_EQ(h.call(r.service, {rec}), 1u /* HAL_ERROR */);
    EXPECT_TRUE(writes_in(h.trace(), kRcc, kRcc + 0x40).empty());
    EXPECT_TRUE(writes_in(h.trace(), kEfc, kEfc + 4).empty());
    EXPECT_EQ(h.board().core_clock_hz(), 64'000'000u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClockService, McoConfigDrivesOutputOneFromTheCoreClock) {
    Harness h(test_elf());
    h.call("BSP_MCO_Init");
    EXPECT_EQ(h.board().find<Rcc>()->reg(Rcc::kClkoCr) & 0x1FF, 1u);
    // Two mode bits per pin put pin 8 at bits 16 and 17.
    EXPECT_EQ((model<Gpio>(h.board(), "GPIOA").reg(Gpio::kMd) >> 16) & 3, 2u) << "pin 8 alternate function";
}

}  // namespace
}  // namespace example
