#include "receive_log.h"

#include <cstdio>

#include "platform.h"

namespace serial_link {

namespace {

// A dump counts line ends from this head start, so its first page is shorter:
// the failure message above it takes room.
constexpr std::uint32_t first_page_head_start = 10;
constexpr std::uint32_t page_line_ends = 20;
constexpr std::uint32_t key_poll_ms = 20;

// A terminal obeys control bytes (a shift-out leaves it drawing line
// graphics, an escape sequence moves the cursor or retitles the window) and a
// NUL shows as nothing: there, every byte but printable ASCII, CR, LF and TAB
// is shown as `cat -v` does (^@, ^[, ^?, M- before a high byte).
void put_visible(std::uint8_t byte) {
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n' || byte == '\t') {
        std::putc(byte, stdout);
        return;
    }
    if (byte >= 0x80) {
        std::fputs("M-", stdout);
        byte = static_cast<std::uint8_t>(byte - 0x80);
    }
    if (byte < 0x20) {
        std::putc('^', stdout);
        std::putc(byte + 0x40, stdout);
    } else if (byte == 0x7F) {
        std::fputs("^?", stdout);
    } else {
        std::putc(byte, stdout);
    }
}

void wait_for_key() {
    std::printf("\n  Hit any key to continue.. ");
    std::fflush(stdout);
    // Into a file, with an operator's terminal on standard input: nobody sees
    // the prompt, and a file needs no pages.
    if (!platform::output_is_terminal() && platform::input_is_terminal()) return;
    while (!platform::key_waiting()) platform::pause_ms(key_poll_ms);
    platform::take_key();
}

}  // namespace

void log_byte(std::uint8_t value) {
    state.log[state.log_write_index] = value;
    state.log_write_index = (state.log_write_index + 1) % log_size;
    if (state.log_fill_count < log_size) ++state.log_fill_count;
    ++state.log_total;
}

void dump_log(std::uint32_t count) {
    const std::uint32_t to_print = count < state.log_fill_count ? count : state.log_fill_count;
    std::uint32_t cursor = (state.log_write_index + log_size - to_print) % log_size;
    // Anything else (a pipe, a file) gets the bytes exactly as received.
    const bool shown = platform::output_is_terminal();
    std::uint32_t line_ends = first_page_head_start;
    for (std::uint32_t i = 0; i < to_print; ++i) {
        const std::uint8_t byte = state.log[cursor++];
        if (byte == '\r' || byte == '\n') {
            if (++line_ends > page_line_ends) {
                wait_for_key();
                line_ends = 0;
            }
        }
        if (shown) {
            put_visible(byte);
        } else {
            std::putc(byte, stdout);
        }
        if (cursor == log_size) cursor = 0;
    }
}

}  // namespace serial_link
