/*
 * Eflash page erase and word program, to be run from SRAM.
 *
 * Each routine is a leaf that uses no stack and reads no constant pool (the
 * controller's address and the unlock word are built into the instructions),
 * so nothing is fetched or read from the eflash while it is busy. The linker
 * script places the code of this module in SRAM (.ramfunc).
 *
 * Protocol: CTRL |= mode bit; SEC = EFC_UNLOCK_WORD; a 32-bit store to the
 * target (0 for an erase, the word for a program); poll STATUS bit 0 until it
 * reads 1; CTRL &= ~mode bit. Interrupts are not masked; one operation at a
 * time. Nothing is verified: read the eflash back to check the result.
 */
#ifndef HAL_EFLASH_IN_SRAM_H
#define HAL_EFLASH_IN_SRAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Erases the 512-byte page that holds addr (normally its first byte). */
void HAL_EFLASH_ErasePage_InSram(uint32_t addr);
/* Programs one word at addrAlign4 (a multiple of 4); only clears bits. */
void HAL_EFLASH_ProgramWord_InSram(uint32_t addrAlign4, uint32_t dat);

#ifdef __cplusplus
}
#endif

#endif /* HAL_EFLASH_IN_SRAM_H */
