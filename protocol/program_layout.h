/* Where things live on the chip: the flash the host writes and the RAM the
 * write program occupies. The host, the write program's C and linker script,
 * the image check and the simulator's settings all take these from here; the
 * simulated chip keeps its own copy of the chip's map (flash size, RAM range)
 * from the chip's documents, and a test compares the two. */
#ifndef PROGRAM_LAYOUT_H
#define PROGRAM_LAYOUT_H

/* The on-chip flash: 256 KB from address 0, written in blocks of
 * FLASH_BLOCK_SIZE bytes that start at a multiple of it. */
#define FLASH_BASE_ADDRESS 0x00000000u
#define FLASH_SIZE 0x00040000u
#define FLASH_BLOCK_SIZE 32

/* The boot firmware puts the uploaded program here and jumps to its first
 * byte. */
#define WRITE_PROGRAM_LOAD_ADDRESS 0xFFFFF000u

/* The program's stack grows down from here. The image and the stack stay
 * below it; the 16 bytes from it up stay untouched. */
#define WRITE_PROGRAM_STACK_TOP 0xFFFFF7F0u

/* The receive ring (`struct ReceiveRing` of the write program: two 32-bit
 * counters, then RECEIVE_RING_SIZE bytes) sits in RAM the boot firmware used
 * and never uses again once it has jumped. */
#define RECEIVE_RING_ADDRESS 0xFFFFF800u

#endif
