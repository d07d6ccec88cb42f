// Reset start-up and vector table of the TRELVAN device.
//
// The reset handler first sets the main stack's limit (MSPLIM) to the bottom
// of the stack the linker script reserves, so that an overflow is a
// UsageFault (STKOF) instead of overwriting the heap and data below it. Then
// it runs SystemInit (clock tree and FPU before anything else touches
// memory-mapped state), copies .data and the SRAM code region from eflash, clears .bss, runs the static initialisers of the
// application (.preinit_array, then .init_array: C++ constructors of globals
// and C constructor functions, by priority and then in link order) and calls
// main. What main returns goes to exit(), as in hosted C: atexit handlers,
// stdio flushed, then _exit.
//
// With picolibc the thread pointer is set to the linker script's TLS block
// (copied and cleared with .data and .bss) before any C library call.
//
// _exit here is the end without a debugger: interrupts masked, SysTick and
// every interrupt off, the core asleep for good. An image built with
// semihosting replaces it with one that hands the status to the debugger or
// the virtual board.
#include <stdint.h>
#include <stdlib.h>

#include "hal_rcc.h"
#include "hal_reg.h"
#include "trelvan.h"

namespace {
constexpr uint32_t kCpacrFpuFull = 0x00F00000u;  // coprocessors 10 and 11, full access
constexpr uint32_t kIcsrPendStClear = 1u << 25;
constexpr uint32_t kIcsrPendSvClear = 1u << 27;
}  // namespace

