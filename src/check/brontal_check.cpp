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
#include "load_checksums.h"
#include "load_estimate.h"
#include "load_lines.h"
#include "platform.h"

namespace {

constexpr const char* usage = "usage: brontal-check file1name file2name file3name\n";

struct file_report {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    bool whole = false;
};

const char* line_kind(std::string_view line) { return line[0] == 'S' ? "S-record" : "Intel HEX record"; }

// One file: its size and lines, and every reason it would not go out whole.
file_report check_file(int number, const char* given) {
    file_report report;
    std::array<char, transfer::file_name_size> slot{};
    std::strncpy(slot.data(), given, slot.size() - 1);  // as brontal keeps the name
    std::array<char, transfer::full_path_size> name{};
    if (!platform::full_path(name.data(), name.size(), slot.data())) {
        std::printf("file %d: bad path %s: its full path does not fit %zu bytes\n", number, slot.data(),
                    transfer::full_path_size);
        return report;
    }
    platform::error_code error = 0;
    std::FILE* file = platform::open_for_reading(name.data(), error);
    if (file == nullptr) {
        std::printf("file %d: %s: %s\n", number, name.data(), platform::file_error_text(error));
        return report;
    }
    std::printf("file %d: %s\n", number, name.data());
    std::array<char, transfer::line_size> line_buffer{};
    transfer::load_reader reader = transfer::open_reader(file, line_buffer);
    bool stopped = false;
    bool bad_checksums = false;
    for (;;) {
        const transfer::line_read read = transfer::next_line(reader);
        if (read == transfer::line_read::end) break;
        if (read == transfer::line_read::read_error) {
            std::printf("file %d: cannot be read: %s\n", number,
                        platform::file_error_text(transfer::reader_error(reader)));
            stopped = true;
            break;
        }
        if (read != transfer::line_read::line) {
            std::printf("file %d: line %" PRIu64 " ", number, report.lines + 1);
            if (read == transfer::line_read::too_long) {
                std::printf("is longer than %zu bytes", transfer::max_line_content);
            } else {
                std::fputs("holds a NUL byte", stdout);
            }
            std::fputs(": brontal stops there\n", stdout);
            stopped = true;
            break;
        }
        ++report.lines;
        const std::string_view line = transfer::line_text(reader);
        if (transfer::check_line_checksum(line) == transfer::line_checksum::bad) {
            std::printf("file %d: line %" PRIu64 ": bad %s checksum\n", number, report.lines, line_kind(line));
            bad_checksums = true;
        }
    }
    std::fclose(file);
    report.bytes = transfer::consumed(reader);
    if (stopped) return report;
    std::printf("file %d: %" PRIu64 " line%s, %" PRIu64 " bytes\n", number, report.lines, report.lines == 1 ? "" : "s",
                report.bytes);
    if (report.bytes == 0) std::printf("file %d: empty: nothing will be sent\n", number);
    if (transfer::ended_without_line_end(reader)) {
        std::printf("file %d: line %" PRIu64 " has no line end; it is sent as a line all the same\n", number,
                    report.lines);
    } else if (transfer::ended_with_mark(reader)) {
        std::printf("file %d: the end-of-file mark after the last line end is not sent\n", number);
    }
    report.whole = !bad_checksums;
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("brontal-check " BRONTAL_VERSION "\n", stdout);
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
