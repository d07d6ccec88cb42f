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

// Each round writes its schedule word, then its constant. w0..w15 are the
// 16-word circular buffer: W[t] for t >= 16 replaces W[t - 16] in slot t & 15,
// from the slots of W[t - 2], W[t - 7] and W[t - 15]. Named slots rather than
// an indexed array let the compiler keep most of them in registers.
auto feed_sha256_rounds = [](const uint8_t *block, auto loads) {
    volatile uint32_t *const datain = &HASH->DATAIN;
    const uint32_t *k = SHA256_K;
    uint32_t w0 = loads.word(block, 0), w1 = loads.word(block, 1), w2 = loads.word(block, 2),
             w3 = loads.word(block, 3), w4 = loads.word(block, 4), w5 = loads.word(block, 5),
             w6 = loads.word(block, 6), w7 = loads.word(block, 7), w8 = loads.word(block, 8),
             w9 = loads.word(block, 9), w10 = loads.word(block, 10), w11 = loads.word(block, 11),
             w12 = loads.word(block, 12), w13 = loads.word(block, 13), w14 = loads.word(block, 14),
             w15 = loads.word(block, 15);
    auto put = [datain, &k](uint32_t w) {
        *datain = w;
        *datain = *k++;
    };
    put(w0);  put(w1);  put(w2);  put(w3);  put(w4);  put(w5);  put(w6);  put(w7);
    put(w8);  put(w9);  put(w10); put(w11); put(w12); put(w13); put(w14); put(w15);
    auto round = [&put](uint32_t &w, uint32_t w2, uint32_t w7, uint32_t w15) {
        w += sigma1(w2) + w7 + sigma0(w15);
        put(w);
    };
    for (unsigned t = 16; t < kRounds; t += 16) {
        round(w0, w14, w9, w1);   round(w1, w15, w10, w2);  round(w2, w0, w11, w3);   round(w3, w1, w12, w4);
        round(w4, w2, w13, w5);   round(w5, w3, w14, w6);   round(w6, w4, w15, w7);   round(w7, w5, w0, w8);
        round(w8, w6, w1, w9);    round(w9, w7, w2, w10);   round(w10, w8, w3, w11);  round(w11, w9, w4, w12);
        round(w12, w10, w5, w13); round(w13, w11, w6, w14); round(w14, w12, w7, w15); round(w15, w13, w8, w0);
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
    hal_sha::engine_block<8, kCtrlSha256>(state, block, feed_sha256_rounds);
}

}  // extern "C"
