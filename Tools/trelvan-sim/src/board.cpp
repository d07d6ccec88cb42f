// The board: memory map, bus, hooks, run loop and virtual time. Exception
// entry and return live in exceptions.cpp, semihosting in semihosting.cpp.
#include "board_internal.h"
#include "blocks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "trelvan/sim/elf.h"
#include "trelvan/sim/models.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

using namespace detail;

void Peripheral::flag(const std::string& message) { board_.flag(name_, message); }

// The code the decoder reads: the engine's memory, or the board's own arrays.
struct Board::Code : CodeReader {
    const Board& b;
    explicit Code(const Board& board) : b(board) {}
    uint16_t halfword(uint32_t addr) const override { return b.halfword(addr); }
    const uint8_t* host(uint32_t addr, uint32_t size) const override {
        if (addr >= kSramBase && addr - kSramBase <= kSramSize && size <= kSramSize - (addr - kSramBase))
            return b.sram_mem_.data() + (addr - kSramBase);
        if (addr < kEflashBase + kEflashSize && size <= kEflashBase + kEflashSize - addr)
            return b.eflash_mem_.data() + (addr - kEflashBase);
        return nullptr;
    }
};

// ---------------------------------------------------------------------------
// Hooks: thin trampolines into the board.
struct Board::Hooks {
    struct Page {
        Board* board;
        uint32_t base;
        std::vector<Peripheral*> blocks;
    };

    static Peripheral* block_at(Page& page, uint32_t addr) {
        for (auto* p : page.blocks)
            if (p->contains(addr)) return p;
        return nullptr;
    }

