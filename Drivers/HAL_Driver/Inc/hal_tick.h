/*
 * Tick service: a 1 ms time base on SysTick.
 *
 * Sequence of use: HAL_Init once, first thing in main; from then on the
 * SysTick handler calls HAL_IncTick every millisecond. HAL_GetTick returns the
 * milliseconds since HAL_Init (durations are unsigned differences, so the
 * count may wrap); HAL_Delay sleeps with WFI between ticks. The clock service
 * re-programs the tick whenever it changes the core clock.
 *
 * HAL_InitTick, HAL_IncTick, HAL_GetTick and HAL_Delay are weak: an RTOS that
 * owns SysTick defines HAL_InitTick (leave SysTick alone, return HAL_OK; it is
 * also called on every clock change) and HAL_GetTick (its own millisecond
 * count), and the HAL's time base is the scheduler's (README, "Using an RTOS").
 */
#ifndef HAL_TICK_H
#define HAL_TICK_H

#include <stdint.h>

#include "hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Priority of the tick exception: the least urgent level. */
#define HAL_TICK_PRIORITY 15u

/* Starts the 1 ms tick from the current core clock; always HAL_OK. */
HAL_ResultTypeDef HAL_Init(void);
/* (Re)programs SysTick for 1 ms at the current core clock and starts it;
 * HAL_ERROR when the core clock cannot give a 1 ms period (24-bit reload). */
HAL_ResultTypeDef HAL_InitTick(void);
/* Adds 1 to the millisecond count; called by the SysTick handler. */
void HAL_IncTick(void);
/* Milliseconds since HAL_Init. A single aligned word load: consistent even
 * while the tick interrupt updates the count. */
uint32_t HAL_GetTick(void);
/* Returns after at least `ms` milliseconds (one tick more than asked, since
 * the first tick may come at once); sleeps with WFI between ticks. */
void HAL_Delay(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif /* HAL_TICK_H */
