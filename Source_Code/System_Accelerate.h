/*
 * Level-1 instruction and data cache control.
 *
 * Typical use:
 *
 *     System_EnableIAccelerate();          // once the code in memory is final
 *     System_EnableDAccelerate();          // while the data cache is off
 *
 *     System_CleanDAccelerate_by_Addr(buf, len);       // before another bus
 *                                                      // master reads buf
 *     System_InvalidateDAccelerate_by_Addr(buf, len);  // before the core reads
 *                                                      // what another master
 *                                                      // wrote to buf
 *     System_DisableDAccelerate();         // writes dirty lines back first
 *
 * The operations run on the single core, report nothing and cannot fail;
 * they take no lock and do not mask interrupts. Each one ends with the
 * barriers that make its effect complete before the caller goes on.
 *
 * Whole data cache: the set/way walk covers every set and way that CCSIDR
 * reports for the level-1 data cache, up to 512 sets and 4 ways of 32-byte
 * lines; a larger geometry is not covered.
 *
 * By address: the range [addr, addr + dsize) is maintained in whole 32-byte
 * lines, every line it touches, the partial lines at both ends included.
 * dsize <= 0 maintains nothing (the barriers still run). Because an
 * invalidate acts on whole lines, invalidating a range whose ends share a
 * line with other data also discards that data if the line is dirty: align
 * such buffers to 32 bytes, or use the clean-and-invalidate operation.
 */
#ifndef SYSTEM_ACCELERATE_H
#define SYSTEM_ACCELERATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Invalidates the instruction cache, then switches it on. */
void System_EnableIAccelerate(void);

/* Invalidates the instruction cache, then switches it off. */
void System_DisableIAccelerate(void);

/* Invalidates the whole instruction cache. */
void System_InvalidateIAccelerate(void);

/* Invalidates the whole data cache, then switches it on. It reads CCR first
 * and returns at once, touching nothing else, when the data cache is already
 * on: invalidating a cache in use would discard data not yet written back. */
void System_EnableDAccelerate(void);

/* Cleans and invalidates the whole data cache, then switches it off: no
 * written data is lost. */
void System_DisableDAccelerate(void);

/* Invalidates the whole data cache. Dirty lines are discarded, not written
 * back: use it only when memory, not the cache, holds the data to keep. */
void System_InvalidateDAccelerate(void);

/* Cleans the whole data cache: dirty lines are written back and stay valid. */
void System_CleanDAccelerate(void);

/* Cleans and invalidates the whole data cache. */
void System_CleanInvalidateDAccelerate(void);

/* Invalidates every data-cache line that [addr, addr + dsize) touches. */
void System_InvalidateDAccelerate_by_Addr(uint32_t *addr, int32_t dsize);

/* Cleans every data-cache line that [addr, addr + dsize) touches. */
void System_CleanDAccelerate_by_Addr(uint32_t *addr, int32_t dsize);

/* Cleans and invalidates every data-cache line that [addr, addr + dsize)
 * touches. */
void System_CleanInvalidateDAccelerate_by_Addr(uint32_t *addr, int32_t dsize);

#ifdef __cplusplus
}
#endif

#endif /* SYSTEM_ACCELERATE_H */
