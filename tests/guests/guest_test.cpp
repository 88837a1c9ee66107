// brontal on the kernel's own serial drivers: each case boots a QEMU guest
// (tests/guests/make-guest) with the 8250 UART or an FTDI USB adapter wired
// to quorvel-sim on a pseudo-terminal of this machine, and runs the same case
// directly on a pseudo-terminal beside it. The simulator's transcripts of the
// two runs must agree, byte for byte and speed for speed. Every case keeps its
// files (console, transcripts, kernel log) in build/guests/cases/<case>.
// Skipped where QEMU or the guest is missing, unless BRONTAL_GUESTS_REQUIRED
// is set (make test-guests).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "in_process_twin.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using test_support::now_seconds;
using test_support::speed_run;

const fs::path work_dir = GUEST_WORK_DIR;
const fs::path guest_dir = work_dir / "guest";
constexpr double guest_deadline_seconds = 150;

enum class wiring { uart, adapter };

std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// A load file that tools/make-load-file writes for these arguments, made once.
std::string made_load_file(const std::vector<std::string>& args) {
    static std::map<std::vector<std::string>, std::string> made;
    const auto [at, fresh] = made.try_emplace(args);
    if (fresh) {
        std::vector<std::string> command{MAKE_LOAD_FILE};
        command.insert(command.end(), args.begin(), args.end());
        const test_support::run_result r = test_support::run_program(command, 30);
        if (r.exit_code != 0) {
            std::fprintf(stderr, "%s failed:\n%s", MAKE_LOAD_FILE, r.err.c_str());
            std::abort();
        }
        at->second = r.out;
    }
    return at->second;
}

// S1 records of 16 bytes each, then the end record; CR LF line ends.
std::string s_records(int count) { return made_load_file({std::to_string(count), "--end"}); }

// Intel HEX data records of 16 bytes each, then the end record; LF line ends.
std::string hex_records(int count) {
    return made_load_file({std::to_string(count), "--format", "ihex", "--end", "--lf"});
}

// The three load files of a case. Every line is an exchange that waits at
// most 250 ms for its prompt, which a guest on a loaded machine may now and
// then miss: short files keep that rare. A long file lets the adapter be
// pulled out well inside it.
struct load_files {
    std::string one = s_records(3);
    std::string two = "plain text line\nanother plain line\n";
    std::string three = hex_records(3);
};
constexpr int long_file_lines = 300;

std::string base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos) continue;  // padding, line ends
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// What the device has received so far, read as the simulator appends it.
class received_bytes {
public:
    explicit received_bytes(fs::path path) : path_(std::move(path)) {}
    ~received_bytes() {
        if (fd_ >= 0) close(fd_);
    }
    received_bytes(const received_bytes&) = delete;
    received_bytes& operator=(const received_bytes&) = delete;

    const std::string& update() {
        if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[65536];
        ssize_t n = 0;
        while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) partial_.append(buf, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = partial_.find('\n')) != std::string::npos) {
            if (const auto b = test_support::transcript_line(partial_.substr(0, end))) bytes_.push_back(b->value);
            partial_.erase(0, end + 1);
        }
        return bytes_;
    }

private:
    fs::path path_;
    int fd_ = -1;
    std::string partial_;
    std::string bytes_;
};

// When to pull the adapter out: once the device has received `after` and
// `lines` line ends more, and `delay` seconds have passed since.
struct unplug_point {
    std::string after;
    int lines = 0;
    double delay = 0;

    bool reached_in(const std::string& received) const {
        const std::size_t at = received.find(after);
        if (at == std::string::npos) return false;
        int ends = 0;
        for (std::size_t i = at + after.size(); i < received.size(); ++i) ends += received[i] == '\r';
        return ends >= lines;
    }
};

// part is what the device got before the line went away: every byte and speed
// as in whole, which goes on further.
bool is_beginning_of(const std::vector<speed_run>& part, const std::vector<speed_run>& whole) {
    if (part.size() > whole.size()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i].first != whole[i].first) return false;
        const bool last = i + 1 == part.size();
        if (last ? whole[i].second.rfind(part[i].second, 0) != 0 : part[i].second != whole[i].second) return false;
    }
    return true;
}

