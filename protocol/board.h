/* The board that the write program's divisors and waits are made for: the
 * peripheral clock and the write rates with their divisors. The write
 * program's rate table and the host's view of the chip's rate come from
 * here. */
#ifndef BOARD_H
#define BOARD_H

/* The peripheral clock Pphi, nominal, and the range over which every divisor
 * stays the nearest one and the program pulse stays in its limits. */
#define PERIPHERAL_CLOCK_HZ 28600000u
#define PERIPHERAL_CLOCK_LOWEST_HZ 28570000u
#define PERIPHERAL_CLOCK_HIGHEST_HZ 28720000u

/* Every write rate with its BRR1 divisor (clock select 0, Pphi), the nearest
 * whole number to Pphi / (32 x rate) - 1; the chip then runs at
 * Pphi / (32 x (divisor + 1)). X(rate, divisor) for each, lowest first. */
#define WRITE_BIT_RATES(X) \
    X(9600u, 92u) X(19200u, 46u) X(38400u, 22u) X(57600u, 15u) X(115200u, 7u) X(230400u, 3u) X(460800u, 1u)

#endif
