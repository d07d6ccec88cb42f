// External interrupt lines 0-15 (EXTI, 0x40010400). Line n follows pin n of
// the GPIO port that PSEL selects for it.
//
// Register table (the board's choice; see docs/hardware-model.md):
//   0x00 IMR    interrupt mask (1: the line raises its interrupt)
//   0x04 EMR    event mask (read as written; no event consumer is modelled)
//   0x08 RTSR   rising-edge trigger
//   0x0C FTSR   falling-edge trigger
//   0x10 SWIER  write 1: the line becomes pending; the bit clears with PR
//   0x14 PR     pending lines; write 1 to clear
//   0x18 PSEL0, 0x1C PSEL1   port index of lines 0-7 / 8-15, 4 bits per line
// Bits 31:16 of the line registers read 0. A selected edge on a line's pin
// sets its PR bit whatever IMR holds (PR is the pending latch); while PR &
// IMR has a bit of a group, its NVIC line is high (level): lines 0-4 -> IRQ
// 7-11, 5-9 -> IRQ 21, 10-15 -> IRQ 44. The block needs no clock of its own. Byte, halfword and
// unaligned accesses are ignored (reads give 0) and flagged.
#pragma once

#include <array>
#include <cstdint>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

struct ExtiState {
    std::array<uint32_t, 8> regs{};
};

class Exti : public RegisterModel<Exti, ExtiState> {
public:
    static constexpr uint32_t kBase = 0x40010400;  // EXTI_BASE of hal_exti.h (the device header has none)
    static constexpr uint32_t kImr = 0x00, kEmr = 0x04, kRtsr = 0x08, kFtsr = 0x0C, kSwier = 0x10, kPr = 0x14;
    static constexpr uint32_t kPsel0 = 0x18, kPsel1 = 0x1C, kSize = 0x20;

    explicit Exti(Board& board);

    // A pin of GPIO port `port` changed level.
    void pin_changed(unsigned port, unsigned pin, bool high);
    uint32_t pending() const { return reg(kPr); }
    static int irq_of_line(unsigned line);

private:
    static const Register<Exti> kRegisters[];
    void write_imr(uint32_t& v, uint32_t value);
    void write_swier(uint32_t& v, uint32_t value);
    void write_pr(uint32_t& v, uint32_t value);
    void pend(uint32_t lines);
    void update_irq();
};

}  // namespace trelvan::sim
