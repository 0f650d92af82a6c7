// Stand-in until the writer lands: connect reports that no channel exists.
#include "flash_writer.h"

#include <string>

struct FlashWriterState {
    std::string errorText = "no error.";
};

FlashWriter::FlashWriter() : state_(new FlashWriterState) {}
FlashWriter::FlashWriter(std::function<quorb::ConnectionInterface *()>) : state_(new FlashWriterState) {}
FlashWriter::~FlashWriter() { delete state_; }

bool FlashWriter::connect(const char *, uint32_t) {
    state_->errorText = "Not connected.";
    return false;
}

bool FlashWriter::write(SRecordFile &) {
    state_->errorText = "call connect(), before call write().";
    return false;
}

const char *FlashWriter::lastError() const { return state_->errorText.c_str(); }
