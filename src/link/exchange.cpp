#include "exchange.h"

#include <cstring>

#include "platform.h"
#include "receive_log.h"
#include "serial_port.h"

namespace serial_link {

namespace {

// A fixed rule of the conversation, not a tuning value: a prompt is read at
// the first 5 ms boundary after it arrives.
constexpr std::uint32_t poll_pause_ms = 5;

}  // namespace

void pause_for_port(std::uint32_t pause_ms, std::uint32_t start, std::uint32_t limit_ms) {
    if (state.wait == wait_mode::fixed_pauses) {
        platform::pause_ms(pause_ms);
        return;
    }
    const std::uint32_t spent = platform::tick_ms() - start;
    if (spent >= limit_ms) return;
    const std::uint32_t left = limit_ms - spent;
    platform::serial_wait(state.port, left < pause_ms ? left : pause_ms);
}

exchange_result exchange(const char* command, std::uint16_t wait_quarters) {
    const std::uint32_t start = platform::tick_ms();
    const std::uint32_t timeout = static_cast<std::uint32_t>(wait_quarters) * wait_quarter_ms;
    const std::size_t length = std::strlen(command);
    std::uint32_t received = 0;
    std::uint32_t questions = 0;
    bool prompt_seen = false;
    std::uint8_t last = 0;

    if (length != 0) {
        // A command not written whole is listened for all the same (exchange.h).
        (void)write_bytes(reinterpret_cast<const std::uint8_t*>(command), static_cast<std::uint32_t>(length));
        // One look at once: this can only find a byte that was already waiting,
        // so a '>' here does not end the exchange.
        std::uint8_t byte = 0;
        if (take_byte(byte)) {
            if (byte == rejection) questions = 1;
            log_byte(byte);
            last = byte;
            received = 1;
        }
    }

    while (platform::before_limit(start, timeout)) {
        std::uint8_t byte = 0;
        if (!take_byte(byte)) {
            pause_for_port(poll_pause_ms, start, timeout);
            continue;
        }
        // Bytes already waiting are read back to back, without a clock test.
        for (;;) {
            ++received;
            last = byte;
            if (byte == rejection) {
                ++questions;
            } else if (byte == prompt) {
                prompt_seen = true;
            }
            log_byte(byte);
            if (prompt_seen || !take_byte(byte)) break;
        }
        if (prompt_seen) break;
        pause_for_port(poll_pause_ms, start, timeout);
    }

    if (questions != 0) return rejection;
    return received != 0 ? last : 0;
}

void drain(std::uint32_t milliseconds) {
    const std::uint32_t start = platform::tick_ms();
    while (platform::before_limit(start, milliseconds)) {
        if (bytes_pending() == 0) {
            pause_for_port(poll_pause_ms, start, milliseconds);
            continue;
        }
        std::uint8_t byte = 0;
        if (read_byte(byte)) log_byte(byte);
    }
}

}  // namespace serial_link
