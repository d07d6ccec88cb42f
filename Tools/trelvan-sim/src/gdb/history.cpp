#include "history.h"

#include <algorithm>

namespace trelvan::sim::gdb {

History::History(Board& board, HistoryConfig config) : board_(board), config_(config), interval_(config.interval) {}

void History::start() {
    saved_.clear();
    interval_ = config_.interval;
    save(true);
}

void History::forget_future() {
    uint64_t now = board_.instructions();
    std::erase_if(saved_, [&](const Saved& s) { return s.state.instructions > now; });
    save(true);
    board_.set_console_shown(board_.console_length());
}

uint64_t History::next_save() const { return (board_.instructions() / interval_ + 1) * interval_; }

void History::passed() {
    uint64_t now = board_.instructions();
    if (now % interval_ != 0) return;
    size_t i = latest_at_or_before(now);
    if (saved_[i].state.instructions != now) save(false);
}

size_t History::latest_at_or_before(uint64_t target) const {
    auto it = std::upper_bound(saved_.begin(), saved_.end(), target,
                               [](uint64_t t, const Saved& s) { return t < s.state.instructions; });
    return it == saved_.begin() ? 0 : size_t(it - saved_.begin()) - 1;
}

void History::save(bool anchor) {
    Saved s{board_.save(), anchor};
    uint64_t at = s.state.instructions;
    auto it = std::lower_bound(saved_.begin(), saved_.end(), at,
                               [](const Saved& x, uint64_t t) { return x.state.instructions < t; });
    if (it != saved_.begin()) s.state.share_eflash(std::prev(it)->state);
    if (it != saved_.end() && it->state.instructions == at) {
        it->anchor = it->anchor || anchor;
        it->state = std::move(s.state);
    } else {
        saved_.insert(it, std::move(s));
    }
    thin();
}

// Keeps the states within max_bytes whatever the session does. While the
// periodic states hold at least half of it, every other one is dropped and
// the interval doubles; once the states the debugger's changes left behind
// (anchors, which no re-run can make again) hold more, the oldest states go,
// so that the history starts later but periodic saves go on.
void History::thin() {
    size_t anchor_bytes = 0;
    auto count = [&] {
        bytes_ = anchor_bytes = 0;
        for (size_t i = 0; i < saved_.size(); ++i) {
            size_t b = saved_[i].state.bytes();
            if (i == 0 || !saved_[i].state.shares_eflash_with(saved_[i - 1].state)) b += kEflashSize;
            bytes_ += b;
            if (saved_[i].anchor) anchor_bytes += b;
        }
    };
    count();
    while (bytes_ > config_.max_bytes && saved_.size() > 1) {
        if (anchor_bytes <= bytes_ / 2 && interval_ <= UINT64_MAX / 2) {
            interval_ *= 2;
            std::erase_if(saved_, [&](const Saved& s) { return !s.anchor && s.state.instructions % interval_ != 0; });
        } else {
            saved_.erase(saved_.begin());
        }
        count();
    }
}

void History::replay_to(uint64_t target, std::vector<Stop>* stops) {
    // A re-run shows nothing: the console was shown, the trace was recorded.
    struct Quiet {
        Trace& trace;
        bool was = trace.enabled;
        ~Quiet() { trace.enabled = was; }
    } quiet{board_.trace()};
    quiet.trace.enabled = false;
    board_.suspend_debug_stops(stops == nullptr);
    bool fault_pending = false;
    while (board_.instructions() < target || fault_pending) {
        board_.set_instruction_budget(target - std::min(target, board_.instructions()));
        RunResult r = board_.run();
        board_.clear_instruction_budget();
        if (r.reason == StopReason::BreakpointHit || r.reason == StopReason::WatchpointHit) {
            if (stops) stops->push_back({board_.instructions(), r});
            continue;
        }
        fault_pending = r.reason == StopReason::FaultCaught;  // taken by the next run()
        if (fault_pending || r.reason == StopReason::InstructionLimit) continue;
        // Any other stop where the target lies: the run stopped there before
        // (the time limit, a BKPT of the firmware, a lockup).
        if (board_.instructions() >= target) break;
        board_.suspend_debug_stops(false);
        throw SimError("the re-run from a saved state did not reach instruction " + std::to_string(target) + ": " +
                       r.message);
    }
    board_.suspend_debug_stops(false);
}

void History::go_to(uint64_t target) {
    if (target < begin()) throw SimError("instruction " + std::to_string(target) + " lies before the saved history");
    // Not every count is a point the core stops at: an instruction that an
    // IT block skips is counted with the one before it, an exception entry
    // with the instruction it follows. A re-run that passes the target goes
    // again to a count before it.
    for (uint64_t at = target;; --at) {
        board_.restore(saved_[latest_at_or_before(at)].state);
        replay_to(at, nullptr);
        if (board_.instructions() <= target || at == begin()) break;
    }
    target = board_.instructions();
    // From here the run goes on as the re-run has it: a state saved later may
    // hold a change the debugger made after this point, which this run has
    // not seen; going back to it would bring the change back.
    forget_after(target);
}

void History::forget_after(uint64_t at) {
    std::erase_if(saved_, [&](const Saved& s) { return s.state.instructions > at; });
}

std::optional<RunResult> History::last_stop_before_now(const std::function<bool()>& interrupted) {
    uint64_t now = board_.instructions();
    size_t i = latest_at_or_before(now);
    uint64_t end = now;
    for (;;) {
        board_.restore(saved_[i].state);
        std::vector<Stop> stops;
        replay_to(end, &stops);
        // Going backwards, a breakpoint stops at the arrival, a watchpoint
        // before the instruction that made the access (the one that ends at
        // `now` included): what is undone last.
        auto where = [](const Stop& s) { return s.result.reason == StopReason::WatchpointHit ? s.at - 1 : s.at; };
        std::erase_if(stops, [&](const Stop& s) { return where(s) >= now; });
        if (!stops.empty()) {
            go_to(where(stops.back()));
            RunResult r = stops.back().result;
            r.pc = board_.pc();
            return r;
        }
        end = saved_[i].state.instructions;
        if (i == 0) {
            board_.restore(saved_[0].state);
            forget_after(board_.instructions());
            return std::nullopt;
        }
        if (interrupted && interrupted()) {
            board_.restore(saved_[i].state);
            forget_after(board_.instructions());
            return RunResult{StopReason::StopRequested, 0, board_.pc(), "stop requested"};
        }
        --i;
    }
}

}  // namespace trelvan::sim::gdb
