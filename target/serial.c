/* Polled driver for serial channel 1: no interrupts, no time-outs. */
#include "registers.h"
#include "write_program.h"

struct BitRate {
    uint32_t rate;
    uint8_t divisor; /* BRR1 with clock select 0, for a 28.6 MHz peripheral clock */
};

static const struct BitRate bitRates[] = {
    {9600u, 92u}, {19200u, 46u}, {38400u, 22u}, {57600u, 15u}, {115200u, 7u},
};

#define BIT_RATE_COUNT ((int32_t)(sizeof bitRates / sizeof bitRates[0]))

/* A status flag goes to 0 only by writing 0 into it after it was read as 1;
 * the other bits are written back as read. */
static inline void clearStatusFlags(uint8_t flags) {
    uint8_t status = readByte(SSR1);
    writeByte(SSR1, (uint8_t)(status & (uint8_t)~flags));
}

/* One bit time at 9600 baud, the slowest rate of the table: the channel wants
 * a bit time between the divisor and turning the transmitter and receiver on. */
#define WAIT_BIT_TIME PASSES_FOR_MICROSECONDS(105)
/* One bit time at 115200 baud for the channel to settle on a new divisor. */
#define WAIT_SETTLE PASSES_FOR_MICROSECONDS(9)

ROUTINE void initSerial(uint32_t rate) {
    /* The boot firmware's last 0xAA may still be shifting out; turning the
     * transmitter off would cut it. */
    waitTransmitEnd();
    writeByte(SCR1, 0x00u);
    writeByte(SMR1, 0x00u); /* asynchronous, 8 data bits, no parity, 1 stop bit, Pphi */
    (void)setBitRate(rate);
    writeWord(PACRL2, (uint16_t)(readWord(PACRL2) | PACRL2_SCI1_PINS));
    BUSY_WAIT(WAIT_BIT_TIME);
    writeByte(SCR1, 0x30u); /* transmitter and receiver on, no interrupts */
    clearStatusFlags(SSR_RDRF);
}

ROUTINE int32_t setBitRate(uint32_t rate) {
    int32_t i;

    for (i = 0; i < BIT_RATE_COUNT; i++) {
        if (bitRates[i].rate == rate) {
            writeByte(BRR1, bitRates[i].divisor);
            BUSY_WAIT(WAIT_SETTLE);
            return 0;
        }
    }
    return -1;
}

ROUTINE void sendByte(uint8_t byte) {
    while ((readByte(SSR1) & SSR_TDRE) == 0) {
    }
    writeByte(TDR1, byte);
    clearStatusFlags(SSR_TDRE);
}

ROUTINE void waitTransmitEnd(void) {
    while ((readByte(SSR1) & SSR_TEND) == 0) {
    }
}

/* An overrun, framing or parity error stops the receiver until its flag is
 * cleared. The damaged byte is dropped and reception goes on, so that a glitch
 * on the line cannot leave the program waiting forever; the host notices the
 * lost byte by its own time-outs. */
ROUTINE uint8_t receiveByte(void) {
    for (;;) {
        uint8_t status = readByte(SSR1);
        if ((status & SSR_RECEIVE_ERRORS) != 0) {
            clearStatusFlags(SSR_RECEIVE_ERRORS | SSR_RDRF);
        } else if ((status & SSR_RDRF) != 0) {
            uint8_t byte = readByte(RDR1);
            clearStatusFlags(SSR_RDRF);
            return byte;
        }
    }
}

ROUTINE void receiveBytes(uint8_t *buffer, int32_t count) {
    int32_t i;
    for (i = 0; i < count; i++) {
        buffer[i] = receiveByte();
    }
}
