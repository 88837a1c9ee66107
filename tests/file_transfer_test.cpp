/*
 * Tests transfer::load_file against the simulated device on test_platform. transfer_file puts the
 * device in load mode and runs load_file with its output captured. It returns the printed text,
 * the code, and the bytes sent after "LOAD 0\r". Tables cover four areas: how file lines become
 * CR-ended device lines, how a tail without a line end is treated, the resend after a rejected
 * line, and lines refused before sending. Other tables and tests cover open failures, files
 * changed mid-transfer, size and progress reports, and the rate that
 * transfer::state.minutes_per_byte carries into the next estimate. That state persists between
 * loads, so each test sets minutes_per_byte before loading.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exchange.h"
#include "file_transfer.h"
#include "platform.h"
#include "simulated_device.h"
#include "test_platform.h"

namespace {

using transfer::load_file;

using test_platform::make_file;
using test_platform::temp_dir;

std::string repeat(const std::string& s, std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += s;
    return r;
}

// code is what run_captured reports. Every transfer that reaches the "Actual load time" line has
// -1, and the failures tested here have 1, 6 or 7.
struct outcome {
    std::string out;
    int code;
    std::string sent;  // what went to the device after "LOAD 0\r"
};

// The console is up and in load mode; the transfer runs against the device model.
outcome transfer_file(const std::string& path, bool no_retry, quorvel_sim::options o = {}) {
    o.console_active = true;
    test_platform::start_with_device(o);
    test_platform::set_calendar(1'700'000'000, false);  // the whole transfer within one clock second
    test_platform::press_keys(std::string(20, 'k'));    // for the paging of a failure's log
    serial_link::exchange("LOAD 0\r", 1);
    // The size is taken after "LOAD 0\r" has been sent, so r.sent holds only the bytes that
    // load_file produced.
    const std::size_t before = test_platform::sent_text().size();
    // The fixed rate makes the estimate line predictable. For example, 18 bytes × 2.5e-5 = 0.00045
    // minutes, which prints as "   0.0".
    transfer::state.minutes_per_byte = 2.5e-5f;
    outcome r;
    r.out = test_platform::run_captured([&] { load_file(path.c_str(), 0, no_retry); }, r.code);
    r.sent = test_platform::sent_text().substr(before);
    EXPECT_EQ(transfer::state.open_file, nullptr) << "the file is closed on every path";
    return r;
}

// Everything the transfer prints around the progress, for a transfer within one clock second.
std::string framed(const std::string& path, long size, const std::string& progress, const char* rate) {
    char estimate[64];
    std::snprintf(estimate, sizeof estimate, "%6.1f", 2.5e-5f * static_cast<float>(size));
    return "Load file: " + path + "\n" + std::to_string(size) + " bytes, estimated load time " + estimate +
           " minutes\n" + progress + "\nActual load time:     0.00 minutes;  " + rate + " bytes/sec\n";
}

struct assembly_case {
    const char* name;
    std::string contents;
    std::string sent;
};

void PrintTo(const assembly_case& c, std::ostream* os) { *os << c.name; }

class LineAssembly : public testing::TestWithParam<assembly_case> {};

// Every case here completes, the empty file included, so only the bytes sent differ.
TEST_P(LineAssembly, SendsEachCompleteLineOnceWithOneCr) {
    const assembly_case& c = GetParam();
    const outcome r = transfer_file(make_file("assembly.txt", c.contents), 0);
    EXPECT_EQ(r.code, -1) << r.out;
    EXPECT_EQ(r.sent, c.sent);
}

// The longest line accepted; the Refusal table shows that 1023 bytes are refused.
const std::string line_1022(1022, 'a');

// In "abc\r\r\n" only the CR just before the LF is dropped, and one CR is appended, giving
// "abc\r\r". In EmptyLines, both LF and CR LF give an empty line that goes out as a lone CR. Bytes
// 0x01, 0x7f, 0xff and ESC reach the device unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineAssembly,
    testing::Values(
        assembly_case{"OneCrDroppedOneAppended", "abc\r\r\n", "abc\r\r"},
        assembly_case{"CrInsideALineStays", "a\rb\n", "a\rb\r"}, assembly_case{"EmptyLines", "\n\r\nx\n", "\r\rx\r"},
        assembly_case{"EmptyFile", "", ""},
        assembly_case{"Longest", line_1022 + "\n" + line_1022 + "\r\n", line_1022 + "\r" + line_1022 + "\r"},
        assembly_case{"ControlBytesPassUnchanged", "\x01\x7f\xff\x1b\n", "\x01\x7f\xff\x1b\r"},
        // 32760 bytes, then a line that the first read cuts after 8 of its 20 bytes.
        assembly_case{"LineAcrossTheChunkBoundary", repeat(std::string(39, 'p') + "\n", 819) + "S-straddling-line!!\n",
                      repeat(std::string(39, 'p') + "\r", 819) + "S-straddling-line!!\r"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes after the last LF: a record that lost its line end is sent like
// any other line; an end-of-file mark alone is not.
INSTANTIATE_TEST_SUITE_P(
    LastLine, LineAssembly,
    testing::Values(assembly_case{"RecordWithoutLineEnd", "S1030000FC\nS9030000FC", "S1030000FC\rS9030000FC\r"},
                    assembly_case{"OnlyLineWithoutLineEnd", "S9030000FC", "S9030000FC\r"},
                    assembly_case{"CrWithoutLf", "one\ntwo\r", "one\rtwo\r"},
                    assembly_case{"TwoCrsWithoutLf", "one\ntwo\r\r", "one\rtwo\r\r"},
                    assembly_case{"LongestWithoutLineEnd", line_1022, line_1022 + "\r"},
                    assembly_case{"LongestWithCrWithoutLf", line_1022 + "\r", line_1022 + "\r"},
                    assembly_case{"CtrlZIsAnEndOfFileMark", "one\n\x1a", "one\r"},
                    assembly_case{"BlanksTabsCrsAndCtrlZAreAMark", "one\n \t\r\x1a\x1a \r", "one\r"},
                    assembly_case{"LongMarkOfBlanks", "one\n" + std::string(5000, ' '), "one\r"},
                    assembly_case{"LoneCrIsAMark", "one\n\r", "one\r"},
                    assembly_case{"RecordAfterCtrlZIsSentWhole", "one\n\x1aS9\x1a", "one\r\x1aS9\x1a\r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileTransfer, ReportsSizeEstimateAndThroughput) {
    // 3 + 4 + 3 + 8 = 18 bytes; "fragment" has no line end but is still sent with a CR.
    const std::string path = make_file("report.txt", "ab\ncd\r\nef\nfragment");
    const outcome r = transfer_file(path, 0);
    // 18 bytes in 0.001 minutes: 18 / 0.06 bytes per second.
    EXPECT_EQ(r.out, framed(path, 18, "", "     300"));
    EXPECT_EQ(r.sent, "ab\rcd\ref\rfragment\r");
    // The new rate is 0.001f / 18 computed in double and then rounded to float. The comparison is
    // bit for bit, so any other order of rounding fails.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(transfer::state.minutes_per_byte),
              std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<double>(0.001f) / 18.0)));
}

// The size comes from the file's metadata: a sparse file shows one past 32 bits
// (long on armhf and Windows) without writing gigabytes. A NUL in line 3 stops
// the transfer before the hole after it is read.
TEST(FileTransfer, AFileOver4GiBReportsItsWholeSize) {
    const std::string path = make_file("big.txt", std::string("ok\nok\na\0\n", 9));
    const std::int64_t size = (std::int64_t{5} << 30) + 9;
    // Grows the file to 5 GiB + 9 = 5368709129 bytes by leaving a hole, without writing the data.
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
    const outcome r = transfer_file(path, 0);
    std::filesystem::remove(path);
    char estimate[64];
    // The expected estimate converts the size to float before multiplying, matching the figure
    // load_file prints.
    std::snprintf(estimate, sizeof estimate, "%6.1f",
                  static_cast<double>(2.5e-5f) * static_cast<double>(static_cast<float>(size)));
    EXPECT_EQ(r.out, "Load file: " + path + "\n5368709129 bytes, estimated load time " + estimate +
                         " minutes\n ?? line 3 of " + path + " holds a NUL byte\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.sent, "ok\rok\r");
}

TEST(FileTransfer, AClockSetBackDuringTheFileCountsAsNoTime) {
    const std::string path = make_file("stepped.txt", "ab\ncd\r\nef\nfragment");
    quorvel_sim::options o;
    o.console_active = true;
    test_platform::start_with_device(o);
    serial_link::exchange("LOAD 0\r", 1);
    transfer::state.minutes_per_byte = 2.5e-5f;
    // Steps the wall clock back an hour, 1 ms into the run, so the end time reads earlier than the
    // start.
    test_platform::step_calendar(test_platform::now_ms() + 1, -3600);
    int code = 0;
    const std::string out = test_platform::run_captured([&] { load_file(path.c_str(), 0, false); }, code);
    EXPECT_EQ(code, -1);
    // The time and the rate print as in ReportsSizeEstimateAndThroughput, 18 / 0.06 = 300, so a
    // negative elapsed time is not used.
    EXPECT_NE(out.find("\nActual load time:     0.00 minutes;       300 bytes/sec\n"), std::string::npos) << out;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(transfer::state.minutes_per_byte),
              std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<double>(0.001f) / 18.0)))
        << "the next estimate stays positive";
}

TEST(FileTransfer, AnEmptyFileLeavesTheEstimateAlone) {
    const std::string path = make_file("empty.txt", "");
    const outcome r = transfer_file(path, 0);
    // Zero bytes give a rate of 0, and minutes_per_byte keeps 2.5e-5 rather than being divided by
    // a size of zero.
    EXPECT_EQ(r.out, framed(path, 0, "", "       0"));
    EXPECT_EQ(transfer::state.minutes_per_byte, 2.5e-5f);
}

TEST(FileTransfer, PercentageAfterEvery256thLine) {
    const std::string p255 = make_file("l255.txt", repeat("x\n", 255));
    // Rates are bytes over 0.06 seconds. 510 / 0.06 gives 8500, while 511 / 0.06 = 8516.7 prints
    // as 8517, so the rate is rounded rather than cut.
    EXPECT_EQ(transfer_file(p255, 0).out, framed(p255, 510, "", "    8500"));
    const std::string p256 = make_file("l256.txt", repeat("x\n", 256));
    EXPECT_EQ(transfer_file(p256, 0).out, framed(p256, 512, "\r  100.0% ", "    8533"));
    // Of 900 bytes, 768 are through by line 256: 85.3 %.
    const std::string p300 = make_file("l300.txt", repeat("ab\n", 300));
    EXPECT_EQ(transfer_file(p300, 0).out, framed(p300, 900, "\r   85.3% ", "   15000"));
    // A 256th line without its LF is the 256th line all the same, through to the file's end.
    const std::string last = make_file("l256nolf.txt", repeat("x\n", 255) + "x");
    EXPECT_EQ(transfer_file(last, 0).out, framed(last, 511, "\r  100.0% ", "    8517"));
    // A mark after the 255th line is no 256th, but its bytes count in the rate.
    const std::string mark = make_file("l255mark.txt", repeat("x\n", 255) + "\x1a");
    // Same 511 bytes and rate as the previous file, but no percentage: the Ctrl-Z tail is not
    // counted as a line.
    EXPECT_EQ(transfer_file(mark, 0).out, framed(mark, 511, "", "    8517"));
}

TEST(FileTransfer, NextEstimateComesFromTheMeasuredRate) {
    // 1000 lines at the pace of a 9600 baud line cross several clock seconds.
    const std::string first = make_file("first.txt", repeat("0123456789\n", 1000));
    // 100000 lines × 11 bytes = 1100000 bytes; only its estimate line matters.
    const std::string second = make_file("second.txt", repeat("0123456789\n", 100000));
    quorvel_sim::options o;
    o.console_active = true;
    o.paced = true;
    test_platform::start_with_device(o);
    serial_link::exchange("LOAD 0\r", 1);
    transfer::state.minutes_per_byte = 2.5e-5f;
    int code = 0;
    const std::uint64_t start = test_platform::now_ms();
    test_platform::run_captured([&] { load_file(first.c_str(), 0, false); }, code);
    // Elapsed time in whole clock seconds, counted as the difference of two second counts rather
    // than from milliseconds.
    const std::uint64_t seconds = (test_platform::now_ms() / 1000) - (start / 1000);
    ASSERT_GE(seconds, 1u);
    // The same float-to-double steps as load_file; 11000 is 1000 lines × 11 bytes.
    const float minutes = static_cast<float>(static_cast<double>(seconds) * static_cast<double>(1.0f / 60.0f));
    const float rate = static_cast<float>(static_cast<double>(minutes) / 11000.0);
    EXPECT_EQ(transfer::state.minutes_per_byte, rate);
    // The second file's estimate line uses it; stop the transfer at once with a read error.
    test_platform::fail_reads_after(0, EIO);
    const std::string out = test_platform::run_captured([&] { load_file(second.c_str(), 0, false); }, code);
    char expected[128];
    std::snprintf(expected, sizeof expected, "1100000 bytes, estimated load time %6.1f minutes\n",
                  static_cast<double>(rate) * static_cast<double>(1100000.0f));
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

struct retry_case {
    const char* name;
    quorvel_sim::line_fault fault;
    // When set, the lone CR sent after a failed line gets no answer either.
    bool probe_unanswered;
    // Passed straight through as load_file's third argument.
    bool no_retry;
    std::string message;  // printed after the first line's progress, before the log
    int code;
    std::string sent;
};

void PrintTo(const retry_case& c, std::ostream* os) { *os << c.name; }

class Retry : public testing::TestWithParam<retry_case> {};

TEST_P(Retry, OneResendAfterAProbeThenTheRightExit) {
    const retry_case& c = GetParam();
    const std::string path = make_file("retry.txt", "L1\nL2\nL3\n");
    quorvel_sim::options o;
    o.fault_at = {1, 2};
    o.fault = c.fault;
    o.probe_unanswered = c.probe_unanswered;
    const outcome r = transfer_file(path, c.no_retry, o);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.sent, c.sent);
    const std::string head = "Load file: " + path + "\n9 bytes, estimated load time    0.0 minutes\n";
    if (c.code == -1) {
        // A successful run prints the retry message and then the timing; 9 bytes / 0.06 s = 150
        // bytes/sec.
        EXPECT_EQ(r.out, head + c.message + "\nActual load time:     0.00 minutes;       150 bytes/sec\n");
        return;
    }
    const std::string log = test_platform::logged_bytes();
    // A failure prints the message and then the last 150 logged device bytes, or all of them if
    // fewer. Paging prompts are stripped before comparing.
    EXPECT_EQ(test_platform::without_paging(r.out),
              head + c.message + log.substr(log.size() > 150 ? log.size() - 150 : 0));
}

using quorvel_sim::line_fault;

// In "L1\rL2\r\rL2\rL3\r" the rejected L2 is followed by a lone CR and is then sent again. When
// that CR also goes unanswered, L2 is not resent and the code is 6. With no_retry set, neither the
// CR nor a resend goes out. NoRetrySilent expects a literal NUL in its 35-byte message.
INSTANTIATE_TEST_SUITE_P(Cases, Retry,
                         testing::Values(retry_case{"AcceptedOnTheResend", line_fault::reject_once, false, 0, "\rretry",
                                                    -1, "L1\rL2\r\rL2\rL3\r"},
                                         retry_case{"SilentLineAndSilentProbe", line_fault::never_answer, true, 0,
                                                    "\rretry ?? lost connection to target. log:\n", 6, "L1\rL2\r\r"},
                                         retry_case{"RejectedAgain", line_fault::reject_always, false, 0,
                                                    "\rretry ?? loader failure. k=? (3f); Log:\n", 7, "L1\rL2\r\rL2\r"},
                                         retry_case{"NoRetryRejected", line_fault::reject_once, false, 1,
                                                    " ?? loader failure. k=? (3f); Log:\n", 7, "L1\rL2\r"},
                                         retry_case{"NoRetrySilent", line_fault::never_answer, false, 1,
                                                    std::string(" ?? loader failure. k=\0 (00); Log:\n", 35), 7,
                                                    "L1\rL2\r"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct refusal_case {
    const char* name;
    std::string contents;
    std::string message;  // "PATH" stands for the file's full path
    std::string sent;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<refusal_case> {};

// Lines the device cannot take whole are refused before any of them is sent.
TEST_P(Refusal, StopsBeforeTheLineWithCodeOne) {
    const refusal_case& c = GetParam();
    const std::string path = make_file("refused.txt", c.contents);
    const outcome r = transfer_file(path, 0);
    std::string message = c.message;
    // Only the first "PATH" is replaced, and each message holds exactly one.
    message.replace(message.find("PATH"), 4, path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.sent, c.sent);
    // Skips the first two output lines, the file name and the size with its estimate, and compares
    // the rest.
    EXPECT_EQ(r.out.substr(r.out.find('\n', r.out.find('\n') + 1) + 1), message);
}

// Length is checked before NUL: the 2001-byte tail ending in NUL is reported as too long. In
// Line1023EndingInCr the CR before the LF is dropped, yet the line is still 1023 bytes long and is
// refused.
INSTANTIATE_TEST_SUITE_P(Cases, Refusal,
                         testing::Values(refusal_case{"Line1023", "ok\nok\n" + std::string(1023, 'a') + "\nnever\n",
                                                      " ?? line 3 of PATH is longer than 1022 bytes\n", "ok\rok\r"},
                                         refusal_case{"Line1023EndingInCr", std::string(1023, 'a') + "\r\n",
                                                      " ?? line 1 of PATH is longer than 1022 bytes\n", ""},
                                         refusal_case{"VeryLongLine", "ok\n" + std::string(70000, 'b') + "\n",
                                                      " ?? line 2 of PATH is longer than 1022 bytes\n", "ok\r"},
                                         refusal_case{"NulInALine", std::string("ok\nab\0cd\nnever\n", 15),
                                                      " ?? line 2 of PATH holds a NUL byte\n", "ok\r"},
                                         refusal_case{"LastLineWithoutLineEnd1023", "ok\n" + std::string(1023, 'a'),
                                                      " ?? line 2 of PATH is longer than 1022 bytes\n", "ok\r"},
                                         refusal_case{"LastLineWithoutLineEndWithNul",
                                                      "ok\n" + std::string(2000, 'z') + std::string("\0", 1),
                                                      " ?? line 2 of PATH is longer than 1022 bytes\n", "ok\r"},
                                         refusal_case{"ShortLastLineWithNul", std::string("ok\nS9\0", 6),
                                                      " ?? line 2 of PATH holds a NUL byte\n", "ok\r"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileTransfer, AReadErrorPartWayIsNoEndOfFile) {
    const std::string path = make_file("unreadable.txt", repeat(std::string(99, 'r') + "\n", 700));
    quorvel_sim::options o;
    o.console_active = true;
    test_platform::start_with_device(o);
    serial_link::exchange("LOAD 0\r", 1);
    const std::size_t before = test_platform::sent_text().size();
    // 700 lines of 100 bytes each. After 40050 bytes the reads fail, so the 401st line, which
    // spans bytes 40000 to 40100, is incomplete.
    test_platform::fail_reads_after(40050, EIO);
    int code = 0;
    const std::string out = test_platform::run_captured([&] { load_file(path.c_str(), 0, false); }, code);
    EXPECT_EQ(code, 1);
    // Only the 400 whole lines read before the error are sent; the partial one is not treated as a
    // last line.
    EXPECT_EQ(test_platform::sent_text().substr(before), repeat(std::string(99, 'r') + "\r", 400));
    EXPECT_EQ(out.substr(out.rfind(" ?? ")), " ?? " + path + ": " + platform::file_error_text(EIO) + "\n");
    EXPECT_EQ(out.find("Actual load time"), std::string::npos);
    EXPECT_EQ(transfer::state.open_file, nullptr);
}

// A load file that is changed by someone else while it is being sent.
struct change_case {
    const char* name;
    void (*change)(const std::string& path);
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

// The mode is added to binary, so in|out rewrites bytes without truncating, app appends, and trunc
// empties.
void overwrite(const std::string& path, const std::string& contents, std::ios::openmode mode) {
    std::ofstream(path, std::ios::binary | mode) << contents;
}

// Same length, other bytes; the time stamp moved on as a later write would
// move it (two writes within one tick of the file system's clock share one).
void rewrite_in_place(const std::string& path) {
    const auto size = std::filesystem::file_size(path);
    overwrite(path, std::string(size, 'Z'), std::ios::in | std::ios::out);
    // Pushing the time stamp 2 seconds forward keeps the change visible even when it falls within
    // the same file system clock tick as the original write.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
}

// The console up and in load mode; returns how much had been sent by then.
std::size_t start_loading() {
    quorvel_sim::options o;
    o.console_active = true;
    test_platform::start_with_device(o);
    serial_link::exchange("LOAD 0\r", 1);
    return test_platform::sent_text().size();
}

class ChangedWhileSent : public testing::TestWithParam<change_case> {};

// Whatever was sent, nothing may be programmed: the transfer stops with code
// 1 before the next read could mix old lines and new ones.
TEST_P(ChangedWhileSent, StopsWithCodeOneAndSendsNothingOfTheChange) {
    const std::string original = "line 1\nline 2\nline 3\n";
    const std::string path = make_file("changing.txt", original);
    const std::size_t before = start_loading();
    bool changed = false;
    test_platform::on_write([&](std::string_view bytes, std::uint64_t, std::uint32_t) {
        if (bytes == "line 2\r" && !changed) {
            changed = true;
            GetParam().change(path);
        }
    });
    int code = 0;
    const std::string out = test_platform::run_captured([&] { load_file(path.c_str(), 0, false); }, code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(test_platform::sent_text().substr(before), "line 1\rline 2\rline 3\r") << "read before the change";
    EXPECT_TRUE(out.ends_with(" ?? " + path + " changed while it was being sent\n")) << out;
    EXPECT_EQ(out.find("Actual load time"), std::string::npos);
    EXPECT_EQ(transfer::state.open_file, nullptr);
}

// Replaced writes identical contents to a new file and renames it over the old one, so it counts
// as a change even though the bytes match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedWhileSent,
    testing::Values(change_case{"Grows", [](const std::string& p) { overwrite(p, "line 4\n", std::ios::app); }},
                    change_case{"Shrinks", [](const std::string& p) { std::filesystem::resize_file(p, 10); }},
                    change_case{"TruncatedToNothing", [](const std::string& p) { overwrite(p, "", std::ios::trunc); }},
                    change_case{"Replaced",
                                [](const std::string& p) {
                                    overwrite(p + ".new", "line 1\nline 2\nline 3\n", std::ios::trunc);
                                    std::filesystem::rename(p + ".new", p);
                                }},
                    change_case{"Removed", [](const std::string& p) { std::filesystem::remove(p); }},
                    change_case{"RewrittenInPlace", rewrite_in_place}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileTransfer, AFileRewrittenAfterItsFirstChunkSendsOnlyTheLinesReadBefore) {
    const std::string line(999, 'o');
    // 40 lines of 1000 bytes each: 32 of them end by byte 32000, and the 33rd spans bytes 32000 to
    // 33000.
    const std::string path = make_file("rewritten.txt", repeat(line + "\n", 40));
    const std::size_t before = start_loading();
    bool changed = false;
    test_platform::on_write([&](std::string_view, std::uint64_t, std::uint32_t) {
        // The file is rewritten on the first write to the device, when the first chunk has already
        // been read.
        if (!changed) rewrite_in_place(path);
        changed = true;
    });
    int code = 0;
    const std::string out = test_platform::run_captured([&] { load_file(path.c_str(), 0, false); }, code);
    EXPECT_EQ(code, 1);
    // 32 whole lines fit in the first 32768 bytes; the 33rd straddles the
    // next chunk, which is never used.
    EXPECT_EQ(test_platform::sent_text().substr(before), repeat(line + "\r", 32));
    EXPECT_TRUE(out.ends_with(" changed while it was being sent\n")) << out;
}

struct open_case {
    const char* name;
    std::string given;  // "DIR" stands for the test directory
    std::string out;    // likewise
};

void PrintTo(const open_case& c, std::ostream* os) { *os << c.name; }

class OpenFailure : public testing::TestWithParam<open_case> {};

TEST_P(OpenFailure, PrintsTheReasonAndExitsWithOne) {
    const open_case& c = GetParam();
    auto fill = [](std::string s) {
        for (std::size_t at = s.find("DIR"); at != std::string::npos; at = s.find("DIR")) s.replace(at, 3, temp_dir());
        return s;
    };
    // Created for the Directory and DotsResolvedLexically cases.
    std::filesystem::create_directories(temp_dir() + "/adir");
    const outcome r = transfer_file(fill(c.given), 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, fill(c.out));
    EXPECT_EQ(r.sent, "");
}

// "adir/../adir/./" is shown as "adir/", resolved by its text alone. The 260-character path prints
// only " bad path" and no "Load file" line.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    testing::Values(
        open_case{"Missing", "DIR/none.txt", "Load file: DIR/none.txt\n ?? DIR/none.txt: No such file or directory\n"},
        open_case{"Directory", "DIR/adir", "Load file: DIR/adir\n ?? DIR/adir: Is a directory\n"},
        open_case{"DotsResolvedLexically", "DIR/adir/../adir/./",
                  "Load file: DIR/adir/\n ?? DIR/adir/: Is a directory\n"},
        open_case{"PathTooLong", "/" + std::string(259, 'n'), " bad path /" + std::string(259, 'n') + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileTransfer, RelativeNamesAreMadeAbsoluteFromTheCurrentDirectory) {
    make_file("here.txt", "h\n");
    const std::filesystem::path old = std::filesystem::current_path();
    // The relative name is resolved from the temporary directory. "sub" does not exist there, and
    // "sub/.." still resolves because the dots are removed from the text.
    std::filesystem::current_path(temp_dir());
    const outcome r = transfer_file("sub/../here.txt", 0);
    // Restored right after the run, before any check, so later tests see the original directory.
    std::filesystem::current_path(old);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Load file: " + temp_dir() + "/here.txt");
    EXPECT_EQ(r.sent, "h\r");
}

}  // namespace
