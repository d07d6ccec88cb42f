/* Hashes "abc" with the kit's SHA-256 and exits with status 0 when the digest
 * is the FIPS 180-4 one, through semihosting. Plain C against the C headers. */
#include <string.h>

#include "hal_sha256.h"

static const unsigned char expected[32] = {
    0xBA, 0x78, 0x16, 0xBF, 0x8F, 0x01, 0xCF, 0xEA, 0x41, 0x41, 0x40, 0xDE, 0x5D, 0xAE, 0x22, 0x23,
    0xB0, 0x03, 0x61, 0xA3, 0x96, 0x17, 0x7A, 0x9C, 0xB4, 0x10, 0xFF, 0x61, 0xF2, 0x00, 0x15, 0xAD};

static void semihost_exit(unsigned status)
{
    unsigned block[2] = {0x20026, status};
    register unsigned r0 __asm("r0") = 0x20;
    register unsigned *r1 __asm("r1") = block;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

int main(void)
{
    unsigned char digest[32];
    HAL_SHA256_Hash((uint8_t *)"abc", 3, digest);
    semihost_exit(memcmp(digest, expected, sizeof digest) == 0 ? 0 : 1);
    return 0;
}
