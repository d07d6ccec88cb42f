// SHA-256 on the hash engine. The engine runs the 64 rounds; it has no round
// constants of its own, so each round is two DATAIN writes: the schedule word,
// then SHA256_K[t]. Buffering, padding and the byte helpers are hal_sha1's.
#include "hal_sha256.h"

#include "hal_sha1.h"
#include "hal_sha_engine.h"

namespace {

constexpr uint32_t kCtrlSha256 = 0x4;
constexpr unsigned kRounds = 64;

constexpr uint32_t kInitialState[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline uint32_t rotr(uint32_t x, unsigned n) { return x >> n | x << (32 - n); }
inline uint32_t sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// Each round writes its schedule word, then its constant. Rounds 16..63, two
// per step: W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16] replaces
// W[t-16] in slot t & 15 of the circular buffer w. W[t-2], W[t-1] and W[t-16],
// W[t-15] stay in registers from step to step; the step loads W[t-14], W[t-13]
// and W[t-7], W[t-6] and stores W[t], W[t+1].
struct Sha256Schedule {
    static void message(volatile uint32_t *datain, uint32_t w0, uint32_t w1, unsigned i)
    {
        hal_sha::Pair k = hal_sha::load_pair(&SHA256_K[i]);
        *datain = w0;
        *datain = k.lo;
        *datain = w1;
        *datain = k.hi;
    }

    static void expand(uint32_t (&w)[16], volatile uint32_t *datain)
    {
        const uint32_t *k = &SHA256_K[16];
        hal_sha::Pair p2 = hal_sha::window_pair(w, 14), p16 = hal_sha::window_pair(w, 0);
        uint32_t m2 = p2.lo, m1 = p2.hi;      // W[t-2], W[t-1]
        uint32_t m16 = p16.lo, m15 = p16.hi;  // W[t-16], W[t-15]
        for (unsigned t = 16; t < kRounds; t += 16) {
#pragma GCC unroll 8
            for (unsigned s = 0; s < 16; s += 2) {
                hal_sha::Pair p14 = hal_sha::window_pair(w, s + 2);  // W[t-14], W[t-13]
                hal_sha::Pair p7 = hal_sha::window_pair(w, s + 9);   // W[t-7], W[t-6]
                uint32_t w0 = sigma1(m2) + p7.lo + sigma0(m15) + m16;
                uint32_t w1 = sigma1(m1) + p7.hi + sigma0(p14.lo) + m15;
                hal_sha::store_pair(&w[s], w0, w1);
                hal_sha::Pair kp = hal_sha::load_pair(k);
                k += 2;
                *datain = w0;
                *datain = kp.lo;
                *datain = w1;
                *datain = kp.hi;
                m2 = w0;
                m1 = w1;
                m16 = p14.lo;
                m15 = p14.hi;
            }
        }
    }
};

}  // namespace

extern "C" {

const uint32_t SHA256_K[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

void HAL_SHA256_Init(SHA256_CTX *context)
{
    context->count[0] = 0;
    context->count[1] = 0;
    for (unsigned i = 0; i < 8; ++i)
        context->state[i] = kInitialState[i];
}

void HAL_SHA256_Update(SHA256_CTX *context, const uint8_t *input, uint32_t inputLen)
{
    hal_sha::update<SHA256_CTX, SHA256_transform>(context, input, inputLen);
}

void HAL_SHA256_Final(uint8_t *digest, SHA256_CTX *context)
{
    hal_sha::finish<SHA256_CTX, HAL_SHA256_Update>(digest, context);
}

void HAL_SHA256_Hash(const uint8_t *pDataIn, uint32_t DataLen, uint8_t *pDigest)
{
    SHA256_CTX context;
    HAL_SHA256_Init(&context);
    HAL_SHA256_Update(&context, pDataIn, DataLen);
    HAL_SHA256_Final(pDigest, &context);
}

// Not inlined into Update: one copy of the rounds serves the buffered and
// the in-place blocks.
__attribute__((noinline)) void SHA256_transform(uint32_t *state, const uint8_t *block)
{
    hal_sha::engine_block<8, kCtrlSha256, Sha256Schedule>(state, block);
}

}  // extern "C"
