#pragma once
// What line mode shows: the screen, as a function of the slots and the
// shift's totals, and without a terminal one line per event. Pure: no
// terminal, no clock; the painter adds the escape sequences.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slot_watch.h"

namespace station::line {

// How one unit ended, as the operator must read it.
struct unit_result {
    bool passed = false;
    bool interrupted = false;
    std::int64_t ms = 0;
    std::string unit;    // the serial scanned for it; empty for none
    std::string cause;   // why it failed
    std::string advice;  // what to do with the unit
};

struct slot_view {
    std::string name;  // never cut
    std::string port;
    char key = 0;  // 0: none
    slot_watch watch;
    std::string unit;   // of the running update
    std::string phase;  // of the running update, with its progress
    std::int64_t elapsed_ms = 0;
    unit_result last;  // when watch.has_result
};

struct shift_totals {
    unsigned passed = 0;
    unsigned failed = 0;
    unsigned interrupted = 0;  // by the operator: neither pass nor fail
    std::int64_t unit_ms = 0;  // of the passed and failed units together
};
void count_unit(shift_totals& totals, const unit_result& result);

struct screen_state {
    std::vector<slot_view> slots;
    shift_totals totals;
    std::string started;  // when the shift began, as shown
    std::string pending_serial;
    bool typing_serial = false;  // '/' was pressed: a serial is being typed
    std::string notice;          // the last thing the operator should know (a refused serial)
    bool keys = true;            // the terminal takes keys
    bool stopping = false;
};

// Symbols and frames: UTF-8 where the terminal shows it, ASCII otherwise.
enum class glyphs { ascii, unicode };

struct screen_line {
    std::string text;
    // Byte ranges [first, second) of a result, shown bold and in reverse:
    // never by colour alone.
    std::vector<std::pair<std::size_t, std::size_t>> strong;
};

// The whole screen for a terminal of columns x rows (rows 0: not known).
// Slots are laid side by side in columns of at least 80; each slot's block
// shrinks, from a framed result to one line, until all fit.
std::vector<screen_line> render_screen(const screen_state& state, int columns, int rows, glyphs symbols);

// Columns a text takes: one per character, a UTF-8 sequence being one.
std::size_t text_width(std::string_view text);
// Text from outside (a name, a port, brontal's words) as it may be shown on
// one line: as visible_text shows it, a TAB as ^I.
std::string shown(std::string_view text);

// "0:42", "12:03".
std::string clock_text(std::int64_t ms);

// One line per event without a terminal, after its time stamp.
std::string event_text(const slot_view& slot, std::string_view what);
std::string result_event(const slot_view& slot, const unit_result& result);

// The bell: offsets in milliseconds of each BEL of a result. One for a pass,
// three close together for a fail, so that the ear tells them apart.
std::vector<std::int64_t> bell_pattern(const unit_result& result);

}  // namespace station::line
