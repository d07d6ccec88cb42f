#include "exti.h"

#include "trelvan.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kLines = 0xFFFFu;
}

const Register<Exti> Exti::kRegisters[] = {
    {.offset = kImr, .name = "IMR", .bits = kLines, .write = &Exti::write_imr},
    {.offset = kEmr, .name = "EMR", .bits = kLines},
    {.offset = kRtsr, .name = "RTSR", .bits = kLines},
    {.offset = kFtsr, .name = "FTSR", .bits = kLines},
    {.offset = kSwier, .name = "SWIER", .bits = kLines, .write = &Exti::write_swier},
    {.offset = kPr, .name = "PR", .bits = kLines, .write = &Exti::write_pr},
    {.offset = kPsel0, .name = "PSEL0"},
    {.offset = kPsel1, .name = "PSEL1"},
};

Exti::Exti(Board& board) : RegisterModel(board, "EXTI", kBase, kSize, kRegisters) { reset(); }

void Exti::write_imr(uint32_t& v, uint32_t value) {
    v = value & kLines;
    update_irq();
}

void Exti::write_swier(uint32_t& v, uint32_t value) {
    v |= value & kLines;
    pend(value & kLines);
}

// Write 1 to clear; a cleared line's SWIER bit clears with it.
void Exti::write_pr(uint32_t& v, uint32_t value) {
    v &= ~value;
    stored(kSwier) &= ~value;
    update_irq();
}

int Exti::irq_of_line(unsigned line) {
    return line < 5 ? EXTI0_IRQn + int(line) : line < 10 ? EXTI9_5_IRQn : EXTI15_10_IRQn;
}

void Exti::pin_changed(unsigned port, unsigned pin, bool high) {
    uint32_t psel = reg(pin < 8 ? kPsel0 : kPsel1);
    if (((psel >> ((pin % 8) * 4)) & 0xFu) != port) return;
    uint32_t bit = 1u << pin;
    if (reg(high ? kRtsr : kFtsr) & bit) pend(bit);
}

void Exti::pend(uint32_t lines) {
    stored(kPr) |= lines & kLines;
    update_irq();
}

// The interrupt line of a group is a level: high while a bit of the group
// is pending and unmasked (PR & IMR), so an interrupt whose handler leaves
// its PR bit set is taken again after the return.
void Exti::update_irq() {
    uint32_t active = reg(kPr) & reg(kImr);
    Nvic& nvic = board_.nvic();
    for (unsigned line = 0; line < 5; ++line) nvic.set_line(irq_of_line(line), active & (1u << line));
    nvic.set_line(irq_of_line(5), active & 0x03E0u);
    nvic.set_line(irq_of_line(10), active & 0xFC00u);
}

}  // namespace trelvan::sim