std::string flat(const std::vector<speed_run>& runs) {
    std::string s;
    for (const speed_run& r : runs) s += r.second;
    return s;
}

// Sends one command to the QEMU monitor; returns its answer.
std::string monitor_command(const std::string& socket_path, const std::string& command) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return "cannot reach the monitor";
    }
    const std::string line = command + "\n";
    std::string answer;
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        // The greeting's prompt, then the one after the command.
        const double end = now_seconds() + 5;
        std::size_t prompts = 0;
        while (prompts < 2 && now_seconds() < end) {
            answer += test_support::read_available(fd, 100);
            prompts = 0;
            for (std::size_t at = answer.find("(qemu)"); at != std::string::npos; at = answer.find("(qemu)", at + 1)) {
                ++prompts;
            }
        }
    }
    close(fd);
    return answer;
}

struct guest_case {
    wiring line = wiring::uart;
    std::string speed_switch = "-f";
    std::vector<std::string> sim_options;
    load_files files;
    int hold = 0;         // a second process holds the port: 1 locked, 2 open only
    bool unplug = false;  // pull the adapter out at `when`
    unplug_point when;
    bool record = false;  // brontal in the guest writes a record (BRONTAL_RECORD)
    std::string wait;     // BRONTAL_WAIT, in the guest and beside it
};

// How brontal ended in the guest, and the guest's clock along the way.
struct guest_result {
    bool reported = false;  // the guest got to the end and said so
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string kernel;
    std::string record;
    double booted = -1;      // guest seconds from kernel start to init
    double port_ready = -1;  // ... to the port being there
    double seconds = -1;     // brontal's run
    double unplugged = -1;   // from brontal's start to the port going away, -1 if never
    double cpu_after_unplug = 0;
    double wall = 0;  // QEMU on this machine, start to power-off
    bool unplug_sent = false;
};

// The same case on a pseudo-terminal of this machine.
struct pty_result {
    test_support::run_result run;
    std::vector<speed_run> received;
    std::string port;
};

class Guests : public testing::Test {
protected:
    void SetUp() override {
        const bool required = std::getenv("BRONTAL_GUESTS_REQUIRED") != nullptr;
        qemu = find_in_path("qemu-system-x86_64");
        const char* missing = qemu.empty()                              ? "QEMU (qemu-system-x86_64) is not installed"
                              : !fs::exists(guest_dir / "base.cpio.gz") ? "the guest is not built (make test-guests)"
                                                                        : nullptr;
        if (missing != nullptr) {
            if (required) FAIL() << missing;
            GTEST_SKIP() << missing;
        }
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        // "Guests/WholeUpdate" and "SameBytes.../UartAt9600" make "WholeUpdate.UartAt9600".
        const std::string suite = info->test_suite_name();
        const std::string test = info->name();
        name = suite.substr(suite.find('/') + 1) + "." + test.substr(test.find('/') + 1);
        dir = work_dir / "cases" / name;
        fs::remove_all(dir);
        fs::create_directories(dir / "guest" / "load");
        fs::create_directories(dir / "pty");
    }

    // Runs the case in a guest and on a pseudo-terminal at the same time.
    void run(const guest_case& c) {
        for (const fs::path& load : {dir / "guest" / "load", dir / "pty"}) {
            write_file(load / "one.s19", c.files.one);
            write_file(load / "two.txt", c.files.two);
            write_file(load / "three.hex", c.files.three);
        }
        std::thread beside([&] { pty = run_on_pty(c); });
        guest = run_in_guest(c);
        beside.join();
        std::FILE* times = std::fopen((work_dir / "times.txt").c_str(), "a");
        if (times != nullptr) {
            std::fprintf(times, "%-58s init %5.1f s  port %5.1f s  brontal %5.1f s  guest %5.1f s\n", name.c_str(),
                         guest.booted, guest.port_ready, guest.seconds, guest.wall);
            std::fclose(times);
        }
        ASSERT_TRUE(guest.reported) << "the guest did not finish; see " << (dir / "console.txt");
    }