    static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto& page = *static_cast<Page*>(user);
        Board& b = *page.board;
        uint32_t addr = page.base + uint32_t(offset);
        uint32_t value = 0;
        if (b.trapped_.pending) return 0;  // the access faults; the model never sees it
        if (Peripheral* p = block_at(page, addr)) value = p->read(addr - p->base(), size);
        else b.flag("bus", "read of unmodelled address " + hex(addr));
        if (size < 4) value &= (1u << (8 * size)) - 1;
        b.trace_.record({b.instructions_, b.cycles(), b.last_pc_, addr, value, uint8_t(size), false});
        return value;
    }

    static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value64, void* user) {
        auto& page = *static_cast<Page*>(user);
        Board& b = *page.board;
        uint32_t addr = page.base + uint32_t(offset);
        uint32_t value = uint32_t(value64);
        if (b.trapped_.pending) return;  // the access faults; the model never sees it
        b.trace_.record({b.instructions_, b.cycles(), b.last_pc_, addr, value, uint8_t(size), true});
        if (Peripheral* p = block_at(page, addr)) p->write(addr - p->base(), size, value);
        else b.flag("bus", "write of unmodelled address " + hex(addr));
    }

    // Every instruction: exact counts, exact PC, stop requests at boundaries.
    // The common case stays small; everything else is out of line.
    static void code(uc_engine* uc, uint64_t address, uint32_t, void* user) {
        Board& b = *static_cast<Board*>(user);
        if (b.slow_path_ || b.instructions_ >= b.deadline_) [[unlikely]] {
            step(b, uc, uint32_t(address));
            return;
        }
        b.last_pc_ = uint32_t(address);
        ++b.instructions_;
    }

    [[gnu::noinline]] static void step(Board& b, uc_engine* uc, uint32_t pc) {
        // In a block with an IT instruction the engine does not report the
        // instructions whose condition fails: count from the block's layout.
        if (b.cur_it_) {
            uint32_t i = b.cur_block_->index_of(pc);
            b.instructions_ = b.block_start_ + i;
            if (i < b.cur_block_->n && b.cur_block_->it_state(i, b.cur_it_entry_)) {
                // Inside an IT block the engine cannot stop cleanly (it runs
                // on, or stops without the IT state): a stop waits for the
                // first instruction after it. Deadlines known in advance end
                // the run there instead (split_until_).
                if (b.eflash_store_pending_) b.restore_eflash_after_store();
                if (b.recording_ && pc >= b.record_lo_ && pc < b.record_hi_) b.executed_.push_back(pc);
                if ((b.div0_trap_ || b.watch_unmask_) && !b.watch_instruction(pc)) return;
                if (b.cur_splim_) note_stack_limit(b, pc);
                if (b.observer_) b.observer_->condition_passed(pc);
                b.last_pc_ = pc;
                ++b.instructions_;
                return;
            }
        }
        if (b.instructions_ >= b.deadline_ && !b.watch_pending_) {  // a watched access stops first
            b.event_ = Event::Deadline;
            uc_emu_stop(uc);
            return;  // the instruction runs (and is counted) when the run resumes
        }
        if (b.slow_path_ && !slow(b, uc, pc)) return;
        if (b.cur_it_ && b.observer_) b.observer_->condition_passed(pc);
        b.last_pc_ = pc;
        ++b.instructions_;
    }

    // Every translated block the exact engine enters.
    static void block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
        Board& b = *static_cast<Board*>(user);
        // The block before ran to its end, skipped instructions at its end included.
        if (b.cur_it_) b.instructions_ = b.block_start_ + b.cur_block_->n;
        bool changed = false;
        Block& blk = b.blocks_->get(*b.code_, uint32_t(address), size, changed);
        if (changed) {
            // Code in SRAM that the fast engine rewrote: this engine's
            // translation is stale. Stop before it; the run goes on from here.
            b.event_ = Event::CodeChanged;
            b.changed_code_ = {blk.addr, blk.size};
            b.cur_it_ = false;
            uc_emu_stop(uc);
            return;
        }
        uint8_t entry = blk.lead_it ? it_of_xpsr(b.reg(UC_ARM_REG_XPSR)) : 0;
        if (blk.it && !b.split_until_) {
            // A deadline at an instruction inside an IT block: run up to it
            // (the engine stops there with the IT state), from the block's start.
            uint64_t k = b.deadline_ > b.instructions_ ? b.deadline_ - b.instructions_ : 0;
            if (k < blk.n && blk.it_state(uint32_t(k), entry)) {
                b.event_ = Event::SplitIt;
                b.fast_entry_ = &blk;
                b.split_until_ = k ? blk.addr + blk.offsets[k] : 0;
                b.split_from_ = blk.addr;
                b.cur_it_ = false;
                uc_emu_stop(uc);
                return;
            }
        }
        // A block that would take SP past its limit runs here, where the core checks it.
        bool stack_ok = !(blk.sp | b.sp_recheck_) || b.stack_check(uc, blk, b.exact_psp_);
        // (Not in Arm state: the block is one instruction that faults.)
        if (!b.split_until_ && stack_ok && may_run_fast(b, blk, b.fast_grant_ | fp_grant(b, blk)) &&
            blk.fast_misses < kFastMisses && (b.reg(UC_ARM_REG_XPSR) & kXpsrThumb)) {
            b.event_ = Event::ToFast;  // before the block: none of it has run
            b.fast_entry_ = &blk;
            b.cur_it_ = false;
            uc_emu_stop(uc);
            return;
        }
        b.cur_block_ = &blk;
        b.cur_it_entry_ = entry;
        b.block_start_ = b.instructions_;
        if (blk.it != b.cur_it_) {
            b.cur_it_ = blk.it;
            b.refresh_slow_path();
        }
        if (bool(blk.sp & kSpLimitWrite) != b.cur_splim_) {
            b.cur_splim_ = !b.cur_splim_;
            b.refresh_slow_path();
        }
        // CPACR forbids FP instructions (for some code): the code hook looks at this block's.
        if ((blk.fp && b.fp_denied_) != b.cur_fp_check_) {
            b.cur_fp_check_ = !b.cur_fp_check_;
            b.refresh_slow_path();
        }
        if (b.observer_) {
            // (cur_block_ does not survive a write to code, as an eflash program does.)
            b.exact_last_ = &blk;
            b.exact_last_start_ = b.instructions_;
            observe(b, blk);
        }
    }

    // FP blocks run fast once the FP context is active (the first FP
    // instruction would create it).
    static uint8_t fp_grant(const Board& b, const Block& blk) {
        return (blk.needs & kFastFp) && !b.fp_denied_ && (b.reg(UC_ARM_REG_CONTROL) & kControlFpca) ? kFastFp : 0;
    }

    static bool may_run_fast(const Board& b, const Block& blk, uint8_t grant) {
        return !(blk.needs & ~grant) && b.instructions_ + blk.n <= b.deadline_;
    }

    // The rarer checks; false when the core must stop before this instruction.
    static bool slow(Board& b, uc_engine* uc, uint32_t pc) {
        if (b.eflash_store_pending_) {
            b.restore_eflash_after_store();
            // The controller may want the core stopped right at its trigger (a power cut, a pause).
            if (b.instructions_ >= b.deadline_) {
                b.event_ = Event::Deadline;
                uc_emu_stop(uc);
                return false;
            }
        }
        // Not where this run() started: a run from the stop address goes on.
        if (pc == b.stop_addr_ && (b.instructions_ != b.run_start_instructions_ || pc != b.run_start_pc_)) {
            b.event_ = Event::StopAddr;
            uc_emu_stop(uc);
            return false;
        }
        if (b.debug_stop(pc)) {
            b.event_ = b.watch_pending_ ? Event::Watch : Event::Breakpoint;
            b.watch_pending_ = false;
            uc_emu_stop(uc);
            return false;
        }
        if (b.eflash_busy_) {
            if (b.cycles() >= b.eflash_busy_until_) {
                b.end_eflash_busy();
            } else if (pc < kEflashBase + kEflashSize) {
                // Fetch from the busy array: the core waits for the operation.
                b.event_ = Event::FetchStall;
                uc_emu_stop(uc);
                return false;
            }
        }
        if (b.spin_check_ && b.halfword(pc) == 0xE7FE) {  // "b ." in a handler: stuck for good
            b.event_ = Event::HandlerSpin;
            uc_emu_stop(uc);
            return false;
        }
        if ((b.div0_trap_ || b.watch_unmask_ || b.cur_fp_check_ || b.strex_fails_at_ != kNoStrex) &&
            !b.watch_instruction(pc))
            return false;
        if (b.cur_splim_) note_stack_limit(b, pc);
        if (b.recording_ && pc >= b.record_lo_ && pc < b.record_hi_) b.executed_.push_back(pc);
        return true;
    }

    // Every block the fast engine enters: counted whole, or the engine stops
    // before it and the exact engine goes on.
    static void fast_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
        Board& b = *static_cast<Board*>(user);
        // (A block that may run fast lies in eflash: its code is as decoded.)
        Block* blk = b.blocks_->recent(uint32_t(address), size);
        if (blk && may_run_fast(b, *blk, b.fast_run_grant_)) [[likely]] {
            if ((blk->sp | b.sp_recheck_) && !fast_stack_check(b, uc, *blk)) [[unlikely]] return;
            if (b.observer_) observe(b, *blk);
            b.fast_block_ = blk;
            b.instructions_ += blk->n;
            return;
        }
        fast_block_lookup(b, uc, uint32_t(address), size);
    }

    [[gnu::noinline]] static void fast_block_lookup(Board& b, uc_engine* uc, uint32_t address, uint32_t size) {
        bool changed = false;
        Block& blk = b.blocks_->get(*b.code_, address, size, changed);
        if (may_run_fast(b, blk, b.fast_run_grant_)) {
            if ((blk.sp | b.sp_recheck_) && !fast_stack_check(b, uc, blk)) return;
            if (b.observer_) observe(b, blk);
            b.fast_block_ = &blk;
            b.instructions_ += blk.n;
            return;
        }
        b.fast_stop_at_ = blk.addr;
        uc_emu_stop(uc);
    }

    // The stack check before a fast block; false when the block would take
    // SP past its limit: the engine stops before it, and the exact engine
    // runs it (and faults).
    [[gnu::noinline]] static bool fast_stack_check(Board& b, uc_engine* uc, Block& blk) {
        if (b.stack_check(uc, blk, b.fast_psp_)) return true;
        b.fast_stop_at_ = blk.addr;
        uc_emu_stop(uc);
        return false;
    }

    // A block entered with an observer: counted here, the observer called
    // only where its call tree needs it.
    static void observe(Board& b, Block& blk) {
        ExecutionObserver& o = *b.observer_;
        if (!blk.counts) [[unlikely]] blk.counts = o.attach(blk);
        BlockCounts& c = *blk.counts;
        ExecutionObserver::Gate& g = o.gate;
        ++c.runs;
        const BlockCounts* call = nullptr;
        if (BlockCounts* p = g.pending) {
            g.pending = nullptr;
            if (p->end == BlockCounts::kConditional) {
                if (blk.addr == p->target) ++p->taken;
                else if (blk.addr == p->next) ++p->not_taken;
            } else if (blk.addr != p->next) {  // (a call whose IT condition failed falls through)
                call = p;
            }
        }
        if (call || blk.addr == g.ret || c.func != g.func) [[unlikely]] o.enter(blk, c, call);
        if (c.end != BlockCounts::kOther) g.pending = &c;
    }

    // The instruction at pc may be an MSR to MSPLIM or PSPLIM: the board
    // keeps the limit the core will check (ignored when unprivileged).
    static void note_stack_limit(Board& b, uint32_t pc) {
        uint16_t h1 = b.halfword(pc), h2 = b.halfword(pc + 2);
        uint32_t sysm = h2 & 0xFFu, rn = h1 & 0xFu;
        if ((h1 & 0xFFF0) != 0xF380 || (h2 & 0xF300) != 0x8000 || (sysm != 10 && sysm != 11) || rn > 12) return;
        if (b.current_exception() == 0 && (b.reg(UC_ARM_REG_CONTROL) & 1)) return;
        uint32_t limit = b.reg(kCoreRegs[rn]) & ~7u;
        (sysm == 10 ? b.stack_.msp_limit : b.stack_.psp_limit) = limit;
    }

    // An instruction the decoder let through raised an exception: the exact
    // engine runs it again.
    static void fast_intr(uc_engine* uc, uint32_t intno, void* user) {
        static_cast<Board*>(user)->fast_trap_ = true;
        static_cast<Board*>(user)->fast_intno_ = intno;
        uc_emu_stop(uc);
    }

    // A data access outside eflash and SRAM, or a store into eflash: the fast
    // engine stops at it, having run the instructions before it.
    static bool fast_data_stop(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
        Board& b = *static_cast<Board*>(user);
        if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) {
            b.fast_data_stop_ = true;
            b.fast_data_addr_ = uint32_t(address);
            b.fast_data_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        }
        return false;
    }

    static void intr(uc_engine* uc, uint32_t intno, void* user) {
        Board& b = *static_cast<Board*>(user);
        b.event_ = Event::Intr;
        b.intno_ = intno;
        uc_emu_stop(uc);
    }

    // Stores to eflash go to the controller model; the array itself is
    // read-only to the core. The engine carries on and writes the array (a
    // handled protection fault lets the access through); the board puts the
    // old bytes back before the next instruction and then gives the store to
    // the controller, without ever changing the array's protection.
    static bool write_prot(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
        Board& b = *static_cast<Board*>(user);
        uint32_t addr = uint32_t(address);
        if (addr >= kEflashBase + kEflashSize || uint32_t(size) > kEflashBase + kEflashSize - addr ||
            b.trapped_.pending)
            return false;
        b.trace_.record({b.instructions_, b.cycles(), b.last_pc_, addr, uint32_t(value), uint8_t(size), true});
        HeldStore s{addr, unsigned(size), uint32_t(value), 0};
        std::memcpy(&s.old, b.eflash_mem_.data() + (addr - kEflashBase), s.size);
        b.pending_stores_.push_back(s);
        b.eflash_store_pending_ = true;
        b.slow_path_ = true;
        return true;
    }

    // Any access to an unmapped address: remember where, the core faults.
    static bool unmapped(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
        static_cast<Board*>(user)->fault_addr_ = uint32_t(address);
        return false;
    }

    // A data read of eflash while it is busy: wait for the operation to end,
    // or, in strict mode, a bus error.
    static bool read_prot(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
        Board& b = *static_cast<Board*>(user);
        uint32_t addr = uint32_t(address);
        if (!b.eflash_busy_ || addr >= kEflashBase + kEflashSize) return false;
        if (b.config_.strict_eflash) {
            b.fault_addr_ = addr;
            b.strict_eflash_fault_ = true;
            return false;
        }
        b.advance_to(b.eflash_busy_until_);
        b.end_eflash_busy();
        return true;
    }
};

