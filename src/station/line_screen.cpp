/*
 * Builds the text of the line-mode screen and its event lines. render_screen turns a screen_state
 * into screen_lines: a header of shift totals flowed to the width, the slot blocks laid out in
 * cells across the terminal, and a footer of keys, serial and notice. It picks the block style
 * from large to compact to tight until every slot row fits the given rows. Helpers measure text in
 * UTF-8 columns (text_width, cut, padded), so each unicode glyph counts as one column. Names,
 * ports, units and notices pass through shown before display, and result_event and bell_pattern
 * describe one finished unit.
 */
#include "line_screen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "station.h"

namespace station::line {

namespace {

// Both the least width drawn and the width of one cell, so a terminal narrower than 80 columns is
// still laid out as 80.
constexpr int column_width = 80;

// The glyphs one screen is drawn with; set_of picks the set, and every width is measured with
// text_width, so glyphs of several bytes still count as one column.
struct symbol_set {
    const char* pass;
    const char* fail;
    const char* run;
    const char* dot;
    const char* frame;  // one column of the frame's top and bottom
    const char* side;
    std::array<const char*, 4> corners;  // top left, top right, bottom left, bottom right
};
constexpr symbol_set ascii_set{"v", "X", ">>", "-", "=", "|", {"+", "+", "+", "+"}};
constexpr symbol_set unicode_set{
    "\u2714", "\u2718", "\u25b6", "\u00b7", "\u2550", "\u2551", {"\u2554", "\u2557", "\u255a", "\u255d"}};

// Any value other than glyphs::unicode gets the ASCII set.
const symbol_set& set_of(glyphs symbols) { return symbols == glyphs::unicode ? unicode_set : ascii_set; }

// A count of 0 gives an empty string, which is how frames vanish when there are no words.
std::string repeated(const char* piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Cut to width columns, never inside a UTF-8 sequence.
std::string cut(const std::string& text, std::size_t width) {
    // Counts only lead bytes, skipping continuation bytes (10xxxxxx), so the cut falls just before
    // a lead byte. For "✔ PASS" with width 1, the check's three bytes are kept and the cut comes
    // at the blank.
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Reached at the lead byte of column width+1; text that is short enough comes back whole.
        if (columns == width) return text.substr(0, i);
        ++columns;
    }
    return text;
}

std::string padded(const std::string& text, std::size_t width) {
    const std::size_t used = text_width(text);
    // Gives exactly width columns: "ab" with width 4 becomes "ab  ", and longer text is cut.
    return used >= width ? cut(text, width) : text + std::string(width - used, ' ');
}

// Words of text over at most count lines of width, the last one cut.
std::vector<std::string> wrapped(const std::string& text, std::size_t width, std::size_t count) {
    std::vector<std::string> lines;
    std::string rest = text;
    // One line is always kept back for the remainder, so at most count lines come back. With count
    // 0, one line still comes back, and slot_block's resize drops it.
    while (!rest.empty() && lines.size() + 1 < count && text_width(rest) > width) {
        // Breaks at the last blank at or before byte index width. For "take the unit off" with
        // width 8 this gives "take the" and "unit off". With no blank, or a blank only at the
        // start, it breaks hard after width bytes.
        std::size_t at = rest.rfind(' ', width);
        if (at == std::string::npos || at == 0) at = width;
        lines.push_back(rest.substr(0, at));
        // Skips the blanks after the break; if only blanks are left, rest becomes empty and the
        // loop ends.
        rest = rest.substr(rest.find_first_not_of(' ', at) == std::string::npos ? rest.size()
                                                                                : rest.find_first_not_of(' ', at));
    }
    if (!rest.empty()) lines.push_back(cut(rest, width));
    return lines;
}

// Pieces joined by two blanks, a new line where the next would not fit.
std::vector<std::string> flowed(const std::vector<std::string>& pieces, std::size_t width) {
    // Starts with one empty line so that lines.back() is always valid. Empty pieces are skipped,
    // so the interrupted item adds nothing while it is zero.
    std::vector<std::string> lines{""};
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        std::string& line = lines.back();
        // The first piece on a line always goes in, even when it alone is wider than width.
        if (!line.empty() && text_width(line) + 2 + text_width(piece) > width) {
            lines.push_back(piece);
        } else {
            line += line.empty() ? piece : "  " + piece;
        }
    }
    return lines;
}

// A result shows only outside running, so a slot that keeps the last unit's result shows running
// words while the next unit runs.
bool shows_result(const slot_view& slot) { return slot.watch.has_result && slot.watch.state != slot_state::running; }

// A pass of 83000 ms reads "v PASS  1:23" with the ASCII set, followed by the unit when one is
// known.
std::string result_words(const unit_result& result, const symbol_set& set) {
    std::string text = result.passed ? set.pass : set.fail;
    text += result.passed ? " PASS  " : " FAIL  ";
    text += clock_text(result.ms);
    if (!result.unit.empty()) text += "  unit " + shown(result.unit);
    return text;
}

std::string running_words(const slot_view& slot, const symbol_set& set) {
    std::string text = set.run;
    text += " RUNNING  " + shown(slot.phase) + "  " + clock_text(slot.elapsed_ms);
    if (!slot.unit.empty()) text += "  unit " + shown(slot.unit);
    return text;
}

// The key is named only in keys mode and only when the slot has one; 0 means it has none.
std::string state_words(const slot_view& slot, bool keys) {
    const std::string key = keys && slot.key != 0 ? std::string(1, slot.key) : "";
    switch (slot.watch.state) {
        case slot_state::idle:
            return "waiting for a unit: fit one";
        case slot_state::settling:
            return "unit found: starting";
        case slot_state::running:
            return "running";
        case slot_state::result_shown:
            return "fit the next unit";
        case slot_state::waiting_for_removal:
            // waiting_for_removal with no result means the port was already there when the station
            // started.
            if (!slot.watch.has_result) {
                return key.empty() ? "port there at start: fit a new unit"
                                   : "port there: press " + key + " to start, or fit a new unit";
            }
            return key.empty() ? "take the unit off" : "take the unit off, or press " + key;
    }
    return "";
}

// Starts with the shown name; slot_block strips it off by its byte size.
std::string title(const slot_view& slot, bool keys, const symbol_set& set) {
    std::string text = shown(slot.name);
    if (keys && slot.key != 0) text += "  [" + std::string(1, slot.key) + "]";
    text += "  " + shown(slot.port);
    text += std::string("  ") + set.dot + " " + state_words(slot, keys);
    return text;
}

std::string advice_of(const slot_view& slot) {
    if (!shows_result(slot)) return "";
    if (slot.last.passed) return "next: take the unit off; it is updated";
    return "next: " + shown(slot.last.advice);
}

std::string cause_of(const slot_view& slot) {
    return shows_result(slot) && !slot.last.passed ? "cause: " + shown(slot.last.cause) : "";
}

// The slot's name first and whole; the rest of the line cut to fit.
screen_line fitted(const std::string& name, const std::string& rest, std::size_t width) {
    // A name as wide as the line, or wider, is kept whole and the rest is dropped.
    const std::size_t name_width = text_width(name);
    if (name_width >= width) return {name, {}};
    return {name + cut(rest, width - name_width), {}};
}

// strong holds the byte range of the emphasised part, from lead.size() to the end of the cut text;
// there is none when the cut leaves nothing past lead.
screen_line emphasised(const std::string& lead, const std::string& strong, std::size_t width) {
    screen_line line{cut(lead + strong, width), {}};
    if (line.text.size() > lead.size()) line.strong.emplace_back(lead.size(), line.text.size());
    return line;
}

// The order matters: render_screen moves to the next style by adding 1, and block_height is
// indexed by the style's value.
enum class block { large, compact, tight };
// The lines a block takes: its title, the result (framed when large), the
// cause and what to do, a blank line.
constexpr std::size_t large_words = 3;
// Large: title, three framed lines, three lines of words and a blank, for 8. Compact: title,
// result, cause and advice, and a blank, for 4. Tight: one line, with render_screen adding a blank
// after all tight rows.
constexpr std::array<std::size_t, 3> block_height{1 + 3 + large_words + 1, 4, 1};

std::vector<screen_line> slot_block(const slot_view& slot, block style, std::size_t width, bool keys,
                                    const symbol_set& set) {
    const std::string name = shown(slot.name);
    // Leaves "  [k]  port  · state" once the name has been taken off the title.
    const std::string head = title(slot, keys, set).substr(name.size());
    const bool result = shows_result(slot);
    const bool running = slot.watch.state == slot_state::running;
    // Empty for idle and settling slots, and for a waiting slot with no result.
    const std::string words = result ? result_words(slot.last, set) : running ? running_words(slot, set) : "";
    std::vector<screen_line> lines;
    if (style == block::tight) {
        if (!result) {
            lines.push_back(fitted(name, words.empty() ? head : "  " + words, width));
            return lines;
        }
        screen_line line = emphasised(name + "  ", words, width);
        // The cause fills only the columns left after the emphasised part, which emphasised has
        // already cut to width.
        if (!slot.last.passed) line.text += cut("  " + cause_of(slot), width - text_width(line.text));
        // A name that fills the width replaces the whole line.
        if (text_width(name) >= width) line = {name, {}};
        lines.push_back(line);
        return lines;
    }
    lines.push_back(fitted(name, head, width));
    if (style == block::large) {
        // The result framed, so that it reads from across the bench.
        const std::string inner = words.empty() ? "" : set.side + std::string("  ") + words + "  " + set.side;
        // The two side glyphs are dropped from the count so that the corners plus across frame
        // glyphs match inner's width. "v PASS  1:23" is 12 columns, which makes inner 18 and
        // across 16.
        const std::size_t across = words.empty() ? 0 : text_width(inner) - 2;
        const auto frame = [&](std::size_t left, std::size_t right) {
            return words.empty() ? std::string()
                                 : set.corners.at(left) + repeated(set.frame, across) + set.corners.at(right);
        };
        // With no words, the frame and inner are empty, so these three lines are just indents and
        // the block keeps its height of 8.
        lines.push_back({cut("  " + frame(0, 1), width), {}});
        lines.push_back(result ? emphasised("  ", inner, width) : screen_line{cut("  " + inner, width), {}});
        lines.push_back({cut("  " + frame(2, 3), width), {}});
        // The cause's lines come first and the advice gets whatever is left of the three. resize
        // pads with empty lines or drops extras, so there are always exactly three.
        std::vector<std::string> said;
        for (const std::string& part : {cause_of(slot), advice_of(slot)}) {
            // width - 2 leaves room for the two-blank indent.
            const std::vector<std::string> part_lines = wrapped(part, width - 2, large_words - said.size());
            said.insert(said.end(), part_lines.begin(), part_lines.end());
        }
        said.resize(large_words);
        std::transform(said.begin(), said.end(), std::back_inserter(lines), [](const std::string& line) {
            return screen_line{"  " + line, {}};
        });
    } else {
        lines.push_back(result ? emphasised("  ", words, width) : screen_line{cut("  " + words, width), {}});
        std::string next = advice_of(slot);
        // The cause goes before the advice; without a shown result both are empty and the line is
        // only the indent.
        if (!cause_of(slot).empty()) next = cause_of(slot) + "; " + next;
        lines.push_back({cut("  " + next, width), {}});
    }
    lines.emplace_back();
    return lines;
}

std::string percent_text(double value) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%.1f%%", value);
    return text.data();
}

}  // namespace

