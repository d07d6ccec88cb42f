// Exception and interrupt handlers: faults, the 1 ms tick, the EXTI lines.
#include "trelvan_it.h"

#include <stdio.h>

#include "hal_exti.h"
#include "hal_tick.h"

extern "C" {

void NMI_Handler(void) {}

void HardFault_Handler(void)
{
    puts("hardfault\r");
    for (;;) {
    }
}

void MemManage_Handler(void)
{
    for (;;) {
    }
}

void BusFault_Handler(void) {}

void UsageFault_Handler(void)
{
    for (;;) {
    }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

void EXTI0_IRQHandler(void) { HAL_EXTI_IRQHandler(0x0001); }
void EXTI1_IRQHandler(void) { HAL_EXTI_IRQHandler(0x0002); }
void EXTI2_IRQHandler(void) { HAL_EXTI_IRQHandler(0x0004); }
void EXTI3_IRQHandler(void) { HAL_EXTI_IRQHandler(0x0008); }
void EXTI4_IRQHandler(void) { HAL_EXTI_IRQHandler(0x0010); }

// A shared vector serves every line of its group, pending or not; the
// service leaves the quiet ones alone.
void EXTI9_5_IRQHandler(void)
{
    for (uint32_t line = 0x0020; line <= 0x0200; line <<= 1) {
        HAL_EXTI_IRQHandler(line);
    }
}

void EXTI15_10_IRQHandler(void)
{
    for (uint32_t line = 0x0400; line <= 0x8000; line <<= 1) {
        HAL_EXTI_IRQHandler(line);
    }
}

}  // extern "C"
