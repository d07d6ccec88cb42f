// EXTI service: pending flags of the external interrupt lines.
#include "hal_exti.h"

extern "C" {

void HAL_EXTI_ClearPending(uint32_t lines) { EXTI->PR = lines & 0xFFFFu; }

void HAL_EXTI_IRQHandler(uint32_t line)
{
    if ((EXTI->PR & line) == 0) {
        return;
    }
    // Acknowledge first: an edge during the application's handling pends again.
    EXTI->PR = line;
    HAL_EXTI_Callback(line);
}

__attribute__((weak)) void HAL_EXTI_Callback(uint32_t line) { (void)line; }

}  // extern "C"
