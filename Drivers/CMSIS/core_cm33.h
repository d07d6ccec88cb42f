/*
 * Core layer for the Cortex-M33: the register records of the NVIC, SysTick,
 * SCB, FPU, DWT, ITM and the debug control block, the interrupt-controller
 * operations, SysTick_Config, the special-register accessors and the
 * barrier and instruction intrinsics. Names follow the usual core-support
 * conventions that applications and RTOS ports use, so that a full
 * core-support header can take its place. Include it through the device
 * header, which defines IRQn_Type first.
 *
 * The register records are plain declarations and can also be included by
 * host tools; the intrinsics exist only when compiling for Arm.
 */
#ifndef CORE_CM33_H
#define CORE_CM33_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define __NVIC_PRIO_BITS 4u   /* the device implements priority bits 7:4 */

typedef struct {
    volatile uint32_t ISER[16];      /* 0x000 set-enable */
    uint32_t RESERVED0[16];
    volatile uint32_t ICER[16];      /* 0x080 clear-enable */
    uint32_t RESERVED1[16];
    volatile uint32_t ISPR[16];      /* 0x100 set-pending */
    uint32_t RESERVED2[16];
    volatile uint32_t ICPR[16];      /* 0x180 clear-pending */
    uint32_t RESERVED3[16];
    volatile uint32_t IABR[16];      /* 0x200 active */
    uint32_t RESERVED4[16];
    volatile uint32_t ITNS[16];      /* 0x280 target non-secure */
    uint32_t RESERVED5[16];
    volatile uint8_t IPR[496];       /* 0x300 priority bytes */
    uint32_t RESERVED6[580];
    volatile uint32_t STIR;          /* 0xE00 software trigger */
} NVIC_Type;

typedef struct {
    volatile uint32_t CTRL;          /* 0x00 */
    volatile uint32_t LOAD;          /* 0x04 */
    volatile uint32_t VAL;           /* 0x08 */
    volatile uint32_t CALIB;         /* 0x0C */
} SysTick_Type;

typedef struct {
    volatile uint32_t CPUID;         /* 0x000 */
    volatile uint32_t ICSR;          /* 0x004 */
    volatile uint32_t VTOR;          /* 0x008 */
    volatile uint32_t AIRCR;         /* 0x00C */
    volatile uint32_t SCR;           /* 0x010 */
    volatile uint32_t CCR;           /* 0x014 bit 16 DC, bit 17 IC */
    volatile uint8_t SHPR[12];       /* 0x018 system handler priorities */
    volatile uint32_t SHCSR;         /* 0x024 */
    volatile uint32_t CFSR;          /* 0x028 */
    volatile uint32_t HFSR;          /* 0x02C */
    volatile uint32_t DFSR;          /* 0x030 */
    volatile uint32_t MMFAR;         /* 0x034 */
    volatile uint32_t BFAR;          /* 0x038 */
    volatile uint32_t AFSR;          /* 0x03C */
    volatile uint32_t ID_PFR[2];     /* 0x040 */
    volatile uint32_t ID_DFR;        /* 0x048 */
    volatile uint32_t ID_AFR;        /* 0x04C */
    volatile uint32_t ID_MMFR[4];    /* 0x050 */
    volatile uint32_t ID_ISAR[6];    /* 0x060 */
    volatile uint32_t CLIDR;         /* 0x078 */
    volatile uint32_t CTR;           /* 0x07C */
    volatile uint32_t CCSIDR;        /* 0x080 cache size of the CSSELR selection */
    volatile uint32_t CSSELR;        /* 0x084 cache size selection */
    volatile uint32_t CPACR;         /* 0x088 coprocessor access */
    volatile uint32_t NSACR;         /* 0x08C */
    uint32_t RESERVED7[92];
    volatile uint32_t STIR;          /* 0x200 */
    uint32_t RESERVED8[15];
    volatile uint32_t MVFR0;         /* 0x240 */
    volatile uint32_t MVFR1;         /* 0x244 */
    volatile uint32_t MVFR2;         /* 0x248 */
    uint32_t RESERVED9[1];
    volatile uint32_t ICIALLU;       /* 0x250 invalidate the instruction cache */
    uint32_t RESERVED10[1];
    volatile uint32_t ICIMVAU;       /* 0x258 */
    volatile uint32_t DCIMVAC;       /* 0x25C invalidate D line by address */
    volatile uint32_t DCISW;         /* 0x260 invalidate D line by set/way */
    volatile uint32_t DCCMVAU;       /* 0x264 */
    volatile uint32_t DCCMVAC;       /* 0x268 clean D line by address */
    volatile uint32_t DCCSW;         /* 0x26C clean D line by set/way */
    volatile uint32_t DCCIMVAC;      /* 0x270 clean and invalidate by address */
    volatile uint32_t DCCISW;        /* 0x274 clean and invalidate by set/way */
} SCB_Type;

