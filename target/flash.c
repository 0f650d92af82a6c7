/* Programming one 32-byte flash block with the program/program-verify
 * procedure. The boot firmware has erased the flash before this program
 * started; programming can only turn bits from 1 to 0. */
#include "registers.h"
#include "write_program.h"

/* Control register values: SWE, PSU, P and PV. */
#define FLASH_SWE 0x40u
#define FLASH_PROGRAM_SETUP 0x50u
#define FLASH_PROGRAM_PULSE 0x51u
#define FLASH_PROGRAM_VERIFY 0x44u

/* Upper key bytes select the register behind the shared write address. */
#define RSTCSR_POWER_ON_RESET 0x5A5Fu /* an overflow gives a power-on reset */
#define WTCSR_START 0xA579u           /* watchdog mode, counting, Pphi/64 */
#define WTCSR_STOP 0xA55Fu

/* Waits in counts of the compare match timer: each at least its time at the
 * fastest clock. */
#define WAIT_AFTER_SWE COUNTS_FOR_MICROSECONDS(10)
#define WAIT_AFTER_PSU COUNTS_FOR_MICROSECONDS(50)
#define WAIT_AFTER_P_CLEARED COUNTS_FOR_MICROSECONDS(10)
#define WAIT_AFTER_PSU_CLEARED COUNTS_FOR_MICROSECONDS(10)
#define WAIT_AFTER_PV COUNTS_FOR_MICROSECONDS(4)
#define WAIT_AFTER_DUMMY_WRITE COUNTS_FOR_MICROSECONDS(2)
#define WAIT_AFTER_PV_CLEARED COUNTS_FOR_MICROSECONDS(4)

/* The program pulse has a fixed width: 200 us, and longer over-programs the
 * cells. Its count is set by cycles, not rounded up like the others: from the
 * write that sets P to the one that clears it the timer's counts make
 * 8 x (n - 1) + 1 to 8 x (n + 1) cycles; the call, the timer's set-up, one
 * turn of the wait's last loop (which reads the flag alone) and the way back
 * add a fixed part that grows with the chip's access cycles. The count puts
 * the whole between 200 us at the fastest clock and 205 us at the slowest
 * with room at both ends (the count is worked out from the disassembly; redo
 * it when timedWait, this routine or the compiler flags change). */
#define WAIT_PULSE 715

/* Received bytes are taken at least once per this many latched bytes. */
#define LATCHES_PER_POLL 8

