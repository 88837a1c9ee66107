/*
 * Reads record lines back. parse_event splits a line at single spaces, checks the leading keyword
 * and the time, then reads the fields that kind allows into event_line. parse_file_line does the
 * same for a header's load-file line, and decode_hex turns a hex field back into bytes. The views
 * stored in event_line and file_line point into the text passed in, so that text must outlive
 * them. An unknown keyword or phase gives parsed::other and is skipped; a known keyword with bad
 * fields gives parsed::malformed.
 */
#include "record_format.h"

#include <algorithm>
#include <charconv>

namespace record_format {

namespace {

// The next field up to a space; text keeps what follows that space.
std::string_view next_field(std::string_view& text) {
    // With no space, the whole text is the field and text becomes empty. Two spaces in a row give
    // an empty field, which read_number rejects.
    const std::size_t space = text.find(' ');
    const std::string_view field = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    return field;
}

template <typename number>
bool read_number(std::string_view field, number& out) {
    if (field.empty()) return false;
    // from_chars accepts no sign, no spaces and no overflow, and the whole field must be used:
    // "12x" fails.
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), out);
    return error == std::errc{} && end == field.data() + field.size();
}

int hex_value(char c) {
    // Accepts both cases, though the record writes only lowercase.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hex(std::string_view hex) {
    // Rejects an empty or odd-length field: "a7" passes, "a" does not.
    return !hex.empty() && hex.size() % 2 == 0 &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return hex_value(c) >= 0; });
}

bool known_event(std::string_view name, event& what) {
    for (std::size_t i = 0; i < event_keywords.size(); ++i) {
        if (event_keywords[i] == name) {
            // The keyword's index becomes the enum value, so event_keywords must list the kinds in
            // the enum's order. phase_names below has the same rule.
            what = static_cast<event>(i);
            return true;
        }
    }
    return false;
}

bool known_phase(std::string_view name, phase& entered) {
    for (std::size_t i = 0; i < phase_names.size(); ++i) {
        if (phase_names[i] == name) {
            entered = static_cast<phase>(i);
            return true;
        }
    }
    return false;
}

// The fields after the time, by kind.
bool read_fields(std::string_view rest, event_line& out) {
    // Every kind checks that nothing is left over, except phase, exit and signal. For those three,
    // the last field is the rest of the line, spaces included.
    switch (out.what) {
        case event::write:
        case event::read:
            if (!read_number(next_field(rest), out.baud)) return false;
            out.hex = next_field(rest);
            // Accepts one hex field of any even length, though the record writes one byte per read
            // line.
            return is_hex(out.hex) && rest.empty();
        case event::unsent:
            return read_number(next_field(rest), out.number) && rest.empty();
        case event::speed:
            if (!read_number(next_field(rest), out.number)) return false;
            if (rest.empty()) return true;
            // Only the exact word refused may follow the rate.
            out.refused = rest == "refused";
            return out.refused;
        case event::lost:
        case event::back:
            return rest.empty();
        case event::phase:
            out.text = rest;
            return !rest.empty();
        case event::retry:
        case event::line:
            return read_number(next_field(rest), out.number) && read_number(next_field(rest), out.line) &&
                   rest.empty() && out.number >= 1 && out.number <= 3 && out.line >= 1;
        case event::exit:
            if (!read_number(next_field(rest), out.number)) return false;
            out.text = rest;
            // The exit text keeps its quotes and escapes; only the outer quotes are checked.
            return rest.size() >= 2 && rest.front() == '"' && rest.back() == '"';
        case event::signal:
            if (!read_number(next_field(rest), out.number)) return false;
            out.text = rest;
            return !rest.empty();
    }
    // Reached only for a value outside the enum's cases.
    return false;
}

}  // namespace

parsed parse_event(std::string_view text, event_line& out) {
    // Cleared first, so no field from an earlier line remains.
    out = event_line{};
    // A line ending in CR LF parses the same as one ending in LF.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::string_view rest = text;
    if (!known_event(next_field(rest), out.what)) return parsed::other;
    if (!read_number(next_field(rest), out.ms)) return parsed::malformed;
    out.rest = rest;
    if (!read_fields(rest, out)) return parsed::malformed;
    // A phase a later version added is left out, as an unknown kind is.
    if (out.what == event::phase && !known_phase(out.text, out.entered)) return parsed::other;
    return parsed::event;
}

// out must have room for hex.size() / 2 bytes. It is left untouched when the text is not valid
// hex. For example, "a7ff" gives 0xA7 and 0xFF.
bool decode_hex(std::string_view hex, std::uint8_t* out) {
    if (!is_hex(hex)) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out[i / 2] = static_cast<std::uint8_t>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
    }
    return true;
}

bool parse_file_line(std::string_view text, file_line& out) {
    out = file_line{};
    std::string_view rest = text;
    if (next_field(rest) != header_file) return false;
    if (!read_number(next_field(rest), out.number) || out.number < 1 || out.number > 3) return false;
    out.status = next_field(rest);
    if (out.status != file_size) {
        // The other statuses are followed by quoted text, which is not checked here.
        return out.status == file_unreadable || out.status == file_not_regular || out.status == file_bad_path;
    }
    if (!read_number(next_field(rest), out.size) || next_field(rest) != file_hash) return false;
    out.sha256 = next_field(rest);
    // 64 hex characters are the 32 bytes of a SHA-256 digest.
    return out.sha256.size() == 64 && is_hex(out.sha256);
}

}  // namespace record_format
