// The serial ports of a Linux machine, from sysfs and udev's stable names:
// ttyUSB and ttyACM adapters, ttyS ports with a UART behind them, and any
// other tty with a device of its own. The root of both trees can be moved
// for the tests (port_help.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform.h"
#include "port_help.h"
#include "posix_files.h"

namespace platform {

namespace {

std::array<char, 256> system_root_folder{};

using path_buffer = std::array<char, PATH_MAX>;

// text into out, cut to fit: names longer than the fields are no names a
// person would type.
void copy_text(std::span<char> out, const char* prefix, const char* text) {
    std::size_t n = 0;
    for (const char* part : {prefix, text}) {
        for (; *part != '\0' && n + 1 < out.size(); ++part) out[n++] = *part;
    }
    out[n] = '\0';
}

const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// ttyUSB10 after ttyUSB9: runs of digits compare by their value.
bool natural_less(const char* a, const char* b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (*a != '\0' && *b != '\0') {
        if (digit(*a) && digit(*b)) {
            while (*a == '0' && digit(a[1])) ++a;
            while (*b == '0' && digit(b[1])) ++b;
            const char* a_end = a;
            const char* b_end = b;
            while (digit(*a_end)) ++a_end;
            while (digit(*b_end)) ++b_end;
            if (a_end - a != b_end - b) return a_end - a < b_end - b;
            const int order = std::strncmp(a, b, static_cast<std::size_t>(a_end - a));
            if (order != 0) return order < 0;
            a = a_end;
            b = b_end;
            continue;
        }
        if (*a != *b) return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
        ++a;
        ++b;
    }
    return *a == '\0' && *b != '\0';
}

// n of ttySn, or -1 for any other name.
long uart_index(const char* name) {
    if (std::strncmp(name, "ttyS", 4) != 0 || name[4] < '0' || name[4] > '9') return -1;
    if (name[4] == '0' && name[5] != '\0') return -1;  // ttyS01 is no name the kernel gives
    char* end = nullptr;
    const long index = std::strtol(name + 4, &end, 10);
    return *end == '\0' ? index : -1;
}

bool usb_tty(const char* name) { return std::strncmp(name, "ttyUSB", 6) == 0 || std::strncmp(name, "ttyACM", 6) == 0; }

// The 8250 driver makes ttyS0 to ttyS3 (or more) whether or not a UART is
// there; only a probed one has a type other than 0 (unknown). Its device link
// and driver are there for the phantoms too, so they tell nothing. Any other
// tty counts when it has a device of its own (a virtual console has none).
bool listed_tty(const char* class_tty, const char* name) {
    path_buffer file{};
    if (usb_tty(name)) return true;
    if (std::strncmp(name, "ttyS", 4) == 0) {
        std::array<char, 16> text{};
        if (uart_index(name) < 0 ||
            !posix::fits(std::snprintf(file.data(), file.size(), "%s/%s/type", class_tty, name), file.size()) ||
            !posix::read_first_line(file.data(), text)) {
            return false;
        }
        char* end = nullptr;
        const long type = std::strtol(text.data(), &end, 10);
        return *end == '\0' && type > 0;
    }
    path_buffer target{};
    return posix::fits(std::snprintf(file.data(), file.size(), "%s/%s/device", class_tty, name), file.size()) &&
           ::readlink(file.data(), target.data(), target.size()) > 0;
}

// The USB device above the tty: one level up for ttyACM (from its
// interface), two for ttyUSB (from its port).
void read_usb(const char* device_folder, serial_port_info& port) {
    path_buffer device{};
    if (::realpath(device_folder, device.data()) == nullptr) return;
    path_buffer file{};
    for (int level = 0; level < 5; ++level) {
        if (posix::join_path(file, device.data(), "idVendor") && posix::read_first_line(file.data(), port.usb_vendor)) {
            if (!posix::join_path(file, device.data(), "idProduct") ||
                !posix::read_first_line(file.data(), port.usb_product)) {
                std::snprintf(port.usb_product.data(), port.usb_product.size(), "?");
            }
            if (!posix::join_path(file, device.data(), "manufacturer") ||
                !posix::read_first_line(file.data(), port.maker))
                port.maker[0] = 0;
            if (!posix::join_path(file, device.data(), "product") || !posix::read_first_line(file.data(), port.product))
                port.product[0] = 0;
            if (!posix::join_path(file, device.data(), "serial") ||
                !posix::read_first_line(file.data(), port.serial_number)) {
                port.serial_number[0] = 0;
            }
            return;
        }
        char* slash = std::strrchr(device.data(), '/');
        if (slash == nullptr || slash == device.data()) return;
        *slash = '\0';
    }
}

// The driver of the device under the tty. Newer kernels put the serial core's
// own "port" and "ctrl" devices between the tty and the UART's device: the
// driver that tells something is above them.
void read_driver(const char* device_folder, serial_port_info& port) {
    path_buffer device{};
    if (::realpath(device_folder, device.data()) == nullptr) return;
    path_buffer file{};
    path_buffer target{};
    for (int level = 0; level < 3; ++level) {
        const ssize_t n = posix::join_path(file, device.data(), "driver")
                              ? ::readlink(file.data(), target.data(), target.size() - 1)
                              : -1;
        if (n > 0) {
            target[static_cast<std::size_t>(n)] = '\0';
            copy_text(port.driver, "", last_component(target.data()));
            if (std::strcmp(port.driver.data(), "port") != 0 && std::strcmp(port.driver.data(), "ctrl") != 0) return;
        }
        char* slash = std::strrchr(device.data(), '/');
        if (slash == nullptr || slash == device.data()) return;
        *slash = '\0';
    }
}

void read_tty(const char* class_tty, const char* name, serial_port_info& port) {
    copy_text(port.device, "/dev/", name);
    const long uart = uart_index(name);
    port.uart = uart >= 0;
    port.number = uart >= 0 && uart < 255 ? static_cast<int>(uart + 1) : 0;
    path_buffer folder{};
    path_buffer file{};
    if (!posix::join_path(folder, class_tty, name)) return;
    if (posix::join_path(file, folder.data(), "device")) {
        read_usb(file.data(), port);
        read_driver(file.data(), port);
    }
    std::array<char, 32> numbers{};
    if (posix::join_path(file, folder.data(), "dev") && posix::read_first_line(file.data(), numbers)) {
        char* end = nullptr;
        const unsigned long major_number = std::strtoul(numbers.data(), &end, 10);
        if (end != numbers.data() && *end == ':') {
            const char* minor_text = end + 1;
            const unsigned long minor_number = std::strtoul(minor_text, &end, 10);
            if (end != minor_text) port.device_id = makedev(major_number, minor_number);
        }
    }
}

// Each stable name goes with the device its link names; udev's links are
// relative (../../ttyUSB0), and in a test's tree the target is not there:
// it is worked out on the names alone.
void add_stable_names(const char* by_id, serial_port_list& list) {
    DIR* dir = ::opendir(by_id);
    if (dir == nullptr) return;
    path_buffer link{};
    path_buffer target{};
    path_buffer device{};
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || !posix::join_path(link, by_id, entry->d_name)) continue;
        const ssize_t n = ::readlink(link.data(), target.data(), target.size() - 1);
        std::size_t length = 0;
        if (n <= 0) continue;
        target[static_cast<std::size_t>(n)] = '\0';
        if (!posix::lexical_path(device.data(), device.size(), "/dev/serial/by-id", target.data(), length)) continue;
        serial_port_info* port = nullptr;
        for (std::size_t i = 0; i < list.count && port == nullptr; ++i) {
            if (std::strcmp(list.ports[i].device.data(), device.data()) == 0 && list.ports[i].stable_name[0] == 0) {
                port = &list.ports[i];
            }
        }
        if (port == nullptr) {
            if (list.count == list.ports.size()) {
                list.more = true;
                continue;
            }
            port = &list.ports[list.count++];
            *port = serial_port_info{};
            port->present = false;
            copy_text(port->device, "", device.data());
        }
        copy_text(port->stable_name, "/dev/serial/by-id/", entry->d_name);
    }
    ::closedir(dir);
}

}  // namespace

