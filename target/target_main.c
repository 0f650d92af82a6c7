/* Entered from startUp with the stack set up; never returns. */
#include "write_program.h"

_Static_assert(RECEIVE_RING_ADDRESS + sizeof(struct ReceiveRing) <= RECEIVE_RING_END,
               "the receive ring does not fit the RAM set aside for it");

void targetMain(int32_t fromLoader) {
    if (fromLoader == 0) {
        initSerial(START_BAUD_RATE); /* the rate of the boot handshake */
        runProtocol();
    } else {
        /* The loader has set SCI1 to the write rate and answered the upload;
         * nothing of the ring's RAM is assumed. */
        RECEIVE_RING->stored = 0;
        RECEIVE_RING->taken = 0;
        sendByte(REPLY_GREETING);
        commandLoop();
    }
    for (;;) {
        /* After a quit command or a failed baud stage the program serves nothing more. */
    }
}
