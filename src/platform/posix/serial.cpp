// Serial port on termios.
//
// The port is opened non-blocking and configured with VMIN = VTIME = 0, so a
// read returns at once with what is waiting; a write waits for writability
// against its own deadline. A device that goes away (a USB adapter pulled out,
// the far side of a pseudo-terminal closed) shows up as EIO or a hang-up: the
// calls then fail or report nothing waiting, which the callers treat as a
// silent line.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform.h"
#include "posix_serial.h"

namespace platform {

namespace {

error_code last_error = 0;

constexpr tcflag_t framing_bits = CSIZE | PARENB | CSTOPB | CRTSCTS;
constexpr tcflag_t software_flow_bits = IXON | IXOFF | IXANY;
std::uint32_t write_constant = 2000;
std::uint32_t write_per_byte = 10;

struct rate {
    std::uint32_t baud;
    speed_t speed;
};
constexpr std::array<rate, 10> rates = {{{110, B110},
                                         {300, B300},
                                         {600, B600},
                                         {1200, B1200},
                                         {2400, B2400},
                                         {4800, B4800},
                                         {9600, B9600},
                                         {19200, B19200},
                                         {38400, B38400},
                                         {57600, B57600}}};

bool to_speed(std::uint32_t baud, speed_t& speed) {
    const auto* found = std::find_if(rates.begin(), rates.end(), [baud](const rate& r) { return r.baud == baud; });
    if (found == rates.end()) return false;
    speed = found->speed;
    return true;
}

bool fail(int error) {
    last_error = static_cast<error_code>(error);
    return false;
}

int fd_of(handle port) { return static_cast<int>(port); }

// Applies t, checks that the port really runs with what matters of it, and
// raises DTR and RTS.
bool apply(int fd, const termios& t) {
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(errno);
    // tcsetattr succeeds when any one of the changes took, and drivers add
    // flag bits of their own: compare what matters, not the whole flags word.
    termios back{};
    if (::tcgetattr(fd, &back) != 0) return fail(errno);
    if (::cfgetospeed(&back) != ::cfgetospeed(&t) || ::cfgetispeed(&back) != ::cfgetispeed(&t) ||
        (back.c_cflag & framing_bits) != (t.c_cflag & framing_bits) ||
        (back.c_iflag & software_flow_bits) != (t.c_iflag & software_flow_bits)) {
        return fail(EINVAL);
    }
    // Opening the tty raised DTR and RTS before any setting was applied, and some
    // drivers reset them on a change of settings: raise them again. A device
    // without modem lines (a pseudo-terminal) refuses the call, which is no failure.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);
    return true;
}

}  // namespace

namespace posix {

// Another process that has the device open, found through /proc: the lock
// and TIOCEXCL keep out only programs that come later or that lock too, and a
// plain reader that came first would split the device's bytes with us.
// Devices match by number, so any name of the device counts. Processes whose
// open files this user may not read are not seen.
bool find_holder(dev_t device, long& holder) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return false;
    const long self = static_cast<long>(::getpid());
    bool found = false;
    while (!found) {
        const dirent* process = ::readdir(processes);
        if (process == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        std::array<char, 64> fds{};
        std::snprintf(fds.data(), fds.size(), "/proc/%ld/fd", pid);
        DIR* open_files = ::opendir(fds.data());
        if (open_files == nullptr) continue;
        while (const dirent* file = ::readdir(open_files)) {
            if (file->d_name[0] == '.') continue;
            struct stat info {};
            if (::fstatat(::dirfd(open_files), file->d_name, &info, 0) == 0 && S_ISCHR(info.st_mode) &&
                info.st_rdev == device) {
                holder = pid;
                found = true;
                break;
            }
        }
        ::closedir(open_files);
    }
    ::closedir(processes);
    return found;
}

}  // namespace posix

// A port number n is /dev/ttyS<n-1>, the numbering that Windows-compatible
// layers on Unix use for COMn; any path names a device as it stands.
bool names_device(const char* argument) { return argument[0] == '/'; }

const char* device_path_rule() { return "a device path begins with /, as /dev/ttyUSB0 does"; }

bool port_device(int number, std::span<char> path) {
    const int n = std::snprintf(path.data(), path.size(), "/dev/ttyS%d", number - 1);
    return n > 0 && static_cast<std::size_t>(n) < path.size();
}

const char* device_label(const char* path) { return path; }

handle serial_open(const char* device_path) {
    // O_NONBLOCK also keeps the open from waiting for carrier detect.
    const int fd = ::open(device_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail(errno);
        return invalid_handle;
    }
    // TIOCEXCL keeps later openers out, but not root; a lock covers root too.
    // The lock comes first so that a loser never marks a port it does not hold.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fail(errno == EWOULDBLOCK ? EBUSY : errno);
        ::close(fd);
        return invalid_handle;
    }
    ::ioctl(fd, TIOCEXCL);
    struct stat info {};
    long holder = 0;
    // Only a terminal can be a port; anything else fails on its settings.
    if (::isatty(fd) != 0 && ::fstat(fd, &info) == 0 && posix::find_holder(info.st_rdev, holder)) {
        fail(EBUSY);
        ::close(fd);
        return invalid_handle;
    }
    return static_cast<handle>(fd);
}

