/* The conversation with the host: greeting, baud stage and command loop. */
#include "registers.h"
#include "write_program.h"

/* The bytes are summed as signed into a whole register and the sum cut to 8
 * bits once: gcc then makes the loop 4 instructions, 5 cycles a byte, and a
 * data frame's sum, which runs with no look at the line, stays well inside a
 * byte time at the fastest rate. */
ROUTINE int32_t verifySum(const uint8_t *bytes, int32_t count, uint8_t expected) {
    const int8_t *signedBytes = (const int8_t *)bytes;
    uint32_t sum = 0;
    int32_t i = 0;
    if (count > 0) {
        do {
            sum += (uint32_t)signedBytes[i];
            i++;
        } while (i != count);
    }
    return (uint8_t)sum == expected ? 0 : -1;
}

/* Built from shifts by 8, which the SH-2 has as single instructions. */
ROUTINE uint32_t packBigEndian32(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    uint32_t value = b0;
    value = (value << 8) | b1;
    value = (value << 8) | b2;
    value = (value << 8) | b3;
    return value;
}

ROUTINE void runProtocol(void) {
    sendByte(REPLY_GREETING);
    if (acceptBaudrate() == 0) {
        commandLoop();
    }
}

ROUTINE int32_t acceptBaudrate(void) {
    uint8_t frame[VALUE_FRAME_SIZE];
    int32_t rejected = 0;

    do {
        receiveBytes(frame, VALUE_FRAME_SIZE);
        if (frame[0] == COMMAND_BAUD && verifySum(frame, 5, frame[5]) == 0) {
            sendByte(REPLY_ACCEPTED);
            waitTransmitEnd(); /* the reply leaves at the old rate */
            if (setBitRate(packBigEndian32(frame[1], frame[2], frame[3], frame[4])) != 0) {
                sendByte(REPLY_ERROR); /* BRR1 is unchanged: still the old rate */
                return -1;
            }
            (void)receiveByte(); /* the host's confirmation at the new rate, any value */
            return 0;
        }
        sendByte(REPLY_BAD_BAUD_FRAME);
        rejected = rejected + 1;
    } while (rejected < MAX_BAUD_FRAME_TRIES);

    sendByte(REPLY_BAUD_GIVEN_UP);
    return -1;
}

ROUTINE uint32_t receiveAddressFrame(void) {
    uint8_t frame[VALUE_FRAME_SIZE];

    frame[0] = COMMAND_ADDRESS;
    for (;;) {
        receiveBytes(&frame[1], VALUE_FRAME_SIZE - 1);
        if (verifySum(frame, 5, frame[5]) == 0) {
            uint32_t address = packBigEndian32(frame[1], frame[2], frame[3], frame[4]);
            sendByte(REPLY_ACCEPTED);
            return address;
        }
        sendByte(REPLY_BAD_ADDRESS_FRAME);
        (void)receiveByte(); /* the command byte of the repeated frame */
    }
}

/* Called after the command byte 'C': its checksum, then '0' and the CRC of
 * the whole flash, most significant byte first. */
ROUTINE void answerFlashCheck(void) {
    uint32_t crc;

    if (receiveByte() != COMMAND_FLASH_CHECK) { /* the sum of the one byte before it */
        sendByte(REPLY_ERROR);
        return;
    }
    crc = flashCrc();
    sendByte(REPLY_ACCEPTED);
    sendByte((uint8_t)(crc >> 24));
    sendByte((uint8_t)(crc >> 16));
    sendByte((uint8_t)(crc >> 8));
    sendByte((uint8_t)crc);
}

ROUTINE void commandLoop(void) {
    /* Command byte, 32 data bytes, checksum: the checksum covers the command. */
    uint8_t frame[DATA_FRAME_SIZE];
    uint32_t writeAddress = 0;

    for (;;) {
        frame[0] = receiveByte();
        if (frame[0] == COMMAND_ADDRESS) {
            writeAddress = receiveAddressFrame();
        } else if (frame[0] == COMMAND_DATA) {
            receiveBytes(&frame[1], DATA_FRAME_SIZE - 1);
            if (verifySum(frame, FLASH_BLOCK_SIZE + 1, frame[FLASH_BLOCK_SIZE + 1]) != 0) {
                continue; /* damaged frame: no reply, nothing programmed */
            }
            pollLine(); /* the sum took a while; the block's work has its own polls */
            if (writeFlashBlock(writeAddress, &frame[1]) == 0) {
                writeAddress += FLASH_BLOCK_SIZE;
                sendByte(REPLY_ACCEPTED);
            } else {
                /* With frames in flight the host's next blocks are already on
                 * their way; programmed over the failed block they would pulse
                 * its cells again and again. Outside the flash they draw 'E'
                 * untouched, until an address frame names a block again. */
                writeAddress = FLASH_SIZE;
                sendByte(REPLY_ERROR);
            }
        } else if (frame[0] == COMMAND_FLASH_CHECK) {
            answerFlashCheck();
        } else if (frame[0] == COMMAND_QUIT) {
            return;
        } else {
            sendByte(REPLY_ERROR);
        }
    }
}
