/* SHA-256 (FIPS 180-4) on the hash engine.
 *
 * Use as SHA-1 (hal_sha1.h): HAL_SHA256_Init, HAL_SHA256_Update any number of
 * times with any split, HAL_SHA256_Final, which writes the 32-byte digest and
 * wipes the context; or HAL_SHA256_Hash over one buffer.
 *
 * The engine runs the 64 rounds; software supplies the chaining state, the
 * message schedule and, after each schedule word, that round's constant from
 * SHA256_K, and adds the engine's result back (feed-forward). Nothing stays in
 * the engine between blocks, so SHA-1 and SHA-256 computations interleave
 * freely on their own contexts. The engine clock (AHBENR bit 27) is on only
 * inside a block transform.
 *
 * Bytewise access to message and digest: no alignment needed. Nothing is
 * checked or reported. Uses the byte helpers and PADDING of hal_sha1. */
#ifndef HAL_SHA256_H
#define HAL_SHA256_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t state[8];  /* chaining values H0..H7 */
    uint32_t count[2];  /* message length in bits: count[0] high word, count[1] low word */
    uint8_t buffer[64]; /* bytes of the current incomplete block: (count[1] >> 3) & 63 of them */
} SHA256_CTX;

/* The 64 round constants K0..K63. */
extern const uint32_t SHA256_K[64];

/* Sets the initial chaining values and a zero length; touches no hardware. */
void HAL_SHA256_Init(SHA256_CTX *context);
/* Absorbs inputLen bytes; transforms every block that becomes complete.
 * inputLen 0 changes nothing. */
void HAL_SHA256_Update(SHA256_CTX *context, const uint8_t *input, uint32_t inputLen);
/* Pads, writes 32 bytes to digest (H0 first, big-endian), zeroes the context. */
void HAL_SHA256_Final(uint8_t *digest, SHA256_CTX *context);
/* One-shot: the SHA-256 of DataLen bytes at pDataIn into pDigest (32 bytes). */
void HAL_SHA256_Hash(const uint8_t *pDataIn, uint32_t DataLen, uint8_t *pDigest);

/* Runs one 64-byte block through the engine and adds the result to state[0..7]. */
void SHA256_transform(uint32_t *state, const uint8_t *block);

#ifdef __cplusplus
}
#endif

#endif /* HAL_SHA256_H */
