// The writer as the tool uses it: its channel is the serial port. Kept apart so
// that users of a channel factory do not pull in the serial port code.
#include "flash_writer.h"
#include "serial_ctrl.h"

FlashWriter::FlashWriter()
    : FlashWriter([]() -> quorb::ConnectionInterface * { return new quorb::SerialCtrl; }) {}