/* Floating-point extension registers of the SCS. */
typedef struct {
    uint32_t RESERVED0[1];
    volatile uint32_t FPCCR;         /* 0x04 context control */
    volatile uint32_t FPCAR;         /* 0x08 context address */
    volatile uint32_t FPDSCR;        /* 0x0C default status and control */
    volatile uint32_t MVFR0;         /* 0x10 media and FP features */
    volatile uint32_t MVFR1;         /* 0x14 */
    volatile uint32_t MVFR2;         /* 0x18 */
} FPU_Type;

/* Debug control block (CoreDebug_Type is its older name). */
typedef struct {
    volatile uint32_t DHCSR;         /* 0x00 halting control and status */
    volatile uint32_t DCRSR;         /* 0x04 core register selector */
    volatile uint32_t DCRDR;         /* 0x08 core register data */
    volatile uint32_t DEMCR;         /* 0x0C exception and monitor control */
    uint32_t RESERVED0[1];
    volatile uint32_t DAUTHCTRL;     /* 0x14 authentication control */
    volatile uint32_t DSCSR;         /* 0x18 security control and status */
} DCB_Type;
typedef DCB_Type CoreDebug_Type;

/* Data watchpoint and trace unit: counters, then one comparator and its
 * function per 16 bytes. */
typedef struct {
    volatile uint32_t CTRL;          /* 0x000 */
    volatile uint32_t CYCCNT;        /* 0x004 cycle counter */
    volatile uint32_t CPICNT;        /* 0x008 */
    volatile uint32_t EXCCNT;        /* 0x00C */
    volatile uint32_t SLEEPCNT;      /* 0x010 */
    volatile uint32_t LSUCNT;        /* 0x014 */
    volatile uint32_t FOLDCNT;       /* 0x018 */
    volatile uint32_t PCSR;          /* 0x01C program counter sample */
    volatile uint32_t COMP0;         /* 0x020 */
    uint32_t RESERVED1[1];
    volatile uint32_t FUNCTION0;     /* 0x028 */
    uint32_t RESERVED2[1];
    volatile uint32_t COMP1;         /* 0x030 */
    uint32_t RESERVED3[1];
    volatile uint32_t FUNCTION1;     /* 0x038 */
    uint32_t RESERVED4[1];
    volatile uint32_t COMP2;         /* 0x040 */
    uint32_t RESERVED5[1];
    volatile uint32_t FUNCTION2;     /* 0x048 */
    uint32_t RESERVED6[1];
    volatile uint32_t COMP3;         /* 0x050 */
    uint32_t RESERVED7[1];
    volatile uint32_t FUNCTION3;     /* 0x058 */
} DWT_Type;

/* Instrumentation trace macrocell: stimulus ports written as a byte, a
 * halfword or a word; read, bit 0 says the port can take a write. */
typedef struct {
    volatile union {
        volatile uint8_t u8;
        volatile uint16_t u16;
        volatile uint32_t u32;
    } PORT[256];                     /* 0x000 stimulus ports */
    uint32_t RESERVED0[640];
    volatile uint32_t TER[8];        /* 0xE00 trace enable, one bit per port */
    uint32_t RESERVED1[8];
    volatile uint32_t TPR;           /* 0xE40 trace privilege */
    uint32_t RESERVED2[15];
    volatile uint32_t TCR;           /* 0xE80 trace control */
} ITM_Type;

#define SCS_BASE        0xE000E000UL
#define ITM_BASE        0xE0000000UL
#define DWT_BASE        0xE0001000UL
#define SysTick_BASE    (SCS_BASE + 0x0010UL)
#define NVIC_BASE       (SCS_BASE + 0x0100UL)
#define SCB_BASE        (SCS_BASE + 0x0D00UL)
#define DCB_BASE        (SCS_BASE + 0x0DF0UL)
#define CoreDebug_BASE  DCB_BASE
#define FPU_BASE        (SCS_BASE + 0x0F30UL)