    guest_result run_in_guest(const guest_case& c) {
        guest_result r;
        std::vector<std::string> sim_args{QUORVEL_SIM, "--transcript", (dir / "transcript.txt").string()};
        sim_args.insert(sim_args.end(), c.sim_options.begin(), c.sim_options.end());
        test_support::background sim = test_support::start_program(sim_args, 10);
        if (sim.first_line.rfind("/dev/", 0) != 0) {
            test_support::stop_program(sim);
            return r;
        }
        const std::string port = c.line == wiring::uart ? "/dev/ttyS1" : "/dev/ttyUSB0";
        write_file(dir / "guest" / "case",
                   "PORT=" + port + "\nSWITCH=" + c.speed_switch + "\nUSB=" + (c.line == wiring::adapter ? "1" : "0") +
                       "\nHOLD=" + std::to_string(c.hold) + "\nWATCH=" + (c.unplug ? "1" : "0") +
                       "\nRECORD=" + (c.record ? "1" : "0") + "\nWAIT=" + c.wait + "\n");
        // The base with this case's files laid over it: the kernel unpacks both.
        const fs::path initramfs = dir / "initramfs.cpio.gz";
        test_support::run_program(
            {"/bin/sh", "-c",
             "cd '" + (dir / "guest").string() + "' && find . | cpio -o -H newc --owner=0:0 --quiet | gzip -1 | cat '" +
                 (guest_dir / "base.cpio.gz").string() + "' - > '" + initramfs.string() + "'"},
            60);

        const std::string monitor = "/tmp/brontal-monitor-" + std::to_string(getpid()) + ".sock";
        std::vector<std::string> args{qemu,         "-accel",
                                      "tcg",        "-m",
                                      "256M",       "-smp",
                                      "1",          "-nodefaults",
                                      "-nographic", "-no-reboot",
                                      "-kernel",    (guest_dir / "kernel").string(),
                                      "-initrd",    initramfs.string(),
                                      "-append",    "console=ttyS0 quiet panic=-1",
                                      "-serial",    "file:" + (dir / "console.txt").string(),
                                      "-chardev",   "serial,id=s1,path=" + sim.first_line,
                                      "-monitor",   "unix:" + monitor + ",server=on,wait=off"};
        if (c.line == wiring::uart) {
            args.insert(args.end(), {"-serial", "chardev:s1"});
        } else {
            args.insert(args.end(), {"-device", "qemu-xhci", "-device", "usb-serial,chardev=s1,id=ftdi"});
        }

        // QEMU prints nothing on standard output; its complaints go to the test's.
        const double start = now_seconds();
        test_support::background vm = test_support::start_program(args, 0);
        if (vm.pid <= 0) {
            test_support::stop_program(sim);
            return r;
        }
        received_bytes received(dir / "transcript.txt");
        double reached_at = -1;
        bool ended = false;
        while (!(ended = waitpid(vm.pid, nullptr, WNOHANG) == vm.pid) &&
               now_seconds() - start < guest_deadline_seconds) {
            if (c.unplug && !r.unplug_sent) {
                if (reached_at < 0 && c.when.reached_in(received.update())) reached_at = now_seconds();
                if (reached_at >= 0 && now_seconds() >= reached_at + c.when.delay) {
                    const std::string answer = monitor_command(monitor, "device_del ftdi");
                    write_file(dir / "monitor.txt", answer);
                    r.unplug_sent = answer.find("Error") == std::string::npos;
                    if (!r.unplug_sent) break;
                }
            }
            usleep(c.unplug ? 10'000 : 100'000);
        }
        if (ended) {
            close(vm.out);
        } else {
            test_support::stop_program(vm);
        }
        r.wall = now_seconds() - start;
        test_support::stop_program(sim);
        fs::remove(monitor);
        guest_received = test_support::read_transcript((dir / "transcript.txt").string());
        read_console(r);
        return r;
    }

