/* FIPS-197 appendix C.1 (AES-128) through the driver; the exit status says
 * what the caller got: 0 the right block, 10 a reported fault, 11 success
 * with a wrong block. */
#include <stdlib.h>
#include <string.h>

#include "hal_aes.h"

#ifdef AES_GLITCH_PLAIN
#define SECURITY_MODE AES_NORMAL_MODE
#else
#define SECURITY_MODE 0u
#endif

static uint8_t key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
static uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
static const uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                     0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

int main(void)
{
    uint8_t out[16];
    HAL_AES_SetKey_U8(key, AES_KEY_128, AES_SWAP_ENABLE);
    uint32_t ret = HAL_AES_Crypt_U8(plain, out, 1, AES_ENCRYPTION, AES_ECB_MODE, NULL, SECURITY_MODE);
    if (ret != AES_PASS) return 10;
    return memcmp(out, expected, sizeof out) == 0 ? 0 : 11;
}