#define SysTick         ((SysTick_Type *)SysTick_BASE)
#define NVIC            ((NVIC_Type *)NVIC_BASE)
#define SCB             ((SCB_Type *)SCB_BASE)
#define DCB             ((DCB_Type *)DCB_BASE)
#define CoreDebug       ((CoreDebug_Type *)CoreDebug_BASE)
#define FPU             ((FPU_Type *)FPU_BASE)
#define DWT             ((DWT_Type *)DWT_BASE)
#define ITM             ((ITM_Type *)ITM_BASE)

/* Register fields: _Pos is the first bit, _Msk the field in place. */
#define SysTick_CTRL_ENABLE_Pos      0U
#define SysTick_CTRL_ENABLE_Msk      (1UL << SysTick_CTRL_ENABLE_Pos)
#define SysTick_CTRL_TICKINT_Pos     1U
#define SysTick_CTRL_TICKINT_Msk     (1UL << SysTick_CTRL_TICKINT_Pos)
#define SysTick_CTRL_CLKSOURCE_Pos   2U
#define SysTick_CTRL_CLKSOURCE_Msk   (1UL << SysTick_CTRL_CLKSOURCE_Pos)
#define SysTick_CTRL_COUNTFLAG_Pos   16U
#define SysTick_CTRL_COUNTFLAG_Msk   (1UL << SysTick_CTRL_COUNTFLAG_Pos)
#define SysTick_LOAD_RELOAD_Pos      0U
#define SysTick_LOAD_RELOAD_Msk      (0xFFFFFFUL << SysTick_LOAD_RELOAD_Pos)
#define SysTick_VAL_CURRENT_Pos      0U
#define SysTick_VAL_CURRENT_Msk      (0xFFFFFFUL << SysTick_VAL_CURRENT_Pos)
#define SysTick_CALIB_NOREF_Pos      31U
#define SysTick_CALIB_NOREF_Msk      (1UL << SysTick_CALIB_NOREF_Pos)
#define SysTick_CALIB_SKEW_Pos       30U
#define SysTick_CALIB_SKEW_Msk       (1UL << SysTick_CALIB_SKEW_Pos)
#define SysTick_CALIB_TENMS_Pos      0U
#define SysTick_CALIB_TENMS_Msk      (0xFFFFFFUL << SysTick_CALIB_TENMS_Pos)
/* The kit's own shorter names of the CTRL bits. */
#define SysTick_CTRL_ENABLE          SysTick_CTRL_ENABLE_Msk
#define SysTick_CTRL_TICKINT         SysTick_CTRL_TICKINT_Msk
#define SysTick_CTRL_CLKSOURCE       SysTick_CTRL_CLKSOURCE_Msk
#define SysTick_CTRL_COUNTFLAG       SysTick_CTRL_COUNTFLAG_Msk

