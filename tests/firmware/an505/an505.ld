/* The same test images on QEMU's mps2-an505 (Cortex-M33, Secure state):
 * code in the Secure alias of SSRAM1, where the core's reset vector table
 * is, data and stacks in the Secure alias of SSRAM2. */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x10000000, LENGTH = 1M
    RAM  (rwx) : ORIGIN = 0x38000000, LENGTH = 64K
}

ENTRY(Reset_Handler)

SECTIONS
{
    .isr_vector : { KEEP(*(.isr_vector)) } > CODE
    .text : {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > CODE
    .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > CODE
    .data : ALIGN(4) {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > CODE
    __data_load = LOADADDR(.data);
    .bss (NOLOAD) : ALIGN(8) {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } > RAM
    __StackTop = ORIGIN(RAM) + LENGTH(RAM);
}
