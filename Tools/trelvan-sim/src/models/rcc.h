// Reset and clock control (RCC_BASE). The oscillators, the PLL and the
// dividers drive the core clock of the board.
//
// Register encoding (the board's choice where the chip documentation is open;
// see docs/hardware-model.md):
//   RC64MCR  bit 0 enable, bit 1 divide-by-16 output for the PLL, bit 4 ready
//   XTHCR    bit 0 enable, bit 1 bypass, bit 4 ready (12 MHz crystal)
//   PLLCR    bit 0 enable, bit 1 source (0 RC64M/16, 1 XTH), bits 5:4 PLLN
//            (XTH pre-divider N+1), bits 9:8 PLLM (post-divider 2^M),
//            bits 16:12 PLLF (multiplier F+15), bit 31 locked
//   CCR1     bits 2:0 system clock source: 0 RC64M, 2 XTH, 4 PLL
//   CCR2     bits 3:0 SYSCLKDiv0 (core = SYSCLK / 2^v), bits 7:4 SYSCLKDiv1
//            (HCLK = core / 2^v), bits 10:8 PCLK1 and bits 13:11 PCLK2
//            (0-3: /1, 4: /2, 5: /4, 6: /8, 7: /16), bit 31 change done
#pragma once

#include <array>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

struct RccState {
    std::array<uint32_t, 16> regs{};
    uint32_t reset_cause = 1u << 10;  // power-on; RSR shows it after the next reset
    uint64_t divider_done_at = 0;
};

class Rcc : public RegisterModel<Rcc, RccState> {
public:
    static constexpr uint32_t kRcr = 0x00, kRsr = 0x04, kApb1Rstr = 0x08, kApb2Rstr = 0x0C, kAhbRstr = 0x10;
    static constexpr uint32_t kCcr1 = 0x14, kCcr2 = 0x18, kCir = 0x1C, kApb1Enr = 0x20, kApb2Enr = 0x24;
    static constexpr uint32_t kAhbEnr = 0x28, kRc64mCr = 0x2C, kXthCr = 0x30, kPllCr = 0x34, kClkoCr = 0x38;
    static constexpr uint32_t kStdbyCtrl = 0x3C;
    static constexpr uint32_t kXthHz = 12'000'000;

    explicit Rcc(Board& board);
    void reset() override;

    bool ahb_clock(uint32_t mask) const { return reg(kAhbEnr) & mask; }
    // Reset causes that RSR reports after the next board reset.
    void set_reset_cause(uint32_t flags) { s_.reset_cause = flags; stored(kRsr) = flags; }

    uint32_t sysclk_hz() const;
    uint32_t core_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;

private:
    static const Register<Rcc> kRegisters[];
    uint32_t read_ready(uint32_t& v);
    uint32_t read_pll(uint32_t& v);
    uint32_t read_ccr2(uint32_t& v);
    void write_rsr(uint32_t& v, uint32_t value);
    void write_clock(uint32_t& v, uint32_t value);
    void write_oscillator(uint32_t& v, uint32_t value);
    void write_pll(uint32_t& v, uint32_t value);
    void write_ccr2(uint32_t& v, uint32_t value);
    void update_clock();
};

// The board's RCC (every board has one): the clock enables that gate the other
// blocks.
const Rcc& rcc_of(Board& board);

}  // namespace trelvan::sim
