// The AES test image on a board, byte helpers, and a host reference of ECB
// and CBC that chains blocks itself and calls nettle directly.
#pragma once

#include <nettle/aes.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "aes.h"
#include "hrng.h"
#include "rcc.h"
#include "trelvan/sim/harness.h"

namespace aes_test {

using namespace trelvan::sim;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAesBase = 0x50060000;
constexpr uint32_t kDatain = kAesBase + 0x00, kKeyin = kAesBase + 0x04, kCtrl = kAesBase + 0x0C;
constexpr uint32_t kState = kAesBase + 0x10, kDataout = kAesBase + 0x14;
constexpr uint32_t kHrngCtrl = 0x50060800, kLfsr = 0x50060804;
constexpr uint32_t kAhbenr = 0x40021028;
constexpr uint32_t kAesClock = 1u << 25, kHrngClock = 1u << 26;
constexpr uint32_t kPass = 0xA59ADA68, kFail = 0, kNormal = 0x12345678, kProtected = 0;
constexpr uint8_t kEnc = 1, kDec = 0, kEcb = 0, kCbc = 1;
constexpr uint8_t kFill = 0xA5;  // must be overwritten by the driver

inline Bytes hex(std::string_view s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
    return b;
}

// Memory image of the block's bytes as big-endian word values on this
// little-endian core (each group of four reversed); its own inverse.
inline Bytes be_words(Bytes b) {
    for (size_t i = 0; i + 3 < b.size(); i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
    return b;
}

inline Bytes block(const Bytes& b, size_t n) { return Bytes(b.begin() + 16 * n, b.begin() + 16 * n + 16); }

inline Bytes xor_bytes(Bytes a, const Bytes& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return a;
}

// One block of FIPS-197 AES, straight from nettle.
inline Bytes aes_block(const Bytes& key, bool decrypt, const Bytes& in) {
    Bytes out(16);
    if (key.size() == 16) {
        aes128_ctx c;
        decrypt ? aes128_set_decrypt_key(&c, key.data()) : aes128_set_encrypt_key(&c, key.data());
        decrypt ? aes128_decrypt(&c, 16, out.data(), in.data()) : aes128_encrypt(&c, 16, out.data(), in.data());
    } else if (key.size() == 24) {
        aes192_ctx c;
        decrypt ? aes192_set_decrypt_key(&c, key.data()) : aes192_set_encrypt_key(&c, key.data());
        decrypt ? aes192_decrypt(&c, 16, out.data(), in.data()) : aes192_encrypt(&c, 16, out.data(), in.data());
    } else {
        aes256_ctx c;
        decrypt ? aes256_set_decrypt_key(&c, key.data()) : aes256_set_encrypt_key(&c, key.data());
        decrypt ? aes256_decrypt(&c, 16, out.data(), in.data()) : aes256_encrypt(&c, 16, out.data(), in.data());
    }
    return out;
}

// ECB or CBC over whole blocks, the way the standard defines them.
inline Bytes reference(const Bytes& key, bool cbc, bool encrypt, const Bytes& iv, const Bytes& in) {
    Bytes out, chain = iv;
    for (size_t n = 0; n < in.size() / 16; ++n) {
        Bytes b = block(in, n), r;
        if (!cbc) {
            r = aes_block(key, !encrypt, b);
        } else if (encrypt) {
            r = chain = aes_block(key, false, xor_bytes(b, chain));
        } else {
            r = xor_bytes(aes_block(key, true, b), chain);
            chain = b;
        }
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

inline uint8_t key_code(size_t key_bytes) { return key_bytes == 24 ? 1 : key_bytes == 32 ? 2 : 0; }

class AesBoard {
public:
    explicit AesBoard(BoardConfig config = {})
        : h(TRELVAN_FW_DIR "/tests/firmware/aes_test/aes_test.elf", config),
          aes(*h.board().find<Aes>()),
          hrng(*h.board().find<Hrng>()) {}

    // Bytes at an address `misalign` bytes past an 8-byte boundary.
    uint32_t place(const Bytes& b, uint32_t misalign = 0) {
        uint32_t a = h.alloc(uint32_t(b.size()) + misalign + 8) + misalign;
        h.write(a, b);
        return a;
    }
    // A buffer of `len` fill bytes followed by a guard of 8 fill bytes.
    uint32_t buffer(uint32_t len, uint32_t misalign = 0) { return place(Bytes(len + 8, kFill), misalign); }
    Bytes read(uint32_t a, uint32_t len) const { return h.read(a, len); }
    bool guard_intact(uint32_t a, uint32_t len) const { return h.read(a + len, 8) == Bytes(8, kFill); }

    void set_key_u8(const Bytes& key, uint32_t misalign = 1) {
        h.call("HAL_AES_SetKey_U8", {place(key, misalign), key_code(key.size()), 1});
    }
    void set_key_words(const Bytes& key) { h.call("HAL_AES_SetKey", {place(be_words(key)), key_code(key.size()), 0}); }

    uint32_t crypt(const char* fn, uint32_t in, uint32_t out, uint32_t blocks, uint8_t op, uint8_t mode, uint32_t iv,
                   uint32_t security) {
        return h.call(fn, {in, out, blocks, op, mode, iv, security});
    }

    std::vector<uint32_t> reg_iv() const {
        return {h.read32(h.sym("REG_IV1")), h.read32(h.sym("REG_IV2")), h.read32(h.sym("REG_IV3")),
                h.read32(h.sym("REG_IV4"))};
    }
    void set_reg_iv(const std::vector<uint32_t>& v) {
        const char* names[] = {"REG_IV1", "REG_IV2", "REG_IV3", "REG_IV4"};
        for (int k = 0; k < 4; ++k) h.write32(h.sym(names[k]), v[k]);
    }
    uint32_t ahbenr() { return h.board().find<Rcc>()->reg(Rcc::kAhbEnr); }

    Harness h;
    Aes& aes;
    Hrng& hrng;
};

// Instructions spent in [lo, hi) by each entry at lo, in order, while fn runs;
// and the instruction number of each entry.
struct Segments {
    std::vector<uint64_t> length, at;
};
inline Segments segments(AesBoard& b, uint32_t lo, uint32_t hi, const char* fn, std::initializer_list<uint32_t> args) {
    const uint64_t start = b.h.board().instructions();
    b.h.board().record_instructions(0, 0x50000);
    b.h.call(fn, args);
    b.h.board().stop_recording();
    const auto& ex = b.h.board().executed();
    Segments s;
    for (size_t i = 0; i < ex.size();) {
        if (ex[i] != lo) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < ex.size() && ex[j] >= lo && ex[j] < hi) ++j;
        s.length.push_back(j - i);
        s.at.push_back(start + i + 1);
        i = j;
    }
    return s;
}

}  // namespace aes_test
