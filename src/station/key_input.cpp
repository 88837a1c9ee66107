/*
 * Turns terminal bytes into key actions by their timing. Bytes within burst_gap_ms of one another
 * form a burst. A burst ended by CR or LF is a serial, and Enter with nothing before it is
 * start_all. A single byte whose burst has gone quiet is a key press: q stops, and '/' switches to
 * hand mode, where bytes are gathered at any pace until Enter. take_key_byte handles each byte as
 * it is read, and keys_settled must be called as time passes to settle a lone key; both work on
 * the same key_reader.
 */
#include "key_input.h"

#include <algorithm>
#include <string_view>

#include "station.h"

namespace station::line {

namespace {

constexpr unsigned char escape = 0x1b;
constexpr unsigned char backspace = 0x08;
constexpr unsigned char del = 0x7f;

bool line_end(unsigned char byte) { return byte == '\r' || byte == '\n'; }

// A serial is printable ASCII; anything else is shown escaped in the refusal.
key_action serial_of(const std::string& text) {
    // Printability is checked on the whole text, blanks included, before any trimming.
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    const std::string shown = visible_text(text);
    // Leading and trailing blanks are the scanner's, not the unit's.
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    if (!printable) return {key_action::refused_serial, 0, "serial " + shown + " holds a byte that is not printable"};
    if (first == std::string::npos) return {key_action::refused_serial, 0, "empty serial"};
    // Length is counted after the blanks are trimmed: " ABC " counts 3 and yields "ABC".
    if (last - first + 1 > serial_limit) {
        return {key_action::refused_serial, 0,
                "serial " + shown.substr(0, 16) + "... is longer than " + std::to_string(serial_limit) + " characters"};
    }
    return {key_action::serial, 0, text.substr(first, last - first + 1)};
}

// Only a burst of exactly one byte means anything. Longer bursts never ended by Enter, such as an
// arrow key's escape sequence, and a lone ESC are dropped.
std::vector<key_action> settle_burst(key_reader& reader) {
    std::vector<key_action> actions;
    if (reader.burst.size() == 1) {
        const char key = reader.burst[0];
        if (key == 'q' || key == 'Q') {
            actions.push_back({key_action::stop, 0, ""});
        } else if (key == '/') {
            reader.by_hand = true;
            reader.hand.clear();
        } else if (static_cast<unsigned char>(key) != escape) {
            actions.push_back({key_action::slot_key, key, ""});
        }
    }
    reader.burst.clear();
    return actions;
}

}  // namespace

std::vector<key_action> take_key_byte(key_reader& reader, unsigned char byte, std::int64_t now_ms) {
    if (reader.by_hand) {
        if (line_end(byte)) {
            reader.by_hand = false;
            return {serial_of(reader.hand)};
        }
        if (byte == escape) {
            reader.by_hand = false;
        } else if (byte == backspace || byte == del) {
            if (!reader.hand.empty()) reader.hand.pop_back();
        } else if (reader.hand.size() <= serial_limit) {
            reader.hand += static_cast<char>(byte);
        }
        return {};
    }
    std::vector<key_action> actions;
    // soon: this byte came within burst_gap_ms of the previous one, so it continues the same
    // burst.
    const bool soon = now_ms - reader.last_ms <= burst_gap_ms;
    if (!reader.burst.empty() && !soon) {
        actions = settle_burst(reader);
        // '/' alone began a serial typed by hand: this byte is its first.
        if (reader.by_hand) return take_key_byte(reader, byte, now_ms);
    }
    // The CR counts only if the LF follows within the gap; a late LF is a new Enter.
    const bool after_cr = reader.after_cr && soon;
    reader.last_ms = now_ms;
    reader.after_cr = byte == '\r';
    if (!line_end(byte)) {
        // As in hand mode, the burst is kept just past the limit so an over-long scan is refused.
        if (reader.burst.size() <= serial_limit) reader.burst += static_cast<char>(byte);
        return actions;
    }
    // CR LF, as a scanner may send: the LF ends nothing new.
    if (byte == '\n' && after_cr) return actions;
    if (reader.burst.empty()) {
        actions.push_back({key_action::start_all, 0, ""});
    } else if (static_cast<unsigned char>(reader.burst[0]) != escape) {
        actions.push_back(serial_of(reader.burst));
    }
    reader.burst.clear();
    return actions;
}

std::vector<key_action> keys_settled(key_reader& reader, std::int64_t now_ms) {
    if (reader.by_hand || reader.burst.empty() || now_ms - reader.last_ms <= burst_gap_ms) return {};
    return settle_burst(reader);
}

// Positions 0 to 8 give '1' to '9', 9 gives 'a', and 25 gives 'r', since q is skipped. The string
// holds 34 keys, so position 34 and beyond gives '\0'.
char slot_key_of(std::size_t position) {
    constexpr std::string_view keys = "123456789abcdefghijklmnoprstuvwxyz";
    return position < keys.size() ? keys[position] : '\0';
}

}  // namespace station::line
