/* On-chip registers of the SH7044F/SH7045F that the write program drives,
 * and the primitives every routine uses to reach them.
 *
 * On the chip an access is a plain volatile load or store. When the routines
 * are compiled for the build host (WRITE_PROGRAM_HOST_FAKE), every access goes
 * to a fake chip instead, so the logic can be unit-tested without a
 * simulator. */
#ifndef WRITE_PROGRAM_REGISTERS_H
#define WRITE_PROGRAM_REGISTERS_H

#include "wire_protocol.h"

/* The loader's assembly takes the addresses and flags alone. */
#ifndef __ASSEMBLER__
#include <stdint.h>
#endif

/* Serial channel 1. */
#define SMR1 0xFFFF81B0u
#define BRR1 0xFFFF81B1u
#define SCR1 0xFFFF81B2u
#define TDR1 0xFFFF81B3u
#define SSR1 0xFFFF81B4u
#define RDR1 0xFFFF81B5u

#define SSR_TDRE 0x80u
#define SSR_RDRF 0x40u
#define SSR_ORER 0x20u
#define SSR_FER 0x10u
#define SSR_PER 0x08u
#define SSR_TEND 0x04u
#define SSR_RECEIVE_ERRORS (SSR_ORER | SSR_FER | SSR_PER)

/* Port A control register: PA4 as TXD1, PA3 as RXD1. */
#define PACRL2 0xFFFF838Eu
#define PACRL2_SCI1_PINS 0x0140u

/* Flash memory control: FLMCR1 serves flash up to 0x1FFFF and holds SWE for
 * the whole flash, FLMCR2 serves flash from 0x20000. */
#define FLMCR1 0xFFFF8580u
#define FLMCR2 0xFFFF8581u

/* Watchdog: keyed 16-bit writes. */
#define WTCSR_WRITE 0xFFFF8610u
#define RSTCSR_WRITE 0xFFFF8612u

/* Compare match timer, channels 0 and 1; every access is 16 bits wide. */
#define CMSTR 0xFFFF83D0u
#define CMCSR0 0xFFFF83D2u
#define CMCNT0 0xFFFF83D4u
#define CMCOR0 0xFFFF83D6u
#define CMCSR1 0xFFFF83D8u
#define CMCNT1 0xFFFF83DAu
#define CMCOR1 0xFFFF83DCu

#define CMSTR_STR0 0x0001u
#define CMSTR_STR1 0x0002u
#define CMCSR_CMF 0x0080u /* the clock select 0 beside it is Pphi/8, no interrupt */

#ifndef __ASSEMBLER__
#ifdef WRITE_PROGRAM_HOST_FAKE

#ifdef __cplusplus
extern "C" {
#endif
uint8_t fakeChipRead8(uint32_t address);
void fakeChipWrite8(uint32_t address, uint8_t value);
uint16_t fakeChipRead16(uint32_t address);
void fakeChipWrite16(uint32_t address, uint16_t value);
uint32_t fakeChipRead32(uint32_t address);
#ifdef __cplusplus
}
#endif

static inline uint8_t readByte(uint32_t address) { return fakeChipRead8(address); }
static inline void writeByte(uint32_t address, uint8_t value) { fakeChipWrite8(address, value); }
static inline uint16_t readWord(uint32_t address) { return fakeChipRead16(address); }
static inline void writeWord(uint32_t address, uint16_t value) { fakeChipWrite16(address, value); }
static inline uint32_t readLong(uint32_t address) { return fakeChipRead32(address); }
#define ROUTINE

#else

static inline uint8_t readByte(uint32_t address) { return *(volatile uint8_t *)address; }
static inline void writeByte(uint32_t address, uint8_t value) { *(volatile uint8_t *)address = value; }
static inline uint16_t readWord(uint32_t address) { return *(volatile uint16_t *)address; }
static inline void writeWord(uint32_t address, uint16_t value) { *(volatile uint16_t *)address = value; }
static inline uint32_t readLong(uint32_t address) { return *(volatile uint32_t *)address; }
/* Every routine stays a routine of its own: the stack measurement and the
 * disassembly then match the call chain as written. */
#define ROUTINE __attribute__((noinline))

#endif
#endif /* __ASSEMBLER__ */

/* Every wait of the program runs on the compare match timer's channel 0 at
 * Pphi/8 (one CPU cycle is one peripheral clock). Started from 0, the counter
 * makes its first count 1 to 8 cycles after the start, as the prescaler
 * happens to stand, and the compare flag rises when it reaches the compare
 * value: n counts last at least 8 x (n - 1) + 1 cycles. The counts are worked
 * out for the fastest clock the bit-rate table fits, so that each wait lasts
 * at least its time at any clock in the range. */
#define TIMER_CYCLES_PER_COUNT 8
#define FASTEST_CLOCK_KHZ (PERIPHERAL_CLOCK_HIGHEST_HZ / 1000u)
#define COUNTS_FOR_MICROSECONDS(us)                                                      \
    ((uint16_t)(((us)*FASTEST_CLOCK_KHZ - 1000u + 1000u * TIMER_CYCLES_PER_COUNT - 1u) / \
                    (1000u * TIMER_CYCLES_PER_COUNT) +                                   \
                1u))

#endif
