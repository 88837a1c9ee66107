// --list on Linux: the ports the system's one lister finds, with their
// stable names, driver, USB identity and holder.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform.h"
#include "posix_serial.h"
#include "station_system.h"

namespace station {

namespace {

// A single read of at most 255 bytes, cut at the first newline (a /proc comm file ends in one).
// Returns "" when the file cannot be opened or read.
std::string read_line(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::array<char, 256> buffer{};
    const ssize_t n = ::read(fd, buffer.data(), buffer.size() - 1);
    ::close(fd);
    if (n <= 0) return "";
    std::string line(buffer.data(), static_cast<std::size_t>(n));
    return line.substr(0, line.find('\n'));
}

// Who has the device open, by its number.
std::string holder_of(const platform::serial_port_info& port) {
    // A device_id of 0 gives "not known", while a failed find_holder gives "no".
    if (port.device_id == 0) return "not known";
    long pid = 0;
    if (!platform::posix::find_holder(static_cast<dev_t>(port.device_id), pid)) return "no";
    // The holder is named from /proc/PID/comm, or "?" when it cannot be read, as in "yes, by
    // brontal (pid 4242)".
    const std::string name = read_line("/proc/" + std::to_string(pid) + "/comm");
    return "yes, by " + (name.empty() ? std::string("?") : name) + " (pid " + std::to_string(pid) + ")";
}

}  // namespace

void list_ports() {
    static platform::serial_port_list list;
    platform::list_serial_ports(list);
    bool any = false;
    for (std::size_t i = 0; i < list.count; ++i) {
        const platform::serial_port_info& port = list.ports[i];
        // Entries not present are skipped; any records whether one was printed, for the message at
        // the end.
        if (!port.present) continue;
        any = true;
        const std::string device = port.device.data();
        // The stable name is preferred over the device path. A numbered port instead shows its
        // number "or" the device, and that replaces the stable name on the "port:" line.
        std::string pass = port.stable_name[0] != '\0' ? port.stable_name.data() : device;
        if (port.number > 0) pass = std::to_string(port.number) + " or " + device;
        std::printf("%s\n", device.c_str());
        std::printf("  port:        %s\n", pass.c_str());
        if (port.stable_name[0] != '\0') std::printf("  stable name: %s\n", port.stable_name.data());
        if (port.driver[0] != '\0') std::printf("  driver:      %s\n", port.driver.data());
        if (port.usb_vendor[0] != '\0') {
            std::string usb = std::string(port.usb_vendor.data()) + ":" + port.usb_product.data();
            for (const auto* text : {&port.maker, &port.product}) {
                if ((*text)[0] != '\0') usb += std::string(" ") + text->data();
            }
            if (port.serial_number[0] != '\0') usb += std::string(", serial number ") + port.serial_number.data();
            std::printf("  USB:         %s\n", usb.c_str());
        }
        std::printf("  in use:      %s\n", holder_of(port).c_str());
    }
    if (!any) std::printf("no serial port was found\n");
    // The list stopped at its capacity, so ports past it are not shown.
    if (list.more) std::printf("and more, past the first %zu\n", list.ports.size());
}

}  // namespace station
