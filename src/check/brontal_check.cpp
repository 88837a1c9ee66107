// brontal-check file1 file2 file3: reads the load files exactly as brontal
// will, through the same line reader, and says before an update starts what
// brontal would refuse or leave unsent. A typo in the third name would
// otherwise show only after the memory scrub and two whole files.

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "brontal_version.h"
#include "file_transfer.h"
#include "load_estimate.h"
#include "load_file_scan.h"
#include "load_lines.h"
#include "platform.h"

namespace {

constexpr const char* usage = "usage: brontal-check file1name file2name file3name\n";
constexpr const char* help =
    "Reads the three load files as brontal will send them, before any device is touched,\n"
    "and says what brontal would refuse or leave unsent, with an estimate of the load time.\n"
    "\n"
    "Exit status: 0 brontal would send all three files whole, 1 it would not, 2 bad arguments.\n";

struct file_report {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    bool whole = false;
};

const char* line_kind(std::string_view line) { return line[0] == 'S' ? "S-record" : "Intel HEX record"; }

// The path as the file opens, then each bad record, as the reader comes to them.
struct printed_notes final : transfer::scan_notes {
    int number = 0;
    void opened(const transfer::file_scan& file) override {
        std::printf("file %d: %s\n", number, file.full_path.data());
    }
    void bad_checksum(std::uint64_t line, std::string_view text) override {
        std::printf("file %d: line %" PRIu64 ": bad %s checksum\n", number, line, line_kind(text));
    }
};

transfer::file_scan scan;

// One file: its size and lines, and every reason it would not go out whole.
file_report check_file(int number, const char* given) {
    file_report report;
    transfer::file_scan& file = scan;
    printed_notes notes;
    notes.number = number;
    transfer::scan_load_file(given, file, &notes);
    report.lines = file.lines;
    report.bytes = file.bytes;
    switch (file.problem) {
        case transfer::file_problem::bad_path:
            std::printf("file %d: bad path %s: its full path does not fit %zu bytes\n", number, file.name.data(),
                        transfer::full_path_size);
            return report;
        case transfer::file_problem::cannot_open:
            std::printf("file %d: %s: %s\n", number, file.full_path.data(), platform::file_error_text(file.error));
            return report;
        case transfer::file_problem::read_error:
            std::printf("file %d: cannot be read: %s\n", number, platform::file_error_text(file.error));
            return report;
        case transfer::file_problem::long_line:
            std::printf("file %d: line %" PRIu64 " is longer than %zu bytes: brontal stops there\n", number,
                        file.problem_line, transfer::max_line_content);
            return report;
        case transfer::file_problem::nul_line:
            std::printf("file %d: line %" PRIu64 " holds a NUL byte: brontal stops there\n", number, file.problem_line);
            return report;
        case transfer::file_problem::none:
            break;
    }
    std::printf("file %d: %" PRIu64 " line%s, %" PRIu64 " bytes\n", number, report.lines, report.lines == 1 ? "" : "s",
                report.bytes);
    if (report.bytes == 0) std::printf("file %d: empty: nothing will be sent\n", number);
    if (file.no_final_line_end) {
        std::printf("file %d: line %" PRIu64 " has no line end; it is sent as a line all the same\n", number,
                    report.lines);
    } else if (file.mark_unsent) {
        std::printf("file %d: the end-of-file mark after the last line end is not sent\n", number);
    }
    report.whole = transfer::sent_whole(file);
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("brontal-check " BRONTAL_VERSION "\n", stdout);
        return 0;
    }
    // As the other companions answer it; brontal's own command line has no --help.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        std::fputs(help, stdout);
        return 0;
    }
    if (argc != 4) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::uint64_t total = 0;
    std::uint64_t lines = 0;
    bool whole = true;
    for (int i = 1; i <= 3; ++i) {
        const file_report report = check_file(i, argv[i]);
        total += report.bytes;
        lines += report.lines;
        whole = whole && report.whole;
    }
    // In brontal's unit for its "Actual load time", so that the two compare.
    std::printf("estimated load time: %.2f minutes at 9600 baud, %.2f minutes at 57600 baud\n",
                check::load_seconds(lines, total, 9600) / 60.0, check::load_seconds(lines, total, 57600) / 60.0);
    std::printf(whole ? "brontal would send all three files whole\n"
                      : "brontal would not send all three files whole\n");
    return whole ? 0 : 1;
}
