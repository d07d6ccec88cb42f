/* The device record of TRELVAN_eFlash: 320 KB of eflash at 0 in 512-byte sectors. */
#include "FlashOS.h"
#include "FlashDev.h"

__attribute__((used, section("DevDscr"))) const struct FlashDevice FlashDevice = {
    .Vers = FLASH_DRV_VERS,
    .DevName = "TRELVAN 320KB Flash V1.1",
    .DevType = ONCHIP,
    .DevAdr = 0x00000000,
    .szDev = 0x00050000,
    .szPage = 0x200,
    .Res = 0,
    .valEmpty = EFLASH_VAL_EMPTY,
    .toProg = 100,
    .toErase = 1000,
    .sectors = {
        {0x200, 0x000000},
        {SECTOR_END},
    },
};
