// Random number generator (0x50060800).
//
// Register table (the board's choices are in docs/hardware-model.md):
//   0x00 CTRL  bit 0 enable; all bits stored, read as written, kept while
//              the clock is off
//   0x04 LFSR  read only: each read gives the next 32-bit value of a
//              generator seeded from BoardConfig::seed (splitmix64), so runs
//              are reproducible; a read while disabled returns the last
//              value again (the generator stands still) and is flagged
// Accesses while AHBENR bit 26 is clear have no effect, read 0 and are
// flagged. Tests may script the next values of LFSR.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

class Hrng : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x50060800;
    static constexpr uint32_t kCtrl = 0x00, kLfsr = 0x04, kSize = 0x08;
    static constexpr uint32_t kEnable = 1u << 0;
    static constexpr uint32_t kClockBit = 1u << 26;

    explicit Hrng(Board& board);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // ---- Test access ----
    // The next reads of LFSR (while enabled and clocked) return these values
    // in order; then the generator continues.
    void script(const std::vector<uint32_t>& values) { script_.insert(script_.end(), values.begin(), values.end()); }
    void clear_script() { script_.clear(); }
    uint32_t ctrl() const { return ctrl_; }
    uint64_t reads() const { return reads_; }  // LFSR reads that produced a value
    // The generator's sequence for a seed, for the model's tests.
    static uint32_t next(uint64_t& state);

private:
    bool clocked();

    uint32_t ctrl_ = 0;
    uint64_t state_ = 0;
    uint32_t last_ = 0;
    uint64_t reads_ = 0;
    std::deque<uint32_t> script_;
};

}  // namespace trelvan::sim
