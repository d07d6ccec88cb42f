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

Scb::Scb(Board& board) : Peripheral(board, "SCB", 0xE000ED00, 0x278) { reset(); }

void Scb::reset() {
    vtor_ = 0;
    ccr_ = kCcrReset;
    aircr_ = scr_ = shcsr_ = cfsr_ = hfsr_ = bfar_ = mmfar_ = 0;
    csselr_ = 0;
    cpacr_ = 0;
    nsacr_ = 0;
}

void Scb::set_cache_geometry(uint32_t num_sets_minus_1, uint32_t assoc_minus_1) {
    num_sets_ = num_sets_minus_1 & 0x7FFF;
    assoc_ = assoc_minus_1 & 0x3FF;
}

bool Scb::fault_enabled(int exc) const {
    switch (exc) {
        case kMemManage: return shcsr_ & (1u << 16);
        case kBusFault: return shcsr_ & (1u << 17);
        case kUsageFault: return shcsr_ & (1u << 18);
        default: return true;
    }
}

void Scb::record_fault(uint32_t cfsr_bits, uint32_t bfar, uint32_t hfsr_bits) {
    cfsr_ |= cfsr_bits;
    hfsr_ |= hfsr_bits;
    if (cfsr_bits & (1u << 15)) bfar_ = bfar;  // BFARVALID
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
        case kVtor: return vtor_;
        case kAircr: return 0xFA050000 | (aircr_ & 0x700);
        case kScr: return scr_;
        case kCcr: return ccr_;
        case kShcsr: return shcsr_;
        case kCfsr: return cfsr_;
        case kHfsr: return hfsr_;
        case kMmfar: return mmfar_;
        case kBfar: return bfar_;
        case kClidr: return 0x09000003;  // level-1 instruction and data caches
        case kCtr: return 0x8303C003;    // 32-byte lines
        case kCcsidr:
            // The one geometry answers for both selections: write-back, read-
            // and write-allocate; line size field 1 (8 words).
            return 0xF0000000u | (num_sets_ << 13) | (assoc_ << 3) | 1;
        case kCsselr: return csselr_;
        case kCpacr: return cpacr_;
        case kNsacr: return nsacr_;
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
        case kVtor: vtor_ = value & 0xFFFFFF80; return;
        case kAircr:
            if ((value & 0xFFFF0000) != kAircrVectKey) {
                flag("AIRCR write without the vector key ignored");
                return;
            }
            aircr_ = value & 0x700;
            if (value & kAircrSysResetReq) flag("system reset request (not modelled)");
            return;
        case kScr: scr_ = value & 0x1E; return;
        case kCcr: ccr_ = value; return;
        case kShcsr: shcsr_ = value & 0x000F0000; return;
        case kCfsr: cfsr_ &= ~value; return;  // write 1 to clear
        case kHfsr: hfsr_ &= ~value; return;
        case kCsselr: csselr_ = value & 0xF; return;
        case kCpacr: cpacr_ = value; return;
        case kNsacr: nsacr_ = value; return;
        case kStir: nvic.write(0xE00, size, value); return;
        default:
            if (offset >= kIciallu && offset <= kDccisw) return;  // recorded in the trace
            flag("write to read-only or unmodelled offset");
    }
}

}  // namespace trelvan::sim
