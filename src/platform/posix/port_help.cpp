// What the operator can do about a port, on standard error: after a failed
// open, who holds it, which group may use it or which ports there are; after
// a good one, an adapter's latency timer. Everything is read from the system
// at that moment, and whatever cannot be read is left out of the help.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform.h"
#include "port_help.h"
#include "posix_files.h"
#include "posix_serial.h"

namespace platform {

namespace {

using path_buffer = std::array<char, PATH_MAX>;

const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Busy: the program that holds the port.
void print_holder(const char* device_path) {
    struct stat info {};
    long holder = 0;
    if (::stat(device_path, &info) != 0 || !S_ISCHR(info.st_mode) || !posix::find_holder(info.st_rdev, holder)) return;
    std::array<char, 64> comm{};
    std::array<char, 64> name{};
    std::snprintf(comm.data(), comm.size(), "/proc/%ld/comm", holder);
    if (!posix::read_first_line(comm.data(), name)) std::snprintf(name.data(), name.size(), "?");
    std::fprintf(stderr, "brontal: %s is held by %s (pid %ld)\n", device_path, name.data(), holder);
}

// With more supplementary groups than fit here the group counts as missing,
// and the help may suggest joining it again.
bool in_group(gid_t group) {
    if (::getegid() == group) return true;
    std::array<gid_t, 256> groups{};
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; ++i) {
        if (groups[static_cast<std::size_t>(i)] == group) return true;
    }
    return false;
}

// Permission denied: joining the device's group helps only when the group may
// read and write it and this process is not in the group yet.
void print_group_help(const char* device_path) {
    struct stat info {};
    if (::stat(device_path, &info) != 0) return;
    if ((info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) || in_group(info.st_gid)) return;
    static std::array<char, 16384> entries{};
    struct group entry {};
    struct group* found = nullptr;
    std::array<char, 16> number{};
    const char* name = number.data();
    if (::getgrgid_r(info.st_gid, &entry, entries.data(), entries.size(), &found) == 0 && found != nullptr) {
        name = entry.gr_name;
    } else {
        std::snprintf(number.data(), number.size(), "%u", static_cast<unsigned>(info.st_gid));
    }
    std::fprintf(stderr,
                 "brontal: the device belongs to group '%s'; add yourself with 'sudo usermod -aG %s $USER' "
                 "and log in again\n",
                 name, name);
}

// No such port: the ports there are, by their stable names and as devices.
void list_ports() {
    static serial_port_list list;
    list_serial_ports(list);
    if (list.count == 0) {
        std::fprintf(stderr,
                     "brontal: no serial port was found (nothing in /dev/serial/by-id, no ttyUSB or ttyACM, no ttyS "
                     "with a UART)\n");
        return;
    }
    std::fprintf(stderr, "brontal: serial ports on this machine:\n");
    std::array<const serial_port_info*, serial_port_list::capacity> stable{};
    std::size_t named = 0;
    for (std::size_t i = 0; i < list.count; ++i) {
        if (list.ports[i].stable_name[0] != '\0') stable[named++] = &list.ports[i];
    }
    std::sort(stable.begin(), stable.begin() + static_cast<std::ptrdiff_t>(named),
              [](const serial_port_info* a, const serial_port_info* b) {
                  return std::strcmp(a->stable_name.data(), b->stable_name.data()) < 0;
              });
    for (std::size_t i = 0; i < named; ++i) {
        std::fprintf(stderr, "  %s -> %s\n", stable[i]->stable_name.data(), stable[i]->device.data());
    }
    for (std::size_t i = 0; i < list.count; ++i) {
        const serial_port_info& port = list.ports[i];
        if (!port.present) continue;
        // A UART is the one port that a number can select: n is ttyS<n-1>.
        if (port.uart && port.number > 0) {
            std::fprintf(stderr, "  %s: UART, port number %d\n", port.device.data(), port.number);
        } else if (port.uart) {
            std::fprintf(stderr, "  %s: UART\n", port.device.data());
        } else if (port.usb_vendor[0] != '\0') {
            std::fprintf(stderr, "  %s: USB %s:%s%s%s%s%s\n", port.device.data(), port.usb_vendor.data(),
                         port.usb_product.data(), port.maker[0] != '\0' ? " " : "", port.maker.data(),
                         port.product[0] != '\0' ? " " : "", port.product.data());
        } else {
            std::fprintf(stderr, "  %s\n", port.device.data());
        }
    }
    if (list.more) std::fprintf(stderr, "  and more\n");
}

}  // namespace

void print_open_help(const char* device_path, error_code error) {
    switch (error) {
        case EBUSY:
            print_holder(device_path);
            break;
        case EACCES:
            print_group_help(device_path);
            break;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            list_ports();
            break;
        default:
            break;
    }
}

// A USB adapter that holds back what it receives until its latency timer runs
// out costs up to that long on every line, each of which waits for its answer.
// The timer lives in sysfs beside the adapter's port (FTDI: 16 ms by default).
void print_port_advice(const char* device_path) {
    struct stat info {};
    if (::stat(device_path, &info) != 0 || !S_ISCHR(info.st_mode)) return;
    path_buffer node{};
    path_buffer file{};
    if (!posix::fits(std::snprintf(node.data(), node.size(), "%s/sys/dev/char/%u:%u", posix::system_root(),
                                   major(info.st_rdev), minor(info.st_rdev)),
                     node.size()) ||
        !posix::join_path(file, node.data(), "device/latency_timer")) {
        return;
    }
    std::array<char, 16> text{};
    if (!posix::read_first_line(file.data(), text)) return;
    char* end = nullptr;
    const long ms = std::strtol(text.data(), &end, 10);
    if (*end != '\0' || ms <= 1) return;

    // The paths an operator types name the tty, as its sysfs folder is named;
    // the rule names the adapter's driver when sysfs tells it.
    path_buffer real{};
    const char* tty = ::realpath(node.data(), real.data()) != nullptr ? last_component(real.data()) : nullptr;
    path_buffer driver{};
    const ssize_t n = posix::join_path(file, node.data(), "device/driver")
                          ? ::readlink(file.data(), driver.data(), driver.size() - 1)
                          : -1;
    driver[n > 0 ? static_cast<std::size_t>(n) : 0] = '\0';
    std::fprintf(stderr,
                 "brontal: %s: the adapter's latency timer is %ld ms; every line sent may wait that long for "
                 "its answer\n",
                 device_path, ms);
    std::fprintf(stderr, "brontal: lower it to 1 ms until the adapter is unplugged: sudo sh -c 'echo 1 > ");
    if (tty != nullptr) {
        std::fprintf(stderr, "/sys/class/tty/%s/device/latency_timer'\n", tty);
    } else {
        std::fprintf(stderr, "/sys/dev/char/%u:%u/device/latency_timer'\n", major(info.st_rdev), minor(info.st_rdev));
    }
    std::fprintf(stderr,
                 "brontal: or for good, with this line in /etc/udev/rules.d/99-serial-latency.rules: "
                 "ACTION==\"add\", SUBSYSTEM==\"usb-serial\"%s%s%s, ATTR{latency_timer}=\"1\"\n",
                 n > 0 ? ", DRIVER==\"" : "", n > 0 ? last_component(driver.data()) : "", n > 0 ? "\"" : "");
}

}  // namespace platform
