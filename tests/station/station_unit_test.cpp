// The station's own logic: what it reads from each update's record, the
// results it gives, the table it shows, its logs and the manifest.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_log.h"
#include "scheduler.h"
#include "screen.h"
#include "station.h"
#include "station_run.h"

namespace {

using station::outcome;
using station::phase;

// Passes each newline-separated line to take_record_line at time 0.0 and returns a fresh progress,
// as the station would hold it after reading the whole record at once; std::getline also returns a
// last line that has no newline.
station::progress read_record(const std::string& text) {
    station::progress state;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) station::take_record_line(state, line, 0.0);
    return state;
}

// A record of an update with a retry in file 1 whose port stopped answering
// in the completion wait, and one that failed in file 3.
const std::string header =
    "brontal-record 1\nversion 1.0\nstarted 1 1970-01-01T00:00:01Z\nargs 1\narg 0 \"brontal\"\n"
    "file 1 size 3 sha256 00 \"/l/a\"\n";

// The header declares one file, yet the phase and line entries name files 1 to 3, and all three
// counts are checked.
TEST(Record, PhasesLinesRetriesAndTheEnd) {
    const station::progress lost = read_record(
        header +
        "phase 1 wake-up\nw 1 9600 0d\nr 2 9600 3e\nphase 3 activation\nphase 4 speed\nspeed 5 57600\n"
        "phase 6 scrub\nphase 7 file-1\nline 8 1 1\nretry 9 1 2\nline 10 1 2\nphase 11 file-2\nline 12 2 1\n"
        "phase 13 file-3\nline 14 3 1\nline 15 3 2\nphase 16 programming\nphase 17 completion-wait\n"
        "lost 18\nunknown 19 kinds are left out\nexit 20 0 \"update complete\"\n");
    // The exit line after completion-wait does not move the phase on, so the last phase named is
    // the one kept.
    EXPECT_EQ(lost.now, phase::completion_wait);
    EXPECT_EQ(lost.file, 3);
    EXPECT_EQ(lost.accepted, (std::array<std::uint64_t, 3>{2, 1, 2}));
    EXPECT_EQ(lost.retries, 1u);
    // The lost line still counts though exit 0 follows it; result_of below turns this pair into
    // end_not_seen.
    EXPECT_TRUE(lost.port_lost);
    EXPECT_TRUE(lost.ended);
    EXPECT_EQ(lost.exit_code, 0);

    // A back after lost clears port_lost, and with no exit line ended stays false.
    const station::progress back = read_record(header + "phase 1 file-2\nlost 2\nback 3\nline 4 2 7\n");
    EXPECT_FALSE(back.port_lost) << "a port that answers again saw the rest";
    EXPECT_FALSE(back.ended) << "no last line: the process died";
    EXPECT_EQ(back.accepted[1], 7u);

    // The signal line stores its number, 2, and leaves now at the phase where the update stopped.
    const station::progress interrupted = read_record(header + "phase 1 scrub\nsignal 2 2 SIGINT\n");
    EXPECT_EQ(interrupted.now, phase::scrubbing) << "where it stopped is kept";
    EXPECT_EQ(interrupted.signal, 2);
}

// The record is read as it grows, and a line is taken only once it is whole.
TEST(Record, FollowedAsItGrows) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "station-follow-test.rec";
    // Binary mode, so the bytes the follower reads are exactly the ones written here.
    std::ofstream out(path, std::ios::binary);
    station::record_follower follower;
    follower.path = path.string();
    station::progress state;
    out << header << "phase 1 file-1\nline 2 1 4" << std::flush;
    follower.poll(state, 0.0);
    EXPECT_EQ(state.accepted[0], 0u) << "half a line";
    // Completing the line to 41 shows that the held-back part was joined to the new bytes and read
    // once, not taken as 4 and then 1.
    out << "1\n" << std::flush;
    follower.poll(state, 0.0);
    EXPECT_EQ(state.accepted[0], 41u);
    // Closed before the file is removed.
    follower.close();
    std::filesystem::remove(path);
}

