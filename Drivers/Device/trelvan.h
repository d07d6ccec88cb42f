/*
 * TRELVAN device header: memory map, register blocks, interrupt numbers.
 *
 * Every peripheral is a record of 32-bit volatile registers in address order,
 * reached only through the block pointers below. Offsets are checked at
 * compile time. Compiles as C and as C++.
 */
#ifndef TRELVAN_H
#define TRELVAN_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interrupt and exception numbers; the vector of interrupt n is entry 16 + n. */
typedef enum {
    Reset_IRQn = -15,
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WDT_IRQn = 0,
    LVD_IRQn = 1,
    RTC_IRQn = 2,
    RSV1_IRQn = 3,
    EFC_IRQn = 4,
    SRAM_PARITY_IRQn = 5,
    CLKRDY_IRQn = 6,
    EXTI0_IRQn = 7,
    EXTI1_IRQn = 8,
    EXTI2_IRQn = 9,
    EXTI3_IRQn = 10,
    EXTI4_IRQn = 11,
    DMA1_IRQn = 12,
    DMA2_IRQn = 13,
    ADC12_IRQn = 14,
    RSV2_IRQn = 15,
    DAC_IRQn = 16,
    COMP1_2_IRQn = 17,
    USB_IRQn = 18,
    CAN1_IRQn = 19,
    CAN2_IRQn = 20,
    EXTI9_5_IRQn = 21,
    TIM1_BRK_UP_TRG_COM_IRQn = 22,
    TIM1_CC_IRQn = 23,
    TIM2_IRQn = 24,
    TIM3_IRQn = 25,
    TIM6_IRQn = 26,
    TIM7_IRQn = 27,
    TIM8_BRK_UP_TRG_COM_IRQn = 28,
    TIM8_CC_IRQn = 29,
    TIM15_IRQn = 30,
    TIM16_IRQn = 31,
    TIM17_IRQn = 32,
    I2C1_IRQn = 33,
    I2C2_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    SPI3_IRQn = 37,
    I2S1_IRQn = 38,
    I2S2_IRQn = 39,
    UART1_IRQn = 40,
    UART2_IRQn = 41,
    UART3_IRQn = 42,
    UART4_IRQn = 43,
    EXTI15_10_IRQn = 44,
    USB_WAKEUP_IRQn = 45,
    LPUART1_IRQn = 46,
    LPTIM1_IRQn = 47,
    RSV3_IRQn = 48,
    AES_IRQn = 49,
    FPU_IRQn = 50,
    RSV4_IRQn = 51,
    STOP_RESET_IRQn = 52,
    TIM4_IRQn = 53,
    COMP3_4_IRQn = 54,
    IWDT_WAKEUP_IRQn = 55
} IRQn_Type;

#define TRELVAN_IRQ_COUNT 56u

#ifdef __cplusplus
}
#endif

/* The core layer needs IRQn_Type; it is included outside the extern "C" block. */
#include "core_cm33.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory map ---------------------------------------------------------- */
#define EFLASH_BASE          0x00000000UL
#define EFLASH_SIZE          0x00050000UL   /* 320 KB: 640 pages of 512 bytes */
#define EFLASH_PAGE_SIZE     512UL
#define EFLASH_ERASED_BYTE   0xFFu
#define EFLASH_NVR1_BASE     0x00080000UL
#define EFLASH_NVR2_BASE     0x00080200UL
#define SRAM_BASE            0x20000000UL
#define SRAM_SIZE            0x00010000UL   /* 64 KB */

#define UART2_BASE           0x40004400UL
#define UART1_BASE           0x40013800UL
#define RCC_BASE             0x40021000UL
#define EFC_BASE             0x40022000UL
#define GPIOA_BASE           0x48000000UL
#define GPIOC_BASE           0x48000800UL
#define GPIOF_BASE           0x48001400UL
#define GPIO_PORT_STRIDE     0x400UL
#define AES_BASE             0x50060000UL
#define FAU_BASE             0x50060400UL
#define HRNG_BASE            0x50060800UL
#define HASH_BASE            0x50060C00UL

