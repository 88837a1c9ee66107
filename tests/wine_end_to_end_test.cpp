// brontal.exe under Wine against the simulator: Wine makes COMn of the file
// that the symlink dosdevices/comN in its prefix names, here the simulator's
// pseudo-terminal. Skipped where Wine or brontal.exe (make test-windows) is
// missing. Wine does not enforce share mode 0 on a COM port, so the held-port
// case cannot be shown here.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using test_support::speed_run;

const std::string wine = WINE_PROGRAM;
// Without make test-windows to name it, these tests skip.
const std::string exe = test_support::windows_program("brontal.exe");

class Wine : public testing::Test {
protected:
    void SetUp() override {
        if (wine.empty()) GTEST_SKIP() << "Wine is not installed";
        if (exe.empty()) GTEST_SKIP() << "BRONTAL_WINDOWS_EXE is not set (make test-windows sets it)";
        if (!fs::exists(exe)) GTEST_SKIP() << exe << " is not built (make test-windows)";
        prefix = fs::path(exe).parent_path() / "wineprefix";
        setenv("WINEPREFIX", prefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        // A server that outlives each program, started with no output of ours
        // to hold open or to write its messages into.
        test_support::run_program({"/bin/sh", "-c", wine_server() + " -p30 </dev/null >/dev/null 2>&1"}, 60);
        if (!fs::exists(prefix / "dosdevices")) test_support::run_program({wine, "wineboot", "-i"}, 120);
        ASSERT_TRUE(fs::exists(prefix / "dosdevices"));
        // The first program under a fresh server starts the prefix's services,
        // which keep its outputs open long after it ends: a throw-away one.
        test_support::run_program({wine, "cmd", "/c", "exit"}, 120);
        dir = fs::temp_directory_path() / ("brontal-wine-" + std::to_string(getpid()));
        fs::create_directories(dir);
        transcript = (dir / "transcript.txt").string();
        files = test_support::write_sample_files(dir.string());
    }
    void TearDown() override {
        if (sim.pid > 0) test_support::stop_program(sim);
        std::error_code ignored;
        if (!com.empty()) fs::remove(com, ignored);
        fs::remove_all(dir, ignored);
    }
    std::string wine_server() const {
        for (const char* candidate :
             {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver", "/usr/bin/wineserver"}) {
            if (fs::exists(candidate)) return candidate;
        }
        return "/usr/bin/wineserver";
    }
    // The simulator behind COM<number>.
    void start_sim(int number, std::vector<std::string> options) {
        std::vector<std::string> args{QUORVEL_SIM, "--transcript", transcript};
        args.insert(args.end(), options.begin(), options.end());
        sim = test_support::start_program(args, 10);
        ASSERT_GT(sim.pid, 0);
        ASSERT_EQ(sim.first_line.rfind("/dev/pts/", 0), 0u) << sim.first_line;
        port = std::to_string(number);
        com = prefix / "dosdevices" / ("com" + port);
        std::error_code ignored;
        fs::remove(com, ignored);
        fs::create_symlink(sim.first_line, com);
    }
    // Windows sees the files on drive Z:, the root of the Linux file system.
    test_support::run_result run_exe(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{wine, exe, port, "Z:" + files.one, "Z:" + files.two, "Z:" + files.three};
        args.insert(args.end(), extra.begin(), extra.end());
        test_support::run_result r = test_support::run_program(args, 120);
        test_support::stop_program(sim);
        return r;
    }
    test_support::run_result run_linux(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{BRONTAL_BINARY, sim.first_line, files.one, files.two, files.three};
        args.insert(args.end(), extra.begin(), extra.end());
        test_support::run_result r = test_support::run_program(args, 120);
        test_support::stop_program(sim);
        return r;
    }

    fs::path prefix;
    fs::path dir;
    fs::path com;
    std::string port;
    std::string transcript;
    test_support::sample_files files;
    test_support::background sim;
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Paths, the port's name, measured times and the spinner aside.
std::string comparable_text(std::string out, const std::string& port_name, const std::string& dir) {
    out = replace_all(out, port_name, "PORT");
    out = replace_all(out, "Z:" + replace_all(dir, "/", "\\") + "\\", "DIR/");
    out = replace_all(out, dir, "DIR");
    out = std::regex_replace(out, std::regex(" +[0-9]+\\.[0-9]+ minutes"), " N minutes");
    out = std::regex_replace(out, std::regex(" +[0-9]+ bytes/sec"), " N bytes/sec");
    out = std::regex_replace(out, std::regex("inoperable!\n[\r|/\\\\-]*\n"), "inoperable!\n\n");
    return out;
}

// What both builds must print alike: line ends, paths, the port's name,
// measured times and the spinner aside.
std::string comparable(std::string out, const std::string& port_name, const std::string& dir) {
    out = replace_all(out, "\r\n", "\n");
    return comparable_text(out, port_name, dir);
}

// The runtime's text mode writes every LF as CR LF: this undoes it, over the
// whole output (a read may end between the two), and leaves the CRs that the
// program wrote, the device's CR LF among them, as they were.
std::string without_text_mode(const std::string& out) { return replace_all(out, "\r\n", "\n"); }

class WineWholeUpdate : public Wine, public testing::WithParamInterface<const char*> {};

TEST_P(WineWholeUpdate, SameBytesAndTextAsTheLinuxBuild) {
    const std::string speed_switch = GetParam();
    start_sim(41 + (speed_switch == "-s" ? 1 : 0), {"--paced"});
    const test_support::run_result windows = run_exe({speed_switch});
    const std::vector<speed_run> windows_bytes = test_support::read_transcript(transcript);

    start_sim(41 + (speed_switch == "-s" ? 1 : 0), {"--paced"});
    const test_support::run_result linux = run_linux({speed_switch});
    const std::vector<speed_run> linux_bytes = test_support::read_transcript(transcript);

    EXPECT_EQ(windows.exit_code, 0) << windows.out;
    EXPECT_EQ(linux.exit_code, 0) << linux.out;
    EXPECT_EQ(windows.err, "");
    EXPECT_NE(windows.out.find("Using port COM" + port + "\r\n"), std::string::npos) << windows.out;
    EXPECT_NE(windows.out.find("\r\n Update complete. Cycle power to restart. "), std::string::npos)
        << "text mode: every line end reaches the console as CR LF";
    EXPECT_EQ(comparable(windows.out, "COM" + port, dir.string()), comparable(linux.out, sim.first_line, dir.string()));
    EXPECT_EQ(windows_bytes, linux_bytes);
    ASSERT_EQ(windows_bytes.size(), speed_switch == "-f" ? 3u : 1u);
    EXPECT_EQ(windows_bytes.front().first, 9600u);
}

INSTANTIATE_TEST_SUITE_P(Switches, WineWholeUpdate, testing::Values("-f", "-s"),
                         [](const auto& info) { return std::string(info.param[1] == 'f' ? "Fast" : "Slow"); });

TEST_F(Wine, ARejectedLineIsResentAfterTheProbe) {
    start_sim(43, {"--active", "--reject-line", "1:2"});
    const test_support::run_result r = run_exe();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\rretry"), std::string::npos) << r.out;
    const std::vector<speed_run> got = test_support::read_transcript(transcript);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].second.find("S1050000AABB95\rS1050002CCDD4F\r\rS1050002CCDD4F\rplain text line\r"),
              std::string::npos);
}

TEST_F(Wine, ALostConnectionDumpsTheLogAndNeverWaitsForAKey) {
    start_sim(44, {"--active", "--silent-line", "1:2", "--silent-probe"});
    const test_support::run_result r = run_exe();
    EXPECT_EQ(r.exit_code, 6) << r.out;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.out.find("\rretry ?? lost connection to target. log:\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Hit any key to continue.. "), std::string::npos)
        << "the log's line ends page it; standard input is redirected" << r.out;
}

