// Child processes on POSIX: posix_spawn with the outputs on pipes, each child
// in a process group of its own, so that an interrupt reaches it once, from
// the station, which then waits for it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform.h"
#include "station_system.h"

namespace station {

namespace {

// Set only by on_interrupt and read by interrupt_requested. Nothing here clears it, so one
// interrupt stays requested for the rest of the station's run.
volatile sig_atomic_t interrupted = 0;

// The handler only stores a flag; all other work on an interrupt happens in the scheduler loop
// that polls interrupt_requested.
void on_interrupt(int /*signal_number*/) { interrupted = 1; }

int fd_of(std::intptr_t value) { return static_cast<int>(value); }

// Setting -1 after closing makes a second call close nothing. read_children and child_ended also
// read -1 as "this stream has reached its end".
void close_stream(std::intptr_t& fd) {
    if (fd >= 0) ::close(fd_of(fd));
    fd = -1;
}

}  // namespace

// args must not be empty. args[0] is used as a path without a PATH search, since this is
// posix_spawn and not posix_spawnp. On success process holds the pid and the two read ends; on
// failure error holds the text and no descriptor is left open.
bool start_child(const std::vector<std::string>& args, child& process, std::string& error) {
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    // O_CLOEXEC keeps these ends out of children started later. The dup2 actions below give this
    // child its stdout and stderr as copies without the flag.
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        // An end that was never opened is still -1 and is skipped.
        for (const int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With stdin on /dev/null, the child can never read from the station's console.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // catch_interrupts ignores SIGPIPE, and an ignored signal would stay ignored across exec.
    // Resetting these four gives the child their default actions.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal_number);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A process group of 0 makes the child lead a new group. Ctrl-C at the terminal then reaches
    // only the station's group, and the station forwards it with interrupt_child.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The child gets the station's environ, so anything set through set_child_variable before this
    // call reaches it.
    const int result = ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are already closed, so the read ends see end of file once the child
    // closes its copies.
    if (result != 0) {
        ::close(out[0]);
        ::close(err[0]);
        error = args[0] + ": " + std::strerror(result);
        return false;
    }
    process.id = pid;
    process.out = out[0];
    process.err = err[0];
    process.running = true;
    return true;
}

// Gathers every open stream of every child, waits at most wait_ms, then reads at most 4096 bytes
// once from each ready stream. Anything more is read on a later call.
void read_children(std::vector<child>& children, int wait_ms, output_sink& sink) {
    std::vector<pollfd> watched;
    // owners[k] matches watched[k]: the child's index and its stream, 1 for stdout and 2 for
    // stderr, as passed to sink.take.
    std::vector<std::pair<std::size_t, int>> owners;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (children[i].out >= 0) {
            watched.push_back({fd_of(children[i].out), POLLIN, 0});
            owners.emplace_back(i, 1);
        }
        if (children[i].err >= 0) {
            watched.push_back({fd_of(children[i].err), POLLIN, 0});
            owners.emplace_back(i, 2);
        }
    }
    // On a timeout or an error, including EINTR from on_interrupt, nothing is read. With no stream
    // open, poll only sleeps for wait_ms.
    if (::poll(watched.data(), watched.size(), wait_ms) <= 0) return;
    std::array<char, 4096> buffer{};
    for (std::size_t k = 0; k < watched.size(); ++k) {
        // revents also reports POLLHUP and POLLERR. The read then returns 0 or -1, and the stream
        // is closed below.
        if (watched[k].revents == 0) continue;
        const auto [index, stream] = owners[k];
        std::intptr_t& fd = stream == 1 ? children[index].out : children[index].err;
        const ssize_t n = ::read(fd_of(fd), buffer.data(), buffer.size());
        if (n > 0) {
            sink.take(index, stream, std::string(buffer.data(), static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
            close_stream(fd);
        }
    }
}

// Reports a child's end once. It never reports while either pipe is open, so all of the child's
// output has been read before its end is seen.
bool child_ended(child& process, int& code, int& signal) {
    if (!process.running || process.out >= 0 || process.err >= 0) return false;
    int status = 0;
    const pid_t pid = ::waitpid(static_cast<pid_t>(process.id), &status, WNOHANG);
    // No status yet, or the wait was interrupted: the child is asked about again on a later call.
    if (pid == 0 || (pid < 0 && errno == EINTR)) return false;
    // Any other waitpid error also ends the child, with code -1 and signal 0.
    process.running = false;
    code = -1;
    signal = 0;
    // For example, exit(3) gives code 3 and signal 0. A child killed by SIGINT gives code -1 and
    // signal SIGINT.
    if (pid > 0 && WIFEXITED(status)) code = WEXITSTATUS(status);
    if (pid > 0 && WIFSIGNALED(status)) signal = WTERMSIG(status);
    return true;
}

// SIGINT always gets through: insisting sends it once more, which ends a
// brontal that is still writing its note.
void interrupt_child(const child& process, bool /*insist*/) {
    // The signal goes to the pid alone, not to its process group.
    if (process.running) ::kill(static_cast<pid_t>(process.id), SIGINT);
}

// sa_flags stays zero, so there is no SA_RESTART. Blocking calls may then fail with EINTR, which
// read_children and child_ended both allow for.
void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
    // A console that goes away must not end the station while updates run.
    ::signal(SIGPIPE, SIG_IGN);
}

bool interrupt_requested() { return interrupted != 0; }

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

// Returns zero columns and rows when the size cannot be read, for example when stdout is not a
// terminal.
terminal_size terminal_extent() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return {};
    return {size.ws_col, size.ws_row};
}

// Returns the executable's folder with a trailing slash, or "./" when the link cannot be read.
// Reading one byte less than the array leaves its zeroed last byte as the terminator.
std::string own_folder() {
    std::array<char, PATH_MAX> path{};
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return "./";
    std::string folder(path.data(), static_cast<std::size_t>(n));
    return folder.substr(0, folder.rfind('/') + 1);
}

std::string brontal_name() { return "brontal"; }

// The 1 overwrites any earlier value. The change is to the station's own environment, so it
// reaches every child started afterwards.
void set_child_variable(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

// Wall-clock milliseconds, used for timestamps. seconds_now uses the monotonic clock for elapsed
// times.
std::int64_t wall_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Formats as UTC with milliseconds, for example 1500 ms past a whole second ends in ":01.500Z".
std::string iso_time(std::int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return text.data();
}

// Formats local time as YYYYMMDD-HHMMSS, with no milliseconds.
std::string local_stamp(std::int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    ::localtime_r(&seconds, &parts);
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%04d%02d%02d-%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text.data();
}

double seconds_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A port is either a device path or a number from 1 to 255 that platform::port_device maps to a
// path. strtol turns a non-number into 0, which is refused. A character device's identity is its
// major:minor pair, so two names for one device compare equal in preflight. Any other name falls
// back to its realpath, or to itself.
bool resolve_port(const std::string& port, std::string& device, std::string& identity, std::string& error) {
    if (platform::names_device(port.c_str())) {
        device = port;
    } else {
        const long number = std::strtol(port.c_str(), nullptr, 10);
        std::array<char, 64> path{};
        if (number < 1 || number > 255 || !platform::port_device(static_cast<int>(number), path)) {
            error = "bad port " + port + " (brontal takes a number from 1 to 255 or a device path)";
            return false;
        }
        device = path.data();
    }
    // Through links (/dev/serial/by-id/...) to the device itself.
    struct stat info {};
    if (::stat(device.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        identity = "char " + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
        return true;
    }
    std::array<char, PATH_MAX> real{};
    identity = ::realpath(device.c_str(), real.data()) != nullptr ? real.data() : device;
    return true;
}

}  // namespace station