/* ---- Reset and clock control ---------------------------------------------- */
typedef struct {
    volatile uint32_t RCR;        /* 0x00 */
    volatile uint32_t RSR;        /* 0x04 reset-cause flags; bit 16 clears them */
    volatile uint32_t APB1RSTR;   /* 0x08 */
    volatile uint32_t APB2RSTR;   /* 0x0C */
    volatile uint32_t AHBRSTR;    /* 0x10 */
    volatile uint32_t CCR1;       /* 0x14 bits 2:0 system clock source */
    volatile uint32_t CCR2;       /* 0x18 divider fields; bit 31 divider change done */
    volatile uint32_t CIR;        /* 0x1C */
    volatile uint32_t APB1ENR;    /* 0x20 */
    volatile uint32_t APB2ENR;    /* 0x24 */
    volatile uint32_t AHBENR;     /* 0x28 */
    volatile uint32_t RC64MCR;    /* 0x2C bit 0 enable, bit 4 ready */
    volatile uint32_t XTHCR;      /* 0x30 */
    volatile uint32_t PLLCR;      /* 0x34 bit 0 enable */
    volatile uint32_t CLKOCR;     /* 0x38 */
    volatile uint32_t STDBYCTRL;  /* 0x3C */
} RCC_TypeDef;

#define RCC_AHBENR_EFC        (1UL << 5)
#define RCC_AHBENR_GPIOA      (1UL << 10)
#define RCC_AHBENR_GPIOC      (1UL << 12)
#define RCC_AHBENR_GPIOF      (1UL << 15)
#define RCC_AHBENR_AES        (1UL << 25)
#define RCC_AHBENR_HRNG       (1UL << 26)
#define RCC_AHBENR_HASH       (1UL << 27)
/* Clock bit of the GPIO port at the given base address. */
#define RCC_AHBENR_GPIO(base) (1UL << (10u + (((base) - GPIOA_BASE) / GPIO_PORT_STRIDE)))
#define RCC_APB1ENR_UART2     (1UL << 17)
#define RCC_APB2ENR_GPIOCFG   (1UL << 4)
#define RCC_APB2ENR_UART1     (1UL << 9)
#define RCC_RSR_CLEAR         (1UL << 16)

/* ---- Eflash controller ------------------------------------------------------ */
typedef struct {
    volatile uint32_t CTRL;        /* 0x00 */
    volatile uint32_t SEC;         /* 0x04 unlock word before every trigger */
    volatile uint32_t ADCT;        /* 0x08 */
    volatile uint32_t ERTO;        /* 0x0C */
    volatile uint32_t WRTO;        /* 0x10 */
    volatile uint32_t STATUS;      /* 0x14 bit 0: operation finished */
    volatile uint32_t INTSTATUS;   /* 0x18 */
    volatile uint32_t INTEN;       /* 0x1C */
    volatile uint32_t RSV1;        /* 0x20 */
    volatile uint32_t EDCTRL;      /* 0x24 */
    volatile uint32_t TRIM0;       /* 0x28 */
    volatile uint32_t TRIM1;       /* 0x2C */
    volatile uint32_t TRIM2;       /* 0x30 */
    volatile uint32_t FF_DEC;      /* 0x34 */
    volatile uint32_t RSV2[10];    /* 0x38-0x5C */
    volatile uint32_t MEMDENSITY;  /* 0x60 */
    volatile uint32_t IPCKEN;      /* 0x64 */
    volatile uint32_t PCROP_AreaA; /* 0x68 */
    volatile uint32_t PCROP_AreaB; /* 0x6C */
    volatile uint32_t WRP_AreaA;   /* 0x70 */
    volatile uint32_t WRP_AreaB;   /* 0x74 */
    volatile uint32_t SEC_SIZE;    /* 0x78 */
    volatile uint32_t IPCK2EN;     /* 0x7C */
    volatile uint32_t IPCK3EN;     /* 0x80 */
} EFC_TypeDef;

#define EFC_WRITE_MODE       (1UL << 0)   /* program one word */
#define EFC_PAGE_ERASE_MODE  (1UL << 1)   /* erase one page */
#define EFC_CHIP_ERASE_MODE  (1UL << 2)   /* erase the whole main array */
#define EFC_PROGRAM_VRI_EN   (1UL << 3)
#define EFC_ERASE_VRI_EN     (1UL << 4)
#define EFC_ARCT_EN          (1UL << 5)
#define EFC_RD_WAIT_Pos      7u
#define EFC_RD_WAIT          (2UL << EFC_RD_WAIT_Pos)
#define EFC_INT_EN           (1UL << 9)
#define EFC_SLEEP_EN         (1UL << 12)
#define EFC_ERA_WRI_EN       (1UL << 13)
#define EFC_STATUS_DONE      (1UL << 0)
/* The controller ignores an erase or program trigger unless SEC received this
 * word immediately before it. */
#define EFC_UNLOCK_WORD      0x5A5AA5A5UL

