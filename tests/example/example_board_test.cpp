// trelvan_coreboard: pin set-ups, the console banner, the reset cause report
// and the assertion hook.
#include "example_fixture.h"

namespace example {
namespace {

// ---- pin set-ups (stub services) ----------------------------------------------

struct PinSetup {
    const char* fn;
    // A mask, not a bit number; the test checks that it is set and ignores the other bits of the
    // register.
    uint32_t clock_bit;              // AHBENR
    uint32_t port;
    std::vector<uint32_t> init;      // Pin, Mode, Pull, Drive, Alternate
    // The first word identifies the expected stub and the rest are its leading arguments, so the
    // length of the list decides how many arguments are compared.
    std::vector<uint32_t> then;      // the call after HAL_GPIO_Init
};

// Pins are given as masks: 0x0008 is pin 3, 0x2000 is pin 13 and 0x0100 is pin 8. The LED entry
// ends with a write of 1, which is the off state of the LED.
const std::vector<PinSetup> kPinSetups = {
    {"BSP_LED_Init", 1u << 15, kGpioF, {0x0008, 1, 1, 3, 0}, {kGpioWritePin, kGpioF, 0x0008, 1}},
    {"BSP_PB_Init", 1u << 12, kGpioC, {0x2000, 0x10210000, 1, 3, 0}, {kExtiClearPending, 0x2000}},
    {"BSP_MCO_Init", 1u << 10, kGpioA, {0x0100, 2, 1, 3, 0}, {kMcoConfig, 1, 0, 0, 0, 0, 0, 0}},
};

class BoardPins : public ::testing::TestWithParam<PinSetup> {};

TEST_P(BoardPins, PortClockThenConfigClockThenOneGpioInit) {
    const PinSetup& p = GetParam();
    Harness h(stubs_elf());
    h.trace().clear();
    h.call(p.fn);
    auto rcc = writes_in(h.trace(), kRcc, kRcc + 0x40);
    // Guards the indexing below; the later check for exactly two writes rules out any further
    // clock change.
    ASSERT_GE(rcc.size(), 2u);
    EXPECT_EQ(rcc[0].addr, kAhbEnr);
    EXPECT_TRUE(rcc[0].value & p.clock_bit);
    EXPECT_EQ(rcc[1].addr, kApb2Enr);
    EXPECT_TRUE(rcc[1].value & (1u << 4));
    EXPECT_EQ(rcc.size(), 2u);
    auto calls = stub_calls(h);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].fn, kGpioInit);
    EXPECT_EQ(calls[0].args[0], p.port);
    // Argument 0 is the port, and arguments 1 to 5 are the words listed in init.
    EXPECT_EQ(std::vector<uint32_t>(calls[0].args.begin() + 1, calls[0].args.begin() + 6), p.init);
    // Rebuilds the recorded call in the layout of the table: the stub's identifier, then as many
    // arguments as the entry lists. For BSP_PB_Init that is one argument, 0x2000.
    std::vector<uint32_t> then = {calls[1].fn};
    then.insert(then.end(), calls[1].args.begin(), calls[1].args.begin() + (p.then.size() - 1));
    EXPECT_EQ(then, p.then);
}

// The test names drop the first four characters, so BSP_LED_Init becomes LED_Init.
INSTANTIATE_TEST_SUITE_P(Pins, BoardPins, ::testing::ValuesIn(kPinSetups),
                         [](const auto& info) { return std::string(info.param.fn).substr(4); });

// The order matters: a pending bit left set when the interrupt is enabled would run the handler
// for an old edge. Bit 12 of the second register word is interrupt 32 + 12 = 44, which is also the
// byte offset of its priority at 0x300.
TEST(BoardButton, EnablesItsInterruptAfterDroppingOldEdges) {
    Harness h(stubs_elf());
    h.trace().clear();
    h.call("BSP_PB_Init");
    auto nvic = writes_in(h.trace(), kNvic, kNvic + 0x400);
    ASSERT_EQ(nvic.size(), 3u);
    EXPECT_EQ(nvic[0].addr, kNvic + 0x184);  // ICPR[1] bit 12
    EXPECT_EQ(nvic[0].value, 1u << 12);
    EXPECT_EQ(nvic[1].addr, kNvic + 0x300 + 44);
    EXPECT_EQ(nvic[1].value, 0x00u);
    EXPECT_EQ(nvic[1].size, 1u);
    EXPECT_EQ(nvic[2].addr, kNvic + 0x004);  // ISER[1] bit 12
    EXPECT_EQ(nvic[2].value, 1u << 12);
}

