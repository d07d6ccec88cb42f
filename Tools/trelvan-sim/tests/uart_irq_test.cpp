// The UART service on its interrupt, on the board: transmit and receive
// blocks of the echo image (HAL_UART_Transmit_IT / HAL_UART_Receive_IT, one
// byte per handler entry) and the polled receive with its timeout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trelvan/sim/harness.h"
#include "trelvan.h"
#include "uart.h"

using namespace trelvan::sim;

namespace {

const std::string kImage = TRELVAN_FW_DIR "/tests/firmware/uart_echo/uart_echo.elf";
constexpr uint32_t kHalOk = 0, kHalTimeout = 3;

class UartIrqTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.board().add_uart_listener([this](int n, uint8_t b) {
            if (n == 2) sent.push_back(char(b));
        });
        h.call("echo_init");
    }
    uint32_t var(const char* name) { return h.read32(h.sym(name)); }
    std::string block(uint32_t n) {
        auto bytes = h.read(h.sym("g_block"), n);
        return {bytes.begin(), bytes.end()};
    }
    static std::string pattern(size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s.push_back(char(i * 7 + 3));
        return s;
    }
    Harness h{kImage};
    std::string sent;
};

TEST_F(UartIrqTest, TransmitOf1KbSendsEveryByteOnceOnePerInterrupt) {
    std::string data = pattern(1024);
    h.write(h.sym("g_block"), {data.begin(), data.end()});
    EXPECT_EQ(h.call("send_block", {1024}), 1024u) << "handler entries that sent a byte";
    EXPECT_EQ(sent, data);
    EXPECT_EQ(var("g_tx_done"), 1u);
    // The line released with the last byte: no entry is left pending.
    EXPECT_FALSE(h.board().nvic().pending(kFirstIrq + int(UART2_IRQn)));
}

TEST_F(UartIrqTest, ReceiveTakesEveryByteOfABurstOnce) {
    struct Case {
        const char* name;
        size_t n;
        bool paced;  // at the baud rate, or all in the FIFO at once
    };
    for (Case c : {Case{"5 bytes at once", 5, false}, Case{"a full FIFO at once", 64, false},
                   Case{"1 KB at the baud rate", 1024, true}}) {
        SCOPED_TRACE(c.name);
        std::string data = pattern(c.n);
        if (c.paced) h.board().uart_input(2, data);
        else h.board().uart(2)->receive(data);
        EXPECT_EQ(h.call("receive_block", {uint32_t(c.n)}), c.n);
        EXPECT_EQ(block(uint32_t(c.n)), data);
        EXPECT_EQ(var("g_errors"), 0u);
    }
    EXPECT_EQ(var("g_rx_done"), 3u);
}

TEST_F(UartIrqTest, AnOverrunReachesTheErrorCallbackAndTheRestIsReceived) {
    std::string data = pattern(70);
    h.board().uart(2)->receive(data);  // 6 bytes past the FIFO are lost
    EXPECT_EQ(h.call("receive_block", {64}), 64u);
    EXPECT_EQ(block(64), data.substr(0, 64));
    EXPECT_EQ(var("g_errors"), 1u);
    EXPECT_FALSE(h.board().uart(2)->read(Uart::kFr, 4) & Uart::kOre) << "the handler cleared the flag";
}

TEST_F(UartIrqTest, PolledReceiveWaitsForItsBytesOrTimesOut) {
    h.board().uart_input(2, "abc");
    EXPECT_EQ(h.call("receive_polled", {3, 100}), kHalOk);
    EXPECT_EQ(block(3), "abc");
    h.board().uart_input(2, "xy");
    double t0 = h.board().seconds();
    EXPECT_EQ(h.call("receive_polled", {5, 10}), kHalTimeout);
    EXPECT_EQ(block(2), "xy");
    EXPECT_EQ(h.read32(h.sym("g_echo") + 0x2C), 2u) << "RxCount (offset 0x2C of the handle)";
    EXPECT_NEAR(h.board().seconds() - t0, 0.010, 0.0015) << "the timeout in virtual time";
}

}  // namespace