// ---------------------------------------------------------------------------

Board::Board(BoardConfig config)
    : config_(config), blocks_(std::make_unique<BlockCache>(kEflashBase + kEflashSize)),
      code_(std::make_unique<Code>(*this)) {
    check(uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "cannot start the CPU core");
    map_memory();
    auto nvic = std::make_unique<Nvic>(*this);
    nvic_ = nvic.get();
    add(std::move(nvic));
    add(std::make_unique<SysTickTimer>(*this));
    add(std::make_unique<Dwt>(*this));
    add(std::make_unique<Itm>(*this));
    auto scb = std::make_unique<Scb>(*this);
    scb_ = scb.get();
    add(std::move(scb));
    install_models(*this);
    map_peripherals();

    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::code), this, 1, 0), "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::intr), this, 1, 0), "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Hooks::write_prot), this, kEflashBase,
                      kEflashBase + kEflashSize - 1),
          "eflash store hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&Hooks::unmapped), this, 1, 0),
          "unmapped access hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ_PROT, reinterpret_cast<void*>(&Hooks::read_prot), this, kEflashBase,
                      kEflashBase + kEflashSize - 1),
          "eflash read hook");

    const char* env = std::getenv("TRELVAN_SIM_PER_INSTRUCTION");
    per_instruction_ = config_.per_instruction || (env && std::strcmp(env, "1") == 0);
    if (!per_instruction_) {
        check(uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &fast_), "cannot start the CPU core");
        check(uc_mem_map_ptr(fast_, kEflashBase, kEflashSize, UC_PROT_READ | UC_PROT_EXEC, eflash_mem_.data()),
              "map eflash");
        check(uc_mem_map_ptr(fast_, kSramBase, kSramSize, UC_PROT_ALL, sram_mem_.data()), "map SRAM");
        check(uc_hook_add(fast_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::fast_block), this, 1, 0),
              "block hook");
        check(uc_hook_add(fast_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::fast_intr), this, 1, 0),
              "interrupt hook");
        check(uc_hook_add(fast_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                          reinterpret_cast<void*>(&Hooks::fast_data_stop), this, 1, 0),
              "data access hook");
    }
    reset();
}

Board::~Board() {
    for (void* p : hooks_) delete static_cast<Hooks::Page*>(p);
    if (fast_) uc_close(fast_);
    if (uc_) uc_close(uc_);
}

void Board::map_memory() {
    // Eflash is host memory of the board's own, so that the controller model
    // and the image file can read and change it directly.
    eflash_mem_.assign(kEflashSize, 0xFF);
    check(uc_mem_map_ptr(uc_, kEflashBase, kEflashSize, UC_PROT_READ | UC_PROT_EXEC, eflash_mem_.data()), "map eflash");
    sram_mem_.assign(kSramSize, 0);
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_mem_.data()), "map SRAM");
}

void Board::add(std::unique_ptr<Peripheral> p) { peripherals_.push_back(std::move(p)); }

void Board::map_peripherals() {
    std::vector<Hooks::Page*> pages;
    for (auto& p : peripherals_) {
        for (uint32_t a = p->base() & ~(kPage - 1); a < p->base() + p->size(); a += kPage) {
            auto it = std::find_if(pages.begin(), pages.end(), [&](auto* pg) { return pg->base == a; });
            Hooks::Page* page = it == pages.end() ? pages.emplace_back(new Hooks::Page{this, a, {}}) : *it;
            page->blocks.push_back(p.get());
        }
    }
    for (auto* page : pages) {
        hooks_.push_back(page);
        check(uc_mmio_map(uc_, page->base, kPage, &Hooks::mmio_read, page, &Hooks::mmio_write, page), "map peripherals");
    }
}

Peripheral* Board::find(const std::string& name) {
    for (auto& p : peripherals_)
        if (p->name() == name) return p.get();
    return nullptr;
}

void Board::flag(const std::string& block, const std::string& message) {
    trace_.flag({cycles(), last_pc_, block, message});
}

// ---- memory ---------------------------------------------------------------

void Board::load(const ElfImage& image) {
    for (const auto& seg : image.segments()) {
        uint64_t end = uint64_t(seg.addr) + seg.data.size();
        bool in_flash = seg.addr < kEflashBase + kEflashSize && end <= kEflashBase + kEflashSize;
        bool in_sram = seg.addr >= kSramBase && end <= kSramBase + kSramSize;
        if (!in_flash && !in_sram)
            throw SimError(image.path() + ": segment at " + hex(seg.addr) + " lies outside eflash and SRAM");
        write_mem(seg.addr, seg.data.data(), seg.data.size());
    }
    image_functions_.clear();
    for (const auto& [name, sym] : image.symbols())
        if (sym.function) image_functions_.emplace_back(sym.value & ~1u, name);
}