// ---- LED and button on the GPIO model (real services) ---------------------------

TEST(BoardLed, StartsOffAndFollowsOnOffToggle) {
    Harness h(test_elf());
    Gpio& f = model<Gpio>(h.board(), "GPIOF");
    h.call("BSP_LED_Init");
    EXPECT_TRUE(f.level(3)) << "LED off: pin high";
    // The mode register has two bits per pin, so pin 3 is found at bits 6 and 7.
    EXPECT_EQ((f.reg(Gpio::kMd) >> 6) & 3, 1u) << "output";
    struct Step { const char* fn; bool high; };
    // The LED lights when the pin is low. The second toggle leaves the pin low, so the final
    // BSP_LED_Off has a level to change.
    for (Step s : {Step{"BSP_LED_On", false}, Step{"BSP_LED_Toggle", true}, Step{"BSP_LED_Toggle", false},
                   Step{"BSP_LED_Off", true}}) {
        h.call(s.fn);
        EXPECT_EQ(f.level(3), s.high) << s.fn;
    }
    EXPECT_EQ(f.levels() & ~0x8u, 0u) << "no other pin of the port moves";
    EXPECT_FALSE(h.trace().has_flag("GPIOF"));
}

// The interrupt comes from the falling edge, so pressing counts and releasing does not. The state
// is the pin level itself: 1 when released, 0 when pressed.
TEST(BoardButton, PressRaisesLine13OnceAndReadsLow) {
    Harness h(test_elf());
    h.call("BSP_PB_Init");
    EXPECT_EQ(h.call("BSP_PB_GetState"), 1u) << "released: pulled up";
    press_button(h.board());
    EXPECT_EQ(h.call("BSP_PB_GetState"), 0u);
    EXPECT_EQ(h.read32(h.sym("g_exti_count")), 1u);
    EXPECT_EQ(h.read32(h.sym("g_exti_lines")), 0x2000u);
    EXPECT_EQ(h.board().find<Exti>()->pending(), 0u) << "acknowledged";
    release_button(h.board());  // rising edge: not a trigger
    EXPECT_EQ(h.call("BSP_PB_GetState"), 1u);
    EXPECT_EQ(h.read32(h.sym("g_exti_count")), 1u);
    press_button(h.board());
    // The return value is not needed. The call makes the core execute instructions, so that a
    // pending interrupt is taken before the counter is read.
    h.call("BSP_PB_GetState");
    EXPECT_EQ(h.read32(h.sym("g_exti_count")), 2u);
}

TEST(BoardButton, EdgeBeforeTheSetUpIsDropped) {
    Harness h(test_elf());
    // Line 13 routed and pending before BSP_PB_Init, as after a press at start-up.
    h.board().find<Exti>()->write(Exti::kPsel1, 4, 2u << 20);
    h.board().find<Exti>()->write(Exti::kSwier, 4, 0x2000);
    h.call("BSP_PB_Init");
    // Gives the core a chance to take an interrupt; without it, a count of 0 would not show that
    // the old edge was dropped.
    h.call("BSP_PB_GetState");
    EXPECT_EQ(h.read32(h.sym("g_exti_count")), 0u);
}

// ---- console banner (stub services) ----------------------------------------------

TEST(BoardConsole, BannerPrintsTheCoreClockReadBeforeTheThreeQueries) {
    // The stubs return three different frequencies, so exchanged clocks would show in the text.
    // Because the queries also overwrite g_SystemCoreClock, 123456789 can appear just when the
    // firmware read the variable before the first query.
    Harness h(stubs_elf());
    h.write32(h.sym("g_SystemCoreClock"), 123456789);
    uint32_t freq = h.sym("g_stub_freq");
    h.write32(freq + 4, 111);
    h.write32(freq + 8, 222);
    h.write32(freq + 12, 333);
    h.write32(h.sym("g_stub_clock_tamper"), 7);  // each query overwrites g_SystemCoreClock
    h.call("BSP_UART_Init");
    EXPECT_EQ(h.board().console(),
              "\r\n\r\n====== TRELVAN MCU is runing ======\r\nSysCoreClk: 123456789Hz, HCLK:111Hz\r\n"
              "PCLK1:222Hz, PCLK2:333Hz\r\n\r\n");
    auto calls = stub_calls(h);
    ASSERT_EQ(fns(calls), (std::vector<uint32_t>{kUartInit, kSetDebugUart, kGetHclk, kGetPclk1, kGetPclk2}));
    EXPECT_EQ(calls[0].first(7), (std::vector<uint32_t>{kUart2, 115200, 0xC0, 0, 0, 0x300, 0}));
    EXPECT_EQ(calls[1].args[0], kUart2);
}

