/*
 * Derives the chip's clocks from the stored register values and passes the core clock to the
 * board. Writes to the oscillator, PLL, CCR1 and CCR2 registers go through write_clock, which
 * stores the value and calls update_clock; that follows sysclk_hz and core_hz to the new
 * frequency. Status bits are not stored but worked out on each read. The HCLK and PCLK figures are
 * computed on request, and other models reach the clock enables through rcc_of.
 */
#include "rcc.h"

#include <cstddef>

#include "trelvan.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kEnable = 1u << 0, kReady = 1u << 4, kRcDiv16 = 1u << 1;
constexpr uint32_t kPllSourceXth = 1u << 1, kPllLocked = 1u << 31;
constexpr uint32_t kDividerDone = 1u << 31;
constexpr uint32_t kRsrClear = 1u << 16;
constexpr uint32_t kDividerSettleCycles = 8;  // CCR2 bit 31 reads 0 this long after a change

// width must stay below 32, or the shift is undefined.
uint32_t field(uint32_t v, unsigned lsb, unsigned width) { return (v >> lsb) & ((1u << width) - 1); }
// Codes 0 to 3 do not divide; 4 gives 1 << 1 = 2 and 7 gives 1 << 4 = 16.
uint32_t pclk_divider(uint32_t code) { return code < 4 ? 1u : 1u << (code - 3); }
}  // namespace

// Clock-control registers change the core clock on every write.
const Register<Rcc> Rcc::kRegisters[] = {
    {.offset = kRcr, .name = "RCR"},
    {.offset = kRsr, .name = "RSR", .write = &Rcc::write_rsr},  // reset value: the recorded cause
    {.offset = kApb1Rstr, .name = "APB1RSTR"},
    {.offset = kApb2Rstr, .name = "APB2RSTR"},
    {.offset = kAhbRstr, .name = "AHBRSTR"},
    {.offset = kCcr1, .name = "CCR1", .write = &Rcc::write_clock},
    {.offset = kCcr2, .name = "CCR2", .read = &Rcc::read_ccr2, .write = &Rcc::write_ccr2},
    {.offset = kCir, .name = "CIR"},
    {.offset = kApb1Enr, .name = "APB1ENR"},
    {.offset = kApb2Enr, .name = "APB2ENR"},
    {.offset = kAhbEnr, .name = "AHBENR"},
    {.offset = kRc64mCr, .name = "RC64MCR", .reset = kEnable, .read = &Rcc::read_ready, .write = &Rcc::write_oscillator},
    {.offset = kXthCr, .name = "XTHCR", .read = &Rcc::read_ready, .write = &Rcc::write_oscillator},
    {.offset = kPllCr, .name = "PLLCR", .read = &Rcc::read_pll, .write = &Rcc::write_pll},
    {.offset = kClkoCr, .name = "CLKOCR"},
    {.offset = kStdbyCtrl, .name = "STDBYCTRL"},
};
static_assert(Rcc::kCcr2 == offsetof(RCC_TypeDef, CCR2) && Rcc::kAhbEnr == offsetof(RCC_TypeDef, AHBENR) &&
              Rcc::kStdbyCtrl == offsetof(RCC_TypeDef, STDBYCTRL) && sizeof(RCC_TypeDef) == 0x40);

Rcc::Rcc(Board& board) : RegisterModel(board, "RCC", RCC_BASE, sizeof(RCC_TypeDef), kRegisters) { reset(); }

void Rcc::reset() {
    uint32_t cause = s_.reset_cause;  // the cause of this reset survives it
    RegisterModel::reset();
    s_.reset_cause = cause;
    // Has to follow the base reset, which would otherwise overwrite RSR with its table value.
    stored(kRsr) = cause;
    update_clock();  // the chip starts on RC64M
}