// "EXTI15_10_IRQHandler (IRQ 44) not defined: Default_Handler" when the
// vector reaches a function that the device's handler for exc is only an
// alias of (a weak default), else "" (its own handler, or no symbols).
std::string Board::undefined_handler(int exc) {
    std::string expected = detail::handler_symbol(exc);
    if (expected.empty() || image_functions_.empty()) return "";
    uint32_t vector = read32(scb_->vtor() + 4 * uint32_t(exc)) & ~1u;
    std::vector<std::string> names;
    for (const auto& [addr, name] : image_functions_)
        if (addr == vector) names.push_back(name);
    if (std::find(names.begin(), names.end(), expected) == names.end()) return "";
    // The function itself: the one name there that is no device handler's.
    std::string target;
    for (const auto& name : names)
        if (!detail::is_handler_symbol(name)) target = name;
    if (target.empty()) return "";
    return expected + " (" + detail::exception_name(exc) + ") not defined: " + target;
}

void Board::read_mem(uint32_t addr, void* dst, size_t len) const {
    if (uc_mem_read(uc_, addr, dst, len) != UC_ERR_OK) throw SimError("read of unmapped memory at " + hex(addr));
}

void Board::write_mem(uint32_t addr, const void* src, size_t len) {
    if (uc_mem_write(uc_, addr, src, len) != UC_ERR_OK) throw SimError("write of unmapped memory at " + hex(addr));
    code_changed(addr, len);
}

void Board::code_changed(uint32_t addr, size_t len) {
    uc_ctl_remove_cache(uc_, addr, addr + uint64_t(len));
    // Blocks elsewhere keep a copy of their bytes and notice a change themselves.
    if (addr >= kEflashBase + kEflashSize) return;
    if (fast_) uc_ctl_remove_cache(fast_, addr, addr + uint64_t(len));
    blocks_->invalidate(addr, len);
    cur_block_ = nullptr;
    cur_it_ = false;
    refresh_slow_path();
}

uint32_t Board::read32(uint32_t addr) const {
    uint32_t v = 0;
    read_mem(addr, &v, 4);
    return v;
}

void Board::write32(uint32_t addr, uint32_t value) { write_mem(addr, &value, 4); }

uint16_t Board::halfword(uint32_t addr) const {
    uint16_t v = 0;
    if (const uint8_t* p = code_->host(addr, 2)) std::memcpy(&v, p, 2);
    else uc_mem_read(uc_, addr, &v, 2);
    return v;
}

std::span<uint8_t> Board::eflash() { return eflash_mem_; }

void Board::eflash_changed(uint32_t addr, uint32_t len) { code_changed(addr, len); }

// ---- eflash ---------------------------------------------------------------

void Board::set_eflash_busy_until(uint64_t cycle) {
    eflash_busy_until_ = cycle;
    slow_path_ = true;
    if (eflash_busy_) return;
    eflash_busy_ = true;
    // Fetches are caught by the code hook; data reads by the protection.
    uc_mem_protect(uc_, kEflashBase, kEflashSize, UC_PROT_EXEC);
}

void Board::end_eflash_busy() {
    eflash_busy_ = false;
    uc_mem_protect(uc_, kEflashBase, kEflashSize, UC_PROT_READ | UC_PROT_EXEC);
}

// Undo the raw stores let through by write_prot (the last first), then give
// them to the controller in order.
void Board::restore_eflash_after_store() {
    eflash_store_pending_ = false;
    for (auto it = pending_stores_.rbegin(); it != pending_stores_.rend(); ++it)
        std::memcpy(eflash_mem_.data() + (it->addr - kEflashBase), &it->old, it->size);
    delivering_.swap(pending_stores_);
    pending_stores_.clear();
    for (const HeldStore& st : delivering_) {
        if (eflash_store_) eflash_store_(st.addr, st.size, st.value);
        else flag("eflash", "store to eflash at " + hex(st.addr) + " without a controller: ignored");
    }
    delivering_.clear();
}

// ---- core -------------------------------------------------------------------

// Special registers through HandlerModeAccess (exceptions.cpp): libunicorn
// would read them as 0, and ignore writes, while the thread is unprivileged.
uint32_t Board::reg(int uc_reg) const {
    uint32_t v = 0;
    if (privileged_read(uc_reg)) {
        HandlerModeAccess access(uc_);
        uc_reg_read(uc_, uc_reg, &v);
    } else {
        uc_reg_read(uc_, uc_reg, &v);
    }
    return v;
}

void Board::set_reg(int uc_reg, uint32_t value) {
    // libunicorn takes the Thumb state from bit 0 of a PC written: keep it.
    if (uc_reg == UC_ARM_REG_PC) {
        value = (value & ~1u) | ((reg(UC_ARM_REG_XPSR) & kXpsrThumb) ? 1 : 0);
        strex_fails_at_ = kNoStrex;  // the code it was found in is left
    }
    // IPSR is thread mode or an exception the NVIC holds active: any other
    // number (from a debugger or a serve client) is refused here, before the
    // exception return indexes the NVIC's state with it.
    if (uc_reg == UC_ARM_REG_XPSR || uc_reg == UC_ARM_REG_IPSR) {
        int ipsr = int(value & 0x1FF);
        if (ipsr != 0 && !(Nvic::valid(ipsr) && nvic_->active(ipsr)))
            throw SimError("xPSR with IPSR " + std::to_string(ipsr) + ": not thread mode (0) nor an active exception");
    }
    if (privileged_read(uc_reg) || uc_reg == UC_ARM_REG_CONTROL) {
        HandlerModeAccess access(uc_);
        uc_reg_write(uc_, uc_reg, &value);
    } else {
        uc_reg_write(uc_, uc_reg, &value);
        // libunicorn's XPSR write leaves APSR.GE as it was.
        if (uc_reg == UC_ARM_REG_XPSR) uc_reg_write(uc_, UC_ARM_REG_XPSR_G, &value);
    }
}

uint32_t Board::pc() const { return reg(UC_ARM_REG_PC); }

int Board::current_exception() const { return int(reg(UC_ARM_REG_IPSR) & 0x1FF); }

void Board::reset() {
    for (auto& p : peripherals_) p->reset();
    timers_.clear();
    if (eflash_busy_) end_eflash_busy();
    set_core_clock_hz(kResetClockHz);
    // The core's reset: thread mode, privileged, on MSP, every mask clear,
    // and no fault left to deliver.
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    set_reg(UC_ARM_REG_CONTROL, 0);
    caught_fault_ = {};
    last_fault_.clear();
    system_reset_pending_ = false;
    set_reg(UC_ARM_REG_MSP, read32(0));
    set_reg(UC_ARM_REG_SP, read32(0));
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    set_reg(UC_ARM_REG_PC, read32(4) & ~1u);
    spin_check_ = false;
    watch_unmask_ = false;
    trapped_.pending = false;
    stack_ = {};
    sp_recheck_ = false;
    note_stack(read32(0), false);
    update_deadline();
}

// ---- time -------------------------------------------------------------------

double Board::seconds() const { return seconds_at(cycles()); }

double Board::seconds_at(uint64_t cycle) const { return seconds_base_ + double(cycle - cycles_base_) / clock_hz_; }

