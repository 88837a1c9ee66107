#pragma once
// What the server makes of the store's rows: the filters of a request, the
// line by station, the yield. No I/O here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "line_store.h"

namespace serve {

// Seconds since 1970 of a time as the store writes it ("2026-12-12T20:43:24.123Z"),
// a date alone (midnight UTC) or a time with an offset ("+02:00"); none when
// the text is not one.
std::optional<std::int64_t> utc_seconds(std::string_view text);
// "2026-12-12T20:00:00Z"
std::string utc_text(std::int64_t seconds);

// A request's query parameters as a filter. False with error set for a
// parameter that is not a filter or a value that does not parse: a typo must
// not read as "no filter" and answer every row.
bool filter_of(const std::multimap<std::string, std::string>& params, update_filter& filter, std::string& error);

// How an update ended for the yield: "passed" (done), "failed" (failed,
// end_not_seen, abandoned), "interrupted", "running" or the store's own word.
std::string outcome_of(const nlohmann::json& update);
// Why an update failed: its message, or its exit code.
std::string cause_of(const nlohmann::json& update);

// The slots' rows grouped by station: [{"station", "slots": [...]}], in the
// store's order.
nlohmann::json stations_of(const nlohmann::json& slot_rows);

// Passed and failed per hour for the `hours` hours up to and including now's,
// by the time each update ended, and the causes of the failures among them,
// most frequent first.
nlohmann::json yield_of(const nlohmann::json& update_rows, std::int64_t now, int hours);

}  // namespace serve
