// Helpers of the example test image: what the suite calls beside the
// example's own functions, and the application's EXTI handling.
#include <stdint.h>

#include "app.h"
#include "hal.h"
#include "hal_eflash_in_sram.h"
#include "hal_reg.h"
#include "system_trelvan.h"
#include "trelvan_coreboard.h"
#include "trelvan_it.h"

extern "C" {

// Lines the EXTI service handed to the application, in order.
uint32_t g_exti_lines[16];
volatile uint32_t g_exti_count;

void HAL_EXTI_Callback(uint32_t line)
{
    if (g_exti_count < 16) {
        g_exti_lines[g_exti_count] = line;
    }
    g_exti_count = g_exti_count + 1;
}

// The eflash protocol run from eflash itself: wrong on purpose, so that the
// strict board shows it faults where the SRAM routines do not.
void test_erase_from_eflash(uint32_t addr)
{
    hal_set_bits(&EFC->CTRL, EFC_PAGE_ERASE_MODE);
    EFC->SEC = EFC_UNLOCK_WORD;
    *(volatile uint32_t *)addr = 0;
    while ((EFC->STATUS & EFC_STATUS_DONE) == 0) {
    }
    hal_clear_bits(&EFC->CTRL, EFC_PAGE_ERASE_MODE);
}

// A read of an unmapped address: a bus fault, escalated to HardFault.
uint32_t test_bus_fault(void) { return *(volatile uint32_t *)0x30000000u; }

uint32_t test_get_tick_after_delay(uint32_t ms)
{
    HAL_Delay(ms);
    return HAL_GetTick();
}

// Busy for n rounds: puts the call that follows at another phase of the tick.
void test_spin(uint32_t n)
{
    for (volatile uint32_t i = 0; i < n; i = i + 1) {
    }
}

HAL_ResultTypeDef test_fast_config(uint32_t sel, uint32_t pclk1, uint32_t pclk2)
{
    SystemClock_FastConfig((SYSCLK_SelectTypeDef)sel, pclk1, pclk2);
    return HAL_OK;
}

__attribute__((used)) const void *g_keep[] = {
    (const void *)&APP_Test, (const void *)&BSP_LED_Init, (const void *)&BSP_LED_On, (const void *)&BSP_LED_Off,
    (const void *)&BSP_LED_Toggle, (const void *)&BSP_PB_Init, (const void *)&BSP_PB_GetState,
    (const void *)&BSP_UART_Init, (const void *)&BSP_UART_DeInit, (const void *)&BSP_MCO_Init,
    (const void *)&get_reset_source, (const void *)&assert_failed, (const void *)&HAL_UART_MspInit,
    (const void *)&HAL_UART_MspDeInit, (const void *)&HAL_UART_Init, (const void *)&HAL_EFLASH_Erase,
    (const void *)&HAL_EFLASH_ProgramWords, (const void *)&HAL_EFLASH_Read,
    (const void *)&HAL_EFLASH_BackupEraseProgram, (const void *)&HAL_EFLASH_ErasePage_InSram,
    (const void *)&HAL_EFLASH_ProgramWord_InSram, (const void *)&HAL_RCC_OscConfig, (const void *)&HAL_RCC_ClockConfig,
    (const void *)&HAL_RCC_GetSysCoreClockFreq, (const void *)&HAL_RCC_GetHCLKFreq,
    (const void *)&HAL_RCC_GetPCLK1Freq, (const void *)&HAL_RCC_GetPCLK2Freq, (const void *)&HAL_RCC_MCOConfig,
    (const void *)&HAL_GPIO_Init, (const void *)&HAL_GPIO_DeInit, (const void *)&HAL_GPIO_WritePin,
    (const void *)&HAL_GPIO_ReadPin, (const void *)&HAL_Init, (const void *)&HAL_GetTick, (const void *)&HAL_Delay,
    (const void *)&SystemClock_Config, (const void *)&SystemClock_FlexibleConfig, (const void *)&SystemCoreClockUpdate,
    (const void *)&test_erase_from_eflash, (const void *)&test_bus_fault, (const void *)&test_get_tick_after_delay,
    (const void *)&test_fast_config, (const void *)&test_spin, (const void *)&g_exti_lines, (const void *)&g_txBuffer,
    (const void *)&g_rxBuffer,
};

}  // extern "C"
