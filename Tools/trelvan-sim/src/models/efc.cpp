/*
 * Turns a store to eflash into a program or erase: trigger() uses up the unlock that write_sec()
 * set, checks the mode bits and changes the array at once. The busy flag and a scheduled finish()
 * then stand for the time the operation takes. Because the result is already in the array,
 * trigger() first saves what the range held, and power_cut() uses that copy to put back whatever
 * the cut left undone. A generation count ties a scheduled completion to its operation, so a reset
 * or a cut can void it.
 */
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

// The offset comes from the device header's struct and the name from the member itself. __VA_OPT__
// adds the comma only when a row passes access or handler fields, so plain rows still expand
// correctly.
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
// The table takes its offsets from the device header, while the code here uses the constants of
// efc.h; the build stops if the two disagree.
static_assert(Efc::kCtrl == offsetof(EFC_TypeDef, CTRL) && Efc::kSec == offsetof(EFC_TypeDef, SEC) &&
              Efc::kStatus == offsetof(EFC_TypeDef, STATUS) && Efc::kIntStatus == offsetof(EFC_TypeDef, INTSTATUS) &&
              Efc::kIntEn == offsetof(EFC_TypeDef, INTEN));
static_assert(Efc::kPageSize == EFLASH_PAGE_SIZE && Efc::kIntEnBit == EFC_INT_EN);

const char* eflash_op_name(EflashOpKind kind) {
    switch (kind) {
        case EflashOpKind::Program: return "program";
        case EflashOpKind::PageErase: return "page-erase";
        case EflashOpKind::ChipErase: return "chip-erase";
    }
    return "?";
}

const char* cut_mode_name(CutMode mode) {
    switch (mode) {
        case CutMode::NotStarted: return "not-started";
        case CutMode::Done: return "done";
        case CutMode::TornSome: return "torn-some";
        case CutMode::TornMost: return "torn-most";
    }
    return "?";
}

std::optional<CutMode> parse_cut_mode(const std::string& name) {
    for (CutMode m : kCutModes)
        if (name == cut_mode_name(m)) return m;
    return std::nullopt;
}

Efc::Efc(Board& board) : RegisterModel(board, "EFC", EFC_BASE, sizeof(EFC_TypeDef), kRegisters) {
    board.on_eflash_store([this](uint32_t addr, unsigned size, uint32_t value) { trigger(addr, size, value); });
    board.add_power_cut_listener([this] { power_cut(); });
    reset();
}

void Efc::cut_power_at_operation(uint64_t n, double fraction) {
    cut_op_ = n;
    cut_fraction_ = std::clamp(fraction, 0.0, 1.0);
}

void Efc::reset() {
    // Copied before the base reset so the counts can be put back. Operation numbers therefore go
    // on rising across resets, and a cut set for operation n still means the nth of the run.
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
    // Still 0 when the wait reached the end of the operation; the done bit shows on a later read,
    // once finish() has cleared busy.
    return 0;
}

void Efc::write_sec(uint32_t&, uint32_t value) {
    s_.unlocked = value == EFC_UNLOCK_WORD;
    if (!s_.unlocked) flag("wrong unlock word written to SEC");
}

void Efc::write_intstatus(uint32_t& v, uint32_t value) { v &= ~value; }  // write 1 to clear

void Efc::trigger(uint32_t addr, unsigned size, uint32_t value) {
    bool was_unlocked = s_.unlocked;
    // Cleared before the checks, so a rejected trigger also uses up the unlock and the guest must
    // write SEC again before it retries.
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
    // The counts go up further down, so the first accepted operation gets number 1 and a rejected
    // trigger takes no number.
    EflashOp op{.number = operations() + 1, .addr = addr, .value = value, .start = board_.cycles()};
    if (mode == kWriteMode) {
        if (addr & 3) return flag("unaligned eflash program: ignored");
        std::copy_n(flash.data() + addr, 4, s_.before.data());
        // For example, a word holding 0xFFFF00FF programmed with 0x12345678 ends as 0x12340078.
        uint32_t word;
        std::copy_n(flash.data() + addr, 4, reinterpret_cast<uint8_t*>(&word));
        word &= value;  // programming can only clear bits
        std::copy_n(reinterpret_cast<uint8_t*>(&word), 4, flash.data() + addr);
        lo = addr, hi = addr + 4, us = timings_.program_us;
        ++s_.programs;
    } else {
        // An erase may be triggered from any address in its page: 0x1234 gives the range 0x1200 up
        // to, not including, 0x1400.
        lo = mode == kChipEraseMode ? 0 : addr & ~(kPageSize - 1);
        hi = mode == kChipEraseMode ? kEflashSize : lo + kPageSize;
        op.kind = mode == kChipEraseMode ? EflashOpKind::ChipErase : EflashOpKind::PageErase;
        if (mode == kChipEraseMode) {
            // The whole array does not fit in s_.before, so the state holds only a tag into
            // chip_before_. Tags rise, so the map's first entry is the oldest, and the four latest
            // arrays are kept.
            s_.chip_before_tag = next_chip_tag_++;
            chip_before_[s_.chip_before_tag] = std::make_shared<const std::vector<uint8_t>>(flash.begin(), flash.end());
            while (chip_before_.size() > 4) chip_before_.erase(chip_before_.begin());
        } else {
            std::copy_n(flash.data() + lo, kPageSize, s_.before.data());
        }
        std::fill(flash.begin() + lo, flash.begin() + hi, 0xFF);
        us = mode == kChipEraseMode ? timings_.chip_erase_us : timings_.page_erase_us;
        ++(mode == kChipEraseMode ? s_.chip_erases : s_.page_erases);
    }
    // Faults go in after the operation has written its range and before the change is announced,
    // so they are part of the finished result that power_cut() compares with.
    apply_faults(lo, hi, mode != kWriteMode);
    board_.eflash_changed(lo, hi - lo);

    s_.busy = true;
    // At least one cycle, so the end comes after the start even when a timing is set to 0.
    s_.busy_until = board_.cycles() + std::max<uint64_t>(1, board_.cycles_for_us(us));
    op.lo = lo, op.hi = hi, op.end = s_.busy_until;
    s_.op = op;
    // With start 1000, end 3000 and a fraction of 0.25, the power fails at cycle 1500.
    if (op.number == cut_op_)
        board_.cut_power_at(op.start + uint64_t(cut_fraction_ * double(op.end - op.start)));
    if (on_operation_) on_operation_(op);
    // No completion is scheduled, so busy stays set and later triggers are ignored. A power cut
    // still finds the operation in flight.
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
    // The enable bit is read at completion, not at the trigger. Without it INTSTATUS stays
    // unchanged, and only STATUS shows the end.
    if (reg(kCtrl) & kIntEnBit) {
        stored(kIntStatus) |= 1;
        board_.nvic().raise_irq(EFC_IRQn);
    }
}

