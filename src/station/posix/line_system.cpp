// Line mode on POSIX: a port is there when its path names a terminal, and the
// station's terminal gives single keys.

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "line_system.h"
#include "platform.h"

namespace station::line {

namespace {

// A device that is there but refused (busy, not ours to open) is tried again
// after this many looks, about a second.
constexpr unsigned refused_retry_looks = 20;

termios saved{};
bool keys_on = false;

std::string device_of(const std::string& port) {
    if (platform::names_device(port.c_str())) return port;
    std::array<char, 64> path{};
    const long number = std::strtol(port.c_str(), nullptr, 10);
    if (number < 1 || number > 255 || !platform::port_device(static_cast<int>(number), path)) return "";
    return path.data();
}

void restore_keys() {
    if (keys_on) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    keys_on = false;
}

}  // namespace

void look_at_ports(std::vector<watched_port>& ports) {
    for (watched_port& watched : ports) {
        const std::string device = device_of(watched.port);
        struct stat info {};
        // Through a link (/dev/serial/by-id/..., a simulator's --link) to the device.
        if (device.empty() || ::stat(device.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
            const std::string port = watched.port;
            watched = watched_port{};
            watched.port = port;
            continue;
        }
        const auto number = static_cast<std::uint64_t>(info.st_rdev) + 1;
        if (number == watched.known) {
            watched.present = true;
            continue;
        }
        if (number == watched.refused && ++watched.looks_since_refused < refused_retry_looks) continue;
        // Opened once per appearance, and closed at once: brontal must find
        // nobody else holding it.
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const int open_error = errno;
        watched.present = fd >= 0 && ::isatty(fd) != 0;
        if (fd >= 0) ::close(fd);
        watched.known = watched.present ? number : 0;
        watched.refused = watched.present ? 0 : number;
        watched.looks_since_refused = 0;
        watched.problem = watched.present ? ""
                          : fd < 0        ? device + ": " + std::strerror(open_error)
                                          : device + " is not a terminal";
    }
}

bool keys_begin() {
    if (keys_on) return true;
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios raw = saved;
    // Ctrl-C stays an interrupt (ISIG); CR stays CR, as a scanner sends it.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    keys_on = true;
    std::atexit(restore_keys);
    return true;
}

void keys_end() { restore_keys(); }

std::string keys_typed() {
    std::string typed;
    if (!keys_on) return typed;
    std::array<char, 256> buffer{};
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n <= 0) break;
        typed.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return typed;
}

bool output_is_unicode() {
    if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
    const char* codeset = ::nl_langinfo(CODESET);
    const bool unicode = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return unicode;
}

}  // namespace station::line
