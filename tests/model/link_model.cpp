#include "link_model.h"

#include <algorithm>
#include <cstring>

namespace oracle {

bool exchange_reading::take(std::uint8_t byte, bool first_look) {
    last_ = byte;
    if (byte == question) questioned_ = true;
    ended_ = byte == prompt && !first_look;
    return ended_;
}

bool line_model::poll(std::uint8_t& byte) {
    ++polls;
    if (clock >= vanish_ms || next == arrivals.size() || arrivals[next].at_ms > clock) return false;
    byte = arrivals[next++].value;
    read.push_back(static_cast<char>(byte));
    return true;
}

// One pause of a wait of limit ms from start: 5 ms; or, waking on input, until
// a byte is there, at most 5 ms and never past the wait's end. A line that is
// gone wakes nobody.
void line_model::pause(std::uint64_t start, std::uint64_t limit) {
    if (!wakes_on_input) {
        clock += poll_pause_ms;
        return;
    }
    const std::uint64_t spent = clock - start;
    if (spent >= limit) return;
    const std::uint64_t length = std::min(poll_pause_ms, limit - spent);
    for (std::uint64_t waited = 0; waited < length; ++waited) {
        if (clock >= vanish_ms) {
            clock += length - waited;
            return;
        }
        if (next < arrivals.size() && arrivals[next].at_ms <= clock) return;
        ++clock;
    }
}

std::uint8_t line_model::exchange(const std::string& command, std::uint32_t quarters, bool writes_fail,
                                  std::string& written) {
    const std::uint64_t start = clock;
    const std::uint64_t timeout = quarters * 250ull;
    const std::size_t length = std::strlen(command.c_str());
    exchange_reading reading;
    std::uint8_t byte = 0;
    if (length != 0) {
        if (!writes_fail && clock < vanish_ms) written += command.substr(0, length);
        if (poll(byte)) reading.take(byte, true);
    }
    bool ended = false;
    while (!ended && clock - start < timeout) {
        // Bytes already there are read back to back.
        while (!ended && poll(byte)) ended = reading.take(byte, false);
        if (!ended) pause(start, timeout);
    }
    return reading.result();
}

void line_model::drain(std::uint32_t milliseconds) {
    const std::uint64_t start = clock;
    std::uint8_t byte = 0;
    while (clock - start < milliseconds) {
        if (!poll(byte)) pause(start, milliseconds);
    }
}

}  // namespace oracle