void Efc::apply_faults(uint32_t lo, uint32_t hi, bool erase) {
    auto flash = board_.eflash();
    // Stuck bytes go first, so after an erase an erase-only fault at the same address wins.
    for (auto it = stuck_.lower_bound(lo); it != stuck_.end() && it->first < hi; ++it) flash[it->first] = it->second;
    if (!erase) return;
    for (auto it = erase_faults_.lower_bound(lo); it != erase_faults_.end() && it->first < hi; ++it)
        flash[it->first] = it->second;
}

// What the cut leaves: the bits a program clears, or the bytes an erase sets,
// form a list; a torn cut writes the first k of a shuffle of that list drawn
// from the board's seed and the operation's number (so torn-some's bits are a
// part of torn-most's). The rest of the range holds what it held before.
void Efc::power_cut() {
    Cut cut;
    cut.mode = cut_mode_;
    if (!s_.busy) {
        last_cut_ = cut;
        return;
    }
    cut.in_flight = true;
    cut.op = s_.op;
    const EflashOp& op = s_.op;
    const uint8_t* before = s_.before.data();
    if (op.kind == EflashOpKind::ChipErase) {
        auto it = chip_before_.find(s_.chip_before_tag);
        if (it == chip_before_.end()) throw SimError("power cut in a chip erase whose earlier array is no longer kept");
        before = it->second->data();
    }
    auto flash = board_.eflash();
    // The live array already holds the finished operation, so this is both the "after" side of the
    // comparison and the place the torn result is written.
    uint8_t* done = flash.data() + op.lo;
    const uint32_t len = op.hi - op.lo;
    const bool program = op.kind == EflashOpKind::Program;
    // Bit 3 of byte 2 is unit 19. Bytes or bits that the operation left as they were are not
    // listed, so they don't count in Cut::of.
    std::vector<uint32_t> units;  // program: byte * 8 + bit; erase: byte
    for (uint32_t i = 0; i < len; ++i) {
        if (program) {
            for (uint32_t bit = 0; bit < 8; ++bit)
                if ((before[i] >> bit & 1) && !(done[i] >> bit & 1)) units.push_back(i * 8 + bit);
        } else if (before[i] != done[i]) {
            units.push_back(i);
        }
    }
    const uint32_t n = uint32_t(units.size());
    // With n = 10, part is 2: torn-some applies 2 units and torn-most 8. With n = 3 the clamp
    // lifts 0 to 1, giving 1 and 2. A single unit can't be split, so torn-some applies none and
    // torn-most applies it.
    const uint32_t part = n < 2 ? 0 : std::clamp<uint32_t>(n / 4, 1, n - 1);  // "some"; "most" leaves that many out
    uint32_t k = n;
    switch (cut_mode_) {
        case CutMode::NotStarted: k = 0; break;
        case CutMode::Done: k = n; break;
        case CutMode::TornSome: k = part; break;
        case CutMode::TornMost: k = n < 2 ? n : n - part; break;
    }
    cut.changed = k, cut.of = n;
    last_cut_ = cut;
    // For Done the array already holds the right contents.
    if (cut_mode_ != CutMode::Done) {
        // splitmix64 over (seed, operation number): a partial Fisher-Yates shuffle.
        uint64_t x = board_.config().seed ^ (op.number * 0x9E3779B97F4A7C15ull);
        auto next = [&x] {
            uint64_t z = (x += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return z ^ (z >> 31);
        };
        // Step i settles position i for good, so k steps are enough for the first k units. k never
        // exceeds n, so the divisor stays at least 1.
        for (uint32_t i = 0; i < k; ++i) std::swap(units[i], units[i + next() % (n - i)]);
        std::vector<uint8_t> left(before, before + len);
        for (uint32_t i = 0; i < k; ++i) {
            uint32_t u = units[i];
            if (program) left[u / 8] &= uint8_t(~(1u << (u % 8)));
            else left[u] = done[u];
        }
        std::copy(left.begin(), left.end(), done);
        // trigger() announced the finished contents; the range has now changed again.
        board_.eflash_changed(op.lo, len);
    }
    s_.busy = false;
    ++s_.generation;  // the completion never comes
}

}  // namespace trelvan::sim
