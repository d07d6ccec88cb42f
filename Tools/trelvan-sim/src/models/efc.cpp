#include "efc.h"

#include <algorithm>

#include "trelvan.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kStatusDone = 1u << 0;
constexpr uint32_t kModeBits = Efc::kWriteMode | Efc::kPageEraseMode | Efc::kChipEraseMode;
constexpr int kEfcIrq = 4;
static_assert(EFC_UNLOCK_WORD != 0, "the unlock word comes from the device header");
}  // namespace

Efc::Efc(Board& board) : Peripheral(board, "EFC", 0x40022000, 0x84) {
    board.on_eflash_store([this](uint32_t addr, unsigned size, uint32_t value) { trigger(addr, size, value); });
    reset();
}

void Efc::reset() {
    regs_.fill(0);
    unlocked_ = false;
    busy_ = false;
    ++generation_;
}

void Efc::clear_faults() {
    stuck_.clear();
    erase_faults_.clear();
    hang_ = false;
}

uint32_t Efc::read(uint32_t offset, unsigned) {
    if (offset >= 0x84) {
        flag("read of unmodelled offset");
        return 0;
    }
    if (offset == kSec) return 0;  // write-only
    if (offset == kStatus) {
        if (!busy_) return kStatusDone;
        // The controller answers status reads slowly while it works.
        board_.advance_to(board_.cycles() + kBusyStatusWait);
        return 0;
    }
    return regs_[offset / 4];
}

void Efc::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= 0x84 || size != 4) {
        flag("unmodelled offset or sub-word write");
        return;
    }
    if (offset == kSec) {
        unlocked_ = value == EFC_UNLOCK_WORD;
        if (!unlocked_) flag("wrong unlock word written to SEC");
        return;
    }
    unlocked_ = false;  // the unlock must come immediately before the trigger
    if (offset == kStatus) return;
    if (offset == kIntStatus) {
        regs_[offset / 4] &= ~value;  // write 1 to clear
        return;
    }
    regs_[offset / 4] = value;
}

void Efc::trigger(uint32_t addr, unsigned size, uint32_t value) {
    bool was_unlocked = unlocked_;
    unlocked_ = false;
    uint32_t mode = regs_[kCtrl / 4] & kModeBits;
    if (!was_unlocked) return flag("eflash store without the unlock word before it: ignored");
    if (busy_) return flag("eflash trigger while an operation runs: ignored");
    if (size != 4) return flag("eflash trigger narrower than 32 bits: ignored");
    if (mode != kWriteMode && mode != kPageEraseMode && mode != kChipEraseMode)
        return flag("eflash trigger with no or several mode bits in CTRL: ignored");

    auto flash = board_.eflash();
    uint32_t lo = 0, hi = 0;
    double us = 0;
    if (mode == kWriteMode) {
        if (addr & 3) return flag("unaligned eflash program: ignored");
        uint32_t word;
        std::copy_n(flash.data() + addr, 4, reinterpret_cast<uint8_t*>(&word));
        word &= value;  // programming can only clear bits
        std::copy_n(reinterpret_cast<uint8_t*>(&word), 4, flash.data() + addr);
        lo = addr, hi = addr + 4, us = timings_.program_us;
        ++programs_;
    } else {
        lo = mode == kChipEraseMode ? 0 : addr & ~(kPageSize - 1);
        hi = mode == kChipEraseMode ? kEflashSize : lo + kPageSize;
        std::fill(flash.begin() + lo, flash.begin() + hi, 0xFF);
        us = mode == kChipEraseMode ? timings_.chip_erase_us : timings_.page_erase_us;
        ++(mode == kChipEraseMode ? chip_erases_ : page_erases_);
    }
    apply_faults(lo, hi, mode != kWriteMode);
    board_.eflash_changed(lo, hi - lo);

    busy_ = true;
    busy_until_ = board_.cycles() + std::max<uint64_t>(1, board_.cycles_for_us(us));
    if (hang_) {
        board_.set_eflash_busy_until(UINT64_MAX);
        return;
    }
    board_.set_eflash_busy_until(busy_until_);
    uint64_t gen = ++generation_;
    board_.schedule(busy_until_, [this, gen] {
        if (gen == generation_) finish();
    });
}

void Efc::finish() {
    busy_ = false;
    if (regs_[kCtrl / 4] & kIntEnBit) {
        regs_[kIntStatus / 4] |= 1;
        board_.nvic().raise_irq(kEfcIrq);
    }
}

void Efc::apply_faults(uint32_t lo, uint32_t hi, bool erase) {
    auto flash = board_.eflash();
    for (auto it = stuck_.lower_bound(lo); it != stuck_.end() && it->first < hi; ++it) flash[it->first] = it->second;
    if (!erase) return;
    for (auto it = erase_faults_.lower_bound(lo); it != erase_faults_.end() && it->first < hi; ++it)
        flash[it->first] = it->second;
}

}  // namespace trelvan::sim
