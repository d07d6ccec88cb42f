// UART (UART1 and UART2 of the device header). Transmitted bytes go to the
// board's console at once; received bytes come from receive().
//
// Register table (the board's choice; see docs/hardware-model.md):
//   0x00 DR    write: transmit the low 8 bits; read: the oldest received byte
//              (0 when none)
//   0x04 FR    read only: bit 7 TXE (always 1: the transmitter never backs
//              up), bit 6 TC (always 1), bit 5 RXNE (a received byte waits)
//   0x0C IE    bit 7 TXE interrupt, bit 5 RXNE interrupt
//   0x14 CR1   bit 0 UART enable, bit 2 receiver enable, bit 3 transmitter
//              enable
//   0x08 BRR, 0x10 ISR, 0x18 CR2, 0x1C CR3, 0x20 GTPR, 0x24 BCNT read as
//              written
// A byte written while the UART clock is off, or while UE or TE is clear, is
// lost and flagged. The receiver holds up to kRxFifo bytes; a byte received
// into a full FIFO is lost and flagged.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

struct UartState {
    std::array<uint32_t, 10> regs{};
    std::array<uint8_t, 64> rx{};  // ring: rx_count bytes from rx_head
    uint32_t rx_head = 0, rx_count = 0;
};

class Uart : public RegisterModel<Uart, UartState> {
public:
    static constexpr uint32_t kDr = 0x00, kFr = 0x04, kBrr = 0x08, kIe = 0x0C, kIsr = 0x10, kCr1 = 0x14;
    static constexpr uint32_t kSize = 0x28;
    static constexpr uint32_t kTxe = 1u << 7, kTc = 1u << 6, kRxne = 1u << 5;
    static constexpr uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3;
    static constexpr uint32_t kRxFifo = 64;

    Uart(Board& board, std::string name, uint32_t base);

    void receive(const std::string& bytes);

private:
    static const Register<Uart> kRegisters[];
    uint32_t read_dr(uint32_t&);
    uint32_t read_fr(uint32_t&);
    void write_dr(uint32_t&, uint32_t value);
    void write_ie(uint32_t& v, uint32_t value);
    bool clocked() const;
    void update_irq();
    int irqn_;
    uint32_t clock_reg_, clock_bit_;
};

}  // namespace trelvan::sim
