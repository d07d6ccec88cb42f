// System control block (0xE000ED00, up to the cache maintenance registers at
// +0x274). Maintenance writes have no effect on memory here (the board has no
// cache); every one of them is visible in the bus trace.
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kCpuid = 0x000, kIcsr = 0x004, kVtor = 0x008, kAircr = 0x00C, kScr = 0x010;
constexpr uint32_t kCcr = 0x014, kShpr = 0x018, kShprEnd = 0x024, kShcsr = 0x024, kCfsr = 0x028;
constexpr uint32_t kHfsr = 0x02C, kMmfar = 0x034, kBfar = 0x038, kClidr = 0x078, kCtr = 0x07C;
constexpr uint32_t kCcsidr = 0x080, kCsselr = 0x084, kCpacr = 0x088, kNsacr = 0x08C;
constexpr uint32_t kStir = 0x200, kIciallu = 0x250, kDccisw = 0x274;

constexpr uint32_t kCpuidM33 = 0x410FD214;
// CCR reset value: STKALIGN, BFHFNMIGN clear, DIV_0_TRP clear, UNALIGN_TRP clear.
constexpr uint32_t kCcrReset = 0x00000201;
constexpr uint32_t kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27;
constexpr uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25, kIcsrNmiPendSet = 1u << 31;
constexpr uint32_t kAircrVectKey = 0x05FA0000, kAircrSysResetReq = 1u << 2;
}  // namespace

Scb::Scb(Board& board) : Model(board, "SCB", 0xE000ED00, 0x278) { reset(); }

void Scb::reset() {
    s_.vtor = 0;
    s_.ccr = kCcrReset;
    s_.aircr = s_.scr = s_.shcsr = s_.cfsr = s_.hfsr = s_.bfar = s_.mmfar = 0;
    s_.csselr = 0;
    s_.cpacr = 0;
    s_.nsacr = 0;
}

void Scb::set_cache_geometry(uint32_t num_sets_minus_1, uint32_t assoc_minus_1) {
    s_.num_sets = num_sets_minus_1 & 0x7FFF;
    s_.assoc = assoc_minus_1 & 0x3FF;
}

bool Scb::fault_enabled(int exc) const {
    switch (exc) {
        case kMemManage: return s_.shcsr & (1u << 16);
        case kBusFault: return s_.shcsr & (1u << 17);
        case kUsageFault: return s_.shcsr & (1u << 18);
        default: return true;
    }
}

void Scb::record_fault(uint32_t cfsr_bits, uint32_t bfar, uint32_t hfsr_bits) {
    s_.cfsr |= cfsr_bits;
    s_.hfsr |= hfsr_bits;
    if (cfsr_bits & (1u << 15)) s_.bfar = bfar;  // BFARVALID
}

uint32_t Scb::read(uint32_t offset, unsigned size) {
    Nvic& nvic = board_.nvic();
    if (offset >= kShpr && offset < kShprEnd) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= uint32_t(nvic.priority_byte(4 + int(offset - kShpr + i))) << (8 * i);
        return v;
    }
    switch (offset) {
        case kCpuid: return kCpuidM33;
        case kIcsr: {
            uint32_t v = 0;
            if (nvic.pending(kPendSv)) v |= kIcsrPendSvSet;
            if (nvic.pending(kSysTick)) v |= kIcsrPendStSet;
            int next = nvic.highest_pending();
            v |= uint32_t(next & 0x1FF) << 12;
            v |= uint32_t(board_.current_exception()) & 0x1FF;
            return v;
        }
        case kVtor: return s_.vtor;
        case kAircr: return 0xFA050000 | (s_.aircr & 0x700);
        case kScr: return s_.scr;
        case kCcr: return s_.ccr;
        case kShcsr: return s_.shcsr;
        case kCfsr: return s_.cfsr;
        case kHfsr: return s_.hfsr;
        case kMmfar: return s_.mmfar;
        case kBfar: return s_.bfar;
        case kClidr: return 0x09000003;  // level-1 instruction and data caches
        case kCtr: return 0x8303C003;    // 32-byte lines
        case kCcsidr:
            // The one geometry answers for both selections: write-back, read-
            // and write-allocate; line size field 1 (8 words).
            return 0xF0000000u | (s_.num_sets << 13) | (s_.assoc << 3) | 1;
        case kCsselr: return s_.csselr;
        case kCpacr: return s_.cpacr;
        case kNsacr: return s_.nsacr;
        default:
            if (offset >= kIciallu && offset <= kDccisw) {
                flag("read of a write-only cache maintenance register");
                return 0;
            }
            flag("read of unmodelled offset");
            return 0;
    }
}

void Scb::write(uint32_t offset, unsigned size, uint32_t value) {
    Nvic& nvic = board_.nvic();
    if (offset >= kShpr && offset < kShprEnd) {
        for (unsigned i = 0; i < size; ++i) nvic.set_system_priority(4 + int(offset - kShpr + i), uint8_t(value >> (8 * i)));
        board_.interrupt_state_changed();
        return;
    }
    switch (offset) {
        case kIcsr:
            if (value & kIcsrNmiPendSet) nvic.set_pending(kNmi);
            if (value & kIcsrPendSvSet) nvic.set_pending(kPendSv);
            if (value & kIcsrPendSvClr) nvic.clear_pending(kPendSv);
            if (value & kIcsrPendStSet) nvic.set_pending(kSysTick);
            if (value & kIcsrPendStClr) nvic.clear_pending(kSysTick);
            return;
        case kVtor: s_.vtor = value & 0xFFFFFF80; return;
        case kAircr:
            if ((value & 0xFFFF0000) != kAircrVectKey) {
                flag("AIRCR write without the vector key ignored");
                return;
            }
            s_.aircr = value & 0x700;
            if (value & kAircrSysResetReq) flag("system reset request (not modelled)");
            return;
        case kScr: s_.scr = value & 0x1E; return;
        case kCcr: s_.ccr = value; return;
        case kShcsr: s_.shcsr = value & 0x000F0000; return;
        case kCfsr: s_.cfsr &= ~value; return;  // write 1 to clear
        case kHfsr: s_.hfsr &= ~value; return;
        case kCsselr: s_.csselr = value & 0xF; return;
        case kCpacr: s_.cpacr = value; return;
        case kNsacr: s_.nsacr = value; return;
        case kStir: nvic.write(0xE00, size, value); return;
        default:
            if (offset >= kIciallu && offset <= kDccisw) return;  // recorded in the trace
            flag("write to read-only or unmodelled offset");
    }
}

}  // namespace trelvan::sim