// Exit 0 alone never makes an update done: its end must have been seen.
TEST(Result, OnlyASeenEndIsDone) {
    // Each case gives the record after the header, the exit code and signal the process ended
    // with, whether the station was interrupted, and the expected outcome.
    const struct {
        const char* record;
        int exit_code;
        int signal;
        bool interrupted;
        outcome expected;
    } cases[] = {
        {"phase 1 completion-wait\nexit 2 0 \"update complete\"\n", 0, 0, false, outcome::done},
        {"phase 1 completion-wait\nlost 2\nexit 3 0 \"update complete\"\n", 0, 0, false, outcome::end_not_seen},
        {"phase 1 completion-wait\n", 0, 0, false, outcome::end_not_seen},
        {"phase 1 file-3\nexit 2 7 \"x\"\n", 7, 0, false, outcome::failed},
        {"phase 1 file-1\nsignal 2 2 SIGINT\n", -1, 2, true, outcome::interrupted},
        {"phase 1 file-1\nexit 2 6 \"x\"\n", 6, 0, true, outcome::failed},
    };
    // In the last case an exit code of 6 while interrupted still gives failed, so an exit code
    // wins over the station's own interrupt.
    for (const auto& c : cases) {
        station::device_run device;
        device.state = read_record(header + c.record);
        device.exit_code = c.exit_code;
        device.signal = c.signal;
        EXPECT_EQ(station::result_of(device, c.interrupted), c.expected) << c.record;
    }
}

// Four devices mid-batch, one with a by-id port whose end alone tells it
// from another, for the table at two terminal widths.
station::station_run batch() {
    // The fourth field holds 100, 200 and 100, 400 in all, which is the total in the 150/400 that
    // device 1 shows.
    station::station_run run;
    run.files = {{"a", "/l/a", 10, 100, "", ""}, {"b", "/l/b", 10, 200, "", ""}, {"c", "/l/c", 10, 100, "", ""}};
    // The two by-id paths differ in only one character near their end, so the table must keep that
    // end visible.
    const char* ports[] = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                           "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BJ-if00-port0", "/dev/ttyUSB7",
                           "/dev/ttyUSB8"};
    // The third device has no label and is shown as its slot; the fourth label holds an escape
    // byte.
    const char* labels[] = {"SN-0001", "SN-0002", "", "SN-\x1b[2J"};
    for (int i = 0; i < 4; ++i) {
        station::device_run device;
        device.number = i + 1;
        device.task.port = ports[i];
        device.task.label = labels[i];
        device.result = outcome::running;
        device.files = {0, 1, 2};
        run.devices.push_back(device);
    }
    // 100 lines of file 1 plus 50 of file 2 gives 150 of 400, 37% once 37.5 is cut down.
    run.devices[0].state = read_record(header + "phase 1 file-2\nline 2 1 100\nline 3 2 50\n");
    run.devices[1].state = read_record(header + "phase 1 completion-wait\nlost 2\n");
    // Counts, quiet flag and result are set by hand for a device whose update ran to the end but
    // whose port was lost in the wait.
    run.devices[1].state.accepted = {100, 200, 100};
    run.devices[1].state.device_quiet = true;
    run.devices[1].exit_code = 0;
    run.devices[1].result = outcome::end_not_seen;
    run.devices[2].state = read_record(header + "phase 1 file-3\nline 2 1 100\nline 3 2 200\nline 4 3 49\n");
    run.devices[2].exit_code = 7;
    run.devices[2].result = outcome::failed;
    // The error text starts with a newline and carries the program's prefix; the table note
    // checked below drops both.
    run.devices[2].err =
        "\nbrontal: file 3, /l/c, line 50 was not accepted: \"S1\"\nbrontal:   the device answered: \"?\"\n"
        "brontal: cycle the device's power before the next run\n";
    // Never started: shown as waiting, with no progress.
    run.devices[3].result = outcome::not_started;
    return run;
}

