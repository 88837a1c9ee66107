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
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using test_support::speed_run;

const std::string wine = WINE_PROGRAM;
const std::string exe = BRONTAL_WINDOWS_EXE;

class Wine : public testing::Test {
protected:
    void SetUp() override {
        if (wine.empty()) GTEST_SKIP() << "Wine is not installed";
        if (!fs::exists(exe)) GTEST_SKIP() << exe << " is not built (make test-windows)";
        prefix = fs::path(exe).parent_path() / "wineprefix";
        setenv("WINEPREFIX", prefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        // A server that outlives each program, started with no output of ours
        // to hold open or to write its messages into.
        test_support::run_program({"/bin/sh", "-c", wine_server() + " -p30 </dev/null >/dev/null 2>&1"}, 60);
        if (!fs::exists(prefix / "dosdevices")) test_support::run_program({wine, "wineboot", "-i"}, 120);
        ASSERT_TRUE(fs::exists(prefix / "dosdevices"));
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

// What both builds must print alike: line ends, paths, the port's name,
// measured times and the spinner aside.
std::string comparable(std::string out, const std::string& port_name, const std::string& dir) {
    out = replace_all(out, "\r\n", "\n");
    out = replace_all(out, port_name, "PORT");
    out = replace_all(out, "Z:" + replace_all(dir, "/", "\\") + "\\", "DIR/");
    out = replace_all(out, dir, "DIR");
    out = std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+ minutes"), "N minutes");
    out = std::regex_replace(out, std::regex(" +[0-9]+ bytes/sec"), " N bytes/sec");
    out = std::regex_replace(out, std::regex("inoperable!\n[\r|/\\\\-]*\n"), "inoperable!\n\n");
    return out;
}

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