/* ---- GPIO -------------------------------------------------------------------- */
typedef struct {
    volatile uint32_t MD;     /* 0x00 */
    volatile uint32_t OTYP;   /* 0x04 */
    volatile uint32_t PUPD;   /* 0x08 */
    volatile uint32_t IDATA;  /* 0x0C */
    volatile uint32_t ODATA;  /* 0x10 */
    volatile uint32_t BSC;    /* 0x14 */
    volatile uint32_t AF0;    /* 0x18 */
    volatile uint32_t AF1;    /* 0x1C */
    volatile uint32_t DS0;    /* 0x20 */
    volatile uint32_t DS1;    /* 0x24 */
    volatile uint32_t SMIT;   /* 0x28 */
    volatile uint32_t LOCK;   /* 0x2C */
    volatile uint32_t AIEN;   /* 0x30 */
} GPIO_TypeDef;

/* ---- UART -------------------------------------------------------------------- */
typedef struct {
    volatile uint32_t DR;     /* 0x00 */
    volatile uint32_t FR;     /* 0x04 */
    volatile uint32_t BRR;    /* 0x08 */
    volatile uint32_t IE;     /* 0x0C */
    volatile uint32_t ISR;    /* 0x10 */
    volatile uint32_t CR1;    /* 0x14 */
    volatile uint32_t CR2;    /* 0x18 */
    volatile uint32_t CR3;    /* 0x1C */
    volatile uint32_t GTPR;   /* 0x20 */
    volatile uint32_t BCNT;   /* 0x24 */
} UART_TypeDef;

/* FR: flags (read only). ISR reads the flags whose IE enable is set: what
 * drives the UART's interrupt line; writing 1 to its ORE bit clears ORE. */
#define UART_FR_ORE           (1UL << 3)  /* receive FIFO overrun: a byte was lost */
#define UART_FR_RXNE          (1UL << 5)  /* a received byte waits in DR */
#define UART_FR_TC            (1UL << 6)  /* transmission complete */
#define UART_FR_TXE           (1UL << 7)  /* DR takes the next byte to send */
#define UART_ISR_ORE          UART_FR_ORE
#define UART_ISR_RXNE         UART_FR_RXNE
#define UART_ISR_TC           UART_FR_TC
#define UART_ISR_TXE          UART_FR_TXE
/* IE: interrupt enables, one per FR flag, at the flag's bit. */
#define UART_IE_OREIE         (1UL << 3)
#define UART_IE_RXNEIE        (1UL << 5)
#define UART_IE_TCIE          (1UL << 6)
#define UART_IE_TXEIE         (1UL << 7)
#define UART_CR1_UE           (1UL << 0)  /* UART enable */
#define UART_CR1_RE           (1UL << 2)  /* receiver enable */
#define UART_CR1_TE           (1UL << 3)  /* transmitter enable */
#define UART_CR2_PS_Pos       0u          /* parity: 0 none, 2 even, 3 odd */
#define UART_CR2_STOP         (1UL << 4)  /* two stop bits */
#define UART_CR2_WL_Pos       6u          /* word length: 5 + n data bits */

/* ---- AES engine ---------------------------------------------------------------- */
typedef struct {
    volatile uint32_t DATAIN;     /* 0x00 */
    volatile uint32_t KEYIN;      /* 0x04 */
    volatile uint32_t IVIN;       /* 0x08 */
    volatile uint32_t CTRL;       /* 0x0C */
    volatile uint32_t STATE;      /* 0x10 */
    volatile uint32_t DATAOUT;    /* 0x14 */
    volatile uint32_t STARTADDR;  /* 0x18 */
    volatile uint32_t ENDADDR;    /* 0x1C */
    volatile uint32_t INIDATA;    /* 0x20 */
    volatile uint32_t ADDR;       /* 0x24 */
} AES_TypeDef;

/* ---- CORDIC math unit ----------------------------------------------------------- */
typedef struct {
    volatile uint32_t CTRL;       /* 0x00 */
    volatile uint32_t STAUTS;     /* 0x04 */
    volatile uint32_t X_DATAIN;   /* 0x08 */
    volatile uint32_t Y_DATAIN;   /* 0x0C */
    volatile uint32_t RESULT1;    /* 0x10 */
    volatile uint32_t RESULT2;    /* 0x14 */
} FAU_TypeDef;

/* ---- Random number generator ------------------------------------------------------ */
typedef struct {
    volatile uint32_t CTRL;       /* 0x00 bit 0: enable */
    volatile uint32_t LFSR;       /* 0x04 random output */
} HRNG_TypeDef;

