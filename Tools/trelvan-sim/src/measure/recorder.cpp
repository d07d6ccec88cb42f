#include "recorder.h"

#include <algorithm>


namespace trelvan::sim::measure {

namespace {

int32_t sign_extend(uint32_t v, int bits) { return int32_t(v << (32 - bits)) >> (32 - bits); }

// How the instruction at pc (halfwords h1, h2) ends a block.
void classify(BlockInfo& b, uint32_t pc, uint16_t h1, uint16_t h2) {
    using detail::BlockCounts;
    bool wide = (h1 & 0xF800) >= 0xE800;
    b.next = pc + (wide ? 4 : 2);
    if (!wide) {
        if ((h1 & 0xFF87) == 0x4780) {  // BLX Rm
            b.end = BlockCounts::kCall;
        } else if ((h1 & 0xF000) == 0xD000 && ((h1 >> 8) & 0xFu) < 0xE) {  // B<c>
            b.end = BlockCounts::kConditional;
            b.target = pc + 4 + uint32_t(sign_extend(h1 & 0xFFu, 8) * 2);
        } else if ((h1 & 0xF500) == 0xB100) {  // CBZ, CBNZ
            b.end = BlockCounts::kConditional;
            b.target = pc + 4 + (((h1 >> 9) & 1u) << 6 | ((h1 >> 3) & 0x1Fu) << 1);
        }
        return;
    }
    if ((h1 & 0xF800) != 0xF000) return;
    if ((h2 & 0xD000) == 0xD000) {  // BL
        b.end = BlockCounts::kCall;
    } else if ((h2 & 0xD000) == 0x8000 && ((h1 >> 6) & 0xFu) < 0xE) {  // B<c>.W
        uint32_t s = (h1 >> 10) & 1u, j1 = (h2 >> 13) & 1u, j2 = (h2 >> 11) & 1u;
        int32_t off = sign_extend(s << 20 | j2 << 19 | j1 << 18 | (h1 & 0x3Fu) << 12 | (h2 & 0x7FFu) << 1, 21);
        b.end = BlockCounts::kConditional;
        b.target = pc + 4 + uint32_t(off);
    }
}

}  // namespace

Recorder::Recorder(Board& board, const DebugInfo& info, bool conditions)
    : board_(board), debug_(info), max_call_(info.functions().size(), 0) {
    wants_conditions = conditions;
    nodes_.emplace_back();  // the root
    ctx_.since_i = board.instructions();
    ctx_.since_c = board.cycles();
    stall_seen_ = board.cycles() - board.instructions();
}

detail::BlockCounts* Recorder::attach(const detail::Block& b) {
    BlockInfo& i = infos_.emplace_back();
    i.addr = b.addr;
    i.n = b.n;
    i.offsets = b.offsets;
    i.last_pc = b.last_pc;
    i.func = debug_.function_at(b.addr);
    classify(i, b.last_pc, board_.halfword(b.last_pc), board_.halfword(b.last_pc + 2));
    return &i;
}

uint32_t Recorder::child(uint32_t parent, int func, uint32_t site) {
    auto [it, fresh] = children_.try_emplace(ChildKey{parent, site, func}, uint32_t(nodes_.size()));
    if (fresh) {
        Node& n = nodes_.emplace_back();
        n.parent = parent;
        n.func = func;
        n.site = site;
    }
    return it->second;
}

// The node that runs gets the time since it was last charged.
void Recorder::charge() {
    Node& n = nodes_[ctx_.node];
    uint64_t i = board_.instructions(), c = board_.cycles();
    n.self_i += i - ctx_.since_i;
    n.self_c += c - ctx_.since_c;
    ctx_.since_i = i;
    ctx_.since_c = c;
}

void Recorder::sync_gate() {
    gate.ret = ctx_.frames.empty() ? UINT32_MAX : ctx_.frames.back().ret;
    gate.func = nodes_[ctx_.node].func;
}

void Recorder::enter(const detail::Block& b, detail::BlockCounts& c, const detail::BlockCounts* call) {
    charge();
    Context& x = ctx_;
    bool called = call && x.frames.size() < kMaxFrames;
    if (called) {
        x.frames.push_back({call->next, x.node, x.base, own_cycles(), c.func});
        x.node = x.base = child(x.node, c.func, call->last_pc);
        ++nodes_[x.node].calls;
    } else if (!x.frames.empty() && b.addr == x.frames.back().ret) {
        const Frame& f = x.frames.back();
        if (f.func >= 0) max_call_[size_t(f.func)] = std::max(max_call_[size_t(f.func)], own_cycles() - f.cycles_at_call);
        x.node = f.caller_node;
        x.base = f.caller_base;
        x.frames.pop_back();
    }
    if (c.func != nodes_[x.node].func) {
        // Into another function without a call (a tail call, or the first
        // block of a context): a child of the innermost call's node, entered
        // from the start of that call's function.
        if (x.base != 0 && nodes_[x.base].func == c.func) {
            x.node = x.base;
        } else {
            int from = nodes_[x.base].func;
            x.node = child(x.base, c.func, from >= 0 ? debug_.functions()[size_t(from)].start : 0);
            ++nodes_[x.node].calls;
            if (x.base == 0) x.base = x.node;  // a context's first function is its root call
        }
    }
    sync_gate();
}

// A stop inside the last block: only its first instructions ran. The core
// waits (WFI, a busy eflash) between runs: what it waited since the last
// stop belongs to the instruction it stopped at then.
void Recorder::stopped(const detail::Block* b, uint64_t start) {
    note_stall();
    if (b && b->counts) {
        auto& last = static_cast<BlockInfo&>(*b->counts);
        uint64_t k = std::min<uint64_t>(board_.instructions() - start, last.n);
        if (k < last.n) {
            --last.runs;
            if (k) {
                if (last.partial.empty()) last.partial.assign(last.n, 0);
                ++last.partial[k - 1];
            }
            if (gate.pending == &last) gate.pending = nullptr;
        }
        // A stop before its first instruction waits for that one (a fetch stall).
        last_pc_ = last.addr + last.offsets[k ? k - 1 : 0];
    }
}

// Cycles the core waited since the last look.
void Recorder::note_stall() {
    uint64_t stall = board_.cycles() - board_.instructions();
    if (stall > stall_seen_) stalls_[last_pc_] += stall - stall_seen_;
    stall_seen_ = stall;
}

void Recorder::exception_entry(int, uint32_t frame) {
    note_stall();
    charge();
    if (suspended_.size() == kMaxSuspended) suspended_.erase(suspended_.begin());
    ctx_.key = frame;
    ctx_.entry_c = board_.cycles();
    ctx_.gate = gate;
    suspended_.push_back(std::move(ctx_));
    ctx_ = Context{};
    ctx_.since_i = board_.instructions();
    ctx_.since_c = board_.cycles();
    gate = Gate{};
}

void Recorder::exception_return(uint32_t frame) {
    note_stall();
    charge();
    // The context that the frame was stacked over; another one after a
    // context switch (a fresh one when it was never seen).
    Context resumed;
    for (size_t i = suspended_.size(); i-- > 0;) {
        if (suspended_[i].key != frame) continue;
        resumed = std::move(suspended_[i]);
        suspended_.erase(suspended_.begin() + long(i));
        resumed.handlers_c += board_.cycles() - resumed.entry_c;
            gate = resumed.gate;
        break;
    }
    if (resumed.node == 0) gate = Gate{};
    ctx_ = std::move(resumed);
    ctx_.since_i = board_.instructions();
    ctx_.since_c = board_.cycles();
}

void Recorder::finish() {
    note_stall();
    charge();
}

}  // namespace trelvan::sim::measure
