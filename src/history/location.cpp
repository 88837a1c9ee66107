// Where a store is, how it is shown, and the times it keeps.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <regex>

#include "database.h"
#include "history.h"
#include "history_system.h"

namespace history {

namespace {

// Milliseconds since 1970 by the system clock, the unit time_text takes.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Shifts the epoch by 719468 days to 0000-03-01 and splits the count into 400-year eras of 146097
// days. Years in this scheme start in March, so the leap day falls last, and January and February
// belong to the following calendar year. Day 0, for example: era 4, day of era 135080, year of era
// 369, day of year 306, mp 10, which gives 1970-01-01.
void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;
    // Floor division, so negative day counts fall into the earlier era rather than rounding toward
    // zero.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

// The inverse of civil_from_days, using the same March-based year: days_from_civil(1970, 1, 1) is
// 0.
std::int64_t days_from_civil(int year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy =
        (153 * static_cast<unsigned>(month > 2 ? month - 3 : month + 9) + 2) / 5 + static_cast<unsigned>(day) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string time_text(long long ms) {
    // Floors rather than truncates, so -1 ms becomes 1969-12-31T23:59:59.999Z and the milliseconds
    // printed below stay between 0 and 999.
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t in_day = seconds - days * 86400;
    int year = 0;
    int month = 0;
    int day = 0;
    civil_from_days(days, year, month, day);
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day,
                  static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60),
                  static_cast<int>(ms - seconds * 1000));
    return text.data();
}

std::string now_text() { return time_text(now_ms()); }

bool normalise_since(const std::string& text, std::string& since) {
    // Up to six digits and one unit, counted back from now: "7d" is 7 × 1440 minutes × 60000 ms
    // before now.
    static const std::regex relative(R"(([0-9]{1,6})([dhm]))");
    // A date, then optionally a T or space with hours and minutes, optional seconds and a 1 to 3
    // digit fraction, and an optional Z. There is no offset, so every time is read as UTC.
    static const std::regex absolute(
        R"(([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\.([0-9]{1,3}))?)?)?Z?)");
    std::smatch parts;
    if (std::regex_match(text, parts, relative)) {
        const std::int64_t count = std::stoll(parts[1].str());
        const char unit = parts[2].str()[0];
        const std::int64_t minutes = unit == 'd' ? 1440 : unit == 'h' ? 60 : 1;
        since = time_text(now_ms() - count * minutes * 60000);
        return true;
    }
    if (!std::regex_match(text, parts, absolute)) return false;
    // Parts left out, such as the whole time of a bare date, count as 0.
    const auto number = [&](std::size_t i) { return parts[i].matched ? std::stoi(parts[i].str()) : 0; };
    const int month = number(2);
    const int day = number(3);
    // Seconds may be 60; the arithmetic below carries that into the next minute. Day 31 is
    // accepted for every month.
    if (month < 1 || month > 12 || day < 1 || day > 31 || number(4) > 23 || number(5) > 59 || number(6) > 60) {
        return false;
    }
    // The fraction is padded on the right, so ".5" is 500 ms and ".05" is 50 ms.
    std::string fraction = parts[7].matched ? parts[7].str() : "0";
    fraction.resize(3, '0');
    const std::int64_t days = days_from_civil(number(1), month, day);
    since = time_text(((days * 24 + number(4)) * 60 + number(5)) * 60000 + number(6) * 1000LL + std::stoi(fraction));
    return true;
}

// The same six results that --result accepts.
bool valid_result(const std::string& result) {
    constexpr std::array<const char*, 6> known = {"running", "done",        "end_not_seen",
                                                  "failed",  "interrupted", "abandoned"};
    return std::ranges::any_of(known, [&](const char* name) { return result == name; });
}

std::string default_path() {
    const char separator = path_separator();
    return data_folder() + separator + "brontal" + separator + "history.sqlite";
}

bool parse_location(const std::string& url, location& where, std::string& error) {
    where = location{};
    if (url.empty()) {
        where.path = default_path();
        return true;
    }
    if (url.rfind("sqlite:", 0) == 0) {
        where.path = url.substr(7);
        if (where.path.empty()) {
            error = "sqlite: needs a path (sqlite:PATH)";
            return false;
        }
        return true;
    }
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        where.type = location::kind::postgresql;
        where.uri = url;
        // The outbox: rows wait here until the line's store has them.
        const char separator = path_separator();
        // One outbox a line's store, so that rows never go to another one.
        const std::string shown = shown_uri(url);
        // 32-bit FNV-1a over the shown form, with the password masked, so a changed password keeps
        // the same outbox. The hash becomes eight hex digits in "outbox-XXXXXXXX.sqlite".
        const std::uint32_t hash =
            std::accumulate(shown.begin(), shown.end(), 2166136261u,
                            [](std::uint32_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 16777619u; });
        std::array<char, 16> name{};
        std::snprintf(name.data(), name.size(), "%08x", hash);
        where.path = data_folder() + separator + "brontal" + separator + "outbox-" + name.data() + ".sqlite";
        return true;
    }
    error = "--db takes sqlite:PATH or a PostgreSQL URI (postgresql://user@host:port/dbname), not " + shown_uri(url);
    return false;
}

std::string shown_uri(const std::string& uri) {
    std::string shown = uri;
    // user:password@ in the authority part
    const std::size_t scheme = shown.find("://");
    if (scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = shown.find_first_of("/?#", start);
        const std::size_t at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
        if (at != std::string::npos && at >= start) {
            const std::size_t colon = shown.find(':', start);
            if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... among the query's parameters
    static const std::regex parameter(R"(([?&]password=)[^&#]*)");
    // The value of a password= query parameter is replaced too: "?sslmode=require&password=pw"
    // becomes "?sslmode=require&password=***".
    return std::regex_replace(shown, parameter, "$1***");
}

std::string host_name() { return system_host_name(); }
std::string login_name() { return system_login_name(); }

}  // namespace history
