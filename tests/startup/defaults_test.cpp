// An application without the example's modules, on the board: the BSP wires
// the console UART as the example's MSP does (without its interrupt), and the
// start-up's SysTick handler drives the HAL tick.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "trelvan/sim/harness.h"

namespace {

using trelvan::sim::Harness;

constexpr const char* kDefaults = TRELVAN_FW_DIR "/tests/firmware/defaults_test/defaults_test.elf";
constexpr const char* kExample = TRELVAN_FW_DIR "/tests/firmware/example_test/example_test.elf";
constexpr uint32_t kRcc = 0x40021000, kGpioA = 0x48000000, kNvic = 0xE000E100, kUart2 = 0x40004400;
constexpr uint32_t kBlock = 0x400;

struct Writes {
    std::vector<std::pair<uint32_t, uint32_t>> clocks_and_pins;  // RCC and GPIOA, in order
    size_t nvic = 0;
};

// The writes of HAL_UART_MspInit for UART2 without flow control.
Writes msp_init_uart2(const char* elf) {
    Harness h(elf);
    uint32_t handle = h.alloc(64);  // zero: Init.HwFlowCtl 0
    h.write32(handle, kUart2);
    h.trace().clear();
    h.call("HAL_UART_MspInit", {handle});
    Writes w;
    for (const auto& a : h.trace().accesses()) {
        if (!a.write) continue;
        bool rcc = a.addr >= kRcc && a.addr < kRcc + kBlock, gpio = a.addr >= kGpioA && a.addr < kGpioA + kBlock;
        if (rcc || gpio) w.clocks_and_pins.emplace_back(a.addr, a.value);
        if (a.addr >= kNvic && a.addr < kNvic + kBlock) ++w.nvic;
    }
    return w;
}

TEST(Defaults, ConsoleWiringIsTheExamplesForUart2WithoutItsInterrupt) {
    Writes board = msp_init_uart2(kDefaults);
    Writes example = msp_init_uart2(kExample);
    ASSERT_FALSE(example.clocks_and_pins.empty());
    EXPECT_EQ(board.clocks_and_pins, example.clocks_and_pins);
    EXPECT_GT(example.nvic, 0u);
    EXPECT_EQ(board.nvic, 0u) << "the console is polled: no interrupt set up";
}

TEST(Defaults, SysTickDrivesTheHalTick) {
    Harness h(kDefaults);
    h.call("HAL_Init");
    h.call("HAL_Delay", {3});  // never returns if the tick does not count
    EXPECT_GE(h.call("HAL_GetTick"), 3u);
}

}  // namespace
