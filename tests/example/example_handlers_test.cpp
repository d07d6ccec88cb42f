// trelvan_it and trelvan_hal_msp: handler behaviour and the UART low-level
// set-up.
#include "example_fixture.h"

namespace example {
namespace {

// ---- handlers (stub services) --------------------------------------------------

struct HandlerCase {
    const char* handler;
    std::vector<uint32_t> lines;
};

const std::vector<HandlerCase> kExtiHandlers = {
    {"EXTI0_IRQHandler", {0x0001}},
    {"EXTI1_IRQHandler", {0x0002}},
    {"EXTI2_IRQHandler", {0x0004}},
    {"EXTI3_IRQHandler", {0x0008}},
    {"EXTI4_IRQHandler", {0x0010}},
    {"EXTI9_5_IRQHandler", {0x0020, 0x0040, 0x0080, 0x0100, 0x0200}},
    {"EXTI15_10_IRQHandler", {0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000}},
};

class ExtiHandler : public ::testing::TestWithParam<HandlerCase> {};

// Runs on the stub image, where the services record their calls: the handler is judged by that
// list alone, and args[0] is the line mask.
TEST_P(ExtiHandler, ServesEveryLineOfItsGroupInOrder) {
    Harness h(stubs_elf());
    h.call(GetParam().handler);
    std::vector<uint32_t> lines;
    for (const auto& c : stub_calls(h)) {
        EXPECT_EQ(c.fn, kExtiIrqHandler);
        lines.push_back(c.args[0]);
    }
    EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Handlers, ExtiHandler, ::testing::ValuesIn(kExtiHandlers),
                         [](const auto& info) { return std::string(info.param.handler); });

// Whatever line raised it, the shared handler makes all six calls; the real
// service serves only the pending one.
TEST(ExtiHandler, SharedHandlerOnTheBoardServesOnlyThePendingLine) {
    Harness h(test_elf());
    Exti& exti = *h.board().find<Exti>();
    exti.write(Exti::kImr, 4, 0xFFFF);
    exti.write(Exti::kSwier, 4, 0x4000);  // line 14 pending
    h.trace().clear();
    h.call("EXTI15_10_IRQHandler");
    auto pr_reads = h.trace().filter([](const Access& a) { return !a.write && a.addr == Exti::kBase + Exti::kPr; });
    EXPECT_EQ(pr_reads.size(), 6u);
    auto pr_writes = h.trace().writes_to(Exti::kBase + Exti::kPr);
    ASSERT_EQ(pr_writes.size(), 1u);
    EXPECT_EQ(pr_writes[0].value, 0x4000u);
    EXPECT_EQ(h.read32(h.sym("g_exti_count")), 1u);
    EXPECT_EQ(h.read32(h.sym("g_exti_lines")), 0x4000u);
}

TEST(SysTickHandler, CountsOneTick) {
    Harness h(stubs_elf());
    h.call("SysTick_Handler");
    EXPECT_EQ(fns(stub_calls(h)), (std::vector<uint32_t>{kIncTick}));
}

// The exceptions without work return at once; memory-management and usage
// faults stay in their loop without a word.
TEST(FaultHandlers, ReturnAtOnceOrStaySilentlyInTheirLoop) {
    struct Case { const char* handler; bool returns; };
    for (Case c : {Case{"NMI_Handler", true}, Case{"BusFault_Handler", true}, Case{"SVC_Handler", true},
                   Case{"DebugMon_Handler", true}, Case{"PendSV_Handler", true}, Case{"MemManage_Handler", false},
                   Case{"UsageFault_Handler", false}}) {
        Harness h(stubs_elf());
        if (c.returns) {
            EXPECT_NO_THROW(h.call(c.handler, {}, 1000)) << c.handler;
        } else {
            // A handler that does not return uses up the limit given as the last argument, and the
            // harness reports that as SimError.
            EXPECT_THROW(h.call(c.handler, {}, 200'000), SimError) << c.handler;
        }
        EXPECT_EQ(h.board().console(), "") << c.handler;
        EXPECT_TRUE(stub_calls(h).empty()) << c.handler;
    }
}

// The example image's vector table holds each of these handlers, not the
// start-up code's default, at 16 + its IRQn.
TEST(VectorTable, HoldsEachHandlerAtItsException) {
    Harness h(example_elf());
    struct Entry { const char* handler; uint32_t exception; };
    for (Entry e : {Entry{"NMI_Handler", 2}, Entry{"HardFault_Handler", 3}, Entry{"MemManage_Handler", 4},
                    Entry{"BusFault_Handler", 5}, Entry{"UsageFault_Handler", 6}, Entry{"SVC_Handler", 11},
                    Entry{"DebugMon_Handler", 12}, Entry{"PendSV_Handler", 14}, Entry{"SysTick_Handler", 15},
                    Entry{"EXTI0_IRQHandler", 16 + 7}, Entry{"EXTI1_IRQHandler", 16 + 8},
                    Entry{"EXTI2_IRQHandler", 16 + 9}, Entry{"EXTI3_IRQHandler", 16 + 10},
                    Entry{"EXTI4_IRQHandler", 16 + 11}, Entry{"EXTI9_5_IRQHandler", 16 + 21},
                    Entry{"EXTI15_10_IRQHandler", 16 + 44}}) {
        uint32_t vector = 0;
        // The table starts at address 0 with four bytes per exception, so EXTI0 at 16 + 7 = 23 is
        // read from 0x5C.
        h.board().read_mem(4 * e.exception, &vector, 4);
        // Vector entries carry the Thumb bit in bit 0; the OR makes the comparison hold whether or
        // not the symbol value includes it.
        EXPECT_EQ(vector, h.sym(e.handler) | 1u) << e.handler;
        // If a handler name were just an alias of Default_Handler, the comparison above would
        // still pass; this one tells them apart.
        EXPECT_NE(h.sym(e.handler), h.sym("Default_Handler")) << e.handler;
    }
}

TEST(HardFaultHandler, PrintsHardfaultAndStaysThere) {
    Harness h(test_elf());
    // The handler's message needs the console up first. bring_up also empties it, which lets the
    // last check compare the complete output.
    bring_up(h);
    try {
        h.call("test_bus_fault");
        FAIL() << "a bus fault returned";
    } catch (const SimError& e) {
        // Exception 3 is HardFault; the handler staying there ends the call with an error that
        // names it.
        EXPECT_NE(std::string(e.what()).find("exception 3"), std::string::npos) << e.what();
    }
    EXPECT_EQ(h.board().console(), "hardfault\r\n");
}

// ---- UART MSP --------------------------------------------------------------------

uint32_t uart_handle(Harness& h, uint32_t instance, uint32_t flow) {
    // A handle with nothing set but the two fields these tests vary: the instance in word 0 and
    // the flow control in word 6.
    std::vector<uint8_t> handle(64, 0);
    std::memcpy(&handle[0], &instance, 4);
    std::memcpy(&handle[24], &flow, 4);  // Init.HwFlowCtl
    return h.alloc_bytes(handle);
}

struct MspCase {
    const char* name;
    uint32_t instance, flow;
    std::vector<uint32_t> pins;  // one HAL_GPIO_Init per entry, in order
    uint32_t clock_reg, clock_bit, other_clock_reg, other_clock_bit;
    int irq;
};

// Each row lists GPIO calls as pin masks: 0x000C is pins 2 and 3, 0x0600 pins 9 and 10. On UART1
// flow bit 15 adds pin 11 and bit 14 pin 12; with both bits on UART2, pins 0 and 1 follow in two
// separate calls.
const std::vector<MspCase> kMspCases = {
    {"Uart2NoFlow", kUart2, 0, {0x000C}, kApb1Enr, 1u << 17, kApb2Enr, 1u << 9, 41},
    {"Uart2BothFlowPins", kUart2, 0xC000, {0x000C, 0x0001, 0x0002}, kApb1Enr, 1u << 17, kApb2Enr, 1u << 9, 41},
    {"Uart1Bit15", kUart1, 0x8000, {0x0600, 0x0800}, kApb2Enr, 1u << 9, kApb1Enr, 1u << 17, 40},
    {"Uart1Bit14", kUart1, 0x4000, {0x0600, 0x1000}, kApb2Enr, 1u << 9, kApb1Enr, 1u << 17, 40},
};

class UartMspInit : public ::testing::TestWithParam<MspCase> {};

// The GPIO service is a stub here, so the RCC and NVIC writes in the trace come from
// HAL_UART_MspInit itself and can be counted exactly.
TEST_P(UartMspInit, PinsThenClockThenInterrupt) {
    const MspCase& c = GetParam();
    Harness h(stubs_elf());
    uint32_t handle = uart_handle(h, c.instance, c.flow);
    h.trace().clear();
    h.call("HAL_UART_MspInit", {handle});
    auto calls = stub_calls(h);
    ASSERT_EQ(calls.size(), c.pins.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].fn, kGpioInit);
        // The first two words are port and pins. The other four, 2, 1, 3 and 1, are settings that
        // the test on the real services finds again in the MD, PUPD, DS0 and AF0 fields.
        EXPECT_EQ(calls[i].first(6), (std::vector<uint32_t>{kGpioA, c.pins[i], 2, 1, 3, 1})) << "call " << i;
    }
    auto rcc = writes_in(h.trace(), kRcc, kRcc + 0x40);
    ASSERT_EQ(rcc.size(), 3u);
    // Port clock first, then the register with the configuration clock, then the UART's own. For
    // UART1 the last two are the same register, so the enable bit is checked in the value of the
    // third write.
    EXPECT_EQ(rcc[0].addr, kAhbEnr);
    EXPECT_EQ(rcc[1].addr, kApb2Enr);
    EXPECT_EQ(rcc[2].addr, c.clock_reg);
    EXPECT_EQ(rcc[2].value & c.clock_bit, c.clock_bit);
    EXPECT_EQ(h.board().find<Rcc>()->reg(c.other_clock_reg - kRcc) & c.other_clock_bit, 0u);
    auto nvic = writes_in(h.trace(), kNvic, kNvic + 0x400);
    // Interrupts 32 to 63 sit in the second word of each NVIC bit bank: 41 is bit 9, 40 is bit 8.
    uint32_t bit = 1u << (c.irq - 32);
    ASSERT_EQ(nvic.size(), 3u);
    // Clear pending, set the priority, enable, in this order: a stale request must not fire on
    // enabling, and the first interrupt must already run at priority 0x50.
    EXPECT_EQ(nvic[0].addr, kNvic + 0x184);
    EXPECT_EQ(nvic[0].value, bit);
    EXPECT_EQ(nvic[1].addr, kNvic + 0x300 + uint32_t(c.irq));
    EXPECT_EQ(nvic[1].value, 0x50u);
    EXPECT_EQ(nvic[2].addr, kNvic + 0x004);
    EXPECT_EQ(nvic[2].value, bit);
}

INSTANTIATE_TEST_SUITE_P(Cases, UartMspInit, ::testing::ValuesIn(kMspCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UartMspInit, Uart2OnTheBoardConfiguresExactlyPins2And3BeforeItsClock) {
    Harness h(test_elf());
    Gpio& a = model<Gpio>(h.board(), "GPIOA");
    std::vector<uint32_t> before;
    for (uint32_t off = 0; off < Gpio::kSize; off += 4) before.push_back(a.reg(off));
    h.trace().clear();
    h.call("HAL_UART_MspInit", {uart_handle(h, kUart2, 0)});
    // Every changed bit belongs to pin 2 or 3.
    const std::vector<std::pair<uint32_t, uint32_t>> pin_fields = {
        {Gpio::kMd, 0xF0}, {Gpio::kPupd, 0xF0}, {Gpio::kAf0, 0xFF00}, {Gpio::kDs0, 0xFF00}, {Gpio::kSmit, 0xC}, {Gpio::kOtyp, 0xC}};
    for (uint32_t off = 0; off < Gpio::kSize; off += 4) {
        // A register missing from pin_fields keeps mask 0 and may not change at all. The masks
        // follow the field width: for pins 2 and 3, two bits each give 0xF0, four bits 0xFF00, one
        // bit 0xC.
        uint32_t mask = 0;
        for (auto [o, m] : pin_fields)
            if (o == off) mask = m;
        EXPECT_EQ((a.reg(off) ^ before[off / 4]) & ~mask, 0u) << "offset " << off;
    }
    EXPECT_EQ((a.reg(Gpio::kMd) >> 4) & 0xF, 0xAu) << "pins 2 and 3 alternate function";
    // One value in two neighbouring fields: 0x11 is 1 for each pin, and below 0x5 is 1 and 0x33 is
    // 3 for each.
    EXPECT_EQ((a.reg(Gpio::kAf0) >> 8) & 0xFF, 0x11u);
    EXPECT_EQ((a.reg(Gpio::kPupd) >> 4) & 0xF, 0x5u);
    EXPECT_EQ((a.reg(Gpio::kDs0) >> 8) & 0xFF, 0x33u);
    Rcc& rcc = *h.board().find<Rcc>();
    EXPECT_TRUE(rcc.reg(Rcc::kApb1Enr) & (1u << 17));
    EXPECT_FALSE(rcc.reg(Rcc::kApb2Enr) & (1u << 9)) << "UART1 clock untouched";
    EXPECT_EQ(h.board().nvic().priority_byte(16 + 41), 0x50u);
    EXPECT_TRUE(h.board().nvic().enabled(16 + 41));
    EXPECT_FALSE(h.board().nvic().enabled(16 + 40));
    auto gpio_writes = writes_in(h.trace(), kGpioA, kGpioA + Gpio::kSize);
    auto clock = h.trace().writes_to(kApb1Enr);
    ASSERT_FALSE(gpio_writes.empty());
    ASSERT_EQ(clock.size(), 1u);
    EXPECT_LT(gpio_writes.back().instruction, clock[0].instruction) << "UART clock on after the pins";
    EXPECT_FALSE(h.trace().has_flag("GPIOA"));
}

TEST(UartMspDeInit, Uart2ChangesNothing) {
    for (uint32_t flow : {0u, 0xC000u}) {
        Harness h(stubs_elf());
        uint32_t handle = uart_handle(h, kUart2, flow);
        // Initialised first so there is something DeInit could undo; the logs are then emptied to
        // hold DeInit's calls and accesses alone.
        h.call("HAL_UART_MspInit", {handle});
        clear_stub_calls(h);
        h.trace().clear();
        h.call("HAL_UART_MspDeInit", {handle});
        EXPECT_TRUE(stub_calls(h).empty());
        EXPECT_TRUE(h.trace().accesses().empty());
    }
}

// On the board: the UART1 clock goes off before any pin is released, the
// interrupt after the last one; pins 9 to 12 end as reset inputs.
TEST(UartMspDeInit, Uart1OnTheBoardClockFirstInterruptLast) {
    Harness h(test_elf());
    uint32_t handle = uart_handle(h, kUart1, 0xC000);
    h.call("HAL_UART_MspInit", {handle});
    ASSERT_TRUE(h.board().nvic().enabled(16 + 40));
    h.trace().clear();
    h.call("HAL_UART_MspDeInit", {handle});
    auto clock = h.trace().writes_to(kApb2Enr);
    auto gpio = writes_in(h.trace(), kGpioA, kGpioA + Gpio::kSize);
    auto nvic = writes_in(h.trace(), kNvic, kNvic + 0x400);
    ASSERT_EQ(clock.size(), 1u);
    ASSERT_FALSE(gpio.empty());
    ASSERT_EQ(nvic.size(), 1u);
    EXPECT_LT(clock[0].instruction, gpio.front().instruction);
    EXPECT_GT(nvic[0].instruction, gpio.back().instruction);
    EXPECT_FALSE(h.board().nvic().enabled(16 + 40));
    // Pin 9 starts at bit 18, and four pins of two bits make the 0xFF mask.
    EXPECT_EQ((model<Gpio>(h.board(), "GPIOA").reg(Gpio::kMd) >> 18) & 0xFF, 0u) << "pins 9 to 12 inputs";
    EXPECT_FALSE(h.trace().has_flag("GPIOA"));
}

TEST(UartMsp, OtherInstanceIsIgnored) {
    Harness h(stubs_elf());
    // An address that is neither UART1 nor UART2; both flow bits are set, so pins configured on
    // the flow setting alone would show up too.
    uint32_t handle = uart_handle(h, 0x40008000, 0xC000);
    h.trace().clear();
    h.call("HAL_UART_MspInit", {handle});
    h.call("HAL_UART_MspDeInit", {handle});
    EXPECT_TRUE(stub_calls(h).empty());
    EXPECT_TRUE(h.trace().accesses().empty());
}

TEST(UartMspDeInit, Uart1ClockOffThenItsPinsThenItsInterrupt) {
    Harness h(stubs_elf());
    uint32_t handle = uart_handle(h, kUart1, 0xC000);
    h.call("HAL_UART_MspInit", {handle});
    clear_stub_calls(h);
    h.trace().clear();
    h.call("HAL_UART_MspDeInit", {handle});
    auto calls = stub_calls(h);
    ASSERT_EQ(calls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].fn, kGpioDeInit);
    EXPECT_EQ(calls[0].first(2), (std::vector<uint32_t>{kGpioA, 0x0600}));
    EXPECT_EQ(calls[1].first(2), (std::vector<uint32_t>{kGpioA, 0x0800}));
    EXPECT_EQ(calls[2].first(2), (std::vector<uint32_t>{kGpioA, 0x1000}));
    auto rcc = writes_in(h.trace(), kRcc, kRcc + 0x40);
    ASSERT_EQ(rcc.size(), 1u);
    EXPECT_EQ(rcc[0].addr, kApb2Enr);
    // Bit 9 must be cleared while bit 4 stays set: without the configuration clock the port
    // ignores the pin changes that follow.
    EXPECT_EQ(rcc[0].value & ((1u << 9) | (1u << 4)), 1u << 4) << "UART1 clock off, configuration clock on";
    auto nvic = writes_in(h.trace(), kNvic, kNvic + 0x400);
    ASSERT_EQ(nvic.size(), 1u);
    EXPECT_EQ(nvic[0].addr, kNvic + 0x084);
    // The single one disables interrupt 40; the zeros leave the other interrupts as they were.
    EXPECT_EQ(nvic[0].value, 1u << 8);
    // The port is shared: UART2 has its pins 2 and 3 on GPIOA as well.
    EXPECT_TRUE(h.board().find<Rcc>()->reg(Rcc::kAhbEnr) & (1u << 10)) << "GPIOA clock stays on";
}

}  // namespace
}  // namespace example
