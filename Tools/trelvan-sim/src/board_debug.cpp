// The board's debugging side: breakpoints, watchpoints, stop requests, caught
// faults, and saving and restoring the whole board state.
#include "board_internal.h"

#include <algorithm>
#include <cstring>

#include "trelvan/sim/board_state.h"

namespace trelvan::sim {

using namespace detail;

// ---- breakpoints and watchpoints -------------------------------------------

void Board::add_breakpoint(uint32_t addr) {
    addr &= ~1u;
    if (std::find(breakpoints_.begin(), breakpoints_.end(), addr) == breakpoints_.end()) breakpoints_.push_back(addr);
    update_deadline();
}

void Board::remove_breakpoint(uint32_t addr) {
    std::erase(breakpoints_, addr & ~1u);
    update_deadline();
}

// Called by the code hook before the instruction at pc; true stops the core there.
bool Board::debug_stop(uint32_t pc) {
    if (watch_pending_) return true;  // the instruction before made a watched access
    if (debug_suspended_ || breakpoints_.empty()) return false;
    if (instructions_ == bp_arrival_ && pc == bp_arrival_pc_) return false;  // stopped here already
    if (std::find(breakpoints_.begin(), breakpoints_.end(), pc) == breakpoints_.end()) return false;
    bp_arrival_ = instructions_;
    bp_arrival_pc_ = pc;
    return true;
}

// A data access in a watched range (the hook's range is a little wider, so
// that an access which starts below a watchpoint and reaches into it is seen).
// The core stops before the next instruction, from its code hook: stopped
// here, in the access, the engine would run the instruction again.
void Board::watch_hook(uc_struct*, int type, uint64_t address, int size, int64_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    if (b.debug_suspended_) return;
    uint32_t lo = uint32_t(address);
    uint64_t hi = address + uint64_t(size);
    bool write = type == UC_MEM_WRITE;
    for (const auto& w : b.watchpoints_) {
        if (lo >= uint64_t(w.addr) + w.len || hi <= w.addr) continue;
        if ((w.kind == WatchKind::Write && !write) || (w.kind == WatchKind::Read && write)) continue;
        b.watch_addr_ = std::max(lo, w.addr);
        b.watch_kind_ = w.kind;
        b.watch_pending_ = true;
        return;
    }
}

void Board::add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    if (len == 0) throw SimError("watchpoint of length 0 at " + hex(addr));
    int type = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
               : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                         : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uint64_t begin = addr >= 3 ? addr - 3 : 0;
    uint64_t end = uint64_t(addr) + len - 1;
    uc_hook h;
    check(uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&Board::watch_hook), this, begin, end), "watchpoint");
    memory_hooks_changed();
    watchpoints_.push_back({addr, len, kind, reinterpret_cast<void*>(h)});
    update_deadline();
}

// A data access hook came or went: accesses through what the engine made
// before must see it. libunicorn 2.1 looks the hooks up when it fills a TLB
// entry, so a TLB flush does. 2.0 compiles them into the translated code, and
// its TLB flush drops every translation by resetting the whole code buffer,
// which writes all of it (1 GB of resident memory and about a second, each
// time): there the translations of the two memories code runs from go instead.
void Board::memory_hooks_changed() {
    static const bool hooks_in_code = [] {
        unsigned major = 0, minor = 0;
        uc_version(&major, &minor);
        return major < 2 || (major == 2 && minor < 1);
    }();
    if (!hooks_in_code) {
        uc_ctl_flush_tlb(uc_);
        return;
    }
    uc_ctl_remove_cache(uc_, kEflashBase, uint64_t(kEflashBase) + kEflashSize);
    uc_ctl_remove_cache(uc_, kSramBase, uint64_t(kSramBase) + kSramSize);
}

void Board::remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(),
                           [&](const Watchpoint& w) { return w.addr == addr && w.len == len && w.kind == kind; });
    if (it == watchpoints_.end()) return;
    uc_hook_del(uc_, reinterpret_cast<uc_hook>(it->hook));
    watchpoints_.erase(it);
    update_deadline();
}

void Board::clear_debug_stops() {
    breakpoints_.clear();
    while (!watchpoints_.empty()) {
        const auto& w = watchpoints_.back();
        remove_watchpoint(w.addr, w.len, w.kind);
    }
    update_deadline();
}

// ---- caught faults ----------------------------------------------------------

// With catch_faults on, a fault stops the run at the faulting instruction;
// the next run() takes its exception as the core would have.
bool Board::catch_fault(uint32_t cfsr_bits, uint32_t fault_pc, uint32_t addr, const std::string& what,
                        RunResult& result) {
    if (!catch_faults_) return false;
    caught_fault_ = {true, cfsr_bits, fault_pc, addr, what};
    set_reg(UC_ARM_REG_PC, fault_pc);
    result = {StopReason::FaultCaught, fault_kind(cfsr_bits), fault_pc,
              what + " at PC " + hex(fault_pc) + (addr ? ", address " + hex(addr) : ""), addr};
    return true;
}

