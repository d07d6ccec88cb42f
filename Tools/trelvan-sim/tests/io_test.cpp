// The board's I/O: UART input paced by the baud rate, overrun, listeners,
// pin events and names, console matches.
#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include "gpio.h"
#include "pins.h"
#include "rcc.h"
#include "trelvan.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/board_state.h"
#include "uart.h"

using namespace trelvan::sim;

namespace {

// A board whose firmware spins in "b ." from reset; the tests drive the
// UART's registers through the model, as the firmware would.
class IoTest : public ::testing::Test {
protected:
    // Word 0 is the initial stack pointer, word 1 the reset address 8 with the Thumb bit set, and
    // the loop lies right behind them. They must be in memory before reset(), which starts the
    // core from them.
    void SetUp() override {
        const uint32_t vectors[] = {kSramBase + 0x1000, 0x09};
        board.write_mem(0, vectors, sizeof vectors);
        const uint16_t spin = 0xE7FE;
        board.write_mem(0x08, &spin, 2);
        board.reset();
    }
    // UART n on at `baud`, 8N1, transmitter and receiver enabled.
    Uart& uart_on(int n, uint32_t baud) {
        // Opens the UART's clock gate first, keeping the other enable bits, then sets rate and
        // format, and switches the UART on last. Any n other than 1 takes the clock settings of
        // UART2.
        Rcc& rcc = *board.find<Rcc>();
        uint32_t enr = n == 1 ? Rcc::kApb2Enr : Rcc::kApb1Enr;
        rcc.write(enr, 4, rcc.reg(enr) | (n == 1 ? RCC_APB2ENR_UART1 : RCC_APB1ENR_UART2));
        Uart& u = *board.uart(n);
        uint32_t pclk = n == 1 ? rcc.pclk2_hz() : rcc.pclk1_hz();
        // Adding half the divisor rounds to the nearest value: an 8 MHz clock at 115200 baud gives
        // 8057600 / 115200 = 69.
        u.write(Uart::kBrr, 4, (pclk + baud / 2) / baud);
        u.write(Uart::kCr2, 4, 0xC0);
        u.write(Uart::kCr1, 4, Uart::kUe | Uart::kRe | Uart::kTe);
        return u;
    }
    // Takes a point in board time, not a duration, so callers add the time at which they started.
    // A failed ASSERT leaves this helper but not the calling test.
    void run_until(double seconds) {
        board.set_time_limit(seconds);
        RunResult r = board.run();
        ASSERT_EQ(r.reason, StopReason::TimeLimit) << r.message;
    }
    // The received bytes waiting in the FIFO, read out.
    static std::string drain(Uart& u) {
        // Each read of the data register takes one byte out of the FIFO, which in the end clears
        // RXNE and stops the loop.
        std::string s;
        while (u.read(Uart::kFr, 4) & Uart::kRxne) s.push_back(char(u.read(Uart::kDr, 4)));
        return s;
    }
    Board board;
};

constexpr double kFrame115200 = 10.0 / 115200;  // 8N1: ten bits

TEST_F(IoTest, InputArrivesOneFrameApartAtTheConfiguredRate) {
    for (uint32_t baud : {115200u, 9600u}) {
        SCOPED_TRACE(baud);
        board.reset();
        Uart& u = uart_on(2, baud);
        // The reference time is read from the board after the reset and the UART setup, and the
        // limits below count from it.
        double frame = 10.0 / baud, t0 = board.seconds();
        board.uart_input(2, "hello");
        run_until(t0 + 0.9 * frame);
        EXPECT_EQ(drain(u), "") << "nothing before the first frame has ended";
        // Bytes are complete at 1, 2, 3 frames and so on. Checking at half frames keeps clear of
        // those edges: by 2.5 frames two bytes have arrived, by 5.5 all five.
        run_until(t0 + 2.5 * frame);
        EXPECT_EQ(drain(u), "he");
        run_until(t0 + 5.5 * frame);
        EXPECT_EQ(drain(u), "llo");
        EXPECT_EQ(u.queued_input(), 0u);
    }
}

TEST_F(IoTest, FrameLengthFollowsWordLengthParityAndStopBits) {
    Uart& u = uart_on(2, 115200);
    struct Case { uint32_t cr2; unsigned bits; };
    // A frame is a start bit, the data bits, an optional parity bit and the stop bits: 1 + 8 + 1 =
    // 10 for the first case, 1 + 5 + 1 = 7 for the second. The last two add one and two bits to
    // the first.
    for (Case c : {Case{0xC0, 10}, Case{0x00, 7}, Case{0xC0 | 0x2, 11}, Case{0xC0 | 0x10 | 0x3, 12}}) {
        u.write(Uart::kCr2, 4, c.cr2);
        EXPECT_EQ(u.frame_bits(), c.bits) << std::hex << c.cr2;
    }
}

TEST_F(IoTest, InputWaitsWhileTheReceiverIsOff) {
    // Queued before the UART is set up. The 10 ms that pass would be enough for over a hundred
    // frames, yet neither byte may arrive or be lost.
    board.uart_input(2, "ab");
    run_until(0.010);
    Uart& u = uart_on(2, 115200);
    EXPECT_EQ(drain(u), "");
    double t0 = board.seconds();
    run_until(t0 + 1.5 * kFrame115200);
    EXPECT_EQ(drain(u), "a") << "the first byte one frame after the receiver came on";
    // b arrives at 2 frames, c at 3; off in the middle of d's frame: d is
    // lost, e waits.
    board.uart_input(2, "cde");
    run_until(t0 + 3.5 * kFrame115200);
    EXPECT_FALSE(board.trace().has_flag("UART2"));
    // Switches off the receiver alone. The bytes already in the FIFO stay readable, and the byte
    // cut off in mid-frame is reported by a flag in the trace.
    u.write(Uart::kCr1, 4, Uart::kUe | Uart::kTe);
    run_until(t0 + 20 * kFrame115200);
    EXPECT_EQ(drain(u), "bc");
    EXPECT_EQ(u.queued_input(), 1u);
    EXPECT_TRUE(board.trace().has_flag("UART2"));
    // The waiting byte starts a whole new frame from here, so 1.5 frames are enough for it.
    u.write(Uart::kCr1, 4, Uart::kUe | Uart::kRe | Uart::kTe);
    run_until(board.seconds() + 1.5 * kFrame115200);
    EXPECT_EQ(drain(u), "e");
}

TEST_F(IoTest, AFullFifoOverrunsAndTheFlagStaysUntilCleared) {
    Uart& u = uart_on(1, 115200);
    std::string sent;
    // More bytes than the FIFO holds, with 64 different printable characters in a row, so that a
    // shifted or missing byte shows in the comparison.
    for (int i = 0; i < 70; ++i) sent.push_back(char('0' + i % 64));
    board.uart_input(1, sent);
    run_until(71 * kFrame115200 + board.seconds());
    EXPECT_TRUE(u.read(Uart::kFr, 4) & Uart::kOre);
    EXPECT_EQ(drain(u), sent.substr(0, Uart::kRxFifo)) << "the FIFO keeps the first bytes; later ones are lost";
    EXPECT_TRUE(u.read(Uart::kFr, 4) & Uart::kOre) << "reading the data does not clear the overrun";
    // The overrun is already set at this point: enabling its interrupt afterwards must be enough
    // to raise the request.
    u.write(Uart::kIe, 4, Uart::kOre);
    EXPECT_EQ(u.read(Uart::kIsr, 4), Uart::kOre);
    EXPECT_TRUE(board.nvic().pending(kFirstIrq + int(UART1_IRQn)));
    // The flag is cleared by writing a one to its bit. The check that follows looks at the line
    // the UART drives, not at the pending state in the NVIC.
    u.write(Uart::kIsr, 4, Uart::kOre);
    EXPECT_FALSE(u.read(Uart::kFr, 4) & Uart::kOre);
    EXPECT_FALSE(board.nvic().line(UART1_IRQn)) << "the line dropped with the flag";
}

TEST_F(IoTest, InterruptLineIsALevelOfFlagAndEnable) {
    Uart& u = uart_on(2, 115200);
    Nvic& nvic = board.nvic();
    u.write(Uart::kIe, 4, Uart::kRxne);
    EXPECT_FALSE(nvic.line(UART2_IRQn)) << "RXNE clear: no request";
    // Puts the bytes into the FIFO at once, without baud-rate timing, so the board does not have
    // to run in this test.
    u.receive("xy");
    EXPECT_TRUE(nvic.line(UART2_IRQn));
    EXPECT_TRUE(nvic.pending(kFirstIrq + int(UART2_IRQn)));
    EXPECT_EQ(char(u.read(Uart::kDr, 4)), 'x');
    EXPECT_TRUE(nvic.line(UART2_IRQn)) << "a byte still waits";
    EXPECT_EQ(char(u.read(Uart::kDr, 4)), 'y');
    EXPECT_FALSE(nvic.line(UART2_IRQn)) << "FIFO empty";
    u.write(Uart::kIe, 4, Uart::kTxe);
    EXPECT_TRUE(nvic.line(UART2_IRQn)) << "TXE is always set";
    u.write(Uart::kIe, 4, 0);
    EXPECT_FALSE(nvic.line(UART2_IRQn));
}

TEST_F(IoTest, QueuedInputIsPartOfTheSavedState) {
    Uart& u = uart_on(2, 115200);
    double t0 = board.seconds();
    board.uart_input(2, "0123456789");
    run_until(t0 + 3.5 * kFrame115200);
    // Taken in the middle of the fourth frame: three bytes are in the FIFO, one is on its way and
    // six are queued. The state must hold these three and the timing of the frame.
    BoardState saved = board.save();
    // Runs to a fixed point in board time. It can be called twice because restore() sets the clock
    // back along with the rest.
    auto rest = [&] {
        run_until(t0 + 20 * kFrame115200);
        return drain(u);
    };
    std::string first = rest();
    // The first pass has emptied the FIFO and the queue, so the second can return the ten bytes
    // only if the restore brings them back.
    board.restore(saved);
    EXPECT_EQ(rest(), first);
    EXPECT_EQ(first, "0123456789");
}

TEST_F(IoTest, ListenersSeeEveryTransmittedByteAndOnlyUart2IsTheConsole) {
    std::vector<std::pair<int, uint8_t>> seen;
    board.add_uart_listener([&](int n, uint8_t b) { seen.emplace_back(n, b); });
    Uart& u1 = uart_on(1, 115200);
    Uart& u2 = uart_on(2, 115200);
    u2.write(Uart::kDr, 4, 'A');
    u1.write(Uart::kDr, 4, 'b');
    u2.write(Uart::kDr, 4, 0x1FF);  // the low 8 bits
    u1.write(Uart::kCr1, 4, Uart::kUe);
    u1.write(Uart::kDr, 4, 'z');  // transmitter off: lost
    // One list for both UARTs, so the order between them is checked too. No run is needed before
    // this: listeners are called during the write to the data register.
    EXPECT_EQ(seen, (std::vector<std::pair<int, uint8_t>>{{2, 'A'}, {1, 'b'}, {2, 0xFF}}));
    EXPECT_EQ(board.console(), "A\xFF");
}

TEST_F(IoTest, PinListenerSeesOutputAndInputChangesWithTheirCycle) {
    std::vector<PinEvent> events;
    board.add_pin_listener([&](const PinEvent& e) { events.push_back(e); });
    board.find<Rcc>()->write(Rcc::kAhbEnr, 4, 0xFFFFFFFF);
    board.find<Rcc>()->write(Rcc::kApb2Enr, 4, 1u << 4);
    // Two bits per pin, so pin 13 starts at bit 26. This write alone raises the input and gives
    // the first event.
    board.gpio('C')->write(Gpio::kPupd, 4, 1u << 26);  // pin 13 pulled up
    run_until(0.001);
    press_button(board);
    // Read before the board runs on, so it is the very cycle of the press.
    uint64_t pressed_at = board.cycles();
    run_until(0.002);
    release_button(board);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].port, 'C');
    EXPECT_EQ(events[0].pin, 13);
    EXPECT_TRUE(events[0].level) << "the pull-up";
    EXPECT_FALSE(events[1].level);
    EXPECT_EQ(events[1].cycle, pressed_at);
    EXPECT_TRUE(events[2].level);
    EXPECT_GT(events[2].cycle, pressed_at);
    events.clear();
    Gpio& f = *board.gpio('F');
    // Two mode bits per pin again, here from bit 6. The pin was low before, so becoming a low
    // output gives no event. In the register written next, bit 3 sets the pin and bit 3 + 16 = 19
    // resets it.
    f.write(Gpio::kMd, 4, 1u << 6);    // pin 3 output, low
    f.write(Gpio::kBsc, 4, 1u << 3);   // high
    f.write(Gpio::kBsc, 4, 1u << 3);   // no change: no event
    f.write(Gpio::kBsc, 4, 1u << 19);  // low
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(pin_name({events[0].port, events[0].pin}), "PF3 (LED)");
    EXPECT_TRUE(events[0].level);
    EXPECT_FALSE(events[1].level);
}