/* ---- Hash engine ----------------------------------------------------------------- */
typedef struct {
    volatile uint32_t DATAIN;     /* 0x00 */
    volatile uint32_t MIDDATA;    /* 0x04 */
    volatile uint32_t CTRL;       /* 0x08 */
    volatile uint32_t DATAOUT;    /* 0x0C */
} HASH_TypeDef;

/* ---- Block pointers -------------------------------------------------------------- */
#define RCC    ((RCC_TypeDef *)RCC_BASE)
#define EFC    ((EFC_TypeDef *)EFC_BASE)
#define GPIOA  ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOC  ((GPIO_TypeDef *)GPIOC_BASE)
#define GPIOF  ((GPIO_TypeDef *)GPIOF_BASE)
#define UART1  ((UART_TypeDef *)UART1_BASE)
#define UART2  ((UART_TypeDef *)UART2_BASE)
#define AES    ((AES_TypeDef *)AES_BASE)
#define FAU    ((FAU_TypeDef *)FAU_BASE)
#define HRNG   ((HRNG_TypeDef *)HRNG_BASE)
#define HASH   ((HASH_TypeDef *)HASH_BASE)

/* ---- Layout checks ----------------------------------------------------------------- */
#ifdef __cplusplus
#define TRELVAN_CHECK(cond, msg) static_assert(cond, msg)
#else
#define TRELVAN_CHECK(cond, msg) _Static_assert(cond, msg)
#endif
#define TRELVAN_OFFSET(type, reg, off) TRELVAN_CHECK(offsetof(type, reg) == (off), #type "." #reg)

TRELVAN_OFFSET(RCC_TypeDef, RCR, 0x00);      TRELVAN_OFFSET(RCC_TypeDef, RSR, 0x04);
TRELVAN_OFFSET(RCC_TypeDef, APB1RSTR, 0x08); TRELVAN_OFFSET(RCC_TypeDef, APB2RSTR, 0x0C);
TRELVAN_OFFSET(RCC_TypeDef, AHBRSTR, 0x10);  TRELVAN_OFFSET(RCC_TypeDef, CCR1, 0x14);
TRELVAN_OFFSET(RCC_TypeDef, CCR2, 0x18);     TRELVAN_OFFSET(RCC_TypeDef, CIR, 0x1C);
TRELVAN_OFFSET(RCC_TypeDef, APB1ENR, 0x20);  TRELVAN_OFFSET(RCC_TypeDef, APB2ENR, 0x24);
TRELVAN_OFFSET(RCC_TypeDef, AHBENR, 0x28);   TRELVAN_OFFSET(RCC_TypeDef, RC64MCR, 0x2C);
TRELVAN_OFFSET(RCC_TypeDef, XTHCR, 0x30);    TRELVAN_OFFSET(RCC_TypeDef, PLLCR, 0x34);
TRELVAN_OFFSET(RCC_TypeDef, CLKOCR, 0x38);   TRELVAN_OFFSET(RCC_TypeDef, STDBYCTRL, 0x3C);
TRELVAN_CHECK(sizeof(RCC_TypeDef) == 0x40, "RCC_TypeDef size");

TRELVAN_OFFSET(EFC_TypeDef, CTRL, 0x00);      TRELVAN_OFFSET(EFC_TypeDef, SEC, 0x04);
TRELVAN_OFFSET(EFC_TypeDef, ADCT, 0x08);      TRELVAN_OFFSET(EFC_TypeDef, ERTO, 0x0C);
TRELVAN_OFFSET(EFC_TypeDef, WRTO, 0x10);      TRELVAN_OFFSET(EFC_TypeDef, STATUS, 0x14);
TRELVAN_OFFSET(EFC_TypeDef, INTSTATUS, 0x18); TRELVAN_OFFSET(EFC_TypeDef, INTEN, 0x1C);
TRELVAN_OFFSET(EFC_TypeDef, RSV1, 0x20);      TRELVAN_OFFSET(EFC_TypeDef, EDCTRL, 0x24);
TRELVAN_OFFSET(EFC_TypeDef, TRIM0, 0x28);     TRELVAN_OFFSET(EFC_TypeDef, TRIM1, 0x2C);
TRELVAN_OFFSET(EFC_TypeDef, TRIM2, 0x30);     TRELVAN_OFFSET(EFC_TypeDef, FF_DEC, 0x34);
TRELVAN_OFFSET(EFC_TypeDef, RSV2, 0x38);      TRELVAN_OFFSET(EFC_TypeDef, MEMDENSITY, 0x60);
TRELVAN_OFFSET(EFC_TypeDef, IPCKEN, 0x64);    TRELVAN_OFFSET(EFC_TypeDef, PCROP_AreaA, 0x68);
TRELVAN_OFFSET(EFC_TypeDef, PCROP_AreaB, 0x6C); TRELVAN_OFFSET(EFC_TypeDef, WRP_AreaA, 0x70);
TRELVAN_OFFSET(EFC_TypeDef, WRP_AreaB, 0x74); TRELVAN_OFFSET(EFC_TypeDef, SEC_SIZE, 0x78);
TRELVAN_OFFSET(EFC_TypeDef, IPCK2EN, 0x7C);   TRELVAN_OFFSET(EFC_TypeDef, IPCK3EN, 0x80);
TRELVAN_CHECK(sizeof(EFC_TypeDef) == 33 * 4, "EFC_TypeDef size");

