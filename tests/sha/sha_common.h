// What the SHA suites know about the two algorithms: the drivers' symbols and
// context layout, the engine's traffic, and a reference digest from nettle.
#pragma once

#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace sha_test {

using Bytes = std::vector<uint8_t>;

struct Algo {
    std::string name;        // "SHA1", "SHA256": the drivers' infix
    unsigned words;          // chaining words
    unsigned rounds;
    unsigned writes_per_round;
    uint32_t select;         // CTRL value during a block
    unsigned digest_len;
    Bytes (*reference)(const Bytes&);

    std::string fn(const char* op) const { return "HAL_" + name + "_" + op; }
    std::string transform() const { return name + "_transform"; }
    uint32_t ctx_size() const { return 4 * words + 8 + 64; }
    uint32_t count_offset() const { return 4 * words; }
    uint32_t buffer_offset() const { return 4 * words + 8; }
};

inline Bytes nettle_sha1(const Bytes& m) {
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, m.size(), m.data());
    Bytes d(SHA1_DIGEST_SIZE);
    sha1_digest(&c, d.size(), d.data());
    return d;
}

inline Bytes nettle_sha256(const Bytes& m) {
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, m.size(), m.data());
    Bytes d(SHA256_DIGEST_SIZE);
    sha256_digest(&c, d.size(), d.data());
    return d;
}

inline void PrintTo(const Algo* a, std::ostream* os) { *os << a->name; }

inline const Algo kSha1{"SHA1", 5, 80, 1, 0x2, 20, nettle_sha1};
inline const Algo kSha256{"SHA256", 8, 64, 2, 0x4, 32, nettle_sha256};

inline constexpr uint32_t kSha256K[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

inline uint32_t rotl(uint32_t x, unsigned n) { return x << n | x >> (32 - n); }
inline uint32_t rotr(uint32_t x, unsigned n) { return x >> n | x << (32 - n); }

// The DATAIN words of one block, in order, as the engine must receive them:
// the full FIPS 180-4 schedule (80 or 64 words), and for SHA-256 each word
// followed by its round constant.
inline std::vector<uint32_t> datain_words(const Algo& a, const uint8_t* block) {
    std::vector<uint32_t> w(a.rounds);
    for (unsigned t = 0; t < 16; ++t)
        w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 | uint32_t(block[4 * t + 2]) << 8 |
               block[4 * t + 3];
    for (unsigned t = 16; t < a.rounds; ++t) {
        if (a.rounds == 80) {
            w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        } else {
            uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = s1 + w[t - 7] + s0 + w[t - 16];
        }
    }
    if (a.writes_per_round == 1) return w;
    std::vector<uint32_t> pairs;
    for (unsigned t = 0; t < a.rounds; ++t) {
        pairs.push_back(w[t]);
        pairs.push_back(kSha256K[t]);
    }
    return pairs;
}

// A message of n bytes that differs at every position.
inline Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes m(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : m) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x);
    }
    return m;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace sha_test