TEST_F(IoTest, TheRandomSequenceGoesOnAcrossAResetAndFollowsTheSeed) {
    // Repeats the clock and enable writes at each call, because it is also used after a reset and
    // on boards that have not run.
    auto draws = [](Board& b, int n) {
        Rcc& rcc = *b.find<Rcc>();
        rcc.write(Rcc::kAhbEnr, 4, rcc.reg(Rcc::kAhbEnr) | RCC_AHBENR_HRNG);
        Peripheral& hrng = *b.find("HRNG");
        hrng.write(0, 4, 1);  // CTRL: enable
        std::vector<uint32_t> v;
        for (int i = 0; i < n; ++i) v.push_back(hrng.read(offsetof(HRNG_TypeDef, LFSR), 4));
        return v;
    };
    auto before = draws(board, 4);
    board.reset();
    EXPECT_NE(draws(board, 4), before) << "a reset does not repeat the values";
    // Two fresh boards show where the values come from: the default seed repeats the first
    // sequence exactly, another seed does not.
    Board same(BoardConfig{}), other(BoardConfig{.seed = 2});
    EXPECT_EQ(draws(same, 4), before);
    EXPECT_NE(draws(other, 4), before);
}

TEST(PinNames, NamesAndParsing) {
    EXPECT_EQ(pin_name({'F', 3}), "PF3 (LED)");
    EXPECT_EQ(pin_name({'C', 13}), "PC13 (BUTTON)");
    EXPECT_EQ(pin_name({'A', 2}), "PA2 (UART2_TX)");
    EXPECT_EQ(pin_name({'A', 5}), "PA5");
    struct Case { const char* text; std::optional<PinId> want; };
    // Parsing ignores case, lets the leading P be left out and accepts function names. It rejects
    // a pin number out of range, a missing number, trailing text and the empty string.
    for (Case c : {Case{"PF3", PinId{'F', 3}}, Case{"pc13", PinId{'C', 13}}, Case{"led", PinId{'F', 3}},
                   Case{"A15", PinId{'A', 15}}, Case{"UART1_RX", PinId{'A', 10}}, Case{"PB3", std::nullopt},
                   Case{"PA16", std::nullopt}, Case{"PA", std::nullopt}, Case{"PA1x", std::nullopt},
                   Case{"", std::nullopt}}) {
        EXPECT_EQ(parse_pin(c.text), c.want) << c.text;
    }
}

