#pragma once
// The Win32 serial port's line flags, for its tests.

#include <windows.h>

namespace platform::win32 {

// Binary mode; no parity checking; no CTS, DSR or XON/XOFF flow control; DTR
// and RTS enabled, that is raised with no handshake. The other flags
// (fDsrSensitivity, fTXContinueOnXoff, fErrorChar, fNull, fAbortOnError and
// the reserved bits) stay as the port reported them.
void set_line_flags(DCB& dcb);

}  // namespace platform::win32
