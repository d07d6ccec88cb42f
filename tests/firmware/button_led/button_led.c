/* Prints a nonce from the random number generator; then each press of the board's button (falling edge on EXTI line 13) toggles
 * the LED and prints the press count and the LED's new state. */
#include <stdint.h>
#include <stdio.h>

#include "hal_exti.h"
#include "hal_hrng.h"
#include "hal_tick.h"
#include "trelvan.h"
#include "trelvan_coreboard.h"

static volatile uint32_t s_presses;
static volatile int s_lit;

void EXTI15_10_IRQHandler(void) { HAL_EXTI_IRQHandler(BSP_PB_PIN); }

void HAL_EXTI_Callback(uint32_t line)
{
    if (line != BSP_PB_PIN) {
        return;
    }
    BSP_LED_Toggle();
    s_lit = !s_lit;
    printf("press %lu: LED %s\r\n", (unsigned long)++s_presses, s_lit ? "on" : "off");
}

int main(void)
{
    HAL_Init();
    BSP_UART_Init();
    BSP_LED_Init();
    BSP_PB_Init();
    HAL_HRNG_Init();
    printf("nonce %08lx\r\n", (unsigned long)HAL_HRNG_GetHrng_32());
    HAL_HRNG_DeInit();
    for (;;) {
        __WFI();
    }
}
