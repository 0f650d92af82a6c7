! Sample program for the SH7044F/SH7045F: the vector table at flash address 0
! and a loop that toggles port E pin 0 (PE0), for a LED on the board.

        .section .vectors, "a"
        .global _vectors
_vectors:
        .long   _start          ! 0: power-on reset PC
        .long   _stack_top      ! 1: power-on reset SP
        .long   _start          ! 2: manual reset PC
        .long   _stack_top      ! 3: manual reset SP
        ! 4-255: exceptions and interrupts; none is enabled, any that happens stops.
        .rept   252
        .long   _unexpected
        .endr

        .text
        .global _start
_start:
        ! PE0 becomes an output (port E I/O register, bit 0).
        mov.l   peior, r1
        mov.w   @r1, r0
        or      #1, r0
        mov.w   r0, @r1
        mov.l   pedr, r2
toggle:
        mov.w   @r2, r0
        xor     #1, r0
        mov.w   r0, @r2
        ! Count down so that the blink can be seen.
        mov.l   delay, r3
wait:
        dt      r3
        bf      wait
        bra     toggle
        nop

_unexpected:
        bra     _unexpected
        nop

        .align  2
pedr:   .long   0xFFFF83B0      ! port E data register
peior:  .long   0xFFFF83B4      ! port E I/O register
delay:  .long   3500000
