// What the operator can do about a port, on standard error. Windows does not
// tell who holds a port, so a refused open names the usual suspects; a port
// that is not there lists those the system knows, from the serial device map.

#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace platform {

namespace {

struct com_port {
    std::array<char, 32> name;     // COM3
    std::array<char, 128> device;  // \Device\VCP0, the driver's name for it
};

std::array<com_port, 64> ports{};

// COM2 before COM10; names of another form after every COMn.
long port_number(const char* name) {
    if (std::strncmp(name, "COM", 3) != 0) return LONG_MAX;
    char* end = nullptr;
    const long number = std::strtol(name + 3, &end, 10);
    return *end == '\0' ? number : LONG_MAX;
}

bool before(const com_port& a, const com_port& b) {
    const long an = port_number(a.name.data());
    const long bn = port_number(b.name.data());
    return an != bn ? an < bn : std::strcmp(a.name.data(), b.name.data()) < 0;
}

void list_ports() {
    std::size_t count = 0;
    bool more = false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            com_port port{};
            DWORD device_size = static_cast<DWORD>(port.device.size() - 1);
            DWORD name_size = static_cast<DWORD>(port.name.size() - 1);
            DWORD type = 0;
            const LONG result = RegEnumValueA(key, index, port.device.data(), &device_size, nullptr, &type,
                                              reinterpret_cast<BYTE*>(port.name.data()), &name_size);
            if (result == ERROR_NO_MORE_ITEMS) break;
            if (result != ERROR_SUCCESS || type != REG_SZ || port.name[0] == '\0') continue;
            if (count == ports.size()) {
                more = true;
                continue;
            }
            ports[count++] = port;
        }
        RegCloseKey(key);
    }
    if (count == 0) {
        std::fprintf(stderr, "brontal: no serial port was found (the system lists no COM port)\n");
        return;
    }
    std::sort(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(count), before);
    std::fprintf(stderr, "brontal: serial ports on this machine:\n");
    for (std::size_t i = 0; i < count; ++i) {
        std::fprintf(stderr, "  %s (%s)\n", ports[i].name.data(), ports[i].device.data());
    }
    if (more) std::fprintf(stderr, "  and more\n");
}

}  // namespace

void print_open_help(const char* device_path, error_code error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            std::fprintf(stderr,
                         "brontal: %s is held by another program (a terminal, a second flasher, a modem manager); "
                         "close it and run again\n",
                         device_label(device_path));
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            list_ports();
            break;
        default:
            break;
    }
}

// An adapter's latency timer is a setting of its driver here, in Device
// Manager, not something the port tells.
void print_port_advice(const char*) {}

}  // namespace platform
