/*
 * Eflash service: erase, program, read and erase-and-program with backup,
 * built on the page erase and word program routines that run from SRAM.
 *
 * Every operation checks its range first (inside the 320 KB array) and
 * verifies what it wrote; a status other than HAL_OK means the eflash does
 * not hold what was asked (or nothing was done, for a bad range). Interrupts
 * stay enabled: a handler that runs from eflash during an operation waits for
 * the controller.
 */
#ifndef HAL_EFLASH_H
#define HAL_EFLASH_H

#include <stdint.h>

#include "hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Erases whole pages: addr and bytes must be multiples of the 512-byte page
 * (HAL_ERROR otherwise, nothing erased). HAL_OK when the range reads 0xFF. */
HAL_ResultTypeDef HAL_EFLASH_Erase(uint32_t addr, uint32_t bytes);
/* Programs `words` 32-bit words from src to addr (a multiple of 4), into an
 * erased range. Programs every word, then HAL_OK only if all read back. */
HAL_ResultTypeDef HAL_EFLASH_ProgramWords(uint32_t addr, const uint32_t *src, uint32_t words);
/* Copies bytes from the eflash; HAL_ERROR (nothing copied) outside it. */
HAL_ResultTypeDef HAL_EFLASH_Read(uint32_t addr, uint8_t *dst, uint32_t bytes);
/* Writes `bytes` bytes from src at any address: each page the range touches
 * is saved, erased and programmed with the saved bytes outside the range and
 * the source inside it, so nothing outside the range changes. HAL_OK when
 * every touched page reads back as intended. src must not lie in the range's
 * pages of eflash. */
HAL_ResultTypeDef HAL_EFLASH_BackupEraseProgram(uint32_t addr, const uint8_t *src, uint32_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* HAL_EFLASH_H */
