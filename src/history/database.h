#pragma once
// The two kinds of database behind one small interface: statements with
// parameters $1, $2, ... bound as text or null, rows read back as text. The
// SQL of the store is written once for both; only the tables' definitions
// differ.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace history {

using value = std::optional<std::string>;  // nullopt is SQL's null
using row_values = std::vector<value>;

class database {
public:
    virtual ~database() = default;
    [[nodiscard]] virtual bool run(const std::string& sql, const row_values& params, std::string& error) = 0;
    [[nodiscard]] virtual bool query(const std::string& sql, const row_values& params, std::vector<row_values>& rows,
                                     std::string& error) = 0;
    // Rows the last run() changed.
    virtual long long changed() const = 0;
    bool run(const std::string& sql, std::string& error) { return run(sql, {}, error); }
};

// An SQLite file; create makes a missing one (and its folder).
std::unique_ptr<database> open_sqlite(const std::string& path, bool create, std::string& error);
// A PostgreSQL server; refused is true when the server answered and said no
// (a wrong password, a missing database): trying again will not help.
std::unique_ptr<database> open_postgres(const std::string& uri, double timeout_seconds, bool& refused,
                                        std::string& error);
// Milliseconds since 1970 as the store keeps times: "2026-12-13T04:35:40.123Z".
std::string time_text(long long ms);

// Whether this build has them.
bool has_sqlite();
bool has_postgres();

}  // namespace history
