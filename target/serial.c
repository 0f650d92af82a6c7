/* Polled driver for serial channel 1, with its bit-rate table: no
 * interrupts, no time-outs. pollLine takes received bytes into the ring, and
 * every routine here that waits for the channel keeps calling it, so that the
 * line is read at least once per byte time at the fastest rate wherever the
 * program is. */
#include "registers.h"
#include "write_program.h"

struct BitRate {
    uint32_t rate;
    uint8_t divisor; /* BRR1 with clock select 0, for the board's peripheral clock */
};

#define BIT_RATE_ENTRY(rate, divisor) {rate, divisor},
static const struct BitRate bitRates[] = {WRITE_BIT_RATES(BIT_RATE_ENTRY)};

#define BIT_RATE_COUNT ((int32_t)(sizeof bitRates / sizeof bitRates[0]))

/* A status flag goes to 0 only by writing 0 into it after it was read as 1;
 * the other bits are written back as read. */
static inline void clearStatusFlags(uint8_t status, uint8_t flags) {
    writeByte(SSR1, (uint8_t)(status & (uint8_t)~flags));
}

/* One bit time at 9600 baud, the slowest rate of the table: the channel wants
 * a bit time between the divisor and turning the transmitter and receiver on. */
#define WAIT_BIT_TIME COUNTS_FOR_MICROSECONDS(105)
/* One bit time at 115200 baud for the channel to settle on a new divisor. */
#define WAIT_SETTLE COUNTS_FOR_MICROSECONDS(9)

ROUTINE void initSerial(uint32_t rate) {
    /* The boot firmware's last 0xAA may still be shifting out; turning the
     * transmitter off would cut it. */
    waitTransmitEnd();
    writeByte(SCR1, 0x00u);
    writeByte(SMR1, 0x00u); /* asynchronous, 8 data bits, no parity, 1 stop bit, Pphi */
    (void)setBitRate(rate);
    writeWord(PACRL2, (uint16_t)(readWord(PACRL2) | PACRL2_SCI1_PINS));
    timedWait(WAIT_BIT_TIME);
    writeByte(SCR1, 0x30u); /* transmitter and receiver on, no interrupts */
    clearStatusFlags(readByte(SSR1), SSR_RDRF);
    /* Whatever the polls took before the receiver was ours is the firmware's. */
    RECEIVE_RING->stored = 0;
    RECEIVE_RING->taken = 0;
}

ROUTINE int32_t setBitRate(uint32_t rate) {
    int32_t i;

    for (i = 0; i < BIT_RATE_COUNT; i++) {
        if (bitRates[i].rate == rate) {
            writeByte(BRR1, bitRates[i].divisor);
            timedWait(WAIT_SETTLE);
            return 0;
        }
    }
    return -1;
}

/* One look at the channel: a received byte goes into the ring. An overrun,
 * framing or parity error stops the receiver until its flag is cleared; the
 * damaged byte is dropped and reception goes on, so that a glitch on the line
 * cannot leave the program waiting forever; the host notices the lost byte
 * by its own checks. A byte that finds the ring full is dropped too, which a
 * host keeping to its window never causes. Returns SSR1 as read. */
ROUTINE uint8_t pollLine(void) {
    uint8_t status = readByte(SSR1);
    if ((status & SSR_RECEIVE_ERRORS) != 0) {
        clearStatusFlags(status, SSR_RECEIVE_ERRORS | SSR_RDRF);
    } else if ((status & SSR_RDRF) != 0) {
        uint8_t byte = readByte(RDR1);
        uint32_t stored = RECEIVE_RING->stored;
        clearStatusFlags(status, SSR_RDRF);
        if (stored - RECEIVE_RING->taken < RECEIVE_RING_SIZE) {
            RECEIVE_RING->bytes[stored & RECEIVE_RING_MASK] = byte;
            RECEIVE_RING->stored = stored + 1;
        }
    }
    return status;
}

/* sendByte and waitTransmitEnd read the flag they wait for with their own
 * instruction and take received bytes between the reads. A loop on
 * pollLine's read would end on a value that the next routine's first poll
 * may read again from the same instruction, with no other access between,
 * which a simulator may take for a program going round one wait loop. */
ROUTINE void sendByte(uint8_t byte) {
    /* Once even when the transmitter is free: replies follow work that did not
     * look at the line, and a reply's bytes follow each other. */
    pollLine();
    while ((readByte(SSR1) & SSR_TDRE) == 0) {
        pollLine();
    }
    writeByte(TDR1, byte);
    /* TDRE was read as 1 above and cannot have dropped since. */
    clearStatusFlags(readByte(SSR1), SSR_TDRE);
}

ROUTINE void waitTransmitEnd(void) {
    while ((readByte(SSR1) & SSR_TEND) == 0) {
        pollLine();
    }
}

/* Bytes come out in the order they were received. The line is looked at on
 * every call, even when the ring already holds the byte; while the ring is
 * empty only SSR1 is read, until a byte has come in. */
ROUTINE uint8_t receiveByte(void) {
    pollLine();
    for (;;) {
        uint32_t taken = RECEIVE_RING->taken;
        if (RECEIVE_RING->stored != taken) {
            RECEIVE_RING->taken = taken + 1;
            return RECEIVE_RING->bytes[taken & RECEIVE_RING_MASK];
        }
        while ((pollLine() & SSR_RDRF) == 0) {
        }
    }
}

ROUTINE void receiveBytes(uint8_t *buffer, int32_t count) {
    int32_t i;
    for (i = 0; i < count; i++) {
        buffer[i] = receiveByte();
    }
}