extern "C" {
extern uint32_t __StackTop, __StackLimit;
extern uint32_t __data_load, __data_start, __data_end;
extern uint32_t __ramfunc_load, __ramfunc_start, __ramfunc_end;
extern uint32_t __bss_start, __bss_end;
using InitFunction = void (*)(void);
extern const InitFunction __preinit_array_start[], __preinit_array_end[];
extern const InitFunction __init_array_start[], __init_array_end[];
#ifdef __PICOLIBC__
extern char __tls_base[];
void _set_tls(void *tls);
#endif

void SystemInit(void);
int main(void);
void Reset_Handler(void);

// Every handler without one of its own stops here, visibly, in a loop: a
// branch to itself at any optimisation level, which a debugger or the
// virtual board recognises as stopped for good.
__attribute__((naked, noreturn)) void Default_Handler(void) { __asm volatile("1: b 1b"); }

#define TRELVAN_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
TRELVAN_WEAK_HANDLER(NMI_Handler);
TRELVAN_WEAK_HANDLER(HardFault_Handler);
TRELVAN_WEAK_HANDLER(MemManage_Handler);
TRELVAN_WEAK_HANDLER(BusFault_Handler);
TRELVAN_WEAK_HANDLER(UsageFault_Handler);
TRELVAN_WEAK_HANDLER(SVC_Handler);
TRELVAN_WEAK_HANDLER(DebugMon_Handler);
TRELVAN_WEAK_HANDLER(PendSV_Handler);
TRELVAN_WEAK_HANDLER(WDT_IRQHandler);
TRELVAN_WEAK_HANDLER(LVD_IRQHandler);
TRELVAN_WEAK_HANDLER(RTC_IRQHandler);
TRELVAN_WEAK_HANDLER(EFC_IRQHandler);
TRELVAN_WEAK_HANDLER(SRAM_PARITY_IRQHandler);
TRELVAN_WEAK_HANDLER(CLKRDY_IRQHandler);
TRELVAN_WEAK_HANDLER(EXTI0_IRQHandler);
TRELVAN_WEAK_HANDLER(EXTI1_IRQHandler);
TRELVAN_WEAK_HANDLER(EXTI2_IRQHandler);
TRELVAN_WEAK_HANDLER(EXTI3_IRQHandler);
TRELVAN_WEAK_HANDLER(EXTI4_IRQHandler);
TRELVAN_WEAK_HANDLER(DMA1_IRQHandler);
TRELVAN_WEAK_HANDLER(DMA2_IRQHandler);
TRELVAN_WEAK_HANDLER(ADC12_IRQHandler);
TRELVAN_WEAK_HANDLER(DAC_IRQHandler);
TRELVAN_WEAK_HANDLER(COMP1_2_IRQHandler);
TRELVAN_WEAK_HANDLER(USB_IRQHandler);
TRELVAN_WEAK_HANDLER(CAN1_IRQHandler);
TRELVAN_WEAK_HANDLER(CAN2_IRQHandler);
TRELVAN_WEAK_HANDLER(EXTI9_5_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM1_BRK_UP_TRG_COM_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM1_CC_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM2_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM3_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM6_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM7_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM8_BRK_UP_TRG_COM_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM8_CC_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM15_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM16_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM17_IRQHandler);
TRELVAN_WEAK_HANDLER(I2C1_IRQHandler);
TRELVAN_WEAK_HANDLER(I2C2_IRQHandler);
TRELVAN_WEAK_HANDLER(SPI1_IRQHandler);
TRELVAN_WEAK_HANDLER(SPI2_IRQHandler);
TRELVAN_WEAK_HANDLER(SPI3_IRQHandler);
TRELVAN_WEAK_HANDLER(I2S1_IRQHandler);
TRELVAN_WEAK_HANDLER(I2S2_IRQHandler);
TRELVAN_WEAK_HANDLER(UART1_IRQHandler);
TRELVAN_WEAK_HANDLER(UART2_IRQHandler);
TRELVAN_WEAK_HANDLER(UART3_IRQHandler);
TRELVAN_WEAK_HANDLER(UART4_IRQHandler);
TRELVAN_WEAK_HANDLER(EXTI15_10_IRQHandler);
TRELVAN_WEAK_HANDLER(USB_WAKEUP_IRQHandler);
TRELVAN_WEAK_HANDLER(LPUART1_IRQHandler);
TRELVAN_WEAK_HANDLER(LPTIM1_IRQHandler);
TRELVAN_WEAK_HANDLER(AES_IRQHandler);
TRELVAN_WEAK_HANDLER(FPU_IRQHandler);
TRELVAN_WEAK_HANDLER(STOP_RESET_IRQHandler);
TRELVAN_WEAK_HANDLER(TIM4_IRQHandler);
TRELVAN_WEAK_HANDLER(COMP3_4_IRQHandler);
TRELVAN_WEAK_HANDLER(IWDT_WAKEUP_IRQHandler);
#undef TRELVAN_WEAK_HANDLER

// An image without a system_trelvan module starts on the reset clock, with
// the FPU on: the hard-float ABI lets the compiler use it anywhere.
void SystemInit(void) __attribute__((weak));
void SystemInit(void) { hal_set_bits(&SCB->CPACR, kCpacrFpuFull); }

// The core clock in Hz for the clock service and the console banner (the
// reset clock, the internal oscillator); an image with a system_trelvan module
// has its own.
uint32_t g_SystemCoreClock __attribute__((weak)) = RCC_RC64M_HZ;

// The tick of the HAL services drives HAL_GetTick and HAL_Delay; an image
// with SysTick_Handler of its own (the example's handlers) replaces this.
void HAL_IncTick(void) __attribute__((weak));
void SysTick_Handler(void) __attribute__((weak));
void SysTick_Handler(void)
{
    if (HAL_IncTick != nullptr) {
        HAL_IncTick();
    }
}

void _exit(int status) __attribute__((weak, noreturn));
void _exit(int)
{
    __asm volatile("cpsid i" ::: "memory");
    hal_clear_bits(&SysTick->CTRL, SysTick_CTRL_ENABLE | SysTick_CTRL_TICKINT);
    for (unsigned i = 0; i < (TRELVAN_IRQ_COUNT + 31) / 32; ++i) {
        NVIC->ICER[i] = 0xFFFFFFFFu;
        NVIC->ICPR[i] = 0xFFFFFFFFu;
    }
    SCB->ICSR = kIcsrPendStClear | kIcsrPendSvClear;
    __DSB();
    __ISB();
    for (;;) {
        __WFI();
    }
}
}