// Windows takes no device path: a port given as one, or as COMn, stays a bad
// argument, and standard error says to give the number alone.
TEST_F(Wine, APortGivenAsAPathOrAsComNSaysToGiveTheNumberAlone) {
    struct hint {
        const char* port;
        std::string err;
    };
    for (const hint& h : {hint{"COM3", "brontal: give the port number alone: 3 for COM3\n"},
                          hint{"/dev/ttyS2",
                               "brontal: /dev/ttyS2 is no port number; the port is a number alone, 3 "
                               "for COM3\n"},
                          hint{".\\port",
                               "brontal: .\\port is no port number; the port is a number alone, 3 for "
                               "COM3\n"}}) {
        const test_support::run_result r = test_support::run_program({wine, exe, h.port, "a", "b", "c"}, 60);
        EXPECT_EQ(r.exit_code, 1) << h.port;
        EXPECT_EQ(replace_all(r.out, "\r\n", "\n"), "brontal 1.0 - Quorvel firmware update\nBad argument " +
                                                        std::string(h.port) +
                                                        "\nbrontal comport file1name file2name file3name [-sf]\n");
        EXPECT_EQ(replace_all(r.err, "\r\n", "\n"), h.err);
    }
}

// Under Wine a SIGINT reaches the program as Ctrl-C. Wine's own handler would
// end it with status 0, as if the update had succeeded.
TEST_F(Wine, AnInterruptEndsWithAStatusOfItsOwnAfterTheNote) {
    start_sim(47, {"--active", "--y-bytes", "4000"});
    const test_support::run_result r = test_support::run_program(
        {wine, exe, port, "Z:" + files.one, "Z:" + files.two, "Z:" + files.three}, 120, false, "Memory scrubbed\r\n");
    EXPECT_EQ(r.exit_code, 130) << r.out;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.find("Update complete"), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "\nbrontal: interrupted; nothing was programmed. A device whose line was raised to 57600 baud "
              "answers again only after its power has been cycled.\n");
}

