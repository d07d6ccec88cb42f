/* An application with none of the example's modules: the BSP's console
 * wiring, the start-up's SysTick handler and g_SystemCoreClock serve it. The
 * host tests call the functions kept here. */
#include "hal_tick.h"
#include "trelvan_coreboard.h"

__attribute__((used)) const void *const g_keep[] = {
    (const void *)&HAL_UART_MspInit, (const void *)&BSP_UART_Init, (const void *)&HAL_Init,
    (const void *)&HAL_Delay,        (const void *)&HAL_GetTick,
};

int main(void) { return 0; }