TEST(Table, LabelFirstPortCutFromTheLeftAtEveryWidth) {
    const station::station_run run = batch();
    for (const int width : {80, 160}) {
        const std::vector<std::string> lines = station::table_lines(run, width, 0, 0.0);
        // Eight lines: the header, one row per device, one note each for the end_not_seen and
        // failed devices, and the total.
        ASSERT_EQ(lines.size(), 8u) << "header, four rows, two notes, the total";
        // Every line stays below the width, so no line wraps on the terminal.
        for (const std::string& line : lines) EXPECT_LT(line.size(), static_cast<std::size_t>(width)) << line;
        EXPECT_EQ(lines[0].rfind("LABEL ", 0), 0u);
        // The label comes first, padded to a column, then the mark and the result.
        EXPECT_EQ(lines[1].rfind("SN-0001  [>] running      file 2", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find(" 150/400  37% "), std::string::npos) << lines[1];
        // Two adapters that differ in one character of their serial still differ on screen.
        EXPECT_NE(lines[1].find("0285BI-if00-port0"), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find("0285BJ-if00-port0"), std::string::npos) << lines[2];
        EXPECT_EQ(lines[2].rfind("SN-0002  [!] end not seen silence wait", 0), 0u) << lines[2];
        EXPECT_EQ(lines[3].rfind("    keep its power on for at least 1 minute", 0), 0u) << lines[3];
        // The third device has no label, so its slot number stands in that column.
        EXPECT_EQ(lines[4].rfind("slot 3   [x] failed       file 3", 0), 0u) << lines[4];
        EXPECT_EQ(lines[5].rfind("    file 3, /l/c, line 50 was not accepted", 0), 0u) << lines[5];
        EXPECT_EQ(lines[6].rfind("SN-^[[2J [ ] waiting", 0), 0u) << "a label's bytes are shown, not obeyed";
        EXPECT_EQ(lines[7], "1 end not seen, 1 failed, 1 running, 1 waiting");
    }
    // At 80 columns the by-id port is cut from the left behind "...", keeping the end that tells
    // the two adapters apart.
    EXPECT_TRUE(station::table_lines(run, 80, 0, 0.0)[1].ends_with(" ...0285BI-if00-port0"));
    const std::vector<std::string> wide = station::table_lines(run, 160, 0, 0.0);
    EXPECT_NE(wide[1].find(" /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"), std::string::npos);
    // At 160 columns the note has room for the error's last sentence as well.
    EXPECT_NE(wide[5].find("cycle the device's power before the next run"), std::string::npos) << wide[5];
    // Too few rows for every note: the rows stay, the notes go.
    EXPECT_EQ(station::table_lines(run, 80, 6, 0.0).size(), 6u);
    EXPECT_EQ(station::table_lines(run, 80, 7, 0.0).size(), 7u);
}

TEST(Table, PortCutFromTheLeft) {
    // A port of exactly 12 characters fits 12 and stays whole.
    EXPECT_EQ(station::port_cut("/dev/ttyUSB0", 12), "/dev/ttyUSB0");
    // 20 characters: the three dots plus the last 17 of the path.
    EXPECT_EQ(station::port_cut("/dev/serial/by-id/usb-X_A50285BI-if00-port0", 20), "...0285BI-if00-port0");
}

TEST(Text, DeviceBytesAreShownNotObeyed) {
    // ESC shows as ^[, the other control bytes as ^ and a letter, DEL as ^?, and 0xe9 as M-i from
    // its low seven bits, 0x69; the tab is kept.
    EXPECT_EQ(station::visible_text(std::string("a\x1b[2J\x0e\r\x7f\xe9\tb", 11)), "a^[[2J^N^M^?M-i\tb");
}

// The log: the device's bytes escaped, each line stamped as it ends and
// written then, so that lines of both streams stay in time order.
TEST(DeviceLog, EscapedAndInOrder) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    station::device_run device;
    device.log_name = "station-log-test.log";
    // Opens log_name inside the folder; the checks below read it back from there.
    ASSERT_TRUE(station::open_log(device, folder.string()));
    // After "Load file: a" the \n ends that line and the \r ends an empty one, while "   12.5% "
    // stays pending with no end.
    station::log_output(device, 0, "Load file: a\n\r   12.5% ");
    station::log_output(device, 1, "brontal: first\n");
    // The \r\n first ends the pending "   12.5% ", which is why it comes after the err line sent
    // earlier; the trailing escape and ">" are written only at close.
    station::log_output(device, 0, "\r\n ?? loader failure\r\n\x1b[2J\x0e>");
    station::log_output(device, 1, "brontal: second\n");
    device.exit_code = 7;
    // Closing writes the pending output and an end line carrying exit code 7 and signal 0.
    station::close_log(device);
    std::ifstream in(folder / device.log_name);
    std::vector<std::string> lines;
    // The stamp before the first space is dropped so that only stream and text are compared.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    std::filesystem::remove(folder / device.log_name);
    EXPECT_EQ(lines, (std::vector<std::string>{"out Load file: a", "out ", "err brontal: first", "out    12.5% ",
                                               "out  ?? loader failure", "err brontal: second", "out ^[[2J^N>",
                                               "end exit 7 signal 0"}));
}

