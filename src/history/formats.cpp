// The rows as JSON, CSV and a table for a terminal.

#include <array>
#include <cstdio>

#include "history.h"
#include "history_json.h"

namespace history {

namespace {

// The columns as CSV and the table show them, in the order of the table updates.
std::vector<std::string> fields(const update& row) {
    return {row.id,
            row.station,
            row.operator_name,
            row.slot,
            row.unit,
            row.port,
            row.adapter,
            row.speed,
            row.files[0],
            row.files[1],
            row.files[2],
            row.file_sha256[0],
            row.file_sha256[1],
            row.file_sha256[2],
            row.started_at,
            row.ended_at,
            row.result,
            row.exit_code ? std::to_string(*row.exit_code) : "",
            row.message,
            std::to_string(row.lines),
            std::to_string(row.retries),
            row.record,
            row.record_sha256,
            row.brontal_version,
            row.phase,
            std::to_string(row.current_file),
            std::to_string(row.lines_total),
            row.progress_at};
}

constexpr std::array<const char*, 28> field_names = {
    "id",         "station",       "operator",        "slot",      "unit",         "port",         "adapter",
    "speed",      "file1",         "file2",           "file3",     "file1_sha256", "file2_sha256", "file3_sha256",
    "started_at", "ended_at",      "result",          "exit_code", "message",      "lines",        "retries",
    "record",     "record_sha256", "brontal_version", "phase",     "current_file", "lines_total",  "progress_at"};

std::string csv_field(const std::string& text) {
    // A spreadsheet runs a cell that starts with these as a formula: a label
    // such as "=cmd|..." stays text behind a quote mark.
    std::string cell = text;
    if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '@' || cell[0] == '\t' || cell[0] == '\r')) {
        cell.insert(cell.begin(), '\'');
    }
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (const char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// A terminal shows what it is given: control bytes and escapes become \xHH.
std::string printable(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
            shown += escaped.data();
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string cut(const std::string& text, std::size_t width) {
    if (text.size() <= width) return text;
    return text.substr(0, width - 1) + "~";
}

}  // namespace

// Bytes that are not UTF-8 (a label typed in another code page) are replaced
// rather than failing the whole answer.
std::string as_json(const std::vector<update>& rows) {
    return nlohmann::ordered_json(rows).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string slots_json(const std::vector<slot_state>& rows) {
    return nlohmann::ordered_json(rows).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string as_csv(const std::vector<update>& rows) {
    std::string out;
    for (std::size_t i = 0; i < field_names.size(); ++i) out += std::string(i == 0 ? "" : ",") + field_names[i];
    out += "\r\n";
    for (const update& row : rows) {
        const std::vector<std::string> cells = fields(row);
        // Appended piece by piece: gcc 12 takes "," + std::string for an
        // overlapping copy (-Wrestrict) when optimising.
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) out += ',';
            out += csv_field(cells[i]);
        }
        out += "\r\n";
    }
    return out;
}

std::string as_table(const std::vector<update>& rows) {
    std::string out;
    std::array<char, 1024> line{};
    std::snprintf(line.data(), line.size(), "%-20s %-12s %-14s %-16s %-16s %-12s %4s %7s  %s\n", "STARTED", "STATION",
                  "SLOT", "UNIT", "PORT", "RESULT", "EXIT", "LINES", "MESSAGE");
    out += line.data();
    for (const update& row : rows) {
        // Seconds are enough on a screen; csv and json keep the milliseconds.
        const std::string started = row.started_at.substr(0, 19);
        std::snprintf(line.data(), line.size(), "%-20s %-12s %-14s %-16s %-16s %-12s %4s %7lld  %s\n",
                      printable(started).c_str(), cut(printable(row.station), 12).c_str(),
                      cut(printable(row.slot), 14).c_str(), cut(printable(row.unit), 16).c_str(),
                      cut(printable(row.port), 16).c_str(), printable(row.result).c_str(),
                      row.exit_code ? std::to_string(*row.exit_code).c_str() : "-", static_cast<long long>(row.lines),
                      cut(printable(row.message), 120).c_str());
        out += line.data();
    }
    return out;
}

}  // namespace history
