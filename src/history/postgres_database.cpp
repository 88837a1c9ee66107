// The PostgreSQL side: libpq, every statement with its parameters sent as
// text and the server inferring their types from where they go.

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "database.h"

namespace history {

namespace {

// libpq's error messages end with a newline, so trailing newlines and spaces are stripped before
// they go into a one-line notice; a message of only blanks becomes empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Owns one libpq connection and finishes it when destroyed; copying is deleted so that the
// connection is finished exactly once.
class postgres_database final : public database {
public:
    explicit postgres_database(PGconn* connection) : connection(connection) {}
    ~postgres_database() override { PQfinish(connection); }
    postgres_database(const postgres_database&) = delete;
    postgres_database& operator=(const postgres_database&) = delete;

    using database::run;
    // run and query share execute; run passes a vector that collects any rows the statement
    // returns and then drops it.
    bool run(const std::string& sql, const row_values& params, std::string& error) override {
        std::vector<row_values> ignored;
        return execute(sql, params, ignored, error);
    }
    // rows is emptied first, so a failed query leaves it empty rather than holding an earlier
    // result.
    bool query(const std::string& sql, const row_values& params, std::vector<row_values>& rows,
               std::string& error) override {
        rows.clear();
        return execute(sql, params, rows, error);
    }
    long long changed() const override { return rows_changed; }

private:
    // Each parameter goes as a C string and a null value as a null pointer, which libpq sends as
    // SQL NULL. Without parameters PQexec is used, and it accepts several statements separated by
    // semicolons, as the table definitions and "BEGIN; SELECT ..." need. Null type, length and
    // format arrays send every parameter as text.
    bool execute(const std::string& sql, const row_values& params, std::vector<row_values>& rows, std::string& error) {
        std::vector<const char*> texts;
        texts.reserve(params.size());
        std::transform(params.begin(), params.end(), std::back_inserter(texts),
                       [](const value& param) { return param ? param->c_str() : nullptr; });
        PGresult* result = params.empty() ? PQexec(connection, sql.c_str())
                                          : PQexecParams(connection, sql.c_str(), static_cast<int>(params.size()),
                                                         nullptr, texts.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        // The message is read from the connection rather than the result, and the result is
        // cleared on this path too.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            error = trimmed(PQerrorMessage(connection));
            PQclear(result);
            return false;
        }
        // PQcmdTuples gives the affected count as text, such as "3" after an UPDATE of three rows,
        // and an empty string for commands like BEGIN or CREATE; changed() then reports 0.
        const char* tuples = PQcmdTuples(result);
        rows_changed = tuples != nullptr && tuples[0] != '\0' ? std::stoll(tuples) : 0;
        // Every value is copied as text with its length from PQgetlength; a SQL NULL becomes an
        // empty optional, so it stays distinct from an empty string.
        for (int r = 0; r < PQntuples(result); ++r) {
            row_values row;
            for (int c = 0; c < PQnfields(result); ++c) {
                if (PQgetisnull(result, r, c) != 0) {
                    row.emplace_back();
                } else {
                    row.emplace_back(
                        std::string(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c))));
                }
            }
            rows.push_back(std::move(row));
        }
        PQclear(result);
        return true;
    }

    PGconn* connection;
    long long rows_changed = 0;
};

// The server answered and refused: these will not change by trying again.
bool is_refusal(std::string_view message) {
    // Matched as substrings of libpq's message. Any hit marks the failure as a refusal, so the
    // caller gives up instead of retrying; a timeout or an unreachable host matches none and
    // counts as retryable.
    constexpr std::array<const char*, 8> signs = {"authentication failed",
                                                  "password",
                                                  "pg_hba.conf",
                                                  "does not exist",
                                                  "permission denied",
                                                  "invalid URI",
                                                  "invalid connection option",
                                                  "invalid integer value"};
    return std::ranges::any_of(signs, [&](const char* sign) { return message.find(sign) != std::string_view::npos; });
}

}  // namespace

std::unique_ptr<database> open_postgres(const std::string& uri, double timeout_seconds, bool& refused,
                                        std::string& error) {
    refused = false;
    // connect_timeout takes whole seconds, with a floor of 2: 0.5 becomes "2" and 3.7 becomes "3".
    const std::string timeout = std::to_string(timeout_seconds < 2 ? 2 : static_cast<int>(timeout_seconds));
    // The URI's own settings, then the timeout and the zone the store's times are read in.
    const char* keys[] = {"dbname", "connect_timeout", "options", nullptr};
    // The last argument of PQconnectdbParams, 1, makes libpq expand the dbname value as a full
    // connection string or URI. The options value sets the session's TimeZone to UTC and sends the
    // client only notices of warning level or above.
    const char* values[] = {uri.c_str(), timeout.c_str(), "-c TimeZone=UTC -c client_min_messages=warning", nullptr};
    PGconn* connection = PQconnectdbParams(keys, values, 1);
    // libpq returns a null connection only when it cannot allocate one; any other failure still
    // gives an object that has to be inspected and finished.
    if (connection == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    // A failed connection carries the reason, and it must be finished here because no
    // postgres_database takes ownership of it.
    if (PQstatus(connection) != CONNECTION_OK) {
        error = trimmed(PQerrorMessage(connection));
        refused = is_refusal(error);
        PQfinish(connection);
        return nullptr;
    }
    return std::make_unique<postgres_database>(connection);
}

bool has_postgres() { return true; }

}  // namespace history
