/*
 * Writes a plain-text record of one run to the file named by the environment variable in variable,
 * when it is set. start opens the file and writes the header, describe_files adds one line per
 * load file, and each event call appends a line that starts with a keyword and the milliseconds
 * since start. Every line is built in current.line by the put functions and written in one piece
 * by end_line. A failed write closes the file, so active() turns false and every later call
 * returns at once. finish writes the exit line and calls close, which removes the interrupt hook
 * and resets current.
 */
#include "record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "brontal_version.h"
#include "file_transfer.h"
#include "platform.h"
#include "record_format.h"
#include "sha256.h"

namespace record {

namespace {

// Unset or empty means the run keeps no record.
constexpr const char* variable = "BRONTAL_RECORD";
// A write's bytes go on lines of this many at most, in hex.
constexpr std::uint32_t bytes_per_line = 1024;
// Quoted text (an argument, a path) is cut here.
constexpr std::size_t max_text = 1024;

// What the record keeps from one call to the next, in one object: close()
// makes it new again for the next run.
struct record_state {
    platform::out_file file = platform::no_out_file;
    // Tick count at start. since_start subtracts modulo 2^32, so its milliseconds stay right even
    // if the counter wraps, as long as the run is shorter than 2^32 ms.
    std::uint32_t start_tick = 0;
    // Room for the longest line: a quoted text of max_text bytes, each up to 4
    // characters escaped, twice (a file's reason and path), or a write's hex.
    std::array<char, max_text * 8 + 128> line{};
    // Characters of the line built so far. It is set back to 0 by begin_event, end_line and every
    // other function that starts a line.
    std::size_t fill = 0;
};

// The only state object; close replaces it with a default one.
record_state current;

// Scratch, filled before each use.
std::array<std::uint8_t, 32768> file_chunk{};

// The interrupt handler's own line: it may come in the middle of another.
std::array<char, 96> signal_line{};

// Lowercase only; the parser accepts either case.
constexpr std::array<char, 16> hex_digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Decimal digits of value into out, which has room for 20; returns the count.
std::size_t decimal(char* out, std::uint64_t value) {
    // Twenty digits hold the largest 64-bit value. Digits come out lowest first and are then
    // reversed: 405 gives "504" here, then "405" in out.
    std::array<char, 20> digits{};
    std::size_t n = 0;
    // A do loop, so 0 still writes "0".
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

// Stops one short of the end. Text past that is dropped, and the last slot is always left for
// end_line's newline.
void put(const char* text) {
    while (*text != '\0' && current.fill < current.line.size() - 1) current.line[current.fill++] = *text++;
}

void put_char(char c) {
    if (current.fill < current.line.size() - 1) current.line[current.fill++] = c;
}

void put_number(std::uint64_t value) {
    std::array<char, 20> digits{};
    const std::size_t n = decimal(digits.data(), value);
    for (std::size_t i = 0; i < n; ++i) put_char(digits[i]);
}

// High nibble first: 0xA7 gives "a7".
void put_hex(std::uint8_t byte) {
    put_char(hex_digits[byte >> 4]);
    put_char(hex_digits[byte & 0x0F]);
}

// In double quotes, with \\, \" and \xHH for every byte outside printable ASCII.
void put_quoted(const char* text) {
    put_char('"');
    // At most max_text input bytes are read, so one quoted text takes at most 2 + 4 × 1024
    // characters.
    for (std::size_t i = 0; i < max_text && text[i] != '\0'; ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte == '\\' || byte == '"') {
            put_char('\\');
            put_char(static_cast<char>(byte));
        } else if (byte >= 0x20 && byte < 0x7F) {
            put_char(static_cast<char>(byte));
        } else {
            put("\\x");
            put_hex(byte);
        }
    }
    put_char('"');
}

std::uint32_t since_start() { return platform::tick_ms() - current.start_tick; }

// "KEYWORD MS": the start of every line after the header.
void put(std::string_view text) {
    // Stops only at the buffer limit, never at a NUL, because each character of the view goes
    // through put_char.
    for (const char c : text) put_char(c);
}

void begin_event(record_format::event what) {
    // Drops anything left in the buffer, so each event line starts clean.
    current.fill = 0;
    put(record_format::keyword(what));
    put_char(' ');
    put_number(since_start());
}

void end_line() {
    // There is no bound check here. Every put function stops at size minus 1, so the newline
    // always fits.
    current.line[current.fill++] = '\n';
    // After a failure the file is closed and marked gone. active() is then false, and every later
    // call returns at once, finish included. The interrupt hook stays set, but on_interrupt then
    // finds no file.
    if (!platform::write_file(current.file, current.line.data(), current.fill)) {
        // A full disk must not stop the update: the record just ends here.
        platform::close_file(current.file);
        current.file = platform::no_out_file;
    }
    current.fill = 0;
}

// 2026-12-12T20:43:24Z from seconds since 1970 (the proleptic Gregorian
// calendar, as the system's clock counts it).
void put_utc(std::int64_t seconds) {
    // C++ division truncates toward zero, so -1 second gives days 0 and rest -1. The correction
    // below makes that days -1 and rest 86399, the last second of the previous day.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    // An era is 400 years of 146097 days. Subtracting 146096 first makes the division round down
    // for negative day counts.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    // Takes out one leap day per 4 years, puts one back per 100 years and takes one out per 400.
    // The result is the year within the era, 0 to 399, with each year counted from March.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month index counted from March: 0 is March and 11 is February, with a 153-day pattern every
    // five months. day_of_year 0 gives mp 0, day 1, month 3; day_of_year 306 gives mp 10, day 1,
    // month 1.
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // In the March count, January and February belong to the next calendar year.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    // Always two digits, with a leading zero; every value passed is below 60.
    const auto two = [](std::int64_t v) {
        put_char(static_cast<char>('0' + v / 10));
        put_char(static_cast<char>('0' + v % 10));
    };
    if (year < 0) put_char('-');
    // The year is not padded, so a year below 1000 prints fewer than four digits.
    put_number(static_cast<std::uint64_t>(year < 0 ? -year : year));
    put_char('-');
    two(month);
    put_char('-');
    two(day);
    put_char('T');
    two(rest / 3600);
    put_char(':');
    two(rest / 60 % 60);
    put_char(':');
    two(rest % 60);
    put_char('Z');
}

void on_interrupt(int number, const char* name) {
    // The interrupt may come while current.line holds half a line. This line is therefore built in
    // signal_line and written straight to the file, and current is left untouched.
    const platform::out_file target = current.file;
    if (target == platform::no_out_file) return;
    std::size_t n = 0;
    const auto add = [&n](const char* text) {
        while (*text != '\0' && n < signal_line.size() - 1) signal_line[n++] = *text++;
    };
    add(record_format::keyword(record_format::event::signal).data());
    add(" ");
    n += decimal(signal_line.data() + n, since_start());
    add(" ");
    n += decimal(signal_line.data() + n, static_cast<std::uint64_t>(number));
    add(" ");
    add(name);
    signal_line[n++] = '\n';
    // A failed write is ignored here. Under Win32 the handler ends the process as soon as the hook
    // returns, so this line is the last one and no exit line follows.
    platform::write_file(target, signal_line.data(), n);
}

// One load file's line: its size and hash, or why it has none. Only a
// regular file is read ahead: a pipe read now would not be there to send.
void describe_file(int number, const char* name) {
    std::array<char, transfer::full_path_size> path{};
    current.fill = 0;
    // The number, 1 to 3, is the load file's place in the call; parse_file_line rejects any other.
    put(record_format::header_file);
    put_char(' ');
    put_number(static_cast<std::uint64_t>(number));
    // When the name cannot be made into a full path, the name is quoted as given.
    if (!platform::full_path(path.data(), path.size(), name)) {
        put_char(' ');
        put(record_format::file_bad_path);
        put_char(' ');
        put_quoted(name);
        end_line();
        return;
    }
    // Asked by name first: opening a pipe would wait for its writer.
    platform::error_code error = 0;
    platform::file_version version;
    std::FILE* f = nullptr;
    if (platform::path_version(path.data(), version, error) && version.regular) {
        f = platform::open_for_reading(path.data(), error);
    }
    // A path that turns out not to be a regular file is described by kind and never opened.
    if (error == 0 && !version.regular) {
        put_char(' ');
        put(record_format::file_not_regular);
        put_char(' ');
        put_quoted(path.data());
        end_line();
        return;
    }
    sha256::state hash;
    sha256::begin(hash);
    std::uint64_t size = 0;
    if (f != nullptr) {
        // Reads 32768 bytes at a time until read_chunk returns 0, hashing and counting as it goes.
        for (std::size_t got; (got = platform::read_chunk(f, file_chunk.data(), file_chunk.size(), error)) > 0;) {
            sha256::add(hash, file_chunk.data(), got);
            size += got;
        }
        std::fclose(f);
    }
    // An error from looking at, opening or reading the file replaces the size and hash with the
    // error's text.
    if (error != 0) {
        put_char(' ');
        put(record_format::file_unreadable);
        put_char(' ');
        put_quoted(platform::error_text(error));
        put_char(' ');
        put_quoted(path.data());
        end_line();
        return;
    }
    // The fields are: FILE keyword, number, size keyword with byte count, hash keyword with 64 hex
    // characters, then the quoted path. parse_file_line reads exactly these fields.
    put_char(' ');
    put(record_format::file_size);
    put_char(' ');
    put_number(size);
    put_char(' ');
    put(record_format::file_hash);
    put_char(' ');
    for (std::uint8_t b : sha256::end(hash)) put_hex(b);
    put_char(' ');
    put_quoted(path.data());
    end_line();
}

}  // namespace

bool active() { return current.file != platform::no_out_file; }

void start(int argc, char** argv) {
    const char* path = platform::environment(variable);
    if (path == nullptr || path[0] == '\0') return;
    // Taken before the file is opened, so every ms value counts from here.
    current.start_tick = platform::tick_ms();
    platform::error_code error = 0;
    current.file = platform::create_file(path, error);
    // If the file cannot be created, the only cost is a message on standard error. The run goes on
    // with active() false.
    if (current.file == platform::no_out_file) {
        std::fprintf(stderr, "brontal: %s=%s: %s; the update goes on without a record\n", variable, path,
                     platform::error_text(error));
        return;
    }
    // The first four lines are built in one buffer, each with its own newline, and reach the file
    // in a single write through end_line.
    current.fill = 0;
    put(record_format::magic);
    put_char(' ');
    put_number(static_cast<std::uint64_t>(record_format::format_version));
    put_char('\n');
    put(record_format::header_version);
    put(" " BRONTAL_VERSION "\n");
    put(record_format::header_started);
    put_char(' ');
    // Seconds since 1970 as a number, followed by the same moment as UTC text.
    put_number(static_cast<std::uint64_t>(platform::calendar_seconds()));
    put_char(' ');
    put_utc(platform::calendar_seconds());
    put_char('\n');
    put(record_format::header_args);
    put_char(' ');
    put_number(static_cast<std::uint64_t>(argc));
    end_line();
    // One line per argument, numbered from 0. The loop stops if a write has failed.
    for (int i = 0; i < argc && active(); ++i) {
        put(record_format::header_arg);
        put_char(' ');
        put_number(static_cast<std::uint64_t>(i));
        put_char(' ');
        put_quoted(argv[i]);
        end_line();
    }
    // The hook is set last, so an interrupt during the header writes no signal line.
    platform::set_interrupt_hook(on_interrupt);
}

void describe_files(const char* first, const char* second, const char* third) {
    const std::array<const char*, 3> names = {first, second, third};
    // Files are numbered 1, 2 and 3 in argument order, and a failed write stops the loop.
    for (std::size_t i = 0; i < names.size() && active(); ++i) describe_file(static_cast<int>(i + 1), names[i]);
}

void wrote(const std::uint8_t* bytes, std::uint32_t written, std::uint32_t asked, std::uint32_t baud) {
    if (!active()) return;
    // Each line holds at most 1024 bytes (2048 hex characters) and repeats the baud. For example,
    // 2500 bytes written give lines of 1024, 1024 and 452.
    for (std::uint32_t done = 0; done < written;) {
        begin_event(record_format::event::write);
        put_char(' ');
        put_number(baud);
        put_char(' ');
        const std::uint32_t end = written - done > bytes_per_line ? done + bytes_per_line : written;
        for (; done < end; ++done) put_hex(bytes[done]);
        end_line();
    }
    // Bytes asked for but not sent get a line of their own: asked 10 and written 6 gives 4. With
    // written 0, only this line appears.
    if (written < asked && active()) {
        begin_event(record_format::event::unsent);
        put_char(' ');
        put_number(asked - written);
        end_line();
    }
}

void read(std::uint8_t byte, std::uint32_t baud) {
    if (!active()) return;
    // One line for each byte received.
    begin_event(record_format::event::read);
    put_char(' ');
    put_number(baud);
    put_char(' ');
    put_hex(byte);
    end_line();
}

void speed(std::uint32_t rate, bool set) {
    if (!active()) return;
    begin_event(record_format::event::speed);
    put_char(' ');
    put_number(rate);
    // parse_event accepts this word and nothing else after the rate.
    if (!set) put(" refused");
    end_line();
}

void port_status(bool failing) {
    if (!active()) return;
    // Neither kind carries fields after the time.
    begin_event(failing ? record_format::event::lost : record_format::event::back);
    end_line();
}

void phase(record_format::phase entered) {
    if (!active()) return;
    begin_event(record_format::event::phase);
    put_char(' ');
    put(record_format::phase_name(entered));
    end_line();
}

void retry(int file_number, std::uint64_t line_number) {
    if (!active()) return;
    // parse_event requires the file number to be 1 to 3 and the line number to be at least 1.
    begin_event(record_format::event::retry);
    put_char(' ');
    put_number(static_cast<std::uint64_t>(file_number));
    put_char(' ');
    put_number(line_number);
    end_line();
}

void line_accepted(int file_number, std::uint64_t line_number) {
    if (!active()) return;
    begin_event(record_format::event::line);
    put_char(' ');
    put_number(static_cast<std::uint64_t>(file_number));
    put_char(' ');
    put_number(line_number);
    end_line();
}

void finish(int code) {
    if (!active()) return;
    begin_event(record_format::event::exit);
    put_char(' ');
    put_number(static_cast<std::uint64_t>(code));
    put_char(' ');
    put_quoted(record_format::exit_meaning(code).data());
    end_line();
    // close runs only once the exit line has been written.
    close();
}

void close() {
    if (current.file == platform::no_out_file) return;
    // The hook is removed first, and the file is marked gone before it is closed, so an interrupt
    // during closing writes nothing.
    platform::set_interrupt_hook(nullptr);
    const platform::out_file closing = current.file;
    current.file = platform::no_out_file;
    platform::close_file(closing);
    // Resets fill, start_tick and the buffer, so a new start begins from nothing.
    current = record_state{};
}

}  // namespace record
