// quorvel-sim: plays the Quorvel console on a pseudo-terminal in real time.
#include "quorvel_model.h"

#include "brontal_record.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "brontal_version.h"

namespace {

using quorvel_sim::colon_reply;
using quorvel_sim::line_fault;
using quorvel_sim::line_ref;

constexpr int exit_usage = 2;
constexpr uint32_t max_ms = 3'600'000;
constexpr uint32_t max_bytes = quorvel_sim::output_capacity - 64;  // leave room for replies

struct config {
    quorvel_sim::options opt{};
    const char* link = nullptr;
    const char* transcript = nullptr;
    const char* replay = nullptr;
    const char* show = nullptr;
    bool help = false;
    bool version = false;
};

enum option_id : int {
    opt_link = 1000,
    opt_paced,
    opt_transcript,
    opt_active,
    opt_dle_delay,
    opt_no_dle,
    opt_noise,
    opt_refuse_activation,
    opt_refuse_57600,
    opt_reject_fill,
    opt_reject_offset,
    opt_file1_lines,
    opt_reject_line,
    opt_reject_line_always,
    opt_silent_line,
    opt_silent_probe,
    opt_colon_late,
    opt_no_colon,
    opt_prompt_after_rb,
    opt_y_bytes,
    opt_y_gap,
    opt_y_delay,
    opt_vanish_after,
    opt_vanish_at_wake,
    opt_vanish_after_y,
    opt_flood,
    opt_y_flood,
    opt_baud,
    opt_chatter,
    opt_control_bytes,
    opt_latency,
    opt_replay,
    opt_show,
    opt_help,
    opt_version,
};

constexpr std::array<option, 36> long_options{{
    {"link", required_argument, nullptr, opt_link},
    {"paced", no_argument, nullptr, opt_paced},
    {"transcript", required_argument, nullptr, opt_transcript},
    {"active", no_argument, nullptr, opt_active},
    {"dle-delay", required_argument, nullptr, opt_dle_delay},
    {"no-dle", no_argument, nullptr, opt_no_dle},
    {"noise", required_argument, nullptr, opt_noise},
    {"refuse-activation", no_argument, nullptr, opt_refuse_activation},
    {"refuse-57600", no_argument, nullptr, opt_refuse_57600},
    {"reject-fill", no_argument, nullptr, opt_reject_fill},
    {"reject-offset", no_argument, nullptr, opt_reject_offset},
    {"file1-lines", required_argument, nullptr, opt_file1_lines},
    {"reject-line", required_argument, nullptr, opt_reject_line},
    {"reject-line-always", required_argument, nullptr, opt_reject_line_always},
    {"silent-line", required_argument, nullptr, opt_silent_line},
    {"silent-probe", no_argument, nullptr, opt_silent_probe},
    {"colon-late", required_argument, nullptr, opt_colon_late},
    {"no-colon", no_argument, nullptr, opt_no_colon},
    {"prompt-after-rb", no_argument, nullptr, opt_prompt_after_rb},
    {"y-bytes", required_argument, nullptr, opt_y_bytes},
    {"y-gap", required_argument, nullptr, opt_y_gap},
    {"y-delay", required_argument, nullptr, opt_y_delay},
    {"vanish-after", required_argument, nullptr, opt_vanish_after},
    {"vanish-at-wake", no_argument, nullptr, opt_vanish_at_wake},
    {"vanish-after-y", required_argument, nullptr, opt_vanish_after_y},
    {"flood", required_argument, nullptr, opt_flood},
    {"y-flood", required_argument, nullptr, opt_y_flood},
    {"baud", required_argument, nullptr, opt_baud},
    {"chatter", required_argument, nullptr, opt_chatter},
    {"control-bytes", no_argument, nullptr, opt_control_bytes},
    {"latency", required_argument, nullptr, opt_latency},
    {"replay", required_argument, nullptr, opt_replay},
    {"show", required_argument, nullptr, opt_show},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
}};

constexpr const char* help_text =
    "Usage: quorvel-sim [OPTION]...\n"
    "Play a Quorvel console on a pseudo-terminal. The first line on stdout is the\n"
    "path of the terminal to open; the simulator runs until SIGTERM or SIGINT.\n"
    "\n"
    "  --link PATH               also make PATH a symlink to the terminal (removed at exit)\n"
    "  --paced                   take 10 bit times per byte at the line speed, both ways\n"
    "  --transcript FILE         log every byte received from the host to FILE\n"
    "  --active                  console already active at start (no wake-up needed)\n"
    "  --dle-delay MS            answer ENQ after MS milliseconds (default 20)\n"
    "  --no-dle                  never answer ENQ\n"
    "  --noise N                 send N noise bytes before the DLE\n"
    "  --refuse-activation       answer the first command after activation with '?'\n"
    "  --refuse-57600            reject \"c b57600\" and stay at 9600\n"
    "  --reject-fill             reject the memory fill\n"
    "  --reject-offset           reject the load offset\n"
    "  --file1-lines N           file 1 has N lines (needed to address lines of file 2)\n"
    "  --reject-line F:L         reject line L of file F once\n"
    "  --reject-line-always F:L  reject line L of file F every time\n"
    "  --silent-line F:L         never answer line L of file F\n"
    "  --silent-probe            no answer to the bare CR after a failed line\n"
    "  --colon-late MS           send the ':' after RB only MS milliseconds later\n"
    "  --no-colon                answer RB with \"busy\" and no ':'\n"
    "  --prompt-after-rb         answer RB with a prompt instead of ':'\n"
    "  --y-bytes N               progress bytes after Y (default 100)\n"
    "  --y-gap MS                milliseconds between progress bytes (default 20)\n"
    "  --y-delay MS              milliseconds from \"Y\" to the first progress byte (default 300)\n"
    "  --vanish-after F:L        hang up once the answer to line L of file F is out\n"
    "  --vanish-at-wake          hang up when the ENQ comes, without answering it\n"
    "  --vanish-after-y MS       hang up MS milliseconds after \"Y\"\n"
    "  --flood F:L:N             send N junk bytes right after the answer to line L of file F\n"
    "  --y-flood SECONDS         after \"Y\", junk at the line speed for SECONDS instead of the\n"
    "                            progress bytes, then silence (from --y-delay on)\n"
    "  --baud RATE               the device's line speed at start (default 9600), as after\n"
    "                            an earlier run left it at 57600\n"
    "  --chatter RATE            junk without end from the start at RATE, as a device of\n"
    "                            another speed on the line would send\n"
    "  --control-bytes           start each rejection with ESC [2J and a shift-out (0E)\n"
    "  --latency MS              hold every byte MS milliseconds each way, as a USB adapter does\n"
    "  --replay RECORD           play the device's side of an update that brontal recorded\n"
    "                            (BRONTAL_RECORD=RECORD): once the host has written what the\n"
    "                            record shows, answer with the bytes it read, at the same\n"
    "                            delays; the fault options do not apply\n"
    "  --show RECORD             print a record as a person reads it, one exchange a line,\n"
    "                            and exit\n"
    "  --help                    show this help and exit\n"
    "  --version                 show the version and exit\n"
    "\n"
    "Files: 1 and 2 are the lines after \"LOAD\", 3 the lines after \"g\"; lines count\n"
    "from 1 and advance only when a line is accepted. N is at most 4000.\n"
    "\n"
    "Transcript: a header line starting with '#', then one line per received byte:\n"
    "  MS_SINCE_START HOST_BAUD HEX NAME      e.g. \"    1234.567   9600 0d CR\"\n"
    "printed as \"%12.3f %6u %02x %s\". NAME is the character itself when printable,\n"
    "SP for space, CR, LF, ENQ, DLE, NUL, or '.' for any other byte. HOST_BAUD is the\n"
    "speed the host had set; a byte whose speed differs from the device's is lost.\n"
    "\n"
    "Replay: when the host sends a byte or uses a line speed other than the record's,\n"
    "standard error and the transcript say where the two parted, and the simulator\n"
    "answers nothing more; it listens on until SIGTERM or SIGINT. Where the recorded\n"
    "port stopped answering, the simulator hangs up.\n"
    "\n"
    "Exit status: 0 on SIGTERM/SIGINT or after a hang-up, 1 on a system error,\n"
    "2 on a bad option.\n";

volatile sig_atomic_t stop_requested = 0;
const char* link_to_remove = nullptr;

void on_signal(int /*signal_number*/) { stop_requested = 1; }

int usage_error(const char* what, const char* arg) {
    if (arg != nullptr) {
        std::fprintf(stderr, "quorvel-sim: %s: %s (see --help)\n", what, arg);
    } else {
        std::fprintf(stderr, "quorvel-sim: %s (see --help)\n", what);
    }
    return exit_usage;
}

bool parse_u32(const char* s, uint32_t lo, uint32_t hi, uint32_t& out) {
    if (s == nullptr || std::isdigit(static_cast<unsigned char>(*s)) == 0) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The speeds a host can set on the terminal (baud_number below).
constexpr std::array<uint32_t, 11> known_rates{110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

bool parse_rate(const char* s, uint32_t& out) {
    uint32_t rate = 0;
    if (!parse_u32(s, 1, UINT32_MAX, rate)) return false;
    if (std::find(known_rates.begin(), known_rates.end(), rate) == known_rates.end()) return false;
    out = rate;
    return true;
}

// "F:L" or, with count != nullptr, "F:L:N".
bool parse_line_ref(const char* s, line_ref& r, uint32_t* count) {
    std::array<char, 64> buf{};
    const size_t length = std::strlen(s);
    if (length >= buf.size()) return false;
    std::memcpy(buf.data(), s, length + 1);
    char* second = std::strchr(buf.data(), ':');
    if (second == nullptr) return false;
    *second++ = '\0';
    char* third = std::strchr(second, ':');
    if ((third != nullptr) != (count != nullptr)) return false;
    if (third != nullptr) *third++ = '\0';
    uint32_t file = 0;
    if (!parse_u32(buf.data(), 1, 3, file) || !parse_u32(second, 1, 100'000'000, r.line)) return false;
    r.file = static_cast<uint8_t>(file);
    return count == nullptr || parse_u32(third, 1, max_bytes, *count);
}

int parse_args(int argc, char** argv, config& c) {
    opterr = 0;
    bool fault_given = false;
    bool colon_given = false;
    int id = 0;
    while ((id = getopt_long(argc, argv, ":", long_options.data(), nullptr)) != -1) {
        const char* arg = optarg;
        quorvel_sim::options& o = c.opt;
        switch (id) {
            case opt_link:
                c.link = arg;
                break;
            case opt_paced:
                o.paced = true;
                break;
            case opt_transcript:
                c.transcript = arg;
                break;
            case opt_active:
                o.console_active = true;
                break;
            case opt_dle_delay:
                if (!parse_u32(arg, 0, max_ms, o.dle_delay_ms))
                    return usage_error("--dle-delay needs milliseconds", arg);
                break;
            case opt_no_dle:
                o.enq_unanswered = true;
                break;
            case opt_noise:
                if (!parse_u32(arg, 0, max_bytes, o.noise_before_dle))
                    return usage_error("--noise needs a count up to 4000", arg);
                break;
            case opt_refuse_activation:
                o.refuse_activation = true;
                break;
            case opt_refuse_57600:
                o.refuse_57600 = true;
                break;
            case opt_reject_fill:
                o.reject_fill = true;
                break;
            case opt_reject_offset:
                o.reject_offset = true;
                break;
            case opt_file1_lines:
                if (!parse_u32(arg, 1, 100'000'000, o.file1_lines))
                    return usage_error("--file1-lines needs a positive count", arg);
                break;
            case opt_reject_line:
            case opt_reject_line_always:
            case opt_silent_line:
                if (fault_given)
                    return usage_error("only one of --reject-line, --reject-line-always, --silent-line", nullptr);
                fault_given = true;
                if (!parse_line_ref(arg, o.fault_at, nullptr))
                    return usage_error("expected FILE:LINE with FILE 1..3 and LINE from 1", arg);
                o.fault = id == opt_reject_line          ? line_fault::reject_once
                          : id == opt_reject_line_always ? line_fault::reject_always
                                                         : line_fault::never_answer;
                break;
            case opt_silent_probe:
                o.probe_unanswered = true;
                break;
            case opt_colon_late:
            case opt_no_colon:
            case opt_prompt_after_rb:
                if (colon_given) return usage_error("only one of --colon-late, --no-colon, --prompt-after-rb", nullptr);
                colon_given = true;
                o.colon = id == opt_colon_late ? colon_reply::late
                          : id == opt_no_colon ? colon_reply::never
                                               : colon_reply::prompt;
                if (id == opt_colon_late && !parse_u32(arg, 0, max_ms, o.colon_delay_ms))
                    return usage_error("--colon-late needs milliseconds", arg);
                break;
            case opt_y_bytes:
                if (!parse_u32(arg, 0, max_bytes, o.y_bytes))
                    return usage_error("--y-bytes needs a count up to 4000", arg);
                break;
            case opt_y_gap:
                if (!parse_u32(arg, 0, max_ms, o.y_gap_ms)) return usage_error("--y-gap needs milliseconds", arg);
                break;
            case opt_y_delay:
                if (!parse_u32(arg, 0, max_ms, o.y_start_delay_ms))
                    return usage_error("--y-delay needs milliseconds", arg);
                break;
            case opt_vanish_after:
                if (!parse_line_ref(arg, o.vanish_after, nullptr))
                    return usage_error("expected FILE:LINE with FILE 1..3 and LINE from 1", arg);
                break;
            case opt_vanish_at_wake:
                o.vanish_at_wake = true;
                break;
            case opt_vanish_after_y:
                if (!parse_u32(arg, 0, max_ms, o.vanish_after_y_ms))
                    return usage_error("--vanish-after-y needs milliseconds", arg);
                o.vanish_after_y = true;
                break;
            case opt_y_flood:
                if (!parse_u32(arg, 1, max_ms / 1000, o.y_flood_ms))
                    return usage_error("--y-flood needs seconds, 1 to 3600", arg);
                o.y_flood_ms *= 1000;
                break;
            case opt_baud:
                if (!parse_rate(arg, o.start_baud)) return usage_error("--baud needs a line speed", arg);
                break;
            case opt_chatter:
                if (!parse_rate(arg, o.chatter_baud)) return usage_error("--chatter needs a line speed", arg);
                break;
            case opt_flood:
                if (!parse_line_ref(arg, o.flood_after, &o.flood_bytes))
                    return usage_error("expected FILE:LINE:COUNT with FILE 1..3, LINE from 1, COUNT 1..4000", arg);
                break;
            case opt_control_bytes:
                o.rejection_controls = true;
                break;
            case opt_latency:
                if (!parse_u32(arg, 0, 1000, o.latency_ms))
                    return usage_error("--latency needs milliseconds up to 1000", arg);
                break;
            case opt_replay:
                c.replay = arg;
                break;
            case opt_show:
                c.show = arg;
                break;
            case opt_help:
                c.help = true;
                break;
            case opt_version:
                c.version = true;
                break;
            case ':':
                return usage_error("option needs a value", argv[optind - 1]);
            default:
                return usage_error("unknown option", argv[optind - 1]);
        }
    }
    if (optind < argc) return usage_error("unexpected argument", argv[optind]);
    if (const char* why = quorvel_sim::options_error(c.opt)) return usage_error(why, nullptr);
    return 0;
}

uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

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

// The pty pair shares one set of settings: the master shows the speed the
// host set on its side.
uint32_t host_baud(int master) {
    termios t{};
    if (tcgetattr(master, &t) != 0) return 0;
    return baud_number(cfgetospeed(&t));
}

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

struct pty {
    int master = -1;
    std::array<char, 256> path{};
};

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

// Bytes taken from the model but not yet accepted by the master.
struct pending_output {
    std::array<uint8_t, 1024> bytes{};
    uint32_t start = 0;
    uint32_t len = 0;
    bool sent_since_input = false;  // written to the host since its last byte
};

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

void drain_model(quorvel_sim::device& d, int master, uint64_t now, pending_output& out) {
    if (out.len == 0) out.start = 0;
    const uint32_t baud = host_baud(master);
    uint8_t b = 0;
    while (out.start + out.len < out.bytes.size() && take_output(d, now, baud, b)) out.bytes[out.start + out.len++] = b;
    flush_pending(master, out);
}

void sleep_ms(uint32_t n) {
    timespec ts{static_cast<time_t>(n / 1000), static_cast<long>(n % 1000) * 1'000'000L};
    nanosleep(&ts, nullptr);
}

// Lets the host read what is already on the line, then hangs up. What the
// host has read cannot be seen from the master: its next bytes (or 2 s of
// quiet) show that it has had the answer. With nothing sent since its last
// byte there is nothing to wait for.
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

// The transcript, the terminal and its link, and the signals that end the
// run, which only ppoll lets in (through original). 0 or the exit status.
int start_up(const config& c, FILE*& transcript, pty& p, sigset_t& original) {
    if (c.transcript != nullptr && (transcript = open_transcript(c.transcript)) == nullptr) return 1;
    if (!open_pty(p)) {
        std::fprintf(stderr, "quorvel-sim: cannot set up a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    // The link first: once the path is printed, the terminal is ready.
    if (c.link != nullptr && !make_link(c.link, p.path.data())) return 1;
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

int run(const config& c) {
    const uint64_t start = monotonic_us();
    FILE* transcript = nullptr;
    pty p;
    sigset_t original{};
    if (const int rc = start_up(c, transcript, p, original); rc != 0) return rc;

    static quorvel_sim::device d;
    reset(d, c.opt);
    pending_output out;
    bool read_trouble = false;

    while (stop_requested == 0) {
        uint64_t now = monotonic_us() - start;
        drain_model(d, p.master, now, out);
        if (quorvel_sim::vanished(d, now) && output_ready(d, now) == 0) {
            hang_up(p, out);
            break;
        }

        // Wait for the next model event, but never spin: a full output buffer
        // waits for the line instead of the clock.
        uint64_t wait_us = UINT64_MAX;
        const uint64_t next = next_event_us(d);
        if (next != UINT64_MAX) wait_us = next > now ? next - now : 0;
        if (out.len > 0) wait_us = std::max<uint64_t>(std::min<uint64_t>(wait_us, 100'000), 10'000);
        std::array<uint8_t, 256> buf{};
        const std::size_t n = read_host(p.master, out.len > 0, wait_us, original, read_trouble, buf);
        if (n == 0) continue;
        out.sent_since_input = false;
        now = monotonic_us() - start;
        const uint32_t baud = host_baud(p.master);
        for (std::size_t i = 0; i < n; ++i) {
            transcribe(transcript, now, baud, buf[i]);
            receive(d, buf[i], baud, now);
        }
    }

    shut_down(p, transcript);
    return 0;
}

// Replay of a record: the host's writes are matched byte by byte against the
// record's; once one is complete, the reads that followed it are due at their
// recorded delays after it.
using quorvel_sim::record_event;

// A recorded read is sent this much before the moment the host read it: it
// had arrived by then, and the host looks only every few milliseconds.
constexpr uint64_t replay_lead_us = 3000;

struct replay_output {
    uint64_t due_us = 0;
    uint32_t baud = 0;
    uint8_t byte = 0;
    bool hang_up = false;  // the recorded port stopped answering here
};

struct replayer {
    const quorvel_sim::recording* record = nullptr;
    std::size_t write_event = 0;  // the write being matched; events.size() when none is left
    std::size_t write_pos = 0;
    std::deque<replay_output> due;
    bool answered = false;  // the write before write_event was answered
    bool parted = false;
};

// Queues the events after `from` up to the next write, timed from base_us,
// the moment the write before them (recorded at base_ms) was complete.
void schedule_group(replayer& r, std::size_t from, uint64_t base_us, uint32_t base_ms) {
    const std::vector<record_event>& events = r.record->events;
    const std::size_t first = r.due.size();
    r.answered = false;
    std::size_t i = from;
    for (; i < events.size() && events[i].what != record_event::kind::write; ++i) {
        const record_event& e = events[i];
        if (e.what != record_event::kind::read && e.what != record_event::kind::lost) continue;
        const uint64_t delay_us = static_cast<uint64_t>(e.ms - base_ms) * 1000u;
        replay_output o;
        o.due_us = base_us + (delay_us > replay_lead_us ? delay_us - replay_lead_us : 0);
        o.hang_up = e.what == record_event::kind::lost;
        o.baud = e.baud;
        if (!o.hang_up) o.byte = static_cast<uint8_t>(e.bytes[0]);
        r.answered = r.answered || !o.hang_up;
        r.due.push_back(o);
    }
    // Bytes read together were on the line one after the other, at its speed:
    // each ends by the time the host read the last, so each is there in time.
    for (std::size_t k = r.due.size(); k-- > first + 1;) {
        const uint64_t per_byte = quorvel_sim::byte_time_us(r.due[k - 1].baud);
        uint64_t& earlier = r.due[k - 1].due_us;
        const uint64_t latest = r.due[k].due_us > base_us + per_byte ? r.due[k].due_us - per_byte : base_us;
        if (!r.due[k].hang_up && earlier > latest) earlier = latest;
    }
    r.write_event = i;
    r.write_pos = 0;
}

// A port lost right after a write: the simulator hung up as that write came.
// Having answered the write before, it had waited for the host to take the
// answer and read none of the new bytes (see hang_up); else it had read them.
bool hangs_up_unread(const replayer& r) {
    const std::vector<record_event>& events = r.record->events;
    return !r.parted && r.answered && r.write_pos == 0 && r.write_event + 1 < events.size() &&
           events[r.write_event + 1].what == record_event::kind::lost;
}

std::string byte_text(uint8_t b) {
    std::array<char, 8> hex{};
    std::snprintf(hex.data(), hex.size(), "%02x", b);
    return std::string(hex.data()) + " \"" + quorvel_sim::shown(std::string(1, static_cast<char>(b))) + "\"";
}

void part(replayer& r, FILE* transcript, const std::string& why) {
    std::fprintf(stderr, "quorvel-sim: replay: %s; no more answers\n", why.c_str());
    if (transcript != nullptr) {
        std::fprintf(transcript, "# parted from the record: %s\n", why.c_str());
        std::fflush(transcript);
    }
    r.parted = true;
    r.due.clear();
}

// One byte from the host, at now_us and the host's line speed.
void replay_receive(replayer& r, FILE* transcript, uint8_t b, uint32_t baud, uint64_t now_us) {
    if (r.parted) return;
    const std::vector<record_event>& events = r.record->events;
    std::array<char, 160> where{};
    if (r.write_event >= events.size()) {
        std::snprintf(where.data(), where.size(), "at %.3f ms the host sent ", static_cast<double>(now_us) / 1000.0);
        part(r, transcript,
             std::string(where.data()) + byte_text(b) + " at " + std::to_string(baud) +
                 " baud after the last byte of the record");
        return;
    }
    const record_event& w = events[r.write_event];
    const auto expected = static_cast<uint8_t>(w.bytes[r.write_pos]);
    if (b != expected || baud != w.baud) {
        std::snprintf(where.data(), where.size(),
                      "the host parted from the record at its line %u (a write at %u ms), byte %zu of %zu: ", w.line,
                      w.ms, r.write_pos + 1, w.bytes.size());
        part(r, transcript,
             std::string(where.data()) + "the record has " + byte_text(expected) + " at " + std::to_string(w.baud) +
                 " baud, the host sent " + byte_text(b) + " at " + std::to_string(baud) + " baud");
        return;
    }
    // The host went on sooner than it did in the record: what it had not yet
    // read then is there now.
    if (r.write_pos == 0) {
        for (replay_output& o : r.due) o.due_us = std::min(o.due_us, now_us);
    }
    if (++r.write_pos == w.bytes.size()) schedule_group(r, r.write_event + 1, now_us, w.ms);
}

int run_replay(const config& c) {
    static quorvel_sim::recording record;
    std::string error;
    if (!quorvel_sim::load_record(c.replay, record, error)) {
        std::fprintf(stderr, "quorvel-sim: %s\n", error.c_str());
        return 1;
    }
    const uint64_t start = monotonic_us();
    FILE* transcript = nullptr;
    pty p;
    sigset_t original{};
    if (const int rc = start_up(c, transcript, p, original); rc != 0) return rc;
    if (transcript != nullptr) {
        std::fprintf(transcript, "# replay of %s\n", c.replay);
        std::fflush(transcript);
    }

    replayer r;
    r.record = &record;
    schedule_group(r, 0, 0, 0);
    pending_output out;
    bool read_trouble = false;

    while (stop_requested == 0) {
        uint64_t now = monotonic_us() - start;
        bool hanging_up = false;
        while (!r.due.empty() && r.due.front().due_us <= now && out.len + out.start < out.bytes.size()) {
            if (r.due.front().hang_up) {
                hanging_up = true;
                break;
            }
            out.bytes[out.start + out.len++] = r.due.front().byte;
            r.due.pop_front();
        }
        flush_pending(p.master, out);
        if (hanging_up) {
            for (int i = 0; i < 200 && out.len > 0 && flush_pending(p.master, out); ++i) sleep_ms(1);
            close(p.master);
            p.master = -1;
            break;
        }

        uint64_t wait_us = UINT64_MAX;
        if (!r.due.empty()) wait_us = r.due.front().due_us > now ? r.due.front().due_us - now : 0;
        if (out.len > 0) wait_us = std::max<uint64_t>(std::min<uint64_t>(wait_us, 100'000), 1'000);
        std::array<uint8_t, 256> buf{};
        const std::size_t n = read_host(p.master, out.len > 0, wait_us, original, read_trouble, buf);
        if (n == 0) continue;
        now = monotonic_us() - start;
        const uint32_t baud = host_baud(p.master);
        if (hangs_up_unread(r)) {
            close(p.master);
            p.master = -1;
            break;
        }
        for (std::size_t i = 0; i < n; ++i) {
            transcribe(transcript, now, baud, buf[i]);
            replay_receive(r, transcript, buf[i], baud, now);
        }
    }

    shut_down(p, transcript);
    return 0;
}

int show(const char* path) {
    quorvel_sim::recording record;
    std::string error;
    if (!quorvel_sim::load_record(path, record, error)) {
        std::fprintf(stderr, "quorvel-sim: %s\n", error.c_str());
        return 1;
    }
    std::fputs(quorvel_sim::show_record(record).c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    config c;
    if (const int rc = parse_args(argc, argv, c); rc != 0) return rc;
    if (c.help) {
        std::fputs(help_text, stdout);
        return 0;
    }
    if (c.version) {
        std::fputs("quorvel-sim " BRONTAL_VERSION "\n", stdout);
        return 0;
    }
    if (c.show != nullptr) return show(c.show);
    if (c.replay != nullptr) return run_replay(c);
    return run(c);
}
