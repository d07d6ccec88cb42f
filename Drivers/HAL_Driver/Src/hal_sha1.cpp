// SHA-1 on the hash engine, and the byte helpers and padding that SHA-256
// shares. The engine runs the 80 rounds with its own round functions and
// constants; software supplies the chaining state and the message schedule.
#include "hal_sha1.h"
#include "hal_sha_engine.h"

namespace {

constexpr uint32_t kCtrlSha1 = 0x2;
constexpr unsigned kRounds = 80;  // 16 message words, 64 expanded

constexpr uint32_t kInitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

inline uint32_t rotl1(uint32_t x) { return x << 1 | x >> 31; }

// Rounds 16..79, two per step: W[t] = ROTL1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16])
// replaces W[t-16] in slot t & 15 of the circular buffer w and goes to DATAIN.
// W[t-3..t-1] and W[t-16], W[t-15] stay in registers from step to step; the
// step loads W[t-14], W[t-13] and W[t-8], W[t-7] and stores W[t], W[t+1].
struct Sha1Schedule {
    static void message(volatile uint32_t *datain, uint32_t w0, uint32_t w1, unsigned)
    {
        *datain = w0;
        *datain = w1;
    }

    static void expand(uint32_t (&w)[16], volatile uint32_t *datain)
    {
        hal_sha::Pair p3 = hal_sha::window_pair(w, 13), p16 = hal_sha::window_pair(w, 0);
        uint32_t m3 = p3.lo, m2 = p3.hi, m1 = w[15];  // W[t-3], W[t-2], W[t-1]
        uint32_t m16 = p16.lo, m15 = p16.hi;          // W[t-16], W[t-15]
        for (unsigned t = 16; t < kRounds; t += 16) {
#pragma GCC unroll 8
            for (unsigned s = 0; s < 16; s += 2) {
                hal_sha::Pair p14 = hal_sha::window_pair(w, s + 2);  // W[t-14], W[t-13]
                hal_sha::Pair p8 = hal_sha::window_pair(w, s + 8);   // W[t-8], W[t-7]
                uint32_t w0 = rotl1(m3 ^ p8.lo ^ p14.lo ^ m16);
                uint32_t w1 = rotl1(m2 ^ p8.hi ^ p14.hi ^ m15);
                hal_sha::store_pair(&w[s], w0, w1);
                *datain = w0;
                *datain = w1;
                m3 = m1;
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

const uint8_t PADDING[128] = {0x80};

void HAL_SHA1_Init(SHA1_CTX *context)
{
    context->count[0] = 0;
    context->count[1] = 0;
    for (unsigned i = 0; i < 5; ++i)
        context->state[i] = kInitialState[i];
}

void HAL_SHA1_Update(SHA1_CTX *context, const uint8_t *input, uint32_t inputLen)
{
    hal_sha::update<SHA1_CTX, SHA1_transform>(context, input, inputLen);
}

void HAL_SHA1_Final(uint8_t *digest, SHA1_CTX *context)
{
    hal_sha::finish<SHA1_CTX, HAL_SHA1_Update>(digest, context);
}

void HAL_SHA1_Hash(const uint8_t *pDataIn, uint32_t DataLen, uint8_t *pDigest)
{
    SHA1_CTX context;
    HAL_SHA1_Init(&context);
    HAL_SHA1_Update(&context, pDataIn, DataLen);
    HAL_SHA1_Final(pDigest, &context);
}

// Not inlined into Update: one copy of the rounds serves the buffered and
// the in-place blocks.
__attribute__((noinline)) void SHA1_transform(uint32_t *state, const uint8_t *block)
{
    hal_sha::engine_block<5, kCtrlSha1, Sha1Schedule>(state, block);
}

void SHA_encode(uint8_t *output, const uint32_t *input, uint32_t len)
{
    for (uint32_t i = 0, j = 0; j < len; ++i, j += 4) {
        output[j] = (uint8_t)(input[i] >> 24);
        output[j + 1] = (uint8_t)(input[i] >> 16);
        output[j + 2] = (uint8_t)(input[i] >> 8);
        output[j + 3] = (uint8_t)input[i];
    }
}

// Kept as byte loops: the compiler must not turn them into calls to the C
// library, which this driver library does not link against.
__attribute__((optimize("no-tree-loop-distribute-patterns")))
void SHA_memcpy(uint8_t *output, const uint8_t *input, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        output[i] = input[i];
}

__attribute__((optimize("no-tree-loop-distribute-patterns")))
void SHA_memset(uint8_t *output, int value, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        output[i] = (uint8_t)value;
}

uint32_t f_BCD(int t, uint32_t B, uint32_t C, uint32_t D)
{
    if (t < 0 || t > 79)
        return 0;
    if (t < 20)
        return ((B & C) | (~B & D)) + 0x5A827999;
    if (t < 40)
        return (B ^ C ^ D) + 0x6ED9EBA1;
    if (t < 60)
        return ((B & C) | (B & D) | (C & D)) + 0x8F1BBCDC;
    return (B ^ C ^ D) + 0xCA62C1D6;
}

}  // extern "C"
