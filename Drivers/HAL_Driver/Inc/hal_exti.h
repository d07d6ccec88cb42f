/*
 * External interrupt lines (EXTI) 0-15: line n follows pin n of the port
 * selected for it. HAL_GPIO_Init with an EXTI mode selects the port, the edges
 * and the mask; the handlers of the device call HAL_EXTI_IRQHandler.
 *
 * Register block at EXTI_BASE: IMR interrupt mask, EMR event mask, RTSR and
 * FTSR rising and falling edge triggers, SWIER software trigger (sets the
 * pending bit), PR pending bits (write 1 to clear), PSEL0/PSEL1 the port of
 * lines 0-7 / 8-15, 4 bits per line (port index: 0 A, 2 C, 5 F). One bit per
 * line in bits 15:0 of the others. Lines 0-4 raise EXTI0_IRQn..EXTI4_IRQn,
 * lines 5-9 EXTI9_5_IRQn, lines 10-15 EXTI15_10_IRQn.
 */
#ifndef HAL_EXTI_H
#define HAL_EXTI_H

#include <stddef.h>
#include <stdint.h>

#include "hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EXTI_BASE 0x40010400UL

typedef struct {
    volatile uint32_t IMR;   /* 0x00 */
    volatile uint32_t EMR;   /* 0x04 */
    volatile uint32_t RTSR;  /* 0x08 */
    volatile uint32_t FTSR;  /* 0x0C */
    volatile uint32_t SWIER; /* 0x10 */
    volatile uint32_t PR;    /* 0x14 write 1 to clear */
    volatile uint32_t PSEL0; /* 0x18 port of lines 0-7 */
    volatile uint32_t PSEL1; /* 0x1C port of lines 8-15 */
} EXTI_TypeDef;

#define EXTI ((EXTI_TypeDef *)EXTI_BASE)

TRELVAN_OFFSET(EXTI_TypeDef, PR, 0x14);
TRELVAN_OFFSET(EXTI_TypeDef, PSEL1, 0x1C);

/* Clears the pending flags of the lines in the mask (bit n = line n). */
void HAL_EXTI_ClearPending(uint32_t lines);
/* Serves one line: when it is pending, acknowledges it and then calls
 * HAL_EXTI_Callback with the mask; leaves it alone otherwise. */
void HAL_EXTI_IRQHandler(uint32_t line);
/* The application's handling of a line; the default does nothing. */
void HAL_EXTI_Callback(uint32_t line);

#ifdef __cplusplus
}
#endif

#endif /* HAL_EXTI_H */
