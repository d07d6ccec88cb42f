/*
 * Core layer for the Cortex-M33: the NVIC, SysTick and SCB register records,
 * the interrupt-controller operations and the barrier intrinsics the kit uses.
 * Names follow the usual core-support conventions so that a full core-support
 * header can take its place. Include it through the device header, which
 * defines IRQn_Type first.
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

#define SCS_BASE      0xE000E000UL
#define SysTick_BASE  (SCS_BASE + 0x0010UL)
#define NVIC_BASE     (SCS_BASE + 0x0100UL)
#define SCB_BASE      (SCS_BASE + 0x0D00UL)

#define SysTick       ((SysTick_Type *)SysTick_BASE)
#define NVIC          ((NVIC_Type *)NVIC_BASE)
#define SCB           ((SCB_Type *)SCB_BASE)

#define SysTick_CTRL_ENABLE     (1UL << 0)
#define SysTick_CTRL_TICKINT    (1UL << 1)
#define SysTick_CTRL_CLKSOURCE  (1UL << 2)
#define SysTick_CTRL_COUNTFLAG  (1UL << 16)

#define SCB_CCR_DC              (1UL << 16)
#define SCB_CCR_IC              (1UL << 17)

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
#undef CORE_CHECK

#if defined(__arm__)

#define __STATIC_FORCEINLINE static inline __attribute__((always_inline))

/* Barriers with the full-system option. */
__STATIC_FORCEINLINE void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
__STATIC_FORCEINLINE void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }
__STATIC_FORCEINLINE void __NOP(void) { __asm volatile("nop"); }
__STATIC_FORCEINLINE void __WFI(void) { __asm volatile("wfi" ::: "memory"); }

/* Stack limits: a push or an SP write below the limit is a UsageFault (STKOF). */
__STATIC_FORCEINLINE uint32_t __get_MSPLIM(void) { uint32_t v; __asm volatile("mrs %0, msplim" : "=r"(v)); return v; }
__STATIC_FORCEINLINE void __set_MSPLIM(uint32_t limit) { __asm volatile("msr msplim, %0" ::"r"(limit) : "memory"); }
__STATIC_FORCEINLINE uint32_t __get_PSPLIM(void) { uint32_t v; __asm volatile("mrs %0, psplim" : "=r"(v)); return v; }
__STATIC_FORCEINLINE void __set_PSPLIM(uint32_t limit) { __asm volatile("msr psplim, %0" ::"r"(limit) : "memory"); }

/* The set/clear registers ignore zero bits: plain stores, no read-modify-write. */
__STATIC_FORCEINLINE void __NVIC_EnableIRQ(IRQn_Type IRQn)
{
    NVIC->ISER[(uint32_t)IRQn >> 5] = 1UL << ((uint32_t)IRQn & 31u);
}

__STATIC_FORCEINLINE void __NVIC_DisableIRQ(IRQn_Type IRQn)
{
    NVIC->ICER[(uint32_t)IRQn >> 5] = 1UL << ((uint32_t)IRQn & 31u);
    /* The disable must take effect before the caller goes on. */
    __DSB();
    __ISB();
}

__STATIC_FORCEINLINE void __NVIC_ClearPendingIRQ(IRQn_Type IRQn)
{
    NVIC->ICPR[(uint32_t)IRQn >> 5] = 1UL << ((uint32_t)IRQn & 31u);
}

__STATIC_FORCEINLINE void __NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority)
{
    NVIC->IPR[(uint32_t)IRQn] = (uint8_t)((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu);
}

#endif /* __arm__ */

#ifdef __cplusplus
}
#endif

#endif /* CORE_CM33_H */
