! The inner loop of the flash check, in assembly so that each byte costs 20
! cycles on the chip's pipeline (gcc's code for the same C takes 26): the
! common CRC-32, reflected, four bits at a time from a 16-entry table.
!
! uint32_t crcBlock(uint32_t crc, uint32_t address, int32_t count,
!                   const uint32_t *nibbles)
!   crc in r4, the first byte's address in r5, count >= 1 in r6, the table in
!   r7; returns the CRC carried on over the count bytes (no final complement).
!   Per byte: 19 instructions, 1 cycle each but the taken bf/s (2), so 20;
!   the last byte's bf/s falls through in 1, and rts with its slot adds 3.
!   No instruction uses a register loaded by the one before it.
        .text
        .global crcBlock
        .type   crcBlock, @function
        .align  2
crcBlock:
        mov.b   @r5+, r1
        dt      r6              ! fills the slot before the loaded r1 is used
        extu.b  r1, r1
        xor     r1, r4
        mov     r4, r0          ! low four bits
        and     #15, r0
        shll2   r0
        mov.l   @(r0, r7), r1
        shlr2   r4
        shlr2   r4
        xor     r1, r4
        mov     r4, r0          ! next four bits
        and     #15, r0
        shll2   r0
        mov.l   @(r0, r7), r1
        shlr2   r4
        shlr2   r4
        bf/s    crcBlock
        xor     r1, r4
        rts
        mov     r4, r0
        .size   crcBlock, . - crcBlock
        .section .note.GNU-stack, "", @progbits
