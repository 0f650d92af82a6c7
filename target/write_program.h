/* The routines of the write program, which runs in the chip's on-chip RAM
 * from 0xFFFFF000. Results are 0 for success and -1 for failure. */
#ifndef WRITE_PROGRAM_H
#define WRITE_PROGRAM_H

#include <stdint.h>

#include "wire_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_PROGRAM_ATTEMPTS 1000

void startUp(void);
void targetMain(void);

void runProtocol(void);
int32_t acceptBaudrate(void);
void commandLoop(void);
uint32_t receiveAddressFrame(void);
int32_t verifySum(const uint8_t *bytes, int32_t count, uint8_t expected);
uint32_t packBigEndian32(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

void initSerial(uint32_t rate);
int32_t setBitRate(uint32_t rate);
void sendByte(uint8_t byte);
void waitTransmitEnd(void);
uint8_t receiveByte(void);
void receiveBytes(uint8_t *buffer, int32_t count);

int32_t writeFlashBlock(uint32_t address, const uint8_t *source);

#ifdef __cplusplus
}
#endif

#endif
