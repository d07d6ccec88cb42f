/*
 * Board support of the TRELVAN core board: LED (GPIOF pin 3, lit when low),
 * push-button (GPIOC pin 13, EXTI line 13), console UART (UART2, 115200 baud,
 * GPIOA pins 2 and 3) with its start-up banner, clock output (GPIOA pin 8),
 * the reset cause report and the assertion hook.
 *
 * Each pin set-up: port clock bit in AHBENR, APB2ENR bit 4, then
 * HAL_GPIO_Init. The console is usable once BSP_UART_Init has returned.
 *
 * The UART service's board hooks HAL_UART_MspInit and HAL_UART_MspDeInit have
 * weak definitions here that wire the console: UART2's pins (GPIOA pins 2
 * and 3, alternate function 1) and clock (APB1ENR bit 17), no interrupt. An
 * application with its own MSP (as the example has) replaces them.
 */
#ifndef TRELVAN_COREBOARD_H
#define TRELVAN_COREBOARD_H

#include <stdint.h>

#include "hal_uart.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BSP_LED_PORT GPIOF
#define BSP_LED_PIN 0x0008u
#define BSP_PB_PORT GPIOC
#define BSP_PB_PIN 0x2000u
#define BSP_MCO_PORT GPIOA
#define BSP_MCO_PIN 0x0100u
#define BSP_UART_BAUDRATE 115200u

/* Handle of the console UART; filled by BSP_UART_Init. */
extern UART_HandleTypeDef BSP_UART_Handle;

/* Configures the LED pin as an output and switches the LED off. */
void BSP_LED_Init(void);
void BSP_LED_On(void);
void BSP_LED_Off(void);
void BSP_LED_Toggle(void);
/* Configures the button for a falling-edge interrupt on EXTI line 13
 * (priority 0) and enables EXTI15_10_IRQn. */
void BSP_PB_Init(void);
/* Level of the button pin: 1 released, 0 pressed. */
uint32_t BSP_PB_GetState(void);
/* Brings up UART2 as the console and prints the banner with the clocks. */
void BSP_UART_Init(void);
void BSP_UART_DeInit(void);
/* Configures the clock-output pin and enables clock output 1. */
void BSP_MCO_Init(void);
/* Prints the causes of the last reset, then clears them. */
void get_reset_source(void);
/* Prints the failed assertion's file and line, then stops. */
void assert_failed(uint8_t *file, uint32_t line);

#ifdef __cplusplus
}
#endif

#endif /* TRELVAN_COREBOARD_H */
