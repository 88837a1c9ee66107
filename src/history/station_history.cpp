#include "station_history.h"

#include <utility>

#include "database.h"

namespace history {

bool station_history::open(const station_options& given, const std::string& version, std::string& error) {
    if (given.db.empty() && !has_sqlite()) return true;
    if (!parse_location(given.db, where_, error)) return false;
    station_ = given.station.empty() ? host_name() : given.station;
    operator_ = given.operator_name.empty() ? login_name() : given.operator_name;
    version_ = version;
    shown_ = where_.type == location::kind::postgresql ? shown_uri(where_.uri) : "sqlite:" + where_.path;
    store_ = writer::open(where_, error);
    if (store_ == nullptr) {
        error = "the history store cannot be opened: " + error;
        return false;
    }
    if (store_->settled_at_open() > 0) {
        said_.push_back(std::to_string(store_->settled_at_open()) +
                        " updates that a station ended before they did are settled in the history");
    }
    return true;
}

void station_history::failed(const std::string& error) {
    if (failing_) return;
    failing_ = true;
    said_.push_back("the history store " + shown_ + " cannot be written (" + error +
                    "); the batch goes on and its reports are written");
}

void station_history::wrote() {
    if (!failing_) return;
    failing_ = false;
    said_.push_back("the history store " + shown_ + " takes rows again");
}

std::string station_history::start(update& row) {
    if (!active()) return "";
    row.station = station_;
    row.operator_name = operator_;
    row.brontal_version = version_;
    std::string error;
    if (!store_->begin(row, error)) {
        failed(error);
        return "";
    }
    wrote();
    return row.id;
}

void station_history::progress(const update& row) {
    std::string error;
    if (!active() || row.id.empty()) return;
    if (store_->progress(row, error)) {
        wrote();
    } else {
        failed(error);
    }
}

void station_history::finish(update& row) {
    if (!active()) return;
    row.station = station_;
    row.operator_name = operator_;
    row.brontal_version = version_;
    std::string error;
    // A row whose start was not written gets its id and is written whole now.
    if (row.id.empty()) {
        update begun = row;
        if (!store_->begin(begun, error)) {
            failed(error);
            return;
        }
        row.id = begun.id;
        row.started_at = begun.started_at;
    }
    if (store_->finish(row, error)) {
        wrote();
    } else {
        failed(error);
    }
}

void station_history::slot(const std::string& slot, const std::string& port, const std::string& state,
                           const std::string& update_id) {
    if (!active()) return;
    std::string error;
    if (store_->set_slot({station_, slot, port, state, update_id, ""}, error)) {
        wrote();
    } else {
        failed(error);
    }
}

std::vector<std::string> station_history::notices() {
    std::vector<std::string> lines = std::exchange(said_, {});
    if (active()) {
        for (std::string& line : store_->take_notices()) lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> station_history::close() {
    if (!active()) return notices();
    const std::size_t waiting = store_->flush(5);
    std::vector<std::string> lines = notices();
    if (waiting > 0) {
        lines.push_back(std::to_string(waiting) + " rows wait for " + shown_ + " in " + where_.path +
                        "; they are sent at the next start or by brontal-station sync --db URI");
    }
    store_.reset();
    return lines;
}

}  // namespace history
