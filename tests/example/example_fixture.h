// Shared pieces of the example suite: image paths, the stub image's call log,
// console and trace helpers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efc.h"
#include "exti.h"
#include "gpio.h"
#include "rcc.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/harness.h"
#include "trelvan/sim/nvic.h"

namespace example {

using namespace trelvan::sim;

inline std::string fw(const std::string& rel) { return std::string(TRELVAN_FW_DIR) + "/" + rel; }
inline std::string example_elf() { return fw("Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf"); }
// The example's modules on the real services.
inline std::string test_elf() { return fw("tests/firmware/example_test/example_test.elf"); }
// The example's modules on recording stubs of the services.
inline std::string stubs_elf() { return fw("tests/firmware/example_stubs/example_stubs.elf"); }

constexpr uint32_t kRcc = 0x40021000, kEfc = 0x40022000, kNvic = 0xE000E100, kScb = 0xE000ED00;
constexpr uint32_t kGpioA = 0x48000000, kGpioC = 0x48000800, kGpioF = 0x48001400;
constexpr uint32_t kUart1 = 0x40013800, kUart2 = 0x40004400;
constexpr uint32_t kApb1Enr = kRcc + 0x20, kApb2Enr = kRcc + 0x24, kAhbEnr = kRcc + 0x28;

// ---- the stub image's call log (tests/firmware/example_stubs/stubs.cpp) ----
enum StubFn : uint32_t {
    // These numbers are compared with the ones the stubs log, so the order is part of the
    // interface: counting from 1, kGpioInit is 8 and kIncTick 18. An entry inserted in the middle
    // shifts the later ones.
    kOscConfig = 1, kClockConfig, kGetSysCoreClock, kGetHclk, kGetPclk1, kGetPclk2, kMcoConfig,
    kGpioInit, kGpioDeInit, kGpioWritePin, kGpioTogglePin, kGpioReadPin,
    kExtiClearPending, kExtiIrqHandler, kUartInit, kUartDeInit, kSetDebugUart, kIncTick,
};

struct StubCall {
    uint32_t fn;
    // With fn this makes 16 words, the 64 bytes of a log record, which stub_calls copies straight
    // into the structure.
    std::array<uint32_t, 15> args;
    std::vector<uint32_t> first(size_t n) const { return {args.begin(), args.begin() + n}; }
};

inline std::vector<StubCall> stub_calls(Harness& h) {
    std::vector<StubCall> out;
    uint32_t n = h.read32(h.sym("g_call_count"));
    for (uint32_t i = 0; i < n; ++i) {
        StubCall c{};
        h.board().read_mem(h.sym("g_calls") + 64 * i, &c, 64);
        out.push_back(c);
    }
    return out;
}
// Resetting the count is enough, since stub_calls reads no record beyond it.
inline void clear_stub_calls(Harness& h) { h.write32(h.sym("g_call_count"), 0); }
inline std::vector<uint32_t> fns(const std::vector<StubCall>& calls) {
    std::vector<uint32_t> out;
    for (const auto& c : calls) out.push_back(c.fn);
    return out;
}

// ---- console and trace ----
inline std::vector<std::string> console_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find("\r\n", at)) != std::string::npos; at = nl + 2) out.push_back(text.substr(at, nl - at));
    // Text after the last line end is kept as a line of its own: "a\r\n\r\nb" gives a, an empty
    // line and b, while "a\r\n" gives only a.
    if (at < text.size()) out.push_back(text.substr(at));
    return out;
}

inline std::vector<Access> writes_in(const Trace& t, uint32_t lo, uint32_t hi) {
    // hi itself is excluded, and only the start address of an access is compared.
    return t.filter([&](const Access& a) { return a.write && a.addr >= lo && a.addr < hi; });
}

// Looks a block up by name, which tells apart blocks of one type such as the GPIO ports. An
// unknown name and a block of another type both end in the exception, since the cast gives null
// for each.
template <class T> T& model(Board& b, const std::string& name) {
    auto* m = dynamic_cast<T*>(b.find(name));
    if (!m) throw SimError("no model " + name);
    return *m;
}

// Harness on the real-services image with the tick, 120 MHz and the console up.
inline void bring_up(Harness& h) {
    h.call("HAL_Init");
    h.call("SystemClock_Config");
    h.call("BSP_UART_Init");
    // Drops whatever was printed so far, so a test can compare the whole console text with what
    // its own calls print.
    h.board().clear_console();
}

}  // namespace example
