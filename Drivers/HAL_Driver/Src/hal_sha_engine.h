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

/* The schedule's 16-word circular buffer lives on the stack. The expansion
 * reads the older words it needs from it in pairs and stores each new pair
 * back, keeping only the few most recent words in registers: all 16 words
 * next to the DATAIN address do not fit the core's registers, and the
 * compiler's own spills of them cost more than these pair accesses. Each pair
 * is one LDRD / STRD: the compiler would turn plain word accesses back into
 * registers and spills, and merges adjacent ones only now and then. p needs
 * word alignment only. */
struct Pair {
    uint32_t lo, hi;  // p[0], p[1]
};

inline Pair load_pair(const uint32_t *p)
{
    Pair v;
    __asm__("ldrd %0, %1, %2" : "=r"(v.lo), "=r"(v.hi) : "m"(*reinterpret_cast<const Pair *>(p)));
    return v;
}

inline void store_pair(uint32_t *p, uint32_t lo, uint32_t hi)
{
    __asm__("strd %1, %2, %0" : "=m"(*reinterpret_cast<Pair *>(p)) : "r"(lo), "r"(hi));
}

/* Slots i and i + 1 of the circular buffer; slot 15 and slot 0 are not
 * adjacent in memory and take two loads. */
inline Pair window_pair(const uint32_t (&w)[16], unsigned i)
{
    i &= 15;
    if (i == 15)
        return {w[15], w[0]};
    return load_pair(&w[i]);
}

/* The first 16 rounds, two per step: message words i and i + 1 of the block
 * into w, and with them the DATAIN writes of rounds i and i + 1
 * (Schedule::message). */
template <class Loads, class Schedule>
inline void message_rounds(uint32_t (&w)[16], const uint8_t *block, volatile uint32_t *datain)
{
#pragma GCC unroll 8
    for (unsigned i = 0; i < 16; i += 2) {
        uint32_t w0 = Loads::word(block, i), w1 = Loads::word(block, i + 1);
        store_pair(&w[i], w0, w1);
        Schedule::message(datain, w0, w1, i);
    }
}

/* One block on the engine: clock on, the algorithm select, the chaining state
 * into MIDDATA, the rounds (the 16 message words, then Schedule::expand for
 * the rest, which writes the expanded words and whatever else a round needs
 * to DATAIN), the working variables from DATAOUT, select idle, feed-forward,
 * clock off. The engine has no status: each write is taken at once and the
 * result is ready for the read that directly follows the last DATAIN write.
 * The message words of a word-aligned block are read by words, of any other
 * block byte by byte; both paths share the expansion. */
template <unsigned Words, uint32_t Select, class Schedule>
inline void engine_block(uint32_t *state, const uint8_t *block)
{
    volatile uint32_t *const datain = &HASH->DATAIN;
    uint32_t w[16];
    hal_set_bits(&RCC->AHBENR, RCC_AHBENR_HASH);
    HASH->CTRL = Select;
#pragma GCC unroll 4
    for (unsigned i = 0; i + 1 < Words; i += 2) {
        Pair s = load_pair(&state[i]);
        HASH->MIDDATA = s.lo;
        HASH->MIDDATA = s.hi;
    }
    if (Words % 2)
        HASH->MIDDATA = state[Words - 1];
    if (__builtin_expect((reinterpret_cast<uintptr_t>(block) & 3) == 0, 1))
        message_rounds<AlignedWords, Schedule>(w, block, datain);
    else
        message_rounds<SingleBytes, Schedule>(w, block, datain);
    Schedule::expand(w, datain);
    uint32_t reg[Words];
#pragma GCC unroll 8
    for (unsigned i = 0; i < Words; ++i)
        reg[i] = HASH->DATAOUT;
    HASH->CTRL = kCtrlIdle;
#pragma GCC unroll 4
    for (unsigned i = 0; i + 1 < Words; i += 2) {
        Pair s = load_pair(&state[i]);
        store_pair(&state[i], s.lo + reg[i], s.hi + reg[i + 1]);
    }
    if (Words % 2)
        state[Words - 1] += reg[Words - 1];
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
