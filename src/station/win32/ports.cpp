// --list on Windows: the COM ports the system's one lister finds, each with
// its driver's name for it, its USB identity where the system has one, and
// whether another program holds it.

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform.h"
#include "station_system.h"

namespace station {

namespace {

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
    static platform::serial_port_list list;
    platform::list_serial_ports(list);
    if (list.count == 0) {
        std::printf("no serial port was found\n");
        return;
    }
    for (std::size_t i = 0; i < list.count; ++i) {
        const platform::serial_port_info& port = list.ports[i];
        std::printf("%s\n", port.device.data());
        if (port.number > 0) {
            std::printf("  port:        %d\n", port.number);
        } else {
            std::printf("  port:        none: brontal takes COM1 to COM255\n");
        }
        std::printf("  driver:      %s\n", port.driver.data());
        if (port.usb_vendor[0] != '\0') {
            std::string usb = std::string(port.usb_vendor.data()) + ":" + port.usb_product.data();
            for (const auto* text : {&port.maker, &port.product}) {
                if ((*text)[0] != '\0') usb += std::string(" ") + text->data();
            }
            if (port.serial_number[0] != '\0') usb += std::string(", serial number ") + port.serial_number.data();
            std::printf("  USB:         %s\n", usb.c_str());
        }
        std::printf("  in use:      %s\n", in_use(port.device.data()).c_str());
    }
    if (list.more) std::printf("and more, past the first %zu\n", list.ports.size());
}

}  // namespace station
