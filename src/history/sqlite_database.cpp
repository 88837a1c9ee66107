// The SQLite side of the store: a file in WAL mode, each statement prepared
// once and kept, since a station writes the same few over and over.

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "database.h"

namespace history {

namespace {

// Owns the SQLite handle and every statement it has prepared, keyed by SQL text. The destructor
// finalizes the statements before closing, because sqlite3_close refuses to close a connection
// that still has unfinalized statements.
class sqlite_database final : public database {
public:
    explicit sqlite_database(sqlite3* db) : db(db) {}
    ~sqlite_database() override {
        for (auto& [sql, statement] : statements) sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    sqlite_database(const sqlite_database&) = delete;
    sqlite_database& operator=(const sqlite_database&) = delete;

    using database::run;
    // run and query share step_all; the keep flag says whether result rows are collected or only
    // stepped through.
    bool run(const std::string& sql, const row_values& params, std::string& error) override {
        std::vector<row_values> ignored;
        return step_all(sql, params, ignored, false, error);
    }
    bool query(const std::string& sql, const row_values& params, std::vector<row_values>& rows,
               std::string& error) override {
        rows.clear();
        return step_all(sql, params, rows, true, error);
    }
    // sqlite3_changes reports the rows changed by the connection's most recent INSERT, UPDATE or
    // DELETE.
    long long changed() const override { return sqlite3_changes(db); }

private:
    // Statements of several parts (the tables' definitions) run whole, unprepared.
    bool step_all(const std::string& sql, const row_values& params, std::vector<row_values>& rows, bool keep,
                  std::string& error) {
        // Only a run with no parameters whose text holds a semicolon goes to sqlite3_exec, which
        // runs each statement in turn. Everything else is prepared and cached. A query is always
        // prepared, so only its first statement runs; "UPDATE schema_version SET version =
        // version" has no semicolon and is prepared too.
        if (params.empty() && !keep && sql.find(';') != std::string::npos) {
            char* message = nullptr;
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
            // sqlite3_exec allocates the message and it must be released with sqlite3_free, which
            // accepts null.
            error = message != nullptr ? message : sqlite3_errmsg(db);
            sqlite3_free(message);
            return false;
        }
        // A statement from the cache may have been used before; every path out of step_all resets
        // it, so it starts from its first row.
        sqlite3_stmt* statement = prepared(sql, error);
        if (statement == nullptr) return false;
        // Parameters are bound by name: params[i] goes to $(i+1), and a $N that the statement does
        // not use is skipped. For example, three values against a statement using $1 and $3 bind
        // only those two. SQLITE_TRANSIENT makes SQLite copy the text, and a null value binds
        // NULL.
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Appended: gcc 12 takes "$" + std::string for an overlapping
            // copy (-Wrestrict) in Release builds.
            std::string name = "$";
            name += std::to_string(i + 1);
            const int index = sqlite3_bind_parameter_index(statement, name.c_str());
            if (index == 0) continue;
            const int status = params[i] ? sqlite3_bind_text(statement, index, params[i]->data(),
                                                             static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                                         : sqlite3_bind_null(statement, index);
            if (status != SQLITE_OK) return fail(statement, error);
        }
        // Stepping ends at SQLITE_DONE. Any other status but SQLITE_ROW fails, including
        // SQLITE_BUSY once the busy timeout has run out. For run, the rows are stepped through and
        // dropped.
        for (;;) {
            const int status = sqlite3_step(statement);
            if (status == SQLITE_DONE) break;
            if (status != SQLITE_ROW) return fail(statement, error);
            if (!keep) continue;
            row_values row;
            const int columns = sqlite3_column_count(statement);
            for (int c = 0; c < columns; ++c) {
                // sqlite3_column_text turns numbers into text, so rows come out as strings as they
                // do from PostgreSQL. A NULL gives a null pointer and an empty optional. The byte
                // count is read after the text call, which fixes the value's form.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                if (text == nullptr) {
                    row.emplace_back();
                } else {
                    row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
                }
            }
            rows.push_back(std::move(row));
        }
        // The reset and the cleared bindings leave the cached statement holding no row and no
        // values from this call.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return true;
    }

    // The cache is keyed by the exact SQL text. A new text is prepared once with
    // SQLITE_PREPARE_PERSISTENT, a hint that it will be reused, and stays until the database is
    // closed. A failed prepare is not cached, so it is tried again on the next call.
    sqlite3_stmt* prepared(const std::string& sql, std::string& error) {
        const auto found = statements.find(sql);
        if (found != statements.end()) return found->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return nullptr;
        }
        statements.emplace(sql, statement);
        return statement;
    }

    // The message is read before the reset, so it describes the failed step or bind.
    bool fail(sqlite3_stmt* statement, std::string& error) {
        error = sqlite3_errmsg(db);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return false;
    }

    sqlite3* db;
    std::map<std::string, sqlite3_stmt*> statements;
};

}  // namespace

// With create set, the missing parent folders are made and their errors are ignored; the open that
// follows reports any real failure. Without create, a missing file fails to open instead of being
// made.
std::unique_ptr<database> open_sqlite(const std::string& path, bool create, std::string& error) {
    if (create) {
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        std::error_code failed;
        if (!folder.empty()) std::filesystem::create_directories(folder, failed);
    }
    sqlite3* db = nullptr;
    // SQLITE_OPEN_FULLMUTEX opens the connection in serialized mode, so several threads may use
    // it.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // On failure sqlite3_open_v2 usually still returns a handle that carries the message and
        // must be closed. It is null only when memory ran out, and sqlite3_close accepts null.
        error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    // Another station or a reader on the same file holds it only for moments.
    sqlite3_busy_timeout(db, 5000);
    auto opened = std::make_unique<sqlite_database>(db);
    // WAL: readers never stop the writer; FULL: a commit survives a power loss.
    if (!opened->run("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", error)) {
        return nullptr;
    }
    return opened;
}

bool has_sqlite() { return true; }

}  // namespace history
