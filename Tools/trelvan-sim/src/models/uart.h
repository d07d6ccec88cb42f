// UART (UART1 at 0x40013800, UART2 at 0x40004400). Transmitted bytes go to the
// board's console at once; received bytes come from receive().
//
// Register encoding (the board's choice; see docs/hardware-model.md):
//   DR   write: transmit the low 8 bits; read: the oldest received byte
//   FR   bit 7 TXE (always 1: the transmitter never backs up), bit 6 TC
//        (always 1), bit 5 RXNE (a received byte is waiting)
//   IE   bit 7 TXE interrupt, bit 5 RXNE interrupt
//   CR1  bit 0 UART enable, bit 2 receiver enable, bit 3 transmitter enable
//   BRR, ISR, CR2, CR3, GTPR, BCNT read as written
#pragma once

#include <array>
#include <deque>
#include <string>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

class Uart : public Peripheral {
public:
    static constexpr uint32_t kDr = 0x00, kFr = 0x04, kBrr = 0x08, kIe = 0x0C, kIsr = 0x10, kCr1 = 0x14;
    static constexpr uint32_t kTxe = 1u << 7, kTc = 1u << 6, kRxne = 1u << 5;
    static constexpr uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3;

    Uart(Board& board, std::string name, uint32_t base);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    void receive(const std::string& bytes);
    const std::string& transmitted() const { return tx_; }
    uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }

private:
    bool clocked() const;
    void update_irq();
    std::array<uint32_t, 10> regs_{};
    std::deque<uint8_t> rx_;
    std::string tx_;
    int irqn_;
};

}  // namespace trelvan::sim