void Board::deliver_caught_fault(RunResult& result) {
    CaughtFault f = caught_fault_;
    caught_fault_ = {};
    bool catching = catch_faults_;
    catch_faults_ = false;
    if (f.tail_chain) raise_return_fault(f.what, f.lr, result);
    else raise_fault(f.cfsr_bits, f.pc, f.addr, f.what, result);
    catch_faults_ = catching;
}

// ---- state ------------------------------------------------------------------

size_t BoardState::bytes() const {
    size_t n = sizeof *this + cpu_bytes + sram.size() + timers.size() * sizeof(Board::Timer);
    for (const auto& m : models) n += m.size();
    return n;
}

bool BoardState::share_eflash(const BoardState& other) {
    if (eflash && other.eflash && eflash != other.eflash && *eflash == *other.eflash) eflash = other.eflash;
    return eflash == other.eflash;
}

BoardState Board::save() const {
    BoardState s;
    s.instructions = instructions_;
    uc_context* ctx = nullptr;
    check(uc_context_alloc(uc_, &ctx), "save the CPU context");
    s.cpu.reset(ctx, [](uc_context* c) { uc_context_free(c); });
    check(uc_context_save(uc_, ctx), "save the CPU context");
    s.cpu_bytes = uc_context_size(uc_);
    s.sram.resize(kSramSize);
    read_mem(kSramBase, s.sram.data(), kSramSize);
    s.eflash = std::make_shared<const std::vector<uint8_t>>(eflash_mem_);
    for (const auto& p : peripherals_) s.models.push_back(p->save_state());
    s.stall_cycles = stall_cycles_;
    s.clock_hz = clock_hz_;
    s.seconds_base = seconds_base_;
    s.cycles_base = cycles_base_;
    s.timers = timers_;
    s.timer_seq = timer_seq_;
    s.eflash_busy = eflash_busy_;
    s.eflash_busy_until = eflash_busy_until_;
    s.spin_check = spin_check_;
    s.stack_limits[0] = stack_.msp_limit;
    s.stack_limits[1] = stack_.psp_limit;
    s.last_pc = last_pc_;
    s.last_fault = last_fault_;
    s.caught_fault = caught_fault_;
    s.strex_fails_at = strex_fails_at_;
    s.console_length = console_length();
    s.trace_accesses = trace_.accesses().size();
    s.trace_flags = trace_.flag_count();
    return s;
}

void Board::restore(const BoardState& s) {
    // libunicorn's context holds the M-profile special registers too (MSP,
    // PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL): the board test checks it.
    check(uc_context_restore(uc_, s.cpu.get()), "restore the CPU context");
    write_mem(kSramBase, s.sram.data(), kSramSize);
    // Only the pages that differ: code translated from the others stays valid.
    constexpr uint32_t kChunk = 512;
    for (uint32_t a = 0; a < kEflashSize;) {
        if (std::memcmp(eflash_mem_.data() + a, s.eflash->data() + a, kChunk) == 0) {
            a += kChunk;
            continue;
        }
        uint32_t from = a;
        while (a < kEflashSize && std::memcmp(eflash_mem_.data() + a, s.eflash->data() + a, kChunk) != 0) a += kChunk;
        std::memcpy(eflash_mem_.data() + from, s.eflash->data() + from, a - from);
        eflash_changed(kEflashBase + from, a - from);
    }
    for (size_t i = 0; i < peripherals_.size(); ++i) peripherals_[i]->restore_state(s.models[i]);
    instructions_ = s.instructions;
    stall_cycles_ = s.stall_cycles;
    clock_hz_ = s.clock_hz;
    seconds_base_ = s.seconds_base;
    cycles_base_ = s.cycles_base;
    timers_ = s.timers;
    timer_seq_ = s.timer_seq;
    eflash_busy_ = s.eflash_busy;
    eflash_busy_until_ = s.eflash_busy_until;
    eflash_store_pending_ = false;
    pending_stores_.clear();
    uc_mem_protect(uc_, kEflashBase, kEflashSize, eflash_busy_ ? UC_PROT_EXEC : UC_PROT_READ | UC_PROT_EXEC);
    spin_check_ = s.spin_check;
    stack_.msp_limit = s.stack_limits[0];
    stack_.psp_limit = s.stack_limits[1];
    last_pc_ = s.last_pc;
    last_fault_ = s.last_fault;
    caught_fault_ = s.caught_fault;
    strex_fails_at_ = s.strex_fails_at;
    system_reset_pending_ = false;  // (states are saved at boundaries, where it is handled)
    set_console_length(s.console_length);
    trace_.truncate(s.trace_accesses, s.trace_flags);
    cur_block_ = nullptr;
    cur_it_ = cur_splim_ = sp_recheck_ = false;
    bp_arrival_ = UINT64_MAX;
    watch_pending_ = false;
    stop_requested_.store(false);
    place_time_limit();
    place_power_cut();
    power_off_ = cycles() >= power_cut_cycle_;  // a state before the cut reaches it again
    update_deadline();
}

}  // namespace trelvan::sim
