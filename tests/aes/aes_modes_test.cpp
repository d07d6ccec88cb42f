// ECB/CBC chaining through the entry points: path selection, the whole
// register conversation of a call, empty requests,
// in-place operation, the chaining value left behind, out-of-range mode and
// operation values, and the protection settings in CTRL.
#include <gtest/gtest.h>

#include <sstream>

#include "aes_board.h"

namespace aes_test {
namespace {

const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

struct Path {
    const char* name;
    uint32_t security;
};
// The shared parameter list: tests instantiated with it must hold on both paths, and any
// differences are stated inside the test through the security value.
const Path kPaths[] = {{"Normal", kNormal}, {"Protected", kProtected}};
const char* path_name(const ::testing::TestParamInfo<Path>& i) { return i.param.name; }

// Gives the values the little-endian core loads from these bytes: 00 01 02 03 becomes 0x03020100.
// This is how DATAIN words and REG_IV1 to REG_IV4 look when the key was loaded with swap. A
// trailing group of fewer than four bytes is dropped.
std::vector<uint32_t> le_words(const Bytes& b) {
    std::vector<uint32_t> w;
    for (size_t i = 0; i + 3 < b.size(); i += 4)
        w.push_back(uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24);
    return w;
}

struct Result {
    uint32_t code;
    Bytes out;
};

// One entry-point call on bytes in FIPS order; the key was loaded with swap,
// so word and byte entry points see the same memory the same way.
Result run(AesBoard& b, const char* fn, const Bytes& in, uint8_t op, uint8_t mode, const Bytes* iv, uint32_t security,
           bool in_place = false, uint32_t misalign = 0) {
    // The same misalignment applies to input, output and iv, so it should be nonzero only for the
    // byte entry points. A null iv is passed as address 0. In place, input and output share one
    // address, so the input bytes are gone once the call returns.
    uint32_t len = uint32_t(in.size());
    uint32_t pin = b.place(in, misalign);
    uint32_t out = in_place ? pin : b.buffer(len, misalign);
    uint32_t piv = iv ? b.place(*iv, misalign) : 0;
    uint32_t code = b.crypt(fn, pin, out, len / 16, op, mode, piv, security);
    return {code, b.read(out, len)};
}

// The 8 bytes cover the generator's CTRL and LFSR registers. Clock changes in AHBENR are not
// counted.
size_t hrng_accesses(Trace& t) { return t.in_range(kHrngCtrl, kHrngCtrl + 8).size(); }

// Recognisable values placed in REG_IV before a call, so that both a load and an unwanted change
// can be seen.
const std::vector<uint32_t> kHeldIv = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

// ---- Empty requests -------------------------------------------------------------

struct Empty {
    const char* name;
    uint32_t security;
    uint8_t mode;
};

class EmptyRequest : public ::testing::TestWithParam<Empty> {};

// With zero blocks the call still passes and still configures CTRL, but it feeds nothing to the
// engine and draws no random byte. Decryption is requested because its direction bit is visible as
// a set bit.
TEST_P(EmptyRequest, WritesNothingAndSetsTheEngineUp) {
    const Empty c = GetParam();
    AesBoard b;
    b.set_key_u8(kKey);
    uint32_t in = b.place(kPlain), out = b.buffer(16), iv = b.place(kIv);
    b.set_reg_iv(kHeldIv);
    b.h.trace().clear();
    EXPECT_EQ(b.crypt("HAL_AES_Crypt", in, out, 0, kDec, c.mode, iv, c.security), kPass);
    // 24 bytes are the 16 of the buffer plus its 8 guard bytes.
    EXPECT_EQ(b.read(out, 24), Bytes(24, kFill));
    EXPECT_TRUE(b.h.trace().writes_to(kDatain).empty());
    EXPECT_EQ(hrng_accesses(b.h.trace()), 0u);
    EXPECT_TRUE(b.aes.ctrl() & 0x4) << "direction set";
    bool chain_end_written = !b.h.trace().filter([](const Access& a) {
                                             return a.write && a.addr == kState && (a.value & 4);
                                         }).empty();
    // The normal path sets STATE bit 2 once at the end of the call, whatever the block count. The
    // protected path sets it after a block run, so with no blocks it never happens.
    if (c.security == kNormal) {
        EXPECT_TRUE(chain_end_written);
        EXPECT_TRUE(b.aes.state() & 4);
    } else {
        EXPECT_FALSE(chain_end_written);
        // 0x0300 is bit 8 plus the value 1 in the field 0xFE00, written during setup and therefore
        // present even without a block.
        EXPECT_EQ(b.aes.ctrl() & 0xFF00, 0x0300u) << "protection settings";
    }
    EXPECT_EQ(b.ahbenr() & kAesClock, 0u);
    // Only the normal path's CBC branch loads iv before it finds no block.
    const bool loads_iv = c.security == kNormal && c.mode == kCbc;
    EXPECT_EQ(b.reg_iv(), loads_iv ? le_words(kIv) : kHeldIv);
}

INSTANTIATE_TEST_SUITE_P(Paths, EmptyRequest,
                         ::testing::Values(Empty{"NormalEcb", kNormal, kEcb}, Empty{"NormalCbc", kNormal, kCbc},
                                           Empty{"ProtectedEcb", kProtected, kEcb},
                                           Empty{"ProtectedCbc", kProtected, kCbc}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Path selection ---------------------------------------------------------------

TEST(SecurityMode, OnlyTheExactValueSelectsTheNormalPath) {
    AesBoard b;
    b.set_key_u8(kKey);
    std::vector<std::pair<uint32_t, bool>> cases = {{kNormal, true}, {0, false}, {1, false}};
    // Flips each of the 32 bits once, giving 0x12345679 for bit 0, so a comparison that ignored
    // even one bit would wrongly choose the normal path.
    for (int bit = 0; bit < 32; ++bit) cases.push_back({kNormal ^ (1u << bit), false});
    for (auto [mode, normal] : cases) {
        SCOPED_TRACE(::testing::Message() << "security_mode 0x" << std::hex << mode);
        b.h.trace().clear();
        Result r = run(b, "HAL_AES_Crypt", block(kPlain, 0), kEnc, kEcb, nullptr, mode);
        EXPECT_EQ(r.code, kPass);
        EXPECT_EQ(r.out, aes_block(kKey, false, block(kPlain, 0)));
        // The protected path runs the block twice and draws a random byte.
        EXPECT_EQ(b.h.trace().writes_to(kDatain).size(), normal ? 4u : 8u);
        EXPECT_EQ(hrng_accesses(b.h.trace()) == 0, normal);
    }
}

// ---- The whole register conversation of an entry-point call -----------------------

// One expected step: a plain read or write, a read-modify-write that sets or
// clears `mask`, or a poll (reads until `mask` is set).
struct Step {
    // value is the exact data for Write and the mask for Set, Clear and Poll; Read does not use
    // it.
    enum Kind { Read, Write, Set, Clear, Poll } kind;
    uint32_t addr, value;
};

// Matches the accesses to the engine, the generator and AHBENR against the
// steps, in order and with nothing in between; returns the first mismatch.
std::string match_steps(const std::vector<Access>& acc, const std::vector<Step>& steps) {
    // i is the next access not yet explained by a step. Each step consumes one access, a Set or
    // Clear two, and a Poll as many as it needs, so a register touched out of turn fails at the
    // step where it happens.
    size_t i = 0;
    // Returns null past the end, so a trace that stops early is reported as a mismatch at the
    // current step.
    auto at = [&](size_t k) -> const Access* { return k < acc.size() ? &acc[k] : nullptr; };
    for (size_t n = 0; n < steps.size(); ++n) {
        const Step& s = steps[n];
        std::ostringstream where;
        where << "step " << n << " (kind " << s.kind << ", 0x" << std::hex << s.addr << ") at access " << std::dec << i;
        const Access* a = at(i);
        if (!a || a->addr != s.addr) return where.str() + ": wrong register or trace ended";
        switch (s.kind) {
            case Step::Read:
                if (a->write) return where.str() + ": write instead of read";
                ++i;
                break;
            case Step::Write:
                if (!a->write || a->value != s.value) return where.str() + ": not a plain write of the value";
                ++i;
                break;
            case Step::Set:
            case Step::Clear: {
                const Access* w = at(i + 1);
                // The expected write is worked out from the value the trace shows being read, so
                // the step need not know the register's earlier contents. It also fails if any
                // other bit changes on the way.
                const uint32_t want = s.kind == Step::Set ? a->value | s.value : a->value & ~s.value;
                if (a->write || !w || !w->write || w->addr != s.addr || w->value != want)
                    return where.str() + ": not a read-modify-write of the mask";
                i += 2;
                break;
            }
            case Step::Poll:
                while (at(i) && !at(i)->write && at(i)->addr == s.addr && !(at(i)->value & s.value)) ++i;
                if (!at(i) || at(i)->write || at(i)->addr != s.addr) return where.str() + ": poll did not end on the bit";
                ++i;
                break;
        }
    }
    // All steps matched, but leftover accesses still fail: the conversation has to be complete,
    // not just a prefix.
    return i == acc.size() ? "" : "extra accesses from " + std::to_string(i);
}

struct Conversation {
    const char* name;
    const char* fn;
    uint8_t op, mode;
    uint32_t security;
    uint32_t blocks;
};

class EntryPointTraffic : public ::testing::TestWithParam<Conversation> {};

// Builds the full list of expected accesses from the parameters and compares it with the trace of
// one call. A change in the driver that adds, drops or reorders a register access must be mirrored
// here, even if the output stays right.
TEST_P(EntryPointTraffic, IsExactlyTheSequenceOfThePath) {
    const Conversation c = GetParam();
    AesBoard b;
    b.set_key_u8(kKey);
    const Bytes in(kPlain.begin(), kPlain.begin() + 16 * c.blocks);
    const bool normal = c.security == kNormal, cbc = c.mode == kCbc;
    // Any op other than kDec encrypts. These blocks are both the expected output and the source of
    // the chaining values for encryption.
    const Bytes out = reference(kKey, cbc, c.op != kDec, kIv, in);

    std::vector<Step> want = {{Step::Set, kAhbenr, kAesClock}, {c.op == kDec ? Step::Set : Step::Clear, kCtrl, 4}};
    // The field 0xFE00 is cleared and then set in separate read-modify-writes, and both come after
    // the direction and before the first block.
    if (!normal) want.insert(want.end(), {{Step::Set, kCtrl, 0x100}, {Step::Clear, kCtrl, 0xFE00}, {Step::Set, kCtrl, 0x200}});
    // Appends the steps of one engine run. chain_bit adds the STATE bit 2 update straight after
    // the four output reads, because the acknowledgement written earlier has cleared that bit.
    auto run_block = [&](const std::vector<uint32_t>& words, bool chain_bit) {
        for (uint32_t w : words) want.push_back({Step::Write, kDatain, w});
        want.insert(want.end(), {{Step::Set, kCtrl, 1}, {Step::Poll, kState, 1}, {Step::Write, kState, 1}});
        for (int k = 0; k < 4; ++k) want.push_back({Step::Read, kDataout, 0});
        if (chain_bit) want.push_back({Step::Set, kState, 4});
    };
    // Drawing one random byte takes four LFSR reads, whose values are not checked. The clock is
    // set a second time before the generator is disabled, since CTRL accepts writes only while
    // clocked, and it is switched off last.
    const std::vector<Step> random_byte = {
        {Step::Set, kAhbenr, kHrngClock}, {Step::Set, kHrngCtrl, 1},   {Step::Read, kLfsr, 0},
        {Step::Read, kLfsr, 0},           {Step::Read, kLfsr, 0},      {Step::Read, kLfsr, 0},
        {Step::Set, kAhbenr, kHrngClock}, {Step::Clear, kHrngCtrl, 1}, {Step::Clear, kAhbenr, kHrngClock},
    };
    Bytes chain = kIv;
    for (uint32_t n = 0; n < c.blocks; ++n) {
        // What the engine is given: the block, chained before the run only in CBC encryption.
        const Bytes engine_in = cbc && c.op == kEnc ? xor_bytes(block(in, n), chain) : block(in, n);
        if (normal) {
            run_block(le_words(engine_in), false);
        } else {
            run_block(le_words(engine_in), cbc);
            want.insert(want.end(), random_byte.begin(), random_byte.end());
            // The second run gets exactly the same words, chaining included, with the random draw
            // between the two.
            run_block(le_words(engine_in), cbc);
        }
        // The next chaining value is the ciphertext block: the output when encrypting, the input
        // when decrypting.
        chain = c.op == kEnc ? block(out, n) : block(in, n);
    }
    // On the normal path this comes once per call, in ECB as well as CBC, unlike the update per
    // run on the protected path.
    if (normal) want.push_back({Step::Set, kState, 4});
    want.push_back({Step::Clear, kAhbenr, kAesClock});

    // Byte entry points get offsets 1, 3 and 2 for input, output and iv. For the word entry points
    // the factor is 0 and everything is aligned.
    const uint32_t odd = std::string(c.fn).ends_with("_U8") ? 1 : 0;
    uint32_t pin = b.place(in, odd), pout = b.buffer(uint32_t(in.size()), 3 * odd), piv = b.place(kIv, 2 * odd);
    // Cleared after the key load and the buffer setup, so the trace holds this call alone.
    b.h.trace().clear();
    ASSERT_EQ(b.crypt(c.fn, pin, pout, c.blocks, c.op, c.mode, piv, c.security), kPass);
    EXPECT_EQ(b.read(pout, uint32_t(in.size())), out);
    auto acc = b.h.trace().filter([](const Access& a) {
        return (a.addr >= kAesBase && a.addr < kAesBase + 0x28) || (a.addr >= kHrngCtrl && a.addr < kHrngCtrl + 8) ||
               a.addr == kAhbenr;
    });
    EXPECT_EQ(match_steps(acc, want), "");
}

// Mixes both entry points with both paths and directions. Two blocks are used where the step from
// one block to the next matters, and the last case reaches the protected path with 1 instead of 0.
INSTANTIATE_TEST_SUITE_P(
    Paths, EntryPointTraffic,
    ::testing::Values(Conversation{"NormalCbcEncrypt", "HAL_AES_Crypt_U8", kEnc, kCbc, kNormal, 2},
                      Conversation{"NormalEcbDecrypt", "HAL_AES_Crypt", kDec, kEcb, kNormal, 2},
                      Conversation{"ProtectedCbcEncrypt", "HAL_AES_Crypt_U8", kEnc, kCbc, kProtected, 2},
                      Conversation{"ProtectedCbcDecrypt", "HAL_AES_Crypt", kDec, kCbc, kProtected, 2},
                      Conversation{"ProtectedEcbEncrypt", "HAL_AES_Crypt_U8", kEnc, kEcb, 1, 1}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Chaining across calls and in place ---------------------------------------------

class Chaining : public ::testing::TestWithParam<Path> {};

// A caller may split a message by passing the last ciphertext block of one call as the iv of the
// next. The result is also checked against the host reference, so a mistake shared by both ways of
// calling cannot hide.
TEST_P(Chaining, TwoBlocksEqualTwoChainedCalls) {
    AesBoard b;
    b.set_key_u8(kKey);
    Bytes two(kPlain.begin(), kPlain.begin() + 32);
    Result whole = run(b, "HAL_AES_Crypt", two, kEnc, kCbc, &kIv, GetParam().security);
    Result first = run(b, "HAL_AES_Crypt", block(two, 0), kEnc, kCbc, &kIv, GetParam().security);
    Result second = run(b, "HAL_AES_Crypt", block(two, 1), kEnc, kCbc, &first.out, GetParam().security);
    ASSERT_EQ(whole.code, kPass);
    Bytes chained = first.out;
    chained.insert(chained.end(), second.out.begin(), second.out.end());
    EXPECT_EQ(whole.out, chained);
    EXPECT_EQ(whole.out, reference(kKey, true, true, kIv, two));
}

// Decrypting block n needs ciphertext block n-1, which in-place output has already overwritten
// with plaintext. The driver therefore has to save each ciphertext block before it stores the
// result, and storing first would break every block after the first.
TEST_P(Chaining, DecryptInPlaceEqualsSeparateBuffer) {
    AesBoard b;
    b.set_key_u8(kKey);
    Bytes cipher = reference(kKey, true, true, kIv, kPlain);
    for (const char* fn : {"HAL_AES_Crypt", "HAL_AES_Crypt_U8"}) {
        SCOPED_TRACE(fn);
        uint32_t misalign = std::string(fn).ends_with("_U8") ? 1 : 0;
        Result apart = run(b, fn, cipher, kDec, kCbc, &kIv, GetParam().security, false, misalign);
        Result in_place = run(b, fn, cipher, kDec, kCbc, &kIv, GetParam().security, true, misalign);
        EXPECT_EQ(apart.code, kPass);
        EXPECT_EQ(in_place.code, kPass);
        EXPECT_EQ(in_place.out, apart.out);
        EXPECT_EQ(in_place.out, kPlain);
    }
}

TEST_P(Chaining, EncryptInPlaceEqualsSeparateBuffer) {
    AesBoard b;
    b.set_key_u8(kKey);
    // ECB is given a valid iv here as well and must ignore it.
    for (uint8_t mode : {kEcb, kCbc}) {
        Result in_place = run(b, "HAL_AES_Crypt", kPlain, kEnc, mode, &kIv, GetParam().security, true);
        EXPECT_EQ(in_place.out, reference(kKey, mode == kCbc, true, kIv, kPlain)) << int(mode);
    }
}

// Even on the protected path, ECB must neither read the null iv nor touch REG_IV. Running both
// directions on the same bytes is fine, because every 16-byte block is a valid input to either.
TEST_P(Chaining, EcbWithNullIvLeavesTheChainingValue) {
    AesBoard b;
    b.set_key_u8(kKey);
    const std::vector<uint32_t>& held = kHeldIv;
    for (uint8_t op : {kEnc, kDec}) {
        b.set_reg_iv(held);
        Result r = run(b, "HAL_AES_Crypt_U8", kPlain, op, kEcb, nullptr, GetParam().security);
        EXPECT_EQ(r.code, kPass);
        EXPECT_EQ(r.out, reference(kKey, false, op == kEnc, {}, kPlain));
        EXPECT_EQ(b.reg_iv(), held);
    }
}

// The chaining value left behind by a CBC call.
TEST_P(Chaining, ChainingValueAfterTheCall) {
    const bool normal = GetParam().security == kNormal;
    AesBoard b;
    b.set_key_u8(kKey);
    Bytes three(kPlain.begin(), kPlain.begin() + 48);
    Bytes cipher = reference(kKey, true, true, kIv, three);
    struct Case {
        // in refers to the vectors above instead of copying them, so they must outlive the table.
        uint8_t op;
        const Bytes& in;
        size_t blocks;
    } cases[] = {{kEnc, three, 3}, {kDec, cipher, 3}, {kEnc, three, 1}, {kDec, cipher, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << ", " << c.blocks << " blocks");
        Bytes in(c.in.begin(), c.in.begin() + 16 * c.blocks);
        Result r = run(b, "HAL_AES_Crypt_U8", in, c.op, kCbc, &kIv, GetParam().security);
        ASSERT_EQ(r.code, kPass);
        // Normal path: the last ciphertext block. Protected path: the value
        // used for the last block (the ciphertext before it, or iv).
        Bytes cipher_blocks = c.op == kEnc ? r.out : in;
        // For three blocks counted from 0, the normal path leaves ciphertext block 2 and the
        // protected path block 1. For a single block the protected path leaves kIv, as there is no
        // earlier ciphertext.
        Bytes want = normal ? block(cipher_blocks, c.blocks - 1) : c.blocks == 1 ? kIv : block(cipher_blocks, c.blocks - 2);
        EXPECT_EQ(b.reg_iv(), le_words(want));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Chaining, ::testing::ValuesIn(kPaths), path_name);

// ---- Values outside 0 and 1 --------------------------------------------------------

TEST(OutOfRange, NormalPathRunsMode2AsEcbAndOperation2AsEncryption) {
    AesBoard b;
    b.set_key_u8(kKey);
    const std::vector<uint32_t> held = {1, 2, 3, 4};
    b.set_reg_iv(held);
    Result mode2 = run(b, "HAL_AES_Crypt", kPlain, kDec, 2, &kIv, kNormal);
    EXPECT_EQ(mode2.out, reference(kKey, false, false, {}, kPlain));
    EXPECT_EQ(b.reg_iv(), held);
    for (uint8_t mode : {kEcb, kCbc}) {
        Result op2 = run(b, "HAL_AES_Crypt_U8", kPlain, 2, mode, &kIv, kNormal);
        EXPECT_EQ(op2.code, kPass);
        EXPECT_EQ(op2.out, reference(kKey, mode == kCbc, true, kIv, kPlain)) << int(mode);
    }
}

// Here mode 2 is neither ECB nor CBC. Each block is XORed with whatever REG_IV held before the
// call, before the engine when encrypting and after it when decrypting. That value is neither
// replaced by iv nor advanced, so all four blocks use the same one.
TEST(OutOfRange, ProtectedPathMode2ChainsWithTheValueHeldBefore) {
    AesBoard b;
    b.set_key_u8(kKey);
    const Bytes held = hex("f0e0d0c0b0a090807060504030201000");
    for (uint8_t op : {kEnc, kDec}) {
        SCOPED_TRACE(int(op));
        b.set_reg_iv(le_words(held));
        b.h.trace().clear();
        Result r = run(b, "HAL_AES_Crypt", kPlain, op, 2, &kIv, kProtected);
        EXPECT_EQ(r.code, kPass);
        for (size_t n = 0; n < 4; ++n) {
            Bytes want = op == kEnc ? aes_block(kKey, false, xor_bytes(block(kPlain, n), held))
                                    : xor_bytes(aes_block(kKey, true, block(kPlain, n)), held);
            EXPECT_EQ(block(r.out, n), want) << n;
        }
        EXPECT_EQ(b.reg_iv(), le_words(held)) << "never loaded";
        EXPECT_TRUE(b.h.trace().filter([](const Access& a) { return a.write && a.addr == kState && (a.value & 4); }).empty());
    }
}

// The engine direction and the chaining order are decided separately on this path. Operation 2
// sets the engine to encrypt, but the XOR comes after the run and uses the previous input block,
// as in decryption. In ECB there is no chaining, so it is plain encryption.
TEST(OutOfRange, ProtectedPathOperation2EncryptsAndChainsAsDecryption) {
    AesBoard b;
    b.set_key_u8(kKey);
    Result ecb = run(b, "HAL_AES_Crypt", kPlain, 2, kEcb, nullptr, kProtected);
    EXPECT_EQ(ecb.out, reference(kKey, false, true, {}, kPlain));
    Result cbc = run(b, "HAL_AES_Crypt", kPlain, 2, kCbc, &kIv, kProtected);
    EXPECT_EQ(cbc.code, kPass);
    Bytes chain = kIv;
    for (size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(block(cbc.out, n), xor_bytes(aes_block(kKey, false, block(kPlain, n)), chain)) << n;
        // The input block is carried forward, not the output as in real CBC encryption.
        chain = block(kPlain, n);
    }
    EXPECT_EQ(b.aes.ctrl() & 0x4, 0u) << "engine set to encrypt";
}

// ---- Protection settings in CTRL -----------------------------------------------------

TEST(ProtectionSettings, SetByProtectedCallKeptByNormalClearedByKeyLoad) {
    AesBoard b;
    b.set_key_u8(kKey);
    b.h.trace().clear();
    run(b, "HAL_AES_Crypt", kPlain, kEnc, kEcb, nullptr, kProtected);
    // Direction, then bit 8, then the field cleared, then 1 in the field:
    // four separate read-modify-writes.
    auto ctrl = b.h.trace().in_range(kCtrl, kCtrl + 4);
    ASSERT_GE(ctrl.size(), 8u);
    // Accesses 2i and 2i+1 are the read and the write of step i. Each expected value starts from
    // that step's own read, so the four steps must stay separate: merging two of them would shift
    // the pairs.
    const uint32_t r[4] = {ctrl[0].value, ctrl[2].value, ctrl[4].value, ctrl[6].value};
    const uint32_t want[4] = {r[0] & ~4u, r[1] | 0x100, r[2] & ~0xFE00u, r[3] | 0x200};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(ctrl[2 * i].write);
        EXPECT_TRUE(ctrl[2 * i + 1].write);
        EXPECT_EQ(ctrl[2 * i + 1].value, want[i]) << i;
    }
    EXPECT_EQ(b.aes.ctrl() & 0xFF00, 0x0300u);

    // The normal path changes only the direction bit in CTRL, so the settings of an earlier
    // protected call stay in force until the next key load.
    Result normal = run(b, "HAL_AES_Crypt", kPlain, kDec, kCbc, &kIv, kNormal);
    EXPECT_EQ(normal.out, reference(kKey, true, false, kIv, kPlain)) << "engine still correct with them set";
    EXPECT_EQ(b.aes.ctrl() & 0xFF00, 0x0300u);

    b.set_key_u8(kKey);
    EXPECT_EQ(b.aes.ctrl(), 0x10u) << "only the swap bit after a key load";
}

// A field that already holds other bits ends with exactly 1 in it.
TEST(ProtectionSettings, FieldIsClearedBeforeItIsSet) {
    AesBoard b;
    b.set_key_u8(kKey);
    Rcc& rcc = *b.h.board().find<Rcc>();
    // The clock has to be on for the write below, since the model ignores unclocked accesses. It
    // is switched off again afterwards to restore the state the driver leaves between calls.
    rcc.write(Rcc::kAhbEnr, 4, rcc.reg(Rcc::kAhbEnr) | kAesClock);
    // 0xAC00 lies entirely inside the field 0xFE00 and does not overlap 0x200. Without the
    // clearing step the field would end as 0xAE00 instead of 0x0200.
    b.aes.write(Aes::kCtrl, 4, b.aes.ctrl() | 0xAC00);
    rcc.write(Rcc::kAhbEnr, 4, rcc.reg(Rcc::kAhbEnr) & ~kAesClock);
    run(b, "HAL_AES_Crypt", kPlain, kEnc, kEcb, nullptr, kProtected);
    EXPECT_EQ(b.aes.ctrl() & 0xFE00, 0x0200u);
}

}  // namespace
}  // namespace aes_test
