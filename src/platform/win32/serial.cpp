// Serial port on the Win32 communications calls.
//
// All I/O is synchronous. The read timeouts (MAXDWORD, 0, 0) make ReadFile
// return at once with what is waiting; the write timeouts bound every
// WriteFile. The port is opened with share mode 0, so no other program can
// hold it at the same time.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform.h"
#include "win32_serial.h"

namespace platform {

namespace {

DWORD last_error = 0;

HANDLE os_handle(handle port) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(port)); }

bool fail() {
    last_error = GetLastError();
    return false;
}

// A zeroed DCB with its length set, filled with the port's settings.
bool read_state(HANDLE port, DCB& dcb) {
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    return GetCommState(port, &dcb) != 0 || fail();
}

}  // namespace

namespace win32 {

void set_line_flags(DCB& dcb) {
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
}

}  // namespace win32

// A port is a number only: COMn.
bool names_device(const char*) { return false; }

const char* device_path_rule() { return "the port is a number alone, 3 for COM3"; }

bool port_device(int number, std::span<char> path) {
    const int n = std::snprintf(path.data(), path.size(), "\\\\.\\COM%d", number);
    return n > 0 && static_cast<std::size_t>(n) < path.size();
}

const char* device_label(const char* path) {
    constexpr const char prefix[] = "\\\\.\\";
    return std::strncmp(path, prefix, sizeof prefix - 1) == 0 ? path + sizeof prefix - 1 : path;
}

handle serial_open(const char* device_path) {
    const HANDLE port = CreateFileA(device_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        fail();
        return invalid_handle;
    }
    return static_cast<handle>(reinterpret_cast<std::intptr_t>(port));
}

bool serial_configure(handle port) {
    DCB dcb;
    if (!read_state(os_handle(port), dcb)) return false;
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    win32::set_line_flags(dcb);
    return SetCommState(os_handle(port), &dcb) != 0 || fail();
}

bool serial_set_rate(handle port, std::uint32_t baud) {
    DCB dcb;
    if (!read_state(os_handle(port), dcb)) return false;
    dcb.BaudRate = baud;
    return SetCommState(os_handle(port), &dcb) != 0 || fail();
}

void serial_set_timeouts(handle port, std::uint32_t write_constant_ms, std::uint32_t write_per_byte_ms) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = write_per_byte_ms;
    timeouts.WriteTotalTimeoutConstant = write_constant_ms;
    SetCommTimeouts(os_handle(port), &timeouts);
}

void serial_purge(handle port) { PurgeComm(os_handle(port), PURGE_TXCLEAR | PURGE_RXCLEAR); }

bool serial_pending(handle port, std::uint32_t& count) {
    count = 0;
    DWORD errors = 0;
    COMSTAT status{};
    // Also clears the port's error condition (overrun, framing, break), which
    // would otherwise stop every later read.
    if (ClearCommError(os_handle(port), &errors, &status) == 0) return fail();
    count = status.cbInQue;
    return true;
}

bool serial_read(handle port, std::uint8_t* buffer, std::uint32_t length, std::uint32_t& got) {
    DWORD n = 0;
    const BOOL ok = ReadFile(os_handle(port), buffer, length, &n, nullptr);
    got = n;
    return ok != 0 || fail();
}

bool serial_write(handle port, const std::uint8_t* buffer, std::uint32_t length, std::uint32_t& written) {
    DWORD n = 0;
    const BOOL ok = WriteFile(os_handle(port), buffer, length, &n, nullptr);
    written = n;
    return ok != 0 || fail();
}

// Looks at the input queue every millisecond (the timer runs at 1 ms for the
// whole run): the calls and timeouts of the port stay those of the default
// waits, which never come here.
void serial_wait(handle port, std::uint32_t milliseconds) {
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        const DWORD spent = GetTickCount() - start;
        if (spent >= milliseconds) return;
        if (ClearCommError(os_handle(port), &errors, &status) == 0) {
            Sleep(milliseconds - spent);
            return;
        }
        if (status.cbInQue > 0) return;
        Sleep(1);
    }
}

void serial_close(handle port) { CloseHandle(os_handle(port)); }

error_code serial_error() { return last_error; }

}  // namespace platform