void Board::set_core_clock_hz(uint32_t hz) {
    seconds_base_ = seconds();
    cycles_base_ = cycles();
    clock_hz_ = hz;
    for (auto& t : timers_)
        if (t.at_seconds >= 0) t.at = cycle_at_seconds(t.at_seconds);
    place_time_limit();
    place_power_cut();
    update_deadline();
}

void Board::set_time_limit(double seconds) {
    time_limit_s_ = seconds;
    place_time_limit();
    update_deadline();
}

// The first cycle whose time is at or past the limit, from the current clock.
void Board::place_time_limit() { time_limit_cycle_ = time_limit_s_ > 0 ? first_cycle_at_or_past(time_limit_s_) : UINT64_MAX; }

uint64_t Board::first_cycle_at_or_past(double s) const {
    double ahead = (s - seconds()) * clock_hz_;
    if (ahead >= 0x1p63) return UINT64_MAX;  // beyond any run
    uint64_t c = cycles() + (ahead > 0 ? uint64_t(std::ceil(ahead)) : 0);
    while (seconds_at(c) < s) ++c;  // rounding: at or past, as seconds() reads it
    return c;
}

// ---- power ------------------------------------------------------------------

void Board::cut_power_at(uint64_t cycle) {
    power_cut_s_ = -1;
    power_cut_cycle_ = cycle;
    update_deadline();
}

void Board::cut_power_at_seconds(double s) {
    power_cut_s_ = s;
    place_power_cut();
    update_deadline();
}

void Board::place_power_cut() {
    if (power_cut_s_ >= 0 && !power_off_) power_cut_cycle_ = first_cycle_at_or_past(power_cut_s_);
}

RunResult Board::cut_power() {
    if (!power_off_) {
        power_off_ = true;
        for (auto& fn : power_cut_listeners_) fn();
    }
    return {StopReason::PowerCut, 0, pc(),
            "power cut at cycle " + std::to_string(power_cut_cycle_) + " (" + std::to_string(seconds_at(power_cut_cycle_)) + " s)"};
}

void Board::power_on() {
    power_cut_s_ = -1;
    power_cut_cycle_ = UINT64_MAX;
    power_off_ = false;
    eflash_store_pending_ = false;
    pending_stores_.clear();
    caught_fault_ = {};
    last_fault_.clear();
    std::vector<uint8_t> zero(kSramSize, 0);
    write_mem(kSramBase, zero.data(), zero.size());
    instructions_ = stall_cycles_ = cycles_base_ = 0;
    seconds_base_ = 0;
    instruction_limit_ = UINT64_MAX;
    reset();
    place_time_limit();
    update_deadline();
}

void Board::set_instruction_budget(uint64_t n) {
    instruction_limit_ = n > UINT64_MAX - instructions_ ? UINT64_MAX : instructions_ + n;
    update_deadline();
}

uint64_t Board::cycle_at_seconds(double s) const {
    double ahead = std::max(0.0, s - seconds());
    return cycles() + uint64_t(ahead * clock_hz_ + 0.5);
}

uint64_t Board::schedule_seconds(double at, std::function<void()> fire) {
    timers_.push_back({cycle_at_seconds(at), timer_seq_++, std::move(fire), at});
    update_deadline();
    return timers_.back().seq;
}

void Board::cancel(uint64_t id) {
    std::erase_if(timers_, [id](const Timer& t) { return t.seq == id; });
    update_deadline();
}


uint64_t Board::next_event_cycle() const {
    uint64_t next = UINT64_MAX;
    for (const auto& t : timers_) next = std::min(next, t.at);
    return next;
}

uint64_t Board::cycles_for_us(double us) const { return uint64_t(us * 1e-6 * clock_hz_ + 0.5); }

uint64_t Board::schedule(uint64_t at, std::function<void()> fire) {
    timers_.push_back({at, timer_seq_++, std::move(fire)});
    update_deadline();
    return timers_.back().seq;
}

void Board::advance_to(uint64_t cycle) {
    uint64_t now = cycles();
    cycle = std::min(cycle, std::max(now, power_cut_cycle_));  // the core stops at a power cut, stalled or not
    if (cycle <= now) return;
    uint64_t delta = cycle - now;
    stall_cycles_ += delta;
    // The deadline counts instructions: the stall brings it nearer.
    deadline_ = deadline_ > instructions_ + delta ? deadline_ - delta : instructions_;
}

void Board::update_deadline() {
    uint64_t now = cycles();
    uint64_t d = std::min({heartbeat_at_, time_limit_cycle_, power_cut_cycle_, next_event_cycle()});
    if (eflash_busy_) d = std::min(d, eflash_busy_until_);
    // In instructions from here on: the code hook compares the count alone.
    uint64_t limit = instructions_ + (d > now ? d - now : 0);
    deadline_ = std::min(limit, instruction_limit_);
    refresh_slow_path();
}

void Board::refresh_slow_path() {
    slow_path_ = eflash_store_pending_ || stop_addr_ != UINT32_MAX || eflash_busy_ || spin_check_ || recording_ ||
                 cur_it_ || cur_splim_ || cur_fp_check_ || div0_trap_ || watch_unmask_ || strex_fails_at_ != kNoStrex ||
                 !breakpoints_.empty() || !watchpoints_.empty();
    // The fast engine's blocks hold no division and no unmasking instruction,
    // and make no access outside eflash and SRAM: only these keep it off.
    bool fast = fast_ && !exact_wanted_ && !eflash_store_pending_ && stop_addr_ == UINT32_MAX && !eflash_busy_ &&
                !recording_ && breakpoints_.empty() && watchpoints_.empty() && strex_fails_at_ == kNoStrex;
    // Data accesses fault when unaligned.
    // An observer that counts IT conditions needs the exact engine's report of them.
    bool it_fast = !(observer_ && observer_->wants_conditions);
    fast_grant_ = fast ? uint8_t(kFastPlain | (unaligned_hook_ ? 0 : kFastData) | (it_fast ? kFastIt : 0)) : 0;
}

void Board::fire_timers() {
    for (;;) {
        auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
            return a.at != b.at ? a.at < b.at : a.seq < b.seq;
        });
        if (due == timers_.end() || due->at > cycles()) break;
        auto fire = std::move(due->fire);
        timers_.erase(due);
        fire();
    }
    if (eflash_busy_ && cycles() >= eflash_busy_until_) end_eflash_busy();
}

void Board::console_put(char c) {
    console_.push_back(c);
    // Firmware may print without end: keep the newest text only. Positions
    // (scan, run start, shown) count every character ever printed.
    if (console_.size() > 2 * kConsoleKept) {
        size_t drop = console_.size() - kConsoleKept;
        console_.erase(0, drop);
        console_dropped_ += drop;
    }
    // The text may be complete: the loop looks at the next boundary.
    if ((!stop_text_.empty() && c == stop_text_.back()) || stop_regex_) deadline_ = 0;
    if (console_length() <= console_shown_) return;  // shown before a restore()
    console_shown_ = console_length();
    if (console_sink) console_sink(c);
}

void Board::set_console_length(uint64_t length) {
    if (length >= console_dropped_) {
        console_.resize(std::min<uint64_t>(console_.size(), length - console_dropped_));
    } else {
        console_.clear();
        console_dropped_ = length;
    }
    console_scan_ = console_run_start_ = console_length();
}

