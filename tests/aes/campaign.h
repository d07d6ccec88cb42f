// Fault-injection campaign on the protected path: random requests (ECB and
// CBC, both directions, 1 to 16 blocks, random key length, word and byte
// entry points), each with one corrupted engine run, and as many requests
// without a fault. Shared by the regression test and the benchmark.
#pragma once

#include <random>

#include "aes_board.h"

namespace aes_test {

struct CampaignStats {
    unsigned faulted_calls = 0;
    unsigned detected = 0;               // returned AES_FAIL
    unsigned pass_with_wrong_output = 0; // returned AES_PASS with any wrong block
    unsigned failing_block_zero = 0;     // detected, and the faulted block is all zero
    unsigned earlier_blocks_correct = 0; // detected, and every block before it is right
    unsigned later_blocks_untouched = 0; // detected, and no block after it was written
    unsigned fault_not_applied = 0;      // the faulted run never happened
    unsigned clean_calls = 0;
    unsigned clean_correct = 0;          // AES_PASS and every block right
    unsigned clock_or_generator_left_on = 0;
};

inline CampaignStats run_campaign(unsigned calls, uint64_t seed) {
    BoardConfig config;
    config.seed = seed;
    AesBoard b(config);
    b.h.trace().enabled = false;  // flags are still recorded
    std::mt19937_64 rng(seed);
    auto bytes = [&](size_t n) {
        Bytes v(n);
        for (auto& x : v) x = uint8_t(rng());
        return v;
    };
    CampaignStats s;
    for (unsigned i = 0; i < 2 * calls; ++i) {
        const bool faulted = i < calls;
        b.h.free_all();
        Bytes key = bytes(16 + 8 * (rng() % 3));
        const bool cbc = rng() & 1, encrypt = rng() & 1, words = rng() & 1;
        const uint32_t blocks = 1 + uint32_t(rng() % 16);
        const uint32_t misalign = words ? 0 : 1 + uint32_t(rng() % 3);
        Bytes in = bytes(16 * blocks), iv = bytes(16);
        Bytes want = reference(key, cbc, encrypt, iv, in);

        b.set_key_u8(key, misalign);
        uint32_t pin = b.place(in, misalign), out = b.buffer(16 * blocks, misalign), piv = b.place(iv, misalign);
        uint32_t bad_block = 0;
        if (faulted) {
            bad_block = uint32_t(rng() % blocks);
            uint32_t run = uint32_t(rng() % 2), word = uint32_t(rng() % 4), bit = uint32_t(rng() % 32);
            b.aes.inject({2 * bad_block + run, int(word), 1u << bit});
        }
        uint32_t code = b.crypt(words ? "HAL_AES_Crypt" : "HAL_AES_Crypt_U8", pin, out, blocks, encrypt ? kEnc : kDec,
                                cbc ? kCbc : kEcb, piv, kProtected);
        Bytes got = b.read(out, 16 * blocks);
        if ((b.ahbenr() & (kAesClock | kHrngClock)) || (b.hrng.ctrl() & 1)) ++s.clock_or_generator_left_on;

        if (!faulted) {
            ++s.clean_calls;
            if (code == kPass && got == want) ++s.clean_correct;
            continue;
        }
        ++s.faulted_calls;
        if (b.aes.fault_pending()) {
            ++s.fault_not_applied;
            b.aes.clear_fault();
        }
        if (code == kPass) {
            if (got != want) ++s.pass_with_wrong_output;
            continue;
        }
        ++s.detected;
        bool earlier = true, later = true;
        for (uint32_t n = 0; n < blocks; ++n) {
            if (n < bad_block) earlier = earlier && block(got, n) == block(want, n);
            if (n > bad_block) later = later && block(got, n) == Bytes(16, kFill);
        }
        if (block(got, bad_block) == Bytes(16, 0)) ++s.failing_block_zero;
        if (earlier) ++s.earlier_blocks_correct;
        if (later) ++s.later_blocks_untouched;
    }
    return s;
}

}  // namespace aes_test
