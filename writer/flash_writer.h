#pragma once
// Host side of the boot-mode write: upload of the write program, then the data stream.

#include <cstdint>
#include <functional>

#include "flash_window.h"
#include "wire_protocol.h"

class SRecordFile;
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