// Interrupted units are counted apart and add no time to unit_ms, so yield and mean rest on passed
// and failed units only.
void count_unit(shift_totals& totals, const unit_result& result) {
    if (result.interrupted) {
        ++totals.interrupted;
        return;
    }
    ++(result.passed ? totals.passed : totals.failed);
    totals.unit_ms += result.ms;
}

// "✔" is three bytes and one column.
std::size_t text_width(std::string_view text) {
    std::size_t width = 0;
    // Bytes that continue a UTF-8 sequence take no column of their own.
    for (std::size_t i = 0; i < text.size(); ++i) width += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 ? 1 : 0;
    return width;
}

// visible_text runs first, then each TAB becomes ^I.
std::string shown(std::string_view text) {
    // As the station shows what came from outside; a TAB too would break the columns.
    std::string out;
    for (const char c : visible_text(text)) out += c == '\t' ? std::string("^I") : std::string(1, c);
    return out;
}

// A negative ms shows as 0:00, and 83999 is 83 seconds, shown as "1:23". Minutes are not capped,
// so 3600000 reads "60:00".
std::string clock_text(std::int64_t ms) {
    const std::int64_t seconds = std::max<std::int64_t>(ms, 0) / 1000;
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text.data();
}

std::vector<screen_line> render_screen(const screen_state& state, int columns, int rows, glyphs symbols) {
    const symbol_set& set = set_of(symbols);
    // With 200 columns, across is 2 and cell is 100; with 50 columns the width is still 80 and
    // there is one cell.
    const std::size_t width = static_cast<std::size_t>(std::max(columns, column_width));
    const std::size_t across = std::max<std::size_t>(1, width / column_width);
    const std::size_t cell = width / across;

    const shift_totals& totals = state.totals;
    const unsigned ended = totals.passed + totals.failed;
    std::size_t idle = 0;
    std::size_t running = 0;
    std::size_t waiting = 0;
    // Settling and result_shown slots are counted as idle.
    for (const slot_view& slot : state.slots) {
        if (slot.watch.state == slot_state::running) {
            ++running;
        } else if (slot.watch.state == slot_state::waiting_for_removal) {
            ++waiting;
        } else {
            ++idle;
        }
    }
    std::vector<std::string> header{
        "brontal-station line mode",
        "shift since " + state.started,
        set.pass + std::string(" passed ") + std::to_string(totals.passed),
        set.fail + std::string(" failed ") + std::to_string(totals.failed),
        totals.interrupted > 0 ? "interrupted " + std::to_string(totals.interrupted) : "",
        "yield " + (ended > 0 ? percent_text(100.0 * totals.passed / ended) : std::string("-")),
        "mean " + (ended > 0 ? clock_text(totals.unit_ms / ended) : std::string("-")) + " a unit",
        "slots: idle " + std::to_string(idle),
        "running " + std::to_string(running),
        "waiting for removal " + std::to_string(waiting),
    };
    std::vector<std::string> footer;
    if (state.stopping) {
        footer.emplace_back("stopping: the running updates are interrupted");
    } else if (state.keys) {
        footer = flowed({"keys: a slot's key starts it", "Enter starts every slot whose port is there", "q stops",
                         "scan a unit's serial (or / to type one), then fit the unit or press its key"},
                        width - 1);
    } else {
        footer.emplace_back("slots start when their port appears; Ctrl-C stops");
    }
    if (state.typing_serial) {
        footer.emplace_back("typing a serial: Enter takes it, Esc drops it");
    } else if (!state.pending_serial.empty()) {
        footer.emplace_back("next unit: " + shown(state.pending_serial) +
                            " (goes to the next unit fitted, or started by its key)");
    }
    if (!state.notice.empty()) footer.push_back(shown(state.notice));

    std::vector<screen_line> lines;
    const std::vector<std::string> head = flowed(header, width - 1);
    std::transform(head.begin(), head.end(), std::back_inserter(lines), [](const std::string& line) {
        return screen_line{line, {}};
    });
    lines.emplace_back();

    // Rounds up, so 3 slots at 2 across take 2 rows.
    const std::size_t slot_rows = (state.slots.size() + across - 1) / across;
    // lines already holds the header and its blank; the extra 1 is the blank added after tight
    // rows.
    const std::size_t used = lines.size() + footer.size() + 1;
    block style = block::large;
    // A rows value of zero or less means the height is unknown, and the style stays large.
    if (rows > 0) {
        // With 30 rows, 6 used and 4 slots at one across, large needs 32 rows against 24 of room,
        // so compact, needing 16, is chosen.
        const std::size_t room = static_cast<std::size_t>(rows) > used ? static_cast<std::size_t>(rows) - used : 0;
        // Stops at tight even when tight rows still do not fit.
        while (style != block::tight && slot_rows * block_height.at(static_cast<std::size_t>(style)) > room)
            style = static_cast<block>(static_cast<int>(style) + 1);
    }
    for (std::size_t row = 0; row < slot_rows; ++row) {
        std::vector<std::vector<screen_line>> cells;
        for (std::size_t col = 0; col < across && row * across + col < state.slots.size(); ++col)
            cells.push_back(slot_block(state.slots[row * across + col], style, cell - 1, state.keys, set));
        // Every block in a row shares one style and so one line count, which makes the first
        // cell's size valid for all of them.
        for (std::size_t i = 0; i < cells.front().size(); ++i) {
            screen_line line;
            for (std::size_t col = 0; col < cells.size(); ++col) {
                const screen_line& part = cells[col][i];
                // Shifts each range by the bytes already in the line, because ranges are byte
                // offsets.
                for (const auto& [first, last] : part.strong)
                    line.strong.emplace_back(line.text.size() + first, line.text.size() + last);
                // All cells but the last are padded to cell columns so that the next one starts at
                // a fixed column.
                line.text += col + 1 < cells.size() ? padded(part.text, cell) : part.text;
            }
            lines.push_back(line);
        }
    }
    if (style == block::tight) lines.emplace_back();
    std::transform(footer.begin(), footer.end(), std::back_inserter(lines), [&](const std::string& line) {
        return screen_line{cut(line, width - 1), {}};
    });
    return lines;
}

std::string event_text(const slot_view& slot, std::string_view what) {
    return "slot " + shown(slot.name) + " (" + shown(slot.port) + "): " + std::string(what);
}

std::string result_event(const slot_view& slot, const unit_result& result) {
    std::string text = result.passed ? "PASS" : "FAIL";
    text += " in " + clock_text(result.ms);
    text += result.unit.empty() ? ", no unit serial" : ", unit " + shown(result.unit);
    if (!result.passed) text += "; cause: " + shown(result.cause) + "; next: " + shown(result.advice);
    return event_text(slot, text);
}

// One entry for a pass, and three 250 apart for a fail.
std::vector<std::int64_t> bell_pattern(const unit_result& result) {
    if (result.passed) return {0};
    return {0, 250, 500};
}

}  // namespace station::line
