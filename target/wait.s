! The one busy wait of the write program, in assembly so that its cycles are
! exact on the chip's pipeline: the counter stays in a register, so no pass
! loads anything and no load-use stall can stretch it.
!
! void calibratedWait(int32_t passes), passes in r4:
!   passes >= 1: 4 x passes + 3 cycles from the first instruction to the end
!                of the return's slot (each pass: dt 1, taken bf 3; the last
!                bf falls through in 1; cmp/pl 1 and bf 1 before, rts 2 and
!                its slot 1 after);
!   passes <= 0: returns at once (7 cycles) rather than counting 2^32 passes.
        .text
        .global calibratedWait
        .type   calibratedWait, @function
        .align  2
calibratedWait:
        cmp/pl  r4
        bf      wait_done
wait_pass:
        dt      r4
        bf      wait_pass
wait_done:
        rts
        nop
        .size   calibratedWait, . - calibratedWait
        .section .note.GNU-stack, "", @progbits