#define SCB_ICSR_NMIPENDSET_Pos      31U
#define SCB_ICSR_NMIPENDSET_Msk      (1UL << SCB_ICSR_NMIPENDSET_Pos)
#define SCB_ICSR_PENDSVSET_Pos       28U
#define SCB_ICSR_PENDSVSET_Msk       (1UL << SCB_ICSR_PENDSVSET_Pos)
#define SCB_ICSR_PENDSVCLR_Pos       27U
#define SCB_ICSR_PENDSVCLR_Msk       (1UL << SCB_ICSR_PENDSVCLR_Pos)
#define SCB_ICSR_PENDSTSET_Pos       26U
#define SCB_ICSR_PENDSTSET_Msk       (1UL << SCB_ICSR_PENDSTSET_Pos)
#define SCB_ICSR_PENDSTCLR_Pos       25U
#define SCB_ICSR_PENDSTCLR_Msk       (1UL << SCB_ICSR_PENDSTCLR_Pos)
#define SCB_ICSR_VECTPENDING_Pos     12U
#define SCB_ICSR_VECTPENDING_Msk     (0x1FFUL << SCB_ICSR_VECTPENDING_Pos)
#define SCB_ICSR_VECTACTIVE_Pos      0U
#define SCB_ICSR_VECTACTIVE_Msk      (0x1FFUL << SCB_ICSR_VECTACTIVE_Pos)
#define SCB_AIRCR_VECTKEY_Pos        16U
#define SCB_AIRCR_VECTKEY_Msk        (0xFFFFUL << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_VECTKEY_VALUE      0x05FAUL
#define SCB_AIRCR_PRIGROUP_Pos       8U
#define SCB_AIRCR_PRIGROUP_Msk       (7UL << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Pos    2U
#define SCB_AIRCR_SYSRESETREQ_Msk    (1UL << SCB_AIRCR_SYSRESETREQ_Pos)
#define SCB_SCR_SEVONPEND_Pos        4U
#define SCB_SCR_SEVONPEND_Msk        (1UL << SCB_SCR_SEVONPEND_Pos)
#define SCB_SCR_SLEEPDEEP_Pos        2U
#define SCB_SCR_SLEEPDEEP_Msk        (1UL << SCB_SCR_SLEEPDEEP_Pos)
#define SCB_SCR_SLEEPONEXIT_Pos      1U
#define SCB_SCR_SLEEPONEXIT_Msk      (1UL << SCB_SCR_SLEEPONEXIT_Pos)
#define SCB_CCR_DIV_0_TRP_Pos        4U
#define SCB_CCR_DIV_0_TRP_Msk        (1UL << SCB_CCR_DIV_0_TRP_Pos)
#define SCB_CCR_UNALIGN_TRP_Pos      3U
#define SCB_CCR_UNALIGN_TRP_Msk      (1UL << SCB_CCR_UNALIGN_TRP_Pos)
#define SCB_CCR_DC_Pos               16U
#define SCB_CCR_DC_Msk               (1UL << SCB_CCR_DC_Pos)
#define SCB_CCR_IC_Pos               17U
#define SCB_CCR_IC_Msk               (1UL << SCB_CCR_IC_Pos)
#define SCB_CCR_DC                   SCB_CCR_DC_Msk
#define SCB_CCR_IC                   SCB_CCR_IC_Msk
#define SCB_SHCSR_USGFAULTENA_Pos    18U
#define SCB_SHCSR_USGFAULTENA_Msk    (1UL << SCB_SHCSR_USGFAULTENA_Pos)
#define SCB_SHCSR_BUSFAULTENA_Pos    17U
#define SCB_SHCSR_BUSFAULTENA_Msk    (1UL << SCB_SHCSR_BUSFAULTENA_Pos)
#define SCB_SHCSR_MEMFAULTENA_Pos    16U
#define SCB_SHCSR_MEMFAULTENA_Msk    (1UL << SCB_SHCSR_MEMFAULTENA_Pos)

#define DCB_DEMCR_TRCENA_Pos         24U
#define DCB_DEMCR_TRCENA_Msk         (1UL << DCB_DEMCR_TRCENA_Pos)
#define CoreDebug_DEMCR_TRCENA_Pos   DCB_DEMCR_TRCENA_Pos
#define CoreDebug_DEMCR_TRCENA_Msk   DCB_DEMCR_TRCENA_Msk
#define DCB_DHCSR_C_DEBUGEN_Pos      0U
#define DCB_DHCSR_C_DEBUGEN_Msk      (1UL << DCB_DHCSR_C_DEBUGEN_Pos)
#define CoreDebug_DHCSR_C_DEBUGEN_Pos DCB_DHCSR_C_DEBUGEN_Pos
#define CoreDebug_DHCSR_C_DEBUGEN_Msk DCB_DHCSR_C_DEBUGEN_Msk

#define DWT_CTRL_NUMCOMP_Pos         28U
#define DWT_CTRL_NUMCOMP_Msk         (0xFUL << DWT_CTRL_NUMCOMP_Pos)
#define DWT_CTRL_NOCYCCNT_Pos        25U
#define DWT_CTRL_NOCYCCNT_Msk        (1UL << DWT_CTRL_NOCYCCNT_Pos)
#define DWT_CTRL_CYCCNTENA_Pos       0U
#define DWT_CTRL_CYCCNTENA_Msk       (1UL << DWT_CTRL_CYCCNTENA_Pos)

#define ITM_TCR_ITMENA_Pos           0U
#define ITM_TCR_ITMENA_Msk           (1UL << ITM_TCR_ITMENA_Pos)
#define ITM_TCR_BUSY_Pos             23U
#define ITM_TCR_BUSY_Msk             (1UL << ITM_TCR_BUSY_Pos)

