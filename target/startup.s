! Entry of the write program: the boot firmware jumps to its first byte at
! 0xFFFFF000 with nothing set up.
        .section .text.entry, "ax"
        .global startUp
        .type   startUp, @function
startUp:
        mov.l   stack_top, r15
        mov.l   bss_start, r1
        mov.l   bss_end, r2
        mov     #0, r0
clear_bss:                      ! one 32-bit word at a time; empty in this build
        cmp/hs  r2, r1
        bt      bss_cleared
        mov.l   r0, @r1
        bra     clear_bss
        add     #4, r1
bss_cleared:
        mov.l   target_main, r1
        jsr     @r1
        nop
idle:                           ! targetMain never returns; should it, stay here
        bra     idle
        nop
        .align  2
stack_top:
        .long   __stack_top
bss_start:
        .long   __bss_start
bss_end:
        .long   __bss_end
target_main:
        .long   targetMain
        .size   startUp, . - startUp
        .section .note.GNU-stack, "", @progbits
