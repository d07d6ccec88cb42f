/*
 * System initialisation and clock configuration of the example.
 *
 * SystemInit runs on the reset path before main: FPU on, PLL off, RC64M on
 * and selected, dividers cleared, vector table at eflash address 0. main
 * calls SystemClock_Config after HAL_Init for 120 MHz from RC64M through the
 * PLL. A clock setting the clock service refuses stops the firmware in an
 * endless loop.
 */
#ifndef SYSTEM_TRELVAN_H
#define SYSTEM_TRELVAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* System clock choices: the resulting clock and its source. */
typedef enum {
    SYSCLK_120M_SRC_RC64M = 0,
    SYSCLK_80M_SRC_RC64M = 1,
    SYSCLK_64M_SRC_RC64M = 2,
    SYSCLK_32M_SRC_RC64M = 3,
    SYSCLK_16M_SRC_RC64M = 4,
    SYSCLK_8M_SRC_RC64M = 5,
    SYSCLK_120M_SRC_XTH_12M = 6,
    SYSCLK_80M_SRC_XTH_12M = 7,
    SYSCLK_60M_SRC_XTH_12M = 8,
    SYSCLK_40M_SRC_XTH_12M = 9,
    SYSCLK_24M_SRC_XTH_12M = 10,
    SYSCLK_12M_SRC_XTH_12M = 11
} SYSCLK_SelectTypeDef;

/* Core clock in Hz; 64000000 after SystemInit. */
extern uint32_t g_SystemCoreClock;

void SystemInit(void);
/* g_SystemCoreClock = HAL_RCC_GetSysCoreClockFreq(). */
void SystemCoreClockUpdate(void);
/* Sets the system clock named by sysclkSel (a value above 11 is ignored);
 * the two peripheral-bus divider codes go to the clock service unchanged. */
void SystemClock_FastConfig(SYSCLK_SelectTypeDef sysclkSel, uint32_t pclk1Div, uint32_t pclk2Div);
/* 120 MHz from RC64M, written out field by field. */
void SystemClock_FlexibleConfig(void);
/* The example's clocks: SystemClock_FastConfig(SYSCLK_120M_SRC_RC64M, 0x400, 0x2000). */
void SystemClock_Config(void);

#ifdef __cplusplus
}
#endif

#endif /* SYSTEM_TRELVAN_H */