#ifdef __cplusplus
#define CORE_CHECK(cond, msg) static_assert(cond, msg)
#else
#define CORE_CHECK(cond, msg) _Static_assert(cond, msg)
#endif
CORE_CHECK(offsetof(NVIC_Type, ICER) == 0x080, "NVIC ICER");
CORE_CHECK(offsetof(NVIC_Type, ISPR) == 0x100, "NVIC ISPR");
CORE_CHECK(offsetof(NVIC_Type, ICPR) == 0x180, "NVIC ICPR");
CORE_CHECK(offsetof(NVIC_Type, IABR) == 0x200, "NVIC IABR");
CORE_CHECK(offsetof(NVIC_Type, ITNS) == 0x280, "NVIC ITNS");
CORE_CHECK(offsetof(NVIC_Type, IPR) == 0x300, "NVIC IPR");
CORE_CHECK(offsetof(NVIC_Type, STIR) == 0xE00, "NVIC STIR");
CORE_CHECK(offsetof(SCB_Type, VTOR) == 0x008, "SCB VTOR");
CORE_CHECK(offsetof(SCB_Type, CCR) == 0x014, "SCB CCR");
CORE_CHECK(offsetof(SCB_Type, SHCSR) == 0x024, "SCB SHCSR");
CORE_CHECK(offsetof(SCB_Type, CCSIDR) == 0x080, "SCB CCSIDR");
CORE_CHECK(offsetof(SCB_Type, CSSELR) == 0x084, "SCB CSSELR");
CORE_CHECK(offsetof(SCB_Type, CPACR) == 0x088, "SCB CPACR");
CORE_CHECK(offsetof(SCB_Type, ICIALLU) == 0x250, "SCB ICIALLU");
CORE_CHECK(offsetof(SCB_Type, DCIMVAC) == 0x25C, "SCB DCIMVAC");
CORE_CHECK(offsetof(SCB_Type, DCISW) == 0x260, "SCB DCISW");
CORE_CHECK(offsetof(SCB_Type, DCCMVAC) == 0x268, "SCB DCCMVAC");
CORE_CHECK(offsetof(SCB_Type, DCCSW) == 0x26C, "SCB DCCSW");
CORE_CHECK(offsetof(SCB_Type, DCCIMVAC) == 0x270, "SCB DCCIMVAC");
CORE_CHECK(offsetof(SCB_Type, DCCISW) == 0x274, "SCB DCCISW");
CORE_CHECK(offsetof(FPU_Type, FPCCR) == 0x04, "FPU FPCCR");
CORE_CHECK(offsetof(FPU_Type, MVFR2) == 0x18, "FPU MVFR2");
CORE_CHECK(offsetof(DCB_Type, DEMCR) == 0x0C, "DCB DEMCR");
CORE_CHECK(offsetof(DCB_Type, DSCSR) == 0x18, "DCB DSCSR");
CORE_CHECK(offsetof(DWT_Type, PCSR) == 0x01C, "DWT PCSR");
CORE_CHECK(offsetof(DWT_Type, FUNCTION0) == 0x028, "DWT FUNCTION0");
CORE_CHECK(offsetof(DWT_Type, COMP3) == 0x050, "DWT COMP3");
CORE_CHECK(offsetof(DWT_Type, FUNCTION3) == 0x058, "DWT FUNCTION3");
CORE_CHECK(offsetof(ITM_Type, TER) == 0xE00, "ITM TER");
CORE_CHECK(offsetof(ITM_Type, TPR) == 0xE40, "ITM TPR");
CORE_CHECK(offsetof(ITM_Type, TCR) == 0xE80, "ITM TCR");
#undef CORE_CHECK

#if defined(__arm__)

#define __STATIC_INLINE static inline
#define __STATIC_FORCEINLINE static inline __attribute__((always_inline))

/* ---- barriers and hints ---- */
/* Barriers with the full-system option. */
__STATIC_FORCEINLINE void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
__STATIC_FORCEINLINE void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }
__STATIC_FORCEINLINE void __DMB(void) { __asm volatile("dmb 0xF" ::: "memory"); }
__STATIC_FORCEINLINE void __NOP(void) { __asm volatile("nop"); }
__STATIC_FORCEINLINE void __WFI(void) { __asm volatile("wfi" ::: "memory"); }
__STATIC_FORCEINLINE void __WFE(void) { __asm volatile("wfe" ::: "memory"); }
__STATIC_FORCEINLINE void __SEV(void) { __asm volatile("sev"); }
#define __BKPT(value) __asm volatile("bkpt " #value)

