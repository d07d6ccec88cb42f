// What the pins do, for people and their tools: a pin-event log with names
// and virtual times ("PF3 (LED) low at 0.512300 s"), and a VCD file (GTKWave,
// sigrok) with every GPIO pin and the UARTs' TX and RX lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace trelvan::sim {

class Board;

// Writes one line per pin change to `out` (not owned), from the moment it is
// made.
class PinLog {
public:
    PinLog(Board& board, std::FILE* out);

private:
    std::FILE* out_;
};

// A VCD file of the board's lines, written as the run goes: ports A, C and F
// (wires named pa0 ... pf15, under scope "gpio") and the UARTs' serial lines
// (uart1_tx, uart1_rx, uart2_tx, uart2_rx under scope "uart"; idle high, one
// frame per byte as BRR and CR2 give it). Time unit: 1 ns of virtual time.
// A UART sends each byte at once; its TX line shows the frames one after
// the other, so a byte written while the line is busy starts when it is free.
class VcdWriter {
public:
    VcdWriter(Board& board, std::FILE* out);
    // Writes out the changes still held (frames ending in the future).
    void finish();

private:
    struct Change {
        uint64_t ns;
        uint64_t seq;
        int wire;
        bool level;
        bool operator<(const Change& o) const { return std::tie(ns, seq) < std::tie(o.ns, o.seq); }
    };
    void add(uint64_t ns, int wire, bool level);
    void frame(int uart, bool tx, uint8_t byte);
    void write_up_to(uint64_t ns);
    static std::string code(int wire);

    Board& board_;
    std::FILE* out_;
    std::vector<Change> held_;  // a min-heap on (ns, seq)
    uint64_t seq_ = 0;
    uint64_t written_ns_ = 0;
    bool time_written_ = false;
    uint64_t tx_free_ns_[3] = {};  // [uart]: when its TX line is idle again
    std::vector<bool> level_;      // of each wire, as last written
};

}  // namespace trelvan::sim
