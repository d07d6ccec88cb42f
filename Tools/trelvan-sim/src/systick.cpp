// SysTick of the core (0xE000E010). Enabled, it counts core cycles down to 0;
// counting from 1 to 0 sets COUNTFLAG and pends the SysTick exception when
// TICKINT is set, and the next cycle reloads the counter from LOAD as it is
// then (a LOAD written while counting takes effect at that reload). The
// counter is computed from the cycle count, never ticked: a segment runs
// from `start_value` at cycle `start` down to 0, and the one timer of the
// board that marks its end is cancelled whenever the segment changes.
//
// No external reference clock: CALIB reads NOREF and SKEW with TENMS 0 (the
// core clock changes with the RCC set-up, so no 10 ms value holds), and
// CLKSOURCE reads 1 whatever is written.
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2;
constexpr uint32_t kCountFlag = 1u << 16;
constexpr uint32_t kCalibNoRef = 1u << 31, kCalibSkew = 1u << 30;
constexpr uint32_t kCounterMask = 0x00FFFFFF;
}  // namespace

SysTickTimer::SysTickTimer(Board& board) : Model(board, "SysTick", 0xE000E010, 0x10) { reset(); }

void SysTickTimer::reset() {
    if (s_.armed) board_.cancel(s_.timer);
    s_ = {};
    s_.ctrl = kClkSource;
}

uint32_t SysTickTimer::current() const {
    if (!(s_.ctrl & kEnable)) return s_.start_value;
    uint64_t now = board_.cycles();
    if (now < s_.start) return 0;  // at 0, reloading on the next cycle
    uint64_t elapsed = now - s_.start;
    if (elapsed <= s_.start_value) return uint32_t(s_.start_value - elapsed);
    // Past the end of the segment before its timer fired (a stall): the
    // reloads in between from LOAD as it is now.
    uint64_t since_zero = elapsed - s_.start_value;
    if (s_.load == 0) return 0;
    return uint32_t(s_.load - (since_zero - 1) % (uint64_t(s_.load) + 1));
}

// A new segment: from `value` at cycle `at`. Counting from 1 to 0 fires at
// its end; a segment from 0 (VAL cleared, or LOAD 0 reloaded) just reloads
// on the next cycle, without COUNTFLAG; LOAD 0 keeps the counter at 0.
void SysTickTimer::start_segment(uint64_t at, uint32_t value) {
    if (s_.armed) board_.cancel(s_.timer);
    s_.armed = false;
    s_.start = at;
    s_.start_value = value;
    if (!(s_.ctrl & kEnable)) return;
    if (value == 0) {
        if (s_.load == 0) return;  // stays at 0 until LOAD is written
        s_.start = at + 1;
        s_.start_value = value = s_.load;
    }
    uint64_t end = s_.start + value;
    s_.timer = board_.schedule(end, [this, end] {
        s_.armed = false;
        reach_zero(end);
    });
    s_.armed = true;
}

void SysTickTimer::reach_zero(uint64_t at) {
    s_.countflag = true;
    if (s_.ctrl & kTickInt) board_.nvic().set_pending(kSysTick);
    start_segment(at + 1, s_.load);
}

uint32_t SysTickTimer::read(uint32_t offset, unsigned) {
    switch (offset) {
        case kCtrl: {
            uint32_t v = s_.ctrl | (s_.countflag ? kCountFlag : 0);
            s_.countflag = false;  // COUNTFLAG clears on read
            return v;
        }
        case kLoad: return s_.load;
        case kVal: return current();
        case kCalib: return kCalibNoRef | kCalibSkew;
        default: flag("read of unmodelled offset"); return 0;
    }
}

void SysTickTimer::write(uint32_t offset, unsigned, uint32_t value) {
    uint64_t now = board_.cycles();
    switch (offset) {
        case kCtrl: {
            uint32_t frozen = current();
            if ((value & kEnable) && !(value & kClkSource))
                flag("external reference clock selected (none here); counting core cycles");
            s_.ctrl = (value & (kEnable | kTickInt)) | kClkSource;
            // Stopping freezes the counter; starting counts on from it.
            start_segment(now, frozen);
            break;
        }
        case kLoad: {
            bool parked = (s_.ctrl & kEnable) && s_.load == 0 && !s_.armed;
            s_.load = value & kCounterMask;
            // At 0 with LOAD 0, the counter reloads every cycle: the new
            // value is taken on the next one.
            if (parked) start_segment(now, 0);
            break;
        }
        case kVal:  // any write clears the counter (reload on the next cycle) and COUNTFLAG
            s_.countflag = false;
            start_segment(now, 0);
            break;
        default: flag("write to unmodelled offset");
    }
}

}  // namespace trelvan::sim
