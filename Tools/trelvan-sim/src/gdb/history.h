// Reverse execution for the debugger: saved board states along the run, and
// deterministic re-runs from them to any earlier instruction count.
//
// A state is saved every `interval` instructions (at multiples of it), and
// where the debugger changes the board (an anchor: no re-run reproduces it).
// When the states hold more than `max_bytes`, every other periodic one is
// dropped and the interval doubles, so a step back costs a re-run of at most
// one interval; when anchors hold most of it, the oldest states are dropped
// instead and the history starts later. Going back to a point forgets every
// state after it: the run from there is the one the re-run reproduces.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "trelvan/sim/board.h"
#include "trelvan/sim/board_state.h"

namespace trelvan::sim::gdb {

struct HistoryConfig {
    uint64_t interval = 1u << 18;
    size_t max_bytes = size_t(256) << 20;
};

class History {
public:
    explicit History(Board& board, HistoryConfig config = {});

    // Forgets everything and saves the current state as the start.
    void start();
    // The debugger changed the board's state: what was saved after the
    // current point no longer describes the run; the current state is kept.
    void forget_future();
    // Where a forward run must pause so that its state is saved.
    uint64_t next_save() const;
    // Saves the state if the board stands at next_save().
    void passed();
    // Oldest instruction count that can be reached.
    uint64_t begin() const { return saved_.front().state.instructions; }

    // Puts the board at instruction count `target` (begin() <= target <= now)
    // as the run had it there, or at the last point the core stops at before
    // it, and forgets what was saved after that.
    // Breakpoints and watchpoints do not stop it.
    void go_to(uint64_t target);

    // The last breakpoint or watchpoint stop strictly before the current
    // point, with the board left there: a breakpoint's arrival, or the point
    // before the instruction that made a watched access (the instruction
    // just executed counts); nullopt (board unchanged) when there is none
    // since begin(). `interrupted` is asked between re-runs.
    std::optional<RunResult> last_stop_before_now(const std::function<bool()>& interrupted);

    uint64_t last_saved() const { return saved_.back().state.instructions; }
    size_t saved_count() const { return saved_.size(); }
    size_t saved_bytes() const { return bytes_; }
    uint64_t interval() const { return interval_; }

private:
    struct Saved {
        BoardState state;
        bool anchor;  // the start, or a point the debugger changed: never dropped
    };
    struct Stop {
        uint64_t at;  // instruction count of the stop
        RunResult result;
    };
    void save(bool anchor);
    void forget_after(uint64_t at);
    void thin();
    size_t latest_at_or_before(uint64_t target) const;
    // Re-runs from the board's current state to `target`; collects the
    // breakpoint and watchpoint stops on the way when `stops` is given.
    void replay_to(uint64_t target, std::vector<Stop>* stops);

    Board& board_;
    HistoryConfig config_;
    uint64_t interval_;
    std::vector<Saved> saved_;  // by instruction count
    size_t bytes_ = 0;
};

}  // namespace trelvan::sim::gdb
