#pragma once
// The record of an update (BRONTAL_RECORD): the one definition of its
// keywords, phase names and lines, shared by brontal, which writes it, and
// by the tools that read it (quorvel-sim's --replay and --show,
// brontal-station). README.md describes the format for people.
//
// The tables are constexpr so that brontal's writer uses them without
// allocating; the parser below works on a view of one line and allocates
// nothing either.

#include <array>
#include <cstdint>
#include <string_view>

namespace record_format {

// The first line: "brontal-record 1".
inline constexpr std::string_view magic = "brontal-record";
inline constexpr int format_version = 1;

// The header's keywords, in the order they come.
inline constexpr std::string_view header_version = "version";
inline constexpr std::string_view header_started = "started";
inline constexpr std::string_view header_args = "args";
inline constexpr std::string_view header_arg = "arg";
inline constexpr std::string_view header_file = "file";
// What a file line says after its number.
inline constexpr std::string_view file_size = "size";  // then BYTES sha256 HEX "PATH"
inline constexpr std::string_view file_hash = "sha256";
inline constexpr std::string_view file_unreadable = "unreadable";
inline constexpr std::string_view file_not_regular = "not-regular";
inline constexpr std::string_view file_bad_path = "bad-path";

enum class event : std::uint8_t {
    write,   // w MS BAUD HEX
    read,    // r MS BAUD HEX
    unsent,  // unsent MS COUNT
    speed,   // speed MS RATE [refused]
    lost,    // lost MS
    back,    // back MS
    phase,   // phase MS NAME
    retry,   // retry MS FILE LINE: the line is sent again
    line,    // line MS FILE LINE: the device accepted the line
    exit,    // exit MS CODE "MEANING"
    signal,  // signal MS NUMBER NAME
};

inline constexpr std::array<std::string_view, 11> event_keywords = {
    "w", "r", "unsent", "speed", "lost", "back", "phase", "retry", "line", "exit", "signal"};

constexpr std::string_view keyword(event what) { return event_keywords[static_cast<std::size_t>(what)]; }

// The phases of an update, in the order a whole run enters them.
enum class phase : std::uint8_t {
    wake_up,
    activation,
    speed,
    scrub,
    file_1,
    file_2,
    file_3,
    programming,
    completion_wait,
};

inline constexpr std::array<std::string_view, 9> phase_names = {
    "wake-up", "activation", "speed", "scrub", "file-1", "file-2", "file-3", "programming", "completion-wait"};

constexpr std::string_view phase_name(phase p) { return phase_names[static_cast<std::size_t>(p)]; }
// The load file a phase sends, 1 to 3; 0 for the others.
constexpr int file_of(phase p) {
    return p >= phase::file_1 && p <= phase::file_3 ? static_cast<int>(p) - static_cast<int>(phase::file_1) + 1 : 0;
}
constexpr phase file_phase(int file) { return static_cast<phase>(static_cast<int>(phase::file_1) + file - 1); }

// What an exit code means, as the record's exit line says it.
inline constexpr std::array<std::string_view, 8> exit_meanings = {
    "update complete",
    "bad command line or load file",
    "serial port cannot be opened or configured",
    "no device answered the wake-up",
    "console not activated, or memory fill or load offset failed",
    "programming failure",
    "lost connection to the target",
    "a load-file line was rejected",
};
constexpr std::string_view exit_meaning(int code) {
    if (code < 0 || code >= static_cast<int>(exit_meanings.size())) return "";
    return exit_meanings[static_cast<std::size_t>(code)];
}

// One event line, split into its fields. Views point into the line given.
struct event_line {
    event what = event::write;
    std::uint32_t ms = 0;
    std::string_view rest;           // everything after the time
    std::uint32_t baud = 0;          // w, r: the line speed in force
    std::string_view hex;            // w, r: the bytes, two hex digits a byte
    std::uint64_t number = 0;        // unsent: the count; speed: the rate; retry, line: the file;
                                     // exit: the code; signal: its number
    std::uint64_t line = 0;          // retry, line: the line in its file, from 1
    bool refused = false;            // speed: the port refused the rate
    phase entered = phase::wake_up;  // phase
    std::string_view text;           // phase: its name; exit: the quoted meaning; signal: its name
};

enum class parsed {
    event,      // an event this definition knows, well formed
    other,      // a header line, or an event of a kind not known here: readers leave it out
    malformed,  // a known event whose fields cannot be read (a line cut short by a kill is one)
};

parsed parse_event(std::string_view text, event_line& out);

// The bytes of a w or r line's HEX into out, which has room for hex.size() / 2;
// false when hex is not an even count of hex digits.
bool decode_hex(std::string_view hex, std::uint8_t* out);

// A header line "file K size BYTES sha256 HEX \"PATH\"": K and what follows it.
struct file_line {
    int number = 0;           // 1 to 3
    std::string_view status;  // "size", "unreadable", "not-regular" or "bad-path"
    std::uint64_t size = 0;
    std::string_view sha256;  // lower-case hex, for "size"
};
bool parse_file_line(std::string_view text, file_line& out);

}  // namespace record_format
