// The SHA-1 and SHA-256 drivers, kept in the image for the host tests to call.
#include "hal_sha1.h"
#include "hal_sha256.h"

extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&HAL_SHA1_Init,   (const void *)&HAL_SHA1_Update,   (const void *)&HAL_SHA1_Final,
    (const void *)&HAL_SHA1_Hash,   (const void *)&SHA1_transform,    (const void *)&f_BCD,
    (const void *)&SHA_encode,      (const void *)&SHA_memcpy,        (const void *)&SHA_memset,
    (const void *)&HAL_SHA256_Init, (const void *)&HAL_SHA256_Update, (const void *)&HAL_SHA256_Final,
    (const void *)&HAL_SHA256_Hash, (const void *)&SHA256_transform,
};

int main(void) { return 0; }
