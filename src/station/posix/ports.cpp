// --list on Linux: the serial ports in sysfs, with their stable names, driver,
// USB identity and holder. BRONTAL_SYSTEM_ROOT puts /sys and /dev/serial under
// another folder, for the tests' own device trees.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "posix_serial.h"
#include "station_system.h"

namespace station {

namespace {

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

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

std::string link_target(const std::string& path) {
    std::array<char, PATH_MAX> target{};
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
    return n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : "";
}

std::string last_part(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string joined(const std::string& folder, const std::string& name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

// ttyS2 before ttyS10: the number at the end counts by its value.
bool port_order(const std::string& a, const std::string& b) {
    const std::size_t a_digits = a.find_last_not_of("0123456789") + 1;
    const std::size_t b_digits = b.find_last_not_of("0123456789") + 1;
    const std::string a_stem = a.substr(0, a_digits);
    const std::string b_stem = b.substr(0, b_digits);
    if (a_stem != b_stem) return a_stem < b_stem;
    if (a.size() - a_digits != b.size() - b_digits) return a.size() - a_digits < b.size() - b_digits;
    return a < b;
}

// A tty with hardware behind it: ttyS ports that the kernel reserves without
// a UART (type 0) are left out.
bool real_port(const std::string& tty_folder, const std::string& name) {
    struct stat info {};
    if (::lstat((tty_folder + "/device").c_str(), &info) != 0) return false;
    if (name.rfind("ttyS", 0) == 0) {
        const std::string type = read_line(tty_folder + "/type");
        return !type.empty() && type != "0";
    }
    return true;
}

// Vendor, product and serial number of the USB device above the tty.
std::string usb_identity(const std::string& tty_folder) {
    std::array<char, PATH_MAX> real{};
    if (::realpath((tty_folder + "/device").c_str(), real.data()) == nullptr) return "";
    std::string device = real.data();
    for (int level = 0; level < 5 && device.size() > 1; ++level) {
        const std::string vendor = read_line(device + "/idVendor");
        if (!vendor.empty()) {
            std::string text = vendor + ":" + read_line(device + "/idProduct");
            for (const char* name : {"/manufacturer", "/product"}) {
                const std::string value = read_line(device + name);
                if (!value.empty()) text += " " + value;
            }
            const std::string serial = read_line(device + "/serial");
            if (!serial.empty()) text += ", serial number " + serial;
            return text;
        }
        device.resize(device.rfind('/'));
    }
    return "";
}

// The driver of the device under the tty. Newer kernels put the serial core's
// own "port" and "ctrl" devices between the tty and the UART's device: the
// driver that tells something is above them.
std::string driver_of(const std::string& tty_folder) {
    std::array<char, PATH_MAX> real{};
    if (::realpath((tty_folder + "/device").c_str(), real.data()) == nullptr) return "";
    std::string device = real.data();
    std::string driver;
    for (int level = 0; level < 3 && device.size() > 1; ++level) {
        driver = last_part(link_target(device + "/driver"));
        if (driver != "port" && driver != "ctrl") return driver;
        device.resize(device.rfind('/'));
    }
    return driver;
}

// Who has the device open, by its number in sysfs.
std::string holder_of(const std::string& tty_folder) {
    const std::string numbers = read_line(tty_folder + "/dev");
    char* end = nullptr;
    const unsigned long major_number = std::strtoul(numbers.c_str(), &end, 10);
    if (end == numbers.c_str() || *end != ':') return "not known";
    const char* minor_text = end + 1;
    const unsigned long minor_number = std::strtoul(minor_text, &end, 10);
    if (end == minor_text) return "not known";
    long pid = 0;
    if (!platform::posix::find_holder(makedev(major_number, minor_number), pid)) return "no";
    std::string text = "yes, by ";
    const std::string name = read_line("/proc/" + std::to_string(pid) + "/comm");
    text += name.empty() ? std::string("?") : name;
    text += " (pid " + std::to_string(pid) + ")";
    return text;
}

}  // namespace

void list_ports() {
    const char* root_setting = std::getenv("BRONTAL_SYSTEM_ROOT");
    const std::string root = root_setting != nullptr ? root_setting : "";
    const std::string class_tty = root + "/sys/class/tty";
    const std::string by_id = root + "/dev/serial/by-id";

    std::vector<std::string> stable = entries(by_id);
    std::sort(stable.begin(), stable.end());
    const std::vector<std::string> ttys = entries(class_tty);
    std::vector<std::string> ports;
    std::copy_if(ttys.begin(), ttys.end(), std::back_inserter(ports),
                 [&](const std::string& name) { return real_port(joined(class_tty, name), name); });
    std::sort(ports.begin(), ports.end(), port_order);
    if (ports.empty()) {
        std::printf("no serial port was found\n");
        return;
    }
    for (const std::string& name : ports) {
        const std::string folder = joined(class_tty, name);
        const std::string device = "/dev/" + name;
        // udev's links are relative (../../ttyUSB0): the name at their end is the device's.
        const auto link = std::find_if(stable.begin(), stable.end(), [&](const std::string& entry) {
            return last_part(link_target(joined(by_id, entry))) == name;
        });
        const std::string stable_name = link == stable.end() ? "" : "/dev/serial/by-id/" + *link;
        std::string pass = stable_name.empty() ? device : stable_name;
        if (name.rfind("ttyS", 0) == 0) {
            const long number = std::strtol(name.c_str() + 4, nullptr, 10);
            if (number < 255) pass = std::to_string(number + 1) + " or " + device;
        }
        const std::string driver = driver_of(folder);
        const std::string usb = usb_identity(folder);
        std::printf("%s\n", device.c_str());
        std::printf("  port:        %s\n", pass.c_str());
        if (!stable_name.empty()) std::printf("  stable name: %s\n", stable_name.c_str());
        if (!driver.empty()) std::printf("  driver:      %s\n", driver.c_str());
        if (!usb.empty()) std::printf("  USB:         %s\n", usb.c_str());
        std::printf("  in use:      %s\n", holder_of(folder).c_str());
    }
}

}  // namespace station
