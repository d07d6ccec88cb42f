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

SysTickTimer::SysTickTimer(Board& board) : Peripheral(board, "SysTick", 0xE000E010, 0x10) { reset(); }

void SysTickTimer::reset() {
    ctrl_ = kClkSource;
    load_ = 0;
    start_ = 0;
    start_value_ = 0;
    countflag_ = false;
    ++generation_;
}

uint32_t SysTickTimer::current() const {
    if (!(ctrl_ & kEnable)) return start_value_;
    uint64_t elapsed = board_.cycles() - start_;
    if (elapsed <= start_value_) return uint32_t(start_value_ - elapsed);
    uint64_t period = uint64_t(load_) + 1;
    uint64_t since_wrap = (elapsed - start_value_ - 1) % period;
    return uint32_t(load_ - since_wrap);
}

// Schedules the next time the counter reaches 0.
void SysTickTimer::arm() {
    uint64_t gen = ++generation_;
    if (!(ctrl_ & kEnable) || (load_ == 0 && start_value_ == 0)) return;
    uint64_t at = board_.cycles() + current();
    if (current() == 0) at += uint64_t(load_) + 1;
    board_.schedule(at, [this, gen, at] {
        if (gen == generation_) wrap(at);
    });
}

void SysTickTimer::wrap(uint64_t at) {
    countflag_ = true;
    if (ctrl_ & kTickInt) board_.nvic().set_pending(kSysTick);
    // At 0 at cycle `at` (the board may get here later, after a stall); the
    // counter reloads from LOAD on the next cycle and keeps its phase.
    start_ = at;
    start_value_ = 0;
    arm();
}

uint32_t SysTickTimer::read(uint32_t offset, unsigned) {
    switch (offset) {
        case kCtrl: {
            uint32_t v = ctrl_ | (countflag_ ? kCountFlag : 0);
            countflag_ = false;  // COUNTFLAG clears on read
            return v;
        }
        case kLoad: return load_;
        case kVal: return current();
        case kCalib: return 0x80000000;  // no reference clock calibration
        default: flag("read of unmodelled offset"); return 0;
    }
}

void SysTickTimer::write(uint32_t offset, unsigned, uint32_t value) {
    switch (offset) {
        case kCtrl: {
            uint32_t now = current();
            bool was_on = ctrl_ & kEnable;
            ctrl_ = value & (kEnable | kTickInt | kClkSource);
            if (!(ctrl_ & kClkSource)) flag("external reference clock selected; counting core cycles");
            start_ = board_.cycles();
            start_value_ = was_on ? now : start_value_;
            arm();
            break;
        }
        case kLoad: load_ = value & 0x00FFFFFF; break;
        case kVal:  // any write clears the counter (reload on the next cycle) and COUNTFLAG
            start_value_ = 0;
            start_ = board_.cycles();
            countflag_ = false;
            arm();
            break;
        default: flag("write to unmodelled offset");
    }
}

}  // namespace trelvan::sim
