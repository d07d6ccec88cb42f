// Eflash controller (EFC_BASE) and the behaviour of the eflash array.
//
// Operation protocol: a mode bit in CTRL (bit 0 program one word, bit 1 erase
// one page, bit 2 erase the whole array), EFC_UNLOCK_WORD written to SEC, then
// the trigger: a 32-bit store to the target eflash address. STATUS bit 0 reads
// 0 from the trigger until the operation has taken its time, then 1. While it
// runs, eflash reads and fetches stall the core (or fault in strict mode).
// Erase sets bytes to 0xFF; programming can only clear bits. A STATUS read
// while an operation runs holds the bus until the operation ends or the next
// scheduled event of the board is due, whichever comes first (or a fixed
// number of cycles, see Timings); it reads 0.
//
// Guest mistakes are ignored and flagged: a trigger without the unlock word
// immediately before it, with no or several mode bits, while busy, not 32 bits
// wide or unaligned for a program.
//
// Power cuts: when the supply fails while an operation runs, what the array
// holds is the cut mode's (docs/hardware-model.md, "Power cuts"): the
// operation not started, done, or torn (some or most of the bits it changes,
// chosen from the board's seed and the operation's number).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

enum class EflashOpKind : uint8_t { Program, PageErase, ChipErase };
const char* eflash_op_name(EflashOpKind kind);  // "program", "page-erase", "chip-erase"

// One accepted erase or program: its number in the run (from 1), the cycles
// from its trigger to its end, the range it changes.
struct EflashOp {
    uint64_t number = 0;
    EflashOpKind kind = EflashOpKind::Program;
    uint32_t addr = 0;   // the trigger address (a program: the word; an erase: its page or 0)
    uint32_t value = 0;  // the word a program writes
    uint32_t lo = 0, hi = 0;
    uint64_t start = 0, end = 0;
};

// What a cut leaves of the operation in flight.
enum class CutMode : uint8_t { NotStarted, Done, TornSome, TornMost };
constexpr CutMode kCutModes[] = {CutMode::NotStarted, CutMode::Done, CutMode::TornSome, CutMode::TornMost};
const char* cut_mode_name(CutMode mode);  // "not-started", "done", "torn-some", "torn-most"
std::optional<CutMode> parse_cut_mode(const std::string& name);

struct EfcState {
    std::array<uint32_t, 33> regs{};
    bool unlocked = false;
    bool busy = false;
    uint64_t busy_until = 0;
    uint64_t generation = 0;  // invalidates scheduled completions
    uint64_t programs = 0, page_erases = 0, chip_erases = 0;
    // The operation in flight (or the last one) and what its range held
    // before it: a word or a page here, a chip erase's array in chip_before_.
    EflashOp op{};
    std::array<uint8_t, 512> before{};
    uint64_t chip_before_tag = 0;
};

class Efc : public RegisterModel<Efc, EfcState> {
public:
    static constexpr uint32_t kCtrl = 0x00, kSec = 0x04, kStatus = 0x14, kIntStatus = 0x18, kIntEn = 0x1C;
    static constexpr uint32_t kWriteMode = 1u << 0, kPageEraseMode = 1u << 1, kChipEraseMode = 1u << 2;
    static constexpr uint32_t kIntEnBit = 1u << 9;
    static constexpr uint32_t kPageSize = 512;

    struct Timings {
        double program_us = 10;       // one word
        double page_erase_us = 2000;  // one 512-byte page
        double chip_erase_us = 20000;
        // Cycles a STATUS read is held while busy; 0: until the operation
        // ends or the board's next event is due.
        uint64_t busy_status_hold = 0;
    };

    explicit Efc(Board& board);
    void reset() override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    void set_timings(const Timings& t) { timings_ = t; }
    const Timings& timings() const { return timings_; }

    // Fault injection. A stuck byte reads `value` after every erase or program
    // that touches it; an erase-only fault leaves `value` after erases.
    void stick_byte(uint32_t addr, uint8_t value) { stuck_[addr] = value; }
    void erase_leaves(uint32_t addr, uint8_t value) { erase_faults_[addr] = value; }
    // The controller never reports completion (STATUS bit 0 stays 0).
    void hang(bool on) { hang_ = on; }
    void clear_faults();

    // Counts of accepted operations.
    uint64_t programs() const { return s_.programs; }
    uint64_t page_erases() const { return s_.page_erases; }
    uint64_t chip_erases() const { return s_.chip_erases; }
    uint64_t operations() const { return s_.programs + s_.page_erases + s_.chip_erases; }

    // ---- Power cuts ----
    // Called at each accepted trigger, with the operation as it will run.
    void on_operation(std::function<void(const EflashOp&)> fn) { on_operation_ = std::move(fn); }
    // What a power cut leaves of an operation in flight (default torn-some).
    void set_cut_mode(CutMode mode) { cut_mode_ = mode; }
    CutMode cut_mode() const { return cut_mode_; }
    // Cut the power `fraction` (0 <= f < 1) into the operation numbered n.
    void cut_power_at_operation(uint64_t n, double fraction);
    void clear_power_cut() { cut_op_ = 0; }
    // The last cut: the operation it caught, if one was in flight, and what
    // it left (bits written of a program, bytes erased of an erase, out of
    // those the operation changes).
    struct Cut {
        bool in_flight = false;
        EflashOp op{};
        CutMode mode = CutMode::Done;
        uint32_t changed = 0, of = 0;
    };
    const std::optional<Cut>& last_cut() const { return last_cut_; }
    void forget_cut() { last_cut_.reset(); }

private:
    static const Register<Efc> kRegisters[];
    uint32_t read_status(uint32_t&);
    void write_sec(uint32_t&, uint32_t value);
    void write_intstatus(uint32_t& v, uint32_t value);
    void trigger(uint32_t addr, unsigned size, uint32_t value);
    void finish();
    void apply_faults(uint32_t lo, uint32_t hi, bool erase);
    void power_cut();

    std::function<void(const EflashOp&)> on_operation_;
    CutMode cut_mode_ = CutMode::TornSome;
    uint64_t cut_op_ = 0;  // 0: none
    double cut_fraction_ = 0;
    std::optional<Cut> last_cut_;
    // The arrays before the latest chip erases, by tag (a state restored in
    // the middle of one finds its array here).
    std::map<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> chip_before_;
    uint64_t next_chip_tag_ = 1;

    // Test configuration.
    bool hang_ = false;
    Timings timings_;
    std::map<uint32_t, uint8_t> stuck_, erase_faults_;
};

}  // namespace trelvan::sim
