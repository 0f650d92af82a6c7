/* The program's one way to wait: counts of the compare match timer at Pphi/8,
 * taking received bytes meanwhile. */
#include "registers.h"
#include "write_program.h"

/* The wait ends on channel 0's flag, at `counts`. Channel 1, started by the
 * same write, raises its flag this many counts earlier: up to there every
 * turn of the loop also looks at the line (once at least); from there on the loop reads
 * channel 0's flag alone, so that the flag is seen a few cycles after it rises
 * and not up to a poll's turn later (the program pulse is timed by it). The
 * spin is longer than the longest turn of the polling loop, so that
 * channel 1's flag is always seen before channel 0's comes, and short enough
 * to leave the line unread for well under a byte time at the fastest rate. */
#define SPIN_COUNTS 12u

/* Both channels stand while their counters and compare values are written, and
 * are stopped again at the end, so that the timer raises no flag while nobody
 * waits. A flag left from the last wait is read as 1 and then cleared. */
ROUTINE void timedWait(uint16_t counts) {
    writeWord(CMSTR, 0x0000u);
    (void)readWord(CMCSR0);
    writeWord(CMCSR0, 0x0000u);
    (void)readWord(CMCSR1);
    writeWord(CMCSR1, 0x0000u);
    writeWord(CMCNT0, 0x0000u);
    writeWord(CMCNT1, 0x0000u);
    writeWord(CMCOR0, counts);
    writeWord(CMCOR1, counts > SPIN_COUNTS ? (uint16_t)(counts - SPIN_COUNTS) : 1u);
    writeWord(CMSTR, CMSTR_STR0 | CMSTR_STR1);
    do {
        pollLine(); /* at least once: the short waits of the verify loop are all spin */
    } while ((readWord(CMCSR1) & CMCSR_CMF) == 0);
    while ((readWord(CMCSR0) & CMCSR_CMF) == 0) {
    }
    writeWord(CMSTR, 0x0000u);
}
