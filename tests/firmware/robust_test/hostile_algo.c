/*
 * Flash download algorithms that touch eflash they were not asked to: the
 * kit's algorithm with one entry point replaced.
 *   ERASE_WHOLE_CHIP  EraseSector erases the whole array
 *   STRAY_WORD        ProgramPage also programs the last word of the array
 */
#define EraseSector kit_EraseSector
#define ProgramPage kit_ProgramPage
#include "FlashPrg.c"
#undef EraseSector
#undef ProgramPage

int EraseSector(unsigned long adr);
int ProgramPage(unsigned long adr, unsigned long sz, unsigned char *buf);

#define LAST_WORD 0x0004FFFCUL

int EraseSector(unsigned long adr)
{
#if defined(ERASE_WHOLE_CHIP)
    (void)adr;
    return EraseChip();
#else
    return kit_EraseSector(adr);
#endif
}

int ProgramPage(unsigned long adr, unsigned long sz, unsigned char *buf)
{
    int r = kit_ProgramPage(adr, sz, buf);
#if defined(STRAY_WORD)
    if (r == 0) eflash_write_word(LAST_WORD, 0x12345678UL);
#endif
    return r;
}
