/*
 * Reads a brontal record back into a header and a list of events, and turns those events into text
 * a person can read. load_record checks the first line for the magic word, then gives each later
 * line to parse_event, which relies on record_format::parse_event and decode_hex. Non-event lines
 * are kept as header until the first event and dropped after it, while a malformed w or r line
 * fails the whole load. show_record prints the header's version, start, arguments and files, then
 * gathers each write and the reads after it into one exchange_line, which the next write or any
 * other event closes and close_line prints.
 */
#include "brontal_record.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvel_sim {

namespace {

// An event line into e: false when it is no event line at all (a header
// line, or one of a kind this reader does not know), or, with error set,
// when its bytes cannot be read.
bool parse_event(const std::string& text, record_event& e, std::string& error) {
    record_format::event_line line;
    switch (record_format::parse_event(text, line)) {
        case record_format::parsed::other:
            return false;
        case record_format::parsed::malformed:
            // Only a malformed w or r line sets an error; a malformed line of another kind returns
            // false with error empty, so load_record treats it as a non-event line.
            if (line.what == record_event::kind::write || line.what == record_event::kind::read) {
                error = "bytes expected as \"" + std::string(record_format::keyword(line.what)) + " MS BAUD HEX\"";
            }
            return false;
        case record_format::parsed::event:
            break;
    }
    e.what = line.what;
    e.ms = line.ms;
    e.rest = std::string(line.rest);
    e.baud = line.baud;
    // This gives decode_hex the room it needs, hex.size() / 2 bytes; an event with no HEX field
    // leaves bytes empty.
    e.bytes.assign(line.hex.size() / 2, '\0');
    // An empty hex view counts as success whatever decode_hex returns for it, so events without
    // bytes load.
    return record_format::decode_hex(line.hex, reinterpret_cast<std::uint8_t*>(e.bytes.data())) || line.hex.empty();
}

// Reads whitespace-separated words up to the n-th, counting from 0: field("1 42", 1) reads "1",
// then "42".
std::string field(const std::string& text, std::size_t n) {
    std::istringstream fields(text);
    std::string f;
    for (std::size_t i = 0; i <= n; ++i) fields >> f;
    return f;
}

}  // namespace

bool load_record(const char* path, recording& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    // out is reset only once the file has opened, so a path that cannot be opened leaves out as it
    // was.
    out = recording{};
    std::string text;
    uint32_t line = 0;
    // rfind at position 0 tests for a prefix: the first line must begin with the magic word and a
    // space, as "brontal-record 1" does.
    if (!std::getline(in, text) || text.rfind(std::string(record_format::magic) + " ", 0) != 0) {
        error = std::string(path) + ": not a brontal record";
        return false;
    }
    out.header.push_back(text);
    ++line;
    while (std::getline(in, text)) {
        ++line;
        // Dropping a trailing CR lets a record with CRLF line ends parse like one with LF.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        record_event e;
        e.line = line;
        std::string why;
        if (parse_event(text, e, why)) {
            out.events.push_back(e);
        } else if (!why.empty()) {
            error = std::string(path) + ":" + std::to_string(line) + ": " + why;
            return false;
        } else if (out.events.empty()) {
            out.header.push_back(text);
        }
        // A line cut short by a kill is no event: the record ends before it.
    }
    return true;
}

// Example: a quote becomes \", and byte 0x7F, which the < 0x7F test leaves out, becomes \x7f.
std::string shown(const std::string& bytes) {
    std::string s;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '\r':
                s += "\\r";
                break;
            case '\n':
                s += "\\n";
                break;
            case '\t':
                s += "\\t";
                break;
            case '\\':
            case '"':
                s += '\\';
                s += c;
                break;
            default:
                if (b >= 0x20 && b < 0x7F) {
                    s += c;
                } else {
                    std::array<char, 8> hex{};
                    std::snprintf(hex.data(), hex.size(), "\\x%02x", b);
                    s += hex.data();
                }
        }
    }
    return s;
}

