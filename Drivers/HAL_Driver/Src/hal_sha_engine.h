// What hal_sha1 and hal_sha256 share inside the library: the block transform
// on the engine and the buffering of HAL_SHA*_Update, each written once.
// Private to the library's sources.
#ifndef HAL_SHA_ENGINE_H
#define HAL_SHA_ENGINE_H

#include "hal_sha1.h"
#include "trelvan.h"
#include "hal_reg.h"

namespace hal_sha {

inline constexpr uint32_t kCtrlIdle = 0x0;

/* Message word i of a block, big-endian. Word-aligned blocks (the context's
 * buffer, most callers' data) are read by words; any other block byte by
 * byte: a word load from an unaligned address would fault once an
 * application sets CCR.UNALIGN_TRP. */
struct AlignedWords {
    static uint32_t word(const uint8_t *block, unsigned i)
    {
        uint32_t w;
        __builtin_memcpy(&w, static_cast<const uint8_t *>(__builtin_assume_aligned(block, 4)) + 4 * i, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        w = __builtin_bswap32(w);
#endif
        return w;
    }
};

struct SingleBytes {
    /* The empty asm keeps each byte load a byte load: the compiler would
     * otherwise merge the four into one unaligned word load. */
    static uint32_t byte(const uint8_t *p)
    {
        uint32_t b = *p;
        __asm__("" : "+r"(b));
        return b;
    }
    static uint32_t word(const uint8_t *block, unsigned i)
    {
        const uint8_t *p = block + 4 * i;
        return byte(p) << 24 | byte(p + 1) << 16 | byte(p + 2) << 8 | byte(p + 3);
    }
};

/* One block on the engine: clock on, the algorithm select, the chaining state
 * into MIDDATA, the rounds (feed_rounds(block, loads) assembles the message
 * words and writes the schedule, and whatever else a round needs, to DATAIN),
 * the working variables from DATAOUT, select idle, feed-forward, clock off.
 * The engine has no status: each write is taken at once and the result is
 * ready for the read that directly follows the last DATAIN write. */
template <unsigned Words, uint32_t Select, class FeedRounds>
inline void engine_block(uint32_t *state, const uint8_t *block, FeedRounds feed_rounds)
{
    hal_set_bits(&RCC->AHBENR, RCC_AHBENR_HASH);
    HASH->CTRL = Select;
#pragma GCC unroll 8
    for (unsigned i = 0; i < Words; ++i)
        HASH->MIDDATA = state[i];
    if ((reinterpret_cast<uintptr_t>(block) & 3) == 0)
        feed_rounds(block, AlignedWords{});
    else
        feed_rounds(block, SingleBytes{});
    uint32_t reg[Words];
#pragma GCC unroll 8
    for (unsigned i = 0; i < Words; ++i)
        reg[i] = HASH->DATAOUT;
    HASH->CTRL = kCtrlIdle;
#pragma GCC unroll 8
    for (unsigned i = 0; i < Words; ++i)
        state[i] += reg[i];
    hal_clear_bits(&RCC->AHBENR, RCC_AHBENR_HASH);
}

/* HAL_SHA*_Update for a context {state, count[2], buffer[64]} and its block
 * transform. count is the bit length, high word first; the low word's wrap
 * carries into the high word, and inputLen >> 29 are the bits of
 * inputLen << 3 that do not fit the low word. Complete blocks of the input are
 * transformed where they lie; only the head and the tail go through buffer. */
template <class Ctx, void (*Transform)(uint32_t *, const uint8_t *)>
inline void update(Ctx *context, const uint8_t *input, uint32_t inputLen)
{
    uint32_t index = (context->count[1] >> 3) & 0x3F;
    uint32_t bits = inputLen << 3;
    context->count[1] += bits;
    if (context->count[1] < bits)
        context->count[0] += 1;
    context->count[0] += inputLen >> 29;

    uint32_t partLen = 64 - index;
    uint32_t i = 0;
    if (inputLen >= partLen) {
        SHA_memcpy(&context->buffer[index], input, partLen);
        Transform(context->state, context->buffer);
        for (i = partLen; i + 63 < inputLen; i += 64)
            Transform(context->state, &input[i]);
        index = 0;
    }
    SHA_memcpy(&context->buffer[index], &input[i], inputLen - i);
}

/* HAL_SHA*_Final: the length before padding, padding up to 8 bytes short of a
 * block boundary, the length, the digest, then the whole context zeroed. */
template <class Ctx, void (*Update)(Ctx *, const uint8_t *, uint32_t)>
inline void finish(uint8_t *digest, Ctx *context)
{
    uint8_t bits[8];
    SHA_encode(bits, context->count, 8);
    uint32_t index = (context->count[1] >> 3) & 0x3F;
    uint32_t padLen = index < 56 ? 56 - index : 120 - index;
    Update(context, PADDING, padLen);
    Update(context, bits, 8);
    SHA_encode(digest, context->state, sizeof context->state);
    SHA_memset(reinterpret_cast<uint8_t *>(context), 0, sizeof *context);
}

}  // namespace hal_sha

#endif /* HAL_SHA_ENGINE_H */