TEST(BoardConsole, DeInitHandsTheConsoleHandleToTheService) {
    Harness h(stubs_elf());
    h.call("BSP_UART_Init");
    // Drops the calls recorded during set-up, so the list checked below starts with the
    // de-initialisation.
    clear_stub_calls(h);
    h.call("BSP_UART_DeInit");
    auto calls = stub_calls(h);
    ASSERT_EQ(fns(calls), (std::vector<uint32_t>{kUartDeInit}));
    EXPECT_EQ(calls[0].args[0], kUart2);
}

// ---- reset cause ---------------------------------------------------------------------

struct ResetCase {
    const char* name;
    uint32_t rsr;
    std::string text;
};

const std::string kUnknown = "reset source\xA3\xBA" "unknown\r\n";

// Bits 10 down to 0 stand for the eleven causes and are reported from the highest to the lowest.
// 0x411 has bits 10, 4 and 0 set and prints pwr, sysreq and lvd. Bits 11 and above are ignored:
// 0xFFFFF800 counts as unknown, and 0xA5A50008 reports bit 3, lockup, alone.
const std::vector<ResetCase> kResetCases = {
    {"PwrSysreqLvd", 0x411, "reset source: pwr\r\nreset source: sysreq\r\nreset source: lvd\r\n"},
    {"OnlyUpperBits", 0xFFFFF800, kUnknown},
    {"Nothing", 0, kUnknown},
    {"EveryCause", 0x7FF,
     "reset source: pwr\r\nreset source: por12\r\nreset source: soft\r\nreset source: nomap\r\n"
     "reset source: efc\r\nreset source: rstn\r\nreset source: sysreq\r\nreset source: lockup\r\n"
     "reset source: iwdt\r\nreset source: wdt\r\nreset source: lvd\r\n"},
    {"LockupAmongUpperBits", 0xA5A50008, "reset source: lockup\r\n"},
};

class ResetSource : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetSource, PrintsTheCausesThenClearsThemForTheNextCall) {
    const ResetCase& c = GetParam();
    Harness h(stubs_elf());
    h.board().find<Rcc>()->set_reset_cause(c.rsr);
    h.trace().clear();
    h.call("get_reset_source");
    EXPECT_EQ(h.board().console(), c.text);
    auto rsr = h.trace().at(kRcc + 0x04);
    // Entry 0 is the read that the report is based on, entry 1 the read of the update and entry 2
    // its write.
    ASSERT_EQ(rsr.size(), 3u) << "snapshot read, then one read-modify-write";
    EXPECT_FALSE(rsr[0].write);
    EXPECT_EQ(rsr[0].value, c.rsr);
    EXPECT_TRUE(rsr[2].write);
    // Writing bit 16 clears the recorded causes, which is why the second call below finds none and
    // prints the unknown text.
    EXPECT_TRUE(rsr[2].value & (1u << 16));
    h.board().clear_console();
    h.call("get_reset_source");
    EXPECT_EQ(h.board().console(), kUnknown);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetSource, ::testing::ValuesIn(kResetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AssertFailed, PrintsFileAndLineThenStops) {
    Harness h(stubs_elf());
    // The firmware reads the name from the board's memory, so the string is placed there together
    // with its terminating zero.
    uint32_t file = h.alloc_bytes({'m', 'a', 'i', 'n', '.', 'c', 0});
    // assert_failed does not return, so the call ends with an error from the simulator once its
    // limit is used up. The line number is above 2147483647 and would come out negative if it were
    // printed as a signed value.
    EXPECT_THROW(h.call("assert_failed", {file, 4000000000u}, 200'000), SimError);
    // The literal is split because the f of "file" is a hexadecimal digit and would otherwise
    // become part of the escape before it.
    EXPECT_EQ(h.board().console(), "failed\xA3\xBA" "file:main.c, line:4000000000\r\n");
}

}  // namespace
}  // namespace example
