#pragma once
// The chip's plain devices: the on-chip RAM and the pin function register
// PACRL2, which decides whether SCI1's pins reach the line.

#include <cstdint>
#include <vector>

#include "chip_constants.h"
#include "device.h"

namespace sim::sh7045 {

class Ram : public Device {
public:
    Ram() : bytes_(kRamSize, 0) {}
    uint8_t *data() { return bytes_.data(); }

    std::vector<BusRange> ranges() const override {
        return {{kRamBase, kRamBase + (kRamSize - 1), kAnySize, kAnySize}};
    }
    bool read(uint32_t address, unsigned size, uint32_t &value, uint64_t) override {
        value = 0;
        for (unsigned i = 0; i < size; ++i) value = (value << 8) | bytes_[address - kRamBase + i];
        return true;
    }
    bool write(uint32_t address, unsigned size, uint32_t value, uint64_t) override {
        for (unsigned i = 0; i < size; ++i)
            bytes_[address - kRamBase + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
        return true;
    }
    // The CPU writes the RAM the bus sees through the bus, and a write
    // breaks any round of polls: what a poll reads here cannot change
    // before the program itself changes it.
    bool steadyBetweenEvents(uint32_t) const override { return true; }

private:
    std::vector<uint8_t> bytes_;
};

class PinFunctions : public Device {
public:
    uint16_t &pacrl2() { return pacrl2_; }
    bool txd1() const { return pacrl2_ & kPacrl2Txd1; }
    bool rxd1() const { return pacrl2_ & kPacrl2Rxd1; }

    std::vector<BusRange> ranges() const override {
        return {{kPacrl2, kPacrl2 + 1, kBytesAndWords, kBytesAndWords}};
    }
    bool read(uint32_t address, unsigned size, uint32_t &value, uint64_t) override {
        value = size == 2 ? pacrl2_ : address == kPacrl2 ? pacrl2_ >> 8 : pacrl2_ & 0xFF;
        return true;
    }
    // A byte write leaves the other half alone.
    bool write(uint32_t address, unsigned size, uint32_t value, uint64_t) override {
        if (size == 2)
            pacrl2_ = static_cast<uint16_t>(value);
        else if (address == kPacrl2)
            pacrl2_ = static_cast<uint16_t>((pacrl2_ & 0x00FF) | (value << 8));
        else
            pacrl2_ = static_cast<uint16_t>((pacrl2_ & 0xFF00) | value);
        return true;
    }
    bool steadyBetweenEvents(uint32_t) const override { return true; }

private:
    uint16_t pacrl2_ = kPacrl2Reset;
};

}  // namespace sim::sh7045
