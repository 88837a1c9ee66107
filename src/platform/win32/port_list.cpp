// The serial ports of a Windows machine: the COM ports of the system's serial
// device map, each with its driver's name for it, and for a USB adapter the
// vendor, product and serial number that the system's device tree holds.
// Registry reads only: no library beyond advapi32.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform.h"

namespace platform {

namespace {

// COM2 before COM10; names of another form after every COMn.
long com_number(const char* name) {
    // Example: "COM12" gives 12, while "COM3a" or "CNCA0" gives LONG_MAX, since the number must
    // run to the end of the name.
    if (std::strncmp(name, "COM", 3) != 0) return LONG_MAX;
    char* end = nullptr;
    const long number = std::strtol(name + 3, &end, 10);
    return *end == '\0' ? number : LONG_MAX;
}

// Copies what fits in out.size() - 1 bytes and always ends out with a NUL, cutting a longer text
// short; out must hold at least one byte.
void copy_text(std::span<char> out, const char* text) {
    std::size_t n = 0;
    for (; *text != '\0' && n + 1 < out.size(); ++text) out[n++] = *text;
    out[n] = '\0';
}

bool read_string(HKEY key, const char* name, std::span<char> out) {
    DWORD type = 0;
    // One byte less than out, leaving room for the ending set below; a value too large fails the
    // call and leaves out empty.
    DWORD size = static_cast<DWORD>(out.size() - 1);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out.data()), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        out[0] = '\0';
        return false;
    }
    // size counts the stored bytes, with the value's own NUL when it has one: "COM3" stored with
    // it gives 5, so out[5] is set and the text reads "COM3".
    out[size < out.size() ? size : out.size() - 1] = '\0';
    return out[0] != '\0';
}

// "@oem3.inf,%ftdi%;FTDI": what follows the last ';' is the text.
void read_description(HKEY key, const char* name, std::span<char> out) {
    std::array<char, 256> text{};
    // A missing or empty value writes nothing, so out keeps what it held.
    if (!read_string(key, name, text)) return;
    const char* semicolon = std::strrchr(text.data(), ';');
    copy_text(out, semicolon != nullptr ? semicolon + 1 : text.data());
}

// hex digits after marker ("VID_", "PID_") in a device's id, into out.
void id_after(const char* id, const char* marker, std::span<char> out) {
    const char* at = std::strstr(id, marker);
    // No marker leaves out as it was; otherwise at most four hex digits, lower-cased, as "0403"
    // from "VID_0403&PID_6001".
    if (at == nullptr) return;
    at += std::strlen(marker);
    std::size_t n = 0;
    while (n < 4 && n + 1 < out.size() && std::isxdigit(static_cast<unsigned char>(at[n])) != 0) {
        out[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(at[n])));
        ++n;
    }
    out[n] = '\0';
}

serial_port_info* port_named(serial_port_list& list, const char* name) {
    // The first port whose device name matches exactly, or null.
    for (std::size_t i = 0; i < list.count; ++i) {
        if (std::strcmp(list.ports[i].device.data(), name) == 0) return &list.ports[i];
    }
    return nullptr;
}