TEST_F(IoTest, ConsoleMatchStopsRightAfterTheTextPrintedSinceTheCall) {
    auto print_at = [&](double s, std::string text) {
        // The text is captured by value because the callback runs later, when print_at() has long
        // returned.
        board.schedule_seconds(s, [this, text] {
            for (char c : text) board.console_put(c);
        });
    };
    print_at(0.001, "ready 7\n");
    run_until(0.002);
    board.stop_on_console_match(std::regex(R"(ready (\d+))"));
    print_at(0.003, "boot\n");
    // The line is put out within one callback, and the match must come from the whole of it: the
    // pattern would already fit after "ready 4".
    print_at(0.004, "ready 42\n");
    board.set_time_limit(1);
    RunResult r = board.run();
    ASSERT_EQ(r.reason, StopReason::ConsoleText);
    EXPECT_NEAR(board.seconds(), 0.004, 1e-6);
    ASSERT_EQ(board.console_match().size(), 2u);
    EXPECT_EQ(board.console_match()[1], "42") << "not the 7 printed before the call";
    // The end position counts from the start of the console, text from before the call included: 8
    // + 5 + 8 = 21 characters, without the newline after 42.
    EXPECT_EQ(board.console().substr(0, board.console_match_end()), "ready 7\nboot\nready 42");
    // Matched once: the next run goes on.
    r = board.run();
    EXPECT_EQ(r.reason, StopReason::TimeLimit);
}

