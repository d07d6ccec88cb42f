// AES driver on the board: known answers, key loading, single blocks, the
// chaining modes and their state, on the normal and the protected path.
#include <gtest/gtest.h>

#include <tuple>

#include "aes_board.h"

namespace aes_test {
namespace {

// Accesses to the engine and to AHBENR, in order.
std::vector<Access> engine_traffic(Trace& t) {
    // The window covers the engine's registers only, so generator accesses at 0x50060800 drop out;
    // tests that need them build their own filter. Reads are kept as well as writes, which lets
    // callers check read-modify-write pairs and polls.
    return t.filter([](const Access& a) { return (a.addr >= kAesBase && a.addr < kAesBase + 0x28) || a.addr == kAhbenr; });
}
// Keeps the order of the accesses but drops address, direction and instruction number, so the
// input should already be filtered down to one register.
std::vector<uint32_t> values(const std::vector<Access>& v) {
    std::vector<uint32_t> out;
    for (const auto& a : v) out.push_back(a.value);
    return out;
}
std::vector<uint32_t> writes(Trace& t, uint32_t addr) { return values(t.writes_to(addr)); }

// Needed before calling aes_func or aes_func_u8 directly: the key load ends with the AES clock
// off, and these two functions go straight to DATAIN without touching AHBENR. The other enable
// bits are preserved.
void set_aes_clock(AesBoard& b, bool on) {
    Rcc& rcc = *b.h.board().find<Rcc>();
    uint32_t v = rcc.reg(Rcc::kAhbEnr);
    rcc.write(Rcc::kAhbEnr, 4, on ? v | kAesClock : v & ~kAesClock);
}

const Bytes kFipsKey128 = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kFipsPlain = hex("00112233445566778899aabbccddeeff");
const Bytes kFipsCipher128 = hex("69c4e0d86a7b0430d8cdb78070b4c55a");
const Bytes kSpKey128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kSpIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kSpPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// ---- Known answers ------------------------------------------------------------

struct Kat {
    const char* name;
    const char* key;
    const char* iv;  // null: ECB
    const char* plain;
    const char* cipher;
};

// Every row runs in both directions over every route, so the 9 rows, 4 routes and 2 directions
// make 72 cases. A null iv is what selects ECB later in run_route, so a CBC row must carry one.
const Kat kKats[] = {
    {"Fips197C1", "000102030405060708090a0b0c0d0e0f", nullptr, "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"Fips197C2", "000102030405060708090a0b0c0d0e0f1011121314151617", nullptr, "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"Fips197C3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"Sp800Ecb128", "2b7e151628aed2a6abf7158809cf4f3c", nullptr,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"Sp800Ecb192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nullptr,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"Sp800Ecb256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr,
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"Sp800Cbc128", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"Sp800Cbc192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"Sp800Cbc256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// How a request reaches the engine: byte buffers at odd addresses with the
// swap bit, or big-endian word values without it; normal or protected path.
struct Route {
    const char* name;
    bool bytes;
    uint32_t security;
};
// The two protected routes use different security values, 0 and 0xFFFFFFFF, because any value
// other than kNormal is expected to take the protected path.
const Route kRoutes[] = {
    {"BytesNormal", true, kNormal},
    {"BytesProtected", true, kProtected},
    {"WordsNormal", false, kNormal},
    {"WordsProtected", false, 0xFFFFFFFF},
};

// Runs one request along a route; returns the output bytes in FIPS order.
Bytes run_route(AesBoard& b, const Route& r, const Bytes& key, const Bytes* iv, bool encrypt, const Bytes& in,
                uint32_t* result) {
    uint32_t len = uint32_t(in.size()), out;
    // The key must be loaded in the same style as the data: set_key_u8 turns the swap bit on and
    // set_key_words leaves it off, and that bit also governs how DATAIN and DATAOUT words are
    // read. Mixing the two styles would scramble each group of four bytes.
    if (r.bytes) {
        b.set_key_u8(key);
        // Input, output and iv get offsets 1, 3 and 2, and the key 1, so no buffer is word-aligned
        // and each pointer has its own misalignment.
        uint32_t pin = b.place(in, 1);
        out = b.buffer(len, 3);
        // ECB passes address 0 as the iv, which also checks that the driver runs ECB without one.
        uint32_t piv = iv ? b.place(*iv, 2) : 0;
        *result = b.crypt("HAL_AES_Crypt_U8", pin, out, len / 16, encrypt ? kEnc : kDec, iv ? kCbc : kEcb, piv, r.security);
        // The 8 fill bytes after the output must survive, which catches a driver that writes past
        // len.
        EXPECT_TRUE(b.guard_intact(out, len));
        return b.read(out, len);
    }
    b.set_key_words(key);
    // Without the swap bit the engine wants the first byte of each group on top. Bytes 00 11 22 33
    // are stored as 33 22 11 00, so the little-endian core loads 0x00112233 and writes that to
    // DATAIN.
    uint32_t pin = b.place(be_words(in));
    out = b.buffer(len);
    uint32_t piv = iv ? b.place(be_words(*iv)) : 0;
    *result = b.crypt("HAL_AES_Crypt", pin, out, len / 16, encrypt ? kEnc : kDec, iv ? kCbc : kEcb, piv, r.security);
    EXPECT_TRUE(b.guard_intact(out, len));
    // The output lies in memory as word values too; reversing each group again gives back the
    // standard byte order, since be_words is its own inverse.
    return be_words(b.read(out, len));
}

class KnownAnswer : public ::testing::TestWithParam<std::tuple<Kat, Route, bool>> {};

// Each case gets a fresh board, so no key, CTRL setting or chaining value carries over. Besides
// the data, it checks that the call leaves the AES clock off and that neither model flagged a
// misuse, such as an unclocked access or a DATAOUT read before the done bit.
TEST_P(KnownAnswer, MatchesStandard) {
    auto [kat, route, encrypt] = GetParam();
    AesBoard b;
    Bytes key = hex(kat.key), plain = hex(kat.plain), cipher = hex(kat.cipher);
    Bytes iv = kat.iv ? hex(kat.iv) : Bytes();
    uint32_t result = 1;
    // The vector's plain and cipher sides trade places for decryption. The iv is handed over by
    // pointer so that null can stand for ECB.
    Bytes got = run_route(b, route, key, kat.iv ? &iv : nullptr, encrypt, encrypt ? plain : cipher, &result);
    EXPECT_EQ(result, kPass);
    EXPECT_EQ(got, encrypt ? cipher : plain);
    EXPECT_EQ(b.ahbenr() & kAesClock, 0u);
    EXPECT_FALSE(b.h.trace().has_flag("AES"));
    EXPECT_FALSE(b.h.trace().has_flag("HRNG"));
}

INSTANTIATE_TEST_SUITE_P(Vectors, KnownAnswer,
                         ::testing::Combine(::testing::ValuesIn(kKats), ::testing::ValuesIn(kRoutes), ::testing::Bool()),
                         [](const auto& info) {
                             // Joins row, route and direction, for example
                             // Fips197C1BytesNormalEncrypt. The row and route names must stay
                             // alphanumeric and their combinations unique, or GoogleTest rejects
                             // the suite.
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name +
                                    (std::get<2>(info.param) ? "Encrypt" : "Decrypt");
                         });

// ---- Key loading --------------------------------------------------------------

struct KeyLoad {
    // key_len is the length code passed to the driver, not a byte count; words is how many KEYIN
    // writes that code should cause.
    uint8_t key_len, swap_en;
    unsigned words;
    uint32_t ctrl;  // CTRL after the load
};

class KeyLoading : public ::testing::TestWithParam<KeyLoad> {};

// Checks the load as an ordered trace rather than by its result alone: clock on, CTRL zeroed, swap
// and length bits, key words, expansion, acknowledgement, clock off. It first dirties CTRL, so a
// load that only ORs bits in would fail.
TEST_P(KeyLoading, WritesWordsAndBitsAfterClearingCtrl) {
    const KeyLoad c = GetParam();
    AesBoard b;
    // Leave direction and protection settings in CTRL for the load to clear.
    b.set_key_u8(kSpKey128);
    uint32_t blk = b.place(kSpPlain, 0);
    // Only the side effects on CTRL matter here, so the output is not checked: decryption sets bit
    // 2, and the protected path sets bits 8 and 9, together 0x0304.
    ASSERT_EQ(b.crypt("HAL_AES_Crypt", blk, blk, 1, kDec, kEcb, 0, kProtected), kPass);
    ASSERT_NE(b.aes.ctrl() & 0x0304, 0u);

    std::vector<uint32_t> key_words;
    // Multiplication binds tighter than the XOR, so the words are 0xA1020304, 0xA2040608 and so
    // on. All eight differ, so a swapped, repeated or skipped word shows up.
    for (uint32_t k = 0; k < 8; ++k) key_words.push_back(0x01020304u * (k + 1) ^ 0xA0000000u);
    Bytes key_bytes;
    // Stores each word low byte first, so the little-endian core loads exactly the values in
    // key_words. The swap setting changes only how the engine reads them, not what is written to
    // KEYIN.
    for (uint32_t w : key_words)
        for (int i = 0; i < 4; ++i) key_bytes.push_back(uint8_t(w >> (8 * i)));

    b.h.trace().clear();
    b.h.call("HAL_AES_SetKey", {b.place(key_bytes), c.key_len, c.swap_en});
    auto words_trace = engine_traffic(b.h.trace());
    EXPECT_EQ(b.aes.ctrl(), c.ctrl);

    // Clock on first, off last.
    ASSERT_GE(words_trace.size(), 6u);
    // Entries 0 and 1 are the read and write halves of the clock enable, which is why the first
    // engine access is expected at index 2.
    EXPECT_EQ(words_trace[0].addr, kAhbenr);
    EXPECT_TRUE(words_trace[1].write && words_trace[1].addr == kAhbenr && (words_trace[1].value & kAesClock));
    EXPECT_TRUE(words_trace.back().write && words_trace.back().addr == kAhbenr && !(words_trace.back().value & kAesClock));
    // CTRL cleared by a plain write before anything else reaches the engine.
    EXPECT_TRUE(words_trace[2].write && words_trace[2].addr == kCtrl && words_trace[2].value == 0);

    std::vector<uint32_t> ctrl_writes = writes(b.h.trace(), kCtrl);
    // Builds the expected CTRL writes one step at a time. Code 1 without swap gives 0, 0x40, 0x42;
    // code 0 with swap gives 0, 0x10, 0x12; code 5 without swap gives just 0 and 0x02, since a
    // 128-bit key adds no length bits. The final 0x2 starts the expansion and does not stay in
    // CTRL.
    std::vector<uint32_t> want_ctrl = {0};
    if (c.swap_en == 1) want_ctrl.push_back(0x10);
    if (c.ctrl & 0xC0) want_ctrl.push_back(c.ctrl);
    want_ctrl.push_back(c.ctrl | 0x2);
    EXPECT_EQ(ctrl_writes, want_ctrl);

    EXPECT_EQ(writes(b.h.trace(), kKeyin), std::vector<uint32_t>(key_words.begin(), key_words.begin() + c.words));
    // Every key word goes in after the length bits and before the expansion starts.
    auto keyin = b.h.trace().writes_to(kKeyin), ctrl = b.h.trace().writes_to(kCtrl);
    // The last CTRL write starts the expansion and the one before it completes the configuration.
    // At least two CTRL writes are always expected, so size() - 2 is valid once the list above has
    // matched.
    EXPECT_GT(keyin.front().instruction, ctrl[ctrl.size() - 2].instruction);
    EXPECT_LT(keyin.back().instruction, ctrl.back().instruction);
    // A written 1 in bit 1 acknowledges the finished expansion, and it must be the only STATE
    // write of the load.
    EXPECT_EQ(writes(b.h.trace(), kState), std::vector<uint32_t>{2});
    // One expansion from the preparatory set_key_u8 and one from the load under test.
    EXPECT_EQ(b.aes.key_expansions(), 2u);
    EXPECT_FALSE(b.h.trace().has_flag("AES"));

    // The byte flavour at an odd address makes the same traffic.
    AesBoard b8;
    b8.h.trace().clear();
    b8.h.call("HAL_AES_SetKey_U8", {b8.place(key_bytes, 3), c.key_len, c.swap_en});
    auto bytes_trace = engine_traffic(b8.h.trace());
    // Compares reads as well as writes, by address, value and direction, so a byte version that
    // assembled words differently or skipped a poll would be caught. The sizes must match first,
    // because the loop indexes both traces.
    ASSERT_EQ(bytes_trace.size(), words_trace.size());
    for (size_t i = 0; i < bytes_trace.size(); ++i) {
        EXPECT_EQ(bytes_trace[i].addr, words_trace[i].addr) << i;
        EXPECT_EQ(bytes_trace[i].value, words_trace[i].value) << i;
        EXPECT_EQ(bytes_trace[i].write, words_trace[i].write) << i;
    }
}

// Codes 3 and 5 name no longer key and are expected to load four words with no length bits. Swap
// value 2 must leave the swap bit clear, because only exactly 1 turns it on.
INSTANTIATE_TEST_SUITE_P(Lengths, KeyLoading,
                         ::testing::Values(KeyLoad{0, 1, 4, 0x10}, KeyLoad{1, 0, 6, 0x40}, KeyLoad{2, 2, 8, 0x80},
                                           KeyLoad{3, 1, 4, 0x10}, KeyLoad{5, 0, 4, 0x00}),
                         [](const auto& info) {
                             return "KeyLen" + std::to_string(info.param.key_len) + "Swap" +
                                    std::to_string(info.param.swap_en);
                         });

// Proves the fallback by result instead of by trace: the known FIPS-197 ciphertext comes out only
// if the engine expanded the first four words as a 128-bit key.
TEST(KeyLoading, UnknownLengthCodeLoadsA128BitKey) {
    AesBoard b;
    Bytes key = be_words(kFipsKey128);
    key.resize(32, 0xEE);  // words past the fourth must not be used
    b.h.call("HAL_AES_SetKey", {b.place(key), 5, 0});
    uint32_t blk = b.place(be_words(kFipsPlain));
    ASSERT_EQ(b.crypt("HAL_AES_Crypt", blk, blk, 1, kEnc, kEcb, 0, kNormal), kPass);
    EXPECT_EQ(be_words(b.read(blk, 16)), kFipsCipher128);
}

// ---- One block ----------------------------------------------------------------

class SingleBlock : public ::testing::TestWithParam<uint8_t> {};

// The parameter is the third argument of aes_func. Values 0, 1 and 2 must all encrypt alike, and
// only 1 may add the read-modify-write of STATE bit 2 at the end.
TEST_P(SingleBlock, RegisterSequenceAndAcknowledgement) {
    const uint8_t mode = GetParam();
    AesBoard b;
    b.set_key_words(kFipsKey128);
    uint32_t in = b.place(be_words(kFipsPlain)), out = b.buffer(16);
    // Has to follow the key load, which switches the clock off again when it finishes.
    set_aes_clock(b, true);
    b.h.trace().clear();
    b.h.call("aes_func", {in, out, mode});
    EXPECT_EQ(be_words(b.read(out, 16)), kFipsCipher128);
    EXPECT_TRUE(b.guard_intact(out, 16));

    auto t = engine_traffic(b.h.trace());
    std::vector<uint32_t> in_words = {0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff};
    // i walks the trace and always points at the next unchecked access, so after the last step it
    // equals the number of accesses consumed and the closing size check can rule out extra
    // traffic.
    size_t i = 0;
    for (int k = 0; k < 4; ++k, ++i) {
        ASSERT_TRUE(t[i].write && t[i].addr == kDatain) << i;
        EXPECT_EQ(t[i].value, in_words[k]);
    }
    ASSERT_TRUE(!t[i].write && t[i].addr == kCtrl);
    // The start bit is ORed into the value just read, which keeps the length, swap and direction
    // bits that the key load and the entry point have set.
    uint32_t ctrl_read = t[i++].value;
    ASSERT_TRUE(t[i].write && t[i].addr == kCtrl);
    EXPECT_EQ(t[i++].value, ctrl_read | 1u);
    // Polls until the done bit, then the plain acknowledgement 1.
    while (i < t.size() && !t[i].write && t[i].addr == kState && !(t[i].value & 1)) ++i;
    ASSERT_TRUE(!t[i].write && t[i].addr == kState && (t[i].value & 1));
    ++i;
    ASSERT_TRUE(t[i].write && t[i].addr == kState);
    // A plain write of 1, not a read-modify-write: it clears the done bit and also writes 0 to bit
    // 2, so the chain bit has to be set afterwards.
    EXPECT_EQ(t[i++].value, 1u);
    std::vector<uint32_t> out_words = {0x69c4e0d8, 0x6a7b0430, 0xd8cdb780, 0x70b4c55a};
    for (int k = 0; k < 4; ++k, ++i) {
        ASSERT_TRUE(!t[i].write && t[i].addr == kDataout);
        EXPECT_EQ(t[i].value, out_words[k]);
    }
    if (mode == 1) {
        ASSERT_EQ(t.size(), i + 2);
        EXPECT_TRUE(!t[i].write && t[i].addr == kState);
        EXPECT_TRUE(t[i + 1].write && t[i + 1].addr == kState);
        EXPECT_EQ(t[i + 1].value, t[i].value | 4u);
        EXPECT_TRUE(b.aes.state() & 4u);
    } else {
        EXPECT_EQ(t.size(), i);  // bit 2 never written
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SingleBlock, ::testing::Values(0, 1, 2));

// Works only because all four input words reach DATAIN before the first output word is stored over
// them.
TEST(SingleBlock, InPlace) {
    AesBoard b;
    b.set_key_words(kFipsKey128);
    uint32_t blk = b.place(be_words(kFipsPlain));
    set_aes_clock(b, true);
    b.h.call("aes_func", {blk, blk, 0});
    EXPECT_EQ(be_words(b.read(blk, 16)), kFipsCipher128);
}

// With the swap bit on, both functions take bytes in memory order, so neither buffer goes through
// be_words and their outputs can be compared directly.
TEST(SingleBlock, BytesAtOddAddressesMatchWordsOnAlignedCopies) {
    AesBoard b;
    b.set_key_u8(kSpKey128);
    set_aes_clock(b, true);
    Bytes in = block(kSpPlain, 1);
    uint32_t in8 = b.place(in, 1), out8 = b.buffer(16, 3);
    uint32_t in32 = b.place(in), out32 = b.buffer(16);
    b.h.trace().clear();
    b.h.call("aes_func_u8", {in8, out8, 0});
    // Takes the first DATAOUT read of the byte version; at(0) throws if there was none, instead of
    // reading past an empty list.
    auto first_out = b.h.trace().filter([](const Access& a) { return !a.write && a.addr == kDataout; }).at(0).value;
    b.h.call("aes_func", {in32, out32, 0});
    Bytes got8 = b.read(out8, 16);
    EXPECT_EQ(got8, b.read(out32, 16));
    EXPECT_EQ(got8, aes_block(kSpKey128, false, in));
    // Output bytes 0..3 carry bits 0-7, 8-15, 16-23, 24-31 of the first DATAOUT word.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got8[i], uint8_t(first_out >> (8 * i))) << i;
    EXPECT_TRUE(b.guard_intact(out8, 16));
}

// ---- Helpers --------------------------------------------------------------------

TEST(Helpers, RoundsAndKeyWordsPerCode) {
    AesBoard b;
    // Code 0x100 has a low byte of 0, so it would give 10 and 4 if the argument were cut to a
    // byte. Unknown codes must return 0.
    const struct { uint32_t code, rounds, kc; } cases[] = {{0, 10, 4}, {1, 12, 6}, {2, 14, 8}, {3, 0, 0}, {0x100, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(b.h.call("ComputeRounds", {c.code}), c.rounds) << c.code;
        EXPECT_EQ(b.h.call("ComputeKC", {c.code}), c.kc) << c.code;
    }
}

TEST(Helpers, CopiesSourceToDestination) {
    AesBoard b;
    Bytes src = hex("0102030405060708090a0b0c0d0e0f10");
    uint32_t s = b.place(src), d = b.buffer(16);
    // The count is in words: 3 copies 12 bytes, and the last 4 of the 16 must keep the fill value.
    b.h.call("aes_memory_copy", {s, d, 3});
    Bytes want(src.begin(), src.begin() + 12);
    want.resize(16, kFill);
    EXPECT_EQ(b.read(d, 16), want);
}

}  // namespace
}  // namespace aes_test
