// The core layer's names from C++.
#include "trelvan.h"
#include "cmsis_uses.h"

extern "C" {

uint32_t g_cpp_out[31];
uint32_t cmsis_from_c(uint32_t irq);
void cmsis_reset_from_c(void);

uint32_t cmsis_from_cpp(uint32_t irq)
{
    CMSIS_USES('+', g_cpp_out, static_cast<IRQn_Type>(irq));
    return 31;
}

[[noreturn]] void cmsis_reset_from_cpp(void) { NVIC_SystemReset(); }

int main(void)
{
    for (;;) {
        __WFI();
    }
}

}

// The suite calls these by symbol; keep them from the linker's section GC.
extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&cmsis_from_c, (const void *)&cmsis_from_cpp, (const void *)&cmsis_reset_from_c,
    (const void *)&cmsis_reset_from_cpp,
};
