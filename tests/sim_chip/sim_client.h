#pragma once
// The host's side of a conversation with zolvane-sim, for tests: starts the
// simulator, opens its pseudo-terminal and speaks the boot handshake and the
// write program's frames.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simclient {

// zolvane-sim as a child process; its standard error goes to a file.
class SimProcess {
public:
    ~SimProcess();
    // Starts the simulator and reads the terminal's path from its first line.
    bool start(const std::string &executable, const std::vector<std::string> &args, std::string &error);
    const std::string &ptyPath() const { return ptyPath_; }
    // Waits for the simulator to end; returns its exit status (-1 if it did not exit normally).
    int wait();
    std::string errorOutput() const;  // what it printed on standard error

private:
    pid_t pid_ = -1;
    std::string ptyPath_, stderrPath_;
};

// A serial port on the terminal, 8N1 raw.
class Port {
public:
    ~Port();
    bool open(const std::string &path, int baud, std::string &error);
    bool setBaud(int baud);
    bool write(const std::vector<uint8_t> &bytes);
    // One byte, or -1 after timeoutMs without one.
    int readByte(int timeoutMs);
    // Up to n bytes, waiting up to timeoutMs for each.
    std::vector<uint8_t> read(size_t n, int timeoutMs);
    void close();

private:
    int fd_ = -1;
};

// Frames of the write program: the last byte is the sum of the others.
std::vector<uint8_t> frame(uint8_t command, const std::vector<uint8_t> &payload);
std::vector<uint8_t> bigEndian32(uint32_t value);

// Bit-rate matching, handshake, upload with echo check and erase end, at the
// port's rate; on failure `error` tells the step.
bool bootUpload(Port &port, const uint8_t *image, size_t size, std::string &error);
// Greeting, baud frame, switch, confirmation byte.
bool startWriting(Port &port, int baud, std::string &error);
// An address frame or a data frame; returns the reply byte or -1.
int sendAddress(Port &port, uint32_t address);
int sendData(Port &port, const std::vector<uint8_t> &block32);

}  // namespace simclient
