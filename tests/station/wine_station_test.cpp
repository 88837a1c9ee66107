// brontal-station.exe under Wine against simulators behind COM61 to COM63 of
// the Wine prefix: each device ends as its own brontal.exe ended, and Ctrl-C
// ends them all.
// Skipped where Wine or the Windows build (make test-windows) is missing.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;

const std::string wine = WINE_PROGRAM;
// Without make test-windows to name it, these tests skip.
const fs::path station_exe = test_support::windows_program("brontal-station.exe");

std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
}

class WineStation : public testing::Test {
protected:
    void SetUp() override {
        if (wine.empty()) GTEST_SKIP() << "Wine is not installed";
        if (station_exe.empty()) GTEST_SKIP() << "BRONTAL_WINDOWS_EXE is not set (make test-windows sets it)";
        if (!fs::exists(station_exe)) GTEST_SKIP() << station_exe << " is not built (make test-windows)";
        prefix = station_exe.parent_path() / "wineprefix";
        setenv("WINEPREFIX", prefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        if (!fs::exists(prefix / "dosdevices")) test_support::run_program({wine, "wineboot", "-i"}, 120);
        ASSERT_TRUE(fs::exists(prefix / "dosdevices"));
        dir = fs::temp_directory_path() / ("brontal-wine-station-" + std::to_string(getpid()));
        fs::create_directories(dir);
        files = test_support::write_sample_files(dir.string());
    }
    void TearDown() override {
        for (test_support::background& sim : sims) test_support::stop_program(sim);
        std::error_code ignored;
        for (const fs::path& link : links) fs::remove(link, ignored);
        fs::remove_all(dir, ignored);
    }
    // A simulator behind COM<number>.
    void start_sim(int number, std::vector<std::string> options) {
        options.insert(options.begin(), QUORVEL_SIM);
        sims.push_back(test_support::start_program(options, 10));
        links.push_back(prefix / "dosdevices" / ("com" + std::to_string(number)));
        std::error_code ignored;
        fs::remove(links.back(), ignored);
        fs::create_symlink(sims.back().first_line, links.back());
    }
    // One line a device, "port|result|exit_code|programming_started|lines_sent|failure", as
    // report.json holds it once parsed.
    std::string report() const {
        const std::string script =
            "import json, sys\n"
            "for d in json.load(open(sys.argv[1]))['devices']:\n"
            "    print('|'.join(str(d[k]) for k in ['port', 'result', 'exit_code', 'programming_started', "
            "'lines_sent', 'failure']))\n";
        const test_support::run_result r =
            test_support::run_program({"/usr/bin/python3", "-c", script, (dir / "out" / "report.json").string()}, 60);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    fs::path prefix;
    fs::path dir;
    test_support::sample_files files;
    std::vector<test_support::background> sims;
    std::vector<fs::path> links;
};

TEST_F(WineStation, EachDeviceEndsAsItsOwnUpdateEnded) {
    start_sim(61, {"--active"});
    start_sim(62, {"--active", "--reject-line", "3:2"});
    const test_support::run_result r = test_support::run_program(
        {wine, station_exe.string(), "--out", windows_path(dir / "out"), "-f", windows_path(files.one),
         windows_path(files.two), windows_path(files.three), "61", "62"},
        120);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Lines from each brontal.exe's own record, as on Linux: the sample files
    // hold 2, 1 and 2 lines, and line 2 of file 3 was rejected.
    EXPECT_EQ(report(), "61|done|0|True|5|None\n62|failed|7|False|4|?? loader failure. k=? (3f); Log:\n");
    EXPECT_TRUE(fs::exists(dir / "out" / "report.xml"));
    EXPECT_NE(r.out.find("1 of 2 updates done"), std::string::npos) << r.out;
}

// Ctrl-C to the station during file 1 ends brontal.exe, which has no console
// here to carry Ctrl-Break: it is ended as Ctrl-C would have ended it.
TEST_F(WineStation, AnInterruptEndsTheUpdates) {
    std::string lines;
    for (int i = 1; i <= 1500; ++i) lines += "a line of the long file " + std::to_string(i) + "\n";
    std::ofstream(dir / "long.txt", std::ios::binary) << lines;
    start_sim(63, {"--active", "--paced"});
    bool sent = false;
    const test_support::run_result r = test_support::run_program(
        {wine, station_exe.string(), "--out", windows_path(dir / "out"), "-s", windows_path(dir / "long.txt"),
         windows_path(files.two), windows_path(files.three), "63"},
        120, false, "", [&](int pid, const std::string& output) {
            if (!sent && output.find(" slot 1 63: file 1\r\n") != std::string::npos) {
                kill(pid, SIGINT);
                sent = true;
            }
        });
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_LT(r.seconds, 60.0) << "not the whole file";
    EXPECT_EQ(report().rfind("63|interrupted|None|False|", 0), 0u) << report();
    EXPECT_NE(r.out.find("not programmed: cycle its power and update it again"), std::string::npos) << r.out;
}

// --list from the system's one lister: a COM port of the serial device map
// and, from the device tree in the registry, the USB adapter behind it. Both
// are the test's own, added for the run (Wine keeps the device map only
// while its server runs).
TEST_F(WineStation, ListsAComPortWithItsUsbAdapter) {
    const std::string serialcomm = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    const std::string device = "\\Device\\BrontalStation" + std::to_string(getpid());
    const std::string usb = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001\\A50285BI";
    const std::vector<std::vector<std::string>> added = {
        {serialcomm, "/v", device, "/d", "COM247"},
        {usb, "/v", "Mfg", "/d", "@oem3.inf,%ftdi%;FTDI"},
        {usb, "/v", "DeviceDesc", "/d", "@oem3.inf,%usb.serial%;USB Serial Port"},
        {usb + "\\Device Parameters", "/v", "PortName", "/d", "COM247"},
    };
    for (const std::vector<std::string>& value : added) {
        std::vector<std::string> args{wine, "reg", "add"};
        args.insert(args.end(), value.begin(), value.end());
        args.push_back("/f");
        const test_support::run_result add = test_support::run_program(args, 60);
        ASSERT_EQ(add.exit_code, 0) << add.err;
    }
    const test_support::run_result r = test_support::run_program({wine, station_exe.string(), "--list"}, 60);
    test_support::run_program({wine, "reg", "delete", serialcomm, "/v", device, "/f"}, 60);
    test_support::run_program(
        {wine, "reg", "delete", "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0403&PID_6001", "/f"}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string out;
    for (const char c : r.out) {
        if (c != '\r') out += c;
    }
    EXPECT_NE(out.find("COM247\n"
                       "  port:        247\n"
                       "  driver:      " +
                       device +
                       "\n"
                       "  USB:         0403:6001 FTDI USB Serial Port, serial number A50285BI\n"),
              std::string::npos)
        << out;
}

}  // namespace
