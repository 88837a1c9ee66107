// brontal-check through the real binary, on real files.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "load_estimate.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

class Check : public testing::Test {
protected:
    void SetUp() override {
        // Named by this process's pid so two test binaries running at once get separate
        // directories. Tests in one process reuse the name, which works because TearDown removes
        // it after each test.
        dir = fs::temp_directory_path() / ("brontal-check-" + std::to_string(getpid()));
        // adir is the folder the Directory case passes as file 2. create_directories also makes
        // dir itself on the way.
        fs::create_directories(dir / "adir");
        const test_support::sample_files files = test_support::write_sample_files(dir.string());
        // good keeps the three sample paths in the order brontal-check numbers them, files 1 to 3.
        good = {files.one, files.two, files.three};
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string write(const std::string& name, const std::string& contents) const {
        // Binary mode writes CR, NUL and 0x1A bytes exactly as given. The temporary stream is
        // flushed and closed at the end of this statement, so the file is complete before its path
        // is returned.
        std::ofstream((dir / name).string(), std::ios::binary) << contents;
        return (dir / name).string();
    }
    test_support::run_result check(const std::vector<std::string>& files) const {
        // The binary's path comes first and the names follow as its arguments, so the count of
        // names is exactly what the program sees.
        std::vector<std::string> args{BRONTAL_CHECK};
        args.insert(args.end(), files.begin(), files.end());
        return test_support::run_program(args, 20);
    }
    fs::path dir;
    std::vector<std::string> good;
};

// The files the end-to-end runs send: 2, 1 and 2 lines, all whole.
TEST_F(Check, FilesBrontalSendsWholePass) {
    // Each file gets a path line and a count line, both led by its number. Then come one estimate
    // line and the verdict, with exit 0.
    const test_support::run_result r = check(good);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "file 1: " + good[0] + "\nfile 1: 2 lines, 32 bytes\nfile 2: " + good[1] +
                         "\nfile 2: 1 line, 16 bytes\nfile 3: " + good[2] +
                         "\nfile 3: 2 lines, 30 bytes\n"
                         "estimated load time: 0.00 minutes at 9600 baud, 0.00 minutes at 57600 baud\n"
                         "brontal would send all three files whole\n");
}

// One case for file 2. Files 1 and 3 stay the good samples, so every report line under "file 2: "
// comes from this file alone.
struct bad_file {
    const char* name;
    std::string contents;  // "DIR" as the name: the folder adir; "NONE": a missing file
    std::string says;      // what the report of file 2 holds
    int exit_code;
};

// Lets gtest print a case by its name instead of dumping a contents string that may run past a
// kilobyte.
void PrintTo(const bad_file& c, std::ostream* os) { *os << c.name; }

class CheckFile : public Check, public testing::WithParamInterface<bad_file> {};

