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

/* Waits in passes of calibratedWait: each at least its time at 28.72 MHz. */
#define WAIT_AFTER_SWE PASSES_FOR_MICROSECONDS(10)
#define WAIT_AFTER_PSU PASSES_FOR_MICROSECONDS(50)
#define WAIT_AFTER_P_CLEARED PASSES_FOR_MICROSECONDS(10)
#define WAIT_AFTER_PSU_CLEARED PASSES_FOR_MICROSECONDS(10)
#define WAIT_AFTER_PV PASSES_FOR_MICROSECONDS(4)
#define WAIT_AFTER_DUMMY_WRITE PASSES_FOR_MICROSECONDS(2)
#define WAIT_AFTER_PV_CLEARED PASSES_FOR_MICROSECONDS(4)

/* The program pulse has a fixed width: 200 us, and longer over-programs the
 * cells. Its count is set by cycles, not rounded up like the others: with the
 * call and the two instructions between the write that sets P and the one that
 * clears it, 1439 passes make 5765 cycles, 200.7 us at 28.72 MHz and 201.8 us
 * at 28.57 MHz (DEVELOPERS.md shows the count; recount it when this routine
 * or the compiler flags change). */
#define WAIT_PULSE 1439

ROUTINE int32_t writeFlashBlock(uint32_t address, const uint8_t *source) {
    uint8_t reprogramBuffer[FLASH_BLOCK_SIZE];
    int32_t attemptCount;
    int32_t result;
    int32_t i;
    /* The choice is made on the first address alone, as a signed value. */
    uint32_t control = (int32_t)address > 0x1FFFF ? FLMCR2 : FLMCR1;

    writeByte(FLMCR1, (uint8_t)(readByte(FLMCR1) | FLASH_SWE));
    BUSY_WAIT(WAIT_AFTER_SWE);

    for (i = 0; i < FLASH_BLOCK_SIZE; i++) {
        reprogramBuffer[i] = source[i];
    }

    for (attemptCount = 1;; attemptCount++) {
        int failed = 0;

        /* Latch the data; bits written 1 are left as they are. */
        for (i = 0; i < FLASH_BLOCK_SIZE; i++) {
            writeByte(address + (uint32_t)i, reprogramBuffer[i]);
        }

        /* The watchdog resets the chip should the program stall inside the pulse. */
        writeWord(RSTCSR_WRITE, RSTCSR_POWER_ON_RESET);
        writeWord(WTCSR_WRITE, WTCSR_START);
        writeByte(control, FLASH_PROGRAM_SETUP);
        BUSY_WAIT(WAIT_AFTER_PSU);
        writeByte(control, FLASH_PROGRAM_PULSE);
        BUSY_WAIT(WAIT_PULSE);
        writeByte(control, FLASH_PROGRAM_SETUP);
        BUSY_WAIT(WAIT_AFTER_P_CLEARED);
        writeByte(control, FLASH_SWE);
        BUSY_WAIT(WAIT_AFTER_PSU_CLEARED);
        writeWord(WTCSR_WRITE, WTCSR_STOP);

        writeByte(control, FLASH_PROGRAM_VERIFY);
        BUSY_WAIT(WAIT_AFTER_PV);
        for (i = 0; i < FLASH_BLOCK_SIZE; i++) {
            uint32_t byteAddress = address + (uint32_t)i;
            uint8_t wanted = source[i];
            uint8_t verified;

            writeByte(byteAddress, 0xFFu); /* the dummy write selects the byte */
            BUSY_WAIT(WAIT_AFTER_DUMMY_WRITE);
            verified = readByte(byteAddress);
            if (verified != wanted) {
                failed = 1;
            }
            /* 0 where a wanted 0 still reads 1: pulse that bit again; 1 elsewhere. */
            reprogramBuffer[i] = (uint8_t)(~(verified ^ wanted) | wanted);
        }
        writeByte(control, FLASH_SWE);
        BUSY_WAIT(WAIT_AFTER_PV_CLEARED);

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
