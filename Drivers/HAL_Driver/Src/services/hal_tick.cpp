// Tick service: SysTick at 1 ms counting the milliseconds since HAL_Init.
//
// HAL_InitTick, HAL_IncTick, HAL_GetTick and HAL_Delay are weak, so an RTOS
// (or an application with a timer of its own) serves the time base: define
// HAL_InitTick to leave SysTick to the scheduler and HAL_GetTick to read the
// scheduler's millisecond count, and the HAL's timeouts and delays follow it.
// Being weak also keeps HAL_Init's call to HAL_InitTick out of line, so the
// replacement is the one called.
#include "hal_tick.h"

#include "hal_rcc.h"
#include "trelvan.h"

namespace {

constexpr uint32_t kTicksPerSecond = 1000;
constexpr uint32_t kMaxReload = 0x00FFFFFF;
constexpr unsigned kSysTickShpr = 11;  // SHPR byte of exception 15

// Written only by HAL_IncTick (in the tick handler); an aligned word, so a
// thread-mode read always sees a whole value.
volatile uint32_t g_tick;

}  // namespace

extern "C" {

HAL_ResultTypeDef HAL_Init(void)
{
    g_tick = 0;
    (void)HAL_InitTick();
    return HAL_OK;
}

__attribute__((weak)) HAL_ResultTypeDef HAL_InitTick(void)
{
    uint32_t reload = HAL_RCC_GetSysCoreClockFreq() / kTicksPerSecond;
    if (reload == 0 || reload - 1 > kMaxReload) {
        return HAL_ERROR;
    }
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE;  // stopped while it is re-programmed
    SysTick->LOAD = reload - 1;
    SysTick->VAL = 0;
    SCB->SHPR[kSysTickShpr] = (uint8_t)(HAL_TICK_PRIORITY << (8u - __NVIC_PRIO_BITS));
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
    return HAL_OK;
}

__attribute__((weak)) void HAL_IncTick(void) { g_tick = g_tick + 1; }

__attribute__((weak)) uint32_t HAL_GetTick(void) { return g_tick; }

__attribute__((weak)) void HAL_Delay(uint32_t ms)
{
    uint32_t start = HAL_GetTick();
    // The next tick may come at once: wait one more to give at least `ms`.
    uint32_t wait = ms < UINT32_MAX ? ms + 1 : ms;
    while (HAL_GetTick() - start < wait) {
        __WFI();
    }
}

}  // extern "C"
