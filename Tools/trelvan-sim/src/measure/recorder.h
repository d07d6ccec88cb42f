// The recorder behind Measurement: counts per translated block, the call
// tree from calls and returns, one tree per exception context.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "trelvan/sim/board.h"
#include "../blocks.h"
#include "debug_info.h"

namespace trelvan::sim::measure {

struct BlockInfo : detail::BlockCounts {
    uint32_t addr = 0;
    std::vector<uint16_t> offsets;
    std::vector<uint64_t> partial;  // partial[k - 1]: runs that stopped after k instructions
};

// A node of the call tree: one function reached by one path of calls.
struct Node {
    uint32_t parent = 0;
    int func = -1;        // -1 only for the root
    uint32_t site = 0;    // address of the call (or jump) that entered it
    uint64_t calls = 0;
    uint64_t self_i = 0, self_c = 0;
};

class Recorder : public ExecutionObserver {
public:
    Recorder(Board& board, const DebugInfo& info, bool conditions);

    detail::BlockCounts* attach(const detail::Block& b) override;
    void enter(const detail::Block& b, detail::BlockCounts& counts, const detail::BlockCounts* call) override;
    void stopped(const detail::Block* last, uint64_t last_start) override;
    void exception_entry(int exc, uint32_t frame) override;
    void exception_return(uint32_t frame) override;
    void condition_passed(uint32_t pc) override { ++passed_[pc]; }

    // Charges the time up to now to the code that runs (before reading the figures).
    void finish();

    const std::deque<BlockInfo>& blocks() const { return infos_; }
    const std::vector<Node>& nodes() const { return nodes_; }
    const std::unordered_map<uint32_t, uint64_t>& stalls() const { return stalls_; }
    const std::unordered_map<uint32_t, uint64_t>& passed() const { return passed_; }
    // Per function: the most expensive call that returned, in cycles.
    const std::vector<uint64_t>& max_call_cycles() const { return max_call_; }

private:
    struct Frame {
        uint32_t ret;
        uint32_t caller_node, caller_base;
        uint64_t cycles_at_call;  // the context's own cycles (handlers left out)
        int func;
    };
    struct Context {
        std::vector<Frame> frames;
        uint32_t node = 0;  // where the code runs now
        uint32_t base = 0;  // the node the innermost call made (jumps start from there)
        uint64_t since_i = 0, since_c = 0;  // node charged up to here
        uint64_t handlers_c = 0;           // cycles exception handlers took from this context
        uint64_t entry_c = 0;              // suspended: the cycle the exception came
        uint32_t key = 0;                  // suspended: the frame the exception stacked over it
        ExecutionObserver::Gate gate;      // suspended: the board's gate as it was
    };
    static constexpr size_t kMaxFrames = 4096;
    static constexpr size_t kMaxSuspended = 64;

    void charge();
    void note_stall();
    uint32_t child(uint32_t parent, int func, uint32_t site);
    void sync_gate();
    uint64_t own_cycles() const { return board_.cycles() - ctx_.handlers_c; }

    Board& board_;
    const DebugInfo& debug_;
    std::deque<BlockInfo> infos_;
    std::vector<Node> nodes_;
    struct ChildKey {
        uint32_t parent, site;
        int func;
        bool operator==(const ChildKey&) const = default;
    };
    struct ChildHash {
        size_t operator()(const ChildKey& k) const {
            return std::hash<uint64_t>()(uint64_t(k.parent) << 32 | k.site) ^ std::hash<int>()(k.func) * 0x9E3779B9u;
        }
    };
    std::unordered_map<ChildKey, uint32_t, ChildHash> children_;
    std::unordered_map<uint32_t, uint64_t> stalls_;  // cycles beyond one per instruction, at the instruction
    std::unordered_map<uint32_t, uint64_t> passed_;
    std::vector<uint64_t> max_call_;
    Context ctx_;
    std::vector<Context> suspended_;
    uint64_t stall_seen_ = 0;
    uint32_t last_pc_ = 0;  // the last instruction known to have run
};

}  // namespace trelvan::sim::measure