// Ready follows enable at once, with no start-up time, so a guest loop waiting for it ends on its
// first read.
uint32_t Rcc::read_ready(uint32_t& v) { return (v & ~kReady) | ((v & kEnable) ? kReady : 0); }
uint32_t Rcc::read_pll(uint32_t& v) { return (v & ~kPllLocked) | ((v & kEnable) ? kPllLocked : 0); }
uint32_t Rcc::read_ccr2(uint32_t& v) {
    // After a write at cycle 100 the bit reads 0 up to cycle 107 and 1 from cycle 108.
    return (v & ~kDividerDone) | (board_.cycles() >= s_.divider_done_at ? kDividerDone : 0);
}

// Bit 16 clears the recorded causes; the flags are read-only.
void Rcc::write_rsr(uint32_t& v, uint32_t value) {
    if (value & kRsrClear) v = 0;
}

void Rcc::write_clock(uint32_t& v, uint32_t value) {
    v = value;
    update_clock();
}

// The status bit is masked out, so a guest writing back what it read does not store it.
void Rcc::write_oscillator(uint32_t& v, uint32_t value) { write_clock(v, value & ~kReady); }
void Rcc::write_pll(uint32_t& v, uint32_t value) { write_clock(v, value & ~kPllLocked); }

void Rcc::write_ccr2(uint32_t& v, uint32_t value) {
    // Restarts the wait on every CCR2 write, even one that repeats the old value.
    s_.divider_done_at = board_.cycles() + kDividerSettleCycles;
    write_clock(v, value & ~kDividerDone);
}

uint32_t Rcc::sysclk_hz() const {
    uint32_t rc = reg(kRc64mCr), xth = reg(kXthCr), pll = reg(kPllCr);
    // A result of 0 means that the selected source, or the PLL's reference, is not enabled.
    switch (field(reg(kCcr1), 0, 3)) {
        case 0: return (rc & kEnable) ? 64'000'000 : 0;
        case 2: return (xth & kEnable) ? kXthHz : 0;
        case 4: {
            if (!(pll & kEnable)) return 0;
            uint64_t ref = (pll & kPllSourceXth) ? ((xth & kEnable) ? kXthHz / (field(pll, 4, 2) + 1) : 0)
                                                 : ((rc & kEnable) ? ((rc & kRcDiv16) ? 4'000'000 : 64'000'000) : 0);
            // The product is formed before the shift. With XTH as source, PLLN 0, PLLF 5 and PLLM
            // 1: 12 MHz * 20 = 240 MHz, shifted right by 1 gives 120 MHz.
            return uint32_t(ref * (field(pll, 12, 5) + 15) >> field(pll, 8, 2));
        }
        default: return 32'768;  // low-speed sources
    }
}

// The shift is at most 15, which still leaves 1 Hz of the 32,768 Hz source, so 0 here means a
// stopped source, as update_clock assumes.
uint32_t Rcc::core_hz() const { return sysclk_hz() >> field(reg(kCcr2), 0, 4); }
uint32_t Rcc::hclk_hz() const { return core_hz() >> field(reg(kCcr2), 4, 4); }
// At an HCLK of 120 MHz, code 5 divides by 4 and gives 30 MHz.
uint32_t Rcc::pclk1_hz() const { return hclk_hz() / pclk_divider(field(reg(kCcr2), 8, 3)); }
uint32_t Rcc::pclk2_hz() const { return hclk_hz() / pclk_divider(field(reg(kCcr2), 11, 3)); }

void Rcc::update_clock() {
    uint32_t hz = core_hz();
    if (hz == 0) {
        // The register write stands; only the board's clock stays at its last value. A guest must
        // therefore enable a source before selecting it in CCR1.
        flag("system clock source is not running; core clock kept");
        return;
    }
    // Flagged but still applied.
    if (hz > 120'000'000) flag("core clock above 120 MHz");
    board_.set_core_clock_hz(hz);
}

const Rcc& rcc_of(Board& board) {
    const Rcc* rcc = board.find<Rcc>();
    // A board without RCC is a setup error and throws, rather than looking like a clock that is
    // off.
    if (!rcc) throw SimError("the board has no RCC model");
    return *rcc;
}

}  // namespace trelvan::sim
