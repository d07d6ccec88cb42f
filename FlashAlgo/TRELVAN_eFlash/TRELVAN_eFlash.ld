/*
 * TRELVAN_eFlash layout, as flash-algorithm importers expect it:
 *   PrgCode  code and its constant pool, read-and-execute, at 0
 *   PrgData  the region the host points R9 at, read-write, right after it
 *   DevDscr  the device record, read-only, in a section and segment of its own
 * Each section is a load segment of its own with those permissions. The host
 * copies PrgCode and PrgData to SRAM; the image reserves no stack.
 * ALGO_BASE moves the whole image: the build links a second copy elsewhere to
 * check that the code does not depend on where it is.
 */
EXTERN(Init UnInit EraseChip EraseSector ProgramPage FlashDevice)

PHDRS
{
    code PT_LOAD FLAGS(5);   /* R X */
    data PT_LOAD FLAGS(6);   /* R W */
    dscr PT_LOAD FLAGS(4);   /* R */
}

SECTIONS
{
    PrgCode (DEFINED(ALGO_BASE) ? ALGO_BASE : 0) : {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } :code

    PrgData : ALIGN(4) {
        KEEP(*(.data.PrgData))
        *(.data .data.* .bss .bss.* COMMON .got .got.*)
    } :data

    DevDscr : ALIGN(4) {
        KEEP(*(DevDscr))
    } :dscr

    /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .ARM.attributes* .comment) }
}

ASSERT(SIZEOF(PrgData) == 4, "TRELVAN_eFlash must keep no variables but the PrgData word")
ASSERT(SIZEOF(DevDscr) == 4256, "DevDscr must hold exactly the FlashDevice record")
