// --list on Windows: the COM ports of the system's serial device map, each
// with its driver's name for it and whether another program holds it.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "station_system.h"

namespace station {

namespace {

struct com_port {
    std::string name;    // COM3
    std::string device;  // \Device\VCP0
};

long number_of(const std::string& name) {
    return name.rfind("COM", 0) == 0 ? std::strtol(name.c_str() + 3, nullptr, 10) : 0;
}

// Only an open tells: the port is refused while another program has it.
std::string in_use(const std::string& name) {
    const std::string path = "\\\\.\\" + name;
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port != INVALID_HANDLE_VALUE) {
        CloseHandle(port);
        return "no";
    }
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? "yes, by another program" : "not known";
}

}  // namespace

void list_ports() {
    std::vector<com_port> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            std::array<char, 256> device{};
            std::array<char, 64> name{};
            DWORD device_size = static_cast<DWORD>(device.size() - 1);
            DWORD name_size = static_cast<DWORD>(name.size() - 1);
            DWORD type = 0;
            const LONG result = RegEnumValueA(key, index, device.data(), &device_size, nullptr, &type,
                                              reinterpret_cast<BYTE*>(name.data()), &name_size);
            if (result == ERROR_NO_MORE_ITEMS) break;
            if (result != ERROR_SUCCESS || type != REG_SZ || name[0] == '\0') continue;
            ports.push_back({name.data(), device.data()});
        }
        RegCloseKey(key);
    }
    if (ports.empty()) {
        std::printf("no serial port was found\n");
        return;
    }
    std::sort(ports.begin(), ports.end(), [](const com_port& a, const com_port& b) {
        return number_of(a.name) != number_of(b.name) ? number_of(a.name) < number_of(b.name) : a.name < b.name;
    });
    for (const com_port& port : ports) {
        const long number = number_of(port.name);
        std::printf("%s\n", port.name.c_str());
        if (number >= 1 && number <= 255) {
            std::printf("  port:        %ld\n", number);
        } else {
            std::printf("  port:        none: brontal takes COM1 to COM255\n");
        }
        std::printf("  driver:      %s\n", port.device.c_str());
        std::printf("  in use:      %s\n", in_use(port.name).c_str());
    }
}

}  // namespace station