TRELVAN_OFFSET(GPIO_TypeDef, MD, 0x00);    TRELVAN_OFFSET(GPIO_TypeDef, OTYP, 0x04);
TRELVAN_OFFSET(GPIO_TypeDef, PUPD, 0x08);  TRELVAN_OFFSET(GPIO_TypeDef, IDATA, 0x0C);
TRELVAN_OFFSET(GPIO_TypeDef, ODATA, 0x10); TRELVAN_OFFSET(GPIO_TypeDef, BSC, 0x14);
TRELVAN_OFFSET(GPIO_TypeDef, AF0, 0x18);   TRELVAN_OFFSET(GPIO_TypeDef, AF1, 0x1C);
TRELVAN_OFFSET(GPIO_TypeDef, DS0, 0x20);   TRELVAN_OFFSET(GPIO_TypeDef, DS1, 0x24);
TRELVAN_OFFSET(GPIO_TypeDef, SMIT, 0x28);  TRELVAN_OFFSET(GPIO_TypeDef, LOCK, 0x2C);
TRELVAN_OFFSET(GPIO_TypeDef, AIEN, 0x30);

TRELVAN_OFFSET(UART_TypeDef, DR, 0x00);   TRELVAN_OFFSET(UART_TypeDef, FR, 0x04);
TRELVAN_OFFSET(UART_TypeDef, BRR, 0x08);  TRELVAN_OFFSET(UART_TypeDef, IE, 0x0C);
TRELVAN_OFFSET(UART_TypeDef, ISR, 0x10);  TRELVAN_OFFSET(UART_TypeDef, CR1, 0x14);
TRELVAN_OFFSET(UART_TypeDef, CR2, 0x18);  TRELVAN_OFFSET(UART_TypeDef, CR3, 0x1C);
TRELVAN_OFFSET(UART_TypeDef, GTPR, 0x20); TRELVAN_OFFSET(UART_TypeDef, BCNT, 0x24);

TRELVAN_OFFSET(AES_TypeDef, DATAIN, 0x00);    TRELVAN_OFFSET(AES_TypeDef, KEYIN, 0x04);
TRELVAN_OFFSET(AES_TypeDef, IVIN, 0x08);      TRELVAN_OFFSET(AES_TypeDef, CTRL, 0x0C);
TRELVAN_OFFSET(AES_TypeDef, STATE, 0x10);     TRELVAN_OFFSET(AES_TypeDef, DATAOUT, 0x14);
TRELVAN_OFFSET(AES_TypeDef, STARTADDR, 0x18); TRELVAN_OFFSET(AES_TypeDef, ENDADDR, 0x1C);
TRELVAN_OFFSET(AES_TypeDef, INIDATA, 0x20);   TRELVAN_OFFSET(AES_TypeDef, ADDR, 0x24);

TRELVAN_OFFSET(FAU_TypeDef, CTRL, 0x00);     TRELVAN_OFFSET(FAU_TypeDef, STAUTS, 0x04);
TRELVAN_OFFSET(FAU_TypeDef, X_DATAIN, 0x08); TRELVAN_OFFSET(FAU_TypeDef, Y_DATAIN, 0x0C);
TRELVAN_OFFSET(FAU_TypeDef, RESULT1, 0x10);  TRELVAN_OFFSET(FAU_TypeDef, RESULT2, 0x14);

TRELVAN_OFFSET(HRNG_TypeDef, CTRL, 0x00); TRELVAN_OFFSET(HRNG_TypeDef, LFSR, 0x04);

TRELVAN_OFFSET(HASH_TypeDef, DATAIN, 0x00); TRELVAN_OFFSET(HASH_TypeDef, MIDDATA, 0x04);
TRELVAN_OFFSET(HASH_TypeDef, CTRL, 0x08);   TRELVAN_OFFSET(HASH_TypeDef, DATAOUT, 0x0C);

#ifdef __cplusplus
}
#endif

#endif /* TRELVAN_H */
