// The example firmware: clocks, console, five eflash test runs, then idle.
#include <stdio.h>

#include "app.h"
#include "hal_tick.h"
#include "system_trelvan.h"
#include "trelvan_coreboard.h"

int main(void)
{
    int count = 4;

    HAL_Init();
    SystemClock_Config();
    BSP_UART_Init();

    // Five runs; the idle lines after them count 4 down to 0.
    do {
        APP_Test();
        HAL_Delay(1000);
        printf("idle %d\r\n", count);
    } while (count--);

    count = 0;
    for (;;) {
        HAL_Delay(2000);
        printf("idle %d\r\n", count);
        count++;
    }
}