namespace {

// Longer byte runs show only their first 64 bytes, followed by the full count.
constexpr std::size_t shown_bytes = 64;

// Built by appending: GCC 12 takes "..." + std::string for an overlapping
// copy when it optimises, and warns.
std::string quoted_part(const std::string& bytes) {
    // Example: 100 bytes give the first 64, escaped and quoted, then "... (100 bytes)"; the count
    // is of raw bytes, not escaped characters.
    std::string out(1, '"');
    if (bytes.size() <= shown_bytes) {
        out += shown(bytes);
        out += '"';
        return out;
    }
    out += shown(bytes.substr(0, shown_bytes));
    out += "\"... (";
    out += std::to_string(bytes.size());
    out += " bytes)";
    return out;
}

std::string time_column(uint32_t ms) {
    std::array<char, 32> t{};
    // Prints seconds with three decimals, right-aligned in 10 columns: 12345 ms gives "
    // 12.345".
    std::snprintf(t.data(), t.size(), "%10.3f", static_cast<double>(ms) / 1000.0);
    return t.data();
}

// A write and the reads that followed it, up to the next other event.
struct exchange_line {
    // open: an exchange is being gathered; wrote: it began with a write rather than with reads
    // alone.
    bool open = false;
    bool wrote = false;
    uint32_t ms = 0;
    uint32_t baud = 0;
    std::string sent;
    std::string got;
    // The span of the reads and the speed of the first one, printed relative to ms and baud.
    uint32_t first_read_ms = 0;
    uint32_t last_read_ms = 0;
    uint32_t read_baud = 0;
};

void close_line(exchange_line& x, std::string& out) {
    // With nothing open this prints nothing, so callers can close before every event without
    // checking.
    if (!x.open) return;
    std::array<char, 16> baud{};
    std::snprintf(baud.data(), baud.size(), "%6u", x.baud);
    out += time_column(x.ms) + " " + baud.data() + "  ";
    if (x.wrote) out += "sent " + quoted_part(x.sent) + "  ";
    if (x.got.empty()) {
        out += "no answer\n";
    } else {
        out += (x.wrote ? "answer " : "read ") + quoted_part(x.got);
        // Read times are relative to the exchange's start: a write at 1000 ms and reads at 1020
        // and 1035 print "at +20..+35 ms".
        out += " at +" + std::to_string(x.first_read_ms - x.ms);
        if (x.last_read_ms != x.first_read_ms) out += "..+" + std::to_string(x.last_read_ms - x.ms);
        out += " ms";
        if (x.read_baud != x.baud) out += " (at " + std::to_string(x.read_baud) + " baud)";
        out += "\n";
    }
    // The reset makes the next exchange start closed and empty.
    x = exchange_line{};
}

std::string event_text(const record_event& e) {
    switch (e.what) {
        case record_event::kind::unsent:
            return e.rest + " bytes of the write not taken by the port";
        case record_event::kind::speed:
            return "line speed " + e.rest;
        case record_event::kind::lost:
            return "the port stopped answering";
        case record_event::kind::back:
            return "the port answers again";
        case record_event::kind::phase:
            return e.rest;
        case record_event::kind::retry:
            // A retry's rest is "FILE LINE", its first and second fields.
            return "retry: file " + field(e.rest, 0) + ", line " + field(e.rest, 1);
        case record_event::kind::exit:
            return "exit " + e.rest;
        case record_event::kind::signal:
            return "ended by signal " + e.rest;
        default:
            return e.rest;
    }
}

}  // namespace

std::string show_record(const recording& r) {
    std::string out;
    std::string args;
    // Each header line is picked out by its first word; the version text has no newline, and the
    // started line supplies its third field and the line end.
    for (const std::string& h : r.header) {
        const std::string key = field(h, 0);
        if (key == record_format::header_version) {
            out += "brontal ";
            out += field(h, 1);
        }
        if (key == record_format::header_started) {
            out += ", started ";
            out += field(h, 2);
            out += '\n';
        }
        if (key == record_format::header_arg) {
            if (!args.empty()) args += ' ';
            // "arg " is four characters, so the search finds the space after the argument's
            // number: "arg 2 -x" gives "-x".
            args += h.substr(h.find(' ', 4) + 1);
        }
        if (key == record_format::header_file) {
            // A file line prints the arguments gathered so far before it; substr(5) drops "file ".
            if (!args.empty()) out += "command line: " + args + "\n";
            args.clear();
            out += "file " + h.substr(5) + "\n";
        }
    }
    // This prints arguments that no file line followed.
    if (!args.empty()) out += "command line: " + args + "\n";
    // The headings line up with time_column's ten columns and the six-wide baud.
    out += "      time   baud\n";
    exchange_line x;
    for (const record_event& e : r.events) {
        switch (e.what) {
            // Acceptances do not close the exchange, so a write, its acceptance and the answer
            // stay on one line.
            case record_event::kind::line:
                // The exchange shows the line; its acceptance adds nothing a person needs.
                break;
            case record_event::kind::write:
                // Every write ends any exchange before it and starts a new one.
                close_line(x, out);
                x.open = true;
                x.wrote = true;
                x.ms = e.ms;
                x.baud = e.baud;
                x.sent = e.bytes;
                break;
            case record_event::kind::read:
                // Reads with no open exchange start one of their own, shown as "read" rather than
                // "answer".
                if (!x.open) {
                    x.open = true;
                    x.ms = e.ms;
                    x.baud = e.baud;
                }
                if (x.got.empty()) {
                    x.first_read_ms = e.ms;
                    x.read_baud = e.baud;
                }
                x.last_read_ms = e.ms;
                x.got += e.bytes;
                break;
            default:
                // Any other event closes the exchange, so a phase change between a write and its
                // reply splits them onto two lines.
                close_line(x, out);
                out += time_column(e.ms) + "         -- " + event_text(e) + "\n";
                break;
        }
    }
    // The last exchange is still open when the loop ends.
    close_line(x, out);
    return out;
}

}  // namespace quorvel_sim
