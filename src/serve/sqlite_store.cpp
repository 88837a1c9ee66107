// The history store in a SQLite file, opened read-only: the page never
// writes, and a station writing at the same time is not held up.

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "line_store.h"

namespace serve {

namespace {

using nlohmann::json;

// A station commits while the page reads: wait for it rather than fail.
constexpr int busy_wait_ms = 2000;

// Owns one prepared statement and finalizes it in the destructor, including after a failed
// prepare. Copying is deleted so the handle is finalized only once.
class statement {
public:
    statement(sqlite3* db, const std::string& sql) {
        prepared = sqlite3_prepare_v2(db, sql.c_str(), -1, &handle, nullptr) == SQLITE_OK;
    }
    ~statement() { sqlite3_finalize(handle); }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    [[nodiscard]] bool ok() const { return prepared; }
    void bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the bound string may be a temporary. The
        // length is passed, so embedded NUL bytes are kept.
        sqlite3_bind_text(handle, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t number) { sqlite3_bind_int64(handle, index, number); }
    void reset() { sqlite3_reset(handle); }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return sqlite3_step(handle); }
    // The current row, each column by its name and type.
    json row() const {
        json object = json::object();
        for (int i = 0; i < sqlite3_column_count(handle); ++i) {
            const char* name = sqlite3_column_name(handle, i);
            // SQLite types each value, not each column, so one column may yield a number in one
            // row and text in the next. BLOBs fall to the default case and are read as text bytes.
            switch (sqlite3_column_type(handle, i)) {
                case SQLITE_INTEGER:
                    object[name] = sqlite3_column_int64(handle, i);
                    break;
                case SQLITE_FLOAT:
                    object[name] = sqlite3_column_double(handle, i);
                    break;
                case SQLITE_NULL:
                    object[name] = nullptr;
                    break;
                default: {
                    // Text from a device may not be UTF-8: kept byte for byte
                    // until the JSON is written, which replaces what is not.
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, i));
                    object[name] = std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(handle, i)));
                }
            }
        }
        return object;
    }

private:
    sqlite3_stmt* handle = nullptr;
    bool prepared = false;
};

// Every query runs on the one connection, and one_at_a_time lets only one caller use it at a time.
class sqlite_store final : public line_store {
public:
    explicit sqlite_store(sqlite3* opened) : connection(opened) {}
    ~sqlite_store() override { sqlite3_close(connection); }
    sqlite_store(const sqlite_store&) = delete;
    sqlite_store& operator=(const sqlite_store&) = delete;

