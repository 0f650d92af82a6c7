/* The loader. At the faster write rates the boot firmware takes it in place
 * of the write program: it is small, so its echoed upload at 19200 baud is
 * short. It greets and takes the baud frame as the write program does, byte
 * for byte, then takes the write program at the write rate in one frame
 * (protocol/wire_protocol.h), puts it at the write program's load address,
 * answers, and jumps to the write program's loaded entry.
 *
 * The boot firmware jumps to the first byte at the load address. The code
 * up to `moved` runs there and copies the whole image to the run address
 * (protocol/program_layout.h), where it is linked, so that the write program
 * may fill the RAM the loader came in. Every literal is reached PC-relative
 * and every call is a bsr, so the first part runs at either address.
 *
 * The loader is written in assembly to fit its 256 bytes, and so it does
 * less than the write program where the host never needs more:
 * - it takes serial channel 1 as the boot firmware leaves it (8N1 at the
 *   rate matched to the host's 19200, transmitter and receiver on: the
 *   firmware has just answered through it) and changes only the divisor;
 * - it works the divisor out from the rate, Pphi / (32 x rate) - 1 rounded,
 *   where the write program looks it up; the assembler checks that the
 *   two agree on every write rate;
 * - after a baud frame it refuses it answers 'B' and waits for the next one,
 *   with no limit on the tries;
 * - it clears no receive error: a byte with an overrun, framing or parity
 *   error stops reception, and the host's wait for the answer tells.
 * It uses no stack (the routines are leaves called with bsr; nothing is
 * pushed) and keeps SMR1, the base of serial channel 1's registers, in r8
 * and TDR1 in r7. The C preprocessor runs first, for the shared headers. */
#include "registers.h"

/* Serial channel 1's registers from SMR1, for mov.b @(disp,r8). */
#define SCI_BRR (BRR1 - SMR1)
#define SCI_TDR (TDR1 - SMR1)
#define SCI_SSR (SSR1 - SMR1)
#define SCI_RDR (RDR1 - SMR1)

/* An address that a mov.w literal gives once sign-extended. */
.macro address_word address
        .if ((\address) & 0xFFFF8000) - 0xFFFF8000
        .error "the address is not one mov.w can load"
        .endif
        .word (\address) & 0xFFFF
.endm

/* floor(Pphi / (16 x rate)) is what the baud stage counts; the divisor is
 * one less than it, halved. */
#define CLOCK_OVER_16 (PERIPHERAL_CLOCK_HZ / 16)
#define DIVISOR_MISMATCH(rate, divisor) | ((CLOCK_OVER_16 / (rate) - 1) / 2 - (divisor))
        .if (0 WRITE_BIT_RATES(DIVISOR_MISMATCH))
        .error "the divisor worked out differs from the table for a write rate"
        .endif

        .section .text.entry, "ax"
        .global loaderStart
        .type   loaderStart, @function
loaderStart:
        mov     #-16, r0                /* interrupt mask 15: there is no vector table */
        extu.b  r0, r0
        ldc     r0, sr
        /* The watchdog stopped, as the write program stops it; clearing TME
         * clears the counter, so the clock select written with it cannot
         * miscount. */
        mov.w   wtcsr, r1
        mov.w   wtcsr_stop, r0
        mov.w   r0, @r1
        mov.w   smr1, r8
        mov.w   load_address, r1
        mov.w   run_address, r2
        mov     #((loaderEnd - loaderStart) / 4), r3
copy:                                   /* the image is a whole number of 32-bit words */
        mov.l   @r1+, r0
        mov.l   r0, @r2
        dt      r3
        bf/s    copy
        add     #4, r2
        mov.w   moved_address, r0
        jmp     @r0
        mov     r8, r7
moved:                                  /* from here on at the run address */
        add     #SCI_TDR, r7
        mov     #REPLY_GREETING, r1

/* The baud stage: r1 to the host, then a baud frame: the command (r10), the
 * rate (r2), the checksum against the sum (r11). */
baudReply:
        bsr     sendByte
        mov     #4, r12
        bsr     receiveByte
        mov     #0, r9
        mov     r0, r10
        mov     r0, r11