    // The console: the kernel's boot messages, then the init script's
    // sections, each opened by a "== NAME" line.
    void read_console(guest_result& r) const {
        std::istringstream console(read_file(dir / "console.txt"));
        std::string line;
        std::string section;
        std::string out64;
        std::string err64;
        std::string record64;
        while (std::getline(console, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("== ", 0) == 0) {
                std::istringstream words(line.substr(3));
                double clock = -1;
                words >> section >> clock;
                if (section == "booted") r.booted = clock;
                if (section == "port") r.port_ready = clock;
                if (section == "end") r.reported = true;
                continue;
            }
            if (section == "result") {
                std::sscanf(line.c_str(), "exit=%d seconds=%lf unplugged=%lf cpu_after_unplug=%lf", &r.exit_code,
                            &r.seconds, &r.unplugged, &r.cpu_after_unplug);
            } else if (section == "kernel" || (!line.empty() && line[0] == '[')) {
                r.kernel += line + "\n";  // a kernel message, wherever it came
            } else if (section == "stdout") {
                out64 += line;
            } else if (section == "stderr") {
                err64 += line;
            } else if (section == "record") {
                record64 += line;
            }
        }
        r.out = base64_decode(out64);
        r.err = base64_decode(err64);
        r.record = base64_decode(record64);
        if (!r.record.empty()) write_file(dir / "record.txt", r.record);
        write_file(dir / "stdout.txt", r.out);
        write_file(dir / "stderr.txt", r.err);
        write_file(dir / "kernel.txt", r.kernel);
    }

    pty_result run_on_pty(const guest_case& c) {
        pty_result p;
        std::vector<std::string> sim_args{QUORVEL_SIM, "--transcript", (dir / "pty" / "transcript.txt").string()};
        sim_args.insert(sim_args.end(), c.sim_options.begin(), c.sim_options.end());
        test_support::background sim = test_support::start_program(sim_args, 10);
        p.port = sim.first_line;
        int holder = -1;
        if (c.hold != 0) {
            holder = open(p.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (holder >= 0 && c.hold == 1) flock(holder, LOCK_EX | LOCK_NB);
        }
        const fs::path load = dir / "pty";
        p.run = test_support::run_program(
            {"/usr/bin/env", "BRONTAL_WAIT=" + c.wait, BRONTAL_BINARY, p.port, (load / "one.s19").string(),
             (load / "two.txt").string(), (load / "three.hex").string(), c.speed_switch},
            120);
        if (holder >= 0) close(holder);
        test_support::stop_program(sim);
        p.received = test_support::read_transcript((dir / "pty" / "transcript.txt").string());
        return p;
    }

    // The text of a failure: the case's folder, and what the guest said.
    std::string context() const {
        return "case files in " + dir.string() + "\n--- brontal in the guest:\n" + guest.out + "\n--- kernel:\n" +
               guest.kernel;
    }

    std::string qemu;
    std::string name;
    fs::path dir;
    guest_result guest;
    pty_result pty;
    std::vector<speed_run> guest_received;
};

std::string quote(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::string opening(const std::string& port, const std::string& speed_switch) {
    const std::string speed =
        speed_switch == "-s" ? "\n forcing 9600 baud  using 9600 baud\n" : "\n forcing 57600 baud  using 57600 baud\n";
    return quote("brontal 1.0 - Quorvel firmware update\nUsing port " + port + "\nQuorvel connected.\n" + speed +
                 "Memory scrubbed\n");
}

// A load file's report up to its end: progress every 256 lines, a retry.
std::string report_start(const fs::path& path, std::size_t size) {
    return quote("Load file: " + path.string() + "\n" + std::to_string(size)) +
           " bytes, estimated load time +[0-9]+\\.[0-9] minutes\n(\r(retry| +[0-9]+\\.[0-9]% ))*";
}

std::string report(const fs::path& path, std::size_t size) {
    return report_start(path, size) + "\nActual load time: +[0-9]+\\.[0-9]{2} minutes;  +[0-9]+ bytes/sec\n";
}

std::string whole_update(const std::string& port, const fs::path& load, const std::string& speed_switch,
                         const load_files& files) {
    return opening(port, speed_switch) + report(load / "one.s19", files.one.size()) +
           report(load / "two.txt", files.two.size()) + report(load / "three.hex", files.three.size()) +
           quote("\n Please wait. Do not interrupt power to the device\n or it will be rendered inoperable!\n") +
           "[\r|/\\\\-]*" + quote("\n Update complete. Cycle power to restart. ");
}

// The spinner's turns left out: they count the bytes the guest's port handed
// up while the device was programming.
std::string without_spinner(const std::string& out) {
    static const std::regex spinner("inoperable!\n[\r|/\\\\-]*\n Update");
    return std::regex_replace(out, spinner, "inoperable!\n\n Update");
}

// The pseudo-terminal run's output as the guest's run says it: its port and
// its load files' folder, without the spinner.
std::string as_in_guest(std::string out, const std::string& pty_port, const fs::path& pty_load,
                        const std::string& guest_port) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{pty_port, guest_port},
                                   std::pair<std::string, std::string>{pty_load.string(), "/load"}}) {
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
            out.replace(at, from.size(), to);
        }
    }
    return without_spinner(out);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Whole updates: the guest's run and the pseudo-terminal's agree.
