/*
 * TRELVAN_eFlash entry points: clock and controller set-up, page erase, chip
 * erase and word programming through the eflash controller (EFC).
 *
 * The image runs from SRAM at whatever address the host chose, with no stack
 * or buffer of its own; the only absolute values are the two register bases
 * and the unlock word, reached through the PC-relative constant pool.
 */
#include "FlashOS.h"
#include "FlashDev.h"
#include "trelvan.h"   /* EFC_UNLOCK_WORD and the EFC CTRL bit names */

#define RCC_BASE_ADDR      0x40021000UL
#define EFC_BASE_ADDR      0x40022000UL

#define REG_SCU_RCR        (*(volatile UINT32 *)(RCC_BASE_ADDR + 0x00))
#define REG_SCU_CCR1       (*(volatile UINT32 *)(RCC_BASE_ADDR + 0x14))
#define REG_SCU_CCR2       (*(volatile UINT32 *)(RCC_BASE_ADDR + 0x18))
#define REG_SCU_DIVR       REG_SCU_CCR2
#define REG_SCU_IPCLK1     (*(volatile UINT32 *)(RCC_BASE_ADDR + 0x28))
#define REG_SCU_RCH        (*(volatile UINT32 *)(RCC_BASE_ADDR + 0x2C))

#define REG_EFC_CTRL       (*(volatile UINT32 *)(EFC_BASE_ADDR + 0x00))
#define REG_EFC_SEC        (*(volatile UINT32 *)(EFC_BASE_ADDR + 0x04))
#define REG_EFC_ADCT       (*(volatile UINT32 *)(EFC_BASE_ADDR + 0x08))
#define REG_EFC_STATUS     (*(volatile UINT32 *)(EFC_BASE_ADDR + 0x14))
#define REG_EFC_INTSTATUS  (*(volatile UINT32 *)(EFC_BASE_ADDR + 0x18))
#define REG_EFC_INEN       (*(volatile UINT32 *)(EFC_BASE_ADDR + 0x1C))

#define EFLASH_BASE_ADDR   0x00000000UL
#define EFlashMainBaseAddr EFLASH_BASE_ADDR
#define EFlashNVR1BaseAddr (EFLASH_BASE_ADDR + 0x00080000UL)
#define EFlashNVR2BaseAddr (EFLASH_BASE_ADDR + 0x00080200UL)

#define SCU_RCR_BIT16      (1UL << 16)
#define SCU_RCR_BITS2_0    0x7UL
#define SCU_RCH_EN         (1UL << 0)    /* RC64M oscillator on */
#define SCU_RCH_BIT3       (1UL << 3)
#define SCU_IPCLK1_EFC     (1UL << 5)    /* EFC clock */
#define SCU_DIVR_FIELDS    0x3FFFUL      /* the divider fields, bits 13:0 */
#define SCU_DIVR_DONE      (1UL << 31)   /* a divider change has taken effect */

/* Controller set-up after Init: erase/write enable, interrupt enable, 3 read wait states. */
#define EFC_CTRL_INIT      (EFC_ERA_WRI_EN | EFC_INT_EN | (3UL << EFC_RD_WAIT_Pos))

/* PrgData, the region the host points R9 at: hosts expect a writable
 * section there, and the algorithm keeps no variable, so it holds this one
 * unused word. */
__attribute__((used, section(".data.PrgData"))) static UINT32 prg_data_word = 0;

void delay(volatile UINT32 count);
void clock_init(void);
void eflash_init(void);
void eflash_write_word(UINT32 addr, UINT32 value);
void eflash_erase_page(UINT32 page_addr);
void eflash_erase_chip(void);

/* A busy wait of count + 1 passes, no calibrated unit. */
void delay(volatile UINT32 count)
{
    while (count-- != 0) {
    }
}

void clock_init(void)
{
    REG_SCU_IPCLK1 |= SCU_IPCLK1_EFC;
    REG_SCU_CCR1 = 0;
    delay(1000);
    REG_SCU_DIVR &= ~SCU_DIVR_FIELDS;
    delay(100);
    while (!(REG_SCU_DIVR & SCU_DIVR_DONE)) {
    }
}

void eflash_init(void)
{
    REG_EFC_CTRL = EFC_CTRL_INIT;
}

/*
 * The one operation protocol of the controller: mode bit on, unlock word,
 * the trigger store at the target, wait for completion, mode bit off. The
 * unlock must be the last EFC write before the trigger.
 */
static void eflash_operation(UINT32 mode, UINT32 addr, UINT32 value)
{
    REG_EFC_CTRL |= mode;
    REG_EFC_SEC = EFC_UNLOCK_WORD;
    *(volatile UINT32 *)addr = value;
    while (!(REG_EFC_STATUS & EFC_STATUS_DONE)) {
    }
    REG_EFC_CTRL &= ~mode;
}

void eflash_write_word(UINT32 addr, UINT32 value)
{
    eflash_operation(EFC_WRITE_MODE, addr, value);
}

void eflash_erase_page(UINT32 page_addr)
{
    eflash_operation(EFC_PAGE_ERASE_MODE, page_addr, 0);
}

void eflash_erase_chip(void)
{
    eflash_operation(EFC_CHIP_ERASE_MODE, EFlashMainBaseAddr, 0);
}

int Init(unsigned long adr, unsigned long clk, unsigned long fnc)
{
    (void)adr;
    (void)clk;
    (void)fnc;
    REG_SCU_RCR &= ~SCU_RCR_BIT16;
    REG_SCU_RCR |= SCU_RCR_BIT16;
    delay(100);
    REG_SCU_RCR &= ~SCU_RCR_BITS2_0;
    REG_SCU_RCH |= SCU_RCH_EN;
    REG_SCU_RCH &= ~SCU_RCH_BIT3;
    delay(10000);
    clock_init();
    eflash_init();
    return 0;
}

/* Leaves the clock and the controller as Init set them. */
int UnInit(unsigned long fnc)
{
    (void)fnc;
    return 0;
}

int EraseChip(void)
{
    eflash_erase_chip();
    return 0;
}

int EraseSector(unsigned long adr)
{
    eflash_erase_page(adr);
    return 0;
}

/*
 * Programs the sz bytes of buf, a word at a time. The last word of a size
 * that is not a multiple of 4 is filled up with the empty value, which
 * programs nothing, so no byte outside [adr, adr + sz) changes. buf may have
 * any alignment and is read a byte at a time: no byte beyond sz is read, and
 * an application's CCR.UNALIGN_TRP, still set when a debugger halts it and
 * runs the algorithm, cannot fault.
 */
int ProgramPage(unsigned long adr, unsigned long sz, unsigned char *buf)
{
    while (sz != 0) {
        UINT32 v = 0;
        for (UINT32 shift = 0; shift < 32; shift += 8) {
            UINT32 b = EFLASH_VAL_EMPTY;
            if (sz != 0) {
                b = *buf++;
                --sz;
            }
            v |= b << shift;
        }
        eflash_write_word(adr, v);
        adr += 4;
    }
    return 0;
}