/* ---- data instructions ---- */
__STATIC_FORCEINLINE uint32_t __REV(uint32_t v) { return __builtin_bswap32(v); }
__STATIC_FORCEINLINE uint32_t __REV16(uint32_t v) { uint32_t r; __asm("rev16 %0, %1" : "=r"(r) : "r"(v)); return r; }
__STATIC_FORCEINLINE uint32_t __RBIT(uint32_t v) { uint32_t r; __asm("rbit %0, %1" : "=r"(r) : "r"(v)); return r; }
/* CLZ of 0 is 32, as the instruction gives. */
__STATIC_FORCEINLINE uint8_t __CLZ(uint32_t v) { return v ? (uint8_t)__builtin_clz(v) : 32u; }

/* Exclusive access: STREX returns 0 when the store was made. */
__STATIC_FORCEINLINE uint32_t __LDREXW(volatile uint32_t *addr)
{
    uint32_t v;
    __asm volatile("ldrex %0, %1" : "=r"(v) : "Q"(*addr));
    return v;
}
__STATIC_FORCEINLINE uint32_t __STREXW(uint32_t value, volatile uint32_t *addr)
{
    uint32_t failed;
    __asm volatile("strex %0, %2, %1" : "=&r"(failed), "=Q"(*addr) : "r"(value));
    return failed;
}
__STATIC_FORCEINLINE void __CLREX(void) { __asm volatile("clrex" ::: "memory"); }

/* ---- special registers ---- */
/* The masks and CONTROL are read and written as whole registers; an MSR to
 * CONTROL is followed by ISB so that the next instruction sees it. */
#define CORE_SPECIAL_GET(name, reg) \
    __STATIC_FORCEINLINE uint32_t __get_##name(void) { uint32_t v; __asm volatile("mrs %0, " #reg : "=r"(v)); return v; }
#define CORE_SPECIAL_SET(name, reg) \
    __STATIC_FORCEINLINE void __set_##name(uint32_t v) { __asm volatile("msr " #reg ", %0" ::"r"(v) : "memory"); }
CORE_SPECIAL_GET(PRIMASK, primask)
CORE_SPECIAL_SET(PRIMASK, primask)
CORE_SPECIAL_GET(BASEPRI, basepri)
CORE_SPECIAL_SET(BASEPRI, basepri)
/* Raises BASEPRI only (a value that would lower it is ignored by the core). */
CORE_SPECIAL_SET(BASEPRI_MAX, basepri_max)
CORE_SPECIAL_GET(FAULTMASK, faultmask)
CORE_SPECIAL_SET(FAULTMASK, faultmask)
CORE_SPECIAL_GET(CONTROL, control)
CORE_SPECIAL_GET(MSP, msp)
CORE_SPECIAL_SET(MSP, msp)
CORE_SPECIAL_GET(PSP, psp)
CORE_SPECIAL_SET(PSP, psp)
/* Stack limits: a push or an SP write below the limit is a UsageFault (STKOF). */
CORE_SPECIAL_GET(MSPLIM, msplim)
CORE_SPECIAL_SET(MSPLIM, msplim)
CORE_SPECIAL_GET(PSPLIM, psplim)
CORE_SPECIAL_SET(PSPLIM, psplim)
CORE_SPECIAL_GET(IPSR, ipsr)
CORE_SPECIAL_GET(APSR, apsr)
CORE_SPECIAL_GET(xPSR, xpsr)
#undef CORE_SPECIAL_GET
#undef CORE_SPECIAL_SET

__STATIC_FORCEINLINE void __set_CONTROL(uint32_t v)
{
    __asm volatile("msr control, %0\n isb 0xF" ::"r"(v) : "memory");
}

__STATIC_FORCEINLINE uint32_t __get_FPSCR(void) { uint32_t v; __asm volatile("vmrs %0, fpscr" : "=r"(v)); return v; }
__STATIC_FORCEINLINE void __set_FPSCR(uint32_t v) { __asm volatile("vmsr fpscr, %0" ::"r"(v) : "vfpcc"); }

__STATIC_FORCEINLINE void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
__STATIC_FORCEINLINE void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
__STATIC_FORCEINLINE void __enable_fault_irq(void) { __asm volatile("cpsie f" ::: "memory"); }
__STATIC_FORCEINLINE void __disable_fault_irq(void) { __asm volatile("cpsid f" ::: "memory"); }