namespace {

using Vector = void (*)(void);

void run_all(const InitFunction *f, const InitFunction *end)
{
    for (; f < end; ++f) {
        (*f)();
    }
}

void copy_words(uint32_t *dst, const uint32_t *src, const uint32_t *end)
{
    while (dst < end) {
        *dst++ = *src++;
    }
}

}  // namespace

extern "C" void Reset_Handler(void)
{
    __set_MSPLIM(reinterpret_cast<uintptr_t>(&__StackLimit));
    SystemInit();
    copy_words(&__data_start, &__data_load, &__data_end);
    copy_words(&__ramfunc_start, &__ramfunc_load, &__ramfunc_end);
    for (uint32_t *p = &__bss_start; p < &__bss_end; ++p) {
        *p = 0;
    }
#ifdef __PICOLIBC__
    _set_tls(__tls_base);
#endif
    run_all(__preinit_array_start, __preinit_array_end);
    run_all(__init_array_start, __init_array_end);
    exit(main());
}

// Entry 16 + n is the handler of interrupt n; reserved slots are 0.
extern "C" __attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[16 + TRELVAN_IRQ_COUNT] = {
    reinterpret_cast<Vector>(&__StackTop),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr, nullptr, nullptr, nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    WDT_IRQHandler,                 /* 0 */
    LVD_IRQHandler,
    RTC_IRQHandler,
    nullptr,                        /* 3 RSV1 */
    EFC_IRQHandler,
    SRAM_PARITY_IRQHandler,
    CLKRDY_IRQHandler,
    EXTI0_IRQHandler,
    EXTI1_IRQHandler,
    EXTI2_IRQHandler,
    EXTI3_IRQHandler,               /* 10 */
    EXTI4_IRQHandler,
    DMA1_IRQHandler,
    DMA2_IRQHandler,
    ADC12_IRQHandler,
    nullptr,                        /* 15 RSV2 */
    DAC_IRQHandler,
    COMP1_2_IRQHandler,
    USB_IRQHandler,
    CAN1_IRQHandler,
    CAN2_IRQHandler,                /* 20 */
    EXTI9_5_IRQHandler,
    TIM1_BRK_UP_TRG_COM_IRQHandler,
    TIM1_CC_IRQHandler,
    TIM2_IRQHandler,
    TIM3_IRQHandler,
    TIM6_IRQHandler,
    TIM7_IRQHandler,
    TIM8_BRK_UP_TRG_COM_IRQHandler,
    TIM8_CC_IRQHandler,
    TIM15_IRQHandler,               /* 30 */
    TIM16_IRQHandler,
    TIM17_IRQHandler,
    I2C1_IRQHandler,
    I2C2_IRQHandler,
    SPI1_IRQHandler,
    SPI2_IRQHandler,
    SPI3_IRQHandler,
    I2S1_IRQHandler,
    I2S2_IRQHandler,
    UART1_IRQHandler,               /* 40 */
    UART2_IRQHandler,
    UART3_IRQHandler,
    UART4_IRQHandler,
    EXTI15_10_IRQHandler,
    USB_WAKEUP_IRQHandler,
    LPUART1_IRQHandler,
    LPTIM1_IRQHandler,
    nullptr,                        /* 48 RSV3 */
    AES_IRQHandler,
    FPU_IRQHandler,                 /* 50 */
    nullptr,                        /* 51 RSV4 */
    STOP_RESET_IRQHandler,
    TIM4_IRQHandler,
    COMP3_4_IRQHandler,
    IWDT_WAKEUP_IRQHandler,         /* 55 */
};

static_assert(sizeof(g_pfnVectors) == (16 + 56) * 4, "vector table covers every IRQn_Type");
