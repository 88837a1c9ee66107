/*
 * Wraps the store's writer for one batch of the station. open resolves the location and the
 * station, operator and version names; start, progress, finish and slot stamp those names into
 * rows and forward them to the writer. A failed write never stops the batch: failed() queues one
 * notice and sets failing, and the next successful write clears it with another notice. notices()
 * hands out these lines together with the writer's own, and close() waits up to five seconds for
 * the outbox before releasing the store.
 */
#include "station_history.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "database.h"

namespace history {

// With no --db and no SQLite in the build it returns true without a store, so active() stays false
// and every later call does nothing.
bool station_history::open(const station_options& given, const std::string& version, std::string& error) {
    if (given.db.empty() && !has_sqlite()) return true;
    if (!parse_location(given.db, store_where, error)) return false;
    station_name = given.station.empty() ? host_name() : given.station;
    operator_name = given.operator_name.empty() ? login_name() : given.operator_name;
    program_version = version;
    shown = store_where.type == location::kind::postgresql ? shown_uri(store_where.uri) : "sqlite:" + store_where.path;
    store = writer::open(store_where, error);
    if (store == nullptr) {
        error = "the history store cannot be opened: " + error;
        return false;
    }
    // Rows that an earlier, ended run left as running were settled while the writer opened; their
    // count is said once here.
    if (store->settled_at_open() > 0) {
        said.push_back(std::to_string(store->settled_at_open()) +
                       " updates that a station ended before they did are settled in the history");
    }
    return true;
}

// Called after any failed write. Three failing writes in a row give a single notice, and the first
// success after them gives the "takes rows again" line.
void station_history::failed(const std::string& error) {
    if (failing) return;
    failing = true;
    said.push_back("the history store " + shown + " cannot be written (" + error +
                   "); the batch goes on and its reports are written");
}

void station_history::wrote() {
    if (!failing) return;
    failing = false;
    said.push_back("the history store " + shown + " takes rows again");
}

// The returned id is empty when the start could not be written. finish treats that as a row to be
// written whole.
std::string station_history::start(update& row) {
    if (!active()) return "";
    row.station = station_name;
    row.operator_name = operator_name;
    row.brontal_version = program_version;
    std::string error;
    if (!store->begin(row, error)) {
        failed(error);
        return "";
    }
    wrote();
    return row.id;
}

void station_history::progress(const update& row) {
    std::string error;
    // A row without an id has no start in the store to update, so its progress is dropped.
    if (!active() || row.id.empty()) return;
    if (store->progress(row, error)) {
        wrote();
    } else {
        failed(error);
    }
}

void station_history::finish(update& row) {
    if (!active()) return;
    row.station = station_name;
    row.operator_name = operator_name;
    row.brontal_version = program_version;
    std::string error;
    // A row whose start was not written gets its id and is written whole now.
    if (row.id.empty()) {
        // begin works on a copy because it sets result to running and clears exit_code and
        // ended_at. Only the id and the start time are taken back, so the row's outcome survives
        // into finish.
        update begun = row;
        if (!store->begin(begun, error)) {
            failed(error);
            return;
        }
        row.id = begun.id;
        row.started_at = begun.started_at;
    }
    if (store->finish(row, error)) {
        wrote();
    } else {
        failed(error);
    }
}

void station_history::slot(const std::string& slot, const std::string& port, const std::string& state,
                           const std::string& update_id) {
    if (!active()) return;
    std::string error;
    // The empty changed_at makes the writer stamp the current time.
    if (store->set_slot({station_name, slot, port, state, update_id, ""}, error)) {
        wrote();
    } else {
        failed(error);
    }
}

std::vector<std::string> station_history::notices() {
    // std::exchange empties said, so each line is handed out once.
    std::vector<std::string> lines = std::exchange(said, {});
    if (active()) {
        std::vector<std::string> more = store->take_notices();
        std::move(more.begin(), more.end(), std::back_inserter(lines));
    }
    return lines;
}

std::vector<std::string> station_history::close() {
    if (!active()) return notices();
    // Waits at most five seconds for the outbox. The count returned is the rows still pending in
    // the local file.
    const std::size_t waiting = store->flush(5);
    std::vector<std::string> lines = notices();
    if (waiting > 0) {
        lines.push_back(std::to_string(waiting) + " rows wait for " + shown + " in " + store_where.path +
                        "; they are sent at the next start or by brontal-station sync --db URI");
    }
    // Destroying the writer also stops its sender thread; afterwards active() is false, so any
    // later call does nothing.
    store.reset();
    return lines;
}

}  // namespace history
