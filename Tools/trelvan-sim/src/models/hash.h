// Hash engine (HASH_BASE): the compression rounds of SHA-1 and SHA-256 on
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

struct HashState {
    std::array<uint32_t, 4> regs{};  // unused: every register is a port
    uint32_t mode = 0;
    std::array<uint32_t, 8> v{};     // working variables a..h
    unsigned loaded = 0;             // MIDDATA writes of this block
    unsigned round = 0;              // rounds run
    bool have_word = false;          // SHA-256: schedule word waiting for its constant
    uint32_t word = 0;
    unsigned read = 0;               // DATAOUT reads of this block
    uint64_t blocks = 0;             // kept across blocks and resets
};

class HashEngine : public RegisterModel<HashEngine, HashState> {
public:
    static constexpr uint32_t kBase = 0x50060C00;
    static constexpr uint32_t kDataIn = 0x00, kMidData = 0x04, kCtrl = 0x08, kDataOut = 0x0C;
    static constexpr uint32_t kIdle = 0x0, kSha1 = 0x2, kSha256 = 0x4;
    static constexpr uint32_t kClockBit = 1u << 27;

    explicit HashEngine(Board& board);
    void reset() override;

    // Blocks whose last round ran (for tests of the traffic).
    uint64_t blocks() const { return s_.blocks; }

private:
    static const Register<HashEngine> kRegisters[];
    const char* refuses(const Register<HashEngine>&, bool) const override;
    void forget_block();
    void select(uint32_t&, uint32_t value);
    void load_state(uint32_t&, uint32_t value);
    void data_in(uint32_t&, uint32_t value);
    uint32_t data_out(uint32_t&);
    void sha1_round(uint32_t w);
    void sha256_round(uint32_t w, uint32_t k);

    unsigned words() const { return s_.mode == kSha1 ? 5 : 8; }
    unsigned rounds() const { return s_.mode == kSha1 ? 80 : 64; }
};

}  // namespace trelvan::sim