// At a terminal, Wine's console reads it only while the program waits on its
// input; keys and Ctrl-C at the log's prompt must reach the program. The
// console draws each character on its own, spaces as cursor moves: only the
// visible characters are compared.
struct terminal_case {
    const char* name;
    int port;
    std::string key;
    int exit_code;
    std::string ends_with;
};

void PrintTo(const terminal_case& c, std::ostream* os) { *os << c.name << ", COM" << c.port; }

class WineAtATerminal : public Wine, public testing::WithParamInterface<terminal_case> {};

TEST_P(WineAtATerminal, TheLogsPromptTakesTheKeysTyped) {
    const terminal_case& c = GetParam();
    start_sim(c.port, {"--active", "--silent-line", "1:2", "--silent-probe"});
    const test_support::run_result r = test_support::run_at_terminal(
        {wine, exe, port, "Z:" + files.one, "Z:" + files.two, "Z:" + files.three}, 60, "continue..", c.key);
    test_support::stop_program(sim);
    EXPECT_FALSE(r.timed_out) << "the prompt never took the key";
    EXPECT_EQ(r.exit_code, c.exit_code);
    std::string visible;
    for (const char ch : test_support::without_escapes(r.out)) {
        if (ch != ' ' && ch != '\r' && ch != '\n') visible.push_back(ch);
    }
    ASSERT_NE(visible.find("Hitanykeytocontinue.."), std::string::npos) << visible;
    EXPECT_EQ(visible.substr(visible.size() - std::min(visible.size(), c.ends_with.size())), c.ends_with) << visible;
}

