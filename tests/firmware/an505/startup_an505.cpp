// Start-up and vector table for the test images on QEMU's mps2-an505. The
// handler names and interrupt numbers are the TRELVAN device's, so that one
// test source serves both; lines without a handler spin in Default_Handler.
#include <stdint.h>

extern "C" {
extern uint32_t __StackTop;
extern uint32_t __data_load, __data_start, __data_end;
extern uint32_t __bss_start, __bss_end;
int main(void);
void Reset_Handler(void);

void Default_Handler(void)
{
    for (;;) {
    }
}

#define WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
WEAK_HANDLER(NMI_Handler);
WEAK_HANDLER(HardFault_Handler);
WEAK_HANDLER(MemManage_Handler);
WEAK_HANDLER(BusFault_Handler);
WEAK_HANDLER(UsageFault_Handler);
WEAK_HANDLER(SVC_Handler);
WEAK_HANDLER(DebugMon_Handler);
WEAK_HANDLER(PendSV_Handler);
WEAK_HANDLER(SysTick_Handler);
WEAK_HANDLER(EXTI0_IRQHandler);
WEAK_HANDLER(EXTI1_IRQHandler);
WEAK_HANDLER(EXTI2_IRQHandler);
WEAK_HANDLER(EXTI3_IRQHandler);
#undef WEAK_HANDLER

void Reset_Handler(void)
{
    for (uint32_t *d = &__data_start, *s = &__data_load; d < &__data_end;) *d++ = *s++;
    for (uint32_t *p = &__bss_start; p < &__bss_end; ++p) *p = 0;
    main();
    for (;;) {
    }
}
}

using Vector = void (*)(void);

// Interrupts 7 to 10 are EXTI0 to EXTI3 on the TRELVAN device.
extern "C" __attribute__((section(".isr_vector"), used)) const Vector g_vectors[16 + 11] = {
    reinterpret_cast<Vector>(&__StackTop), Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler,
    BusFault_Handler, UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, DebugMon_Handler,
    nullptr, PendSV_Handler, SysTick_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, EXTI0_IRQHandler, EXTI1_IRQHandler, EXTI2_IRQHandler, EXTI3_IRQHandler,
};