struct update_case {
    const char* name;
    wiring line;
    const char* speed_switch;
    std::vector<std::string> sim_options;
    std::size_t retries;
    const char* wait;  // BRONTAL_WAIT
};

class WholeUpdate : public Guests, public testing::WithParamInterface<update_case> {};

TEST_P(WholeUpdate, SameBytesAndSpeedsAsOnAPseudoTerminal) {
    const update_case& u = GetParam();
    guest_case c;
    c.line = u.line;
    c.speed_switch = u.speed_switch;
    c.sim_options = u.sim_options;
    c.wait = u.wait;
    run(c);
    // The run's in-process twin, checked by the oracle, is what both runs do.
    const fs::path load = dir / "pty";
    const twin::result expected =
        twin::run(u.sim_options,
                  {BRONTAL_BINARY, pty.port, (load / "one.s19").string(), (load / "two.txt").string(),
                   (load / "three.hex").string(), u.speed_switch},
                  {{"BRONTAL_WAIT", u.wait}});
    ASSERT_EQ(expected.broken, "");
    ASSERT_EQ(expected.exit_code, 0) << expected.output;
    const std::string port = u.line == wiring::uart ? "/dev/ttyS1" : "/dev/ttyUSB0";
    EXPECT_EQ(guest.exit_code, 0) << context();
    EXPECT_EQ(without_spinner(twin::without_timings(guest.out)),
              as_in_guest(twin::without_timings(expected.output), pty.port, load, port))
        << context();
    // A retry that worked is said on standard error, where the progress
    // print does not overwrite it.
    EXPECT_EQ(count(guest.err, "was refused once, then accepted when sent again"), u.retries) << guest.err;
    if (u.retries == 0) {
        EXPECT_EQ(guest.err, "");
    }
    EXPECT_EQ(count(guest.out, "retry"), u.retries) << context();

    EXPECT_EQ(pty.run.exit_code, 0) << pty.run.out;
    EXPECT_EQ(twin::without_timings(pty.run.out), twin::without_timings(expected.output));
    EXPECT_EQ(pty.received, expected.sent);
    EXPECT_EQ(guest_received, expected.sent) << context();
}

INSTANTIATE_TEST_SUITE_P(
    Guests, WholeUpdate,
    testing::Values(
        update_case{"UartRaisedTo57600", wiring::uart, "-f", {}, 0, ""},
        update_case{"UartAt9600", wiring::uart, "-s", {}, 0, ""},
        update_case{"AdapterRaisedTo57600", wiring::adapter, "-f", {}, 0, ""},
        update_case{"AdapterLineRejectedOnceThenRetried", wiring::adapter, "-f", {"--reject-line", "1:2"}, 1, ""},
        // Waits that end when a byte arrives, on the real drivers.
        update_case{"UartWaitingForThePrompt", wiring::uart, "-f", {}, 0, "prompt"},
        update_case{
            "AdapterWaitingForThePromptWithARetry", wiring::adapter, "-f", {"--reject-line", "1:2"}, 1, "prompt"}),
    [](const testing::TestParamInfo<update_case>& info) { return info.param.name; });

// The adapter pulled out: brontal ends as it does for a line that went silent
// at that point, soon, without spinning on the dead port meanwhile. The device
// got exactly what it got on a pseudo-terminal up to then.
struct unplug_case {
    const char* name;
    std::vector<std::string> sim_options;
    load_files files;
    unplug_point when;
    int exit_code;
    std::string (*expected_output)(const load_files&);
    double seconds_after_unplug;  // what the program allows itself, with room for a loaded machine
};

const fs::path guest_load = "/load";
const std::string adapter = "/dev/ttyUSB0";

