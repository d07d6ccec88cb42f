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

// The 80 schedule words into DATAIN, one per round. w0..w15 are the 16-word
// circular buffer: W[t] for t >= 16 replaces W[t - 16] in slot t & 15, from
// the slots of W[t - 3], W[t - 8] and W[t - 14]. Named slots rather than an
// indexed array let the compiler keep most of them in registers.
auto feed_sha1_rounds = [](const uint8_t *block, auto loads) {
    volatile uint32_t *const datain = &HASH->DATAIN;
    uint32_t w0 = loads.word(block, 0), w1 = loads.word(block, 1), w2 = loads.word(block, 2),
             w3 = loads.word(block, 3), w4 = loads.word(block, 4), w5 = loads.word(block, 5),
             w6 = loads.word(block, 6), w7 = loads.word(block, 7), w8 = loads.word(block, 8),
             w9 = loads.word(block, 9), w10 = loads.word(block, 10), w11 = loads.word(block, 11),
             w12 = loads.word(block, 12), w13 = loads.word(block, 13), w14 = loads.word(block, 14),
             w15 = loads.word(block, 15);
    *datain = w0;  *datain = w1;  *datain = w2;  *datain = w3;  *datain = w4;  *datain = w5;
    *datain = w6;  *datain = w7;  *datain = w8;  *datain = w9;  *datain = w10; *datain = w11;
    *datain = w12; *datain = w13; *datain = w14; *datain = w15;
    auto round = [datain](uint32_t &w, uint32_t w3, uint32_t w8, uint32_t w14) {
        w = rotl1(w3 ^ w8 ^ w14 ^ w);
        *datain = w;
    };
    for (unsigned t = 16; t < kRounds; t += 16) {
        round(w0, w13, w8, w2);   round(w1, w14, w9, w3);   round(w2, w15, w10, w4);  round(w3, w0, w11, w5);
        round(w4, w1, w12, w6);   round(w5, w2, w13, w7);   round(w6, w3, w14, w8);   round(w7, w4, w15, w9);
        round(w8, w5, w0, w10);   round(w9, w6, w1, w11);   round(w10, w7, w2, w12);  round(w11, w8, w3, w13);
        round(w12, w9, w4, w14);  round(w13, w10, w5, w15); round(w14, w11, w6, w0);  round(w15, w12, w7, w1);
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
    hal_sha::engine_block<5, kCtrlSha1>(state, block, feed_sha1_rounds);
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
