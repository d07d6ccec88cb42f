#include "exti.h"

#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kLines = 0xFFFFu;
}

Exti::Exti(Board& board) : Peripheral(board, "EXTI", kBase, kSize) { reset(); }

void Exti::reset() { regs_.fill(0); }

int Exti::irq_of_line(unsigned line) { return line < 5 ? 7 + int(line) : line < 10 ? 21 : 44; }

void Exti::pin_changed(unsigned port, unsigned pin, bool high) {
    uint32_t psel = regs_[(pin < 8 ? kPsel0 : kPsel1) / 4];
    if (((psel >> ((pin % 8) * 4)) & 0xFu) != port) return;
    uint32_t bit = 1u << pin;
    if (regs_[(high ? kRtsr : kFtsr) / 4] & bit) pend(bit);
}

void Exti::pend(uint32_t lines) {
    regs_[kPr / 4] |= lines & kLines;
    update_irq();
}

// The interrupt of a group follows PR & IMR: raised whenever a bit of the
// group is pending and unmasked.
void Exti::update_irq() {
    uint32_t active = regs_[kPr / 4] & regs_[kImr / 4];
    if (active & 0x001Fu)
        for (unsigned line = 0; line < 5; ++line)
            if (active & (1u << line)) board_.nvic().raise_irq(irq_of_line(line));
    if (active & 0x03E0u) board_.nvic().raise_irq(irq_of_line(5));
    if (active & 0xFC00u) board_.nvic().raise_irq(irq_of_line(10));
}

uint32_t Exti::read(uint32_t offset, unsigned size) {
    if (offset >= kSize || size != 4 || offset % 4) {
        flag("unmodelled offset or sub-word read");
        return 0;
    }
    return regs_[offset / 4];
}

void Exti::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= kSize || size != 4 || offset % 4) {
        flag("unmodelled offset or sub-word write");
        return;
    }
    switch (offset) {
        case kPr:
            regs_[kPr / 4] &= ~value;
            regs_[kSwier / 4] &= ~value;
            update_irq();
            return;
        case kSwier:
            regs_[kSwier / 4] |= value & kLines;
            pend(value & kLines);
            return;
        case kPsel0:
        case kPsel1:
            regs_[offset / 4] = value;
            return;
        default:
            regs_[offset / 4] = value & kLines;
            if (offset == kImr) update_irq();
    }
}

}  // namespace trelvan::sim
