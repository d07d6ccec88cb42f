// NVIC register block. Offsets from 0xE000E100.
#include "trelvan/sim/nvic.h"

#include <algorithm>

#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {
// Each set/clear bank spans 0x80 bytes, which is why read and write take the word number from the
// low seven offset bits.
constexpr uint32_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180;
constexpr uint32_t kIabr = 0x200, kItns = 0x280, kIpr = 0x300, kIprEnd = 0x300 + 496;
constexpr uint32_t kStir = 0xE00;
}  // namespace

// ISER up to the end of IPR. STIR (0xE000EF00) lies inside the SCB's range,
// which forwards it here; a wider block would shadow the SCB registers.
Nvic::Nvic(Board& board) : Model(board, "NVIC", 0xE000E100, kIprEnd) { reset(); }

// The input lines drop too, so a model whose condition still holds must call set_line again before
// its level counts.
void Nvic::reset() {
    s_.enabled.fill(false);
    s_.pending.fill(false);
    s_.active.fill(false);
    s_.prio.fill(0);
    s_.line.fill(false);
    s_.itns.fill(0);
    s_.prigroup = 0;
}

// Interrupts (exception 16 and up) and the faults from kMemManage to kUsageFault have an enable
// bit. A disabled one can stay pending, but highest_pending passes over it.
bool Nvic::enabled(int exc) const {
    if (exc >= 16 || (exc >= kMemManage && exc <= kUsageFault)) return s_.enabled[exc];
    return true;  // the other system exceptions are taken whenever pending
}

void Nvic::set_enabled(int exc, bool on) {
    s_.enabled[exc] = on;
    board_.interrupt_state_changed();
}

// A lower number is more urgent. The fixed negative values rank ahead of any stored byte, which is
// 0 at the least.
int Nvic::priority(int exc) const {
    switch (exc) {
        case kReset: return -3;
        case kNmi: return -2;
        case kHardFault: return -1;
        default: return s_.prio[exc];
    }
}

void Nvic::set_pending(int exc) {
    s_.pending[exc] = true;
    board_.interrupt_state_changed();
}

// A line still high keeps its exception pending unless the handler is active; set_active then
// pends it when the handler ends. The board is not told here, so the SCB does that itself after
// its writes.
void Nvic::clear_pending(int exc) {
    s_.pending[exc] = s_.line[exc] && !s_.active[exc];
}

void Nvic::set_active(int exc, bool on) {
    s_.active[exc] = on;
    if (!on && s_.line[exc]) set_pending(exc);
}

void Nvic::raise_irq(int irqn) {
    if (irqn >= 0 && irqn < kIrqCount) set_pending(16 + irqn);
}

// Lowering the line leaves an interrupt that is already pending as it is. During the handler the
// level is only recorded, for set_active to look at on exit. The pending test spares the board a
// notice when a model repeats the same high level.
void Nvic::set_line(int irqn, bool level) {
    if (irqn < 0 || irqn >= kIrqCount) return;
    int exc = 16 + irqn;
    s_.line[exc] = level;
    if (level && !s_.active[exc] && !s_.pending[exc]) set_pending(exc);
}

int Nvic::group_priority(int priority) const {
    // Masking would turn -1, -2 and -3 into one value and lose their order.
    if (priority < 0) return priority;
    // With prigroup 4 the mask is 0x1F, so priority 0x70 falls in group 0x60 and does not preempt
    // a handler at 0x60.
    uint32_t subpriority_mask = (2u << s_.prigroup) - 1;
    return int(uint32_t(priority) & ~subpriority_mask);
}

int Nvic::execution_priority(Masks masks) const {
    // 256 is less urgent than any priority byte, so with nothing active and no mask set every
    // enabled exception can be taken.
    int p = 256;
    for (int e = 1; e < kExceptions; ++e)
        if (s_.active[e]) p = std::min(p, group_priority(priority(e)));
    // BASEPRI 0 means no masking, not a limit at priority 0.
    if (masks.basepri) p = std::min(p, group_priority(masks.basepri));
    if (masks.primask) p = std::min(p, 0);
    if (masks.faultmask) p = std::min(p, -1);
    return p;
}

int Nvic::highest_pending() const {
    int best = kNoException;
    for (int e = 1; e < kExceptions; ++e) {
        if (!s_.pending[e] || !enabled(e)) continue;
        // The strict comparison leaves a tie to the lowest exception number: 20 wins over 30 when
        // both have 0x40. Whole priorities are compared here, subpriority included.
        if (best == kNoException || priority(e) < priority(best)) best = e;
    }
    return best;
}

uint32_t Nvic::read(uint32_t offset, unsigned size) {
    if (offset >= kIpr && offset < kIprEnd) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            uint32_t irq = offset - kIpr + i;
            if (irq < kIrqCount) v |= uint32_t(s_.prio[16 + irq]) << (8 * i);
        }
        return v;
    }
    // Offset 0x104 gives word 1, which holds interrupts 32 to 63.
    uint32_t word = (offset & 0x7F) / 4;
    auto bits = [&](const std::array<bool, kExceptions>& a) {
        uint32_t v = 0;
        for (int b = 0; b < 32; ++b) {
            int irq = int(word) * 32 + b;
            if (irq < kIrqCount && a[16 + irq]) v |= 1u << b;
        }
        return v;
    };
    if (offset < kIcer || (offset >= kIcer && offset < kIspr)) return bits(s_.enabled);
    if (offset < kIabr) return bits(s_.pending);
    if (offset < kItns) return bits(s_.active);
    if (offset < kIpr) {
        // ITNS has one word per 32 interrupts; the words after it are reserved.
        if (word < s_.itns.size()) return s_.itns[word];
        flag("read of reserved offset");
        return 0;
    }
    if (offset == kStir) return 0;
    flag("read of unmodelled offset");
    return 0;
}

void Nvic::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= kIpr && offset < kIprEnd) {
        for (unsigned i = 0; i < size; ++i) {
            uint32_t irq = offset - kIpr + i;
            // Four priority bits are implemented: the low nibble reads as zero.
            if (irq < kIrqCount) s_.prio[16 + irq] = uint8_t(value >> (8 * i)) & 0xF0;
        }
        board_.interrupt_state_changed();
        return;
    }
    if (offset == kStir) {
        if ((value & 0x1FF) < kIrqCount) raise_irq(int(value & 0x1FF));
        return;
    }
    if (size != 4) flag("sub-word write to a set/clear register");
    uint32_t word = (offset & 0x7F) / 4;
    // Only the 1 bits of the value act; a 0 leaves its interrupt alone, so software needs no
    // read-modify-write.
    auto apply = [&](std::array<bool, kExceptions>& a, bool on) {
        for (int b = 0; b < 32; ++b) {
            int irq = int(word) * 32 + b;
            if (irq < kIrqCount && (value & (1u << b))) a[16 + irq] = on;
        }
        board_.interrupt_state_changed();
    };
    if (offset < kIcer) apply(s_.enabled, true);
    else if (offset < kIspr) apply(s_.enabled, false);
    else if (offset < kIcpr) apply(s_.pending, true);
    else if (offset < kIabr) {
        apply(s_.pending, false);
        // A line still held high pends its interrupt again.
        for (int e = 16; e < kExceptions; ++e)
            if (s_.line[e] && !s_.active[e]) s_.pending[e] = true;
    }
    else if (offset >= kItns && offset < kIpr && word < s_.itns.size()) s_.itns[word] = value;
    else flag("write to read-only or unmodelled offset");
}

}  // namespace trelvan::sim
