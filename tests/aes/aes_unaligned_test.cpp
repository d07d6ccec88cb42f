// The byte-buffer entry points of the AES driver at every misalignment with
// CCR.UNALIGN_TRP set, as an application that traps unaligned accesses has
// it: each call must return without a fault (CFSR and HFSR stay 0) and give
// the standard's answer.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "aes_board.h"
#include "trelvan/sim/nvic.h"

namespace aes_test {
namespace {

constexpr uint32_t kCcr = 0x14, kCfsr = 0x28, kHfsr = 0x2C;  // SCB offsets
constexpr uint32_t kCcrUnalignTrp = 1u << 3;

const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kEcbCipher = hex(
    "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
    "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4");
const Bytes kCbcCipher = hex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

void engine_clock_on(AesBoard& b) {
    Rcc& rcc = *b.h.board().find<Rcc>();
    rcc.write(Rcc::kAhbEnr, 4, rcc.reg(Rcc::kAhbEnr) | kAesClock);
}

uint32_t le_word(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// One entry point: run calls it with every buffer `off` bytes past an 8-byte
// boundary and checks the outcome. The key is loaded from such an address
// only for HAL_AES_SetKey_U8 itself, so that each case shows its own entry
// point's accesses.
struct Entry {
    const char* name;
    std::function<void(AesBoard&, uint32_t off)> run;
    bool misaligned_key = false;
};
void PrintTo(const Entry& e, std::ostream* os) { *os << e.name; }

// A chaining call: key, input, output and IV all misaligned by `off`.
void chained(AesBoard& b, uint32_t off, const char* fn, uint8_t op, uint32_t security, bool clock) {
    const Bytes& in = op == kEnc ? kPlain : kCbcCipher;
    const Bytes& want = op == kEnc ? kCbcCipher : kPlain;
    if (clock) engine_clock_on(b);
    uint32_t pin = b.place(in, off), out = b.buffer(uint32_t(in.size()), off), piv = b.place(kIv, off);
    uint32_t r = b.h.call(fn, {pin, out, uint32_t(in.size() / 16), op, kCbc, piv, security});
    if (std::string(fn).find("normal") == std::string::npos) {
        EXPECT_EQ(r, kPass);  // aes_crypt_normal_u8 returns nothing
    }
    EXPECT_EQ(b.read(out, uint32_t(in.size())), want);
    EXPECT_TRUE(b.guard_intact(out, uint32_t(in.size())));
}

const Entry kEntries[] = {
    {"HAL_AES_SetKey_U8",  // the key misaligned; the crypt after it on aligned buffers
     [](AesBoard& b, uint32_t) {
         uint32_t pin = b.place(kPlain), out = b.buffer(64);
         EXPECT_EQ(b.crypt("HAL_AES_Crypt_U8", pin, out, 4, kEnc, kEcb, 0, kNormal), kPass);
         EXPECT_EQ(b.read(out, 64), kEcbCipher);
     },
     true},
    {"aes_func_u8",
     [](AesBoard& b, uint32_t off) {
         engine_clock_on(b);
         uint32_t in = b.place(block(kPlain, 0), off), out = b.buffer(16, off);
         b.h.call("aes_func_u8", {in, out, kEcb});
         EXPECT_EQ(b.read(out, 16), block(kEcbCipher, 0));
         EXPECT_TRUE(b.guard_intact(out, 16));
     }},
    {"aes_func_dfa_u8",
     [](AesBoard& b, uint32_t off) {
         engine_clock_on(b);
         uint32_t in = b.place(block(kPlain, 1), off), out = b.buffer(16, off);
         EXPECT_EQ(b.h.call("aes_func_dfa_u8", {in, out, kEcb}), kPass);
         EXPECT_EQ(b.read(out, 16), block(kEcbCipher, 1));
     }},
    {"aes_memory_copy_u8",
     [](AesBoard& b, uint32_t off) {
         uint32_t src = b.place(block(kPlain, 2), off), dst = b.buffer(16, off);
         b.h.call("aes_memory_copy_u8", {src, dst, 16});
         EXPECT_EQ(b.read(dst, 16), block(kPlain, 2));
         EXPECT_TRUE(b.guard_intact(dst, 16));
     }},
    {"aes_cbc_mode_set_u8",
     [](AesBoard& b, uint32_t off) {
         b.h.call("aes_cbc_mode_set_u8", {b.place(kIv, off), kCbc});
         EXPECT_EQ(b.reg_iv(), (std::vector<uint32_t>{le_word(kIv, 0), le_word(kIv, 4), le_word(kIv, 8), le_word(kIv, 12)}));
     }},
    {"HAL_AES_Crypt_U8 normal encrypt",
     [](AesBoard& b, uint32_t off) { chained(b, off, "HAL_AES_Crypt_U8", kEnc, kNormal, false); }},
    {"HAL_AES_Crypt_U8 protected decrypt",
     [](AesBoard& b, uint32_t off) { chained(b, off, "HAL_AES_Crypt_U8", kDec, kProtected, false); }},
    {"aes_crypt_normal_u8 decrypt",
     [](AesBoard& b, uint32_t off) { chained(b, off, "aes_crypt_normal_u8", kDec, 0, true); }},
    {"aes_crypt_security_u8 encrypt",
     [](AesBoard& b, uint32_t off) { chained(b, off, "aes_crypt_security_u8", kEnc, 0, true); }},
};

class UnalignedTrap : public ::testing::TestWithParam<std::tuple<Entry, uint32_t>> {};

TEST_P(UnalignedTrap, ByteBuffersAtAnyOffsetDoNotFault) {
    auto [entry, off] = GetParam();
    AesBoard b;
    Scb& scb = *b.h.board().find<Scb>();
    scb.write(kCcr, 4, scb.read(kCcr, 4) | kCcrUnalignTrp);
    try {
        b.set_key_u8(kKey, entry.misaligned_key ? off : 0);
        entry.run(b, off);
    } catch (const SimError& e) {
        ADD_FAILURE() << entry.name << " with buffers at offset " << off << ": " << e.what() << std::hex
                      << "; CFSR 0x" << scb.read(kCfsr, 4) << ", HFSR 0x" << scb.read(kHfsr, 4);
    }
    EXPECT_EQ(scb.read(kCfsr, 4), 0u);
    EXPECT_EQ(scb.read(kHfsr, 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, UnalignedTrap,
                         ::testing::Combine(::testing::ValuesIn(kEntries), ::testing::Values(1u, 2u, 3u)),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             for (char& c : name)
                                 if (!isalnum(uint8_t(c))) c = '_';
                             return name + "_offset" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace aes_test