/* ---- NVIC ---- */
/* Device interrupts are IRQn 0 and up; the system exceptions (negative
 * IRQn) have no enable, pending or active bit here, and their priority is
 * in SHPR. The set/clear registers ignore zero bits: plain stores, no
 * read-modify-write. */
#define CORE_IRQ_WORD(IRQn) ((uint32_t)(IRQn) >> 5)
#define CORE_IRQ_BIT(IRQn) (1UL << ((uint32_t)(IRQn) & 31u))

__STATIC_FORCEINLINE void __NVIC_EnableIRQ(IRQn_Type IRQn)
{
    if ((int32_t)IRQn >= 0) NVIC->ISER[CORE_IRQ_WORD(IRQn)] = CORE_IRQ_BIT(IRQn);
}

__STATIC_FORCEINLINE void __NVIC_DisableIRQ(IRQn_Type IRQn)
{
    if ((int32_t)IRQn >= 0) {
        NVIC->ICER[CORE_IRQ_WORD(IRQn)] = CORE_IRQ_BIT(IRQn);
        /* The disable must take effect before the caller goes on. */
        __DSB();
        __ISB();
    }
}

__STATIC_FORCEINLINE uint32_t __NVIC_GetEnableIRQ(IRQn_Type IRQn)
{
    return (int32_t)IRQn >= 0 && (NVIC->ISER[CORE_IRQ_WORD(IRQn)] & CORE_IRQ_BIT(IRQn)) ? 1u : 0u;
}

__STATIC_FORCEINLINE void __NVIC_SetPendingIRQ(IRQn_Type IRQn)
{
    if ((int32_t)IRQn >= 0) NVIC->ISPR[CORE_IRQ_WORD(IRQn)] = CORE_IRQ_BIT(IRQn);
}

__STATIC_FORCEINLINE uint32_t __NVIC_GetPendingIRQ(IRQn_Type IRQn)
{
    return (int32_t)IRQn >= 0 && (NVIC->ISPR[CORE_IRQ_WORD(IRQn)] & CORE_IRQ_BIT(IRQn)) ? 1u : 0u;
}

__STATIC_FORCEINLINE void __NVIC_ClearPendingIRQ(IRQn_Type IRQn)
{
    if ((int32_t)IRQn >= 0) NVIC->ICPR[CORE_IRQ_WORD(IRQn)] = CORE_IRQ_BIT(IRQn);
}

__STATIC_FORCEINLINE uint32_t __NVIC_GetActive(IRQn_Type IRQn)
{
    return (int32_t)IRQn >= 0 && (NVIC->IABR[CORE_IRQ_WORD(IRQn)] & CORE_IRQ_BIT(IRQn)) ? 1u : 0u;
}

/* Priority as a number of __NVIC_PRIO_BITS bits (0 most urgent), stored in
 * the top bits of the priority byte. SVCall is IRQn -5 and exception 11:
 * the SHPR byte of exception n is n - 4, and n is IRQn's low four bits. */
