#pragma once
// The port's settings as open found them, and their return: at close, and by
// the signals that end the process while the port is open (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE), so that a run leaves the port as it found it however it
// ends. POSIX only; the Win32 device keeps its own.

#include <sys/ioctl.h>
#include <termios.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "kernel_termios2.h"  // termios2 where the kernel has it

namespace quorb {

#ifdef ZOLVANE_LINE_SETTINGS2
using LineSettings = termios2;
#else
using LineSettings = termios;
#endif
bool readLine(int fd, LineSettings &line);
bool writeLine(int fd, const LineSettings &line);

// What the port held when it was opened.
struct FoundSettings {
    bool haveLine = false;
    LineSettings line;
#ifdef __linux__
    bool haveSerial = false;  // set when this process changed the serial flags
    serial_struct serial;
#endif
};

// Puts the found settings back now. Only system calls: a signal handler runs it too.
void putBack(int fd, const FoundSettings &found);

// Keeps fd's found settings for the ending signals; the first port held
// installs their handler. Returns the port's slot, or -1 when every slot is
// taken (the port is then only put back at close).
int holdPort(int fd, const FoundSettings &found);
// Puts the settings of the slot's port back and lets go of it; the last port
// let go gives the signals their former actions again. The descriptor stays open.
void releasePort(int slot);

}  // namespace quorb
