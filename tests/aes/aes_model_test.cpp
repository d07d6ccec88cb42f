// The engine and generator models on their own: register behaviour, byte
// order against nettle, timing of the done bits, clock gating, faults.
#include <gtest/gtest.h>

#include <random>

#include "aes_board.h"

namespace aes_test {
namespace {

// Drives the models' registers directly instead of going through the driver; the core is used only
// to let time pass. Tests must turn on the clock of the block they use, because a fresh fixture
// does not do it for them.
class ModelTest : public ::testing::Test {
protected:
    // Changes one enable bit and keeps the others, so the engine and generator clocks can be
    // switched independently.
    void clock(uint32_t bit, bool on) {
        Rcc& rcc = *b.h.board().find<Rcc>();
        uint32_t v = rcc.reg(Rcc::kAhbEnr);
        rcc.write(Rcc::kAhbEnr, 4, on ? v | bit : v & ~bit);
    }
    // Lets virtual time pass by running code on the core.
    void wait_cycles(uint32_t n) {
        // Repeats a short firmware delay until the target is reached, so at least n cycles pass
        // and usually some more. Tests may rely on the minimum, not on an exact count.
        uint64_t until = b.h.board().cycles() + n;
        while (b.h.board().cycles() < until) b.h.call("delay", {1});
    }
    // The length and swap bits go in before the key words, because the model checks the word count
    // against the length when expansion starts. The plain CTRL write drops direction and any other
    // setting, so callers set those afterwards. A failed ASSERT in here leaves only this helper,
    // and the test goes on.
    void load_key(const Bytes& key, bool swap) {
        uint32_t len = key.size() == 24 ? Aes::kCtrlKey192 : key.size() == 32 ? Aes::kCtrlKey256 : 0;
        b.aes.write(Aes::kCtrl, 4, len | (swap ? Aes::kCtrlSwap : 0));
        for (uint32_t w : words(key, swap)) b.aes.write(Aes::kKeyin, 4, w);
        b.aes.write(Aes::kCtrl, 4, b.aes.ctrl() | Aes::kCtrlKeyExpand);
        wait_cycles(Aes::kKeyCycles);
        ASSERT_TRUE(b.aes.read(Aes::kState, 4) & Aes::kStateKeyDone);
        b.aes.write(Aes::kState, 4, 2);
    }
    // Needs the clock on and a key loaded. It acknowledges the block before reading DATAOUT, and
    // that plain write of 1 also clears the chain bit in STATE.
    std::vector<uint32_t> run_block(const Bytes& in, bool swap) {
        for (uint32_t w : words(in, swap)) b.aes.write(Aes::kDatain, 4, w);
        b.aes.write(Aes::kCtrl, 4, b.aes.ctrl() | Aes::kCtrlStart);
        wait_cycles(Aes::kBlockCycles);
        b.aes.write(Aes::kState, 4, 1);
        std::vector<uint32_t> out;
        for (int k = 0; k < 4; ++k) out.push_back(b.aes.read(Aes::kDataout, 4));
        return out;
    }
    // Word k = bytes 4k..4k+3, first byte on top; with swap, first byte at the bottom.
    static std::vector<uint32_t> words(const Bytes& bytes, bool swap) {
        std::vector<uint32_t> w;
        for (size_t i = 0; i < bytes.size(); i += 4) {
            // Bytes 00 11 22 33 give 0x00112233, or 0x33221100 with swap. The input length must be
            // a multiple of 4, since each step reads four bytes.
            uint32_t be = uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 | uint32_t(bytes[i + 2]) << 8 | bytes[i + 3];
            w.push_back(swap ? __builtin_bswap32(be) : be);
        }
        return w;
    }

