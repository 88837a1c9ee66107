/*
 * Builds a throwaway SQLite history store for tests and fills it with chosen rows. The constructor
 * can have the history writer create the schema, then opens a second connection of its own with a
 * busy timeout. insert builds an INSERT from a row's sorted columns and binds each value as text
 * or, with a leading "#", as a 64-bit integer. update and slot are upserts into fixed tables, and
 * exec runs any other SQL.
 */
#pragma once
// A history store of known rows in a SQLite file of the test's own: made by
// the history's writer, filled row by row as the test gives them.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>

#include "history.h"

namespace serve_test {

// mkdtemp fills in the six X's in place in pattern's buffer; the trailing slash lets callers
// append a file name directly.
inline std::string temp_folder() {
    std::string pattern = "/tmp/brontal-serve-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern + "/";
}

// "2026-12-12T20:43:24.123Z", seconds_ago before now.
inline std::string time_ago(std::int64_t seconds_ago) {
    // Seconds are counted back from the wall clock and printed in UTC with a fixed .123 fraction,
    // so two calls in the same second give equal text.
    const std::time_t at = std::time(nullptr) - seconds_ago;
    std::tm parts{};
    gmtime_r(&at, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.123Z", &parts);
    return text;
}

using row = std::map<std::string, std::string>;  // column: value; a value "#n" is the integer n

class store_fixture {
public:
    // create: a new store, with the tables the stations write; otherwise the
    // one at path, as a second writer.
    explicit store_fixture(const std::string& path, bool create = true) : path_(path) {
        // With create false no schema is made, so the file at path must already hold the tables
        // that later inserts name.
        if (create) {
            history::location where;
            where.path = path;
            std::string error;
            if (!history::writer::open(where, error)) throw std::runtime_error(error);
        }
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
        // A 2000 ms busy timeout makes this connection wait for locks held by the other writer
        // instead of failing at once.
        sqlite3_busy_timeout(db_, 2000);
    }
    ~store_fixture() { sqlite3_close(db_); }
    // Copying is deleted because the destructor closes db_, and a copy would close the same handle
    // twice.
    store_fixture(const store_fixture&) = delete;
    store_fixture& operator=(const store_fixture&) = delete;

    const std::string& path() const { return path_; }
    std::string url() const { return "sqlite:" + path_; }

    // Because row is a std::map, both loops below walk the columns in the same sorted order, so
    // the n-th "?" always gets the n-th value; table and column names go into the SQL text
    // unbound.
    void insert(const char* table, const row& values, bool replace = false) {
        std::string columns;
        std::string marks;
        for (const auto& [column, value] : values) {
            columns += (columns.empty() ? "" : ",") + column;
            marks += marks.empty() ? "?" : ",?";
        }
        const std::string sql = std::string(replace ? "INSERT OR REPLACE INTO " : "INSERT INTO ") + table + " (" +
                                columns + ") VALUES (" + marks + ")";
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        int index = 1;
        for (const auto& [column, value] : values) {
            if (value.rfind('#', 0) == 0) {
                // "#42" binds the integer 42; std::stoll throws on a tail that is not a number,
                // such as a bare "#".
                sqlite3_bind_int64(stmt, index++, std::stoll(value.substr(1)));
            } else {
                // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
                sqlite3_bind_text(stmt, index++, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            }
        }
        const int status = sqlite3_step(stmt);
        // The statement is finalized before the status check, so it is released on failure too.
        sqlite3_finalize(stmt);
        if (status != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    void update(const row& values) { insert("updates", values, true); }
    void slot(row values) {
        // try_emplace keeps a changed_at the caller gave and adds the current time only when it is
        // missing.
        values.try_emplace("changed_at", time_ago(0));
        insert("slots", values, true);
    }
    void exec(const std::string& sql) {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

}  // namespace serve_test
