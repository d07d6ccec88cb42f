// UART (UART1 and UART2 of the device header). Transmitted bytes leave at
// once (the board's listeners get them; UART2 is also the console); received
// bytes come from the outside world's queue (Board::uart_input), one frame
// time apart at the rate BRR sets.
//
// Register table (the board's choice; see docs/hardware-model.md):
//   0x00 DR    write: transmit the low 8 bits; read: the oldest received byte
//              (0 when none)
//   0x04 FR    read only: bit 7 TXE (always 1: the transmitter never backs
//              up), bit 6 TC (always 1), bit 5 RXNE (a received byte waits),
//              bit 3 ORE (a byte arrived with the receive FIFO full and was
//              lost; sticky until cleared through ISR)
//   0x08 BRR   divider: one bit lasts BRR cycles of the UART's peripheral
//              clock (UART1 PCLK2, UART2 PCLK1)
//   0x0C IE    interrupt enables: bit 7 TXE, bit 6 TC, bit 5 RXNE, bit 3 ORE
//   0x10 ISR   read: the FR flags whose enable is set (what drives the
//              interrupt line); write 1 to bit 3 clears ORE
//   0x14 CR1   bit 0 UART enable, bit 2 receiver enable, bit 3 transmitter
//              enable
//   0x18 CR2   bits 7:6 word length (5 + n data bits), bit 4 two stop bits,
//              bits 1:0 parity (0 none): the frame length of a received byte
//   0x1C CR3, 0x20 GTPR, 0x24 BCNT read as written
// The interrupt line is a level (Nvic::set_line): high while a flag and its
// enable are both set, so the interrupt is pending again after the handler
// returns while the condition still holds.
// A byte written while the UART clock is off, or while UE or TE is clear, is
// lost and flagged. Queued input waits while the receiver is off (no clock,
// UE or RE clear, BRR 0); a byte whose frame ends with the receiver off is
// lost and flagged. The receiver holds up to kRxFifo bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

struct UartState {
    std::array<uint32_t, 10> regs{};
    std::array<uint8_t, 64> rx{};  // ring: rx_count bytes from rx_head
    uint32_t rx_head = 0, rx_count = 0;
    bool overrun = false;
    bool arriving = false;  // the first queued byte is on the line
};

class Uart : public RegisterModel<Uart, UartState> {
public:
    static constexpr uint32_t kDr = 0x00, kFr = 0x04, kBrr = 0x08, kIe = 0x0C, kIsr = 0x10, kCr1 = 0x14;
    static constexpr uint32_t kCr2 = 0x18, kSize = 0x28;
    static constexpr uint32_t kTxe = 1u << 7, kTc = 1u << 6, kRxne = 1u << 5, kOre = 1u << 3;
    static constexpr uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3;
    static constexpr uint32_t kRxFifo = 64;

    Uart(Board& board, std::string name, uint32_t base);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // The queued input is part of the state.
    std::vector<uint8_t> save_state() const override;
    void restore_state(std::span<const uint8_t> bytes) override;

    int number() const { return number_; }
    // Queues bytes for the receiver (Board::uart_input).
    void queue_input(std::string_view bytes);
    size_t queued_input() const { return input_.size() - input_head_; }
    // Puts bytes straight into the receive FIFO, as if they had arrived now
    // (past kRxFifo: overrun).
    void receive(const std::string& bytes);
    // Seconds one bit lasts at the current BRR and clock (0 when the divider
    // or the clock is not set), and the bits of one frame.
    double bit_seconds() const;
    unsigned frame_bits() const;
    // A byte starts on the RX line (for waveforms): called at the start of its
    // frame.
    void add_line_listener(std::function<void(uint8_t byte)> listener) { line_listeners_.push_back(std::move(listener)); }

private:
    static const Register<Uart> kRegisters[];
    uint32_t read_dr(uint32_t&);
    uint32_t read_fr(uint32_t&);
    uint32_t read_isr(uint32_t&);
    void write_dr(uint32_t&, uint32_t value);
    void write_isr(uint32_t&, uint32_t value);
    bool clocked() const;
    bool receiver_on() const;
    uint32_t flags() const;
    void take(uint8_t byte);
    void start_arrival();
    void arrive();
    void update_irq();

    int number_;
    int irqn_;
    uint32_t clock_reg_, clock_bit_;
    std::string input_;  // the outside world's queue: bytes from input_head_
    size_t input_head_ = 0;
    std::vector<std::function<void(uint8_t)>> line_listeners_;
};

}  // namespace trelvan::sim
