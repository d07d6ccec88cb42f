#include "efc.h"

#include <algorithm>
#include <cstddef>

#include "trelvan.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kStatusDone = 1u << 0;
constexpr uint32_t kModeBits = Efc::kWriteMode | Efc::kPageEraseMode | Efc::kChipEraseMode;
static_assert(EFC_UNLOCK_WORD != 0, "the unlock word comes from the device header");
}  // namespace

#define EFC_ROW(reg, ...) {.offset = offsetof(EFC_TypeDef, reg), .name = #reg __VA_OPT__(,) __VA_ARGS__}
const Register<Efc> Efc::kRegisters[] = {
    EFC_ROW(CTRL),
    EFC_ROW(SEC, .access = RegAccess::WriteOnly, .write = &Efc::write_sec),
    EFC_ROW(ADCT),
    EFC_ROW(ERTO),
    EFC_ROW(WRTO),
    EFC_ROW(STATUS, .access = RegAccess::ReadOnly, .read = &Efc::read_status),
    EFC_ROW(INTSTATUS, .write = &Efc::write_intstatus),
    EFC_ROW(INTEN),
    EFC_ROW(EDCTRL),
    EFC_ROW(TRIM0),
    EFC_ROW(TRIM1),
    EFC_ROW(TRIM2),
    EFC_ROW(FF_DEC),
    EFC_ROW(MEMDENSITY),
    EFC_ROW(IPCKEN),
    EFC_ROW(PCROP_AreaA),
    EFC_ROW(PCROP_AreaB),
    EFC_ROW(WRP_AreaA),
    EFC_ROW(WRP_AreaB),
    EFC_ROW(SEC_SIZE),
    EFC_ROW(IPCK2EN),
    EFC_ROW(IPCK3EN),
};
#undef EFC_ROW
static_assert(Efc::kCtrl == offsetof(EFC_TypeDef, CTRL) && Efc::kSec == offsetof(EFC_TypeDef, SEC) &&
              Efc::kStatus == offsetof(EFC_TypeDef, STATUS) && Efc::kIntStatus == offsetof(EFC_TypeDef, INTSTATUS) &&
              Efc::kIntEn == offsetof(EFC_TypeDef, INTEN));
static_assert(Efc::kPageSize == EFLASH_PAGE_SIZE && Efc::kIntEnBit == EFC_INT_EN);

Efc::Efc(Board& board) : RegisterModel(board, "EFC", EFC_BASE, sizeof(EFC_TypeDef), kRegisters) {
    board.on_eflash_store([this](uint32_t addr, unsigned size, uint32_t value) { trigger(addr, size, value); });
    reset();
}

void Efc::reset() {
    EfcState kept = s_;
    RegisterModel::reset();
    s_.generation = kept.generation + 1;  // a completion scheduled before the reset never lands
    s_.programs = kept.programs;
    s_.page_erases = kept.page_erases;
    s_.chip_erases = kept.chip_erases;
}

void Efc::clear_faults() {
    stuck_.clear();
    erase_faults_.clear();
    hang_ = false;
}

// The unlock must come immediately before the trigger: any other register
// write cancels it.
void Efc::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset != kSec) s_.unlocked = false;
    RegisterModel::write(offset, size, value);
}

uint32_t Efc::read_status(uint32_t&) {
    if (!s_.busy) return kStatusDone;
    // The controller holds a status read while it works, until the operation
    // ends, but the core takes any event due before then (a tick) on time.
    uint64_t until = std::min(s_.busy_until, board_.next_event_cycle());
    if (timings_.busy_status_hold) until = std::min(until, board_.cycles() + timings_.busy_status_hold);
    board_.advance_to(until);
    return 0;
}

void Efc::write_sec(uint32_t&, uint32_t value) {
    s_.unlocked = value == EFC_UNLOCK_WORD;
    if (!s_.unlocked) flag("wrong unlock word written to SEC");
}

void Efc::write_intstatus(uint32_t& v, uint32_t value) { v &= ~value; }  // write 1 to clear

void Efc::trigger(uint32_t addr, unsigned size, uint32_t value) {
    bool was_unlocked = s_.unlocked;
    s_.unlocked = false;
    uint32_t mode = reg(kCtrl) & kModeBits;
    if (!was_unlocked) return flag("eflash store without the unlock word before it: ignored");
    if (s_.busy) return flag("eflash trigger while an operation runs: ignored");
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
        ++s_.programs;
    } else {
        lo = mode == kChipEraseMode ? 0 : addr & ~(kPageSize - 1);
        hi = mode == kChipEraseMode ? kEflashSize : lo + kPageSize;
        std::fill(flash.begin() + lo, flash.begin() + hi, 0xFF);
        us = mode == kChipEraseMode ? timings_.chip_erase_us : timings_.page_erase_us;
        ++(mode == kChipEraseMode ? s_.chip_erases : s_.page_erases);
    }
    apply_faults(lo, hi, mode != kWriteMode);
    board_.eflash_changed(lo, hi - lo);

    s_.busy = true;
    s_.busy_until = board_.cycles() + std::max<uint64_t>(1, board_.cycles_for_us(us));
    if (hang_) {
        board_.set_eflash_busy_until(UINT64_MAX);
        return;
    }
    board_.set_eflash_busy_until(s_.busy_until);
    uint64_t gen = ++s_.generation;
    board_.schedule(s_.busy_until, [this, gen] {
        if (gen == s_.generation) finish();
    });
}

void Efc::finish() {
    s_.busy = false;
    if (reg(kCtrl) & kIntEnBit) {
        stored(kIntStatus) |= 1;
        board_.nvic().raise_irq(EFC_IRQn);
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
