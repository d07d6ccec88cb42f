/* Five eflash operations in a known order, then exit(0):
 *   1 erase the page at 0x30000      2 program 0x30000 = 0x12345678
 *   3 program 0x30004 = 0x00000000   4 program 0x30000 = 0x02040608
 *   5 erase the page at 0x30200 */
#include <stdlib.h>

#include "hal_eflash_in_sram.h"

int main(void)
{
    HAL_EFLASH_ErasePage_InSram(0x30000);
    HAL_EFLASH_ProgramWord_InSram(0x30000, 0x12345678);
    HAL_EFLASH_ProgramWord_InSram(0x30004, 0x00000000);
    HAL_EFLASH_ProgramWord_InSram(0x30000, 0x02040608);
    HAL_EFLASH_ErasePage_InSram(0x30200);
    return 0;
}