INSTANTIATE_TEST_SUITE_P(Keys, WineAtATerminal,
                         testing::Values(terminal_case{"AnyKey", 48, "x", 6, ""},
                                         terminal_case{"CtrlC", 49, "\x03", 130, "hasbeencycled."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Wine fills the serial device map when its server starts, with the ports it
// makes of /dev/ttyS*, ttyUSB* and ttyACM* (not of the dosdevices links these
// tests make), and keeps it only while that server runs: the test adds two
// ports of its own for the run and checks the order and form of every line.
TEST_F(Wine, AMissingPortListsTheComPortsTheSystemKnows) {
    port = "45";
    com = prefix / "dosdevices" / "com45";
    std::error_code ignored;
    fs::remove(com, ignored);
    const std::string key = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    const std::string device = "\\Device\\BrontalTest" + std::to_string(getpid());
    const std::vector<std::pair<std::string, std::string>> added = {{device + "a", "COM100"}, {device + "b", "COM46"}};
    for (const auto& [name, com_name] : added) {
        const test_support::run_result add =
            test_support::run_program({wine, "reg", "add", key, "/v", name, "/d", com_name, "/f"}, 60);
        ASSERT_EQ(add.exit_code, 0) << add.err;
    }
    const test_support::run_result r =
        test_support::run_program({wine, exe, port, files.one, files.two, files.three}, 60);
    for (const auto& added_port : added) {
        test_support::run_program({wine, "reg", "delete", key, "/v", added_port.first, "/f"}, 60);
    }
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(replace_all(r.out, "\r\n", "\n"),
              "brontal 1.0 - Quorvel firmware update\nUsing port COM45\n"
              " ?? port in use? make sure QV_HOST is un-installed.\n");
    const std::string err = replace_all(r.err, "\r\n", "\n");
    const std::string reason_start = "brontal: COM45: ";
    const std::string listed = "brontal: serial ports on this machine:\n";
    ASSERT_EQ(err.rfind(reason_start, 0), 0u) << err;
    const std::size_t reason_end = err.find('\n') + 1;
    ASSERT_EQ(err.compare(reason_end, listed.size(), listed), 0) << err;
    std::vector<long> numbers;
    std::vector<std::string> ours;
    const std::regex line("  COM([0-9]+) \\((.+)\\)");
    std::istringstream lines(err.substr(reason_end + listed.size()));
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        numbers.push_back(std::stol(m[1]));
        if (m[2].str().rfind(device, 0) == 0) ours.push_back(text);
    }
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "by number, COM46 before COM100: " << err;
    EXPECT_EQ(ours, (std::vector<std::string>{"  COM46 (" + device + "b)", "  COM100 (" + device + "a)"})) << err;
}

// Both builds against the same simulator, one fault of the device or of the
// load files at a time: the exit code, the bytes the device received at each
// speed and standard output must be the same. Both run at once, each with a
// simulator of its own. A fault that behaves alike with either switch runs
// with one; a log dump that pages runs with every kind of standard input.
struct matrix_case {
    const char* name;
    std::vector<std::string> sim;
    const char* speed;
    int exit_code;
    const char* second_file = "";  // instead of the sample's, made by second_file()
    bool pages = false;
    // The device never stops sending: which of its bytes a log dump shows
    // depends on when the program looked, so only the dump's length counts.
    bool endless = false;
};

struct matrix_input {
    const char* name;
    test_support::program_input input;
};

const std::vector<matrix_input> page_inputs = {
    {"NullDevice", {test_support::program_input::null_device, ""}},
    {"Closed", {test_support::program_input::closed, ""}},
    {"EndedPipe", {test_support::program_input::pipe, ""}},
    {"Keys", {test_support::program_input::pipe, "kk"}},
};

const std::vector<matrix_case> matrix_cases = {
    {"Fast", {}, "-f", 0},
    {"Slow", {}, "-s", 0},
    {"Active", {"--active"}, "-s", 0},
    {"DleDelay", {"--dle-delay", "300"}, "-f", 0},
    {"NoDle", {"--no-dle"}, "-s", 3},
    {"Noise", {"--noise", "50"}, "-f", 0},
    {"RefuseActivation", {"--refuse-activation"}, "-s", 4},
    {"Refuse57600", {"--active", "--refuse-57600"}, "-f", 0},
    {"RejectFill", {"--active", "--reject-fill"}, "-s", 4},
    {"RejectOffset", {"--active", "--reject-offset"}, "-s", 4},
    {"RejectLine", {"--active", "--reject-line", "1:2"}, "-f", 0},
    {"RejectLineOfFile2", {"--active", "--file1-lines", "2", "--reject-line", "2:1"}, "-s", 0},
    {"RejectLineAlways", {"--active", "--reject-line-always", "1:2"}, "-f", 7, "", true},
    {"SilentLine", {"--active", "--silent-line", "1:2"}, "-f", 7, "", true},
    {"SilentProbe", {"--active", "--silent-line", "1:2", "--silent-probe"}, "-f", 6, "", true},
    {"ColonLate", {"--active", "--colon-late", "400"}, "-s", 0},
    {"NoColon", {"--active", "--no-colon"}, "-s", 5, "", true},
    {"PromptAfterRb", {"--active", "--prompt-after-rb"}, "-s", 5, "", true},
    {"YTiming", {"--active", "--y-bytes", "10", "--y-gap", "50", "--y-delay", "100"}, "-f", 0},
    {"VanishAfter", {"--active", "--vanish-after", "1:1"}, "-f", 6, "", true},
    {"VanishAtWake", {"--vanish-at-wake"}, "-s", 3},
    {"VanishAfterY", {"--active", "--vanish-after-y", "500"}, "-f", 0},
    {"Flood", {"--active", "--flood", "1:1:2000"}, "-f", 0},
    {"YFlood", {"--active", "--y-flood", "2"}, "-s", 0},
    {"Baud57600", {"--baud", "57600"}, "-f", 3},
    {"Chatter", {"--chatter", "57600"}, "-s", 5, "", false, true},
    {"ControlBytes", {"--active", "--control-bytes", "--reject-line-always", "1:1"}, "-f", 7, "", true},
    {"Latency", {"--active", "--latency", "20"}, "-f", 0},
    {"SecondFileMissing", {"--active"}, "-s", 1, "missing.s19"},
    {"SecondFileADirectory", {"--active"}, "-s", 1, "adir"},
    {"LineTooLong", {"--active"}, "-s", 1, "long.txt"},
    {"LineWithNul", {"--active"}, "-s", 1, "zero.txt"},
};

struct matrix_run {
    const matrix_case* fault;
    const matrix_input* input;
    int port;
};

void PrintTo(const matrix_run& m, std::ostream* os) {
    *os << m.fault->name << ", " << m.fault->speed << ", standard input " << m.input->name << ", COM" << m.port;
}

std::vector<matrix_run> matrix_runs() {
    const matrix_input& null_device = page_inputs.front();
    std::vector<matrix_run> runs;
    for (const matrix_case& c : matrix_cases) {
        if (!c.pages) {
            runs.push_back({&c, &null_device, 0});
            continue;
        }
        for (const matrix_input& in : page_inputs) runs.push_back({&c, &in, 0});
    }
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i].port = 100 + static_cast<int>(i);
    return runs;
}

class WineMatrix : public Wine, public testing::WithParamInterface<matrix_run> {
protected:
    // The second load file of a case, in dir.
    std::string second_file(const std::string& name) {
        const std::string path = (dir / name).string();
        if (name == "adir") fs::create_directories(path);
        if (name == "long.txt") std::ofstream(path, std::ios::binary) << "ok\n" << std::string(1100, 'L') << "\n";
        // Not nul.txt: Windows takes that for its null device.
        if (name == "zero.txt") std::ofstream(path, std::ios::binary) << std::string("ok\nn\0ul\n", 8);
        return path;
    }
    struct side {
        test_support::run_result run;
        std::vector<speed_run> bytes;
        test_support::background device;
    };
    // One build against a simulator of its own; windows_port 0 for Linux.
    void play(side& s, const std::string& sim_transcript, int windows_port, const std::vector<std::string>& names) {
        const matrix_run& m = GetParam();
        std::vector<std::string> args{
            wine, exe, std::to_string(windows_port), "Z:" + names[0], "Z:" + names[1], "Z:" + names[2], m.fault->speed};
        if (windows_port == 0)
            args = {BRONTAL_BINARY, s.device.first_line, names[0], names[1], names[2], m.fault->speed};
        s.run = test_support::run_with_input(args, 120, m.input->input);
        test_support::stop_program(s.device);
        s.bytes = test_support::read_transcript(sim_transcript);
    }
    test_support::background start_device(const std::string& sim_transcript) {
        const matrix_run& m = GetParam();
        std::vector<std::string> args{QUORVEL_SIM, "--transcript", sim_transcript};
        args.insert(args.end(), m.fault->sim.begin(), m.fault->sim.end());
        return test_support::start_program(args, 10);
    }
};

TEST_P(WineMatrix, SameExitBytesAndTextAsTheLinuxBuild) {
    const matrix_run& m = GetParam();
    std::vector<std::string> names{files.one, files.two, files.three};
    if (*m.fault->second_file != '\0') names[1] = second_file(m.fault->second_file);

    side windows;
    side linux;
    const std::string windows_transcript = (dir / "windows.txt").string();
    const std::string linux_transcript = (dir / "linux.txt").string();
    windows.device = start_device(windows_transcript);
    linux.device = start_device(linux_transcript);
    ASSERT_EQ(windows.device.first_line.rfind("/dev/pts/", 0), 0u) << windows.device.first_line;
    ASSERT_EQ(linux.device.first_line.rfind("/dev/pts/", 0), 0u) << linux.device.first_line;
    port = std::to_string(m.port);
    com = prefix / "dosdevices" / ("com" + port);
    std::error_code ignored;
    fs::remove(com, ignored);
    fs::create_symlink(windows.device.first_line, com);

    // The Linux run starts once brontal.exe talks to its device: Wine's start
    // takes the processor long enough to make the other run miss its 250 ms
    // waits for an answer.
    std::thread linux_run([&] {
        const double give_up = test_support::now_seconds() + 60;
        while (test_support::read_transcript_bytes(windows_transcript).empty() && test_support::now_seconds() < give_up)
            usleep(20'000);
        play(linux, linux_transcript, 0, names);
    });
    play(windows, windows_transcript, m.port, names);
    linux_run.join();

    EXPECT_FALSE(windows.run.timed_out);
    EXPECT_FALSE(linux.run.timed_out);
    EXPECT_EQ(linux.run.exit_code, m.fault->exit_code) << linux.run.out;
    EXPECT_EQ(windows.run.exit_code, linux.run.exit_code) << windows.run.out << "\n--- standard error:\n"
                                                          << windows.run.err;
    EXPECT_EQ(windows.bytes, linux.bytes);
    std::string windows_out = comparable_text(without_text_mode(windows.run.out), "COM" + port, dir.string());
    std::string linux_out = comparable_text(linux.run.out, linux.device.first_line, dir.string());
    if (m.fault->endless) {
        const std::string dump = "Text was:\n";
        ASSERT_NE(linux_out.find(dump), std::string::npos) << linux_out;
        const std::size_t windows_dump = windows_out.find(dump) + dump.size();
        const std::size_t linux_dump = linux_out.find(dump) + dump.size();
        EXPECT_EQ(windows_out.size() - windows_dump, linux_out.size() - linux_dump);
        windows_out.resize(std::min(windows_out.size(), windows_dump));
        linux_out.resize(linux_dump);
    }
    EXPECT_EQ(windows_out, linux_out);
}

INSTANTIATE_TEST_SUITE_P(Faults, WineMatrix, testing::ValuesIn(matrix_runs()), [](const auto& info) {
    const matrix_run& m = info.param;
    return std::string(m.fault->name) + (m.fault->pages ? std::string("_") + m.input->name : "");
});

// A record that brontal.exe wrote, replayed for the Linux build: the same
// conversation, to the same end.
TEST_F(Wine, ARecordWrittenOnWindowsReplaysForTheLinuxBuild) {
    start_sim(47, {"--active", "--reject-line", "1:2", "--y-bytes", "5"});
    const fs::path record = dir / "record.txt";
    setenv("BRONTAL_RECORD", ("Z:" + record.string()).c_str(), 1);
    const test_support::run_result windows = run_exe();
    unsetenv("BRONTAL_RECORD");
    const std::vector<speed_run> windows_bytes = test_support::read_transcript(transcript);
    ASSERT_EQ(windows.exit_code, 0) << windows.out;

    sim = test_support::start_program({QUORVEL_SIM, "--replay", record.string(), "--transcript", transcript}, 10);
    const test_support::run_result linux = run_linux();
    EXPECT_EQ(linux.exit_code, 0) << linux.out;
    EXPECT_EQ(comparable(windows.out, "COM" + port, dir.string()), comparable(linux.out, sim.first_line, dir.string()));
    EXPECT_EQ(test_support::read_transcript(transcript), windows_bytes);
}

}  // namespace
