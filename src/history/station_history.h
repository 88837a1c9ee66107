#pragma once
// The station's side of the history: the store opened once before any port
// is touched, a row per update written as it starts, moves and ends, the
// slots' states, and what the station should say on standard error. A write
// that fails (a full disk) is said once and the batch goes on.

#include <memory>
#include <string>
#include <vector>

#include "history.h"

namespace history {

struct station_options {
    std::string db;  // --db; empty for the default store
    std::string station;
    std::string operator_name;
};

class station_history {
public:
    // Opens the store; false with error (for the station to refuse with)
    // when it cannot be opened or written. A build without SQLite and no
    // --db runs without a history.
    [[nodiscard]] bool open(const station_options& given, const std::string& version, std::string& error);
    bool active() const { return store != nullptr; }
    // "sqlite:PATH" or the URI without its password, for the start of a run.
    const std::string& where() const { return shown; }

    // Fills in the station's columns and writes the row as running; its id,
    // or empty when the write failed.
    std::string start(update& row);
    void progress(const update& row);
    // Committed before it returns: the caller shows the result after. A row
    // whose start could not be written gets its id here.
    void finish(update& row);
    void slot(const std::string& slot, const std::string& port, const std::string& state, const std::string& update_id);

    // Lines for standard error since the last call.
    std::vector<std::string> notices();
    // At the end of a run: what waits for the line's store is sent, a few
    // seconds at most; the last lines to say.
    std::vector<std::string> close();

private:
    void failed(const std::string& error);
    void wrote();

    std::unique_ptr<writer> store;
    location store_where;
    std::string shown;
    std::string station_name;
    std::string operator_name;
    std::string program_version;
    bool failing = false;
    std::vector<std::string> said;
};

}  // namespace history
