// Test image for the AES and random-number suites: the host calls the
// drivers' functions by name; this table keeps every one of them linked.
#include "hal_aes.h"
#include "hal_hrng.h"

extern "C" {

__attribute__((used)) const void *const g_keep[] = {
    (const void *)&HAL_AES_SetKey,        (const void *)&HAL_AES_SetKey_U8,
    (const void *)&aes_func,              (const void *)&aes_func_u8,
    (const void *)&delay,                 (const void *)&aes_memory_copy,
    (const void *)&aes_memory_copy_u8,    (const void *)&ComputeRounds,
    (const void *)&ComputeKC,             (const void *)&aes_cbc_mode_set,
    (const void *)&aes_cbc_mode_set_u8,   (const void *)&HAL_AES_Crypt,
    (const void *)&HAL_AES_Crypt_U8,      (const void *)&aes_crypt_normal,
    (const void *)&aes_crypt_normal_u8,   (const void *)&aes_func_dfa,
    (const void *)&aes_func_dfa_u8,       (const void *)&aes_crypt_security,
    (const void *)&aes_crypt_security_u8, (const void *)&REG_IV1,
    (const void *)&REG_IV2,               (const void *)&REG_IV3,
    (const void *)&REG_IV4,               (const void *)&HAL_HRNG_Init,
    (const void *)&HAL_HRNG_DeInit,       (const void *)&HAL_HRNG_GetHrng_8,
    (const void *)&HAL_HRNG_GetHrng_32,   (const void *)&HAL_HRNG_GetHrng,
    (const void *)&hrng_delay,            (const void *)&get_inter_hrng8,
};

// Referencing the table from main keeps its section, and so every function
// it names, through --gc-sections.
int main(void)
{
    const void *const volatile *keep = g_keep;
    (void)keep[0];
    return 0;
}

}  // extern "C"
