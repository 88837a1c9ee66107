#include "file_transfer.h"

#include <array>
#include <bit>
#include <cinttypes>
#include <cstdint>

#include "driver.h"
#include "exchange.h"
#include "load_lines.h"
#include "platform.h"
#include "receive_log.h"
#include "record.h"

namespace transfer {

float minutes_per_byte = 0.0f;
std::FILE* open_load_file = nullptr;

namespace {

constexpr std::uint64_t lines_per_progress = 256;
constexpr std::uint32_t failure_log_bytes = 150;

// The load report's arithmetic is single-precision values multiplied and
// divided in double precision, exactly so; the bit patterns below pin the
// constants. Rewriting it "simpler" changes the printed figures.
constexpr float one_sixtieth = 1.0f / 60.0f;
constexpr float shortest_minutes = 0.001f;
static_assert(std::bit_cast<std::uint32_t>(one_sixtieth) == 0x3C888889);
static_assert(std::bit_cast<std::uint32_t>(shortest_minutes) == 0x3A83126F);

std::array<char, full_path_size> full_path_buffer{};
// The line being sent, then its CR and NUL.
std::array<char, line_size> line_buffer{};

// Where a failure or a retry happened, for the operator on standard error:
// standard output says only what happened.
int file_number = 0;  // 1 to 3 for the command line's files, else 0
std::uint64_t line_number = 0;
std::size_t line_length = 0;  // of the line being sent, without its CR
constexpr std::size_t line_bytes_shown = 40;
constexpr std::uint64_t answer_bytes_shown = 60;

void put_escaped(std::uint8_t byte) {
    switch (byte) {
        case '\r':
            std::fputs("\\r", stderr);
            return;
        case '\n':
            std::fputs("\\n", stderr);
            return;
        case '\t':
            std::fputs("\\t", stderr);
            return;
        case '\\':
        case '"':
            std::fputc('\\', stderr);
            std::fputc(byte, stderr);
            return;
        default:
            break;
    }
    if (byte >= 0x20 && byte < 0x7F) {
        std::fputc(byte, stderr);
    } else {
        std::fprintf(stderr, "\\x%02x", static_cast<unsigned>(byte));
    }
}

// Starts on a line of its own: standard output may have left a line open.
void print_where(const char* what) {
    std::fputs("\nbrontal: ", stderr);
    if (file_number != 0) std::fprintf(stderr, "file %d, ", file_number);
    std::fprintf(stderr, "%s, line %" PRIu64 " %s: \"", full_path_buffer.data(), line_number, what);
    for (std::size_t i = 0; i < line_length && i < line_bytes_shown; ++i) {
        put_escaped(static_cast<std::uint8_t>(line_buffer[i]));
    }
    std::fputs(line_length > line_bytes_shown ? "...\"\n" : "\"\n", stderr);
}

// The bytes logged from the reading `from` of log_total to the reading `to`:
// their end, as much of it as the log still holds.
void print_answer(const char* label, std::uint64_t from, std::uint64_t to) {
    std::fprintf(stderr, "brontal:   %s: ", label);
    if (to == from) {
        std::fputs("nothing\n", stderr);
        return;
    }
    std::uint64_t first = to - from > answer_bytes_shown ? to - answer_bytes_shown : from;
    const std::uint64_t oldest_held = serial_link::log_total - serial_link::log_fill_count;
    if (first < oldest_held) first = oldest_held;
    std::fputs(first > from ? "...\"" : "\"", stderr);
    for (std::uint64_t k = first; k < to; ++k) {
        const std::uint64_t back = serial_link::log_total - k;
        put_escaped(serial_link::receive_log[(serial_link::log_write_index + serial_link::log_size - back) %
                                             serial_link::log_size]);
    }
    std::fputs("\"\n", stderr);
}

// Readings of log_total around the exchanges of one line.
struct answer_marks {
    std::uint64_t before_line = 0;
    std::uint64_t after_line = 0;
    std::uint64_t after_probe = 0;
    std::uint64_t after_resend = 0;
};

// After the failure message: the device's last words, where it happened and
// what the device answered, the file closed, the exit.
[[noreturn]] void fail_transfer(exit_code code, const answer_marks& marks, bool retried) {
    serial_link::dump_log(failure_log_bytes);
    std::fflush(stdout);
    if (code == exit_code::lost_connection) {
        print_where("got no prompt, nor did a bare CR after it");
        print_answer("the device answered the line", marks.before_line, marks.after_line);
        print_answer("and the CR", marks.after_line, marks.after_probe);
    } else {
        print_where("was not accepted");
        print_answer(retried ? "the device answered it first" : "the device answered", marks.before_line,
                     marks.after_line);
        if (retried) print_answer("and when it was sent again", marks.after_probe, marks.after_resend);
    }
    close_load_file();
    driver::finish(code);
}

[[noreturn]] void fail_file(exit_code code) {
    close_load_file();
    driver::finish(code);
}

// A load file that cannot be opened or read: the runtime's words on standard
// output, alike on every system, and the system's own where they say more.
[[noreturn]] void fail_unreadable(const char* name, platform::error_code error) {
    std::printf(" ?? %s: %s\n", name, platform::file_error_text(error));
    platform::print_file_help(name, error);
    fail_file(exit_code::bad_load_file);
}

// Sends the assembled line; returns only once the console has accepted it.
void send_line(bool no_retry) {
    answer_marks marks;
    marks.before_line = serial_link::log_total;
    serial_link::exchange_result last = serial_link::exchange(line_buffer.data(), 1);
    if (last == serial_link::prompt) return;
    marks.after_line = serial_link::log_total;
    if (!no_retry) {
        std::printf("\rretry");
        record::retry(file_number, line_number);
        const serial_link::exchange_result probe = serial_link::exchange("\r", 1);
        marks.after_probe = serial_link::log_total;
        if (probe != serial_link::prompt) {
            std::printf(" ?? lost connection to target. log:\n");
            fail_transfer(exit_code::lost_connection, marks, false);
        }
        last = serial_link::exchange(line_buffer.data(), 1);
        marks.after_resend = serial_link::log_total;
        if (last == serial_link::prompt) {
            // The progress print overwrites "retry": say it where it stays.
            std::fflush(stdout);
            print_where("was refused once, then accepted when sent again");
            print_answer("the device's first answer", marks.before_line, marks.after_line);
            return;
        }
    }
    std::printf(" ?? loader failure. k=%c (%02x); Log:\n", last, static_cast<unsigned>(last));
    fail_transfer(exit_code::loader_failure, marks, !no_retry);
}

}  // namespace

void close_load_file() {
    if (open_load_file != nullptr) {
        std::fclose(open_load_file);
        open_load_file = nullptr;
    }
}

void load_file(const char* path, int number, bool no_retry) {
    if (!platform::full_path(full_path_buffer.data(), full_path_buffer.size(), path)) {
        std::printf(" bad path %s\n", path);
        driver::finish(exit_code::bad_load_file);
    }
    const char* const name = full_path_buffer.data();
    file_number = number;
    std::printf("Load file: %s\n", name);
    platform::error_code error = 0;
    open_load_file = platform::open_for_reading(name, error);
    if (open_load_file == nullptr) fail_unreadable(name, error);
    platform::file_version opened;
    if (!platform::file_version_of(open_load_file, opened, error)) fail_unreadable(name, error);
    load_reader reader = open_reader(open_load_file, line_buffer, name, opened);
    const std::int64_t file_size = opened.length;
    const float size_as_float = static_cast<float>(file_size);
    // A 64-bit format: long is 32 bits on armhf and Windows, and load files may pass 2 GiB.
    std::printf("%" PRId64 " bytes, estimated load time %6.1f minutes\n", file_size,
                static_cast<double>(minutes_per_byte) * static_cast<double>(size_as_float));
    const std::int64_t start_time = platform::calendar_seconds();

    std::uint64_t line_count = 0;
    for (;;) {
        const line_read read = next_line(reader);
        if (read == line_read::end) break;
        switch (read) {
            case line_read::read_error:
                fail_unreadable(name, reader_error(reader));
            case line_read::changed:
                // Programming what was sent would program neither the old
                // file nor the new one.
                std::printf(" ?? %s changed while it was being sent\n", name);
                fail_file(exit_code::bad_load_file);
            case line_read::too_long:
                std::printf(" ?? line %" PRIu64 " of %s is longer than %zu bytes\n", line_count + 1, name,
                            max_line_content);
                fail_file(exit_code::bad_load_file);
            case line_read::holds_nul:
                std::printf(" ?? line %" PRIu64 " of %s holds a NUL byte\n", line_count + 1, name);
                fail_file(exit_code::bad_load_file);
            default:
                break;
        }
        line_length = line_text(reader).size();
        line_buffer[line_length] = '\r';
        line_buffer[line_length + 1] = '\0';
        ++line_count;
        line_number = line_count;
        send_line(no_retry);
        record::line_accepted(file_number, line_number);
        if (line_count % lines_per_progress == 0) {
            std::printf("\r%7.1f%% ", static_cast<double>(consumed(reader)) * static_cast<double>(100.0f) /
                                          static_cast<double>(size_as_float));
        }
    }

    const std::int64_t end_time = platform::calendar_seconds();
    // A wall clock set back during the file (a time sync) would make the time,
    // the rate and the next estimate negative: such a file took no time.
    const double elapsed = end_time > start_time ? static_cast<double>(end_time - start_time) : 0.0;
    const double product = elapsed * static_cast<double>(one_sixtieth);
    float minutes = static_cast<float>(product);
    if (product == 0.0) minutes = shortest_minutes;
    const std::uint64_t total = consumed(reader);
    std::printf("\nActual load time: %8.2f minutes; ", static_cast<double>(minutes));
    std::printf(" %8.0f bytes/sec\n", static_cast<double>(total) / (static_cast<double>(minutes) * 60.0));
    if (total > 0) {
        minutes_per_byte = static_cast<float>(static_cast<double>(minutes) / static_cast<double>(total));
    }
    close_load_file();
}

}  // namespace transfer
