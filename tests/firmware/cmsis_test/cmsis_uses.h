/* Every core-layer name an application or an RTOS port uses, in one
 * function body that compiles as C and as C++; `lang` names the caller.
 * Each use leaves its result in out[] for the board's suite:
 *   0 pending after NVIC_SetPendingIRQ, 1 after NVIC_ClearPendingIRQ,
 *   2 enabled after NVIC_EnableIRQ, 3 after NVIC_DisableIRQ,
 *   4 NVIC_GetPriority after NVIC_SetPriority(irq, 9), 5 SysTick's after
 *   NVIC_SetPriority(SysTick_IRQn, 3), 6 NVIC_GetPriorityGrouping after
 *   setting 5, 7 NVIC_EncodePriority(5, 2, 1), 8/9 NVIC_DecodePriority of it,
 *   10 __get_BASEPRI after __set_BASEPRI(0x40), 11 after __set_BASEPRI_MAX
 *   (0x20), 12 __get_PRIMASK inside __disable_irq, 13 __get_FAULTMASK inside
 *   __disable_fault_irq, 14 __get_CONTROL, 15 __get_MSP, 16 __get_PSP after
 *   __set_PSP, 17 __get_PSPLIM after __set_PSPLIM, 18 __get_MSPLIM,
 *   19 SysTick_Config(1000), 20 SysTick->LOAD, 21 SysTick_Config(1 << 25),
 *   22 DWT->CYCCNT difference over ten NOPs, 23 ITM_SendChar('C' or '+'),
 *   24 NVIC_GetActive, 25 __get_IPSR, 26 __CLZ(0x00F00000), 27 __REV,
 *   28 __RBIT(1), 29 __STREXW after __LDREXW (0: stored), 30 __get_FPSCR
 *   after __set_FPSCR. */
#define CMSIS_USES(lang, out, irq)                                                           \
    do {                                                                                     \
        NVIC_SetPendingIRQ(irq);                                                             \
        out[0] = NVIC_GetPendingIRQ(irq);                                                    \
        NVIC_ClearPendingIRQ(irq);                                                           \
        out[1] = NVIC_GetPendingIRQ(irq);                                                    \
        NVIC_EnableIRQ(irq);                                                                 \
        out[2] = NVIC_GetEnableIRQ(irq);                                                     \
        NVIC_DisableIRQ(irq);                                                                \
        out[3] = NVIC_GetEnableIRQ(irq);                                                     \
        NVIC_SetPriority(irq, 9);                                                            \
        out[4] = NVIC_GetPriority(irq);                                                      \
        NVIC_SetPriority(SysTick_IRQn, 3);                                                   \
        out[5] = NVIC_GetPriority(SysTick_IRQn);                                             \
        uint32_t grouping = NVIC_GetPriorityGrouping();                                      \
        NVIC_SetPriorityGrouping(5);                                                         \
        out[6] = NVIC_GetPriorityGrouping();                                                 \
        NVIC_SetPriorityGrouping(grouping);                                                  \
        out[7] = NVIC_EncodePriority(5, 2, 1);                                               \
        NVIC_DecodePriority(out[7], 5, &out[8], &out[9]);                                    \
        __set_BASEPRI(0x40);                                                                 \
        out[10] = __get_BASEPRI();                                                           \
        __set_BASEPRI_MAX(0x20);                                                             \
        out[11] = __get_BASEPRI();                                                           \
        __set_BASEPRI(0);                                                                    \
        __disable_irq();                                                                     \
        out[12] = __get_PRIMASK();                                                           \
        __enable_irq();                                                                      \
        __disable_fault_irq();                                                               \
        out[13] = __get_FAULTMASK();                                                         \
        __enable_fault_irq();                                                                \
        __set_PRIMASK(__get_PRIMASK());                                                      \
        __set_FAULTMASK(__get_FAULTMASK());                                                  \
        out[14] = __get_CONTROL();                                                           \
        __set_CONTROL(out[14]);                                                              \
        out[15] = __get_MSP();                                                               \
        __set_MSP(__get_MSP());                                                              \
        uint32_t psp = __get_PSP(), psplim = __get_PSPLIM();                                 \
        __set_PSP(0x20001000u);                                                              \
        out[16] = __get_PSP();                                                               \
        __set_PSP(psp);                                                                      \
        __set_PSPLIM(0x20000800u);                                                           \
        out[17] = __get_PSPLIM();                                                            \
        __set_PSPLIM(psplim);                                                                \
        out[18] = __get_MSPLIM();                                                            \
        __set_MSPLIM(__get_MSPLIM());                                                        \
        out[19] = SysTick_Config(1000);                                                      \
        out[20] = SysTick->LOAD;                                                             \
        out[21] = SysTick_Config(1u << 25);                                                  \
        SysTick->CTRL = 0;                                                                   \
        SCB->ICSR = SCB_ICSR_PENDSTCLR_Msk;                                                  \
        CoreDebug->DEMCR |= CoreDebug_DEMCR_TRCENA_Msk;                                      \
        DCB->DEMCR |= DCB_DEMCR_TRCENA_Msk;                                                  \
        DWT->CYCCNT = 0;                                                                     \
        DWT->CTRL |= DWT_CTRL_CYCCNTENA_Msk;                                                 \
        uint32_t c0 = DWT->CYCCNT;                                                           \
        __NOP(); __NOP(); __NOP(); __NOP(); __NOP(); __NOP(); __NOP(); __NOP(); __NOP(); __NOP(); \
        out[22] = DWT->CYCCNT - c0;                                                          \
        ITM->TCR |= ITM_TCR_ITMENA_Msk;                                                      \
        ITM->TER[0] = 1;                                                                     \
        out[23] = ITM_SendChar(lang);                                                        \
        out[24] = NVIC_GetActive(irq);                                                       \
        out[25] = __get_IPSR();                                                              \
        out[26] = __CLZ(0x00F00000u);                                                        \
        out[27] = __REV(0x11223344u);                                                        \
        out[28] = __RBIT(1u);                                                                \
        static volatile uint32_t word;                                                       \
        out[29] = __STREXW(__LDREXW(&word) + 1u, &word);                                     \
        __CLREX();                                                                           \
        uint32_t fpscr = __get_FPSCR();                                                      \
        __set_FPSCR(fpscr | (3u << 22));                                                     \
        out[30] = __get_FPSCR();                                                             \
        __set_FPSCR(fpscr);                                                                  \
        (void)__get_APSR();                                                                  \
        (void)__get_xPSR();                                                                  \
        (void)NVIC_GetVector(irq);                                                           \
        __DMB();                                                                             \
        __DSB();                                                                             \
        __ISB();                                                                             \
    } while (0)
