#pragma once
// Host side of the boot-mode write: upload of the write program, then the data stream.

#include <cstdint>
#include <functional>

#include "block_order.h"
#include "program_layout.h"
#include "wire_protocol.h"

class SRecordFile;

// The chip's flash as the write program programs it: data may go to these
// bytes only, in blocks of FLASH_BLOCK_SIZE that start at a multiple of it.
// The check pass holds a file to it (SRecordFile::setDataWindow) before
// write(), and the stream follows the same blocks.
constexpr DataWindow kFlashWindow = {FLASH_BASE_ADDRESS, FLASH_BASE_ADDRESS + FLASH_SIZE - 1,
                                     FLASH_BLOCK_SIZE};

namespace quorb {
class ConnectionInterface;
}

class FlashWriter {
public:
    // connect() makes a serial port channel.
    FlashWriter();
    // connect() takes its channel from makeChannel (tests use a scripted one).
    explicit FlashWriter(std::function<quorb::ConnectionInterface *()> makeChannel);
    ~FlashWriter();
    FlashWriter(const FlashWriter &) = delete;
    FlashWriter &operator=(const FlashWriter &) = delete;

    // Opens the port at 19200 baud and keeps baudrate for the data stream;
    // baudrateText, when given, is how the user wrote the rate, for messages.
    bool connect(const char *port, uint32_t baudrate, const char *baudrateText = nullptr);
    // Uploads the write program and streams the file, whose latest read must
    // have accepted it (the check pass); that read's copy is what goes out.
    // True only once the chip has answered every frame and the CRC it reads
    // from its whole flash matches what was sent.
    bool write(SRecordFile &file);
    const char *lastError() const;

private:
    struct FlashWriterState *state_;
};