bool serial_configure(handle port) {
    const int fd = fd_of(port);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail(errno);
    ::cfmakeraw(&t);
    // Receiver on; modem status lines (carrier detect) ignored; 8N1, no
    // hardware flow control.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~framing_bits;
    t.c_cflag |= CS8;
    t.c_iflag &= ~software_flow_bits;
    // cfmakeraw leaves VMIN at 1, which would make a read wait for a byte.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    return apply(fd, t);
}

bool serial_set_rate(handle port, std::uint32_t baud) {
    speed_t speed = B0;
    if (!to_speed(baud, speed)) return fail(EINVAL);
    const int fd = fd_of(port);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail(errno);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    return apply(fd, t);
}

void serial_set_timeouts(handle /*port*/, std::uint32_t write_constant_ms, std::uint32_t write_per_byte_ms) {
    write_constant = write_constant_ms;
    write_per_byte = write_per_byte_ms;
}

void serial_purge(handle port) { ::tcflush(fd_of(port), TCIOFLUSH); }

bool serial_pending(handle port, std::uint32_t& count) {
    int waiting = 0;
    if (::ioctl(fd_of(port), FIONREAD, &waiting) != 0) return fail(errno);
    count = waiting > 0 ? static_cast<std::uint32_t>(waiting) : 0;
    return true;
}

bool serial_read(handle port, std::uint8_t* buffer, std::uint32_t length, std::uint32_t& got) {
    got = 0;
    const ssize_t n = ::read(fd_of(port), buffer, length);
    if (n >= 0) {
        got = static_cast<std::uint32_t>(n);
        return true;
    }
    if (errno == EAGAIN || errno == EINTR) return true;
    return fail(errno);
}

bool serial_write(handle port, const std::uint8_t* buffer, std::uint32_t length, std::uint32_t& written) {
    written = 0;
    const std::uint32_t start = tick_ms();
    const std::uint64_t limit = write_constant + static_cast<std::uint64_t>(write_per_byte) * length;
    while (written < length) {
        const ssize_t n = ::write(fd_of(port), buffer + written, length - written);
        if (n > 0) {
            written += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(errno);
        const std::uint32_t spent = tick_ms() - start;
        if (spent >= limit) break;  // timed out: a short count, not an error
        pollfd p{fd_of(port), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(limit - spent));
        if (ready < 0 && errno != EINTR) return fail(errno);
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return fail(EIO);
    }
    return true;
}

void serial_wait(handle port, std::uint32_t milliseconds) {
    const std::uint32_t start = tick_ms();
    for (;;) {
        const std::uint32_t spent = tick_ms() - start;
        if (spent >= milliseconds) return;
        const std::uint32_t left = milliseconds - spent;
        pollfd p{fd_of(port), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready == 0) return;
        if (ready < 0 && errno == EINTR) continue;
        // Readable with nothing to read (a hang-up, an error) would wake every
        // wait at once: the caller's loop would spin for the rest of its time.
        int waiting = 0;
        if (ready > 0 && (p.revents & POLLIN) != 0 && ::ioctl(fd_of(port), FIONREAD, &waiting) == 0 && waiting > 0) {
            return;
        }
        const std::uint32_t spent_now = tick_ms() - start;
        if (spent_now < milliseconds) pause_ms(milliseconds - spent_now);
        return;
    }
}

void serial_close(handle port) {
    // close() on a tty waits for unsent output to drain, for up to half a
    // minute on some drivers; whatever is still queued at the end is dropped.
    ::tcflush(fd_of(port), TCOFLUSH);
    ::close(fd_of(port));
}

error_code serial_error() { return last_error; }

}  // namespace platform