    bool updates(const update_filter& filter, json& rows, std::string& error) override {
        std::string columns;
        for (const std::string& column : filter.columns) {
            // Column names are pasted into the SQL rather than bound, so only lowercase letters,
            // digits and underscores pass. For example, "started_at" passes, while "Result" or an
            // empty name fails with "no such column".
            const bool plain = !column.empty() && std::all_of(column.begin(), column.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            });
            if (!plain) {
                error = "no such column " + column;
                return false;
            }
            columns += (columns.empty() ? "" : ", ") + column;
        }
        // The constant true condition lets each filter below append " AND ..." without checking
        // whether it is the first.
        std::string sql = "SELECT " + (columns.empty() ? "*" : columns) + " FROM updates WHERE 1";
        std::vector<std::string> values;
        const auto where = [&](const char* column, const char* op, const std::string& value) {
            // An empty filter value means no condition on that column.
            if (value.empty()) return;
            sql += std::string(" AND ") + column + op + "?";
            values.push_back(value);
        };
        where("unit", " = ", filter.unit);
        where("station", " = ", filter.station);
        where("result", " = ", filter.result);
        where("started_at", " >= ", filter.since);
        where("port", " = ", filter.port);
        // Newest first. rowid orders updates that share a started_at.
        sql += " ORDER BY started_at DESC, rowid DESC";
        // A limit of zero or less means every matching row.
        if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
        // The lock is taken only after the SQL text is built, so string work does not hold up
        // other callers.
        const std::lock_guard<std::mutex> hold(one_at_a_time);
        statement query(connection, sql);
        if (!query.ok()) return failed(error);
        // Placeholders are numbered from 1, in the order the conditions were appended.
        for (std::size_t i = 0; i < values.size(); ++i) query.bind(static_cast<int>(i + 1), values[i]);
        return collect(query, rows, error);
    }

    bool slots(json& rows, std::string& error) override {
        const std::lock_guard<std::mutex> hold(one_at_a_time);
        statement query(connection,
                        "SELECT station, slot, port, state, update_id, changed_at FROM slots ORDER BY station, slot");
        if (!query.ok()) return failed(error);
        if (!collect(query, rows, error)) return false;
        statement update(connection, "SELECT * FROM updates WHERE id = ?");
        if (!update.ok()) return failed(error);
        // Each slot gets an "update" that stays null unless update_id is text and a matching
        // updates row exists. In that case it holds the whole row.
        for (json& slot : rows) {
            slot["update"] = nullptr;
            if (!slot["update_id"].is_string()) continue;
            // A reset is needed before the statement is rebound and stepped for the next slot.
            update.reset();
            update.bind(1, slot["update_id"].get<std::string>());
            const int status = update.step();
            if (status == SQLITE_ROW) slot["update"] = update.row();
            if (status != SQLITE_ROW && status != SQLITE_DONE) return failed(error);
        }
        return true;
    }

    std::optional<record_file> record_of(const std::string& id, std::string& error) override {
        const std::lock_guard<std::mutex> hold(one_at_a_time);
        statement query(connection, "SELECT record, record_sha256 FROM updates WHERE id = ?");
        if (!query.ok()) {
            failed(error);
            return std::nullopt;
        }
        query.bind(1, id);
        // No row, or a step error, returns nullopt with error left empty. The records route in
        // web_server answers that case with 404, not 503.
        if (query.step() != SQLITE_ROW) return std::nullopt;
        const json row = query.row();
        if (!row["record"].is_string() || row["record"].get<std::string>().empty()) return std::nullopt;
        record_file file{row["record"].get<std::string>(), ""};
        // With no stored hash, sha256 stays empty and the records route skips its SHA-256 check.
        if (row["record_sha256"].is_string()) file.sha256 = row["record_sha256"].get<std::string>();
        return file;
    }

private:
    bool failed(std::string& error) const {
        error = sqlite3_errmsg(connection);
        return false;
    }
    bool collect(statement& query, json& rows, std::string& error) const {
        rows = json::array();
        for (int status = query.step();; status = query.step()) {
            if (status == SQLITE_DONE) return true;
            // Any status but ROW or DONE stops the loop. rows then holds the rows read so far, and
            // error holds SQLite's message.
            if (status != SQLITE_ROW) return failed(error);
            rows.push_back(query.row());
        }
    }
    sqlite3* connection;
    std::mutex one_at_a_time;
};

}  // namespace

std::unique_ptr<line_store> open_store(const std::string& url, std::string& error) {
    std::string path = url;
    if (path.rfind("sqlite:", 0) == 0) path = path.substr(7);
    if (path.rfind("//", 0) == 0) path = path.substr(2);
    if (path.empty()) {
        error = "no store named";
        return nullptr;
    }
    sqlite3* db = nullptr;
    // FULLMUTEX opens the connection in serialized mode. Even if open fails, db may hold a handle
    // carrying the message, and it is closed either way.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busy_wait_ms);
    // A file that is not a store (or not SQLite at all) is told now, not at
    // the first page.
    sqlite3_stmt* probe = nullptr;
    // Preparing a statement that names updates and its columns fails when the file is not SQLite
    // or lacks that table.
    if (sqlite3_prepare_v2(db, "SELECT id, started_at FROM updates LIMIT 1", -1, &probe, nullptr) != SQLITE_OK) {
        error = path + ": not a history store (" + sqlite3_errmsg(db) + ")";
        sqlite3_finalize(probe);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_finalize(probe);
    return std::make_unique<sqlite_store>(db);
}

}  // namespace serve
