/* TRELVAN memory layout: eflash 320 KB at 0, SRAM 64 KB at 0x20000000.
 * Code that must not run from eflash while it is being erased or programmed
 * goes to .ramfunc (input sections .ramfunc* and the code of the eflash
 * routines module), copied to SRAM at reset. */
MEMORY
{
    EFLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 320K
    SRAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 0x1000;

ENTRY(Reset_Handler)

SECTIONS
{
    .isr_vector : {
        KEEP(*(.isr_vector))
    } > EFLASH

    .text : {
        *(EXCLUDE_FILE(*hal_eflash_in_sram.*) .text EXCLUDE_FILE(*hal_eflash_in_sram.*) .text.*)
        *(.rodata .rodata.*)
        KEEP(*(.init)) KEEP(*(.fini))
        . = ALIGN(4);
    } > EFLASH

    /* Unwinding tables of C++ exceptions (code built with -fexceptions). */
    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > EFLASH
    .ARM.exidx : {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > EFLASH

    /* Static initialisers, run by the start-up before main: .preinit_array,
     * then .init_array with the prioritised entries first (lowest number
     * first, as GCC numbers them) and the others in link order. Both are roots
     * of the section garbage collection. */
    .preinit_array : ALIGN(4) {
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
    } > EFLASH

    .init_array : ALIGN(4) {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > EFLASH

    .ramfunc : ALIGN(4) {
        __ramfunc_start = .;
        *(.ramfunc .ramfunc.*)
        *hal_eflash_in_sram.*(.text .text.*)
        . = ALIGN(4);
        __ramfunc_end = .;
    } > SRAM AT > EFLASH
    __ramfunc_load = LOADADDR(.ramfunc);

    .data : ALIGN(4) {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
    } > SRAM AT > EFLASH
    __data_load = LOADADDR(.data);

    /* Thread-local data (picolibc's errno and the like): the initial values
     * follow .data, so the start-up copies both; the zeroed part leads .bss,
     * so it clears both. A thread-pointer set to __tls_base serves the one
     * thread; an RTOS gives each thread its own copy of this block. */
    .tdata : ALIGN(4) {
        *(.tdata .tdata.* .gnu.linkonce.td.*)
        . = ALIGN(4);
    } > SRAM AT > EFLASH
    __data_end = .;
    __tls_base = ADDR(.tdata);
    __tdata_source = LOADADDR(.tdata);
    __tdata_size = SIZEOF(.tdata);

    .tbss (NOLOAD) : ALIGN(8) {
        *(.tbss .tbss.* .gnu.linkonce.tb.*)
    } > SRAM
    __tbss_offset = ADDR(.tbss) - ADDR(.tdata);
    __tbss_size = SIZEOF(.tbss);
    __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
    __arm32_tls_tcb_offset = MAX(8, __tls_align);

    /* .tbss takes no room in the address space of its own: .bss, which starts
     * where it does, makes room for it first. */
    .bss (NOLOAD) : ALIGN(8) {
        __bss_start = .;
        . += SIZEOF(.tbss);
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } > SRAM

    /* The heap: everything between .bss and the stack reserve (_sbrk). */
    .heap (NOLOAD) : ALIGN(8) {
        end = .;
        __heap_start = .;
    } > SRAM

    __StackTop = ORIGIN(SRAM) + LENGTH(SRAM);
    __StackLimit = __StackTop - STACK_SIZE;
    __heap_end = __StackLimit;
    ASSERT(__heap_start <= __StackLimit, "SRAM overflow: data, bss and stack do not fit")
}
