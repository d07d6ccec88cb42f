/* SHA-1 (FIPS 180-4) on the hash engine.
 *
 * Use: HAL_SHA1_Init, then HAL_SHA1_Update any number of times with any split
 * of the message, then HAL_SHA1_Final, which writes the 20-byte digest and
 * wipes the context (initialise it again before reuse). HAL_SHA1_Hash does
 * all three over one buffer.
 *
 * Software keeps the context, pads, and computes the 80-word message schedule;
 * the engine runs the 80 rounds on the chaining state loaded for each block and
 * software adds its result back (feed-forward). Nothing stays in the engine
 * between blocks, so any number of SHA-1 and SHA-256 contexts may be in use at
 * once, interleaved call by call. The engine clock (AHBENR bit 27) is on only
 * inside a block transform.
 *
 * Message bytes and the digest are accessed bytewise: no buffer needs
 * alignment. Nothing is checked or reported: the caller passes valid pointers
 * and a context that went through HAL_SHA1_Init. The engine is a single
 * resource: do not start a transform from an interrupt while another runs.
 *
 * The byte helpers and PADDING are shared with hal_sha256. */
#ifndef HAL_SHA1_H
#define HAL_SHA1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t state[5];  /* chaining values H0..H4 */
    uint32_t count[2];  /* message length in bits: count[0] high word, count[1] low word */
    uint8_t buffer[64]; /* bytes of the current incomplete block: (count[1] >> 3) & 63 of them */
} SHA1_CTX;

/* 0x80 followed by zeros; the longest padding uses its first 64 bytes. */
extern const uint8_t PADDING[128];

/* Sets the initial chaining values and a zero length; touches no hardware. */
void HAL_SHA1_Init(SHA1_CTX *context);
/* Absorbs inputLen bytes; transforms every block that becomes complete.
 * inputLen 0 changes nothing. */
void HAL_SHA1_Update(SHA1_CTX *context, const uint8_t *input, uint32_t inputLen);
/* Pads, writes 20 bytes to digest (H0 first, big-endian), zeroes the context. */
void HAL_SHA1_Final(uint8_t *digest, SHA1_CTX *context);
/* One-shot: the SHA-1 of DataLen bytes at pDataIn into pDigest (20 bytes). */
void HAL_SHA1_Hash(const uint8_t *pDataIn, uint32_t DataLen, uint8_t *pDigest);

/* Runs one 64-byte block through the engine and adds the result to state[0..4]. */
void SHA1_transform(uint32_t *state, const uint8_t *block);

/* Writes whole 32-bit words as big-endian bytes; len counts output bytes (a multiple of 4). */
void SHA_encode(uint8_t *output, const uint32_t *input, uint32_t len);
/* Copies len bytes one by one, lowest address first. */
void SHA_memcpy(uint8_t *output, const uint8_t *input, uint32_t len);
/* Stores the low byte of value into len bytes. */
void SHA_memset(uint8_t *output, int value, uint32_t len);

/* The SHA-1 round function f_t(B, C, D) plus the round constant K_t, for
 * t in 0..79 (outside that range the result is 0). The engine has its own;
 * the transform does not use this. */
uint32_t f_BCD(int t, uint32_t B, uint32_t C, uint32_t D);

#ifdef __cplusplus
}
#endif

#endif /* HAL_SHA1_H */
