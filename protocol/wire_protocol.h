/* The protocol between the host tool and the write program, both ends of it:
 * the write program's C, the host's writer and the tests include this header.
 * The chip's boot firmware (bit-rate matching, upload, erase) is not part of
 * it; the simulated chip keeps the firmware's bytes in its own files, taken
 * from the chip's documents, so that the two sides check each other. */
#ifndef WIRE_PROTOCOL_H
#define WIRE_PROTOCOL_H

#include "board.h"
#include "program_layout.h"

/* Host to write program. A frame is its command letter, a body, and the sum
 * modulo 256 of all its earlier bytes, the letter included. Numbers are
 * 32-bit big-endian. */
#define COMMAND_BAUD 0x42u        /* 'B', bit rate, checksum: VALUE_FRAME_SIZE */
#define COMMAND_ADDRESS 0x41u     /* 'A', write address, checksum: VALUE_FRAME_SIZE */
#define COMMAND_DATA 0x44u        /* 'D', one block, checksum: DATA_FRAME_SIZE */
#define COMMAND_QUIT 0x51u        /* 'Q' alone: no reply, the program serves nothing more */
#define COMMAND_FLASH_CHECK 0x43u /* 'C', checksum: FLASH_CHECK_FRAME_SIZE; see below */

/* A data frame carries one FLASH_BLOCK_SIZE block; the write address then
 * grows by it. */
#define VALUE_FRAME_SIZE 6
#define DATA_FRAME_SIZE (FLASH_BLOCK_SIZE + 2)
#define FLASH_CHECK_FRAME_SIZE 2 /* 'C' and its checksum, 0x43 */

/* Write program to host: one byte per frame, none for a data frame with a
 * wrong checksum. */
#define REPLY_GREETING 0x53u          /* 'S', once at START_BAUD_RATE; after an upload, at the write rate */
#define REPLY_ACCEPTED 0x30u          /* '0'; the host's confirmation at the new rate too */
#define REPLY_BAD_BAUD_FRAME 0x42u    /* 'B': a whole new baud frame follows */
#define REPLY_BAUD_GIVEN_UP 0x46u     /* 'F' after the last 'B' */
#define REPLY_ERROR 0x45u             /* 'E': rate not supported, block not programmed, unknown command */
#define REPLY_BAD_ADDRESS_FRAME 0x41u /* 'A': the whole address frame again */

#define MAX_BAUD_FRAME_TRIES 33

/* The flash check. A good 'C' frame is answered with '0' and then the CRC-32
 * of the whole flash, FLASH_CHECK_SIZE bytes from address 0 up, 4 bytes
 * big-endian: FLASH_CHECK_REPLY_SIZE bytes in all. The CRC is the common one
 * (reflected polynomial 0xEDB88320, start 0xFFFFFFFF, final complement), as
 * zlib's crc32() gives it. A 'C' frame with a wrong checksum draws 'E'.
 * The chip takes at most FLASH_CHECK_TIME_MS to work it out; the host waits
 * that long plus DATA_REPLY_TIMEOUT_MS for the reply's first byte. */
#define FLASH_CHECK_SIZE FLASH_SIZE
#define FLASH_CHECK_REPLY_SIZE 5
#define FLASH_CHECK_TIME_MS 300

/* The write program takes SCI1's bytes into a ring of this many bytes while
 * it programs, and its command loop reads them from there. The host keeps
 * at most this many bytes of unanswered frames on the line, so the ring can
 * never overflow. 1024 bytes are 30 data frames: at 460800 baud they cover
 * a reply that a USB adapter's latency timer holds back 16 ms. A power of
 * two, for the program's index mask. */
#define RECEIVE_RING_SIZE 1024

/* The greeting and the baud frame run at the boot handshake's rate; a baud
 * frame may ask for any rate of WRITE_BIT_RATES (board.h). */
#define START_BAUD_RATE 19200u

/* The two-stage start. Above ONE_STAGE_HIGHEST_RATE the boot firmware takes
 * the loader (program_layout.h) in place of the write program. The loader
 * greets and takes the baud frame as the write program does, with the same
 * bytes up to the host's confirmation at the new rate. Then, at the write
 * rate, it takes the write program as one frame with no echo:
 *   UPLOAD_SIZE_BYTES  the image's size, most significant byte first
 *   the image's bytes
 *   UPLOAD_CRC_BYTES   their CRC-32 (the flash check's), most significant first
 * and answers REPLY_ACCEPTED, then jumps to WRITE_PROGRAM_LOADED_ENTRY, where
 * the write program greets once with REPLY_GREETING at the write rate and goes
 * to its command loop. A CRC that does not match, or a size of 0 or above
 * WRITE_PROGRAM_MAX_SIZE (answered at once), draws REPLY_ERROR, and the
 * loader serves nothing more. The loader needs at most UPLOAD_CHECK_TIME_MS
 * from the last byte to its answer. */
#define ONE_STAGE_HIGHEST_RATE 19200u
#define UPLOAD_SIZE_BYTES 2
#define UPLOAD_CRC_BYTES 4
#define UPLOAD_CHECK_TIME_MS 10

/* The host's waits for a reply, in milliseconds per byte: a data frame's reply
 * comes once the block is programmed and verified. */
#define REPLY_TIMEOUT_MS 64
#define DATA_REPLY_TIMEOUT_MS 1000

#endif
