/* Sets up the button's interrupt and defines no EXTI15_10_IRQHandler: a press
 * reaches the start-up's Default_Handler, and the board names the handler
 * that is missing. */
#include <stdio.h>

#include "hal_tick.h"
#include "system_trelvan.h"
#include "trelvan.h"
#include "trelvan_coreboard.h"

int main(void)
{
    HAL_Init();
    SystemClock_Config();
    BSP_UART_Init();
    BSP_PB_Init();
    printf("waiting for the button\r\n");
    for (;;) {
        __WFI();
    }
}
