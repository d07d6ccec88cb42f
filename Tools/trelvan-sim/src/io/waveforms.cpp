/*
 * Turns the board's pin changes and UART bytes into text, either a log line per change or a VCD
 * file. The VCD side writes its header and starting levels first and only then registers its
 * listeners. A byte becomes a whole frame of edges, most of them in the future, so changes wait in
 * a heap and are written once virtual time reaches them, which keeps the timestamps in order. The
 * listeners capture the writer or log object, which must therefore outlive the board's last call
 * to them.
 */
#include "waveforms.h"

#include <algorithm>
#include <cmath>

#include "gpio.h"
#include "pins.h"
#include "trelvan/sim/board.h"
#include "uart.h"

namespace trelvan::sim {

namespace {

constexpr char kPorts[] = {'A', 'C', 'F'};
constexpr int kGpioWires = 3 * 16;
// Wires: the GPIO pins, then per UART (1, 2) its TX and RX line.
int uart_wire(int uart, bool tx) { return kGpioWires + 2 * (uart - 1) + (tx ? 0 : 1); }
int gpio_wire(char port, unsigned pin) {
    // Sixteen wires per port in the order of kPorts: PC13 is 1 * 16 + 13 = 29.
    int p = port == 'A' ? 0 : port == 'C' ? 1 : 2;
    return p * 16 + int(pin);
}

uint64_t to_ns(double seconds) { return seconds > 0 ? uint64_t(std::llround(seconds * 1e9)) : 0; }

}  // namespace

PinLog::PinLog(Board& board, std::FILE* out) : out_(out) {
    board.add_pin_listener([this, &board](const PinEvent& e) {
        std::fprintf(out_, "%s %s at %.6f s\n", pin_name({e.port, e.pin}).c_str(), e.level ? "high" : "low",
                     board.seconds());
        // Flushed per line, so the log can be followed while the run goes on.
        std::fflush(out_);
    });
}

VcdWriter::VcdWriter(Board& board, std::FILE* out) : board_(board), out_(out), level_(kGpioWires + 4, false) {
    std::fputs("$comment trelvan-sim: the board's GPIO pins and UART lines $end\n$timescale 1ns $end\n", out_);
    std::fputs("$scope module gpio $end\n", out_);
    for (char port : kPorts)
        for (unsigned pin = 0; pin < 16; ++pin) {
            std::string name = pin_label({port, pin});
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            std::fprintf(out_, "$var wire 1 %s %s $end\n", code(gpio_wire(port, pin)).c_str(), name.c_str());
        }
    std::fputs("$upscope $end\n$scope module uart $end\n", out_);
    for (int u = 1; u <= 2; ++u)
        for (bool tx : {true, false})
            std::fprintf(out_, "$var wire 1 %s uart%d_%s $end\n", code(uart_wire(u, tx)).c_str(), u, tx ? "tx" : "rx");
    std::fputs("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n", out_);
    for (char port : kPorts) {
        Gpio* g = board_.gpio(port);
        for (unsigned pin = 0; pin < 16; ++pin) {
            int w = gpio_wire(port, pin);
            // The starting level is also the baseline: write_up_to drops a change that matches it.
            level_[w] = g && g->level(pin);
            std::fprintf(out_, "%d%s\n", level_[w] ? 1 : 0, code(w).c_str());
        }
    }
    for (int w = kGpioWires; w < kGpioWires + 4; ++w) {
        level_[w] = true;  // an idle serial line is high
        std::fprintf(out_, "1%s\n", code(w).c_str());
    }
    std::fputs("$end\n", out_);
    time_written_ = true;

    board_.add_pin_listener([this](const PinEvent& e) {
        add(to_ns(board_.seconds()), gpio_wire(e.port, e.pin), e.level);
    });
    board_.add_uart_listener([this](int n, uint8_t byte) { frame(n, true, byte); });
    for (int u = 1; u <= 2; ++u)
        if (Uart* uart = board_.uart(u)) uart->add_line_listener([this, u](uint8_t byte) { frame(u, false, byte); });
}

// "!" ... "~" and on: VCD identifier codes.
std::string VcdWriter::code(int wire) {
    // Base 94, lowest digit first: wire 51, the last one used, is "T"; wire 94 would be "!"
    // followed by a double quote.
    std::string s;
    do {
        s.push_back(char('!' + wire % 94));
        wire /= 94;
    } while (wire);
    return s;
}

void VcdWriter::add(uint64_t ns, int wire, bool level) {
    // Everything before now is final: a later change is never earlier than
    // the time it is made at.
    write_up_to(to_ns(board_.seconds()));
    // The sequence number keeps changes with equal times in the order they were made, so the
    // latest one wins.
    held_.push_back({std::max(ns, written_ns_), seq_++, wire, level});
    std::push_heap(held_.begin(), held_.end(), [](const Change& a, const Change& b) { return b < a; });
}

// One frame: start bit, data bits LSB first, parity, stop bits.
void VcdWriter::frame(int uart, bool tx, uint8_t byte) {
    Uart* u = board_.uart(uart);
    if (!u) return;
    double bit = u->bit_seconds();
    if (!(bit > 0)) return;  // no rate set: nothing a decoder could read
    const uint32_t cr2 = u->reg(Uart::kCr2);
    // The two-bit field gives 5 to 8 data bits; a value of 3 means 8.
    const unsigned data_bits = 5 + ((cr2 >> 6) & 3);
    std::vector<bool> bits{false};
    unsigned ones = 0;
    for (unsigned i = 0; i < data_bits; ++i) {
        bool b = (byte >> i) & 1u;
        ones += b;
        bits.push_back(b);
    }
    // The parity bit evens out the count of ones: for byte 0x07, with three ones, odd parity sends
    // 0 and even parity sends 1.
    if (cr2 & 3) bits.push_back((cr2 & 3) == 3 ? !(ones & 1) : (ones & 1));  // odd : even
    bits.insert(bits.end(), (cr2 & (1u << 4)) ? 2 : 1, true);
    uint64_t start = to_ns(board_.seconds());
    // A byte sent while an earlier frame is still being drawn starts where that one ends.
    if (tx) start = std::max(start, tx_free_ns_[uart]);
    int wire = uart_wire(uart, tx);
    double start_s = double(start) * 1e-9;
    // Each edge is computed from the frame's start, so rounding does not add up: at 115200 baud,
    // edge 3 is at 26042 ns, not 3 * 8681 = 26043.
    for (size_t i = 0; i < bits.size(); ++i) add(to_ns(start_s + double(i) * bit), wire, bits[i]);
    uint64_t end = to_ns(start_s + double(bits.size()) * bit);
    if (tx) tx_free_ns_[uart] = end;
}

void VcdWriter::write_up_to(uint64_t ns) {
    auto later = [](const Change& a, const Change& b) { return b < a; };
    while (!held_.empty() && held_.front().ns <= ns) {
        std::pop_heap(held_.begin(), held_.end(), later);
        Change c = held_.back();
        held_.pop_back();
        // Equal neighbouring bits make no edge, so neither a value nor a time line is written for
        // them.
        if (level_[c.wire] == c.level) continue;
        level_[c.wire] = c.level;
        if (c.ns != written_ns_ || !time_written_) {
            std::fprintf(out_, "#%llu\n", (unsigned long long)c.ns);
            written_ns_ = c.ns;
            time_written_ = true;
        }
        std::fprintf(out_, "%d%s\n", c.level ? 1 : 0, code(c.wire).c_str());
    }
}

void VcdWriter::finish() {
    write_up_to(UINT64_MAX);
    // Draining may already have written times past the present; a closing time is added only if it
    // moves forward.
    uint64_t end = std::max(written_ns_, to_ns(board_.seconds()));
    if (end > written_ns_) std::fprintf(out_, "#%llu\n", (unsigned long long)end);
}

}  // namespace trelvan::sim
