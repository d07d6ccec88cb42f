// A board under test, driven the way a person at the bench would: run for a
// while, wait for a console line, type, press the button, look at a pin or at
// the eflash. Every wait is in the board's virtual time, so a test has no race
// and replays exactly.
//
// The scenario runner (`trelvan-sim test`) and the Python module are thin
// faces of this one class: each verb here is a step of a scenario and a
// method of trelvan_sim.Board, and there is no run loop but the board's.
//
// Use: Session s; s.load(path); s.reset(); then the verbs. A verb that does
// not see what it waits for throws StepFailed, whose text says what was
// expected, what came instead (the console's last lines) and when.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "trelvan/sim/board.h"
#include "trelvan/sim/measure.h"
#include "trelvan/sim/board_state.h"
#include "trelvan/sim/elf.h"
#include "pins.h"

namespace trelvan::sim::scenario {

// A verb did not see what it waited for or checked: what (one line), the
// virtual time, and the console's last lines ("  | " before each); what()
// holds all three.
class StepFailed : public SimError {
public:
    StepFailed(std::string reason, double seconds, std::string tail);
    const std::string& reason() const { return reason_; }
    double seconds() const { return seconds_; }
    const std::string& tail() const { return tail_; }

private:
    std::string reason_;
    double seconds_;
    std::string tail_;
};

// interrupt() ended a run before what it waited for.
class Interrupted : public SimError {
public:
    using SimError::SimError;
};

// A regex (ECMAScript) that matches `text` literally.
std::string literal_regex(std::string_view text);

// A GPIO pin by its name ("PF3", "pc13", "LED", "BUTTON"); SimError for a
// pin the board does not have.
PinId pin_by_name(std::string_view name);

// What a serial wait found: the whole match and its groups (group 0 is the
// match), and the virtual time at which the board stopped on it.
struct SerialMatch {
    std::vector<std::string> groups;
    std::vector<bool> matched;  // group i took part in the match
    double seconds = 0;
};

// How the firmware ended, once it has: a semihosting exit or a fault.
struct Ending {
    bool exited = false;  // false: a fault
    int status = 0;
    std::string message;
};

class Session {
public:
    static constexpr double kDefaultTimeout = 10;  // seconds of virtual time
    static constexpr size_t kTailLines = 8;        // console lines a failure shows