__STATIC_FORCEINLINE void __NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority)
{
    uint8_t byte = (uint8_t)((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu);
    if ((int32_t)IRQn >= 0) NVIC->IPR[(uint32_t)IRQn] = byte;
    else SCB->SHPR[((uint32_t)IRQn & 0xFu) - 4u] = byte;
}

__STATIC_FORCEINLINE uint32_t __NVIC_GetPriority(IRQn_Type IRQn)
{
    uint32_t byte = (int32_t)IRQn >= 0 ? NVIC->IPR[(uint32_t)IRQn] : SCB->SHPR[((uint32_t)IRQn & 0xFu) - 4u];
    return byte >> (8u - __NVIC_PRIO_BITS);
}

/* AIRCR.PRIGROUP g: bits g..0 of the priority byte are the subpriority. */
__STATIC_FORCEINLINE void __NVIC_SetPriorityGrouping(uint32_t group)
{
    uint32_t aircr = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    SCB->AIRCR = aircr | (SCB_AIRCR_VECTKEY_VALUE << SCB_AIRCR_VECTKEY_Pos) |
                 ((group & 7u) << SCB_AIRCR_PRIGROUP_Pos);
}

__STATIC_FORCEINLINE uint32_t __NVIC_GetPriorityGrouping(void)
{
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

/* Of the __NVIC_PRIO_BITS priority bits, those below bit g + 1 of the byte
 * are subpriority under grouping g; the rest preempt. */
__STATIC_INLINE uint32_t __NVIC_SubPriorityBits(uint32_t group)
{
    uint32_t g = group & 7u;
    return g + 1u > 8u - __NVIC_PRIO_BITS ? g + 1u - (8u - __NVIC_PRIO_BITS) : 0u;
}

__STATIC_INLINE uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub)
{
    uint32_t sub_bits = __NVIC_SubPriorityBits(group), preempt_bits = __NVIC_PRIO_BITS - sub_bits;
    return ((preempt & ((1UL << preempt_bits) - 1u)) << sub_bits) | (sub & ((1UL << sub_bits) - 1u));
}

__STATIC_INLINE void NVIC_DecodePriority(uint32_t priority, uint32_t group, uint32_t *const preempt,
                                         uint32_t *const sub)
{
    uint32_t sub_bits = __NVIC_SubPriorityBits(group), preempt_bits = __NVIC_PRIO_BITS - sub_bits;
    *preempt = (priority >> sub_bits) & ((1UL << preempt_bits) - 1u);
    *sub = priority & ((1UL << sub_bits) - 1u);
}

/* Vector table entries through VTOR (the table must be in SRAM to set one). */
__STATIC_INLINE void __NVIC_SetVector(IRQn_Type IRQn, uint32_t vector)
{
    ((uint32_t *)SCB->VTOR)[(int32_t)IRQn + 16] = vector;
    __DSB();
}

__STATIC_INLINE uint32_t __NVIC_GetVector(IRQn_Type IRQn)
{
    return ((const uint32_t *)SCB->VTOR)[(int32_t)IRQn + 16];
}

/* System reset request; the priority grouping is kept in the write. */
__attribute__((noreturn)) __STATIC_INLINE void __NVIC_SystemReset(void)
{
    __DSB();
    SCB->AIRCR = (SCB_AIRCR_VECTKEY_VALUE << SCB_AIRCR_VECTKEY_Pos) | (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) |
                 SCB_AIRCR_SYSRESETREQ_Msk;
    __DSB();
    for (;;) {
        __NOP();
    }
}

#undef CORE_IRQ_WORD
#undef CORE_IRQ_BIT

#define NVIC_EnableIRQ             __NVIC_EnableIRQ
#define NVIC_DisableIRQ            __NVIC_DisableIRQ
#define NVIC_GetEnableIRQ          __NVIC_GetEnableIRQ
#define NVIC_SetPendingIRQ         __NVIC_SetPendingIRQ
#define NVIC_GetPendingIRQ         __NVIC_GetPendingIRQ
#define NVIC_ClearPendingIRQ       __NVIC_ClearPendingIRQ
#define NVIC_GetActive             __NVIC_GetActive
#define NVIC_SetPriority           __NVIC_SetPriority
#define NVIC_GetPriority           __NVIC_GetPriority
#define NVIC_SetPriorityGrouping   __NVIC_SetPriorityGrouping
#define NVIC_GetPriorityGrouping   __NVIC_GetPriorityGrouping
#define NVIC_SetVector             __NVIC_SetVector
#define NVIC_GetVector             __NVIC_GetVector
#define NVIC_SystemReset           __NVIC_SystemReset

/* ---- SysTick ---- */
/* An interrupt every `ticks` core cycles at the least urgent priority;
 * 1 (nothing changed) when the period does not fit the 24-bit counter. */
__STATIC_INLINE uint32_t SysTick_Config(uint32_t ticks)
{
    if (ticks == 0u || ticks - 1u > SysTick_LOAD_RELOAD_Msk) return 1u;
    SysTick->LOAD = ticks - 1u;
    __NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1u);
    SysTick->VAL = 0u;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0u;
}

/* ---- ITM ---- */
/* One character on stimulus port 0 when the ITM and the port are enabled
 * (by the debugger or the application); returns ch either way. */
__STATIC_INLINE uint32_t ITM_SendChar(uint32_t ch)
{
    if ((ITM->TCR & ITM_TCR_ITMENA_Msk) && (ITM->TER[0] & 1UL)) {
        while (ITM->PORT[0].u32 == 0UL) {
            __NOP();
        }
        ITM->PORT[0].u8 = (uint8_t)ch;
    }
    return ch;
}

#endif /* __arm__ */

#ifdef __cplusplus
}
#endif

#endif /* CORE_CM33_H */
