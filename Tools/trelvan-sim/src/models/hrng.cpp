#include "hrng.h"

#include "rcc.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

Hrng::Hrng(Board& board) : Peripheral(board, "HRNG", kBase, kSize) { reset(); }

void Hrng::reset() {
    ctrl_ = 0;
    state_ = board_.config().seed;
    last_ = 0;
    reads_ = 0;
    script_.clear();
}

uint32_t Hrng::next(uint64_t& state) {
    // splitmix64: every seed, zero included, gives a full-period sequence.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 32);
}

bool Hrng::clocked() { return rcc_of(board_).ahb_clock(kClockBit); }

uint32_t Hrng::read(uint32_t offset, unsigned size) {
    if (!clocked()) {
        flag("read while the generator clock (AHBENR bit 26) is off");
        return 0;
    }
    if (size != 4 || offset % 4) {
        flag("sub-word or unaligned read");
        return 0;
    }
    switch (offset) {
        case kCtrl: return ctrl_;
        case kLfsr:
            if (!(ctrl_ & kEnable)) {
                flag("LFSR read while the generator is disabled");
                return last_;
            }
            if (!script_.empty()) {
                last_ = script_.front();
                script_.pop_front();
            } else {
                last_ = next(state_);
            }
            ++reads_;
            return last_;
        default:
            flag("read of unmodelled offset");
            return 0;
    }
}

void Hrng::write(uint32_t offset, unsigned size, uint32_t value) {
    if (!clocked()) {
        flag("write while the generator clock (AHBENR bit 26) is off; ignored");
        return;
    }
    if (size != 4 || offset % 4) {
        flag("sub-word or unaligned write; ignored");
        return;
    }
    switch (offset) {
        case kCtrl: ctrl_ = value; return;
        case kLfsr: flag("write to the read-only LFSR; ignored"); return;
        default: flag("write of unmodelled offset; ignored"); return;
    }
}

}  // namespace trelvan::sim