class AdapterPulledOut : public Guests, public testing::WithParamInterface<unplug_case> {};

TEST_P(AdapterPulledOut, EndsAsForASilentLine) {
    const unplug_case& u = GetParam();
    guest_case c;
    c.line = wiring::adapter;
    c.sim_options = u.sim_options;
    c.files = u.files;
    c.unplug = true;
    c.when = u.when;
    run(c);
    ASSERT_TRUE(guest.unplug_sent) << read_file(dir / "monitor.txt");
    EXPECT_EQ(guest.exit_code, u.exit_code) << context();
    EXPECT_TRUE(std::regex_match(guest.out, std::regex(u.expected_output(c.files)))) << context();
    // No device answered the wake-up: standard error points at a power cycle
    // and what to check. Gone in a file: the line it stopped at and what to
    // do. Gone in the completion wait: the device's end was not seen.
    if (u.exit_code == 3) {
        EXPECT_EQ(guest.err,
                  "brontal: a device left at 57600 baud by an earlier run that failed or was interrupted answers "
                  "only after its power has been cycled\n"
                  "brontal: also check that the device is powered, that its cable is plugged in at both ends, and "
                  "that it is on " +
                      adapter + "\n");
    } else if (u.exit_code == 0) {
        EXPECT_EQ(guest.err,
                  "\nbrontal: the port stopped answering while the device was programming, so its end was not seen; "
                  "keep the device's power on for at least a minute more before cycling it\n");
    } else {
        EXPECT_NE(guest.err.find("\nbrontal: file "), std::string::npos) << guest.err;
        EXPECT_NE(guest.err.find("before the next run\n"), std::string::npos) << guest.err;
    }

    ASSERT_GE(guest.unplugged, 0.0) << "the port was still there when brontal ended\n" << context();
    const double after = guest.seconds - guest.unplugged;
    EXPECT_LT(after, u.seconds_after_unplug);
    EXPECT_LT(guest.cpu_after_unplug, 0.5 * after)
        << "busy after the unplug: " << guest.cpu_after_unplug << " s of processor time in " << after << " s";

    EXPECT_TRUE(u.when.reached_in(flat(guest_received))) << context();
    EXPECT_TRUE(is_beginning_of(guest_received, pty.received))
        << "the device got bytes it does not get on a pseudo-terminal\n"
        << context();
}

INSTANTIATE_TEST_SUITE_P(Guests, AdapterPulledOut,
                         testing::Values(
                             // Pulled while brontal waits for the answer to its wake-up byte, which
                             // the device sends 1.5 s late, still inside brontal's 2 s: the answer
                             // is lost with the adapter and the wait runs out.
                             unplug_case{"DuringTheWakeUp",
                                         {"--dle-delay", "1500"},
                                         {},
                                         {"\x05", 0, 0},
                                         3,
                                         [](const load_files&) {
                                             return quote("brontal 1.0 - Quorvel firmware update\nUsing port " +
                                                          adapter + "\n ?? No Quorvel found on port " + adapter + "\n");
                                         },
                                         10},
                             // Files 1 and 2 may retry a line: the retry's bare CR gets no prompt either.
                             unplug_case{"DuringFile1",
                                         {},
                                         {.one = s_records(long_file_lines)},
                                         {"LOAD 0\r", 10, 0},
                                         6,
                                         [](const load_files& f) {
                                             return opening(adapter, "-f") +
                                                    report_start(guest_load / "one.s19", f.one.size()) +
                                                    quote("\rretry ?? lost connection to target. log:\n") + "[\\s\\S]*";
                                         },
                                         10},
                             // File 3 has no retry: the unanswered line is a loader failure.
                             unplug_case{
                                 "DuringFile3",
                                 {},
                                 {.three = hex_records(long_file_lines)},
                                 {"g 90000\r", 10, 0},
                                 7,
                                 [](const load_files& f) {
                                     return opening(adapter, "-f") + report(guest_load / "one.s19", f.one.size()) +
                                            report(guest_load / "two.txt", f.two.size()) +
                                            report_start(guest_load / "three.hex", f.three.size()) +
                                            " \\?\\? loader failure\\. k=[\\s\\S] \\([0-9a-f]{2}\\); Log:\n[\\s\\S]*";
                                 },
                                 10},
                             // Silence is what the completion wait waits for: 5 s of it, then success,
                             // with a word that the device's end was not seen.
                             unplug_case{"DuringTheCompletionWait",
                                         {},
                                         {},
                                         {"RB\rY", 0, 1.0},
                                         0,
                                         [](const load_files& f) { return whole_update(adapter, guest_load, "-f", f); },
                                         15}),
                         [](const testing::TestParamInfo<unplug_case>& info) { return info.param.name; });

