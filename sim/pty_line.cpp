// The simulator's side of a pseudo-terminal: the terminal, its link, the
// signals that end a run, reading the host's bytes, writing the device's and
// the transcript of what the host sent.
#include "pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvel_sim {

volatile sig_atomic_t stop_requested = 0;

namespace {

const char* link_to_remove = nullptr;

void on_signal(int /*signal_number*/) { stop_requested = 1; }

}  // namespace

uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {

uint32_t baud_number(speed_t s) {
    switch (s) {
        case B110:
            return 110;
        case B300:
            return 300;
        case B600:
            return 600;
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        default:
            return 0;
    }
}

}  // namespace

// The pty pair shares one set of settings: the master shows the speed the
// host set on its side.
uint32_t host_baud(int master) {
    termios t{};
    if (tcgetattr(master, &t) != 0) return 0;
    return baud_number(cfgetospeed(&t));
}

namespace {

const char* byte_name(uint8_t b, std::array<char, 2>& one) {
    switch (b) {
        case 0x00:
            return "NUL";
        case 0x05:
            return "ENQ";
        case 0x0A:
            return "LF";
        case 0x0D:
            return "CR";
        case 0x10:
            return "DLE";
        case 0x20:
            return "SP";
        default:
            break;
    }
    one[0] = b > 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    one[1] = '\0';
    return one.data();
}

bool open_pty(pty& p) {
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) return false;
    const char* name = ptsname(p.master);
    if (name == nullptr) return false;
    const size_t length = std::strlen(name);
    if (length >= p.path.size()) return false;
    std::memcpy(p.path.data(), name, length + 1);
    // Raw at 9600 from the start. The settings outlive this descriptor, which
    // is closed at once: a simulator that kept the terminal open would be a
    // second holder of the host's port.
    const int slave = open(p.path.data(), O_RDWR | O_NOCTTY);
    if (slave < 0) return false;
    termios t{};
    const bool set = tcgetattr(slave, &t) == 0 && [&] {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        return tcsetattr(slave, TCSANOW, &t) == 0;
    }();
    close(slave);
    if (!set) return false;
    const int flags = fcntl(p.master, F_GETFL);
    return flags >= 0 && fcntl(p.master, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool make_link(const char* link, const char* target) {
    struct stat st {};
    if (lstat(link, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "quorvel-sim: %s exists and is not a symlink\n", link);
            return false;
        }
        unlink(link);
    }
    if (symlink(target, link) != 0) {
        std::fprintf(stderr, "quorvel-sim: cannot create %s: %s\n", link, std::strerror(errno));
        return false;
    }
    link_to_remove = link;
    return true;
}

}  // namespace

bool flush_pending(int master, pending_output& out) {
    while (out.len > 0) {
        const ssize_t n = write(master, out.bytes.data() + out.start, out.len);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n > 0) out.sent_since_input = true;
        out.start += static_cast<uint32_t>(n);
        out.len -= static_cast<uint32_t>(n);
    }
    out.start = 0;
    return true;
}

void sleep_ms(uint32_t n) {
    timespec ts{static_cast<time_t>(n / 1000), static_cast<long>(n % 1000) * 1'000'000L};
    nanosleep(&ts, nullptr);
}

// Waits up to wait_us (UINT64_MAX: no limit) for the host's bytes, and for
// room on the line while output is pending; returns how many it read into buf,
// 0 for none. Signals get in only during the wait.
std::size_t read_host(int master, bool output_pending, uint64_t wait_us, const sigset_t& original, bool& read_trouble,
                      std::array<uint8_t, 256>& buf) {
    // With no host on the line the master reports a hang-up at once, which
    // would make ppoll spin and never let a signal in: leave the line out of
    // one short wait, then look again.
    if (read_trouble) wait_us = std::min<uint64_t>(wait_us, 10'000);
    timespec ts{};
    if (wait_us != UINT64_MAX) {
        ts.tv_sec = static_cast<time_t>(wait_us / 1'000'000);
        ts.tv_nsec = static_cast<long>(wait_us % 1'000'000) * 1000L;
    }
    pollfd pfd{read_trouble ? -1 : master, static_cast<short>(POLLIN | (output_pending ? POLLOUT : 0)), 0};
    const int ready = ppoll(&pfd, 1, wait_us == UINT64_MAX ? nullptr : &ts, &original);
    read_trouble = false;
    if (ready <= 0 || (pfd.revents & POLLIN) == 0) {
        if ((pfd.revents & (POLLHUP | POLLERR)) != 0) read_trouble = true;
        return 0;
    }
    const ssize_t n = read(master, buf.data(), buf.size());
    if (n <= 0) {
        read_trouble = n == 0 || (errno != EAGAIN && errno != EINTR);
        return 0;
    }
    return static_cast<std::size_t>(n);
}

// Lets the host read what is already on the line, then hangs up. What the
// host has read cannot be seen from the master: its next bytes (or 2 s of
// quiet) show that it has had the answer. With nothing sent since its last
// byte there is nothing to wait for.
void hang_up(pty& p, pending_output& out) {
    for (int i = 0; i < 200 && out.len > 0 && stop_requested == 0; ++i) {
        if (!flush_pending(p.master, out)) break;
        if (out.len > 0) sleep_ms(10);
    }
    if (out.sent_since_input) {
        pollfd pfd{p.master, POLLIN, 0};
        poll(&pfd, 1, 2000);
    }
    close(p.master);
    p.master = -1;
}

namespace {

FILE* open_transcript(const char* path) {
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "quorvel-sim: cannot open %s: %s\n", path, std::strerror(errno));
        return nullptr;
    }
    std::fprintf(f, "# quorvel-sim transcript: ms_since_start host_baud hex name (bytes from the host)\n");
    std::fflush(f);
    return f;
}

}  // namespace

// The transcript, the terminal and its link, and the signals that end the
// run, which only ppoll lets in (through original). 0 or the exit status.
int start_up(const char* link, const char* transcript_path, FILE*& transcript, pty& p, sigset_t& original) {
    if (transcript_path != nullptr && (transcript = open_transcript(transcript_path)) == nullptr) return 1;
    if (!open_pty(p)) {
        std::fprintf(stderr, "quorvel-sim: cannot set up a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    // The link first: once the path is printed, the terminal is ready.
    if (link != nullptr && !make_link(link, p.path.data())) return 1;
    std::printf("%s\n", p.path.data());
    std::fflush(stdout);

    sigset_t blocked{};
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &original);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void shut_down(const pty& p, FILE* transcript) {
    if (p.master >= 0) close(p.master);
    if (transcript != nullptr) std::fclose(transcript);
    if (link_to_remove != nullptr) unlink(link_to_remove);
}

void transcribe(FILE* transcript, uint64_t now, uint32_t baud, uint8_t b) {
    if (transcript == nullptr) return;
    std::array<char, 2> one{};
    std::fprintf(transcript, "%12.3f %6u %02x %s\n", static_cast<double>(now) / 1000.0, baud, b, byte_name(b, one));
    std::fflush(transcript);
}

}  // namespace quorvel_sim
