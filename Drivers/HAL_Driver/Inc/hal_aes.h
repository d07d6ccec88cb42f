/* AES-128/192/256 in ECB and CBC on the AES engine.
 *
 * Use:
 *   1. HAL_AES_SetKey / HAL_AES_SetKey_U8 once: loads and expands the key in
 *      the engine, which keeps it (clocked or not) until the next key load.
 *   2. Any number of HAL_AES_Crypt / HAL_AES_Crypt_U8 calls under that key.
 *      security_mode AES_NORMAL_MODE selects the fast path; every other value
 *      selects the fault-protected path (each block computed twice with random
 *      waits between the runs, compared twice), which is the default.
 *   3. Compare the result with AES_PASS: success is that bit pattern, a
 *      detected fault returns AES_FAIL (0) and leaves the failing block zero.
 *
 * Word operations take word-aligned uint32_t buffers. The _U8/_u8 operations
 * take byte buffers of any alignment and treat every 4 bytes as a
 * little-endian word, so on this core both see the same memory as the same
 * words. The engine orders bytes in its words; with AES_SWAP_ENABLE a byte
 * buffer in FIPS-197 byte order gives FIPS-197 results.
 *
 * CBC chaining is done in software; the chaining value lives in REG_IV1..4.
 * No operation validates its arguments; buffers must hold block_len blocks
 * and, in CBC, iv must point to 16 bytes. Not reentrant: keep all AES use in
 * one context. */
#ifndef HAL_AES_H
#define HAL_AES_H

#include <stdint.h>

#include "trelvan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key-length codes (any other value loads a 128-bit key). */
#define AES_KEY_128 0u
#define AES_KEY_192 1u
#define AES_KEY_256 2u

/* Byte swap in the engine: only the value 1 enables it. */
#define AES_SWAP_ENABLE 1u
#define AES_SWAP_DISABLE 0u

/* operation: the normal path treats every non-zero value as encryption. */
#define AES_ENCRYPTION 1u
#define AES_DECRYPTION 0u

/* mode: the normal path treats every value other than 1 as ECB. */
#define AES_ECB_MODE 0u
#define AES_CBC_MODE 1u

/* security_mode value that selects the normal (unprotected) path. */
#define AES_NORMAL_MODE 0x12345678u

/* Results of the entry points and the protected path. */
#define AES_PASS 0xA59ADA68u
#define AES_FAIL 0u

/* Current CBC chaining value, words 0 to 3; zero at start-up. */
extern uint32_t REG_IV1, REG_IV2, REG_IV3, REG_IV4;

/* ---- Key loading and single blocks ---- */

/* Loads a key of 4, 6 or 8 words (by key_len) and waits for its expansion.
 * Clears CTRL first: direction and protection settings are gone afterwards.
 * Switches the engine clock on and off. */
void HAL_AES_SetKey(uint32_t *keyin, uint8_t key_len, uint8_t swap_en);
/* The same with the key as bytes (little-endian words, any alignment). */
void HAL_AES_SetKey_U8(uint8_t *keyin, uint8_t key_len, uint8_t swap_en);

/* Runs one block (4 words) in the direction the engine holds; outdata may
 * equal indata. mode 1 sets STATE bit 2 afterwards. Needs the engine clock on. */
void aes_func(uint32_t *indata, uint32_t *outdata, uint8_t mode);
/* The same on 16 bytes of any alignment. */
void aes_func_u8(uint8_t *indata, uint8_t *outdata, uint8_t mode);

/* Busy-waits exactly count steps of a volatile down-counter (none for 0). */
void delay(uint32_t count);
/* Copy len words / bytes, ascending. Source first, destination second. */
void aes_memory_copy(uint32_t *psrc, uint32_t *pdst, uint32_t len);
void aes_memory_copy_u8(uint8_t *psrc, uint8_t *pdst, uint32_t len);
/* Rounds (10/12/14) and key words (4/6/8) of a key-length code; 0 for others. */
unsigned char ComputeRounds(unsigned long key_len);
unsigned char ComputeKC(unsigned long key_len);

/* If mode is 1, loads REG_IV1..4 from pdata[0..3]; otherwise does nothing. */
void aes_cbc_mode_set(uint32_t *pdata, uint8_t mode);
/* The same from 16 bytes as little-endian words. */
void aes_cbc_mode_set_u8(uint8_t *pdata, uint8_t mode);

/* ---- Chaining modes and entry points ---- */

/* Encrypts (operation != 0) or decrypts block_len 16-byte blocks in ECB or
 * CBC (mode 1, from iv; iv may be null in ECB). outdata may equal indata.
 * Switches the engine clock on and off. Returns AES_PASS, or AES_FAIL when
 * the protected path detected a fault. */
uint32_t HAL_AES_Crypt(uint32_t *indata, uint32_t *outdata, uint32_t block_len, uint8_t operation,
                       uint8_t mode, uint32_t *iv, uint32_t security_mode);
uint32_t HAL_AES_Crypt_U8(uint8_t *indata, uint8_t *outdata, uint32_t block_len, uint8_t operation,
                          uint8_t mode, uint8_t *iv, uint32_t security_mode);

/* Normal path without clock handling. After CBC, REG_IV1..4 hold the last
 * ciphertext block; sets STATE bit 2 at the end, also for block_len 0. */
void aes_crypt_normal(uint32_t *indata, uint32_t *outdata, uint32_t block_len, uint8_t operation,
                      uint8_t mode, uint32_t *iv);
void aes_crypt_normal_u8(uint8_t *indata, uint8_t *outdata, uint32_t block_len, uint8_t operation,
                         uint8_t mode, uint8_t *iv);

/* ---- Fault-protected path ---- */

/* Runs one block twice with a random wait between, compares twice; on a
 * mismatch zeroes outdata and returns AES_FAIL, else AES_PASS. Draws one byte
 * from HAL_HRNG_GetHrng, which leaves the generator disabled. */
uint32_t aes_func_dfa(uint32_t *indata, uint32_t *outdata, uint8_t mode);
uint32_t aes_func_dfa_u8(uint8_t *indata, uint8_t *outdata, uint8_t mode);

/* Verified ECB/CBC without clock handling. Sets CTRL bit 8 and the field in
 * bits 9-15 to 1 (kept until the next key load). Stops at the first failing
 * block: earlier blocks keep their results, later ones are not written.
 * After CBC, REG_IV1..4 hold the chaining value used for the last block.
 * operation other than 0/1: engine encrypts, chaining as in decryption;
 * mode other than 0/1: chained branches with REG_IV1..4 as held before. */
uint32_t aes_crypt_security(uint32_t *indata, uint32_t *outdata, uint32_t block_len, uint8_t operation,
                            uint8_t mode, uint32_t *iv);
uint32_t aes_crypt_security_u8(uint8_t *indata, uint8_t *outdata, uint32_t block_len, uint8_t operation,
                               uint8_t mode, uint8_t *iv);

#ifdef __cplusplus
}
#endif

#endif /* HAL_AES_H */