1:      bsr     receiveByte
        shll8   r2
        or      r0, r2
        dt      r12
        bf/s    1b
        add     r0, r11
        bsr     receiveByte
        extu.b  r11, r11
        cmp/eq  r0, r11
        mov     r10, r0
        bf/s    baudReply
        mov     #REPLY_BAD_BAUD_FRAME, r1
        cmp/eq  #COMMAND_BAUD, r0
        bf      baudReply
        bsr     sendByte
        mov     #REPLY_ACCEPTED, r1
1:      mov.b   @(SCI_SSR, r8), r0      /* the reply leaves at the old rate */
        tst     #SSR_TEND, r0
        bt      1b
        /* The divisor: floor(Pphi / (16 x rate)), counted by subtraction, less
         * one, halved. (A rate of 0, which no host sends, never ends the
         * count: the loader stops there.) */
        mov.l   clock_over_16, r6
        mov     #-1, r0
1:      add     #1, r0
        cmp/hs  r2, r6
        bt/s    1b
        sub     r2, r6
        add     #-1, r0
        shlr    r0
        mov.b   r0, @(SCI_BRR, r8)
        bsr     receiveByte             /* the host's confirmation at the new rate */
        mov     #UPLOAD_SIZE_BYTES, r12

/* The upload frame: the size (r9), the image to the load address (r11) with
 * its CRC-32 (r3) worked out on the way, then the CRC sent (r2). */
1:      bsr     receiveByte
        shll8   r9
        dt      r12
        bf/s    1b
        or      r0, r9
        mov     r9, r0
        add     #-1, r0
        mov.w   max_size, r1
        cmp/hs  r1, r0                  /* a size of 0 or above the most is refused at once */
        bt/s    answerAndStop
        mov     #REPLY_ERROR, r1
        mov.w   load_address, r11
        mov     #-1, r3                 /* the common CRC-32, reflected, a bit at a time */
        mov.l   crc_polynomial, r4
2:      bsr     receiveByte
        mov     #8, r5
        mov.b   r0, @r11
        add     #1, r11
        xor     r0, r3
3:      shlr    r3
        bf      4f
        xor     r4, r3
4:      dt      r5
        bf      3b
        dt      r9
        bf      2b
        mov     #UPLOAD_CRC_BYTES, r12
1:      bsr     receiveByte
        shll8   r2
        dt      r12
        bf/s    1b
        or      r0, r2
        not     r3, r3
        cmp/eq  r2, r3
        bf/s    answerAndStop
        mov     #REPLY_ERROR, r1
        mov.w   loaded_entry, r0        /* sendByte returns into the write program, */
        lds     r0, pr                  /* which greets at the write rate */
        bra     sendByte
        mov     #REPLY_ACCEPTED, r1
answerAndStop:
        bsr     sendByte
        nop
idle:                                   /* nothing more is served */
        bra     idle
        nop

/* A flag goes to 0 by writing 0 after it was read as 1; the other bits are
 * written back as they were read, which leaves them as they are. */

/* The next byte received, zero-extended, in r0. RDR1 holds it until the
 * next one is in. */
receiveByte:
        mov.b   @(SCI_SSR, r8), r0
        tst     #SSR_RDRF, r0
        bt      receiveByte
        and     #(~SSR_RDRF & 0xFF), r0
        mov.b   r0, @(SCI_SSR, r8)
        mov.b   @(SCI_RDR, r8), r0
        rts
        extu.b  r0, r0

/* Sends r1; uses r0. */
sendByte:
        mov.b   @(SCI_SSR, r8), r0
        tst     #SSR_TDRE, r0
        bt      sendByte
        mov.b   r1, @r7
        and     #(~SSR_TDRE & 0xFF), r0
        rts
        mov.b   r0, @(SCI_SSR, r8)

wtcsr:          address_word WTCSR_WRITE
wtcsr_stop:     .word   0xA500          /* the upper byte selects WTCSR; TME 0 */
smr1:           address_word SMR1
max_size:       .word   WRITE_PROGRAM_MAX_SIZE
load_address:   address_word LOADER_LOAD_ADDRESS
loaded_entry:   address_word WRITE_PROGRAM_LOADED_ENTRY
run_address:    address_word LOADER_RUN_ADDRESS
moved_address:  .word   (LOADER_RUN_ADDRESS + (moved - loaderStart)) & 0xFFFF
        .align  2
crc_polynomial: .long   0xEDB88320
clock_over_16:  .long   CLOCK_OVER_16
        .global loaderEnd
loaderEnd:
        .size   loaderStart, . - loaderStart
        .section .note.GNU-stack, "", @progbits