bool Board::check_console_stop() {
    if (stop_regex_ && console_length() != regex_scanned_) {
        // A match ends in the text new since the last search. It is looked
        // for from the start of the kRegexLines lines before the new text, at
        // most kRegexWindow characters back, so that a firmware printing
        // without end does not make each search longer; new text longer than
        // that is searched in steps of kRegexWindow, so that no search is
        // longer than twice that (the library's matcher recurses per
        // character matched).
        constexpr size_t kRegexWindow = 2048;
        constexpr int kRegexLines = 8;
        uint64_t scanned = regex_scanned_ == UINT64_MAX ? regex_from_ : std::max(regex_from_, regex_scanned_);
        uint64_t first = std::max(regex_from_, console_dropped_);
        size_t new_at = size_t(std::max(scanned, first) - console_dropped_);
        regex_scanned_ = console_length();
        for (size_t step = new_at; step < console_.size() || step == new_at; step += kRegexWindow) {
            size_t local = std::max(size_t(first - console_dropped_), step > kRegexWindow ? step - kRegexWindow : 0);
            int lines = 0;
            for (size_t i = step; i > local; --i)
                if (console_[i - 1] == '\n' && ++lines == kRegexLines) {
                    local = i;
                    break;
                }
            size_t end = std::min(console_.size(), step + kRegexWindow);
            std::smatch m;
            auto flags = local + console_dropped_ > regex_from_ ? std::regex_constants::match_prev_avail
                                                                : std::regex_constants::match_default;
            if (end < console_.size()) flags |= std::regex_constants::match_not_eol;
            if (std::regex_search(console_.cbegin() + ptrdiff_t(local), console_.cbegin() + ptrdiff_t(end), m,
                                  *stop_regex_, flags)) {
                console_match_.assign(m.begin(), m.end());
                console_match_end_ = console_dropped_ + uint64_t(m[0].second - console_.cbegin());
                stop_regex_.reset();
                return true;
            }
            if (end == console_.size()) break;
        }
    }
    if (stop_text_.empty()) return false;
    // Only text printed during this run counts; a match may straddle the last scan.
    uint64_t overlap = stop_text_.size() - 1;
    uint64_t from = std::max(console_run_start_, console_scan_ > overlap ? console_scan_ - overlap : 0);
    size_t local = from > console_dropped_ ? size_t(from - console_dropped_) : 0;
    bool found = console_.find(stop_text_, local) != std::string::npos;
    console_scan_ = console_length();
    return found;
}

void Board::set_observer(ExecutionObserver* observer) {
    observer_ = observer;
    // Counts belong to one observer: a new one starts from none.
    blocks_->for_each([](Block& b) { b.counts = nullptr; });
    refresh_slow_path();
}

bool Board::on_psp() const { return current_exception() == 0 && (reg(UC_ARM_REG_CONTROL) & kControlSpsel); }

void Board::note_stack(uint32_t sp, bool psp) {
    uint32_t& low = psp ? stack_.psp_low : stack_.msp_low;
    low = std::min(low, sp);
}

void Board::reset_stack_low_water() {
    stack_.msp_low = stack_.psp_low = UINT32_MAX;
    note_stack(reg(UC_ARM_REG_SP), on_psp());
}

// Before block b on `engine`, whose SP is the process stack when psp: the
// lowest SP the block reaches; false when that is past the stack's limit.
bool Board::stack_check(uc_struct* engine, const Block& b, bool psp) {
    uint32_t sp = 0;
    uc_reg_read(engine, UC_ARM_REG_SP, &sp);
    note_stack(sp, psp);  // where the block before left it
    sp_recheck_ = b.sp & kSpDynamic;
    if (!(b.sp & kSpDown)) return true;
    uint32_t limit = psp ? stack_.psp_limit : stack_.msp_limit;
    uint32_t low = sp >= b.sp_descent ? sp - b.sp_descent : 0;
    if (limit && low < limit) return false;
    note_stack(low, psp);
    return true;
}

void Board::record_instructions(uint32_t lo, uint32_t hi) {
    executed_.clear();
    record_lo_ = lo;
    record_hi_ = hi;
    recording_ = true;
    slow_path_ = true;
}

void Board::stop_recording() { recording_ = false; }

// ---- run loop ---------------------------------------------------------------

RunResult Board::run() {
    using Clock = std::chrono::steady_clock;
    RunResult result;
    console_scan_ = console_run_start_ = console_length();
    bool host_guard = host_time_limit_s_ > 0;
    auto host_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(host_guard ? std::min(host_time_limit_s_, 1e9) : 0));
    if (caught_fault_.pending) deliver_caught_fault(result);
    run_start_instructions_ = instructions_;
    run_start_pc_ = pc();
    go_fast_ = false;
    while (result.reason == StopReason::None) {
        if (stop_requested_.exchange(false)) {
            result = {StopReason::StopRequested, 0, pc(), "stop requested at PC " + hex(pc())};
            break;
        }
        if (cycles() >= power_cut_cycle_) {
            result = cut_power();
            break;
        }
        fire_timers();
        if (stop_requested_.exchange(false)) {  // stop_soon() from a timer
            result = {StopReason::StopRequested, 0, pc(), "stop requested at PC " + hex(pc())};
            break;
        }
        // Text printed by an event (not by the core) is looked at here.
        if (console_length() != console_scan_ && check_console_stop()) {
            result = {StopReason::ConsoleText, 0, pc(), "console printed the stop text"};
            break;
        }
        if (cycles() >= time_limit_cycle_) {
            result = {StopReason::TimeLimit, 3, pc(), "virtual-time limit reached at PC " + hex(pc())};
            break;
        }
        if (host_guard && Clock::now() >= host_deadline) {
            result = {StopReason::HostTimeLimit, 4, pc(), "host-time limit reached at PC " + hex(pc())};
            break;
        }
        bool fast = go_fast_;  // the exact engine stopped before a fast block
        go_fast_ = false;
        if (system_reset_pending_) {
            system_reset_pending_ = false;
            std::vector<Timer> outside;
            for (auto& t : timers_)
                if (t.at_seconds >= 0) outside.push_back(t);
            reset();
            timers_ = std::move(outside);
            update_deadline();
        }
        sync_traps();
        take_pending_exception(result);
        if (result.reason != StopReason::None) break;
        // After the exception entry: a stop at instruction count N is the state
        // in which instruction N + 1 runs, whichever way the run got there.
        if (instructions_ >= instruction_limit_) {
            result = {StopReason::InstructionLimit, 1, pc(), "instruction budget used up at PC " + hex(pc())};
            break;
        }
        // Placed here only, so that nothing the firmware does pushes it away.
        heartbeat_at_ = cycles() + kHeartbeatCycles;
        bool psp = on_psp();
        note_stack(reg(UC_ARM_REG_SP), psp);
        update_deadline();
        if (fast && pc() == fast_entry_->addr &&
            Hooks::may_run_fast(*this, *fast_entry_, fast_grant_ | Hooks::fp_grant(*this, *fast_entry_))) {
            run_fast();
            if (observer_) observer_->stopped(fast_block_, fast_block_start_);
            if (fast_exc_return_) {
                // A fast block's last instruction branched to an EXC_RETURN value.
                fast_exc_return_ = false;
                exc_return_branch(fast_exc_target_, result);
            }
            continue;
        }
        event_ = Event::None;
        fault_addr_ = 0;
        blocks_->release_retired();
        cur_block_ = exact_last_ = nullptr;
        cur_it_ = cur_splim_ = cur_fp_check_ = false;
        exact_psp_ = psp;
        refresh_slow_path();
        // Bit 0 of the start address is the Thumb state (a vector may clear it).
        if (split_until_ && pc() != split_from_) split_until_ = 0;  // an exception was taken first
        uint32_t until = split_until_ ? split_until_ : 0xFFFFFFFE;
        uc_err err = uc_emu_start(uc_, pc() | ((reg(UC_ARM_REG_XPSR) & kXpsrThumb) ? 1 : 0), until, 0, 0);
        if (until != 0xFFFFFFFE) {
            // The translation that ends at `until` stops there: drop it.
            uc_ctl_remove_cache(uc_, split_from_, until);
            split_until_ = 0;
            if (event_ == Event::None && pc() == until) event_ = Event::Deadline;
        }
        finish_block();
        if (observer_) observer_->stopped(exact_last_, exact_last_start_);
        if (eflash_store_pending_) restore_eflash_after_store();
        handle_stop(err, result);
        if (result.reason == StopReason::None && check_console_stop())
            result = {StopReason::ConsoleText, 0, pc(), "console printed the stop text"};
    }
    return result;
}

