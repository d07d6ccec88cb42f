// System control block (0xE000ED00, up to the cache maintenance registers at
// +0x274), with the debug control block (DHCSR to DEMCR) inside it.
// Maintenance writes have no effect on memory here (the board has no cache);
// every one of them is visible in the bus trace.
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"
#include "rcc.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kCpuid = 0x000, kIcsr = 0x004, kVtor = 0x008, kAircr = 0x00C, kScr = 0x010;
constexpr uint32_t kCcr = 0x014, kShpr = 0x018, kShprEnd = 0x024, kShcsr = 0x024, kCfsr = 0x028;
constexpr uint32_t kHfsr = 0x02C, kMmfar = 0x034, kBfar = 0x038, kClidr = 0x078, kCtr = 0x07C;
constexpr uint32_t kCcsidr = 0x080, kCsselr = 0x084, kCpacr = 0x088, kNsacr = 0x08C;
constexpr uint32_t kStir = 0x200, kIciallu = 0x250, kDccisw = 0x274;
// Debug control block: DHCSR, DCRSR, DCRDR, DEMCR. No halting debug through
// them (the board's debugger is its GDB stub): DHCSR reads 0 and ignores
// writes, DCRSR is write-ignored, DCRDR holds a word.
constexpr uint32_t kDhcsr = 0x0F0, kDcrsr = 0x0F4, kDcrdr = 0x0F8, kDemcr = 0x0FC;
// DEMCR: TRCENA, the monitor bits and the vector catch bits.
constexpr uint32_t kDemcrWritable = 0x010F0FF1;
constexpr uint32_t kFpccr = 0x234, kFpcar = 0x238, kFpdscr = 0x23C;

constexpr uint32_t kCpuidM33 = 0x410FD214;
// CCR reset value: STKALIGN, BFHFNMIGN clear, DIV_0_TRP clear, UNALIGN_TRP clear.
constexpr uint32_t kCcrReset = 0x00000201;
constexpr uint32_t kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27;
constexpr uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25, kIcsrNmiPendSet = 1u << 31;
constexpr uint32_t kAircrVectKey = 0x05FA0000, kAircrSysResetReq = 1u << 2;
constexpr uint32_t kRsrSysReq = 1u << 4;  // RCC RSR: reset requested by the core
// FPCCR: automatic and lazy state preservation enabled (ASPEN, LSPEN).
constexpr uint32_t kFpccrReset = 0xC0000000, kFpccrWritable = 0xC0000000;
constexpr uint32_t kFpdscrWritable = 0x07C00000;  // AHP, DN, FZ, RMode

// SHCSR: the active, pending and enable bits of the system exceptions.
struct ShcsrBit {
    uint32_t bit;
    int exc;
    enum { Active, Pending, Enable } kind;
};
constexpr ShcsrBit kShcsrBits[] = {
    {1u << 0, kMemManage, ShcsrBit::Active},   {1u << 1, kBusFault, ShcsrBit::Active},
    {1u << 2, kHardFault, ShcsrBit::Active},   {1u << 3, kUsageFault, ShcsrBit::Active},
    {1u << 5, kNmi, ShcsrBit::Active},         {1u << 7, kSvCall, ShcsrBit::Active},
    {1u << 8, kDebugMonitor, ShcsrBit::Active}, {1u << 10, kPendSv, ShcsrBit::Active},
    {1u << 11, kSysTick, ShcsrBit::Active},    {1u << 12, kUsageFault, ShcsrBit::Pending},
    {1u << 13, kMemManage, ShcsrBit::Pending}, {1u << 14, kBusFault, ShcsrBit::Pending},
    {1u << 15, kSvCall, ShcsrBit::Pending},    {1u << 16, kMemManage, ShcsrBit::Enable},
    {1u << 17, kBusFault, ShcsrBit::Enable},   {1u << 18, kUsageFault, ShcsrBit::Enable},
    {1u << 21, kHardFault, ShcsrBit::Pending},
};

// CFSR bits that make MMFAR and BFAR valid.
constexpr uint32_t kMmarValid = 1u << 7, kBfarValid = 1u << 15;
}  // namespace

Scb::Scb(Board& board) : Model(board, "SCB", 0xE000ED00, 0x278) { reset(); }

void Scb::reset() {
    s_.vtor = 0;
    s_.demcr = s_.dcrdr = 0;
    s_.ccr = kCcrReset;
    s_.scr = s_.cfsr = s_.hfsr = s_.bfar = s_.mmfar = 0;
    s_.fpccr = kFpccrReset;
    s_.fpcar = s_.fpdscr = 0;
    s_.csselr = 0;
    s_.cpacr = 0;
    s_.nsacr = 0;
}

void Scb::set_cache_geometry(uint32_t num_sets_minus_1, uint32_t assoc_minus_1) {
    s_.num_sets = num_sets_minus_1 & 0x7FFF;
    s_.assoc = assoc_minus_1 & 0x3FF;
}

