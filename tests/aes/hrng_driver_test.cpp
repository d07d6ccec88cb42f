// Random number generator driver on the board.
#include <gtest/gtest.h>

#include <algorithm>

#include "aes_board.h"

namespace aes_test {
namespace {

// NOPs the call executes.
size_t nops_in(AesBoard& b, const char* fn, std::initializer_list<uint32_t> args, uint32_t* result = nullptr) {
    // Recording spans just this call, so board setup and later reads don't add to the count. The
    // list holds one entry per executed instruction, so a NOP inside a loop counts once for each
    // pass. 0xBF00 is the 16-bit Thumb NOP.
    b.h.board().record_instructions(0, 0x50000);
    uint32_t r = b.h.call(fn, args);
    b.h.board().stop_recording();
    if (result) *result = r;
    const auto& ex = b.h.board().executed();
    return size_t(std::count_if(ex.begin(), ex.end(), [&](uint32_t pc) { return b.h.board().halfword(pc) == 0xBF00; }));
}

// Values written to the control register since the trace was last cleared, oldest first; clear the
// trace before the call under test.
std::vector<uint32_t> ctrl_writes(AesBoard& b) {
    std::vector<uint32_t> v;
    for (const auto& a : b.h.trace().writes_to(kHrngCtrl)) v.push_back(a.value);
    return v;
}
size_t lfsr_reads(AesBoard& b) { return b.h.trace().at(kLfsr).size(); }

TEST(HrngGetBytes, ZeroLengthWritesNothingButEnablesAndDisables) {
    AesBoard b;
    uint32_t buf = b.buffer(4);
    b.h.trace().clear();
    // Starts nonzero, so the zero checked below has to come from the call.
    uint32_t r = 1;
    EXPECT_EQ(nops_in(b, "HAL_HRNG_GetHrng", {buf, 0}, &r), 4u);  // two before enable, two before disable
    EXPECT_EQ(r, 0u);
    // Reads 12 bytes although the buffer was asked for 4, so a stray write just behind it would
    // show as well.
    EXPECT_EQ(b.read(buf, 12), Bytes(12, kFill));
    EXPECT_EQ(ctrl_writes(b), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(lfsr_reads(b), 0u);
    EXPECT_EQ(b.ahbenr() & kHrngClock, 0u);
    EXPECT_FALSE(b.h.trace().has_flag("HRNG"));
}

TEST(HrngGetBytes, EachByteIsTwoSamplesXoredWithRandomWaits) {
    AesBoard b;
    uint32_t buf = b.buffer(2, 1);
    // Per byte: sample, wait value (low 4 bits), sample, wait value (low 2 bits).
    b.hrng.script({0x1A5, 0x37, 0xFF3C, 0x06, 0xFF, 0x1F, 0x0F, 0xFF});
    // The delay is timed on its own first, to turn instruction counts into loop steps: an argument
    // of 0 gives the fixed cost, and an argument of 10 gives ten more steps. The symbol's low bit
    // is the Thumb marker and is cleared to get the code address.
    auto sym = b.h.image().find("hrng_delay");
    const uint32_t lo = sym->value & ~1u, hi = lo + sym->size;
    const uint64_t fixed = segments(b, lo, hi, "hrng_delay", {0}).length.at(0);
    const uint64_t per_step = (segments(b, lo, hi, "hrng_delay", {10}).length.at(0) - fixed) / 10;
    b.h.trace().clear();
    Segments s = segments(b, lo, hi, "HAL_HRNG_GetHrng", {buf, 2});
    // Only the low byte of a sample counts: 0x1A5 gives 0xA5, and 0xA5 ^ 0x3C = 0x99. The second
    // byte is 0xFF ^ 0x0F = 0xF0.
    EXPECT_EQ(b.read(buf, 2), (Bytes{0xA5 ^ 0x3C, 0xFF ^ 0x0F}));
    EXPECT_TRUE(b.guard_intact(buf, 2));
    std::vector<uint32_t> steps;
    // Inverts length = fixed + steps * per_step. The scripted wait values give 0x37 & 15 = 7, 0x06
    // & 3 = 2, 0x1F & 15 = 15 and 0xFF & 3 = 3.
    for (uint64_t len : s.length) steps.push_back(uint32_t((len - fixed) / per_step));
    EXPECT_EQ(steps, (std::vector<uint32_t>{7, 2, 15, 3}));
    EXPECT_EQ(lfsr_reads(b), 8u);
    EXPECT_EQ(b.hrng.ctrl() & 1, 0u);
    EXPECT_EQ(b.ahbenr() & kHrngClock, 0u);
    EXPECT_FALSE(b.h.trace().has_flag("HRNG"));
}

TEST(HrngGetBytes, CostsSixtyFourNopsPerByte) {
    AesBoard b;
    uint32_t buf = b.buffer(5);
    // The 4 are the enable and disable NOPs that a zero-length call also executes; five bytes add
    // 320.
    EXPECT_EQ(nops_in(b, "HAL_HRNG_GetHrng", {buf, 5}), 4u + 64u * 5);
}

TEST(HrngGetBytes, LeavesTheGeneratorDisabledAfterInit) {
    AesBoard b;
    b.h.call("HAL_HRNG_Init");
    ASSERT_EQ(b.hrng.ctrl() & 1, 1u);
    b.h.call("HAL_HRNG_GetHrng", {b.buffer(3), 3});
    EXPECT_EQ(b.hrng.ctrl() & 1, 0u);
    // Reading without a new Init is a mistake the board reports.
    b.h.trace().clear();
    b.h.call("HAL_HRNG_GetHrng_8");
    EXPECT_TRUE(b.h.trace().has_flag("HRNG"));
}

TEST(HrngWord, FirstSampleIsTheMostSignificantByte) {
    AesBoard b;
    b.h.call("HAL_HRNG_Init");
    // The bits above the low byte are noise that must not leak into the result; the low bytes 01,
    // 02, 03, 04 fill the word from the top down.
    b.hrng.script({0xFFFFFF01, 0x102, 0x3, 0xAB04});
    uint32_t r = 0;
    EXPECT_EQ(nops_in(b, "HAL_HRNG_GetHrng_32", {}, &r), 128u);
    EXPECT_EQ(r, 0x01020304u);
    b.hrng.script({0x1FE});
    EXPECT_EQ(nops_in(b, "HAL_HRNG_GetHrng_8", {}, &r), 32u);
    EXPECT_EQ(r, 0xFEu);
    EXPECT_FALSE(b.h.trace().has_flag("HRNG"));
}

TEST(HrngClock, OffAfterEveryOperation) {
    AesBoard b;
    // The order matters because one board runs the whole list: the single reads need the Init
    // before them, while the buffer reads enable the generator themselves, so the last entry works
    // although the one before it left the generator disabled.
    const struct {
        const char* fn;
        std::vector<uint32_t> args;
    } ops[] = {{"HAL_HRNG_Init", {}},      {"HAL_HRNG_GetHrng_8", {}}, {"HAL_HRNG_GetHrng_32", {}},
               {"HAL_HRNG_DeInit", {}},    {"HAL_HRNG_Init", {}},      {"HAL_HRNG_GetHrng", {b.buffer(8), 8}},
               {"HAL_HRNG_GetHrng", {b.buffer(1), 1}}};
    for (const auto& op : ops) {
        b.h.trace().clear();
        b.h.call_at(b.h.sym(op.fn), op.args);
        auto clock = b.h.trace().writes_to(kAhbenr);
        ASSERT_FALSE(clock.empty()) << op.fn;
        // The first clock write must switch the generator's clock on and the last must switch it
        // off; their instruction numbers bound the window checked below.
        EXPECT_TRUE(clock.front().value & kHrngClock) << op.fn;
        EXPECT_EQ(clock.back().value & kHrngClock, 0u) << op.fn;
        // Nothing reaches the generator outside the clocked window.
        for (const auto& a : b.h.trace().in_range(kHrngCtrl, kHrngCtrl + 8)) {
            EXPECT_GT(a.instruction, clock.front().instruction) << op.fn;
            EXPECT_LT(a.instruction, clock.back().instruction) << op.fn;
        }
    }
    EXPECT_FALSE(b.h.trace().has_flag("HRNG"));
}

TEST(HrngEnable, InitAndDeInitChangeOnlyBitZero) {
    AesBoard b;
    Rcc& rcc = *b.h.board().find<Rcc>();
    // The clock is on just while the test presets the control register, then off again, so Init
    // has to turn it on itself. 0x5A0 has bit 0 clear and other bits set, which shows whether Init
    // and DeInit keep the rest.
    rcc.write(Rcc::kAhbEnr, 4, rcc.reg(Rcc::kAhbEnr) | kHrngClock);
    b.hrng.write(Hrng::kCtrl, 4, 0x5A0);
    rcc.write(Rcc::kAhbEnr, 4, rcc.reg(Rcc::kAhbEnr) & ~kHrngClock);
    EXPECT_EQ(nops_in(b, "HAL_HRNG_Init", {}), 2u);
    EXPECT_EQ(b.hrng.ctrl(), 0x5A1u);
    b.h.call("HAL_HRNG_DeInit");
    EXPECT_EQ(b.hrng.ctrl(), 0x5A0u);
}

TEST(HrngSeed, SameSeedSameBytesOtherSeedOtherBytes) {
    auto draw = [](uint64_t seed) {
        // Each draw builds a new board, so the seed is the one thing that differs between draws.
        // With 32 bytes, two seeds giving equal output by chance is negligible.
        BoardConfig config;
        config.seed = seed;
        AesBoard b(config);
        uint32_t buf = b.buffer(32);
        b.h.call("HAL_HRNG_GetHrng", {buf, 32});
        return b.read(buf, 32);
    };
    EXPECT_EQ(draw(7), draw(7));
    EXPECT_NE(draw(7), draw(8));
}

}  // namespace
}  // namespace aes_test