ROUTINE int32_t writeFlashBlock(uint32_t address, const uint8_t *source) {
    uint8_t reprogramBuffer[FLASH_BLOCK_SIZE];
    /* The first attempt latches the data itself, later ones what is left to
     * program; no copy, which would leave the line unread for a while. */
    const uint8_t *latched = source;
    int32_t attemptCount;
    int32_t result;
    int32_t i;
    /* The choice is made on the first address alone, as a signed value. */
    uint32_t control = (int32_t)address > 0x1FFFF ? FLMCR2 : FLMCR1;

    /* A block that would reach outside the flash is not programmed: the
     * bytes would go to whatever lies there. Unsigned, so an address with the
     * top bit set is outside too. */
    if (address > FLASH_SIZE - FLASH_BLOCK_SIZE) {
        return -1;
    }

    writeByte(FLMCR1, (uint8_t)(readByte(FLMCR1) | FLASH_SWE));
    timedWait(WAIT_AFTER_SWE);

    for (attemptCount = 1;; attemptCount++) {
        int failed = 0;

        /* Latch the data; bits written 1 are left as they are. */
        for (i = 0; i < FLASH_BLOCK_SIZE; i++) {
            writeByte(address + (uint32_t)i, latched[i]);
            if ((i & (LATCHES_PER_POLL - 1)) == LATCHES_PER_POLL - 1) {
                pollLine();
            }
        }

        /* The watchdog resets the chip should the program stall inside the pulse. */
        writeWord(RSTCSR_WRITE, RSTCSR_POWER_ON_RESET);
        writeWord(WTCSR_WRITE, WTCSR_START);
        writeByte(control, FLASH_PROGRAM_SETUP);
        timedWait(WAIT_AFTER_PSU);
        writeByte(control, FLASH_PROGRAM_PULSE);
        timedWait(WAIT_PULSE);
        writeByte(control, FLASH_PROGRAM_SETUP);
        timedWait(WAIT_AFTER_P_CLEARED);
        writeByte(control, FLASH_SWE);
        timedWait(WAIT_AFTER_PSU_CLEARED);
        writeWord(WTCSR_WRITE, WTCSR_STOP);

        writeByte(control, FLASH_PROGRAM_VERIFY);
        timedWait(WAIT_AFTER_PV);
        for (i = 0; i < FLASH_BLOCK_SIZE; i++) {
            uint32_t byteAddress = address + (uint32_t)i;
            uint8_t wanted = source[i];
            uint8_t verified;

            writeByte(byteAddress, 0xFFu); /* the dummy write selects the byte */
            timedWait(WAIT_AFTER_DUMMY_WRITE);
            verified = readByte(byteAddress);
            if (verified != wanted) {
                failed = 1;
            }
            /* 0 where a wanted 0 still reads 1: pulse that bit again; 1 elsewhere. */
            reprogramBuffer[i] = (uint8_t)(~(verified ^ wanted) | wanted);
        }
        writeByte(control, FLASH_SWE);
        timedWait(WAIT_AFTER_PV_CLEARED);
        latched = reprogramBuffer;

        if (!failed) {
            result = 0;
            break;
        }
        if (attemptCount >= MAX_PROGRAM_ATTEMPTS) {
            result = -1;
            break;
        }
    }

    writeByte(FLMCR1, 0x00u);
    return result;
}

/* The common CRC-32 (reflected polynomial 0xEDB88320) four bits at a time:
 * entry i is the remainder of the four bits i. */
const uint32_t crcNibbles[CRC_NIBBLES] = {
    0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u, 0x4DB26158u, 0x5005713Cu,
    0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu, 0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu,
};

#ifdef WRITE_PROGRAM_HOST_FAKE
/* On the chip this is crc.s; here the same steps in C, a word at a time
 * (the first byte in address order is the word's top byte), a byte at a
 * time from `lowBits` and crcNibbles. */
uint32_t crcBlock(uint32_t crc, uint32_t address, int32_t count, const uint32_t *lowBits) {
    int32_t i;
    for (i = 0; i < count; i += 4) {
        uint32_t word = readLong(address + (uint32_t)i);
        int32_t byte;
        crc ^= (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
        for (byte = 0; byte < 4; byte++) {
            uint32_t low = crc & 15u;
            uint32_t high = (crc >> 4) & 15u;
            crc = (crc >> 8) ^ lowBits[low] ^ crcNibbles[high];
        }
    }
    return crc;
}
#endif

/* The line is looked at once per CRC_BYTES_PER_POLL bytes of flash. */
#define CRC_BYTES_PER_POLL 16u

ROUTINE uint32_t flashCrc(void) {
    /* A byte's remainder is that of its high four bits, carried on four bit
     * steps (crcNibbles), and that of its low four bits, carried on eight.
     * The second table is worked out here, on the stack, rather than carried
     * in the image, which has little room. */
    uint32_t lowBits[CRC_NIBBLES];
    uint32_t crc = 0xFFFFFFFFu;
    uint32_t address;
    int32_t i;

    for (i = 0; i < CRC_NIBBLES; i++) {
        uint32_t low = crcNibbles[i];
        lowBits[i] = (low >> 4) ^ crcNibbles[low & 15u];
    }
    for (address = 0; address < FLASH_CHECK_SIZE; address += CRC_BYTES_PER_POLL) {
        pollLine();
        crc = crcBlock(crc, address, (int32_t)CRC_BYTES_PER_POLL, lowBits);
    }
    return ~crc;
}
