// SysTick of the core (0xE000E010). It counts core cycles from LOAD down to 0;
// reaching 0 sets COUNTFLAG, pends the SysTick exception when TICKINT is set,
// and reloads. The counter is computed from the cycle count, never ticked.
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2;
constexpr uint32_t kCountFlag = 1u << 16;
}  // namespace

SysTickTimer::SysTickTimer(Board& board) : Model(board, "SysTick", 0xE000E010, 0x10) { reset(); }

void SysTickTimer::reset() {
    s_.ctrl = kClkSource;
    s_.load = 0;
    s_.start = 0;
    s_.start_value = 0;
    s_.countflag = false;
    ++s_.generation;
}

uint32_t SysTickTimer::current() const {
    if (!(s_.ctrl & kEnable)) return s_.start_value;
    uint64_t elapsed = board_.cycles() - s_.start;
    if (elapsed <= s_.start_value) return uint32_t(s_.start_value - elapsed);
    uint64_t period = uint64_t(s_.load) + 1;
    uint64_t since_wrap = (elapsed - s_.start_value - 1) % period;
    return uint32_t(s_.load - since_wrap);
}

// Schedules the next time the counter reaches 0.
void SysTickTimer::arm() {
    uint64_t gen = ++s_.generation;
    if (!(s_.ctrl & kEnable) || (s_.load == 0 && s_.start_value == 0)) return;
    uint64_t at = board_.cycles() + current();
    if (current() == 0) at += uint64_t(s_.load) + 1;
    board_.schedule(at, [this, gen, at] {
        if (gen == s_.generation) wrap(at);
    });
}

void SysTickTimer::wrap(uint64_t at) {
    s_.countflag = true;
    if (s_.ctrl & kTickInt) board_.nvic().set_pending(kSysTick);
    // At 0 at cycle `at` (the board may get here later, after a stall); the
    // counter reloads from LOAD on the next cycle and keeps its phase.
    s_.start = at;
    s_.start_value = 0;
    arm();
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
        case kCalib: return 0x80000000;  // no reference clock calibration
        default: flag("read of unmodelled offset"); return 0;
    }
}

void SysTickTimer::write(uint32_t offset, unsigned, uint32_t value) {
    switch (offset) {
        case kCtrl: {
            uint32_t now = current();
            bool was_on = s_.ctrl & kEnable;
            s_.ctrl = value & (kEnable | kTickInt | kClkSource);
            // (Stopping it with CTRL = 0 selects no clock that counts.)
            if ((s_.ctrl & kEnable) && !(s_.ctrl & kClkSource))
                flag("external reference clock selected; counting core cycles");
            s_.start = board_.cycles();
            s_.start_value = was_on ? now : s_.start_value;
            arm();
            break;
        }
        case kLoad: s_.load = value & 0x00FFFFFF; break;
        case kVal:  // any write clears the counter (reload on the next cycle) and COUNTFLAG
            s_.start_value = 0;
            s_.start = board_.cycles();
            s_.countflag = false;
            arm();
            break;
        default: flag("write to unmodelled offset");
    }
}

}  // namespace trelvan::sim
