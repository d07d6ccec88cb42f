// Hash engine (0x50060C00): the compression rounds of SHA-1 and SHA-256 on
// working variables that software loads, one schedule word per round.
//
// Register table:
//   0x00 DATAIN   write  one round per word. SHA-1: 80 words, the engine's
//                        own round functions and constants. SHA-256: 64 pairs,
//                        schedule word then round constant; the round runs on
//                        the second write of a pair.
//   0x04 MIDDATA  write  the working variables a, b, ...: 5 (SHA-1) or 8
//                        (SHA-256) successive writes, before the first DATAIN
//   0x08 CTRL     write  0x2 SHA-1, 0x4 SHA-256: start a block; 0x0 idle.
//                        Either way the engine forgets the previous block.
//   0x0C DATAOUT  read   after the last round, 5 or 8 successive reads give
//                        the working variables a, b, ... without the
//                        feed-forward addition
//   Reset: idle, all zero. Nothing is kept from one block to the next.
//
// Guest mistakes are ignored and flagged: any access while AHBENR bit 27 is
// clear, sub-word or unaligned accesses, reads of write-only registers and writes to
// DATAOUT, an unknown CTRL value, MIDDATA or DATAIN while idle, DATAIN before
// all state words or MIDDATA after the first round, writes past the last
// round, and DATAOUT reads before the last round or past the last word.
#pragma once

#include <array>
#include <cstdint>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

class HashEngine : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x50060C00;
    static constexpr uint32_t kDataIn = 0x00, kMidData = 0x04, kCtrl = 0x08, kDataOut = 0x0C;
    static constexpr uint32_t kIdle = 0x0, kSha1 = 0x2, kSha256 = 0x4;
    static constexpr uint32_t kClockBit = 1u << 27;

    explicit HashEngine(Board& board);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // Blocks whose last round ran (for tests of the traffic).
    uint64_t blocks() const { return blocks_; }

private:
    bool clocked() const;
    void select(uint32_t value);
    void load_state(uint32_t value);
    void data_in(uint32_t value);
    uint32_t data_out();
    void sha1_round(uint32_t w);
    void sha256_round(uint32_t w, uint32_t k);

    unsigned words() const { return mode_ == kSha1 ? 5 : 8; }
    unsigned rounds() const { return mode_ == kSha1 ? 80 : 64; }

    uint32_t mode_ = kIdle;
    std::array<uint32_t, 8> v_{};  // working variables a..h
    unsigned loaded_ = 0;          // MIDDATA writes of this block
    unsigned round_ = 0;           // rounds run
    bool have_word_ = false;       // SHA-256: schedule word waiting for its constant
    uint32_t word_ = 0;
    unsigned read_ = 0;            // DATAOUT reads of this block
    uint64_t blocks_ = 0;
};

}  // namespace trelvan::sim
