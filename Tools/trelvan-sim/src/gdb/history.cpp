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

// Keeps the states within max_bytes: drops every other one (never an anchor)
// and doubles the interval until they fit, or until only anchors are left
// (doubling then frees nothing).
void History::thin() {
    auto count = [&] {
        bytes_ = 0;
        for (size_t i = 0; i < saved_.size(); ++i) {
            bytes_ += saved_[i].state.bytes();
            if (i == 0 || !saved_[i].state.shares_eflash_with(saved_[i - 1].state)) bytes_ += kEflashSize;
        }
    };
    count();
    auto droppable = [&] { return std::any_of(saved_.begin(), saved_.end(), [](const Saved& s) { return !s.anchor; }); };
    while (bytes_ > config_.max_bytes && saved_.size() > 2 && droppable() && interval_ <= UINT64_MAX / 2) {
        interval_ *= 2;
        std::erase_if(saved_, [&](const Saved& s) { return !s.anchor && s.state.instructions % interval_ != 0; });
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
    board_.restore(saved_[latest_at_or_before(target)].state);
    replay_to(target, nullptr);
}

std::optional<RunResult> History::last_stop_before_now(const std::function<bool()>& interrupted) {
    uint64_t now = board_.instructions();
    size_t i = latest_at_or_before(now);
    uint64_t end = now;
    for (;;) {
        board_.restore(saved_[i].state);
        std::vector<Stop> stops;
        replay_to(end, &stops);
        // A breakpoint stop at `now` is the arrival there; a watched access
        // made by the instruction that ends at `now` is the last one to undo.
        std::erase_if(stops, [&](const Stop& s) {
            return s.result.reason == StopReason::BreakpointHit ? s.at >= now : s.at > now;
        });
        if (!stops.empty()) {
            go_to(stops.back().at);
            return stops.back().result;
        }
        end = saved_[i].state.instructions;
        if (i == 0) {
            board_.restore(saved_[0].state);
            return std::nullopt;
        }
        if (interrupted && interrupted()) {
            board_.restore(saved_[i].state);
            return RunResult{StopReason::StopRequested, 0, board_.pc(), "stop requested"};
        }
        --i;
    }
}

}  // namespace trelvan::sim::gdb