// From the exact engine's stop before a fast block: the fast engine runs
// until a block that is not fast, or one that would cross the deadline.
void Board::run_fast() {
    uint32_t control = reg(UC_ARM_REG_CONTROL);
    bool fpca = control & kControlFpca;
    fast_psp_ = (control & kControlSpsel) && current_exception() == 0;
    fast_run_grant_ = fast_grant_ | (fpca && !fp_denied_ ? kFastFp : 0);
    // With FPCA or SFPA clear, the first FP instruction would start a new FP
    // context (FPSCR from FPDSCR). The fast engine stays privileged on its
    // main stack: fast blocks neither depend on nor change either.
    control &= kControlFpca | kControlSfpa;
    check(uc_reg_write(fast_, UC_ARM_REG_CONTROL, &control), "write the core state");
    copy_core(uc_, fast_, fpca);
    fast_block_ = nullptr;
    fast_trap_ = fast_data_stop_ = false;
    fast_intno_ = 0;
    fast_stop_at_ = UINT32_MAX;
    uint64_t entry = instructions_;
    uc_err err = uc_emu_start(fast_, pc() | 1, 0xFFFFFFFE, 0, 0);
    uint32_t at = 0;
    uc_reg_read(fast_, UC_ARM_REG_PC, &at);
    uint32_t ran = fast_block_ ? fast_block_->n : 0;  // of the last block
    if (fast_data_stop_ && fast_block_) {
        // The engine's PC is not that of the access: the registers tell.
        uint32_t r[16] = {};
        void* ptrs[16];
        for (int i = 0; i < 16; ++i) ptrs[i] = &r[i];
        check(uc_reg_read_batch(fast_, const_cast<int*>(kCoreRegs), ptrs, 16), "read the core state");
        uint32_t i = fast_block_->data_access_at(r, fast_data_addr_, fast_data_write_);
        if (i == fast_block_->n)
            throw SimError("fast engine: no instruction of the block at " + hex(fast_block_->addr) +
                           " accesses " + hex(fast_data_addr_));
        at = fast_block_->addr + fast_block_->offsets[i];
        instructions_ = instructions_ - fast_block_->n + i;
        ran = i;
        fast_block_->needs = kExactOnly;  // its data lies outside memory: the exact engine runs it from now on
        ++stats_.data_stops;
    } else if ((err != UC_ERR_OK || fast_trap_) && fast_block_) {
        // The block ran up to the engine's PC; the exact engine goes on from there.
        ran = fast_block_->index_of(at);
        instructions_ -= fast_block_->n - ran;
    } else if (fast_stop_at_ != UINT32_MAX) {
        at = fast_stop_at_;  // stopped before this block
    }
    copy_core(fast_, uc_, fpca);
    if (fast_trap_ && fast_intno_ == kIntrExcExit && fast_block_ && fast_block_->index_of(at) == fast_block_->n) {
        // The block ran to its end, a branch to an EXC_RETURN value (or past
        // the execute-never bound): the run loop takes it from here.
        fast_exc_return_ = true;
        fast_exc_target_ = at & ~1u;
        last_pc_ = fast_block_->last_pc;
        fast_block_start_ = instructions_ - ran;
        stats_.fast_instructions += instructions_ - entry;
        return;
    }
    if (fast_data_stop_ && fast_block_ && fast_block_->it) {
        // The engine's xPSR at a data stop need not hold the stopping
        // instruction's IT state; the block's layout has it.
        uint32_t xpsr = reg(UC_ARM_REG_XPSR) & ~kXpsrItMask;
        set_reg(UC_ARM_REG_XPSR, xpsr | xpsr_it_bits(fast_block_->it_state(fast_block_->index_of(at), 0)));
    }
    set_reg(UC_ARM_REG_PC, at);
    if (fast_block_) last_pc_ = fast_block_->last_pc;
    fast_block_start_ = instructions_ - ran;
    stats_.fast_instructions += instructions_ - entry;
    // An entry whose runs end at once costs more than it saves.
    if (instructions_ - entry < kFastMinRun) ++fast_entry_->fast_misses;
}

// The state the fast blocks read and write: core registers, flags and IT
// state, the FP registers when the FP context is active. Special registers
// stay as they are: a fast block neither reads nor changes them.
void Board::copy_core(uc_struct* from, uc_struct* to, bool fp) {
    const auto& core = kCoreRegs;
    static constexpr int nfp = 33;
    int ids[std::size(core) + nfp];
    uint64_t vals[std::size(core) + nfp] = {};
    void* ptrs[std::size(core) + nfp];
    int n = 0;
    for (int r : core) ids[n++] = r;
    if (fp) {
        for (int i = 0; i < 32; ++i) ids[n++] = UC_ARM_REG_S0 + i;  // the engine's D registers read wrongly
        ids[n++] = UC_ARM_REG_FPSCR;
    }
    for (int i = 0; i < n; ++i) ptrs[i] = &vals[i];
    check(uc_reg_read_batch(from, ids, ptrs, n), "read the core state");
    check(uc_reg_write_batch(to, ids, ptrs, n), "write the core state");
    // An XPSR write leaves APSR.GE as it was (an XPSR read has it).
    check(uc_reg_write(to, UC_ARM_REG_XPSR_G, &vals[std::size(core) - 1]), "write the core state");
}

