// The page's reads through the history store's own reader: SQLite or the
// line's PostgreSQL, with the same filters as brontal-station history.

#include <mutex>
#include <string>
#include <vector>

#include "history.h"
#include "history_json.h"
#include "line_store.h"

namespace serve {

namespace {

using nlohmann::json;

// The columns the yield reads, made without the rest of the row.
json outcome_columns(const history::update& row) {
    // updates sends this reduced object for any non-empty column list, whatever names the list
    // holds. An unset exit_code and an empty ended_at both become JSON null.
    return {{"result", row.result},
            {"exit_code", row.exit_code ? json(*row.exit_code) : json()},
            {"message", row.message},
            {"started_at", row.started_at},
            {"ended_at", row.ended_at.empty() ? json() : json(row.ended_at)}};
}

// Every call into the reader is made while holding one_at_a_time, so concurrent requests reach the
// reader one at a time.
class history_store final : public line_store {
public:
    explicit history_store(std::unique_ptr<history::reader> opened) : reader(std::move(opened)) {}

    bool updates(const update_filter& filter, json& rows, std::string& error) override {
        history::filter which;
        which.unit = filter.unit;
        which.station = filter.station;
        which.result = filter.result;
        which.since = filter.since;
        // The reader has no port filter: the limit counts the rows of that port.
        which.limit = filter.port.empty() ? filter.limit : 0;
        std::vector<history::update> found;
        {
            const std::lock_guard<std::mutex> hold(one_at_a_time);
            if (!reader->updates(which, found, error)) return false;
        }
        // rows is only replaced after the read succeeds, so on failure the caller's rows are left
        // as they were.
        rows = json::array();
        // The port filter and the caller's limit are applied here, after the read. For example,
        // port "A" with limit 10 reads every matching row (limit 0) and keeps the first 10 whose
        // port is "A".
        for (const history::update& row : found) {
            if (!filter.port.empty() && row.port != filter.port) continue;
            rows.push_back(filter.columns.empty() ? json(row) : outcome_columns(row));
            if (filter.limit > 0 && rows.size() >= filter.limit) break;
        }
        return true;
    }

    bool slots(json& rows, std::string& error) override {
        std::vector<history::slot_state> found;
        // The lock is held for the whole loop, including each slot's look-up of its update by id.
        const std::lock_guard<std::mutex> hold(one_at_a_time);
        if (!reader->slots(found, error)) return false;
        rows = json::array();
        for (const history::slot_state& slot : found) {
            json shown = slot;
            shown["update"] = nullptr;
            // A slot with an empty update_id keeps "update" as null and makes no look-up.
            if (!slot.update_id.empty()) {
                history::filter which;
                which.id = slot.update_id;
                std::vector<history::update> update;
                if (!reader->updates(which, update, error)) return false;
                if (!update.empty()) shown["update"] = update.front();
            }
            rows.push_back(std::move(shown));
        }
        return true;
    }

    std::optional<record_file> record_of(const std::string& id, std::string& error) override {
        history::filter which;
        which.id = id;
        std::vector<history::update> found;
        const std::lock_guard<std::mutex> hold(one_at_a_time);
        // A failed read, no row with that id, and a row with an empty record all return nullopt;
        // the return value does not tell these cases apart.
        if (!reader->updates(which, found, error) || found.empty() || found.front().record.empty()) return std::nullopt;
        return record_file{found.front().record, found.front().record_sha256};
    }

private:
    std::unique_ptr<history::reader> reader;
    std::mutex one_at_a_time;
};

}  // namespace

// The url is first parsed into a location and then opened. If either step fails, null is returned
// with error as that step left it.
std::unique_ptr<line_store> open_store(const std::string& url, std::string& error) {
    history::location where;
    if (!history::parse_location(url, where, error)) return nullptr;
    auto reader = history::reader::open(where, error);
    if (!reader) return nullptr;
    return std::make_unique<history_store>(std::move(reader));
}

}  // namespace serve
