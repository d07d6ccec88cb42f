/*
 * GPIO service: pin configuration and pin levels of ports A, C and F.
 *
 * Sequence of use: set the port's clock bit in AHBENR and APB2ENR bit 4 (the
 * configuration interface), then HAL_GPIO_Init for a set of pins; read and
 * drive them with HAL_GPIO_ReadPin / WritePin / TogglePin.
 *
 * Register layout used (16 pins per port): MD 2 bits per pin (0 input,
 * 1 output, 2 alternate function, 3 analog), OTYP 1 bit (1 open drain), PUPD
 * 2 bits (0 none, 1 pull-up, 2 pull-down), IDATA pin levels, ODATA output
 * latch, BSC write-only (bits 15:0 set, bits 31:16 clear), AF0/AF1 4 bits per
 * pin (pins 0-7 / 8-15), DS0/DS1 4 bits per pin (drive 0-3), SMIT Schmitt
 * trigger on for inputs.
 */
#ifndef HAL_GPIO_H
#define HAL_GPIO_H

#include <stdint.h>

#include "hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GPIO_PIN_0  0x0001u
#define GPIO_PIN_1  0x0002u
#define GPIO_PIN_2  0x0004u
#define GPIO_PIN_3  0x0008u
#define GPIO_PIN_4  0x0010u
#define GPIO_PIN_5  0x0020u
#define GPIO_PIN_6  0x0040u
#define GPIO_PIN_7  0x0080u
#define GPIO_PIN_8  0x0100u
#define GPIO_PIN_9  0x0200u
#define GPIO_PIN_10 0x0400u
#define GPIO_PIN_11 0x0800u
#define GPIO_PIN_12 0x1000u
#define GPIO_PIN_13 0x2000u
#define GPIO_PIN_14 0x4000u
#define GPIO_PIN_15 0x8000u
#define GPIO_PIN_ALL 0xFFFFu

/* Mode: bits 1:0 the pin function, bit 4 open drain; bit 28 routes the pin
 * to its EXTI line (an input), with bit 16 the interrupt, bit 17 the event,
 * bit 20 the rising and bit 21 the falling edge. */
#define GPIO_MODE_INPUT            0x00000000u
#define GPIO_MODE_OUTPUT_PP        0x00000001u
#define GPIO_MODE_AF_PP            0x00000002u
#define GPIO_MODE_ANALOG           0x00000003u
#define GPIO_MODE_OUTPUT_OD        0x00000011u
#define GPIO_MODE_AF_OD            0x00000012u
#define GPIO_MODE_IT_RISING        0x10110000u
#define GPIO_MODE_IT_FALLING       0x10210000u
#define GPIO_MODE_IT_RISING_FALLING 0x10310000u
#define GPIO_MODE_EVT_RISING       0x10120000u
#define GPIO_MODE_EVT_FALLING      0x10220000u

#define GPIO_NOPULL   0u
#define GPIO_PULLUP   1u
#define GPIO_PULLDOWN 2u

/* Drive strength 0 (weakest) to 3 (strongest). */
#define GPIO_DRIVE_0 0u
#define GPIO_DRIVE_3 3u

typedef struct {
    uint32_t Pin;       /* mask of the pins to configure */
    uint32_t Mode;      /* GPIO_MODE_x */
    uint32_t Pull;      /* GPIO_NOPULL / PULLUP / PULLDOWN */
    uint32_t Drive;     /* 0-3 */
    uint32_t Alternate; /* alternate function 0-15 */
} GPIO_InitTypeDef;

/* Configures every pin set in init->Pin; HAL_ERROR for a port other than
 * A, C or F or a code out of range (nothing is changed then). */
HAL_ResultTypeDef HAL_GPIO_Init(GPIO_TypeDef *port, const GPIO_InitTypeDef *init);
/* Puts the pins back to their reset state (input, no pull) and detaches
 * their EXTI lines. */
void HAL_GPIO_DeInit(GPIO_TypeDef *port, uint32_t pins);
void HAL_GPIO_WritePin(GPIO_TypeDef *port, uint32_t pins, GPIO_PinState state);
void HAL_GPIO_TogglePin(GPIO_TypeDef *port, uint32_t pins);
/* Level of the pin(s): 1 when any pin of the mask reads high. */
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *port, uint32_t pins);

#ifdef __cplusplus
}
#endif

#endif /* HAL_GPIO_H */
