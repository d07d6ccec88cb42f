// CORDIC math unit (FAU_BASE): bit-true fixed-point CORDIC iterations.
//
// Register table (the board's choice where the chip documentation is open;
// formats and datapath in docs/hardware-model.md, "CORDIC unit"):
//   0x00 CTRL      reset 0; write: stored; bit 0 set starts an operation with
//                  the mode of bits 4:1 (exactly one set) and level N = bits
//                  10:8 + 1. Other bits are stored, set ones are flagged.
//   0x04 STAUTS    reset 0; reads as written (not modelled).
//   0x08 X_DATAIN  reset 0; first operand, keeps its last value.
//   0x0C Y_DATAIN  reset 0; second operand, keeps its last value.
//   0x10 RESULT1   reset 0; read only: cos, magnitude, cosh or sqrt(X^2 - Y^2).
//   0x14 RESULT2   reset 0; read only: sin, atan, sinh or atanh.
//
// Modes (CTRL low byte): 0x03 circular rotation, 0x05 circular vectoring,
// 0x09 hyperbolic rotation, 0x11 hyperbolic vectoring. Level N runs 4N
// iterations; the results are there for a load that executes at least 2N + 4
// instructions after the CTRL store. An earlier load returns the previous
// results (and is flagged). The unit has no clock gate of its own. Byte,
// halfword and unaligned accesses are ignored (reads give 0) and flagged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

struct FauResults {
    uint32_t result1 = 0;
    uint32_t result2 = 0;
};

struct FauState {
    std::array<uint32_t, 6> regs{};
    FauResults pending;
    bool busy = false;
    uint64_t ready_after = 0;  // instruction count the load must exceed
};

class Fau : public RegisterModel<Fau, FauState> {
public:
    static constexpr uint32_t kBase = 0x50060400;
    static constexpr uint32_t kCtrl = 0x00, kStauts = 0x04, kXDatain = 0x08, kYDatain = 0x0C;
    static constexpr uint32_t kResult1 = 0x10, kResult2 = 0x14;
    static constexpr uint32_t kRegisterCount = 6;

    static constexpr uint32_t kCtrlStart = 1u << 0;
    static constexpr uint32_t kCtrlModeMask = 0x1Eu;
    static constexpr uint32_t kModeCircularRotation = 1u << 1;
    static constexpr uint32_t kModeCircularVectoring = 1u << 2;
    static constexpr uint32_t kModeHyperbolicRotation = 1u << 3;
    static constexpr uint32_t kModeHyperbolicVectoring = 1u << 4;
    static constexpr unsigned kCtrlLevelShift = 8;
    static constexpr uint32_t kCtrlLevelMask = 7u << kCtrlLevelShift;

    using Results = FauResults;

    explicit Fau(Board& board);

    // The unit's arithmetic: one operation of `mode` (one of the kMode bits)
    // at level 1..8 on the operand registers' values.
    static Results compute(uint32_t mode, unsigned level, uint32_t x, uint32_t y);
    // Iterations of level N, and the instructions from the CTRL store after
    // which a load sees the results.
    static unsigned iterations(unsigned level) { return 4 * level; }
    static unsigned ready_delay(unsigned level) { return 2 * level + 4; }

    // Tests: every operation takes `instructions` instead of its level's delay
    // (std::nullopt restores the level's delay).
    void set_ready_delay(std::optional<unsigned> instructions) { delay_override_ = instructions; }

private:
    static const Register<Fau> kRegisters[];
    void write_ctrl(uint32_t& v, uint32_t value);
    uint32_t read_result(uint32_t& v);
    void start(uint32_t ctrl);
    void settle();

    std::optional<unsigned> delay_override_;  // test configuration
};

}  // namespace trelvan::sim
