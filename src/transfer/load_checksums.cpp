/*
 * Checks one load-file line's checksum: an S-record line ("S" then a type digit) or an Intel HEX
 * line (":") is decoded from hex pairs, its length byte is matched against the pairs that follow,
 * and its byte sum is tested; any other line is reported as not a data line.
 */
#include "load_checksums.h"

#include <array>
#include <cstdint>

namespace transfer {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Called only after is_hex has passed, so the digits sort below both letter ranges.
std::uint8_t hex_value(char c) {
    if (c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
}

// Decodes hex pairs into a running sum; false on odd length or non-hex.
bool sum_pairs(std::string_view s, std::uint32_t& sum, std::uint32_t& count, std::uint8_t& first) {
    // All three outputs are reset here; an empty string succeeds with count 0, and the caller's
    // length checks reject it.
    if (s.size() % 2 != 0) return false;
    sum = 0;
    count = 0;
    first = 0;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        if (!is_hex(s[i]) || !is_hex(s[i + 1])) return false;
        const auto v = static_cast<std::uint8_t>(hex_value(s[i]) << 4 | hex_value(s[i + 1]));
        if (count == 0) first = v;
        sum += v;
        ++count;
    }
    return true;
}

}  // namespace

line_checksum check_line_checksum(std::string_view line) {
    std::uint32_t sum = 0;
    std::uint32_t count = 0;
    std::uint8_t first = 0;
    if (line.size() >= 2 && line[0] == 'S' && line[1] >= '0' && line[1] <= '9') {
        // Address bytes per record type; S4 is reserved.
        constexpr std::array<std::uint32_t, 10> address_bytes{2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const std::uint32_t addr = address_bytes[static_cast<std::uint32_t>(line[1] - '0')];
        if (addr == 0 || !sum_pairs(line.substr(2), sum, count, first)) return line_checksum::bad;
        // The first byte counts the bytes after it and must cover the address plus the checksum:
        // S1 "03 00 00 FC" gives count 4 and first 3, and sums to 0xFF.
        if (count < 2 || first != count - 1 || first < addr + 1) return line_checksum::bad;
        return (sum & 0xFF) == 0xFF ? line_checksum::good : line_checksum::bad;
    }
    if (!line.empty() && line[0] == ':') {
        if (!sum_pairs(line.substr(1), sum, count, first)) return line_checksum::bad;
        // Intel's length byte counts only the data, and five bytes lie outside it: ":00000001FF"
        // has five pairs, first 0, and sums to 0x100.
        if (count < 5 || first != count - 5) return line_checksum::bad;
        return (sum & 0xFF) == 0 ? line_checksum::good : line_checksum::bad;
    }
    return line_checksum::not_a_data_line;
}

}  // namespace transfer
