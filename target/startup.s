! Entries of the write program. The boot firmware jumps to its first byte,
! startUp, with nothing set up. The loader jumps to startAfterLoader, a
! fixed offset on (WRITE_PROGRAM_LOADED_ENTRY in protocol/program_layout.h;
! the linker script checks it), once SCI1 runs at the write rate.
        .section .text.entry, "ax"
        .global startUp
        .global startAfterLoader
        .type   startUp, @function
startUp:
        bra     start
        mov     #0, r4          ! targetMain's argument: from the boot firmware
startAfterLoader:
        mov     #1, r4          ! from the loader
start:
        ! Interrupt mask 15 first: the firmware's SR is unknown and the program
        ! has no vector table, so an interrupt would run erased flash.
        mov     #-16, r0
        extu.b  r0, r0          ! 0xF0: I = 15; T, S, Q and M clear
        ldc     r0, sr
        ! The watchdog counts only while a block is programmed: stop it in case
        ! the firmware left it running. Only TME changes (the timer's mode and
        ! clock are not changed while it counts); clearing TME clears WTCNT.
        mov.l   wtcsr, r1
        mov.b   @r1, r0
        and     #0xDF, r0       ! TME off; the byte is zero-extended
        mov.w   wtcsr_key, r2   ! 0xFFFFA500: the upper byte 0xA5 selects WTCSR
        or      r2, r0
        mov.w   r0, @r1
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
wtcsr_key:
        .word   0xA500
        .align  2
wtcsr:
        .long   0xFFFF8610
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