namespace posix {

void set_system_root(const char* root) {
    std::snprintf(system_root_folder.data(), system_root_folder.size(), "%s", root);
}

const char* system_root() { return system_root_folder.data(); }

}  // namespace posix

void list_serial_ports(serial_port_list& list) {
    list.count = 0;
    list.more = false;
    path_buffer class_tty{};
    path_buffer by_id{};
    std::snprintf(class_tty.data(), class_tty.size(), "%s/sys/class/tty", system_root_folder.data());
    std::snprintf(by_id.data(), by_id.size(), "%s/dev/serial/by-id", system_root_folder.data());
    if (DIR* dir = ::opendir(class_tty.data())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.' || !listed_tty(class_tty.data(), entry->d_name)) continue;
            if (list.count == list.ports.size()) {
                list.more = true;
                continue;
            }
            serial_port_info& port = list.ports[list.count++];
            port = serial_port_info{};
            read_tty(class_tty.data(), entry->d_name, port);
        }
        ::closedir(dir);
    }
    add_stable_names(by_id.data(), list);
    std::sort(list.ports.begin(), list.ports.begin() + static_cast<std::ptrdiff_t>(list.count),
              [](const serial_port_info& a, const serial_port_info& b) {
                  return natural_less(a.device.data(), b.device.data());
              });
}

}  // namespace platform
