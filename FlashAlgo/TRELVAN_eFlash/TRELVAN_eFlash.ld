/*
 * TRELVAN_eFlash layout: PrgCode (all code with its constant pool) at 0, then
 * PrgData, the region the host points R9 at, then DevDscr, the device record.
 * The host copies PrgCode and PrgData to SRAM; the image reserves no stack.
 */
EXTERN(Init UnInit EraseChip EraseSector ProgramPage FlashDevice)

SECTIONS
{
    PrgCode 0x00000000 : {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    }

    /* One word of 0: the algorithm keeps no variables. */
    PrgData : ALIGN(4) {
        *(.data .data.* .bss .bss.* COMMON .got .got.*)
        LONG(0)
    }

    DevDscr : ALIGN(4) {
        KEEP(*(DevDscr))
    }

    /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .ARM.attributes* .comment) }
}

ASSERT(SIZEOF(PrgData) == 4, "TRELVAN_eFlash must keep no variables")
ASSERT(SIZEOF(DevDscr) == 4256, "DevDscr must hold exactly the FlashDevice record")
