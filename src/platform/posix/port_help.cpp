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

std::array<char, 256> system_root{};

using path_buffer = std::array<char, PATH_MAX>;

bool fits(int written, std::size_t size) { return written > 0 && static_cast<std::size_t>(written) < size; }

// The first line of a small file without its line end; false when the file
// cannot be read or the line is empty.
bool read_line(const char* path, std::span<char> line) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, line.data(), line.size() - 1);
    ::close(fd);
    if (n <= 0) return false;
    std::size_t length = 0;
    while (length < static_cast<std::size_t>(n) && line[length] != '\n') ++length;
    line[length] = '\0';
    return length > 0;
}

// folder/name into out; false when it does not fit.
bool join(std::span<char> out, const char* folder, const char* name) {
    return fits(std::snprintf(out.data(), out.size(), "%s/%s", folder, name), out.size());
}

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
    if (!read_line(comm.data(), name)) std::snprintf(name.data(), name.size(), "?");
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

// The entries of a folder that pass a filter, in natural order.
struct name_list {
    static constexpr std::size_t capacity = 64;
    std::array<std::array<char, NAME_MAX + 1>, capacity> names{};
    std::array<const char*, capacity> sorted{};
    std::size_t count = 0;
    bool more = false;  // entries beyond capacity were left out
};

void collect(const char* folder, bool (*wanted)(const char*), name_list& list) {
    list.count = 0;
    list.more = false;
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || !wanted(entry->d_name)) continue;
        if (list.count == list.names.size()) {
            list.more = true;
            continue;
        }
        std::snprintf(list.names[list.count].data(), list.names[list.count].size(), "%s", entry->d_name);
        list.sorted[list.count] = list.names[list.count].data();
        ++list.count;
    }
    ::closedir(dir);
    std::sort(list.sorted.begin(), list.sorted.begin() + static_cast<std::ptrdiff_t>(list.count), natural_less);
}

bool any_name(const char* /*name*/) { return true; }

bool usb_tty(const char* name) { return std::strncmp(name, "ttyUSB", 6) == 0 || std::strncmp(name, "ttyACM", 6) == 0; }

// n of ttySn, or -1 for any other name.
long uart_index(const char* name) {
    if (std::strncmp(name, "ttyS", 4) != 0 || name[4] < '0' || name[4] > '9') return -1;
    if (name[4] == '0' && name[5] != '\0') return -1;  // ttyS01 is no name the kernel gives
    char* end = nullptr;
    const long index = std::strtol(name + 4, &end, 10);
    return *end == '\0' ? index : -1;
}

// The 8250 driver makes ttyS0 to ttyS3 (or more) whether or not a UART is
// there; only a probed one has a type other than 0 (unknown). Its device link
// and driver are there for the phantoms too, so they tell nothing.
bool uart_tty(const char* name) {
    if (uart_index(name) < 0) return false;
    path_buffer file{};
    std::array<char, 16> text{};
    if (!fits(std::snprintf(file.data(), file.size(), "%s/sys/class/tty/%s/type", system_root.data(), name),
              file.size()) ||
        !read_line(file.data(), text)) {
        return false;
    }
    char* end = nullptr;
    const long type = std::strtol(text.data(), &end, 10);
    return *end == '\0' && type > 0;
}

bool listed_tty(const char* name) { return usb_tty(name) || uart_tty(name); }

// "USB 0403:6001 FTDI FT232R USB UART": vendor and product of the USB device
// above the tty in sysfs, one level up for ttyACM (from its interface), two
// for ttyUSB (from its port).
bool usb_description(const char* tty, std::span<char> out) {
    path_buffer link{};
    path_buffer device{};
    if (!fits(std::snprintf(link.data(), link.size(), "%s/sys/class/tty/%s/device", system_root.data(), tty),
              link.size()) ||
        ::realpath(link.data(), device.data()) == nullptr) {
        return false;
    }
    path_buffer file{};
    std::array<char, 16> vendor{};
    std::array<char, 16> product_id{};
    std::array<char, 128> maker{};
    std::array<char, 128> product{};
    for (int level = 0; level < 4; ++level) {
        if (join(file, device.data(), "idVendor") && read_line(file.data(), vendor)) {
            if (!join(file, device.data(), "idProduct") || !read_line(file.data(), product_id)) {
                std::snprintf(product_id.data(), product_id.size(), "?");
            }
            const bool has_maker = join(file, device.data(), "manufacturer") && read_line(file.data(), maker);
            const bool has_product = join(file, device.data(), "product") && read_line(file.data(), product);
            std::snprintf(out.data(), out.size(), "USB %s:%s%s%s%s%s", vendor.data(), product_id.data(),
                          has_maker ? " " : "", has_maker ? maker.data() : "", has_product ? " " : "",
                          has_product ? product.data() : "");
            return true;
        }
        char* slash = std::strrchr(device.data(), '/');
        if (slash == nullptr || slash == device.data()) return false;
        *slash = '\0';
    }
    return false;
}

