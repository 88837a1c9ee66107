#pragma once
// What the page and the API read from the history store: the updates and the
// slots of every station that writes there. Read-only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace serve {

// The filters of brontal-station history, and a port. Empty means any.
struct update_filter {
    std::string unit;
    std::string station;
    std::string result;
    std::string since;  // as history::normalise_since gives it; rows started then or later
    std::string port;
    std::size_t limit = 0;  // 0: every row
    // The columns wanted (names of letters, digits and _); empty: every column.
    std::vector<std::string> columns;
};

// The record of an update, as the store names it.
struct record_file {
    std::string path;
    std::string sha256;  // empty when the store has none
};

class line_store {
public:
    virtual ~line_store() = default;
    // Rows of updates, newest first, each an object of the store's columns.
    // False with error set when the store cannot be read.
    virtual bool updates(const update_filter& filter, nlohmann::json& rows, std::string& error) = 0;
    // Every slot of every station, each with the update it shows (or null).
    virtual bool slots(nlohmann::json& rows, std::string& error) = 0;
    // The record of update id, if the store names one.
    virtual std::optional<record_file> record_of(const std::string& id, std::string& error) = 0;
};

// The store a --db argument names, as brontal-station history takes it (empty:
// this user's own). Null with error set when it cannot be opened.
std::unique_ptr<line_store> open_store(const std::string& url, std::string& error);

}  // namespace serve