TEST_P(CheckFile, SaysWhatBrontalWouldRefuseOrDrop) {
    const bad_file& c = GetParam();
    std::string second = c.contents == "DIR"    ? (dir / "adir").string()
                         : c.contents == "NONE" ? (dir / "none.txt").string()
                                                : write("second", c.contents);
    const test_support::run_result r = check({good[0], second, good[2]});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    std::string report;
    // Joins every line that begins "file 2: ", without that prefix and each with its newline. The
    // length n - at - 7 runs from at + 8 through the newline at n: for "file 2: /x\n" at 0, n is
    // 10 and substr(8, 3) gives "/x\n".
    for (std::size_t at = r.out.find("file 2: "); at != std::string::npos; at = r.out.find("file 2: ", at + 1)) {
        report += r.out.substr(at + 8, r.out.find('\n', at) - at - 7);
    }
    std::string says = c.says;
    for (std::size_t at = says.find("PATH"); at != std::string::npos; at = says.find("PATH"))
        says.replace(at, 4, second);
    EXPECT_EQ(report, says);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFile,
    testing::Values(bad_file{"LongLine", "ok\n" + std::string(1023, 'x') + "\nnever\n",
                             "PATH\nline 2 is longer than 1022 bytes: brontal stops there\n", 1},
                    bad_file{"LongestLineWithCrLf", std::string(1022, 'x') + "\r\n", "PATH\n1 line, 1024 bytes\n", 0},
                    bad_file{"Nul", std::string("a\nb\0c\n", 6), "PATH\nline 2 holds a NUL byte: brontal stops there\n",
                             1},
                    bad_file{"LastLineWithoutLineEnd", "a\nb\nno end",
                             "PATH\n3 lines, 10 bytes\nline 3 has no line end; it is sent as a line all the same\n", 0},
                    bad_file{"EndOfFileMark", "a\nb\n\x1a \t\r",
                             "PATH\n2 lines, 8 bytes\nthe end-of-file mark after the last line end is not sent\n", 0},
                    bad_file{"LongLastLineWithoutLineEnd", "ok\n" + std::string(1023, 'x'),
                             "PATH\nline 2 is longer than 1022 bytes: brontal stops there\n", 1},
                    bad_file{"Empty", "", "PATH\n0 lines, 0 bytes\nempty: nothing will be sent\n", 0},
                    bad_file{"BadSRecord", "S1050000AABB95\nS1050002CCDD4E\n",
                             "PATH\nline 2: bad S-record checksum\n2 lines, 30 bytes\n", 1},
                    bad_file{"BadIntelHex", ":0300300002337A1F\n",
                             "PATH\nline 1: bad Intel HEX record checksum\n1 line, 18 bytes\n", 1},
                    bad_file{"Missing", "NONE", "PATH: No such file or directory\n", 1},
                    bad_file{"Directory", "DIR", "PATH: Is a directory\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Check, ANameWhoseFullPathDoesNotFitIsABadPath) {
    // Built in place: GCC 12 sees a false overlap in "/" + std::string(259, 'n') at -O3.
    std::string long_name(260, 'n');
    long_name[0] = '/';
    // Only the length is under test. The message is looked for anywhere in the output, and the
    // exit code is 1 as for other unusable files.
    const test_support::run_result r = check({good[0], long_name, good[2]});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("file 2: bad path " + long_name + ": its full path does not fit 260 bytes\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Check, ThreeNamesOrAUsageLine) {
    const test_support::run_result r = check({good[0], good[1]});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: brontal-check file1name file2name file3name\n");
    // --help is asked for, not a mistake: on standard output, exit 0 as the other companions.
    const test_support::run_result help = check({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // rfind at position 0 is a prefix test: the help text must start with the usage line and may
    // go on after it.
    EXPECT_EQ(help.out.rfind("usage: brontal-check file1name file2name file3name\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
}

// A line costs its bytes and the console's 3-byte answer at 10 bits a byte,
// and its answer is read at the first look, 5.2 ms apart, after it arrives.
struct estimate_case {
    const char* name;
    std::uint64_t lines;
    std::uint64_t bytes;
    std::uint32_t baud;
    double seconds;
};

TEST(LoadEstimate, EachLineCostsItsRoundTripRoundedUpToALook) {
    for (const estimate_case& c : {
             // 80 bytes: 13.9 ms at 57600, three looks; 83.3 ms at 9600, seventeen.
             estimate_case{"RecordsFast", 1000, 77000, 57600, 15.6},
             estimate_case{"RecordsSlow", 1000, 77000, 9600, 88.4},
             // 29 bytes take 5.03 ms, under one look; 30 take 5.21 ms, just over.
             estimate_case{"WithinOneLook", 10, 260, 57600, 0.052},
             estimate_case{"JustPastOneLook", 10, 270, 57600, 0.104},
             estimate_case{"NoLines", 0, 0, 9600, 0.0},
         }) {
        // With a 1e-9 margin each line must round up to whole looks exactly. For example, 3 looks
        // of 5.2 ms times 1000 lines give 15.6 s, and zero lines cost nothing.
        EXPECT_NEAR(check::load_seconds(c.lines, c.bytes, c.baud), c.seconds, 1e-9) << c.name;
    }
}

// The three files' lines and bytes together reach the estimate: 1000 lines of
// 76 characters and LF, as RecordsFast and RecordsSlow above.
TEST_F(Check, EstimatesTheLoadTimeOfAllThreeFiles) {
    // 500, 300 and 200 lines of 77 bytes make 1000 lines and 77000 bytes. So 88.4 s is 1.473
    // minutes and 15.6 s is 0.26 minutes, printed to two places.
    const std::string line = std::string(76, 'x') + "\n";
    std::string one;
    std::string two;
    std::string three;
    for (int i = 0; i < 500; ++i) one += line;
    for (int i = 0; i < 300; ++i) two += line;
    for (int i = 0; i < 200; ++i) three += line;
    const test_support::run_result r = check({write("one", one), write("two", two), write("three", three)});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\nestimated load time: 1.47 minutes at 9600 baud, 0.26 minutes at 57600 baud\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
