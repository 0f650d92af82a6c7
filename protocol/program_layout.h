/* Where things live on the chip: the flash the host writes and the RAM the
 * programs occupy. The host, the programs' C, their linker scripts (made
 * from this header by the C preprocessor), the image checks and the
 * simulator's settings all take these from here; the simulated chip keeps its
 * own copy of the chip's map (flash size, RAM range) from the chip's
 * documents, and a test compares the two.
 *
 * The numbers are plain, without C suffixes, so that the linker scripts and
 * the assembler can read them too; every address here is above 0x7FFFFFFF
 * and so an unsigned int in C anyway. */
#ifndef PROGRAM_LAYOUT_H
#define PROGRAM_LAYOUT_H

/* The on-chip flash: 256 KB from address 0, written in blocks of
 * FLASH_BLOCK_SIZE bytes that start at a multiple of it. */
#define FLASH_BASE_ADDRESS 0x00000000u
#define FLASH_SIZE 0x00040000u
#define FLASH_BLOCK_SIZE 32

/* The on-chip RAM, 4 KB. Its use, from the bottom up:
 *
 *   BOOT_LOAD_ADDRESS .. + WRITE_PROGRAM_MAX_SIZE  the program the boot
 *                            firmware takes; the write program's image
 *   LOADER_RUN_ADDRESS .. LOADER_RUN_END      the loader once it has moved
 *                            itself there, until it jumps to the write program
 *   .. WRITE_PROGRAM_STACK_TOP                the write program's stack,
 *                            growing down from the top over the loader's RAM
 *   WRITE_PROGRAM_STACK_TOP .. +16            untouched
 *   RECEIVE_RING_ADDRESS .. RECEIVE_RING_END  the write program's receive ring
 *   RECEIVE_RING_END .. the end of the RAM    untouched
 *
 * The boot firmware puts the program it takes (the write program, or the
 * loader at the faster rates) at BOOT_LOAD_ADDRESS and jumps to its first
 * byte. The loader moves itself out of the write program's way before it
 * takes the write program, into RAM that only the write program's stack
 * uses, once the loader is done. */
#define BOOT_LOAD_ADDRESS 0xFFFFF000
#define WRITE_PROGRAM_LOAD_ADDRESS BOOT_LOAD_ADDRESS
#define LOADER_LOAD_ADDRESS BOOT_LOAD_ADDRESS

/* The most the write program's image may hold: the boot firmware's upload
 * stays within the first 2032 bytes of the RAM, as it always has, since
 * where the firmware keeps its own data while it takes a program is not
 * known. The loader refuses a larger upload, and the image check fails a
 * larger build. */
#define WRITE_PROGRAM_MAX_SIZE 0x7F0
/* Where the loader jumps once the write program is in: SCI1 runs at the
 * write rate already, and the program greets and serves commands. Its first
 * byte stays the boot firmware's entry. */
#define WRITE_PROGRAM_LOADED_ENTRY (WRITE_PROGRAM_LOAD_ADDRESS + 4)

/* The loader: at most LOADER_MAX_SIZE bytes, taken by the boot firmware at
 * LOADER_LOAD_ADDRESS and run right above the most the write program's
 * upload can fill. It uses no stack. */
#define LOADER_MAX_SIZE 256
#define LOADER_RUN_ADDRESS (WRITE_PROGRAM_LOAD_ADDRESS + WRITE_PROGRAM_MAX_SIZE)
#define LOADER_RUN_END (LOADER_RUN_ADDRESS + LOADER_MAX_SIZE)

/* The write program's stack grows down from here. The image and the stack
 * stay below it. The stack is used only once the boot firmware (or the
 * loader) has jumped to the program, so it lies above the upload, over the
 * loader's RAM. */
#define WRITE_PROGRAM_STACK_TOP 0xFFFFF900

/* The receive ring (`struct ReceiveRing` of the write program: two 32-bit
 * counters, then RECEIVE_RING_SIZE bytes) sits in RAM the boot firmware used
 * and never uses again once it has jumped. RECEIVE_RING_END is the end of
 * the RAM set aside for it, room for a ring of up to 1024 bytes. */
#define RECEIVE_RING_ADDRESS 0xFFFFF910
#define RECEIVE_RING_END 0xFFFFFD18

#endif
