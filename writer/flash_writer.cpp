// The writer object: connect, then one write of a checked S-record file.
#include "flash_writer.h"

#include <cstdio>
#include <string>

#include "flash_writer_state.h"
#include "srecord_file.h"

FlashWriter::FlashWriter(std::function<quorb::ConnectionInterface *()> makeChannel)
    : state_(new FlashWriterState) {
    state_->makeChannel = std::move(makeChannel);
}

FlashWriter::~FlashWriter() { delete state_; }

bool FlashWriter::connect(const char *port, uint32_t baudrate) {
    FlashWriterState &s = *state_;
    s.send.channel.reset();  // closes the old port before the new one opens
    s.send.channel.reset(s.makeChannel ? s.makeChannel() : nullptr);
    s.baudrate = baudrate;
    if (!s.send.channel) {
        s.errorText = "no channel to the port.";
        return false;
    }
    // The boot firmware and the write program's greeting speak 19200 baud.
    if (!s.send.channel->open(port, 19200)) {
        s.errorText = s.send.channel->lastError();
        return false;
    }
    return true;
}

bool FlashWriter::write(SRecordFile &file) {
    FlashWriterState &s = *state_;
    if (!s.send.channel) {
        s.errorText = "call connect(), before call write().";
        return false;
    }
    // The chip erases its flash during the upload; a rate the write program
    // cannot switch to would leave it erased and unwritten.
    if (!writer::isSupportedBaudrate(s.baudrate)) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "baud rate %lu is not supported; use 9600, 19200, 38400, 57600 or 115200.",
                      static_cast<unsigned long>(s.baudrate));
        s.errorText = text;
        return false;
    }
    s.file = &file;
    std::fputs("send write program ... ", stderr);
    if (!writer::sendWriteProgram(s)) return false;
    std::fputs("O.K.\n", stderr);
    return writer::startWriting(s);
}

const char *FlashWriter::lastError() const { return state_->errorText.c_str(); }

namespace writer {

bool startWriting(FlashWriterState &state) {
    if (!expectByte(state, 'S', "fail connection.", "? X2")) return false;
    if (!changeBaudrate(state)) {
        std::fputs("changeBaudrate() is FAIL!\n", stderr);
        return false;
    }
    SendState &send = state.send;
    send.total = state.file->recordCount();
    send.streamError.clear();
    send.progress.clear();
    const bool streamed = state.file->read(SendDataHandler, &send);
    printProgress(send);  // what the last records held back, whatever ended the reading
    if (streamed) {
        // The last block goes out with the record that reaches the check pass's
        // count: a file that changed since the check leaves data unsent or
        // handled past that point, and must not be reported as written.
        if (!send.pending && send.processed == send.total) return true;
        state.errorText = "S-format file changed since it was checked.";
        return false;
    }
    // A frame that failed names itself; otherwise the file's second reading failed.
    state.errorText = send.streamError.empty() ? state.file->lastError() : send.streamError;
    return false;
}

}  // namespace writer
