/* The write program in the chip's on-chip RAM: the image from 0xFFFFF000,
 * then the zero-initialised area, and the stack growing down from 0xFFFFF7F0.
 * Nothing at or above 0xFFFFF7F0 is used. */
OUTPUT_FORMAT("elf32-sh")
OUTPUT_ARCH(sh)
ENTRY(startUp)

MEMORY
{
    ram (rwx) : ORIGIN = 0xFFFFF000, LENGTH = 0x7F0
}

SECTIONS
{
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > ram

    /* Initialised data would be carried by the image, but the program has none. */
    .data : {
        *(.data .data.*)
    } > ram
    ASSERT(SIZEOF(.data) == 0, "the write program must keep its data on the stack")

    .bss (NOLOAD) : {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > ram

    __image_end = ADDR(.text) + SIZEOF(.text);
    __stack_top = 0xFFFFF7F0;

    /DISCARD/ : {
        *(.comment) *(.note*) *(.eh_frame*) *(.debug*)
    }
}
