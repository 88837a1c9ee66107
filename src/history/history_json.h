#pragma once
// The store's rows as JSON values (nlohmann-json), for the web page and the
// history command alike: each column under its own name, in the table's
// order with ordered_json, null where the store holds null.

#include <nlohmann/json.hpp>

#include "history.h"

namespace history {

template <typename json>
json text_or_null_json(const std::string& text) {
    return text.empty() ? json() : json(text);
}

template <typename json>
void to_json(json& out, const update& row) {
    out = json::object();
    out["id"] = row.id;
    out["station"] = row.station;
    out["operator"] = row.operator_name;
    out["slot"] = row.slot;
    out["unit"] = row.unit;
    out["port"] = row.port;
    out["adapter"] = row.adapter;
    out["speed"] = row.speed;
    for (std::size_t i = 0; i < 3; ++i) out["file" + std::to_string(i + 1)] = row.files[i];
    for (std::size_t i = 0; i < 3; ++i) out["file" + std::to_string(i + 1) + "_sha256"] = row.file_sha256[i];
    out["started_at"] = row.started_at;
    out["ended_at"] = text_or_null_json<json>(row.ended_at);
    out["result"] = row.result;
    out["exit_code"] = row.exit_code ? json(*row.exit_code) : json();
    out["message"] = row.message;
    out["lines"] = row.lines;
    out["retries"] = row.retries;
    out["record"] = row.record;
    out["record_sha256"] = row.record_sha256;
    out["brontal_version"] = row.brontal_version;
    out["phase"] = row.phase;
    out["current_file"] = row.current_file;
    out["lines_total"] = row.lines_total;
    out["progress_at"] = text_or_null_json<json>(row.progress_at);
}

template <typename json>
void to_json(json& out, const slot_state& slot) {
    out = json::object();
    out["station"] = slot.station;
    out["slot"] = slot.slot;
    out["port"] = slot.port;
    out["state"] = slot.state;
    out["update_id"] = text_or_null_json<json>(slot.update_id);
    out["changed_at"] = slot.changed_at;
}

}  // namespace history
