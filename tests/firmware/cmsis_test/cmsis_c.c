/* The core layer's names from C. */
#include "trelvan.h"
#include "cmsis_uses.h"

uint32_t g_c_out[31];

uint32_t cmsis_from_c(uint32_t irq)
{
    CMSIS_USES('C', g_c_out, (IRQn_Type)irq);
    return 31;
}

/* Not called by the suite: a reset request must link as noreturn. */
void cmsis_reset_from_c(void) { NVIC_SystemReset(); }
