! The inner loop of the flash check, in assembly: the common CRC-32,
! reflected, a byte at a time from two 16-entry tables, one for the byte's
! low four bits and one for its high four, and a word of flash at a time, so
! that the flash is read once per four bytes and the bytes enter the CRC with
! one xor.
!
! uint32_t crcBlock(uint32_t crc, uint32_t address, int32_t count,
!                   const uint32_t *lowBits)
!   crc in r4, the first byte's address in r5 (a multiple of 4), count in r6
!   (a multiple of 4, at least 4), the low bits' table in r7 (the high bits'
!   is crcNibbles); returns the CRC carried on over the count bytes (no final
!   complement).
!   Per word: 50 instructions, 1 cycle each but the taken bf/s (2), so 51,
!   12.75 a byte on the instruction sheet; the word's load and the eight table
!   loads are its only memory accesses. The last word's bf/s falls through in
!   1; the two instructions of the entry and rts with its slot add 4.
!   No instruction uses a register loaded by the one before it.
        .text
        .global crcBlock
        .type   crcBlock, @function
        .align  2

! One byte, the CRC's low one, out of the CRC; the last of a word has the
! loop's branch before its final xor, which fills the branch's slot.
        .macro  crcByte last=0
        mov     r4, r0          ! the low byte's low four bits
        and     #15, r0
        shll2   r0
        mov.l   @(r0, r7), r1
        mov     r4, r0          ! and its high four bits
        and     #0xF0, r0
        shlr2   r0
        mov.l   @(r0, r3), r2
        shlr8   r4
        xor     r1, r4
        .if \last
        bf/s    crcWord
        .endif
        xor     r2, r4
        .endm

crcBlock:
        mov.l   highBits, r3
        shlr2   r6              ! words
crcWord:
        mov.l   @r5+, r2        ! four bytes, the first in the top byte
        dt      r6              ! fills the slot before the loaded r2 is used
        swap.b  r2, r2          ! reversed, so that the first byte is the low one
        swap.w  r2, r2
        swap.b  r2, r2
        xor     r2, r4
        crcByte
        crcByte
        crcByte
        crcByte last=1
        rts
        mov     r4, r0
        .align  2
highBits:
        .long   crcNibbles
        .size   crcBlock, . - crcBlock
        .section .note.GNU-stack, "", @progbits
