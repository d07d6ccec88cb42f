#include "rcc.h"

#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kEnable = 1u << 0, kReady = 1u << 4, kRcDiv16 = 1u << 1;
constexpr uint32_t kPllSourceXth = 1u << 1, kPllLocked = 1u << 31;
constexpr uint32_t kDividerDone = 1u << 31;
constexpr uint32_t kRsrClear = 1u << 16;
constexpr uint32_t kDividerSettleCycles = 8;  // CCR2 bit 31 reads 0 this long after a change

uint32_t field(uint32_t v, unsigned lsb, unsigned width) { return (v >> lsb) & ((1u << width) - 1); }
uint32_t pclk_divider(uint32_t code) { return code < 4 ? 1u : 1u << (code - 3); }
}  // namespace

Rcc::Rcc(Board& board) : Peripheral(board, "RCC", 0x40021000, 0x40) { reset(); }

void Rcc::reset() {
    regs_.fill(0);
    regs_[kRsr / 4] = reset_cause_;
    regs_[kRc64mCr / 4] = kEnable;  // the chip starts on RC64M
    divider_done_at_ = 0;
    update_clock();
}

uint32_t Rcc::sysclk_hz() const {
    uint32_t rc = regs_[kRc64mCr / 4], xth = regs_[kXthCr / 4], pll = regs_[kPllCr / 4];
    switch (field(regs_[kCcr1 / 4], 0, 3)) {
        case 0: return (rc & kEnable) ? 64'000'000 : 0;
        case 2: return (xth & kEnable) ? kXthHz : 0;
        case 4: {
            if (!(pll & kEnable)) return 0;
            uint64_t ref = (pll & kPllSourceXth) ? ((xth & kEnable) ? kXthHz / (field(pll, 4, 2) + 1) : 0)
                                                 : ((rc & kEnable) ? ((rc & kRcDiv16) ? 4'000'000 : 64'000'000) : 0);
            return uint32_t(ref * (field(pll, 12, 5) + 15) >> field(pll, 8, 2));
        }
        default: return 32'768;  // low-speed sources
    }
}

uint32_t Rcc::core_hz() const { return sysclk_hz() >> field(regs_[kCcr2 / 4], 0, 4); }
uint32_t Rcc::hclk_hz() const { return core_hz() >> field(regs_[kCcr2 / 4], 4, 4); }
uint32_t Rcc::pclk1_hz() const { return hclk_hz() / pclk_divider(field(regs_[kCcr2 / 4], 8, 3)); }
uint32_t Rcc::pclk2_hz() const { return hclk_hz() / pclk_divider(field(regs_[kCcr2 / 4], 11, 3)); }

void Rcc::update_clock() {
    uint32_t hz = core_hz();
    if (hz == 0) {
        flag("system clock source is not running; core clock kept");
        return;
    }
    if (hz > 120'000'000) flag("core clock above 120 MHz");
    board_.set_core_clock_hz(hz);
}

uint32_t Rcc::read(uint32_t offset, unsigned) {
    if (offset >= 0x40) {
        flag("read of unmodelled offset");
        return 0;
    }
    uint32_t v = regs_[offset / 4];
    switch (offset) {
        case kRc64mCr:
        case kXthCr: return (v & ~kReady) | ((v & kEnable) ? kReady : 0);
        case kPllCr: return (v & ~kPllLocked) | ((v & kEnable) ? kPllLocked : 0);
        case kCcr2: return (v & ~kDividerDone) | (board_.cycles() >= divider_done_at_ ? kDividerDone : 0);
        default: return v;
    }
}

void Rcc::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= 0x40 || size != 4) {
        flag("unmodelled or sub-word write");
        return;
    }
    switch (offset) {
        case kRsr:
            // Bit 16 clears the recorded causes; the flags are read-only.
            if (value & kRsrClear) regs_[kRsr / 4] = 0;
            return;
        case kCcr2:
            regs_[kCcr2 / 4] = value & ~kDividerDone;
            divider_done_at_ = board_.cycles() + kDividerSettleCycles;
            break;
        case kRc64mCr:
        case kXthCr:
            regs_[offset / 4] = value & ~kReady;
            break;
        case kPllCr:
            regs_[offset / 4] = value & ~kPllLocked;
            break;
        default:
            regs_[offset / 4] = value;
    }
    if (offset == kCcr1 || offset == kCcr2 || offset == kPllCr || offset == kRc64mCr || offset == kXthCr) update_clock();
}

const Rcc& rcc_of(Board& board) {
    const Rcc* rcc = board.find<Rcc>();
    if (!rcc) throw SimError("the board has no RCC model");
    return *rcc;
}

}  // namespace trelvan::sim