    explicit Session(BoardConfig config = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Board& board() { return *board_; }
    const Board& board() const { return *board_; }

    // ---- Images ----
    // An ELF image (its segments written, its symbols kept) or a raw eflash
    // image of kEflashSize bytes, told apart by the ELF magic.
    void load(const std::string& path);
    void load_elf(const std::string& path);
    void load_eflash(const std::string& path);
    // The ELF image loaded last, if any.
    const ElfImage* image() const { return image_.get(); }
    // A symbol's address (Thumb bit clear) and size; SimError if there is no
    // ELF image or no such symbol.
    Symbol symbol(const std::string& name) const;
    // Core reset (models too); the console and the serial history stay.
    void reset();

    // ---- Verbs (one step of a scenario each) ----
    // Runs `seconds` of virtual time. Stops early when the firmware exits;
    // a fault, or a fail text on the console, throws StepFailed.
    void run_for(double seconds);
    // Runs until UART `uart`'s output, from the end of the last match on it,
    // matches `re` (the board stops right after the byte that completes it),
    // at most `timeout` seconds. Text printed earlier and not yet matched
    // counts, so nothing printed between two waits is missed. UART2 is the
    // console: its waits read the console text (semihosting output too).
    SerialMatch wait_serial(const std::regex& re, const std::string& what, double timeout, int uart = 2);
    // Bytes typed into UART `uart`, one frame time apart at its baud rate.
    void write_serial(std::string_view bytes, int uart = 2);
    // The board's button (PC13, active low): held down, or let go.
    void press();
    void release();
    // A pin driven from outside, or let go (back to what the chip makes of it).
    void set_pin(const PinId& pin, bool high);
    void release_pin(const PinId& pin);
    bool pin_level(const PinId& pin) const;
    // StepFailed unless the pin is at `high` now.
    void expect_pin(const PinId& pin, bool high);
    // Runs until the pin is at `high` (at once when it is), at most `timeout`.
    void wait_pin(const PinId& pin, bool high, double timeout);
    // StepFailed unless the eflash holds `bytes` at `addr`.
    void expect_eflash(uint32_t addr, std::string_view bytes, const std::string& what);
    // Runs until the firmware exits, at most `timeout`; StepFailed unless it
    // exits with `status`.
    void expect_exit(int status, double timeout);

    // Safe from a signal handler or another thread: the run that goes on
    // stops at the next instruction boundary the run loop looks at, and the
    // verb throws Interrupted (the board stays usable).
    void interrupt() {
        interrupted_.store(true);
        board_->request_stop();
    }

    // Text whose appearance on any UART fails the session at once.
    void add_fail_text(std::string text);
    // How the firmware ended, if it has.
    const std::optional<Ending>& ending() const { return ending_; }
    // Everything UART `uart` transmitted, and what of it no wait has matched.
    std::string serial(int uart = 2) const;
    std::string unmatched(int uart = 2) const;
    // The console's last `lines` lines (for failure messages).
    std::string console_tail(size_t lines = kTailLines) const;

    // ---- Measurement (steps measure, expect-cycles, expect-stack) ----
    // Cycles per function from now on, by the loaded ELF's symbols (SimError
    // without one); a second call starts again.
    void start_measure();
    // StepFailed when the run passed the budget: a function's cycles since
    // start_measure() (in all, or in one call), or the main stack used since
    // reset.
    void expect_budget(const Budget& budget);

    // ---- Registers by name ----
    // r0..r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask,
    // control (SimError for any other name).
    uint32_t reg(const std::string& name) const;
    void set_reg(const std::string& name, uint32_t value);
    static const std::vector<std::string>& register_names();

    // ---- State ----
    // The board's whole state and the session's own (matched positions, the
    // serial history, the ending), and back; restore() refuses a state of
    // another session (SimError).
    struct State;
    std::shared_ptr<const State> save() const;
    void restore(const State& state);

private:
    struct Serial;
    enum class Stop { Reached, Wanted, Exited, Faulted };
    SerialMatch wait_console(const std::regex& re, const std::string& what, double timeout);
    // Runs the board until `until` (virtual seconds) or until `wanted`
    // becomes true at an instruction boundary or the firmware ends.
    Stop run_until(double until);
    // StepFailed with the tail of UART1's output for uart 1, else the console's.
    [[noreturn]] void fail(const std::string& what, int uart = 2) const;
    static std::string tail_of(const std::string& text, size_t lines);
    Serial& serial_of(int uart);
    const Serial& serial_of(int uart) const;
    void check_fail_text();
    static std::string describe_ending(const Ending& e);

    std::unique_ptr<Board> board_;
    std::unique_ptr<ElfImage> image_;
    std::unique_ptr<Measurement> measure_;  // observes board_: goes before it
    std::vector<std::unique_ptr<Serial>> serials_;  // UART1, UART2
    std::vector<std::string> fail_texts_;
    std::optional<Ending> ending_;
    std::string fail_seen_;  // a fail text the output showed
    std::atomic<bool> interrupted_{false};
    uint64_t id_;  // unique in the process, for the states it saves
    uint64_t console_matched_ = 0;  // console position past the last UART2 match
    bool console_hit_ = false;      // the last run stopped on the console match
    struct PinWait {
        bool active = false;
        PinId pin{};
        bool high = false, reached = false;
    } pin_wait_;
};

// The board's state and the session's own, as save() takes them.
struct Session::State {
    uint64_t owner;  // the session's id: a state holds callbacks into its own board
    BoardState board;
    struct SerialState {
        std::string text;
        uint64_t dropped, matched;
    };
    std::vector<SerialState> serials;
    std::optional<Ending> ending;
    std::string fail_seen;
    uint64_t console_matched;
};

}  // namespace trelvan::sim::scenario
