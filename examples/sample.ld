/* The sample program in the on-chip flash (256 KB at 0) with its stack at the
   top of the on-chip RAM (4 KB at 0xFFFFF000). */
OUTPUT_ARCH(sh)
ENTRY(_start)

MEMORY
{
    flash (rx) : ORIGIN = 0x00000000, LENGTH = 256K
    ram (rwx)  : ORIGIN = 0xFFFFF000, LENGTH = 4K
}

SECTIONS
{
    .vectors 0x00000000 : { KEEP(*(.vectors)) } > flash
    .text : { *(.text*) *(.rodata*) } > flash
    /DISCARD/ : { *(.data*) *(.bss*) *(.comment) }
}

_stack_top = ORIGIN(ram) + LENGTH(ram) - 4;
