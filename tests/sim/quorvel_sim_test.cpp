// quorvel-sim on a real pseudo-terminal. Bounds are loose: CI is slow.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// Declared here so posix_spawn can pass the test's own environment on to the simulator.
extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// How long to wait for something that should come at once. Waits end early
// when it comes, so the bound costs nothing unless the machine is loaded.
constexpr int patience_ms = 10'000;

// One spawned simulator. pid stays -1 when a pipe or the spawn fails. out and err are the read
// ends of pipes on its stdout and stderr, and path is the first line it printed.
struct sim {
    pid_t pid = -1;
    int out = -1;  // its stdout
    int err = -1;  // its stderr
    std::string path;
};

// Each call makes two fresh pipes. The child gets their write ends as fds 1 and 2 and closes its
// copies of the read ends. The parent keeps only the read ends.
sim spawn_sim(const std::vector<std::string>& args) {
    sim s;
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return s;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    // argv[0] is the binary's path, followed by the caller's arguments. argv points into all, so
    // all must outlive the posix_spawn call.
    std::vector<std::string> all{QUORVEL_SIM_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid at -1, which every caller's ASSERT_GT catches. The pipes are
    // returned either way.
    if (posix_spawn(&s.pid, QUORVEL_SIM_BIN, &fa, nullptr, argv.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Without closing the parent's write ends, reads on out and err would never see EOF after the
    // child exits. read_until would then wait out its whole timeout instead of returning at once.
    close(out[1]);
    close(err[1]);
    s.out = out[0];
    s.err = err[0];
    return s;
}

// Reads from fd until `stop` shows up, EOF/error, or the time is up.
std::string read_until(int fd, char stop, int timeout_ms, bool* hung_up = nullptr) {
    std::string got;
    const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < end) {
        // The time left is recomputed on every pass, so the whole call never waits past
        // timeout_ms. duration_cast truncates, so left can be 0 while time remains; the +1 below
        // keeps poll from returning at once in a busy loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or an interrupted poll just goes round again, and the loop condition ends
        // the wait.
        if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        // Both 0 and -1 count as a hang-up, because a terminal whose other side has gone can
        // report that either way.
        if (n <= 0) {
            if (hung_up != nullptr) *hung_up = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
        // A stop byte of '\0' means there is no stop byte: read until the time is up or a hang-up.
        // The tests use this to check that nothing arrives. Bytes read past the stop byte are
        // returned too.
        if (stop != '\0' && got.find(stop) != std::string::npos) break;
    }
    return got;
}

// Starts the simulator and reads the terminal path it prints.
sim start(const std::vector<std::string>& args) {
    sim s = spawn_sim(args);
    if (s.pid > 0) {
        // The simulator's first stdout line is its terminal path. If nothing comes, path stays
        // empty and the tests' /dev/ and open checks fail.
        s.path = read_until(s.out, '\n', patience_ms);
        if (!s.path.empty() && s.path.back() == '\n') s.path.pop_back();
    }
    return s;
}

// Polls every 10 ms for up to timeout_ms. On a normal exit it returns the exit status; on a signal
// it returns 128 plus the signal number, so death by SIGTERM gives 143. On timeout it kills the
// child with SIGKILL, reaps it and returns -1.
int wait_exit(pid_t pid, int timeout_ms) {
    for (int i = 0; i < timeout_ms / 10; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The tests expect 0 here, so the simulator has to end cleanly on SIGTERM rather than die of it,
// which would give 143.
int stop(sim& s) {
    kill(s.pid, SIGTERM);
    const int rc = wait_exit(s.pid, patience_ms);
    close(s.out);
    close(s.err);
    return rc;
}

// Opens the path the way a host would. O_NOCTTY keeps the test from taking the terminal as its
// controlling terminal. Raw mode passes CR and control bytes unchanged and returns bytes as they
// come. termios errors are ignored, and only a failed open returns a negative value.
int open_host(const std::string& path, speed_t speed = B9600) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return fd;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Changes only the speed and keeps the raw mode set by open_host.
void set_speed(int fd, speed_t speed) {
    termios t{};
    tcgetattr(fd, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
}

// ASSERT_EQ inside a helper returns only from send, so the calling test goes on and fails at its
// later expectations.
void send(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

TEST(quorvel_sim, wakes_up_on_its_terminal) {
    // The pid in the name keeps parallel test runs from sharing one link.
    const std::string link = testing::TempDir() + std::to_string(getpid()) + "_quorvel_sim_link";
    sim s = start({"--link", link});
    ASSERT_GT(s.pid, 0);
    // rfind at position 0 checks that the path starts with "/dev/".
    ASSERT_EQ(s.path.rfind("/dev/", 0), 0u) << s.path;
    char target[256] = {};
    // The link must be a symlink to exactly the path the simulator printed.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(s.path, target);

    const int fd = open_host(link);
    ASSERT_GE(fd, 0);
    // Before the ENQ below, CRs get no reply at all within 150 ms.
    send(fd, "\r\r");
    EXPECT_EQ(read_until(fd, '\0', 150), "") << "asleep";
    // The ENQ must be answered with a single 0x10 byte.
    send(fd, "\x05");
    EXPECT_EQ(read_until(fd, '\x10', patience_ms), "\x10");
    // The two four-byte sequences go in one write. After them a lone CR must get the prompt answer
    // "\r\n>".
    send(fd, std::string("\x10\x26\x40\x40\x10\x2A\x40\x40", 8));
    send(fd, "\r");
    EXPECT_EQ(read_until(fd, '>', patience_ms), "\r\n>");
    close(fd);
    EXPECT_EQ(stop(s), 0);
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed at exit";
}

// A file of the test's, removed when the test ends, also when it fails.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string& name) : path(testing::TempDir() + std::to_string(getpid()) + "_" + name) {}
    // Destructors run even when an ASSERT returns early from the test body, so the file never
    // outlives the test.
    ~temp_file() { std::remove(path.c_str()); }
};

// True once the transcript holds `lines` byte lines.
bool transcript_has(const std::string& file, int lines) {
    // Re-reads the whole file every 2 ms, counting lines that are neither empty nor '#' headers.
    // For example, a '#' header plus one byte line counts 1.
    const auto end = clock_type::now() + std::chrono::milliseconds(patience_ms);
    while (clock_type::now() < end) {
        std::ifstream in(file);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) count += line.empty() || line[0] == '#' ? 0 : 1;
        if (count >= lines) return true;
        usleep(2'000);
    }
    return false;
}

TEST(quorvel_sim, speed_mismatch_garbles_and_loses_bytes) {
    const temp_file transcript("quorvel_sim_mismatch.txt");
    const std::string& file = transcript.path;
    // The --dle-delay option holds back the device's 0x10 reply, which gives the test time to
    // switch its own speed before that reply is sent.
    sim s = start({"--dle-delay", "1000", "--transcript", file});
    ASSERT_GT(s.pid, 0);
    const int fd = open_host(s.path);
    ASSERT_GE(fd, 0);
    send(fd, "\x05");
    // The device takes the speed of each byte when it reads it: change it only
    // once the ENQ is known to be in, at 9600.
    ASSERT_TRUE(transcript_has(file, 1));
    set_speed(fd, B57600);  // the DLE comes at 9600
    // A byte sent at 9600 and read at 57600 arrives garbled, and the test expects it as 0xF0.
    EXPECT_EQ(read_until(fd, '\xF0', patience_ms), "\xF0");
    send(fd, std::string("\x10\x26\x40\x40\x10\x2A\x40\x40\r", 9));
    // Nine bytes sent at the wrong speed must get no answer within 200 ms.
    EXPECT_EQ(read_until(fd, '\0', 200), "") << "bytes at 57600 never reach a 9600 device";
    close(fd);
    EXPECT_EQ(stop(s), 0);
}

// Answers that cannot come sooner than the line allows: 200 bytes at 9600 are
// about 208 ms on the wire; an adapter's 100 ms each way hold a CR for 200 ms.
struct timed_case {
    // Command-line options for the simulator.
    std::vector<std::string> options;
    // Bytes the host writes in one go.
    std::string sent;
    // The expected reply, up to and including the prompt '>'.
    std::string answer;
};

class timed_answer : public testing::TestWithParam<timed_case> {};

// The clock starts before the write, so the measured time covers the whole wire time and the
// reply.
TEST_P(timed_answer, takes_at_least_its_time) {
    const timed_case& c = GetParam();
    sim s = start(c.options);
    ASSERT_GT(s.pid, 0);
    const int fd = open_host(s.path);
    ASSERT_GE(fd, 0);
    const auto t0 = clock_type::now();
    send(fd, c.sent);
    EXPECT_EQ(read_until(fd, '>', patience_ms), c.answer);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    // The lower bound is the point of the test. The upper bound only catches an answer that never
    // came.
    EXPECT_GE(took, 200);
    EXPECT_LT(took, patience_ms);
    close(fd);
    EXPECT_EQ(stop(s), 0);
}

// First case: 199 'a' plus CR is 200 bytes, and at 10 bits a byte 2000 bits at 9600 baud take
// about 208 ms; the over-long line is answered with '?'. Second case: 100 ms of latency each way
// holds the reply for at least 200 ms.
INSTANTIATE_TEST_SUITE_P(
    quorvel_sim, timed_answer,
    testing::Values(timed_case{{"--active", "--paced"}, std::string(199, 'a') + "\r", "\r\n?\r\n>"},
                    timed_case{{"--active", "--latency", "100"}, "\r", "\r\n>"}));

TEST(quorvel_sim, rejected_line_then_probe_and_resend) {
    sim s = start({"--active", "--reject-line", "1:2"});
    ASSERT_GT(s.pid, 0);
    const int fd = open_host(s.path);
    ASSERT_GE(fd, 0);
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"LOAD 0\r", "\r\n>"}, {"a\r", "\r\n>"}, {"b\r", "\r\n?\r\n>"},
        {"\r", "\r\n>"},       {"b\r", "\r\n>"}, {"X", "\r\n>"},
    };
    for (const auto& [out, in] : steps) {
        send(fd, out);
        EXPECT_EQ(read_until(fd, '>', patience_ms), in) << out;
    }
    close(fd);
    EXPECT_EQ(stop(s), 0);
}

TEST(quorvel_sim, vanish_hangs_up_the_host) {
    // Under --vanish-after 1:1 the simulator answers "a" and then closes its terminal and exits.
    sim s = start({"--active", "--vanish-after", "1:1"});
    ASSERT_GT(s.pid, 0);
    const int fd = open_host(s.path);
    ASSERT_GE(fd, 0);
    send(fd, "LOAD 0\r");
    EXPECT_EQ(read_until(fd, '>', patience_ms), "\r\n>");
    send(fd, "a\r");
    EXPECT_EQ(read_until(fd, '>', patience_ms), "\r\n>") << "the answer arrives before the hang-up";
    bool hung_up = false;
    read_until(fd, '\0', patience_ms, &hung_up);
    EXPECT_TRUE(hung_up);
    // Once the other side has gone, writing to the terminal fails with EIO.
    EXPECT_EQ(write(fd, "\r", 1), -1);
    EXPECT_EQ(errno, EIO);
    // stop is not used because wait_exit has already reaped the process. The descriptors are
    // closed one by one instead.
    EXPECT_EQ(wait_exit(s.pid, patience_ms), 0);
    close(fd);
    close(s.out);
    close(s.err);
}

TEST(quorvel_sim, transcript_lists_received_bytes) {
    const temp_file transcript("quorvel_sim_transcript.txt");
    const std::string& file = transcript.path;
    sim s = start({"--active", "--transcript", file});
    ASSERT_GT(s.pid, 0);
    const int fd = open_host(s.path);
    ASSERT_GE(fd, 0);
    // The literal is split because "\x05A" would read as the single hex escape \x5A: a hex escape
    // takes every hex digit that follows it.
    send(fd,
         "\x05"
         "A \r");
    read_until(fd, '>', patience_ms);
    close(fd);
    EXPECT_EQ(stop(s), 0);

    std::ifstream in(file);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The transcript starts with one '#' header line.
    EXPECT_EQ(line[0], '#');
    struct expected_line {
        unsigned byte;
        const char* name;
    };
    for (const expected_line e : {expected_line{0x05, "ENQ"}, {0x41, "A"}, {0x20, "SP"}, {0x0D, "CR"}}) {
        ASSERT_TRUE(std::getline(in, line));
        double ms = -1;
        unsigned baud = 0;
        unsigned byte = 0;
        char name[8] = {};
        // Each line has the form "ms baud hex name". For example, the ENQ line parses to some ms,
        // then 9600, 0x05 and "ENQ".
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %u %x %7s", &ms, &baud, &byte, name), 4) << line;
        EXPECT_GE(ms, 0.0);
        EXPECT_EQ(baud, 9600u);
        EXPECT_EQ(byte, e.byte);
        EXPECT_STREQ(name, e.name);
    }
    // Exactly four byte lines, with nothing after them.
    EXPECT_FALSE(std::getline(in, line));
}

// Each bad command line must exit with code 2 and write exactly one stderr line that starts with
// "quorvel-sim: ".
TEST(quorvel_sim, option_errors_exit_2) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--dle-delay"},
        {"--dle-delay", "soon"},
        {"--noise", "-1"},
        {"--y-bytes", "99999"},
        {"--reject-line", "4:1"},
        {"--reject-line", "1"},
        {"--reject-line", "2:3"},
        {"--flood", "1:1"},
        {"--latency", "1001"},
        {"--latency", "1ms"},
        {"--baud", "12345"},
        {"--chatter", "fast"},
        {"--y-flood", "0"},
        {"--vanish-after-y"},
        {"--reject-line", "1:1", "--silent-line", "1:2"},
        {"extra"},
    };
    for (const auto& args : bad) {
        sim s = spawn_sim(args);
        ASSERT_GT(s.pid, 0);
        // args[0] tells which case failed.
        EXPECT_EQ(wait_exit(s.pid, patience_ms), 2) << args[0];
        const std::string msg = read_until(s.err, '\n', patience_ms);
        EXPECT_EQ(msg.rfind("quorvel-sim: ", 0), 0u) << msg;
        EXPECT_EQ(msg.find('\n'), msg.size() - 1) << "one line: " << msg;
        close(s.out);
        close(s.err);
    }

    sim ok = spawn_sim({"--file1-lines", "3", "--reject-line", "2:3", "--help"});
    ASSERT_GT(ok.pid, 0);
    // Reads stdout until EOF, which comes when the simulator exits.
    const std::string help = read_until(ok.out, '\0', patience_ms);
    EXPECT_EQ(wait_exit(ok.pid, patience_ms), 0);
    for (const char* name : {"--link", "--paced", "--transcript", "--flood", "--vanish-after", "--y-gap", "--latency",
                             "--vanish-at-wake", "--vanish-after-y", "--y-flood", "--baud", "--chatter"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
    close(ok.out);
    close(ok.err);
}

}  // namespace
