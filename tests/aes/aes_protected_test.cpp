// The fault-protected path: a corrupted engine run is caught and wiped, the
// random waits come from the generator, and a short fault campaign.
#include <gtest/gtest.h>

#include <algorithm>

#include "aes_board.h"
#include "campaign.h"

namespace aes_test {
namespace {

// Runs the AES driver on a simulated board and checks what each call returns, what it leaves in
// memory and how often the engine ran. The fault tests arm one corruption with inject() before the
// call, then compare the output block by block with a reference result. The wait tests turn
// instruction counts of delay() back into step counts, which needs delay() to be linear in its
// argument; a separate test checks that. The last test runs a seeded batch of random requests and
// expects exact totals.
const Bytes kKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");

Bytes five_blocks() {
    Bytes b;
    // The cast wraps modulo 256, but 7 is odd, so all 80 bytes differ and no two blocks are alike.
    // A block written to the wrong place therefore can't match.
    for (int i = 0; i < 80; ++i) b.push_back(uint8_t(i * 7 + 3));
    return b;
}

// ---- Faults --------------------------------------------------------------------------

struct FaultCase {
    const char* name;
    uint8_t mode, op;
    uint64_t run;  // 0: first run of block 3, 1: second
    int word;
    uint32_t mask;
    // Picks the byte entry point and shifts all three buffers one byte off alignment.
    bool bytes;
};

class InjectedFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(InjectedFault, WipesTheBlockAndStops) {
    const FaultCase c = GetParam();
    AesBoard b;
    b.set_key_u8(kKey);
    const Bytes in = five_blocks();
    const Bytes want = reference(kKey, c.mode == kCbc, c.op == kEnc, kIv, in);
    uint32_t misalign = c.bytes ? 1 : 0;
    uint32_t pin = b.place(in, misalign), out = b.buffer(80, misalign), piv = b.place(kIv, misalign);
    // Two runs per block: block 3 is runs 6 and 7.
    b.aes.inject({6 + c.run, c.word, c.mask});
    uint32_t code = b.crypt(c.bytes ? "HAL_AES_Crypt_U8" : "HAL_AES_Crypt", pin, out, 5, c.op, c.mode, piv, kProtected);
    Bytes got = b.read(out, 80);
    EXPECT_EQ(code, kFail);
    // Shows that the armed run was reached, so the failure code belongs to the injected fault.
    EXPECT_FALSE(b.aes.fault_pending());
    for (size_t n = 0; n < 3; ++n) EXPECT_EQ(block(got, n), block(want, n)) << "block " << n;
    EXPECT_EQ(block(got, 3), Bytes(16, 0));
    // The output buffer starts out filled with kFill, so finding it here means the last block was
    // never written.
    EXPECT_EQ(block(got, 4), Bytes(16, kFill));
    EXPECT_TRUE(b.guard_intact(out, 80));
    // Runs count from 0, so blocks 0 to 3 take runs 0 to 7. The total is 8 even when run 6 is the
    // corrupted one, because the second run of the pair still happens.
    EXPECT_EQ(b.aes.runs(), 8u) << "no run after the failing block";
    EXPECT_EQ(b.ahbenr() & (kAesClock | kHrngClock), 0u);
    EXPECT_EQ(b.hrng.ctrl() & 1, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, InjectedFault,
    ::testing::Values(FaultCase{"EcbEncryptSecondRun", kEcb, kEnc, 1, -1, 0xFFFFFFFF, false},
                      FaultCase{"EcbDecryptFirstRun", kEcb, kDec, 0, 2, 1u << 13, false},
                      FaultCase{"CbcEncryptSecondRunOneBit", kCbc, kEnc, 1, 0, 1u << 31, false},
                      FaultCase{"CbcEncryptFirstRun", kCbc, kEnc, 0, 3, 1u << 0, true},
                      FaultCase{"CbcDecryptSecondRun", kCbc, kDec, 1, 1, 1u << 7, true},
                      FaultCase{"CbcDecryptFirstRun", kCbc, kDec, 0, -1, 0x00010000, false},
                      FaultCase{"EcbBytesSecondRun", kEcb, kEnc, 1, 3, 1u << 24, true}),
    [](const auto& i) { return std::string(i.param.name); });

// The single verified block on its own.
TEST(InjectedFault, VerifiedBlockReturnsFailAndZeroes) {
    AesBoard b;
    b.set_key_u8(kKey);
    Rcc& rcc = *b.h.board().find<Rcc>();
    // These functions are called directly, not through crypt(), so the test sets the engine clock
    // bit itself and keeps the other enable bits.
    rcc.write(Rcc::kAhbEnr, 4, rcc.reg(Rcc::kAhbEnr) | kAesClock);
    for (const char* fn : {"aes_func_dfa", "aes_func_dfa_u8"}) {
        for (uint64_t run : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << fn << " run " << run);
            uint32_t in = b.place(kIv, 1), out = b.buffer(16, 3);
            // The run index counts from this call, not from the board's creation, so 0 and 1 still
            // hit the right run although the loop reuses one board.
            b.aes.inject({run, 1, 0x00000100});
            EXPECT_EQ(b.h.call(fn, {in, out, kEcb}), kFail);
            EXPECT_EQ(b.read(out, 16), Bytes(16, 0));
            EXPECT_TRUE(b.guard_intact(out, 16));
        }
        // A call without a fault on the same board must pass, so the earlier failures leave
        // nothing behind.
        uint32_t in = b.place(kIv, 1), out = b.buffer(16, 3);
        EXPECT_EQ(b.h.call(fn, {in, out, kEcb}), kPass);
        EXPECT_EQ(b.read(out, 16), aes_block(kKey, false, kIv));
    }
}

// ---- Random waits ---------------------------------------------------------------------

// Steps of each delay() call made during one aes_func_dfa call, in order, and
// whether each call fell where it belongs: the first between the two engine
// runs, the second after both.
struct Waits {
    std::vector<uint32_t> steps;
    bool first_between_runs = false, second_after_runs = false;
};

Waits measure_waits(AesBoard& b, uint8_t rnd) {
    auto sym = b.h.image().find("delay");
    // Bit 0 of a Thumb function symbol marks the instruction set and is not part of the address,
    // so it is masked off.
    const uint32_t lo = sym->value & ~1u, hi = lo + sym->size;
    // Instructions inside delay(n) = fixed + n * per_step.
    const uint64_t fixed = segments(b, lo, hi, "delay", {0}).length.at(0);
    // Dividing the difference by 10 cancels the fixed cost. If delay(0) took 6 instructions and
    // delay(10) took 46, a step would be 4, and a measured length of 54 would mean 12 steps.
    const uint64_t per_step = (segments(b, lo, hi, "delay", {10}).length.at(0) - fixed) / 10;

    uint32_t in = b.place(kIv), out = b.buffer(16);
    // The byte is sample XOR sample; the generator's own two wait reads give 0.
    b.hrng.script({rnd, 0, 0, 0});
    // Drops accesses recorded by earlier calls, so the counts of 8 below cover this call alone.
    b.h.trace().clear();
    Segments s = segments(b, lo, hi, "aes_func_dfa", {in, out, kEcb});
    Waits w;
    for (uint64_t len : s.length) w.steps.push_back(uint32_t((len - fixed) / per_step));
    const auto& entries = s.at;
    auto datain = b.h.trace().writes_to(kDatain);
    auto dataout = b.h.trace().filter([](const Access& a) { return !a.write && a.addr == kDataout; });
    // Two runs of four words give 8 writes and 8 reads. With other counts both flags stay false
    // and the test fails, instead of indexing past the end.
    if (entries.size() == 2 && datain.size() == 8 && dataout.size() == 8) {
        // Read 3 is the last output word of the first run, and write 4 is the first input word of
        // the second.
        w.first_between_runs = entries[0] > dataout[3].instruction && entries[0] < datain[4].instruction;
        w.second_after_runs = entries[1] > dataout[7].instruction;
    }
    return w;
}

struct WaitCase {
    uint8_t rnd;
    uint32_t first, second;
};

class RandomWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(RandomWaits, LowNibbleThenHighNibble) {
    const WaitCase c = GetParam();
    AesBoard b;
    b.set_key_u8(kKey);
    Rcc& rcc = *b.h.board().find<Rcc>();
    rcc.write(Rcc::kAhbEnr, 4, rcc.reg(Rcc::kAhbEnr) | kAesClock);
    Waits w = measure_waits(b, c.rnd);
    // Comparing whole vectors also requires exactly two delay() calls.
    EXPECT_EQ(w.steps, (std::vector<uint32_t>{c.first, c.second}));
    EXPECT_TRUE(w.first_between_runs);
    EXPECT_TRUE(w.second_after_runs);
    EXPECT_EQ(b.hrng.ctrl() & 1, 0u) << "generator left disabled";
}

// 0x3C splits into low nibble 12 and high nibble 3. 0xF0 and 0x0F put both extremes, 0 and 15, in
// each position, so swapped nibbles would show. Test names use the decimal value, such as Rnd60
// for 0x3C.
INSTANTIATE_TEST_SUITE_P(Bytes, RandomWaits,
                         ::testing::Values(WaitCase{0x3C, 12, 3}, WaitCase{0xF0, 0, 15}, WaitCase{0x0F, 15, 0}),
                         [](const auto& i) { return "Rnd" + std::to_string(i.param.rnd); });

TEST(RandomWaits, DelayRunsExactlyCountSteps) {
    AesBoard b;
    b.h.call("delay", {0});
    const uint64_t zero = b.h.last_instructions();
    b.h.call("delay", {1});
    const uint64_t one = b.h.last_instructions();
    b.h.call("delay", {15});
    EXPECT_EQ(b.h.last_instructions(), zero + 15 * (one - zero));
    // Without this, a delay() that ignored its count would satisfy the equation above, and the
    // step cost that measure_waits divides by would be zero.
    EXPECT_GT(one, zero);
}

// ---- Campaign -----------------------------------------------------------------------

TEST(FaultCampaign, EveryInjectedFaultIsCaughtAndCleanCallsAreRight) {
    // Makes 200 faulted calls, then 200 clean ones; the fixed seed repeats the same requests each
    // time.
    CampaignStats s = run_campaign(200, 0xC0FFEE);
    EXPECT_EQ(s.faulted_calls, 200u);
    // A fault that never fired would make its call prove nothing, so none may be left pending.
    EXPECT_EQ(s.fault_not_applied, 0u);
    EXPECT_EQ(s.detected, 200u);
    EXPECT_EQ(s.pass_with_wrong_output, 0u);
    EXPECT_EQ(s.failing_block_zero, 200u);
    EXPECT_EQ(s.earlier_blocks_correct, 200u);
    EXPECT_EQ(s.later_blocks_untouched, 200u);
    EXPECT_EQ(s.clean_calls, 200u);
    EXPECT_EQ(s.clean_correct, 200u);
    EXPECT_EQ(s.clock_or_generator_left_on, 0u);
}

}  // namespace
}  // namespace aes_test
