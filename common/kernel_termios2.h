#pragma once
// Linux keeps a line's speeds as whole numbers in termios2, which also takes
// rates that have no B constant. glibc declares neither the record nor
// BOTHER, and the kernel's own header clashes with <termios.h>; this is the
// kernel's generic layout, on the architectures that use it.
// ZOLVANE_LINE_SETTINGS2 is defined where it applies.

#include <sys/ioctl.h>
#include <termios.h>

#if defined(__linux__) && defined(TCGETS2) &&                                                \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
     defined(__riscv))
#define ZOLVANE_LINE_SETTINGS2 1
struct termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
// BOTHER in c_cflag: the speeds are in c_ispeed and c_ospeed.
constexpr tcflag_t kTermios2OtherRate = 0010000;
#endif
