// Eflash page erase and word program, run from SRAM.
//
// Written as naked routines so that the code is exactly what the controller
// needs and nothing more: no prologue, no stack, no literal pool. The
// controller's address and the unlock word are built with movw/movt, so the
// only memory the routines touch is the EFC block and the target word.
#include "hal_eflash_in_sram.h"

#include "trelvan.h"

// The routines spell these values in their instructions; the device header
// stays the one definition.
#define EFLASH_SRAM_EFC_BASE 0x40022000
#define EFLASH_SRAM_UNLOCK 0x5A5AA5A5
#define EFLASH_SRAM_STR2(x) #x
#define EFLASH_SRAM_STR(x) EFLASH_SRAM_STR2(x)
static_assert(EFLASH_SRAM_EFC_BASE == EFC_BASE, "EFC base");
static_assert(EFLASH_SRAM_UNLOCK == EFC_UNLOCK_WORD, "unlock word");
static_assert(offsetof(EFC_TypeDef, CTRL) == 0x00 && offsetof(EFC_TypeDef, SEC) == 0x04 &&
                  offsetof(EFC_TypeDef, STATUS) == 0x14,
              "EFC offsets used below");
static_assert(EFC_PAGE_ERASE_MODE == 2 && EFC_WRITE_MODE == 1 && EFC_STATUS_DONE == 1, "EFC bits used below");

// r0 = target address, r1 = trigger value, r2 = EFC base, r3 = scratch.
// CTRL |= mode; SEC = unlock; *target = value; wait for STATUS bit 0;
// CTRL &= ~mode. The unlock store is the last access before the trigger.
#define EFLASH_SRAM_OPERATION(mode)                                   \
    "movw r2, #:lower16:" EFLASH_SRAM_STR(EFLASH_SRAM_EFC_BASE) "\n"  \
    "movt r2, #:upper16:" EFLASH_SRAM_STR(EFLASH_SRAM_EFC_BASE) "\n"  \
    "ldr r3, [r2, #0x00]\n"                                           \
    "orr r3, r3, #" #mode "\n"                                        \
    "str r3, [r2, #0x00]\n"                                           \
    "movw r3, #:lower16:" EFLASH_SRAM_STR(EFLASH_SRAM_UNLOCK) "\n"    \
    "movt r3, #:upper16:" EFLASH_SRAM_STR(EFLASH_SRAM_UNLOCK) "\n"    \
    "str r3, [r2, #0x04]\n"                                           \
    "str r1, [r0]\n"                                                  \
    "1: ldr r3, [r2, #0x14]\n"                                        \
    "lsls r3, r3, #31\n"                                              \
    "beq 1b\n"                                                        \
    "ldr r3, [r2, #0x00]\n"                                           \
    "bic r3, r3, #" #mode "\n"                                        \
    "str r3, [r2, #0x00]\n"                                           \
    "bx lr\n"

extern "C" {

__attribute__((naked)) void HAL_EFLASH_ErasePage_InSram([[maybe_unused]] uint32_t addr)
{
    __asm volatile(
        "movs r1, #0\n"  // an erase is triggered by storing 0 into the page
        EFLASH_SRAM_OPERATION(2));
}

__attribute__((naked)) void HAL_EFLASH_ProgramWord_InSram([[maybe_unused]] uint32_t addrAlign4, [[maybe_unused]] uint32_t dat)
{
    __asm volatile(EFLASH_SRAM_OPERATION(1));
}

}  // extern "C"
