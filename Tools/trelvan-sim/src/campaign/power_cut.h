// Power cuts on the board: where the supply fails (a virtual time, a cycle,
// or a fraction into the Nth eflash operation), what the eflash controller
// leaves of an operation in flight, and the power-on that follows.
//
// The text form, as `run --power-cut` and the sweep's command lines take it:
//   op=N[,fraction=F][,mode=M][,reboot]   N counts erases and programs from 1
//   time=SECONDS[,mode=M][,reboot]
//   cycle=C[,mode=M][,reboot]
// M is one of not-started, done, torn-some (default), torn-most; reboot powers
// the board on again after the cut and runs on from the power-on reset.
#pragma once

#include <cstdint>
#include <string>

#include "efc.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

struct PowerCutSpec {
    enum class At : uint8_t { Operation, Seconds, Cycle } at = At::Operation;
    uint64_t operation = 0;
    double fraction = 0.5;
    double seconds = 0;
    uint64_t cycle = 0;
    CutMode mode = CutMode::TornSome;
    bool reboot = false;
};

// SimError with one line saying what is wrong.
PowerCutSpec parse_power_cut(const std::string& text);
// The text form back, exact (parse_power_cut(format_power_cut(s)) == s).
std::string format_power_cut(const PowerCutSpec& spec);

// Sets the cut on a board that is about to run (after reset()).
void arm_power_cut(Board& board, const PowerCutSpec& spec);
// After a cut: the supply back, with the power-on reset cause in the RCC.
void power_on_reset(Board& board);
// One line on the last cut: where it fell and what it left.
std::string describe_last_cut(Board& board);

Efc& efc_of(Board& board);

}  // namespace trelvan::sim
