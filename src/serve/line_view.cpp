/*
 * Turns a request's query parameters and the store's rows into what the server answers: filter_of
 * checks parameters into an update_filter, stations_of groups slot rows by station, and yield_of
 * buckets update rows into hourly passed and failed counts with ranked causes. utc_seconds parses
 * time text and utc_text writes it, both through history's day-count conversions. yield_of uses
 * utc_seconds to place each update and utc_text to label each hour. outcome_of and cause_of reduce
 * one update row to the words the yield counts. No state is shared: each function works only on
 * its arguments.
 */
#include "line_view.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "history.h"

namespace serve {

namespace {

using nlohmann::json;

// n digits at text[at], or none.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t n) {
    // The bounds check comes before any character is read, so a text too short for the field gives
    // none instead of reading past its end.
    if (at + n > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // n is at most 4 in this file, so the value cannot overflow.
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

// A missing column, a null and a non-string value all come back as an empty string, so callers
// treat them alike.
std::string text_of(const json& row, const char* column) {
    const auto it = row.find(column);
    if (it == row.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace

std::optional<std::int64_t> utc_seconds(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    // The three digits calls are checked first, so text[4] and text[7] are only read once the text
    // is known to be at least 10 long. The day is only checked against 1..31, not against its
    // month.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-' || *month < 1 || *month > 12 || *day < 1 ||
        *day > 31)
        return std::nullopt;
    std::int64_t seconds =
        history::days_from_civil(static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day)) * 86400;
    // A date alone is midnight UTC, e.g. "2026-12-12" gives whole days times 86400.
    if (text.size() == 10) return seconds;
    // The text is longer than 10 here, so text[10] exists.
    if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    // digits(text, 14, 2) succeeding means the text is at least 16 long, so text[13] is in range.
    if (!hour || !minute || text[13] != ':' || *hour > 23 || *minute > 59) return std::nullopt;
    seconds += *hour * 3600 + *minute * 60;
    std::size_t at = 16;
    if (at < text.size() && text[at] == ':') {
        const auto second = digits(text, at + 1, 2);
        // 60 is accepted so that a leap second parses.
        if (!second || *second > 60) return std::nullopt;
        seconds += *second;
        at += 3;
        if (at < text.size() && text[at] == '.') {
            ++at;
            const std::size_t first = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            if (at == first) return std::nullopt;
        }
    }
    if (at == text.size()) return seconds;
    if (text[at] == 'Z' && at + 1 == text.size()) return seconds;
    // The offset must be exactly ±HH:MM and end the text. For example, "2026-12-12T22:00+02:00" is
    // 22:00 minus 2 h, i.e. 20:00 UTC; a '-' offset is added instead.
    if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
        const auto offset_hours = digits(text, at + 1, 2);
        const auto offset_minutes = digits(text, at + 4, 2);
        if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
        const std::int64_t offset = *offset_hours * 3600 + *offset_minutes * 60;
        return text[at] == '+' ? seconds - offset : seconds + offset;
    }
    return std::nullopt;
}

std::string utc_text(std::int64_t seconds) {
    // This is floor division, so times before 1970 land on the right day. For example, -1 gives
    // days -1 and in_day 86399, which is 1969-12-31T23:59:59Z.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t in_day = seconds - days * 86400;
    int year = 0;
    int month = 0;
    int day = 0;
    history::civil_from_days(days, year, month, day);
    // snprintf truncates to the buffer rather than writing past it, even for a year of more than
    // four digits.
    std::array<char, 96> out{};
    std::snprintf(out.data(), out.size(), "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day,
                  static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60));
    return out.data();
}

bool filter_of(const std::multimap<std::string, std::string>& params, update_filter& filter, std::string& error) {
    for (const auto& [name, value] : params) {
        // A repeated name fails even when its values are equal, e.g. unit=a&unit=a. The multimap
        // iterates in name order, so the first bad name in that order is the one reported.
        if (params.count(name) > 1) {
            error = "the filter " + name + " is given more than once";
            return false;
        }
        if (name == "unit") {
            filter.unit = value;
        } else if (name == "station") {
            filter.station = value;
        } else if (name == "result") {
            filter.result = value;
        } else if (name == "port") {
            filter.port = value;
        } else if (name == "since") {
            // normalise_since writes the normalised form straight into filter.since.
            if (!history::normalise_since(value, filter.since)) {
                error =
                    "since takes a UTC date or time such as 2026-12-12 or 2026-12-12T20:00:00Z, or a time ago "
                    "such as 7d, 12h or 30m";
                return false;
            }
        } else if (name == "limit") {
            std::size_t limit = 0;
            // At most 9 digits keeps stoul well inside the range of unsigned long. "", "0", "-5"
            // and "10x" all leave limit at 0 and are refused.
            const bool all_digits =
                !value.empty() && value.size() <= 9 &&
                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (all_digits) limit = static_cast<std::size_t>(std::stoul(value));
            if (limit == 0) {
                error = "limit takes a number of rows from 1 up";
                return false;
            }
            filter.limit = limit;
        } else {
            error = "unknown filter " + name + " (unit, station, result, since, port, limit)";
            return false;
        }
    }
    return true;
}

std::string outcome_of(const json& update) {
    std::string result = text_of(update, "result");
    // Any result not named here is returned unchanged. An empty result with an ended_at gives an
    // empty string, which yield_of does not count.
    if (result == "done") return "passed";
    // The device's end was not seen, or the station ended before the update
    // did: the unit is not known good, and a yield must not say it is.
    if (result == "end_not_seen" || result == "abandoned") return "failed";
    if (result.empty() && text_of(update, "ended_at").empty()) return "running";
    return result;
}

std::string cause_of(const json& update) {
    std::string message = text_of(update, "message");
    if (!message.empty()) return message;
    // brontal ended with 0 here: its exit code says nothing of the cause.
    if (text_of(update, "result") == "end_not_seen") return "end not seen: keep its power on 1 min";
    // The exit code is only used when it is an integer; a missing or non-integer exit_code falls
    // through.
    const auto code = update.find("exit_code");
    if (code != update.end() && code->is_number_integer()) return "exit code " + std::to_string(code->get<long long>());
    // This is reached only when there is no message and no integer exit code.
    if (text_of(update, "result") == "abandoned") return "abandoned: the station ended before the update";
    return "no cause recorded";
}

json stations_of(const json& slot_rows) {
    json stations = json::array();
    for (const json& slot : slot_rows) {
        const std::string station = text_of(slot, "station");
        // Only consecutive rows of one station are joined. If another station's row comes between
        // them, the station starts a second group, so the store's order must keep each station's
        // slots together.
        if (stations.empty() || stations.back()["station"] != station)
            stations.push_back({{"station", station}, {"slots", json::array()}});
        stations.back()["slots"].push_back(slot);
    }
    return stations;
}

json yield_of(const json& update_rows, std::int64_t now, int hours) {
    // This floors now to its hour, negative times included. For example, now 7265 gives last_hour
    // 7200, and 24 hours gives first_hour 7200 - 23*3600 = -75600. The window is [first_hour,
    // last_hour + 3600).
    const std::int64_t last_hour = now - ((now % 3600) + 3600) % 3600;
    const std::int64_t first_hour = last_hour - static_cast<std::int64_t>(hours - 1) * 3600;
    std::vector<std::pair<int, int>> counts(static_cast<std::size_t>(hours));
    std::map<std::string, int> causes;
    for (const json& row : update_rows) {
        const std::string outcome = outcome_of(row);
        // Running rows and rows with any other word are left out of both counts and causes.
        if (outcome != "passed" && outcome != "failed") continue;
        std::string ended = text_of(row, "ended_at");
        // A row with no ended_at is placed by its started_at.
        if (ended.empty()) ended = text_of(row, "started_at");
        const auto at = utc_seconds(ended);
        if (!at || *at < first_hour || *at >= last_hour + 3600) continue;
        // The bucket index runs from 0 to hours-1. For example, at = last_hour + 100 gives
        // (23*3600 + 100) / 3600 = 23, the last bucket.
        auto& hour = counts[static_cast<std::size_t>((*at - first_hour) / 3600)];
        if (outcome == "passed") {
            ++hour.first;
        } else {
            ++hour.second;
            ++causes[cause_of(row)];
        }
    }
    json yield = {{"hours", json::array()}, {"causes", json::array()}};
    for (std::size_t i = 0; i < counts.size(); ++i) {
        yield["hours"].push_back({{"hour", utc_text(first_hour + static_cast<std::int64_t>(i) * 3600)},
                                  {"passed", counts[i].first},
                                  {"failed", counts[i].second}});
    }
    std::vector<std::pair<std::string, int>> ranked(causes.begin(), causes.end());
    // causes iterates in alphabetical order and the sort is stable, so ties keep that order. For
    // example, {a:2, b:3, c:2} ranks b, a, c.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [cause, count] : ranked) yield["causes"].push_back({{"cause", cause}, {"count", count}});
    return yield;
}

}  // namespace serve