// Enum\USB\VID_0403&PID_6001\A50285BI\Device Parameters\PortName = COM3; an
// FTDI driver keeps its own tree, Enum\FTDIBUS\VID_0403+PID_6001+A50285BIA\0000.
// An instance name with '&' in it is the system's, not a serial number.
void add_usb_identities(serial_port_list& list, const char* bus) {
    std::array<char, 96> root{};
    std::snprintf(root.data(), root.size(), "SYSTEM\\CurrentControlSet\\Enum\\%s", bus);
    HKEY ids = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, root.data(), 0, KEY_READ, &ids) != ERROR_SUCCESS) return;
    std::array<char, 256> id{};
    for (DWORD i = 0;; ++i) {
        // Set again on each pass, as the call writes the found name's length into it; any failing
        // index ends the walk.
        DWORD id_size = static_cast<DWORD>(id.size());
        if (RegEnumKeyExA(ids, i, id.data(), &id_size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY instances = nullptr;
        if (RegOpenKeyExA(ids, id.data(), 0, KEY_READ, &instances) != ERROR_SUCCESS) continue;
        std::array<char, 256> instance{};
        for (DWORD j = 0;; ++j) {
            DWORD instance_size = static_cast<DWORD>(instance.size());
            if (RegEnumKeyExA(instances, j, instance.data(), &instance_size, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            HKEY device = nullptr;
            if (RegOpenKeyExA(instances, instance.data(), 0, KEY_READ, &device) != ERROR_SUCCESS) continue;
            HKEY parameters = nullptr;
            std::array<char, 32> name{};
            if (RegOpenKeyExA(device, "Device Parameters", 0, KEY_READ, &parameters) == ERROR_SUCCESS) {
                read_string(parameters, "PortName", name);
                RegCloseKey(parameters);
            }
            // Only ports already taken from the device map gain USB details; a PortName the map
            // lacks is passed over.
            if (serial_port_info* port = name[0] != '\0' ? port_named(list, name.data()) : nullptr) {
                id_after(id.data(), "VID_", port->usb_vendor);
                id_after(id.data(), "PID_", port->usb_product);
                read_description(device, "Mfg", port->maker);
                read_description(device, "DeviceDesc", port->product);
                // Under USB the instance key is taken as the serial number ("A50285BI"); under
                // FTDIBUS it is what follows the id's last '+' ("A50285BIA"), and a bus id without
                // '+' gives none.
                const char* serial = std::strcmp(bus, "USB") == 0 ? instance.data() : std::strrchr(id.data(), '+');
                if (serial != nullptr && *serial == '+') ++serial;
                if (serial != nullptr && std::strchr(serial, '&') == nullptr) copy_text(port->serial_number, serial);
            }
            RegCloseKey(device);
        }
        RegCloseKey(instances);
    }
    RegCloseKey(ids);
}

}  // namespace

void list_serial_ports(serial_port_list& list) {
    // Emptied first, so a list kept from an earlier call starts over.
    list.count = 0;
    list.more = false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            std::array<char, 128> device{};
            std::array<char, 64> name{};
            // One byte short of each buffer, which is zeroed each pass, so a string stored without
            // its NUL still ends.
            DWORD device_size = static_cast<DWORD>(device.size() - 1);
            DWORD name_size = static_cast<DWORD>(name.size() - 1);
            DWORD type = 0;
            const LONG result = RegEnumValueA(key, index, device.data(), &device_size, nullptr, &type,
                                              reinterpret_cast<BYTE*>(name.data()), &name_size);
            if (result == ERROR_NO_MORE_ITEMS) break;
            if (result != ERROR_SUCCESS || type != REG_SZ || name[0] == '\0') continue;
            // Once full, later ports only set more, and the walk goes on to the end.
            if (list.count == list.ports.size()) {
                list.more = true;
                continue;
            }
            serial_port_info& port = list.ports[list.count++];
            // Cleared so no field from an earlier listing stays in a reused slot.
            port = serial_port_info{};
            copy_text(port.device, name.data());
            copy_text(port.driver, device.data());
            const long number = com_number(name.data());
            // 0 for a name outside COM1 to COM255, as "COM300" gives.
            port.number = number >= 1 && number <= 255 ? static_cast<int>(number) : 0;
        }
        RegCloseKey(key);
    }
    add_usb_identities(list, "USB");
    // After USB, so where both trees name a port, what FTDIBUS holds replaces what USB gave.
    add_usb_identities(list, "FTDIBUS");
    // Sorted after the USB details are added: "COM2" (2) before "COM10" (10), and names of another
    // form, all LONG_MAX, in strcmp order.
    std::sort(list.ports.begin(), list.ports.begin() + static_cast<std::ptrdiff_t>(list.count),
              [](const serial_port_info& a, const serial_port_info& b) {
                  const long an = com_number(a.device.data());
                  const long bn = com_number(b.device.data());
                  return an != bn ? an < bn : std::strcmp(a.device.data(), b.device.data()) < 0;
              });
}

}  // namespace platform
