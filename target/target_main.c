/* Entered from startUp with the stack set up; never returns. */
#include "write_program.h"

void targetMain(void) {
    initSerial(START_BAUD_RATE); /* the rate of the boot handshake */
    runProtocol();
    for (;;) {
        /* After a quit command or a failed baud stage the program serves nothing more. */
    }
}