TEST_F(IoTest, ConsoleMatchSpansPrintsAndFollowsLongOutput) {
    auto print_at = [&](double s, std::string text) {
        board.schedule_seconds(s, [this, text] {
            for (char c : text) board.console_put(c);
        });
    };
    struct Case {
        const char* name;
        std::vector<std::string> prints;  // one per millisecond
        const char* re;
        bool found;
        // Seconds from the start of the case to the match; not used if found is false.
        double at;
    };
    // Long enough that a pattern which has to span it is not found, while one that needs just the
    // end of the output still is.
    const std::string noise(100000, 'x');
    const Case cases[] = {
        {"split in the middle of a line", {"login", ": "}, "login: $", true, 0.002},
        {"after 300 KB of one line", {noise, noise, noise, "> "}, "> $", true, 0.004},
        {"after many lines", {std::string(20000, '\n'), "done 7\n"}, R"(done (\d))", true, 0.002},
        {"across a line end", {"a\n", "b"}, "a\nb", true, 0.002},
        {"longer than its window", {"start", noise, "end"}, "startx+end", false, 0},
        {"not there", {"abc\n", "def\n"}, "abd", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the output of the case before, so that it cannot take part in a match. Board
        // time runs on, which is why the times below are relative to t0.
        board.clear_console();
        double t0 = board.seconds();
        board.stop_on_console_match(std::regex(c.re));
        // The first text is printed 1 ms after t0, the second after 2 ms. The limit of 10 ms lies
        // behind the last print of each case.
        for (size_t i = 0; i < c.prints.size(); ++i) print_at(t0 + 0.001 * double(i + 1), c.prints[i]);
        board.set_time_limit(t0 + 0.01);
        RunResult r = board.run();
        EXPECT_EQ(r.reason, c.found ? StopReason::ConsoleText : StopReason::TimeLimit);
        if (c.found) EXPECT_NEAR(board.seconds() - t0, c.at, 1e-6);
        // A pattern that was not found is still armed. It is withdrawn before the board runs to
        // the end of the case, since run_until() accepts no stop but the time limit.
        board.clear_console_match();
        run_until(t0 + 0.01);
    }
}

}  // namespace
