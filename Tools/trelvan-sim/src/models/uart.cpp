#include "uart.h"

#include "rcc.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

Uart::Uart(Board& board, std::string name, uint32_t base)
    : Peripheral(board, std::move(name), base, 0x28), irqn_(base == 0x40013800 ? 40 : 41) {
    reset();
}

void Uart::reset() {
    regs_.fill(0);
    rx_.clear();
}

bool Uart::clocked() const {
    const Rcc& rcc = rcc_of(board_);
    return irqn_ == 40 ? rcc.reg(Rcc::kApb2Enr) & (1u << 9) : rcc.reg(Rcc::kApb1Enr) & (1u << 17);
}

void Uart::update_irq() {
    uint32_t ie = regs_[kIe / 4];
    if ((ie & kTxe) || ((ie & kRxne) && !rx_.empty())) board_.nvic().raise_irq(irqn_);
}

uint32_t Uart::read(uint32_t offset, unsigned) {
    if (offset >= 0x28) {
        flag("read of unmodelled offset");
        return 0;
    }
    switch (offset) {
        case kDr: {
            if (rx_.empty()) return 0;
            uint32_t b = rx_.front();
            rx_.pop_front();
            return b;
        }
        case kFr: return kTxe | kTc | (rx_.empty() ? 0 : kRxne);
        default: return regs_[offset / 4];
    }
}

void Uart::write(uint32_t offset, unsigned, uint32_t value) {
    if (offset >= 0x28) {
        flag("write to unmodelled offset");
        return;
    }
    if (offset == kDr) {
        if (!clocked()) {
            flag("transmit while the UART clock is off: byte lost");
            return;
        }
        if ((regs_[kCr1 / 4] & (kUe | kTe)) != (kUe | kTe)) {
            flag("transmit while the UART or its transmitter is disabled: byte lost");
            return;
        }
        char c = char(value & 0xFF);
        tx_.push_back(c);
        board_.console_put(c);
        return;
    }
    if (offset == kFr) {
        flag("write to read-only FR");
        return;
    }
    regs_[offset / 4] = value;
    if (offset == kIe) update_irq();
}

void Uart::receive(const std::string& bytes) {
    for (char c : bytes) rx_.push_back(uint8_t(c));
    update_irq();
}

}  // namespace trelvan::sim
