// What the operator can do about a port, on standard error. Windows does not
// tell who holds a port, so a refused open names the usual suspects; a port
// that is not there lists those the system knows (port_list.cpp).

#include <windows.h>

#include <cstdio>

#include "platform.h"

namespace platform {

namespace {

// No such port: the COM ports the system knows.
void list_ports() {
    static serial_port_list list;
    list_serial_ports(list);
    if (list.count == 0) {
        std::fprintf(stderr, "brontal: no serial port was found (the system lists no COM port)\n");
        return;
    }
    std::fprintf(stderr, "brontal: serial ports on this machine:\n");
    for (std::size_t i = 0; i < list.count; ++i) {
        const serial_port_info& port = list.ports[i];
        std::fprintf(stderr, "  %s (%s)", port.device.data(), port.driver.data());
        if (port.usb_vendor[0] != '\0') {
            std::fprintf(stderr, ": USB %s:%s%s%s", port.usb_vendor.data(), port.usb_product.data(),
                         port.product[0] != '\0' ? " " : "", port.product.data());
        }
        std::fputc('\n', stderr);
    }
    if (list.more) std::fprintf(stderr, "  and more\n");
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
