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

transfer_state state;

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

// Standard error says where a failure or a retry happened: standard output
// says only what happened.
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
    if (state.file_number != 0) std::fprintf(stderr, "file %d, ", state.file_number);
    std::fprintf(stderr, "%s, line %" PRIu64 " %s: \"", state.full_path.data(), state.line_number, what);
    for (std::size_t i = 0; i < state.line_length && i < line_bytes_shown; ++i) {
        put_escaped(static_cast<std::uint8_t>(state.line[i]));
    }
    std::fputs(state.line_length > line_bytes_shown ? "...\"\n" : "\"\n", stderr);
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
    const serial_link::link_state& link = serial_link::state;
    const std::uint64_t oldest_held = link.log_total - link.log_fill_count;
    if (first < oldest_held) first = oldest_held;
    std::fputs(first > from ? "...\"" : "\"", stderr);
    for (std::uint64_t k = first; k < to; ++k) {
        const std::uint64_t back = link.log_total - k;
        put_escaped(link.log[(link.log_write_index + serial_link::log_size - back) % serial_link::log_size]);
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
    fail_file(exit_code::bad_input);
}

// Sends the assembled line; returns only once the console has accepted it.
void send_line(bool no_retry) {
    answer_marks marks;
    marks.before_line = serial_link::state.log_total;
    serial_link::exchange_result last = serial_link::exchange(state.line.data(), 1);
    if (last == serial_link::prompt) return;
    marks.after_line = serial_link::state.log_total;
    if (!no_retry) {
        std::printf("\rretry");
        record::retry(state.file_number, state.line_number);
        const serial_link::exchange_result probe = serial_link::exchange("\r", 1);
        marks.after_probe = serial_link::state.log_total;
        if (probe != serial_link::prompt) {
            std::printf(" ?? lost connection to target. log:\n");
            fail_transfer(exit_code::lost_connection, marks, false);
        }
        last = serial_link::exchange(state.line.data(), 1);
        marks.after_resend = serial_link::state.log_total;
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
    if (state.open_file != nullptr) {
        std::fclose(state.open_file);
        state.open_file = nullptr;
    }
}

void load_file(const char* path, int number, bool no_retry) {
    if (!platform::full_path(state.full_path.data(), state.full_path.size(), path)) {
        std::printf(" bad path %s\n", path);
        driver::finish(exit_code::bad_input);
    }
    const char* const name = state.full_path.data();
    state.file_number = number;
    std::printf("Load file: %s\n", name);
    platform::error_code error = 0;
    state.open_file = platform::open_for_reading(name, error);
    if (state.open_file == nullptr) fail_unreadable(name, error);
    platform::file_version opened;
    if (!platform::file_version_of(state.open_file, opened, error)) fail_unreadable(name, error);
    load_reader reader = open_reader(state.open_file, state.line, name, opened);
    const std::int64_t file_size = opened.length;
    const float size_as_float = static_cast<float>(file_size);
    // A 64-bit format: long is 32 bits on armhf and Windows, and load files may pass 2 GiB.
    std::printf("%" PRId64 " bytes, estimated load time %6.1f minutes\n", file_size,
                static_cast<double>(state.minutes_per_byte) * static_cast<double>(size_as_float));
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
                fail_file(exit_code::bad_input);
            case line_read::too_long:
                std::printf(" ?? line %" PRIu64 " of %s is longer than %zu bytes\n", line_count + 1, name,
                            max_line_content);
                fail_file(exit_code::bad_input);
            case line_read::holds_nul:
                std::printf(" ?? line %" PRIu64 " of %s holds a NUL byte\n", line_count + 1, name);
                fail_file(exit_code::bad_input);
            default:
                break;
        }
        state.line_length = line_text(reader).size();
        state.line[state.line_length] = '\r';
        state.line[state.line_length + 1] = '\0';
        ++line_count;
        state.line_number = line_count;
        send_line(no_retry);
        record::line_accepted(state.file_number, state.line_number);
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
        state.minutes_per_byte = static_cast<float>(static_cast<double>(minutes) / static_cast<double>(total));
    }
    close_load_file();
}

}  // namespace transfer
