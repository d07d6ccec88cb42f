// The virtual TRELVAN board: a Cortex-M33 core (libunicorn), the memory map of
// the device header, the bus with its trace, the NVIC and SysTick, virtual time
// and the peripheral models.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "trelvan/sim/nvic.h"
#include "trelvan/sim/peripheral.h"
#include "trelvan/sim/trace.h"

struct uc_struct;

namespace trelvan::sim {

class ElfImage;
class Uart;
class Gpio;
namespace detail {
struct Block;
struct BlockCounts;
class BlockCache;
}  // namespace detail
struct BoardState;

constexpr uint32_t kEflashBase = 0x00000000;
constexpr uint32_t kEflashSize = 0x00050000;
constexpr uint32_t kSramBase = 0x20000000;
constexpr uint32_t kSramSize = 0x00010000;
constexpr uint32_t kResetClockHz = 64'000'000;

// [addr, addr + len) lies inside [base, base + size), without overflow.
constexpr bool in_range(uint64_t addr, uint64_t len, uint32_t base, uint32_t size) {
    return addr >= base && len <= size && addr - base <= size - len;
}
constexpr bool in_sram(uint64_t addr, uint64_t len) { return in_range(addr, len, kSramBase, kSramSize); }
constexpr bool in_eflash(uint64_t addr, uint64_t len) { return in_range(addr, len, kEflashBase, kEflashSize); }
// Inside the eflash or inside the SRAM (not across both).
constexpr bool in_memory(uint64_t addr, uint64_t len) { return in_eflash(addr, len) || in_sram(addr, len); }

// Exception numbers of the core.
enum Exception : int {
    kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
    kSvCall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kFirstIrq = 16,
};

// What a measurement (profile, coverage) sees of a run. The board counts
// each block entered on either engine in the block's counts and the branch
// way of a block that ends in a conditional branch, and calls the observer
// only where the call tree needs it: after a call, at the innermost call's
// return address, and in another function than gate.func. At each stop of
// the core, stopped() tells the last block entered and the instruction count
// at its start: the stop may lie inside it. For an observer
// that sets wants_conditions, the board runs blocks with an IT instruction
// on the exact engine and reports each instruction whose condition passed.
class ExecutionObserver {
public:
    virtual ~ExecutionObserver() = default;
    // The counts of a block this observer has not been given yet.
    virtual detail::BlockCounts* attach(const detail::Block& b) = 0;
    // Before block b; `call`: the block before ended in a call (it is the caller's).
    virtual void enter(const detail::Block& b, detail::BlockCounts& counts, const detail::BlockCounts* call) = 0;
    virtual void stopped(const detail::Block* last, uint64_t last_start) = 0;
    virtual void exception_entry(int exc, uint32_t frame) = 0;  // frame: where it was stacked
    virtual void exception_return(uint32_t frame) = 0;         // frame: where it is unstacked from
    virtual void condition_passed(uint32_t pc) = 0;
    bool wants_conditions = false;
    // Read and written by the board at every block.
    struct Gate {
        detail::BlockCounts* pending = nullptr;  // it ends in a call or conditional branch
        uint32_t ret = UINT32_MAX;               // the innermost call's return address
        int32_t func = INT32_MIN;                // the function that runs
    } gate;
};

// The lowest value each stack pointer reached since the last reset
// (UINT32_MAX: that stack was never used), and the stack limits the
// firmware set (MSPLIM, PSPLIM; 0: none).
struct StackFigures {
    uint32_t msp_low = UINT32_MAX, psp_low = UINT32_MAX;
    uint32_t msp_limit = 0, psp_limit = 0;
};

// Error the board reports for bad input or a run that cannot go on.
class SimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class StopReason {
    None,
    Exit,              // semihosting exit; status holds the exit status
    Breakpoint,        // BKPT other than semihosting (harness return stub)
    StopAddress,       // reached the address set with stop_at()
    ConsoleText,       // console printed the text set with stop_on_console()
    TimeLimit,         // virtual-time limit reached
    InstructionLimit,  // instruction budget used up
    HostTimeLimit,     // the host-time guard of one run() went off
    Fault,             // unrecoverable: lockup, fault spin, WFI with nothing to wake it
    // Debugging (board_debug.cpp):
    BreakpointHit,     // about to execute an instruction at a breakpoint address
    WatchpointHit,     // the instruction before pc made a watched access; data_addr tells where
    StopRequested,     // request_stop() or stop_soon() was called
    FaultCaught,       // the core raised a fault (status: the exception its CFSR bits belong to); pc is the faulting
                       // instruction, and the next run() takes the fault's exception
    PowerCut,          // the supply failed at the cycle set with cut_power_at(): the board is off until power_on()
};

// Kinds of watched data access.
enum class WatchKind { Write, Read, Access };

struct RunResult {
    StopReason reason = StopReason::None;
    int status = 0;          // exit status for Exit
    uint32_t pc = 0;
    std::string message;     // what happened, for Fault and the limits
    uint32_t data_addr = 0;  // WatchpointHit: watched address accessed; FaultCaught: fault address
    WatchKind watch = WatchKind::Write;  // WatchpointHit: the kind of the watchpoint
};

// A pin changed level (output or input), at core cycle `cycle`.
struct PinEvent {
    char port;  // 'A', 'C', 'F'
    uint8_t pin;
    bool level;
    uint64_t cycle;
};

struct BoardConfig {
    // An eflash read or fetch while an erase or program runs is a bus error
    // instead of a stall.
    bool strict_eflash = false;
    uint64_t seed = 0x7E1FA;  // seeds every random source of the models
    // Every instruction on the exact engine, none counted per block: the
    // reference that block counting must match (also set by the environment
    // variable TRELVAN_SIM_PER_INSTRUCTION=1).
    bool per_instruction = false;
};

class Board {
public:
    explicit Board(BoardConfig config = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const BoardConfig& config() const { return config_; }

    // ---- Image and memory ----
    // Writes every loadable segment at its load address (eflash included).
    void load(const ElfImage& image);
    void read_mem(uint32_t addr, void* dst, size_t len) const;
    void write_mem(uint32_t addr, const void* src, size_t len);
    uint32_t read32(uint32_t addr) const;
    void write32(uint32_t addr, uint32_t value);
    // The eflash array as the chip holds it; call eflash_changed() after editing.
    std::span<uint8_t> eflash();
    void eflash_changed(uint32_t addr, uint32_t len);

    // ---- Core ----
    // Core reset: models to reset values, SP and PC from the vector table at 0.
    void reset();
    // AIRCR.SYSRESETREQ: the same reset at the next instruction boundary of
    // the run; events placed in virtual time (input arriving on a line, a
    // button press) stay scheduled, as the world outside the chip goes on.
    void request_system_reset() {
        system_reset_pending_ = true;
        interrupt_state_changed();
    }
    // A register by its unicorn number; the special registers (PRIMASK,
    // BASEPRI, FAULTMASK, MSP, PSP, CONTROL) whatever the privilege of the
    // code that runs.
    uint32_t reg(int uc_reg) const;
    void set_reg(int uc_reg, uint32_t value);
    uint32_t pc() const;
    // The last fault the core raised ("" when none), e.g. for a handler to report.
    const std::string& last_fault() const { return last_fault_; }
    // Exception number in IPSR (0 in thread mode).
    int current_exception() const;
    RunResult run();
    // Exact mode: every instruction through the exact engine (breakpoints,
    // watchpoints and anything else that needs every boundary).
    void set_exact(bool wanted) { exact_wanted_ = wanted; }

    // Stop conditions for run(); each stays until changed.
    void stop_at(uint32_t addr) { stop_addr_ = addr & ~1u; }
    void clear_stop_at() { stop_addr_ = UINT32_MAX; }
    void stop_on_console(std::string text) { stop_text_ = std::move(text); }
    // Stops (ConsoleText) at the boundary right after the console text printed
    // since this call first matches `re`. The text is searched as it comes,
    // from the 8 lines before the new text, at most 2 KiB back: a match must
    // lie inside such a window.
    // The search ends with the stop: a later run() goes on past it. The
    // second form searches from console position `from` (console_length()
    // units), e.g. the end of the previous match.
    void stop_on_console_match(std::regex re);
    void stop_on_console_match(std::regex re, uint64_t from);
    void clear_console_match() { stop_regex_.reset(); }
    // The last match: the whole text, then the groups; and the console
    // position just past it.
    const std::vector<std::string>& console_match() const { return console_match_; }
    uint64_t console_match_end() const { return console_match_end_; }
    // Virtual-time limit in seconds (0: none); the run stops at the first
    // instruction boundary at or past it.
    void set_time_limit(double seconds);
    void set_instruction_budget(uint64_t n);
    void clear_instruction_budget() { set_instruction_budget(UINT64_MAX - instructions_); }
    // Host seconds one run() may take (0: no guard): a guard against firmware
    // whose virtual time does not bound host time.
    void set_host_time_limit(double seconds) { host_time_limit_s_ = seconds; }

    // ---- Debugging (board_debug.cpp) ----
    // Breakpoints and watchpoints are stop conditions of run() like stop_at();
    // each stops the core once per arrival, so that the next run() goes on.
    void add_breakpoint(uint32_t addr);
    void remove_breakpoint(uint32_t addr);
    // A watchpoint on [addr, addr + len) stops the core after the instruction
    // that made a matching access.
    void add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
    void remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
    void clear_debug_stops();
    // While suspended, breakpoints and watchpoints do not stop the core.
    void suspend_debug_stops(bool on) { debug_suspended_ = on; }
    // A fault the core raises stops the run (FaultCaught) before its exception is taken.
    void catch_faults(bool on) { catch_faults_ = on; }
    // Thread-safe: the running core stops at the next instruction boundary
    // at which the run loop regains control (at least every 2^20 instructions).
    void request_stop() { stop_requested_.store(true); }
    // From inside run() (a listener, a timer, a model): run() returns
    // StopRequested at the next instruction boundary. Not thread-safe.
    void stop_soon() {
        stop_requested_.store(true);
        deadline_ = 0;
    }
    // The whole state at an instruction boundary (time, timers, CPU, SRAM,
    // eflash, every model), and back, on the same board.
    BoardState save() const;
    void restore(const BoardState& state);
    // Console text past this length goes to console_sink; text up to it has
    // already been shown (a re-run after restore() shows nothing twice).
    void set_console_shown(uint64_t length) { console_shown_ = length; }
    uint64_t console_shown() const { return console_shown_; }

    // ---- Power ----
    // The supply fails at this cycle (or virtual time): run() stops at the
    // first instruction boundary at or past it (a stall ends there) and,
    // from then on, at once. The power-cut listeners run once, at the cut (the
    // eflash controller leaves an operation in flight as its cut mode says).
    void cut_power_at(uint64_t cycle);
    void cut_power_at_seconds(double seconds);
    uint64_t power_cut_cycle() const { return power_cut_cycle_; }
    bool power_off() const { return power_off_; }
    void add_power_cut_listener(std::function<void()> fn) { power_cut_listeners_.push_back(std::move(fn)); }
    // The supply back: no cut pending, SRAM cleared, virtual time from 0,
    // then reset(). The eflash keeps what it holds; the reset cause that the
    // RCC reports is the caller's to set.
    void power_on();

    // ---- Time ----
    uint64_t cycles() const { return instructions_ + stall_cycles_; }
    uint64_t instructions() const { return instructions_; }
    // How the instructions ran, since the board was made: counted whole
    // blocks on the fast engine; how often it stopped at a data access
    // outside memory for the exact engine to make; how often the exact
    // engine dropped its translation of SRAM code the fast engine rewrote.
    struct EngineStats {
        uint64_t fast_instructions = 0, data_stops = 0, code_rewrites = 0;
    };
    const EngineStats& engine_stats() const { return stats_; }
    double seconds() const;
    uint32_t core_clock_hz() const { return clock_hz_; }
    void set_core_clock_hz(uint32_t hz);
    uint64_t cycles_for_us(double us) const;
    // Calls fire() once the core reaches cycle `at` (at an instruction boundary).
    // Returns the timer's id for cancel().
    uint64_t schedule(uint64_t at, std::function<void()> fire);
    // The same at a virtual time in seconds, kept right across clock changes.
    uint64_t schedule_seconds(double at, std::function<void()> fire);
    // Drops a timer that has not fired (an id that fired or is unknown: nothing):
    // it no longer counts as an event, for WFI nor for the run's deadline.
    void cancel(uint64_t id);
    // The cycle of the next scheduled event (UINT64_MAX when none).
    uint64_t next_event_cycle() const;
    // Ask the run loop to re-evaluate interrupts before the next instruction.
    void interrupt_state_changed() { deadline_ = 0; }
    // Time the core spends without executing (WFI, eflash stalls).
    void advance_to(uint64_t cycle);

    // ---- Models ----
    Nvic& nvic() { return *nvic_; }
    void add(std::unique_ptr<Peripheral> p);
    template <class T> T* find() {
        for (auto& p : peripherals_)
            if (auto* t = dynamic_cast<T*>(p.get())) return t;
        return nullptr;
    }
    Peripheral* find(const std::string& name);
    Trace& trace() { return trace_; }
    void flag(const std::string& block, const std::string& message);

    // The eflash controller takes the stores to eflash (its trigger) and marks
    // the array busy; while busy, eflash reads and fetches stall (or fault).
    using EflashStore = std::function<void(uint32_t addr, unsigned size, uint32_t value)>;
    void on_eflash_store(EflashStore handler) { eflash_store_ = std::move(handler); }
    void set_eflash_busy_until(uint64_t cycle);
    bool eflash_busy() const { return eflash_busy_; }

    // ---- I/O: UARTs and pins (src/io/board_io.cpp) ----
    // UART n (1 or 2), GPIO port 'A', 'C' or 'F'; nullptr for any other.
    Uart* uart(int n);
    Gpio* gpio(char port);
    // Bytes for UART n's receiver: each arrives one frame time (at the baud
    // rate the UART is set to) after the previous one; they wait while the
    // receiver is off. Part of the saved state.
    void uart_input(int n, std::string_view bytes);
    // Every byte a UART transmits, as the firmware writes it.
    void add_uart_listener(std::function<void(int n, uint8_t byte)> listener);
    // Every pin level change, output or input, as it happens.
    void add_pin_listener(std::function<void(const PinEvent&)> listener);
    // Used by the models.
    void uart_transmitted(int n, uint8_t byte);
    void pin_changed(char port, unsigned pin, bool level);

    // ---- Console and semihosting output ----
    std::function<void(char)> console_sink;  // default: captured only
    void console_put(char c);
    // The console text kept: all of it up to 2 MiB, then the newest 1 MiB
    // (the sink gets every character).
    static constexpr size_t kConsoleKept = 1u << 20;
    const std::string& console() const { return console_; }
    // Characters printed since the last clear, kept or not.
    uint64_t console_length() const { return console_dropped_ + console_.size(); }
    // Back to an earlier length (restore): text past it is forgotten.
    void set_console_length(uint64_t length);
    void clear_console() { console_.clear(); console_dropped_ = console_scan_ = console_run_start_ = console_shown_ = 0; }

    // ---- Measurement ----
    // One observer at a time (nullptr: none); it sees the run from the next
    // run() on.
    void set_observer(ExecutionObserver* observer);
    // Checked before every block that moves a stack pointer down, at every
    // exception entry and where the run loop regains control.
    const StackFigures& stack_low_water() const { return stack_; }
    void reset_stack_low_water();

    // ---- Instruction recording (tests) ----
    // Records the address of every executed instruction in [lo, hi).
    void record_instructions(uint32_t lo, uint32_t hi);
    void stop_recording();
    const std::vector<uint32_t>& executed() const { return executed_; }
    uint16_t halfword(uint32_t addr) const;

    // Used by the hooks.
    struct Hooks;
    struct Code;

private:
    friend struct Hooks;
    friend struct BoardState;
    bool debug_stop(uint32_t pc);
    void memory_hooks_changed();
    bool catch_fault(uint32_t cfsr_bits, uint32_t pc, uint32_t addr, const std::string& what, RunResult& result);
    void deliver_caught_fault(RunResult& result);
    static void watch_hook(uc_struct* uc, int type, uint64_t addr, int size, int64_t value, void* user);
    void map_memory();
    void map_peripherals();
    void handle_stop(int err, RunResult& result);
    void fire_timers();
    void update_deadline();
    void refresh_slow_path();
    void finish_block();
    void code_changed(uint32_t addr, size_t len);
    void run_fast();
    bool stack_check(uc_struct* engine, const detail::Block& b, bool psp);
    void note_stack(uint32_t sp, bool psp);
    bool on_psp() const;
    void copy_core(uc_struct* from, uc_struct* to, bool fp);
    void exc_return_branch(uint32_t target, RunResult& result);
    uint64_t cycle_at_seconds(double s) const;
    double seconds_at(uint64_t cycle) const;
    void place_time_limit();
    uint64_t first_cycle_at_or_past(double seconds) const;
    void place_power_cut();
    RunResult cut_power();
    // Exceptions (exceptions.cpp).
    struct HandlerModeAccess {
        explicit HandlerModeAccess(uc_struct* engine);
        ~HandlerModeAccess();
        uc_struct* uc;
        uint32_t xpsr = 0;
        bool lifted = false;
    };
    static bool privileged_read(int uc_reg);
    Nvic::Masks masks();
    void take_pending_exception(RunResult& result);
    bool watch_instruction(uint32_t pc);
    void sync_traps();
    static void unaligned_hook(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* user);
    void trap_instruction(uint32_t cfsr_bits, uint32_t pc);
    void undo_trapped_instruction();
    void take_exception(int exc, RunResult& result);
    void exception_return(uint32_t exc_return, RunResult& result);
    void raise_return_fault(const std::string& what, uint32_t lr, RunResult& result);
    void tail_chain_fault(int exc, uint32_t lr);
    int fault_exception(uint32_t cfsr_bits, uint32_t pc, uint32_t addr, const std::string& what, RunResult& result);
    void raise_fault(uint32_t cfsr_bits, uint32_t pc, uint32_t addr, const std::string& what, RunResult& result);
    void semihost(RunResult& result);
    void end_eflash_busy();
    void restore_eflash_after_store();
    bool check_console_stop();

    BoardConfig config_;
    uc_struct* uc_ = nullptr;
    std::vector<std::unique_ptr<Peripheral>> peripherals_;
    Nvic* nvic_ = nullptr;
    Scb* scb_ = nullptr;
    Trace trace_;

    // Time.
    uint64_t stall_cycles_ = 0;  // cycles = instructions + stalls
    uint64_t instructions_ = 0;
    uint32_t clock_hz_ = kResetClockHz;
    double seconds_base_ = 0;
    uint64_t cycles_base_ = 0;
    uint64_t deadline_ = 0;      // in instructions: stop the core there
    uint64_t heartbeat_at_ = 0;  // cycle by which the run loop regains control
    bool slow_path_ = false;     // the code hook has more to check than the deadline
    struct Timer {
        uint64_t at;
        uint64_t seq;
        std::function<void()> fire;
        double at_seconds = -1;  // >= 0: placed by virtual time, re-placed when the clock changes
    };
    std::vector<Timer> timers_;
    uint64_t timer_seq_ = 0;

    // Stop conditions and pending events of the current run.
    uint32_t stop_addr_ = UINT32_MAX;
    std::string stop_text_;
    std::optional<std::regex> stop_regex_;
    uint64_t regex_from_ = 0;      // console position of stop_on_console_match()
    uint64_t regex_scanned_ = 0;   // console length at the last search
    std::vector<std::string> console_match_;
    uint64_t console_match_end_ = 0;
    std::vector<std::function<void(int, uint8_t)>> uart_listeners_;
    std::vector<std::function<void(const PinEvent&)>> pin_listeners_;
    uint64_t console_scan_ = 0, console_run_start_ = 0;
    double time_limit_s_ = 0;
    uint64_t time_limit_cycle_ = UINT64_MAX;  // the first cycle at or past the limit
    double power_cut_s_ = -1;                 // >= 0: a cut placed by virtual time
    uint64_t power_cut_cycle_ = UINT64_MAX;
    bool power_off_ = false;
    std::vector<std::function<void()>> power_cut_listeners_;
    double host_time_limit_s_ = 0;
    uint64_t instruction_limit_ = UINT64_MAX;
    uint32_t last_pc_ = 0;
    uint64_t run_start_instructions_ = UINT64_MAX;  // where run() was called
    uint32_t run_start_pc_ = 0;
    enum class Event { None, Intr, StopAddr, Deadline, FetchStall, HandlerSpin, Breakpoint, Watch, ToFast, CodeChanged, SplitIt } event_ = Event::None;
    uint32_t intno_ = 0;
    uint32_t fault_addr_ = 0;
    bool spin_check_ = false;   // in handler mode: detect a handler stuck in "b ."
    std::string last_fault_;
    // Function symbols of the loaded image by address (Thumb bit cleared), for
    // naming the handler a vector reaches.
    std::vector<std::pair<uint32_t, std::string>> image_functions_;
    std::string undefined_handler(int exc);

    // Core checks of the code hook: CCR traps, and the instructions that can
    // unmask an exception that waits.
    bool div0_trap_ = false;
    bool watch_unmask_ = false;
    size_t unaligned_hook_ = 0;
    // An instruction a CCR trap faults, undone at the next boundary.
    struct TrappedInstruction {
        bool pending = false;
        uint32_t cfsr = 0;  // the trap's status bit
        uint32_t pc = 0;
        uint32_t regs[16];  // r0-r12, SP, LR, xPSR before the instruction
        uint32_t fp[33];    // s0-s31, FPSCR
        struct Undo {
            uint32_t addr;
            unsigned size;
            uint8_t bytes[8];
        };
        std::vector<Undo> undo;  // memory the instruction stored over
    } trapped_;

    // Eflash.
    std::vector<uint8_t> eflash_mem_;
    EflashStore eflash_store_;
    bool eflash_busy_ = false;
    uint64_t eflash_busy_until_ = 0;
    bool eflash_store_pending_ = false;
    struct HeldStore {
        uint32_t addr;
        unsigned size;
        uint32_t value;
        uint32_t old;  // the bytes the store replaced in the array
    };
    std::vector<HeldStore> pending_stores_, delivering_;
    bool strict_eflash_fault_ = false;

    std::string console_;
    uint64_t console_dropped_ = 0;  // printed and no longer kept

    ExecutionObserver* observer_ = nullptr;
    StackFigures stack_;
    bool exact_psp_ = false, fast_psp_ = false;  // the stack each engine runs on
    bool sp_recheck_ = false;  // the block before set SP in a way its decode cannot tell
    bool cur_splim_ = false;   // the exact engine's block writes a stack limit
    bool fp_denied_ = false;    // CPACR forbids FP instructions, for all code or unprivileged code
    // The STREX that the code returned to reaches before any LDREX or branch:
    // the exception cleared the local monitor, so it fails (the engine keeps
    // its own monitor, which the board cannot clear).
    static constexpr uint32_t kNoStrex = UINT32_MAX;
    uint32_t strex_fails_at_ = kNoStrex;
    void find_strex_after_return();
    bool cur_fp_check_ = false; // and the exact engine's block holds one

    bool recording_ = false;
    uint32_t record_lo_ = 0, record_hi_ = 0;
    std::vector<uint32_t> executed_;

    std::vector<void*> hooks_;

    // Translated blocks and the one the exact engine runs.
    std::unique_ptr<detail::BlockCache> blocks_;
    std::unique_ptr<Code> code_;
    detail::Block* cur_block_ = nullptr;
    uint64_t block_start_ = 0;  // instruction count at its start
    bool cur_it_ = false;       // it holds an IT instruction: count from its layout
    uint8_t cur_it_entry_ = 0;  // the IT state it was entered with
    // The exact engine's next run ends here: a deadline inside an IT block
    // (the engine stops inside one only at the end of a run).
    uint32_t split_until_ = 0;
    uint32_t split_from_ = 0;  // the start of the block it ends

    // The fast engine: blocks without memory access or exact boundaries,
    // counted per block; it shares the board's memory with the exact one.
    uc_struct* fast_ = nullptr;
    bool per_instruction_ = false;
    bool exact_wanted_ = false;
    EngineStats stats_;
    uint8_t fast_grant_ = 0;      // what the fast engine may run now (detail::kFast... bits)
    uint8_t fast_run_grant_ = 0;  // the same, for the fast engine's current run
    bool go_fast_ = false;
    bool fast_trap_ = false;
    uint32_t fast_intno_ = 0;          // the interrupt that trapped it
    bool fast_exc_return_ = false;     // its last block branched to fast_exc_target_ (>= 0xFEFFFFFE)
    uint32_t fast_exc_target_ = 0;
    bool fast_data_stop_ = false;     // stopped at a data access outside memory
    uint32_t fast_data_addr_ = 0;
    bool fast_data_write_ = false;
    std::pair<uint32_t, uint32_t> changed_code_;  // address, size
    detail::Block* fast_entry_ = nullptr;
    detail::Block* fast_block_ = nullptr;
    uint64_t fast_block_start_ = 0;  // instructions() where fast_block_ started
    detail::Block* exact_last_ = nullptr;  // with an observer: the exact engine's last block, and where it started
    uint64_t exact_last_start_ = 0;
    uint32_t fast_stop_at_ = UINT32_MAX;  // the block the fast engine stopped before
    std::vector<uint8_t> sram_mem_;
    // Debugging.
    struct Watchpoint {
        uint32_t addr, len;
        WatchKind kind;
        void* hook;
    };
    std::vector<uint32_t> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    uint64_t bp_arrival_ = UINT64_MAX;  // instruction count and pc of the last breakpoint stop
    uint32_t bp_arrival_pc_ = 0;
    bool watch_pending_ = false;  // a watched access: stop before the next instruction
    uint32_t watch_addr_ = 0;
    WatchKind watch_kind_ = WatchKind::Write;
    bool debug_suspended_ = false;
    bool catch_faults_ = false;
    struct CaughtFault {
        bool pending = false;
        uint32_t cfsr_bits = 0;
        uint32_t pc = 0, addr = 0;
        std::string what;
        bool tail_chain = false;  // raised by an exception return: entered with LR `lr`, no frame pushed
        uint32_t lr = 0;
    } caught_fault_;
    std::atomic<bool> stop_requested_{false};
    bool system_reset_pending_ = false;
    uint64_t console_shown_ = 0;
};

}  // namespace trelvan::sim