// The engine stopped inside a block with an IT instruction: instructions up
// to the stop (before pc) ran, skipped ones included. A stop inside an IT
// block takes effect at its end.
void Board::finish_block() {
    if (!cur_it_) return;
    uint32_t i = cur_block_->index_of(pc());
    instructions_ = std::max(instructions_, block_start_ + i);
    // A stop the engine made inside an IT block (a watchpoint) may leave
    // the IT state out of xPSR: the block's layout has it.
    if (i < cur_block_->n) {
        if (uint8_t it = cur_block_->it_state(i, cur_it_entry_)) {
            uint32_t xpsr = reg(UC_ARM_REG_XPSR);
            if (!(xpsr & kXpsrItMask)) set_reg(UC_ARM_REG_XPSR, xpsr | xpsr_it_bits(it));
        }
    }
    cur_block_ = nullptr;
    cur_it_ = false;
    refresh_slow_path();
}

// A branch to the top of the address space: an exception return, or a
// fault (the system region is execute-never).
void Board::exc_return_branch(uint32_t target, RunResult& result) {
    if (target < kExcReturnMin) {
        raise_fault(kCfsrIaccviol, last_pc_, 0, "branch to execute-never address " + hex(target), result);
        return;
    }
    exception_return(target, result);
}

void Board::handle_stop(int err_code, RunResult& result) {
    auto err = uc_err(err_code);
    if (trapped_.pending) {  // before any error the engine met after the instruction
        undo_trapped_instruction();
        bool unaligned = trapped_.cfsr == kCfsrUnaligned;
        raise_fault(trapped_.cfsr, trapped_.pc, 0, unaligned ? "unaligned access" : "integer divide by zero", result);
        return;
    }
    if (err != UC_ERR_OK) {
        if (strict_eflash_fault_) {
            strict_eflash_fault_ = false;
            raise_fault(kCfsrPreciserr | kCfsrBfarvalid, last_pc_, fault_addr_, "eflash read while an erase or program runs",
                        result);
            return;
        }
        if (err == UC_ERR_INSN_INVALID && !(reg(UC_ARM_REG_XPSR) & kXpsrThumb)) {
            // A branch to an even address: the core faults at the target.
            raise_fault(kCfsrInvstate, pc(), 0, "execution in Arm state", result);
            return;
        }
        if (err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) {
            raise_fault(kCfsrUndefinstr, last_pc_, 0, "undefined instruction", result);
            return;
        }
        std::string what = std::string("bus error: ") + uc_strerror(err);
        if (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT) raise_fault(kCfsrIbuserr, pc(), 0, what, result);
        else raise_fault(kCfsrPreciserr | kCfsrBfarvalid, last_pc_, fault_addr_, what, result);
        return;
    }
    switch (event_) {
        case Event::None: {
            // unicorn returns at WFI with PC past it.
            uint32_t p = pc();
            if (halfword(p - 2) != 0xBF30) break;
            if (nvic_->highest_pending()) break;  // wakes on a pending interrupt, even a masked one
            uint64_t next = next_event_cycle();
            if (eflash_busy_) next = std::min(next, eflash_busy_until_);
            if (next == UINT64_MAX) {
                // Asleep in thread mode with interrupts masked: the start-up's end
                // after main returned or exit() was called without semihosting.
                bool ended = current_exception() == 0 && (reg(UC_ARM_REG_PRIMASK) & 1);
                result = {StopReason::Fault, 1, p,
                          ended ? "firmware ended (main returned or exit was called): asleep at PC " + hex(p - 2) +
                                      " with interrupts masked; an image built with SEMIHOSTING ends with its status"
                                : "WFI at PC " + hex(p - 2) + " with no interrupt or timer to wake the core"};
                break;
            }
            advance_to(std::min(next, time_limit_cycle_));
            break;
        }
        case Event::Intr:
            switch (intno_) {
                case kIntrBkpt: {
                    uint32_t p = pc();
                    uint16_t insn = halfword(p);
                    if ((insn & 0xFF) == 0xAB) semihost(result);
                    else result = {StopReason::Breakpoint, int(insn & 0xFF), p, "breakpoint at " + hex(p)};
                    break;
                }
                case kIntrExcExit: exc_return_branch(pc(), result); break;
                case kIntrSvc:
                    if (nvic_->can_preempt(kSvCall, masks())) nvic_->set_pending(kSvCall);
                    else raise_fault(0, pc() - 2, 0, "SVC that cannot be taken", result);
                    break;
                case kIntrUdef: raise_fault(kCfsrUndefinstr, pc(), 0, "undefined instruction", result); break;
                case kIntrNocp: raise_fault(kCfsrNocp, pc(), 0, "coprocessor instruction", result); break;
                case kIntrInvstate: raise_fault(kCfsrInvstate, pc(), 0, "execution in Arm state", result); break;
                case kIntrStkof: raise_fault(kCfsrStkof, pc(), 0, "stack limit crossed", result); break;
                case kIntrUnaligned: raise_fault(kCfsrUnaligned, pc(), 0, "unaligned access", result); break;
                default:
                    raise_fault(0, pc(), 0, "core exception " + std::to_string(intno_), result);
            }
            break;
        case Event::StopAddr:
            result = {StopReason::StopAddress, 0, pc(), "reached " + hex(pc())};
            break;
        case Event::FetchStall:
            if (config_.strict_eflash) {
                raise_fault(kCfsrIbuserr, pc(), pc(), "eflash fetch while an erase or program runs", result);
            } else {
                advance_to(eflash_busy_until_);
                end_eflash_busy();
            }
            break;
        case Event::Deadline:
            break;
        case Event::Breakpoint:
            result = {StopReason::BreakpointHit, 0, pc(), "breakpoint at " + hex(pc())};
            break;
        case Event::Watch:
            result = {StopReason::WatchpointHit, 0, pc(), "watched access to " + hex(watch_addr_), watch_addr_,
                      watch_kind_};
            break;
        case Event::CodeChanged:
            // Stopped in the block hook, before the block (the engine's PC may
            // be that of the block before).
            uc_ctl_remove_cache(uc_, changed_code_.first, uint64_t(changed_code_.first) + changed_code_.second);
            set_reg(UC_ARM_REG_PC, changed_code_.first);
            ++stats_.code_rewrites;
            break;
        case Event::SplitIt:
            // Stopped in the block hook; the next run goes from the block's
            // start up to the deadline.
            set_reg(UC_ARM_REG_PC, fast_entry_->addr);
            // The block's translation runs past the deadline: translate it anew up to there.
            if (split_until_) uc_ctl_remove_cache(uc_, fast_entry_->addr, fast_entry_->addr + fast_entry_->size);
            break;
        case Event::ToFast:
            // Stopped in the block hook: the engine's PC may still be that of
            // the block before.
            set_reg(UC_ARM_REG_PC, fast_entry_->addr);
            go_fast_ = true;
            break;
        case Event::HandlerSpin: {
            int exc = current_exception();
            std::string undefined = undefined_handler(exc);
            std::string after = last_fault_.empty() ? "" : " after " + last_fault_;
            result = {StopReason::Fault, 1, pc(),
                      undefined.empty()
                          ? "firmware stopped for good in the handler of exception " + std::to_string(exc) + " (" +
                                exception_name(exc) + ")" + " at PC " + hex(pc()) + after
                          : undefined + " (firmware stopped for good at PC " + hex(pc()) + after + ")"};
            break;
        }
    }
}

}  // namespace trelvan::sim
