#include "sim_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire_protocol.h"

namespace simclient {

namespace {
speed_t speedOf(int baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    // Only the rates above can be set; termios reads B0 as a hang-up, not as a speed.
    default: return B0;
    }
}
}  // namespace

Port::~Port() { close(); }

bool Port::open(const std::string &path, int baud, std::string &error) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    return setBaud(baud);
}

bool Port::setBaud(int baud) {
    termios mode{};
    if (tcgetattr(fd_, &mode) != 0) return false;
    // Frames may hold any byte value, so the terminal must not echo, translate or act on control
    // characters.
    cfmakeraw(&mode);
    cfsetispeed(&mode, speedOf(baud));
    cfsetospeed(&mode, speedOf(baud));
    return tcsetattr(fd_, TCSANOW, &mode) == 0;
}

bool Port::write(const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int Port::readByte(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout, a poll error and a hang-up without data all give -1, which no real byte (0 to
    // 255) can be mistaken for.
    if (poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return -1;
    uint8_t b;
    return ::read(fd_, &b, 1) == 1 ? b : -1;
}

std::vector<uint8_t> Port::read(size_t n, int timeoutMs) {
    std::vector<uint8_t> bytes;
    // The timeout starts anew for each byte, and a short result is the only sign that it ran out.
    while (bytes.size() < n) {
        int b = readByte(timeoutMs);
        if (b < 0) break;
        bytes.push_back(static_cast<uint8_t>(b));
    }
    return bytes;
}

void Port::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::vector<uint8_t> frame(uint8_t command, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> bytes;
    bytes.reserve(payload.size() + 2);
    bytes.push_back(command);
    for (uint8_t b : payload) bytes.push_back(b);
    // The sum wraps at 256: command 0x01 with payload FF 02 ends in 0x02.
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    bytes.push_back(sum);
    return bytes;
}

// 115200 is 0x0001C200 and goes out as 00 01 C2 00.
std::vector<uint8_t> bigEndian32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

bool bootUpload(Port &port, const uint8_t *image, size_t size, std::string &error) {
    int answer = -1;
    // Sends 0x00 up to ten times, 20 ms apart, and stops at the first byte that comes back,
    // whatever its value; the check below judges it.
    for (int i = 0; i < 10 && answer < 0; ++i) {
        port.write({0x00});
        answer = port.readByte(20);
    }
    if (answer != 0x00) {
        error = "bit-rate matching: " + std::to_string(answer);
        return false;
    }
    port.write({0x55});
    if ((answer = port.readByte(200)) != 0xAA) {
        error = "handshake: " + std::to_string(answer);
        return false;
    }
    // The size travels as two bytes, high byte first, so an image must stay below 65536 bytes:
    // 0x0800 is sent as 08 00.
    const std::vector<uint8_t> sizeBytes{static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    port.write(sizeBytes);
    if (port.read(2, 200) != sizeBytes) {
        error = "size echo";
        return false;
    }
    const std::vector<uint8_t> program(image, image + size);
    port.write(program);
    if (port.read(size, 200) != program) {
        error = "image echo";
        return false;
    }
    if ((answer = port.readByte(200)) != 0xAA) {
        error = "erase end: " + std::to_string(answer);
        return false;
    }
    return true;
}

bool startWriting(Port &port, int baud, std::string &error) {
    int answer = port.readByte(200);
    if (answer != REPLY_GREETING) {
        error = "greeting: " + std::to_string(answer);
        return false;
    }
    port.write(frame(COMMAND_BAUD, bigEndian32(static_cast<uint32_t>(baud))));
    if ((answer = port.readByte(200)) != REPLY_ACCEPTED) {
        error = "baud frame reply: " + std::to_string(answer);
        return false;
    }
    // The switch comes after the reply, which still arrives at the old rate, and before the
    // confirmation, which must go out at the new one.
    port.setBaud(baud);
    port.write({REPLY_ACCEPTED});
    return true;
}

std::vector<uint8_t> addressFrame(uint32_t address) { return frame(COMMAND_ADDRESS, bigEndian32(address)); }

std::vector<uint8_t> dataFrame(const std::vector<uint8_t> &block) { return frame(COMMAND_DATA, block); }

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &frames) {
    std::vector<uint8_t> bytes;
    for (const std::vector<uint8_t> &f : frames) bytes.insert(bytes.end(), f.begin(), f.end());
    return bytes;
}

int sendAddress(Port &port, uint32_t address) {
    port.write(addressFrame(address));
    return port.readByte(200);
}

int sendData(Port &port, const std::vector<uint8_t> &block) {
    port.write(dataFrame(block));
    return port.readByte(DATA_REPLY_TIMEOUT_MS);
}

FrameStream::FrameStream(Port &port, size_t windowBytes, int replyTimeoutMs)
    : port_(port), window_(windowBytes), timeoutMs_(replyTimeoutMs) {}

bool FrameStream::send(const std::vector<uint8_t> &frame, size_t replyBytes) {
    // With a window of 300 and frames of 130 bytes, two go out at once (260); the third would make
    // 390, so the oldest reply is read first. A frame larger than the window still goes out,
    // alone, once nothing is owed.
    while (!owed_.empty() && ahead_ + frame.size() > window_)
        if (!readOldest()) return false;
    if (!port_.write(frame)) return false;
    owed_.push_back({frame.size(), replyBytes});
    ahead_ += frame.size();
    mostAhead_ = std::max(mostAhead_, ahead_);
    return true;
}

bool FrameStream::sendTogether(const std::vector<std::vector<uint8_t>> &frames) {
    const std::vector<uint8_t> bytes = joined(frames);
    while (!owed_.empty() && ahead_ + bytes.size() > window_)
        if (!readOldest()) return false;
    if (ahead_ + bytes.size() > window_ || !port_.write(bytes)) return false;
    for (const std::vector<uint8_t> &frame : frames) owed_.push_back({frame.size(), 1});
    ahead_ += bytes.size();
    mostAhead_ = std::max(mostAhead_, ahead_);
    return true;
}

bool FrameStream::drain() {
    while (!owed_.empty())
        if (!readOldest()) return false;
    return true;
}

bool FrameStream::readOldest() {
    // Frames that draw no reply are behind the chip once a later reply comes.
    size_t released = 0;
    // Silent frames leave the queue here, but their bytes come off ahead_ only with the next
    // reply: a silent frame of 130 bytes before an answered one of 130 frees 260 together.
    while (!owed_.empty() && owed_.front().replyBytes == 0) {
        released += owed_.front().frameBytes;
        owed_.pop_front();
    }
    if (owed_.empty()) {
        // Nothing to read: only silent frames were owed, and the chip has them.
        ahead_ -= released;
        return true;
    }
    const std::vector<uint8_t> reply = port_.read(owed_.front().replyBytes, timeoutMs_);
    // A partial reply is kept too, so replies() shows what came before the failure.
    replies_.insert(replies_.end(), reply.begin(), reply.end());
    if (reply.size() < owed_.front().replyBytes) return false;
    ahead_ -= released + owed_.front().frameBytes;
    owed_.pop_front();
    return true;
}

}  // namespace simclient
