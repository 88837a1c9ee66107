// Text shown or written by the station: brontal's hints, and whatever came
// from a device, a file or a label, escaped for where it goes.

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "station.h"

namespace station {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal rather
// than throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Splits on LF, and a last line without one is still read. Kept lines are joined by LF with none
// at the end; a CR before an LF stays in its line.
std::string hint_lines(const std::string& err) {
    std::string hints;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        const std::string_view line = std::string_view(err).substr(start, end - start);
        if (starts_with(line, "brontal: ")) {
            if (!hints.empty()) hints += '\n';
            hints += line;
        }
        // After the last line end is err.size(), so start passes the size and the loop stops.
        start = end + 1;
    }
    return hints;
}

// E.g. 0x1B gives "^[", 0x0D "^M", 0x7F "^?", 0x9B "M-^[" and 0xE9 "M-i".
std::string visible_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte < 0x7F) || byte == '\t') {
            out += c;
            continue;
        }
        if (byte >= 0x80) {
            out += "M-";
            byte = static_cast<unsigned char>(byte - 0x80);
        }
        if (byte < 0x20) {
            out += '^';
            out += static_cast<char>(byte + 0x40);
        } else if (byte == 0x7F) {
            out += "^?";
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string file_name_part(std::string_view text) {
    std::string name;
    for (const char c : text) {
        // Each byte of a multibyte character becomes its own '_', so the length in bytes is kept.
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        name += plain ? c : '_';
    }
    return name;
}

// The result includes the surrounding quotes.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Not necessarily UTF-8: the device's bytes are shown as bytes.
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(byte));
            out += escaped.data();
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string xml_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // XML 1.0 has no place for most control bytes, nor bytes that
                // are not UTF-8: each becomes a question mark.
                if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte >= 0x7f) {
                    out += '?';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace station