TEST(Manifest, ReadsDevicesCommentsAndBlankLines) {
    // A comment line and a blank line, a tab and extra spaces between fields, a trailing comment,
    // a trailing CR, and "-" for no switch.
    const std::string text =
        "# port  file1 file2 file3 switch label\n"
        "\n"
        "/dev/ttyUSB0 a.s19 b.txt /abs/c.hex -f SN-001   # first bench\n"
        "  3\ta.s19 b.txt c.hex -   \r\n";
    std::vector<station::job> jobs;
    std::string error;
    // Relative files are joined to "/m" and an absolute one is kept as it is.
    ASSERT_TRUE(station::parse_manifest(text, "/m", jobs, error)) << error;
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(jobs[0].files[0], "/m/a.s19");
    EXPECT_EQ(jobs[0].files[2], "/abs/c.hex");
    EXPECT_EQ(jobs[0].speed_switch, "-f");
    EXPECT_EQ(jobs[0].label, "SN-001");
    // manifest_line counts every line from 1, the comment and the blank line included.
    EXPECT_EQ(jobs[0].manifest_line, 3);
    EXPECT_EQ(jobs[1].port, "3");
    EXPECT_EQ(jobs[1].speed_switch, "");
    EXPECT_EQ(jobs[1].label, "");
    EXPECT_EQ(jobs[1].manifest_line, 4);
}

TEST(Manifest, AnUnreadableLineIsNamedByItsNumber) {
    // Too few or too many fields, a switch not in -f, -s or -, and a switch standing in a file's
    // place each give their own message.
    const std::pair<std::string, std::string> cases[] = {
        {"1 a b c -\n2 a b c\n", "line 2: expected PORT FILE1 FILE2 FILE3 SWITCH [LABEL], found 4 fields"},
        {"# x\n\n1 a b c -f lab extra\n", "line 3: expected PORT FILE1 FILE2 FILE3 SWITCH [LABEL], found 7 fields"},
        {"1 a b c -x\n", "line 1: bad switch -x (-f, -s, or - for none)"},
        {"1 a b c f\n", "line 1: bad switch f (-f, -s, or - for none)"},
        // A file left out is named, not taken for a bad switch.
        {"1 a b -f SN-1\n",
         "line 1: FILE3 is missing: the switch -f stands where it goes (PORT FILE1 FILE2 FILE3 "
         "SWITCH [LABEL])"},
        {"1 a - SN-1\n",
         "line 1: FILE2 is missing: the switch - stands where it goes (PORT FILE1 FILE2 FILE3 "
         "SWITCH [LABEL])"},
    };
    for (const auto& [text, message] : cases) {
        std::vector<station::job> jobs;
        std::string error;
        EXPECT_FALSE(station::parse_manifest(text, "", jobs, error)) << text;
        EXPECT_EQ(error, message);
    }
}

}  // namespace
