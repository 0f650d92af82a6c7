#pragma once
// Facts about the SH7044F/SH7045F that the model relies on, gathered in one
// place. Values the chip documentation leaves open (the pulse limits, the
// boot firmware's erase time) are settings in ChipSettings.

#include <cstdint>

namespace sim::sh7045 {

// The CPU and the peripheral clock Pphi run at the same rate: one simulated
// CPU cycle is one peripheral clock. The rate is the board's (a setting,
// ChipSettings::clockHz); this is its default.
constexpr uint32_t kDefaultClockHz = 28'600'000;

// Memory map.
constexpr uint32_t kFlashBase = 0x00000000;
constexpr uint32_t kFlashSize = 0x40000;  // 256 KB
constexpr uint32_t kFlashHalf = 0x20000;  // FLMCR1 below, FLMCR2 from here
constexpr uint32_t kFlashUnit = 32;       // bytes latched and programmed together
constexpr uint32_t kRamBase = 0xFFFFF000;
constexpr uint32_t kRamSize = 0x1000;  // 4 KB
constexpr uint32_t kPeripheralBase = 0xFFFF8000;
constexpr uint32_t kPeripheralEnd = 0xFFFF8800;

// Serial channel 1.
constexpr uint32_t kSmr1 = 0xFFFF81B0;
constexpr uint32_t kBrr1 = 0xFFFF81B1;
constexpr uint32_t kScr1 = 0xFFFF81B2;
constexpr uint32_t kTdr1 = 0xFFFF81B3;
constexpr uint32_t kSsr1 = 0xFFFF81B4;
constexpr uint32_t kRdr1 = 0xFFFF81B5;

constexpr uint8_t kScrTe = 0x20, kScrRe = 0x10;
constexpr uint8_t kSsrTdre = 0x80, kSsrRdrf = 0x40, kSsrOrer = 0x20, kSsrFer = 0x10, kSsrPer = 0x08,
                  kSsrTend = 0x04, kSsrMpb = 0x02, kSsrMpbt = 0x01;
constexpr uint8_t kSsrReset = 0x84;
constexpr uint8_t kBrrReset = 0xFF, kTdrReset = 0xFF;

// Pin function controller: port A control register L2.
constexpr uint32_t kPacrl2 = 0xFFFF838E;
constexpr uint16_t kPacrl2Txd1 = 0x0100;   // PA4MD: pin PA4 is TXD1
constexpr uint16_t kPacrl2Rxd1 = 0x0040;   // PA3MD: pin PA3 is RXD1
constexpr uint16_t kPacrl2Reset = 0x0000;  // unverified: pins start as ports

// Flash memory control.
constexpr uint32_t kFlmcr1 = 0xFFFF8580;
constexpr uint32_t kFlmcr2 = 0xFFFF8581;
constexpr uint32_t kEbr1 = 0xFFFF8582;
constexpr uint32_t kEbr2 = 0xFFFF8583;
constexpr uint8_t kFlmcrFwe = 0x80;   // FLMCR1: FWE pin, read-only (high in boot mode)
constexpr uint8_t kFlmcrFler = 0x80;  // FLMCR2: error flag, read-only
constexpr uint8_t kFlmcrSwe = 0x40;   // FLMCR1 only
constexpr uint8_t kFlmcrEsu = 0x20, kFlmcrPsu = 0x10, kFlmcrEv = 0x08, kFlmcrPv = 0x04, kFlmcrE = 0x02,
                  kFlmcrP = 0x01;

// Watchdog timer: byte reads, keyed 16-bit writes.
constexpr uint32_t kWtcsrRead = 0xFFFF8610;
constexpr uint32_t kWtcntRead = 0xFFFF8611;
constexpr uint32_t kRstcsrRead = 0xFFFF8613;
constexpr uint32_t kWtcsrWrite = 0xFFFF8610;   // key 0xA5: WTCSR, key 0x5A: WTCNT
constexpr uint32_t kRstcsrWrite = 0xFFFF8612;  // key 0x5A: RSTE/RSTS, 0xA5 with 0x00: clear WOVF
constexpr uint8_t kWtcsrOvf = 0x80, kWtcsrWtIt = 0x40, kWtcsrTme = 0x20;
constexpr uint8_t kRstcsrWovf = 0x80, kRstcsrRste = 0x40, kRstcsrRsts = 0x20;
constexpr uint8_t kWtcsrReset = 0x18, kRstcsrReset = 0x1F;
// Count clock dividers selected by WTCSR.CKS.
constexpr uint32_t kWatchdogDividers[8] = {2, 64, 128, 256, 512, 1024, 4096, 8192};

// Compare match timer: two 16-bit channels counting a divided Pphi.
constexpr uint32_t kCmstr = 0xFFFF83D0;
constexpr uint32_t kCmcsr0 = 0xFFFF83D2;
constexpr uint32_t kCmcnt0 = 0xFFFF83D4;
constexpr uint32_t kCmcor0 = 0xFFFF83D6;
constexpr uint32_t kCmcsr1 = 0xFFFF83D8;
constexpr uint32_t kCmcnt1 = 0xFFFF83DA;
constexpr uint32_t kCmcor1 = 0xFFFF83DC;
constexpr uint16_t kCmstrStr0 = 0x0001, kCmstrStr1 = 0x0002;
constexpr uint16_t kCmcsrCmf = 0x0080, kCmcsrCmie = 0x0040, kCmcsrCks = 0x0003;
constexpr uint16_t kCmcorReset = 0xFFFF;
// Count clock dividers selected by CMCSR.CKS.
constexpr uint32_t kCmtDividers[4] = {8, 32, 128, 512};

// An asynchronous receiver copes with about this much rate mismatch (8N1,
// 16 samples per bit); beyond it the model resamples the frame and garbles it.
constexpr double kUartTolerance = 0.04;
// Receive margin of an 8N1 frame sampled 16 times per bit in the middle of the
// bit, M = 46.875 % - 9.5 x |F| for a rate error F; the SCI chapter asks
// designs to leave at least this much, for the skew of cables and edges.
constexpr double kFullMargin = 0.46875;
constexpr double kMarginPerRateError = 9.5;
constexpr double kLeastSoundMargin = 0.20;

// The waits of the chip's program/program-verify procedure, in
// microseconds, from the flash chapter of the chip's family (unverified for
// this chip itself).
constexpr double kChipWaitAfterSweUs = 10;        // SWE set -> first latch or PSU
constexpr double kChipWaitAfterPsuUs = 50;        // PSU set -> P set
constexpr double kChipProgramPulseUs = 200;       // the P pulse
constexpr double kChipWaitAfterPUs = 10;          // P cleared -> PSU cleared
constexpr double kChipWaitAfterPsuOffUs = 10;     // PSU cleared -> PV set
constexpr double kChipWaitAfterPvUs = 4;          // PV set -> first dummy write
constexpr double kChipWaitAfterDummyWriteUs = 2;  // dummy write -> verify read
constexpr double kChipWaitAfterPvOffUs = 4;       // PV cleared -> next step

// How the model times the procedure: the chip's waits as minimums, and the
// limits of the pulse.
struct FlashTiming {
    double afterSwe = kChipWaitAfterSweUs;
    double afterPsu = kChipWaitAfterPsuUs;
    double pulse = kChipProgramPulseUs;
    double pulseLongest =
        205;  // a longer pulse over-programs the cells (a fixed width in the family's manuals)
    double pulseFarTooShort = 0.5;  // fraction of `pulse` below which nothing programs
    double afterP = kChipWaitAfterPUs;
    double afterPsuOff = kChipWaitAfterPsuOffUs;
    double afterPv = kChipWaitAfterPvUs;
    double afterDummyWrite = kChipWaitAfterDummyWriteUs;
    double afterPvOff = kChipWaitAfterPvOffUs;
    // A bit already programmed may take this many further pulses (a block
    // written twice with the same data pulses each 0 bit once more); more is
    // over-programming.
    int extraPulsesAllowed = 2;
};

}  // namespace sim::sh7045
