#include <stdio.h>

#include "hal_tick.h"
#include "system_trelvan.h"
#include "trelvan_coreboard.h"

int main(void)
{
    HAL_Init();            /* 1 ms tick */
    SystemClock_Config();  /* 120 MHz from the internal oscillator */
    BSP_UART_Init();       /* console on UART2, prints the banner */
    printf("hello\r\n");
    return 0;              /* the exit status, with SEMIHOSTING */
}
