#pragma once
// The station's terminal in line mode: single keys, Enter, and unit serials
// that a barcode scanner types. A scanner types a whole line within moments
// and ends it with Enter; a person presses one key at a time. Pure: each byte
// comes with the time it was read.

#include <cstdint>
#include <string>
#include <vector>

namespace station::line {

// Bytes this close together belong to one burst, as a scanner types them.
inline constexpr std::int64_t burst_gap_ms = 50;
// The longest serial kept; a longer line is refused, not cut.
inline constexpr std::size_t serial_limit = 64;

struct key_action {
    enum kind_t {
        slot_key,        // key: the slot's key
        start_all,       // Enter alone: every slot that can start
        stop,            // q
        serial,          // text: a unit serial, scanned or typed after '/'
        refused_serial,  // text: what was refused and why, shown escaped
    } kind;
    char key = 0;
    std::string text;
    bool operator==(const key_action&) const = default;
};

struct key_reader {
    std::string burst;  // bytes typed fast, not yet understood
    std::int64_t last_ms = 0;
    bool after_cr = false;  // the last byte ended a line with CR: an LF right after it is the same Enter
    bool by_hand = false;   // '/' began a serial typed by hand: no hurry, Enter ends it
    std::string hand;
};

// A byte read at now_ms; what it completes, if anything.
std::vector<key_action> take_key_byte(key_reader& reader, unsigned char byte, std::int64_t now_ms);
// Time passes: a lone key whose burst has ended is a key press. Bytes of a
// burst without Enter (an arrow key's escape sequence) are dropped.
std::vector<key_action> keys_settled(key_reader& reader, std::int64_t now_ms);

// The key of the slot at a position from 0: 1 to 9, then a to z without q;
// 0 when the position has none.
char slot_key_of(std::size_t position);

}  // namespace station::line
