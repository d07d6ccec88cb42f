/* Hardware random number generator.
 *
 * Use: HAL_HRNG_GetHrng(buf, n) needs nothing before it and leaves the
 * generator disabled. HAL_HRNG_GetHrng_8 / _32 read from a generator that
 * HAL_HRNG_Init enabled (again, after any HAL_HRNG_GetHrng); they neither
 * check nor set the enable bit. Every operation switches the generator clock
 * on at its start and off at its end. Not reentrant. */
#ifndef HAL_HRNG_H
#define HAL_HRNG_H

#include <stdint.h>

#include "trelvan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Enables / disables the generator (CTRL bit 0 only). */
void HAL_HRNG_Init(void);
void HAL_HRNG_DeInit(void);

/* One sample (32 no-operations, then the low byte of LFSR). */
uint8_t HAL_HRNG_GetHrng_8(void);
/* Four samples, the first in bits 31-24. */
uint32_t HAL_HRNG_GetHrng_32(void);

/* Fills hdata with byte_len bytes, each the XOR of two samples taken a random
 * wait apart; enables the generator and disables it at the end. Returns 0. */
uint8_t HAL_HRNG_GetHrng(uint8_t *hdata, uint32_t byte_len);

/* Busy-waits exactly count steps (none for 0). */
void hrng_delay(uint32_t count);
/* One sample, without clock handling. */
uint8_t get_inter_hrng8(void);

#ifdef __cplusplus
}
#endif

#endif /* HAL_HRNG_H */
