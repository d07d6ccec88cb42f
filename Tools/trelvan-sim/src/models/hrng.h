// Random number generator (HRNG_BASE).
//
// Register table (the board's choices are in docs/hardware-model.md):
//   0x00 CTRL  bit 0 enable; all bits stored, read as written, kept while
//              the clock is off
//   0x04 LFSR  read only: each read gives the next 32-bit value of a
//              generator seeded from BoardConfig::seed (splitmix64) when the
//              board is made and not at a reset, so runs are reproducible
//              and a reset repeats no value; a read while disabled returns the last
//              value again (the generator stands still) and is flagged
// Accesses while AHBENR bit 26 is clear have no effect, read 0 and are
// flagged. Tests may script the next values of LFSR (up to kScript of them).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

struct HrngState {
    std::array<uint32_t, 2> regs{};
    uint64_t generator = 0;
    uint32_t last = 0;
    uint64_t reads = 0;
    std::array<uint32_t, 32> script{};  // scripted_count values from script_head
    uint32_t script_head = 0, script_count = 0;
};

class Hrng : public RegisterModel<Hrng, HrngState> {
public:
    static constexpr uint32_t kBase = 0x50060800;
    static constexpr uint32_t kCtrl = 0x00, kLfsr = 0x04, kSize = 0x08;
    static constexpr uint32_t kEnable = 1u << 0;
    static constexpr uint32_t kClockBit = 1u << 26;
    static constexpr uint32_t kScript = 32;

    explicit Hrng(Board& board);
    void reset() override;

    // ---- Test access ----
    // The next reads of LFSR (while enabled and clocked) return these values
    // in order; then the generator continues. More than kScript waiting
    // values are refused (SimError).
    void script(const std::vector<uint32_t>& values);
    void clear_script() { s_.script_count = 0; }
    uint32_t ctrl() const { return reg(kCtrl); }
    uint64_t reads() const { return s_.reads; }  // LFSR reads that produced a value
    // The generator's sequence for a seed, for the model's tests.
    static uint32_t next(uint64_t& state);

private:
    static const Register<Hrng> kRegisters[];
    const char* refuses(const Register<Hrng>&, bool) const override;
    uint32_t read_lfsr(uint32_t&);
};

}  // namespace trelvan::sim
