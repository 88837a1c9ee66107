// The command line, through the real program.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

// Every run starts standard output with this banner. usage follows it on a wrong count, a bad
// argument or a bad switch, and in_use ends standard output when the port cannot be opened, with
// exit 2.
const std::string banner = "brontal 1.0 - Quorvel firmware update\n";
const std::string usage = "brontal comport file1name file2name file3name [-sf]\n";
const std::string in_use = " ?? port in use? make sure QV_HOST is un-installed.\n";

// One command-line run. err is compared exactly only when exit_code is not 2, since there standard
// error varies with the machine and the holder; its default means nothing is printed on standard
// error.
struct command_line_case {
    const char* name;
    std::vector<std::string> args;  // after the program name; "PTY" is a held pseudo-terminal
    std::string out;                // "PTY" stands for its path
    int exit_code;
    std::string err = "";  // standard error, when the port is not opened
};

// Searching on from after the inserted text keeps a replacement that contains the pattern from
// being replaced again. In one pass, "Using port PTY\n" becomes "Using port /dev/pts/3\n".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

void PrintTo(const command_line_case& c, std::ostream* os) { *os << c.name; }

// This test program's command name, as other processes see it.
std::string own_name() {
    // /proc/self/comm holds the kernel's command name for this process, so the expectation follows
    // whatever the test binary is called.
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

class CommandLine : public testing::TestWithParam<command_line_case> {};

TEST_P(CommandLine, PrintsExactlyAndExits) {
    const command_line_case& c = GetParam();
    // A port that is there but held by someone else: it must not be touched.
    test_support::pty_pair pty = test_support::open_pty();
    ASSERT_GE(pty.master, 0);
    // A second descriptor on the slave side takes an exclusive non-blocking flock and stays open
    // to the end. So brontal finds the port both open and locked by this process.
    const int holder = open(pty.device_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    std::vector<std::string> args{BRONTAL_BINARY};
    // PTY in the arguments becomes the held slave's path.
    for (const std::string& a : c.args) args.push_back(a == "PTY" ? pty.device_path : a);
    // Numbered ports are /dev/ttyS<n-1>; where one exists, its outcome is not ours to know.
    for (const std::string& a : args) {
        // Only runs expected to exit 2 on a numbered port are looked at; args[0] is the binary, so
        // the port is args[1]. n maps to /dev/ttyS(n-1), so "02" looks for ttyS1 and "5x" for
        // ttyS4.
        if (c.exit_code == 2 && a == args[1] && a[0] != '/') {
            const std::string dev = "/dev/ttyS" + std::to_string(std::atoi(a.c_str()) - 1);
            if (access(dev.c_str(), F_OK) == 0) GTEST_SKIP() << dev << " exists here";
        }
    }
    const test_support::run_result r = test_support::run_program(args, 20);
    EXPECT_EQ(r.out, replace_all(c.out, "PTY", pty.device_path));
    EXPECT_EQ(r.exit_code, c.exit_code);
    // The held pty fails with EBUSY. The second line names this test process by its command name
    // and pid, since the locked descriptor is its own.
    if (c.exit_code == 2 && std::find(c.args.begin(), c.args.end(), "PTY") != c.args.end()) {
        EXPECT_EQ(r.err, "brontal: " + pty.device_path + ": " + std::strerror(EBUSY) + "\nbrontal: " + pty.device_path +
                             " is held by " + own_name() + " (pid " + std::to_string(getpid()) + ")\n");
    } else if (c.exit_code == 2) {
        // A port that is not there: the reason, then the ports this machine
        // has (their lines are tested on a tree of the tests' own).
        const std::string device =
            c.args[0][0] == '/' ? c.args[0] : "/dev/ttyS" + std::to_string(std::atoi(c.args[0].c_str()) - 1);
        // The device is the path as given or /dev/ttyS(n-1). Only the first line of standard
        // error, the open error, is matched exactly.
        const std::string reason = "brontal: " + device + ": " + std::strerror(ENOENT) + "\n";
        EXPECT_EQ(r.err.substr(0, reason.size()), reason);
        // std::min keeps substr from throwing when standard error is shorter than the reason, so a
        // short standard error fails the match instead. What follows must be either the no-port
        // line or a header with one or more ports, each indented by two spaces.
        EXPECT_TRUE(std::regex_match(r.err.substr(std::min(reason.size(), r.err.size())),
                                     std::regex("brontal: (no serial port was found \\([^\n]*\\)\n|"
                                                "serial ports on this machine:\n(  [^\n]+\n)+)")))
            << r.err;
    } else {
        EXPECT_EQ(r.err, c.err);
    }
    // Anything readable on the master is what was written to the port. Every case, even exit 2 on
    // the held port, must have sent nothing.
    EXPECT_EQ(test_support::read_available(pty.master, 0), "") << "nothing reaches the port";
    close(holder);
    close(pty.master);
}

// The holder is another program that came first and took no lock (a plain
// reader), here a child of the test that names itself: the port is still not ours.
TEST(CommandLineHolder, AnotherProgramHoldingThePortIsNamedWithItsPid) {
    test_support::pty_pair pty = test_support::open_pty();
    ASSERT_GE(pty.master, 0);
    int ready[2];
    // The pipe makes the parent wait until the child has the port open, so brontal never runs
    // before the port is held.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Gone with the test, whatever becomes of it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // This sets the command name porthog, which the expected standard error spells out with
        // the child's pid.
        prctl(PR_SET_NAME, "porthog");
        const int port = open(pty.device_path.c_str(), O_RDWR | O_NOCTTY);
        // The child plain-opens the port with no flock, so only the open descriptor marks it as
        // taken. On failure it exits without writing, and the parent's read sees end of file
        // because the parent has already closed its own write end.
        if (port < 0 || write(ready[1], "r", 1) != 1) _exit(1);
        // Sixty seconds is far longer than the run; the child is killed right after brontal
        // finishes.
        sleep(60);
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder did not open the port";
    close(ready[0]);
    const test_support::run_result r =
        test_support::run_program({BRONTAL_BINARY, pty.device_path, "a", "b", "c", "-f"}, 20);
    // The child is killed and reaped before the checks. PR_SET_PDEATHSIG covers the early returns
    // of the ASSERTs above.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.exit_code, 2);
    // Standard output stops at the in-use line: the open failure ends the run with 2 before
    // anything about the files a, b and c is printed.
    EXPECT_EQ(r.out, banner + "Using port " + pty.device_path + "\n" + in_use);
    EXPECT_EQ(r.err, "brontal: " + pty.device_path + ": " + std::strerror(EBUSY) + "\nbrontal: " + pty.device_path +
                         " is held by porthog (pid " + std::to_string(holder) + ")\n");
    close(pty.master);
}

const std::vector<std::string> files = {"a", "b", "c"};
// Builds the port, then a, b and c, then any extras: the four or five arguments the program takes.
// In the Switches cases, a switch passes when its second character is f, s, F or S, and anything
// after that is ignored. So -sf and -fs both reach the held pty and exit 2.
std::vector<std::string> with(std::string port, std::vector<std::string> rest = {}) {
    std::vector<std::string> v{std::move(port)};
    v.insert(v.end(), files.begin(), files.end());
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

// Any count other than four or five arguments gets the banner and usage line with exit 1.
// SixWithBadPort shows the count is judged before port 0 would be refused.
INSTANTIATE_TEST_SUITE_P(Counts, CommandLine,
                         testing::Values(command_line_case{"None", {}, banner + usage, 1},
                                         command_line_case{"Three", {"1", "a", "b"}, banner + usage, 1},
                                         command_line_case{"Six", {"1", "a", "b", "c", "-f", "x"}, banner + usage, 1},
                                         command_line_case{
                                             "SixWithBadPort", {"0", "a", "b", "c", "-f", "x"}, banner + usage, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A number too big for an int (2^32 + 1 among them) is refused, not wrapped round to a port.
INSTANTIATE_TEST_SUITE_P(
    Ports, CommandLine,
    testing::Values(
        command_line_case{"Zero", with("0"), banner + "Bad argument 0\n" + usage, 1},
        command_line_case{"Above255", with("256"), banner + "Bad argument 256\n" + usage, 1},
        command_line_case{"Negative", with("-1"), banner + "Bad argument -1\n" + usage, 1},

        command_line_case{"Empty", with(""), banner + "Bad argument \n" + usage, 1},
        // Past the range of int: no wrap may bring it back into 1 to 255.
        command_line_case{"WrapsToOne", with("4294967297"), banner + "Bad argument 4294967297\n" + usage, 1},
        command_line_case{"NegativeWrapsToOne", with("-4294967295"), banner + "Bad argument -4294967295\n" + usage, 1},
        command_line_case{"FarPastLong", with("99999999999999999999999"),
                          banner + "Bad argument 99999999999999999999999\n" + usage, 1},
        command_line_case{"One", with("1"), banner + "Using port COM1\n" + in_use, 2},
        command_line_case{"Max", with("255"), banner + "Using port COM255\n" + in_use, 2},
        command_line_case{"LeadingZero", with("02"), banner + "Using port COM2\n" + in_use, 2},
        command_line_case{"TrailingText", with("5x"), banner + "Using port COM5\n" + in_use, 2},
        command_line_case{"HeldDevicePath", with("PTY", {"-f"}), banner + "Using port PTY\n" + in_use, 2},
        command_line_case{"MissingDevicePath", with("/dev/brontal-none"),
                          banner + "Using port /dev/brontal-none\n" + in_use, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A port given as COMn or as a relative path stays a bad argument; standard
// error says what to give instead.
const std::string relative = " is no port number; a device path begins with /, as /dev/ttyUSB0 does\n";
// COMn in any letter case, with n from 1 to 255 and leading zeros allowed, gets a hint with the
// bare number, so COM02 gives 2. COM0, COM256, COM and COM2: get no hint. Names that start with a
// dot, or hold a slash but not at the front, get the device-path hint; a plain word like ttyS0
// gets neither. Every case here exits 1 with the bad-argument lines on standard output.
INSTANTIATE_TEST_SUITE_P(
    PortHints, CommandLine,
    testing::Values(command_line_case{"Com", with("COM2"), banner + "Bad argument COM2\n" + usage, 1,
                                      "brontal: give the port number alone: 2 for COM2\n"},
                    command_line_case{"ComLowerCase", with("com12"), banner + "Bad argument com12\n" + usage, 1,
                                      "brontal: give the port number alone: 12 for COM12\n"},
                    command_line_case{"ComMax", with("Com255"), banner + "Bad argument Com255\n" + usage, 1,
                                      "brontal: give the port number alone: 255 for COM255\n"},
                    command_line_case{"ComLeadingZero", with("COM02"), banner + "Bad argument COM02\n" + usage, 1,
                                      "brontal: give the port number alone: 2 for COM2\n"},
                    command_line_case{"ComZero", with("COM0"), banner + "Bad argument COM0\n" + usage, 1},
                    command_line_case{"ComAbove255", with("COM256"), banner + "Bad argument COM256\n" + usage, 1},
                    command_line_case{"ComNoNumber", with("COM"), banner + "Bad argument COM\n" + usage, 1},
                    command_line_case{"ComTrailingText", with("COM2:"), banner + "Bad argument COM2:\n" + usage, 1},
                    command_line_case{"RelativePath", with("dev/ttyS0"), banner + "Bad argument dev/ttyS0\n" + usage, 1,
                                      "brontal: dev/ttyS0" + relative},
                    command_line_case{"DotSlash", with("./port"), banner + "Bad argument ./port\n" + usage, 1,
                                      "brontal: ./port" + relative},
                    command_line_case{"DotName", with(".port"), banner + "Bad argument .port\n" + usage, 1,
                                      "brontal: .port" + relative},
                    command_line_case{"Word", with("ttyS0"), banner + "Bad argument ttyS0\n" + usage, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Every bad switch is reported before the port is opened: the held port stays untouched.
INSTANTIATE_TEST_SUITE_P(
    Switches, CommandLine,
    testing::Values(
        command_line_case{"Dash", with("PTY", {"-"}), banner + "Using port PTY\nBad switch -\n" + usage, 1},
        command_line_case{"NoDash", with("PTY", {"x"}), banner + "Using port PTY\nBad switch x\n" + usage, 1},
        command_line_case{"DoubleDash", with("PTY", {"--f"}), banner + "Using port PTY\nBad switch --f\n" + usage, 1},
        command_line_case{"EmptySwitch", with("PTY", {""}), banner + "Using port PTY\nBad switch \n" + usage, 1},
        command_line_case{"OtherLetter", with("7", {"-x"}), banner + "Using port COM7\nBad switch -x\n" + usage, 1},
        command_line_case{"Fast", with("PTY", {"-f"}), banner + "Using port PTY\n" + in_use, 2},
        command_line_case{"FastUpper", with("PTY", {"-F"}), banner + "Using port PTY\n" + in_use, 2},
        command_line_case{"Slow", with("PTY", {"-s"}), banner + "Using port PTY\n" + in_use, 2},
        command_line_case{"SlowUpper", with("PTY", {"-S"}), banner + "Using port PTY\n" + in_use, 2},
        command_line_case{"OnlySecondCharacterCounts", with("PTY", {"-sf"}), banner + "Using port PTY\n" + in_use, 2},
        command_line_case{"FastThenAnything", with("PTY", {"-fs"}), banner + "Using port PTY\n" + in_use, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