// Another process holds the adapter when brontal starts, with the lock or as
// a plain reader that took none: brontal, root in the guest, refuses both and
// names the holder.
class HeldPort : public Guests, public testing::WithParamInterface<int> {};

TEST_P(HeldPort, IsRefusedWithExitCode2) {
    guest_case c;
    c.line = wiring::adapter;
    c.hold = GetParam();
    run(c);
    const std::string refused = " ?? port in use? make sure QV_HOST is un-installed.\n";
    const std::string busy = "brontal: " + adapter + ": Device or resource busy\n";
    EXPECT_EQ(guest.exit_code, 2) << context();
    EXPECT_EQ(guest.out, "brontal 1.0 - Quorvel firmware update\nUsing port " + adapter + "\n" + refused);
    EXPECT_EQ(guest.err.substr(0, busy.size()), busy) << guest.err;
    EXPECT_NE(guest.err.find("brontal: " + adapter + " is held by guest-run (pid "), std::string::npos) << guest.err;
    EXPECT_TRUE(guest_received.empty()) << context();

    EXPECT_EQ(pty.run.exit_code, 2) << pty.run.out;
    EXPECT_EQ(pty.run.out, "brontal 1.0 - Quorvel firmware update\nUsing port " + pty.port + "\n" + refused);
    EXPECT_TRUE(pty.received.empty());
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldPort, testing::Values(1, 2), [](const testing::TestParamInfo<int>& info) {
    return std::string(info.param == 1 ? "Locked" : "OpenWithoutALock");
});

// A record made on the guest's UART, replayed by the simulator on a
// pseudo-terminal of this machine: the program there is led as it was in the
// guest, to the same end, with the same bytes at the same speeds.
TEST_F(Guests, ARecordMadeOnTheUartReplaysOnAPseudoTerminal) {
    guest_case c;
    c.sim_options = {"--reject-line", "1:2"};
    c.record = true;
    run(c);
    ASSERT_EQ(guest.exit_code, 0) << context();
    ASSERT_NE(guest.record.find("\nexit "), std::string::npos) << context();

    const fs::path replay = dir / "replay";
    fs::create_directories(replay);
    test_support::background sim = test_support::start_program(
        {QUORVEL_SIM, "--replay", (dir / "record.txt").string(), "--transcript", (replay / "transcript.txt").string()},
        10);
    const fs::path load = dir / "pty";
    const test_support::run_result r =
        test_support::run_program({BRONTAL_BINARY, sim.first_line, (load / "one.s19").string(),
                                   (load / "two.txt").string(), (load / "three.hex").string(), "-f"},
                                  120);
    test_support::stop_program(sim);
    const auto normalized = [](std::string text, const std::string& port, const std::string& folder) {
        text = std::regex_replace(text, std::regex(port), "PORT");
        text = std::regex_replace(text, std::regex(folder), "FOLDER");
        text = std::regex_replace(text, std::regex("estimated load time +[0-9.]+ minutes"), "estimated load time E");
        return std::regex_replace(text, std::regex("Actual load time: +[0-9.]+ minutes; +[0-9]+ bytes/sec"),
                                  "Actual load time: T");
    };
    EXPECT_EQ(r.exit_code, guest.exit_code) << r.out;
    EXPECT_EQ(normalized(r.out, sim.first_line, load.string()), normalized(guest.out, "/dev/ttyS1", "/load"));
    const std::string transcript = read_file(replay / "transcript.txt");
    EXPECT_EQ(transcript.find("# parted"), std::string::npos) << transcript;
    EXPECT_EQ(test_support::read_transcript((replay / "transcript.txt").string()), guest_received) << context();
}

}  // namespace