    AesBoard b;
};

TEST_F(ModelTest, BlocksMatchNettleInBothByteOrders) {
    // The fixed seed makes the keys and blocks the same on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(1);
    clock(kAesClock, true);
    for (size_t key_bytes : {16u, 24u, 32u})
        for (bool swap : {false, true})
            for (bool decrypt : {false, true}) {
                SCOPED_TRACE(::testing::Message() << key_bytes << " " << swap << " " << decrypt);
                Bytes key(key_bytes), in(16);
                for (auto& x : key) x = uint8_t(rng());
                for (auto& x : in) x = uint8_t(rng());
                load_key(key, swap);
                // Set after load_key, whose first CTRL write would erase the direction. The next
                // pass clears it again in the same way.
                b.aes.write(Aes::kCtrl, 4, b.aes.ctrl() | (decrypt ? Aes::kCtrlDecrypt : 0));
                EXPECT_EQ(run_block(in, swap), words(aes_block(key, decrypt, in), swap));
            }
    EXPECT_FALSE(b.h.trace().has_flag("AES"));
}

// Follows one block through STATE by hand: no done bit right after the start, done after
// kBlockCycles, and cleared only by writing a 1 to that very bit. The chain bit behaves
// differently and simply holds what was last written.
TEST_F(ModelTest, DoneBitsRiseAfterTheWorkAndClearOnAWrittenOne) {
    clock(kAesClock, true);
    load_key(hex("000102030405060708090a0b0c0d0e0f"), false);
    for (uint32_t w : words(hex("00112233445566778899aabbccddeeff"), false)) b.aes.write(Aes::kDatain, 4, w);
    b.aes.write(Aes::kCtrl, 4, Aes::kCtrlStart);
    EXPECT_EQ(b.aes.read(Aes::kState, 4) & Aes::kStateBlockDone, 0u);
    EXPECT_EQ(b.aes.read(Aes::kCtrl, 4) & Aes::kCtrlStart, 0u) << "start is a trigger";
    // Too early, so it must be flagged. It must not use up an output word either: the first read
    // after completion still returns word 0, 0x69c4e0d8.
    b.aes.read(Aes::kDataout, 4);
    EXPECT_TRUE(b.h.trace().has_flag("AES")) << "DATAOUT before done";
    b.h.trace().clear();
    wait_cycles(Aes::kBlockCycles);
    EXPECT_EQ(b.aes.read(Aes::kState, 4), Aes::kStateBlockDone);
    b.aes.write(Aes::kState, 4, Aes::kStateKeyDone | Aes::kStateChainEnd);  // does not acknowledge the block
    EXPECT_EQ(b.aes.read(Aes::kState, 4), Aes::kStateBlockDone | Aes::kStateChainEnd);
    b.aes.write(Aes::kState, 4, 1);
    EXPECT_EQ(b.aes.read(Aes::kState, 4), 0u) << "bit 2 holds the last written value";
    EXPECT_EQ(b.aes.read(Aes::kDataout, 4), 0x69c4e0d8u);
    EXPECT_FALSE(b.h.trace().has_flag("AES"));
}

// The value leaves out only the two trigger bits and the length bits, so everything written has to
// read back unchanged.
TEST_F(ModelTest, CtrlKeepsWhatWasWrittenButTheTriggers) {
    clock(kAesClock, true);
    b.aes.write(Aes::kCtrl, 4, 0xFFFFFF00 | Aes::kCtrlSwap | Aes::kCtrlDecrypt);
    EXPECT_EQ(b.aes.read(Aes::kCtrl, 4), 0xFFFFFF00 | Aes::kCtrlSwap | Aes::kCtrlDecrypt);
}

TEST_F(ModelTest, UnclockedAccessesAreIgnoredAndFlagged) {
    clock(kAesClock, true);
    b.aes.write(Aes::kCtrl, 4, Aes::kCtrlSwap);
    clock(kAesClock, false);
    b.h.trace().clear();
    b.aes.write(Aes::kCtrl, 4, Aes::kCtrlKey256);
    b.aes.write(Aes::kDatain, 4, 1);
    EXPECT_EQ(b.aes.read(Aes::kCtrl, 4), 0u);
    // Two ignored writes and one ignored read make three flags. The read returns 0 although ctrl()
    // shows that the register still holds its value.
    EXPECT_EQ(b.h.trace().flags().size(), 3u);
    EXPECT_EQ(b.aes.ctrl(), Aes::kCtrlSwap) << "kept while unclocked";
    clock(kAesClock, true);
    b.h.trace().clear();
    // The ignored DATAIN word did not count.
    for (int k = 0; k < 4; ++k) b.aes.write(Aes::kDatain, 4, k);
    EXPECT_FALSE(b.h.trace().has_flag("AES"));
}

// Four words are written where a 192-bit key needs six. The mismatch is flagged when expansion is
// requested.
TEST_F(ModelTest, KeyWordCountMustMatchTheLengthBits) {
    clock(kAesClock, true);
    b.aes.write(Aes::kCtrl, 4, Aes::kCtrlKey192);
    for (int k = 0; k < 4; ++k) b.aes.write(Aes::kKeyin, 4, k);
    b.aes.write(Aes::kCtrl, 4, Aes::kCtrlKey192 | Aes::kCtrlKeyExpand);
    EXPECT_TRUE(b.h.trace().has_flag("AES"));
}

TEST_F(ModelTest, FaultCorruptsTheChosenRunWordAndBit) {
    clock(kAesClock, true);
    Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), in = hex("6bc1bee22e409f96e93d7e117393172a");
    load_key(key, false);
    const auto good = words(aes_block(key, false, in), false);
    // The fields are the run to hit, counted from the injection, the output word, and the mask to
    // flip. Here it is the second run, word 2, bit 5.
    b.aes.inject({1, 2, 1u << 5});
    EXPECT_EQ(run_block(in, false), good) << "run 0 untouched";
    auto bad = good;
    bad[2] ^= 1u << 5;
    EXPECT_EQ(run_block(in, false), bad);
    EXPECT_FALSE(b.aes.fault_pending());
    EXPECT_EQ(run_block(in, false), good) << "one run only";
    // Run 0 now means the very next run, although three have already happened. Word -1 selects all
    // four, and a full mask turns each into its complement.
    b.aes.inject({0, -1, 0xFFFFFFFF});
    auto all = run_block(in, false);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(all[k], ~good[k]);
    EXPECT_EQ(b.aes.runs(), 4u);
}

// ---- Generator ------------------------------------------------------------------------

TEST_F(ModelTest, GeneratorIsTheSeededSequenceThenScriptedValues) {
    clock(kHrngClock, true);
    b.hrng.write(Hrng::kCtrl, 4, Hrng::kEnable);
    // Tracks the generator from the same seed. The two scripted reads must not advance the seeded
    // sequence, so the read after them gives its fifth value.
    uint64_t state = b.h.board().config().seed;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.hrng.read(Hrng::kLfsr, 4), Hrng::next(state));
    b.hrng.script({7, 8});
    EXPECT_EQ(b.hrng.read(Hrng::kLfsr, 4), 7u);
    EXPECT_EQ(b.hrng.read(Hrng::kLfsr, 4), 8u);
    EXPECT_EQ(b.hrng.read(Hrng::kLfsr, 4), Hrng::next(state));
    EXPECT_FALSE(b.h.trace().has_flag("HRNG"));
}

// Separates two ways of stopping. Without a clock, reads give 0 and writes are dropped, so the
// enable bit survives the attempt to clear it. With a clock but disabled, reads repeat the last
// value and are flagged.
TEST_F(ModelTest, GeneratorStandsStillWhileDisabledAndKeepsItsEnableUnclocked) {
    clock(kHrngClock, true);
    b.hrng.write(Hrng::kCtrl, 4, Hrng::kEnable);
    uint32_t last = b.hrng.read(Hrng::kLfsr, 4);
    clock(kHrngClock, false);
    b.h.trace().clear();
    EXPECT_EQ(b.hrng.read(Hrng::kLfsr, 4), 0u);
    b.hrng.write(Hrng::kCtrl, 4, 0);
    EXPECT_EQ(b.hrng.ctrl(), Hrng::kEnable);
    EXPECT_EQ(b.h.trace().flags().size(), 2u);
    clock(kHrngClock, true);
    b.hrng.write(Hrng::kCtrl, 4, 0);
    b.h.trace().clear();
    EXPECT_EQ(b.hrng.read(Hrng::kLfsr, 4), last);
    EXPECT_TRUE(b.h.trace().has_flag("HRNG"));
}

}  // namespace
}  // namespace aes_test