void Scb::record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, uint32_t addr) {
    s_.cfsr |= cfsr_bits;
    s_.hfsr |= hfsr_bits;
    if (cfsr_bits & kMmarValid) s_.mmfar = addr;
    if (cfsr_bits & kBfarValid) s_.bfar = addr;
}

uint32_t Scb::read(uint32_t offset, unsigned size) {
    Nvic& nvic = board_.nvic();
    if (offset >= kShpr && offset < kShprEnd) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= uint32_t(nvic.priority_byte(4 + int(offset - kShpr + i))) << (8 * i);
        return v;
    }
    // CFSR is read whole or as its MMFSR, BFSR and UFSR parts.
    if (offset >= kCfsr && offset < kCfsr + 4) return s_.cfsr >> 8 * (offset - kCfsr);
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
        case kAircr: return 0xFA050000 | nvic.prigroup() << 8;
        case kScr: return s_.scr;
        case kCcr: return s_.ccr;
        case kShcsr: {
            uint32_t v = 0;
            for (const auto& b : kShcsrBits) {
                bool on = b.kind == ShcsrBit::Active    ? nvic.active(b.exc)
                          : b.kind == ShcsrBit::Pending ? nvic.pending(b.exc)
                                                        : nvic.enabled(b.exc);
                if (on) v |= b.bit;
            }
            return v;
        }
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
        case kFpccr: return s_.fpccr;
        case kFpcar: return s_.fpcar;
        case kFpdscr: return s_.fpdscr;
        case kDhcsr: return 0;
        case kDcrsr: return 0;
        case kDcrdr: return s_.dcrdr;
        case kDemcr: return s_.demcr;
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
    // Fault status: write 1 to clear, whole or by part.
    if (offset >= kCfsr && offset < kCfsr + 4) {
        s_.cfsr &= ~(value << 8 * (offset - kCfsr));
        return;
    }
    switch (offset) {
        case kIcsr:
            if (value & kIcsrNmiPendSet) nvic.set_pending(kNmi);
            if (value & kIcsrPendSvSet) nvic.set_pending(kPendSv);
            if (value & kIcsrPendSvClr) nvic.clear_pending(kPendSv);
            if (value & kIcsrPendStSet) nvic.set_pending(kSysTick);
            if (value & kIcsrPendStClr) nvic.clear_pending(kSysTick);
            board_.interrupt_state_changed();
            return;
        case kVtor: s_.vtor = value & 0xFFFFFF80; return;
        case kAircr:
            if ((value & 0xFFFF0000) != kAircrVectKey) {
                flag("AIRCR write without the vector key ignored");
                return;
            }
            nvic.set_prigroup(value >> 8);
            board_.interrupt_state_changed();
            if (value & kAircrSysResetReq) {
                // A system reset, recorded as such in the RCC's reset causes.
                if (auto* rcc = board_.find<Rcc>()) rcc->set_reset_cause(kRsrSysReq);
                board_.request_system_reset();
            }
            return;
        case kScr: s_.scr = value & 0x1E; return;
        case kCcr:
            // The run loop installs or removes the trap checks before the
            // next instruction.
            s_.ccr = value;
            board_.interrupt_state_changed();
            return;
        case kShcsr:
            for (const auto& b : kShcsrBits) {
                bool on = value & b.bit;
                if (b.kind == ShcsrBit::Enable) nvic.set_enabled(b.exc, on);
                else if (b.kind == ShcsrBit::Active && (b.exc == kNmi || b.exc == kHardFault)) continue;  // read-only
                else if (b.kind == ShcsrBit::Active) nvic.set_active(b.exc, on);
                else if (on) nvic.set_pending(b.exc);
                else nvic.clear_pending(b.exc);
            }
            board_.interrupt_state_changed();
            return;
        case kHfsr: s_.hfsr &= ~value; return;
        case kMmfar: s_.mmfar = value; return;
        case kBfar: s_.bfar = value; return;
        case kCsselr: s_.csselr = value & 0xF; return;
        case kCpacr:
            // The run loop follows FP access before the next instruction.
            s_.cpacr = value;
            board_.interrupt_state_changed();
            return;
        case kNsacr: s_.nsacr = value; return;
        case kFpccr: s_.fpccr = (s_.fpccr & ~kFpccrWritable) | (value & kFpccrWritable); return;
        case kFpcar: s_.fpcar = value & ~7u; return;
        case kFpdscr: s_.fpdscr = value & kFpdscrWritable; return;
        case kStir: nvic.write(0xE00, size, value); return;
        case kDhcsr: return;
        case kDcrsr: return;
        case kDcrdr: s_.dcrdr = value; return;
        case kDemcr:
            s_.demcr = value & kDemcrWritable;
            if (auto* dwt = board_.find<Dwt>()) dwt->trace_enable_changed();
            return;
        default:
            if (offset >= kIciallu && offset <= kDccisw) return;  // recorded in the trace
            flag("write to read-only or unmodelled offset");
    }
}

}  // namespace trelvan::sim
