// The core's trace blocks: the DWT's cycle counter (0xE0001000) and the
// ITM's stimulus port 0 (0xE0000000). Both work only while DEMCR.TRCENA,
// held by the SCB, is set.
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kBlockSize = 0x1000;
// Identification registers of both blocks (CoreSight component class 9).
constexpr uint32_t kDevArch = 0xFBC, kCidr0 = 0xFF0;
constexpr uint32_t kCidr[4] = {0x0D, 0x90, 0x05, 0xB1};

uint32_t cidr(uint32_t offset) { return kCidr[(offset - kCidr0) / 4]; }
bool is_cidr(uint32_t offset) { return offset >= kCidr0 && offset < kCidr0 + 16 && offset % 4 == 0; }

// DWT
constexpr uint32_t kDwtCtrl = 0x000, kDwtCyccnt = 0x004;
// NUMCOMP 0, NOTRCPKT, NOEXTTRIG, NOPRFCNT; NOCYCCNT clear.
constexpr uint32_t kDwtCtrlFixed = 0x0D000000, kCycCntEna = 1u << 0;
constexpr uint32_t kDwtDevArch = 0x47701A02;

// ITM
constexpr uint32_t kStimEnd = 0x080, kTer = 0xE00, kTpr = 0xE40, kTcr = 0xE80;
constexpr uint32_t kTcrWritable = 0x007F0F3F, kItmEna = 1u << 0;
constexpr uint32_t kItmDevArch = 0x47701A01;
}  // namespace

// ---- DWT ------------------------------------------------------------------------

Dwt::Dwt(Board& board) : Model(board, "DWT", 0xE0001000, kBlockSize) { reset(); }

void Dwt::reset() { s_ = {}; }

uint32_t Dwt::cyccnt() const {
    return s_.counting ? uint32_t(s_.cyccnt + (board_.cycles() - s_.since)) : s_.cyccnt;
}

void Dwt::set_counting() {
    bool scb_on = false;
    if (auto* scb = board_.find<Scb>()) scb_on = scb->trace_enabled();
    s_.cyccnt = cyccnt();
    s_.since = board_.cycles();
    s_.counting = s_.cyccntena && scb_on;
}

void Dwt::trace_enable_changed() { set_counting(); }

uint32_t Dwt::read(uint32_t offset, unsigned) {
    switch (offset) {
        case kDwtCtrl: return kDwtCtrlFixed | (s_.cyccntena ? kCycCntEna : 0);
        case kDwtCyccnt: return cyccnt();
        case kDevArch: return kDwtDevArch;
        default: return is_cidr(offset) ? cidr(offset) : 0;
    }
}

void Dwt::write(uint32_t offset, unsigned, uint32_t value) {
    switch (offset) {
        case kDwtCtrl:
            s_.cyccntena = value & kCycCntEna;
            set_counting();
            break;
        case kDwtCyccnt:
            s_.cyccnt = value;
            s_.since = board_.cycles();
            break;
        default: break;  // absent counters and comparators
    }
}

// ---- ITM ------------------------------------------------------------------------

Itm::Itm(Board& board) : Model(board, "ITM", 0xE0000000, kBlockSize) { reset(); }

void Itm::reset() { s_ = {}; }

bool Itm::enabled() const {
    auto* scb = board_.find<Scb>();
    return scb && scb->trace_enabled() && (s_.tcr & kItmEna);
}

uint32_t Itm::read(uint32_t offset, unsigned) {
    if (offset < kStimEnd) return enabled() ? 1 : 0;  // FIFOREADY: never full
    switch (offset) {
        case kTer: return s_.ter;
        case kTpr: return s_.tpr;
        case kTcr: return s_.tcr;
        case kDevArch: return kItmDevArch;
        default: return is_cidr(offset) ? cidr(offset) : 0;
    }
}

void Itm::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset < kStimEnd) {
        // Port 0 only: the bytes of the write, low first, as a trace
        // decoder shows a stimulus packet.
        if (offset < 4 && enabled() && (s_.ter & 1))
            for (unsigned i = 0; i < size; ++i) board_.console_put(char(value >> (8 * i)));
        return;
    }
    switch (offset) {
        case kTer: s_.ter = value; break;
        case kTpr: s_.tpr = value & 0xF; break;
        case kTcr: s_.tcr = value & kTcrWritable; break;
        default: break;
    }
}

}  // namespace trelvan::sim
