// The writer object: connect, then one write of a checked S-record file.
#include "flash_writer.h"

#include <cstdio>
#include <string>

#include "chip_bit_rate.h"
#include "flash_writer_state.h"
#include "srecord_file.h"
#include "strprintf.h"

FlashWriter::FlashWriter(std::function<quorb::ConnectionInterface *()> makeChannel)
    : state_(new FlashWriterState) {
    state_->makeChannel = std::move(makeChannel);
}

FlashWriter::~FlashWriter() { delete state_; }

bool FlashWriter::connect(const char *port, uint32_t baudrate, const char *baudrateText) {
    FlashWriterState &s = *state_;
    s.baudrateText = baudrateText ? baudrateText : std::to_string(baudrate);
    s.send.channel.reset();  // closes the old port before the new one opens
    s.send.channel.reset(s.makeChannel ? s.makeChannel() : nullptr);
    s.baudrate = baudrate;
    if (!s.send.channel) {
        s.errorText = "no channel to the port.";
        return false;
    }
    // The boot firmware and the write program's greeting speak 19200 baud.
    if (!s.send.channel->open(port, START_BAUD_RATE)) {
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
        // The rate as the user wrote it, since the number may not be what was meant.
        const size_t kQuoted = 60;
        const std::string rate =
            s.baudrateText.size() > kQuoted ? s.baudrateText.substr(0, kQuoted) + "..." : s.baudrateText;
        s.errorText = "baud rate " + rate + " is not supported; use " + writer::writeRatesText() + ".";
        return false;
    }
    // The chip is erased before the first record goes out: only a file that
    // has passed its check may get that far.
    if (!file.accepted()) {
        s.errorText = "S-format file has not passed its check.";
        return false;
    }
    s.file = &file;
    std::fputs("send write program ... ", stderr);
    if (!writer::sendWriteProgram(s)) return false;
    if (writer::twoStageStart(s.baudrate) && !writer::startLoadedWriteProgram(s)) {
        // The warning says what to try when the write fails: it is owed most now.
        if (!s.rateWarning.empty()) std::fputc('\n', stderr);
        writer::printRateWarning(s);
        return false;
    }
    std::fputs("O.K.\n", stderr);
    writer::printRateWarning(s);
    return writer::startWriting(s);
}

const char *FlashWriter::lastError() const { return state_->errorText.c_str(); }

namespace writer {

void printRateWarning(FlashWriterState &state) {
    std::fputs(state.rateWarning.c_str(), stderr);
    state.rateWarning.clear();
}

bool greetingAndBaudChange(FlashWriterState &state) {
    if (!expectByte(state, REPLY_GREETING, "fail connection.", "? X2")) return false;
    if (!changeBaudrate(state)) {
        std::fputs("changeBaudrate() is FAIL!\n", stderr);
        return false;
    }
    return true;
}

bool startWriting(FlashWriterState &state) {
    // After a two-stage start the write program has greeted at the write rate.
    if (!twoStageStart(state.baudrate)) {
        if (!greetingAndBaudChange(state)) return false;
        printRateWarning(state);
    }
    SendState &send = state.send;
    // The write program starts at address 0 on every upload.
    startStream(send, state.file->recordCount());
    send.chipRate = chipBitRate(state.baudrate);
    // The file holds the bytes that passed the check, so this reading meets the
    // same records, and the last of them sends the last block.
    const bool streamed = state.file->read(SendDataHandler, &send);
    // The last frames are still owed their replies, whatever ended the reading,
    // unless a frame that failed ended it.
    if (finishStream(send)) {
        if (!streamed) {
            state.errorText = state.file->lastError();
            return false;
        }
        // Every frame is answered: the chip reads its flash back.
        if (checkFlash(send)) return true;
    }
    state.errorText = send.streamError;
    return false;
}

}  // namespace writer
