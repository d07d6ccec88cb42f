// System registers of the Armv8-M core, at their architectural addresses:
// the same on the TRELVAN board and on any other Cortex-M33, so that the
// core test images build for more than one memory map.
#pragma once

#include <stdint.h>

#define CORE_REG(addr) (*(volatile uint32_t *)(addr))
#define CORE_REG8(addr) (*(volatile uint8_t *)(addr))

#define SYST_CSR CORE_REG(0xE000E010)
#define SYST_RVR CORE_REG(0xE000E014)
#define SYST_CVR CORE_REG(0xE000E018)
#define SYST_CALIB CORE_REG(0xE000E01C)
#define NVIC_ISER(n) CORE_REG(0xE000E100 + 4 * (n))
#define NVIC_ICER(n) CORE_REG(0xE000E180 + 4 * (n))
#define NVIC_ISPR(n) CORE_REG(0xE000E200 + 4 * (n))
#define NVIC_ICPR(n) CORE_REG(0xE000E280 + 4 * (n))
#define NVIC_IPR(n) CORE_REG8(0xE000E400 + (n))
#define SCB_ICSR CORE_REG(0xE000ED04)
#define SCB_VTOR CORE_REG(0xE000ED08)
#define SCB_AIRCR CORE_REG(0xE000ED0C)
#define SCB_CCR CORE_REG(0xE000ED14)
#define SCB_SHPR(exc) CORE_REG8(0xE000ED18 + (exc) - 4)
#define SCB_SHCSR CORE_REG(0xE000ED24)
#define SCB_CFSR CORE_REG(0xE000ED28)
#define SCB_HFSR CORE_REG(0xE000ED2C)
#define SCB_MMFAR CORE_REG(0xE000ED34)
#define SCB_BFAR CORE_REG(0xE000ED38)
#define SCB_CPACR CORE_REG(0xE000ED88)
#define FPU_FPCCR CORE_REG(0xE000EF34)

#define CCR_UNALIGN_TRP (1u << 3)
#define CCR_DIV_0_TRP (1u << 4)
#define SHCSR_MEMFAULTENA (1u << 16)
#define SHCSR_BUSFAULTENA (1u << 17)
#define SHCSR_USGFAULTENA (1u << 18)
#define ICSR_PENDSVSET (1u << 28)
#define AIRCR_VECTKEY 0x05FA0000u

static inline void core_enable_fpu(void)
{
    SCB_CPACR |= 0xFu << 20;  // CP10, CP11: full access
    __asm volatile("dsb\n isb" ::: "memory");
}

static inline void set_basepri(uint32_t v) { __asm volatile("msr basepri, %0\n isb" ::"r"(v) : "memory"); }
static inline uint32_t get_control(void)
{
    uint32_t v;
    __asm volatile("mrs %0, control" : "=r"(v));
    return v;
}

// Semihosting: console text and the exit status.
static inline void semihost_write0(const char *s)
{
    register uint32_t r0 __asm("r0") = 0x04;
    register const char *r1 __asm("r1") = s;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

// A word as "0x" and eight upper-case hex digits.
static inline void semihost_write_hex(uint32_t v)
{
    char buf[11] = "0x";
    for (int i = 0; i < 8; ++i) buf[2 + i] = "0123456789ABCDEF"[(v >> (28 - 4 * i)) & 0xF];
    buf[10] = 0;
    semihost_write0(buf);
}

// A word in decimal.
static inline void semihost_write_dec(uint32_t v)
{
    char buf[12];
    int n = 11;
    buf[n] = 0;
    do {
        buf[--n] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    semihost_write0(buf + n);
}

static inline void semihost_exit(uint32_t status)
{
    uint32_t block[2] = {0x20026, status};
    register uint32_t r0 __asm("r0") = 0x20;
    register uint32_t *r1 __asm("r1") = block;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}