// No such port: the ports there are, by their stable names and as devices.
void list_ports() {
    static name_list links;
    static name_list ttys;
    path_buffer by_id{};
    path_buffer class_tty{};
    std::snprintf(by_id.data(), by_id.size(), "%s/dev/serial/by-id", system_root.data());
    std::snprintf(class_tty.data(), class_tty.size(), "%s/sys/class/tty", system_root.data());
    collect(by_id.data(), any_name, links);
    collect(class_tty.data(), listed_tty, ttys);
    if (links.count == 0 && ttys.count == 0) {
        std::fprintf(stderr,
                     "brontal: no serial port was found (nothing in /dev/serial/by-id, no ttyUSB or ttyACM, no ttyS "
                     "with a UART)\n");
        return;
    }
    std::fprintf(stderr, "brontal: serial ports on this machine:\n");
    path_buffer link{};
    path_buffer target{};
    path_buffer device{};
    for (std::size_t i = 0; i < links.count; ++i) {
        const char* name = links.sorted[i];
        const ssize_t n =
            join(link, by_id.data(), name) ? ::readlink(link.data(), target.data(), target.size() - 1) : -1;
        // udev's links are relative (../../ttyUSB0), and in a test's tree the
        // target is not there: work it out on the names alone.
        std::size_t length = 0;
        if (n > 0) target[static_cast<std::size_t>(n)] = '\0';
        if (n > 0 && posix::lexical_path(device.data(), device.size(), "/dev/serial/by-id", target.data(), length)) {
            std::fprintf(stderr, "  /dev/serial/by-id/%s -> %s\n", name, device.data());
        } else {
            std::fprintf(stderr, "  /dev/serial/by-id/%s\n", name);
        }
    }
    std::array<char, 320> description{};
    for (std::size_t i = 0; i < ttys.count; ++i) {
        // A UART is the one port that a number can select: n is ttyS<n-1>.
        const long uart = uart_index(ttys.sorted[i]);
        if (uart >= 0 && uart < 255) {
            std::fprintf(stderr, "  /dev/%s: UART, port number %ld\n", ttys.sorted[i], uart + 1);
        } else if (uart >= 0) {
            std::fprintf(stderr, "  /dev/%s: UART\n", ttys.sorted[i]);
        } else if (usb_description(ttys.sorted[i], description)) {
            std::fprintf(stderr, "  /dev/%s: %s\n", ttys.sorted[i], description.data());
        } else {
            std::fprintf(stderr, "  /dev/%s\n", ttys.sorted[i]);
        }
    }
    if (links.more || ttys.more) std::fprintf(stderr, "  and more\n");
}

}  // namespace

namespace posix {

void set_system_root(const char* root) { std::snprintf(system_root.data(), system_root.size(), "%s", root); }

}  // namespace posix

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
    if (!fits(std::snprintf(node.data(), node.size(), "%s/sys/dev/char/%u:%u", system_root.data(), major(info.st_rdev),
                            minor(info.st_rdev)),
              node.size()) ||
        !join(file, node.data(), "device/latency_timer")) {
        return;
    }
    std::array<char, 16> text{};
    if (!read_line(file.data(), text)) return;
    char* end = nullptr;
    const long ms = std::strtol(text.data(), &end, 10);
    if (*end != '\0' || ms <= 1) return;

    // The paths an operator types name the tty, as its sysfs folder is named;
    // the rule names the adapter's driver when sysfs tells it.
    path_buffer real{};
    const char* tty = ::realpath(node.data(), real.data()) != nullptr ? last_component(real.data()) : nullptr;
    path_buffer driver{};
    const ssize_t n =
        join(file, node.data(), "device/driver") ? ::readlink(file.data(), driver.data(), driver.size() - 1) : -1;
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
