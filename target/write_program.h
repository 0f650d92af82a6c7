/* The routines of the write program, which runs in the chip's on-chip RAM
 * from its load address (protocol/program_layout.h). Results are 0 for
 * success and -1 for failure. */
#ifndef WRITE_PROGRAM_H
#define WRITE_PROGRAM_H

#include <stdint.h>

#include "wire_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_PROGRAM_ATTEMPTS 1000

/* The bytes SCI1 has received and the command loop has not yet taken.
 * `stored` and `taken` count bytes from the last reset; their difference is
 * the ring's fill. It is the program's one object outside the routines' stack
 * frames, at a fixed place above the stack top in RAM that only the boot
 * firmware used, so that every routine that reads the line or waits reaches
 * it without a pointer passed down. initSerial sets it up; nothing else may
 * be assumed of that RAM. */
#define RECEIVE_RING_MASK (RECEIVE_RING_SIZE - 1u)
struct ReceiveRing {
    uint32_t stored;
    uint32_t taken;
    uint8_t bytes[RECEIVE_RING_SIZE];
};

#ifdef WRITE_PROGRAM_HOST_FAKE
extern struct ReceiveRing fakeChipReceiveRing;
#define RECEIVE_RING (&fakeChipReceiveRing)
#else
#define RECEIVE_RING ((struct ReceiveRing *)RECEIVE_RING_ADDRESS)
#endif

void startUp(void);
void startAfterLoader(void);
void targetMain(int32_t fromLoader);

void runProtocol(void);
int32_t acceptBaudrate(void);
void commandLoop(void);
uint32_t receiveAddressFrame(void);
void answerFlashCheck(void);
int32_t verifySum(const uint8_t *bytes, int32_t count, uint8_t expected);
uint32_t packBigEndian32(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

void initSerial(uint32_t rate);
int32_t setBitRate(uint32_t rate);
uint8_t pollLine(void);
void sendByte(uint8_t byte);
void waitTransmitEnd(void);
uint8_t receiveByte(void);
void receiveBytes(uint8_t *buffer, int32_t count);
void timedWait(uint16_t counts);

int32_t writeFlashBlock(uint32_t address, const uint8_t *source);
uint32_t flashCrc(void);
/* The common CRC-32's remainder of each four bits, for the flash check. */
#define CRC_NIBBLES 16
extern const uint32_t crcNibbles[CRC_NIBBLES];
uint32_t crcBlock(uint32_t crc, uint32_t address, int32_t count, const uint32_t *lowBits);

#ifdef __cplusplus
}
#endif

#endif
