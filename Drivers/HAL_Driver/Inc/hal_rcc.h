/*
 * Clock service: oscillators, PLL, system clock source and dividers.
 *
 * Sequence of use: HAL_RCC_OscConfig with the oscillators and PLL wanted,
 * then HAL_RCC_ClockConfig with the system clock source and dividers. Each
 * returns HAL_ERROR, changing nothing, for a request it cannot produce. After
 * a change of the core clock the service re-programs the 1 ms tick (when it
 * runs), sets the eflash read wait states and refreshes g_SystemCoreClock.
 *
 * Frequencies: RC64M is 64 MHz, XTH the board's 12 MHz crystal. The PLL takes
 * RC64M / 16 (RC64MDiv16 = 1; an undivided RC64M is above the PLL's 12 MHz
 * input limit) or XTH / (PLLN + 1), multiplies by PLLF + 15 and divides by
 * 2^PLLM; its output may not exceed 120 MHz. The core clock is the system
 * clock / 2^SYSCLKDiv0, HCLK the core clock / 2^SYSCLKDiv1; PCLK1Div and
 * PCLK2Div are the CCR2 divider fields in place (RCC_PCLK1_DIVn, RCC_PCLK2_DIVn).
 * Eflash read wait states: 0 up to 40 MHz, 1 up to 80 MHz, 2 above.
 *
 * A request that changes the oscillator or PLL the system clock runs from
 * first moves the system clock to RC64M (which must then be on), so the core
 * never runs from a clock that is being changed; HAL_RCC_ClockConfig then
 * selects the source it is asked for. A request that leaves the PLL out of
 * OscType but takes its reference away (RC64M off or no longer divided by 16,
 * XTH off) switches the PLL off.
 */
#ifndef HAL_RCC_H
#define HAL_RCC_H

#include <stdint.h>

#include "hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RCC_RC64M_HZ 64000000UL
#define RCC_XTH_HZ 12000000UL
#define RCC_MAX_CORE_HZ 120000000UL

/* OscType bits */
#define RCC_OSCILLATORTYPE_RC64M 0x01u
#define RCC_OSCILLATORTYPE_RC32K 0x02u /* not on this board: refused */
#define RCC_OSCILLATORTYPE_XTH   0x04u
#define RCC_OSCILLATORTYPE_XTL   0x08u /* not on this board: refused */
#define RCC_OSCILLATORTYPE_PLL   0x10u

/* PLLSource */
#define RCC_PLLSOURCE_RC64M 0u
#define RCC_PLLSOURCE_XTH   4u

/* SYSCLKSource */
#define RCC_SYSCLKSOURCE_RC64M 0u
#define RCC_SYSCLKSOURCE_XTH   2u
#define RCC_SYSCLKSOURCE_PLL   4u

/* PCLK divider codes: CCR2 bits 10:8 (PCLK1) and 13:11 (PCLK2); codes 0-3
 * divide by 1, 4 by 2, 5 by 4, 6 by 8, 7 by 16. */
#define RCC_PCLK1_DIV1  0x000u
#define RCC_PCLK1_DIV2  0x400u
#define RCC_PCLK1_DIV4  0x500u
#define RCC_PCLK1_DIV8  0x600u
#define RCC_PCLK1_DIV16 0x700u
#define RCC_PCLK2_DIV1  0x0000u
#define RCC_PCLK2_DIV2  0x2000u
#define RCC_PCLK2_DIV4  0x2800u
#define RCC_PCLK2_DIV8  0x3000u
#define RCC_PCLK2_DIV16 0x3800u

/* MCO: Output bit 0 drives MCO1, bit 1 MCO2; MCOn selects the clock (0 core
 * clock, 1 RC64M, 2 XTH, 3 PLL), MCOnDiv divides by 2^MCOnDiv (0-15),
 * MCOnRevPol inverts the output. CLKOCR holds MCO1 in bits 8:0 and MCO2 in
 * bits 24:16: enable bit 0, source bits 2:1, divider bits 7:4, polarity bit 8. */
#define RCC_MCO_OUTPUT1 0x1u
#define RCC_MCO_OUTPUT2 0x2u

typedef struct {
    uint32_t PLL;       /* 1 on, 0 off */
    uint32_t PLLSource; /* RCC_PLLSOURCE_x */
    uint32_t PLLM;      /* output divider 2^PLLM, 0-3 */
    uint32_t PLLN;      /* XTH pre-divider PLLN + 1, 0-3 */
    uint32_t PLLF;      /* multiplier PLLF + 15, 0-31 */
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscType;    /* which of the fields below apply: RCC_OSCILLATORTYPE_x */
    uint32_t RC64M;      /* 1 on, 0 off */
    uint32_t RC64MDiv16; /* 1: RC64M / 16 feeds the PLL */
    uint32_t RC32K;
    uint32_t XTH;        /* 1 on, 0 off */
    uint32_t XTHBypass;  /* 1: external clock instead of the crystal */
    uint32_t XTL;
    uint32_t XTLBypass;
    uint32_t XTLDrive;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
    uint32_t SYSCLKSource; /* RCC_SYSCLKSOURCE_x */
    uint32_t SYSCLKDiv0;   /* core clock = system clock / 2^SYSCLKDiv0, 0-15 */
    uint32_t SYSCLKDiv1;   /* HCLK = core clock / 2^SYSCLKDiv1, 0-15 */
    uint32_t PCLK1Div;     /* RCC_PCLK1_DIVx */
    uint32_t PCLK2Div;     /* RCC_PCLK2_DIVx */
} RCC_ClkInitTypeDef;

typedef struct {
    uint32_t Output; /* RCC_MCO_OUTPUTx mask */
    uint32_t MCO1;
    uint32_t MCO1Div;
    uint32_t MCO1RevPol;
    uint32_t MCO2;
    uint32_t MCO2Div;
    uint32_t MCO2RevPol;
} RCC_MCOInitTypeDef;

/* Sets the oscillators and the PLL named in OscType; waits for each to be
 * ready. HAL_ERROR for an oscillator this board lacks, a PLL setting out of
 * range, or turning off a clock in use. */
HAL_ResultTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *osc);
/* Selects the system clock source and the dividers. HAL_ERROR for a source
 * that is not running, a code out of range or a core clock above 120 MHz. */
HAL_ResultTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *clk);
uint32_t HAL_RCC_GetSysCoreClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);
/* Drives the clock outputs named in Output (the pin is set up by the caller);
 * HAL_ERROR for a code out of range. */
HAL_ResultTypeDef HAL_RCC_MCOConfig(const RCC_MCOInitTypeDef *mco);

#ifdef __cplusplus
}
#endif

#endif /* HAL_RCC_H */
