// brontal-station.exe under Wine against two simulators, behind COM61 and
// COM62 of the Wine prefix: each device ends as its own brontal.exe ended.
// Skipped where Wine or the Windows build (make test-windows) is missing.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;

const std::string wine = WINE_PROGRAM;
const fs::path station_exe = fs::path(BRONTAL_WINDOWS_EXE).parent_path() / "brontal-station.exe";

std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path.string();
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
}

TEST(WineStation, EachDeviceEndsAsItsOwnUpdateEnded) {
    if (wine.empty()) GTEST_SKIP() << "Wine is not installed";
    if (!fs::exists(station_exe)) GTEST_SKIP() << station_exe << " is not built (make test-windows)";
    const fs::path prefix = station_exe.parent_path() / "wineprefix";
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    if (!fs::exists(prefix / "dosdevices")) test_support::run_program({wine, "wineboot", "-i"}, 120);
    ASSERT_TRUE(fs::exists(prefix / "dosdevices"));
    const fs::path dir = fs::temp_directory_path() / ("brontal-wine-station-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const test_support::sample_files files = test_support::write_sample_files(dir.string());

    std::vector<test_support::background> sims;
    std::vector<fs::path> links;
    const std::vector<std::vector<std::string>> options{{"--active"}, {"--active", "--reject-line", "3:2"}};
    for (std::size_t i = 0; i < options.size(); ++i) {
        std::vector<std::string> args{QUORVEL_SIM};
        args.insert(args.end(), options[i].begin(), options[i].end());
        sims.push_back(test_support::start_program(args, 10));
        links.push_back(prefix / "dosdevices" / ("com" + std::to_string(61 + i)));
        std::error_code ignored;
        fs::remove(links.back(), ignored);
        fs::create_symlink(sims.back().first_line, links.back());
    }
    const test_support::run_result r = test_support::run_program(
        {wine, station_exe.string(), "--out", windows_path(dir / "out"), "-f", windows_path(files.one),
         windows_path(files.two), windows_path(files.three), "61", "62"},
        120);
    for (test_support::background& sim : sims) test_support::stop_program(sim);
    for (const fs::path& link : links) fs::remove(link);

    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::ifstream in(dir / "out" / "report.json");
    std::stringstream report;
    report << in.rdbuf();
    const std::string text = report.str();
    const std::size_t second = text.find("\"port\": \"62\"");
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_NE(text.find("\"exit_code\": 0,"), std::string::npos) << text;
    EXPECT_LT(text.find("\"exit_code\": 0,"), second);
    EXPECT_NE(text.find("\"exit_code\": 7,", second), std::string::npos) << text;
    EXPECT_NE(text.find("\"failure\": \"?? loader failure. k=? (3f); Log:\"", second), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "out" / "report.xml"));
    EXPECT_NE(r.out.find("1 of 2 updates complete"), std::string::npos) << r.out;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
