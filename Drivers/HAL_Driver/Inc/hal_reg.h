/* Register access helpers: each is exactly one read and one write of the
 * register, the access pair the hardware sees for a read-modify-write. */
#ifndef HAL_REG_H
#define HAL_REG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline void hal_set_bits(volatile uint32_t *reg, uint32_t mask) { *reg = *reg | mask; }
static inline void hal_clear_bits(volatile uint32_t *reg, uint32_t mask) { *reg = *reg & ~mask; }

#ifdef __cplusplus
}
#endif

#endif /* HAL_REG_H */
