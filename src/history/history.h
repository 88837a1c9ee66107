#pragma once
// The history of updates: one row per update that a station runs, kept in an
// SQLite file on the station and, for a line of stations, sent on to one
// PostgreSQL database. The tables are documented in man/brontal-station.1.
// Nothing here throws; a failure is false with the reason in words.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace history {

// The version of the tables this build writes; an older store is migrated
// when opened, a newer one is refused.
inline constexpr int schema_version = 1;

// One row of the table updates. Times are UTC, "2026-12-13T04:35:40.123Z".
struct update {
    std::string id;  // a UUID, given by begin()
    std::string station;
    std::string operator_name;  // column "operator"
    std::string slot;           // label or slot name; empty for none
    std::string unit;           // the unit's serial; empty when none was given
    std::string port;
    std::string adapter;               // stable by-id name or USB serial, when known
    std::string speed;                 // "-f", "-s" or empty
    std::array<std::string, 3> files;  // full paths
    std::array<std::string, 3> file_sha256;
    std::string started_at;
    std::string ended_at;  // empty while running
    // running, done, end_not_seen, failed, interrupted, abandoned
    std::string result = "running";
    std::optional<int> exit_code;  // brontal's; none while running
    std::string message;           // the cause in words
    std::int64_t lines = 0;        // lines accepted, so far while running
    std::int64_t retries = 0;
    std::string record;  // the record file's path
    std::string record_sha256;
    std::string brontal_version;
    // Progress while running, kept as it was at the end.
    std::string phase;
    int current_file = 0;  // 1 to 3, 0 before the first
    std::int64_t lines_total = 0;
    std::string progress_at;  // when the progress was last written
};

// One row of the table slots: what a station's slot does now.
struct slot_state {
    std::string station;
    std::string slot;
    std::string port;
    std::string state;      // idle, running, waiting_removal, ...
    std::string update_id;  // the update running or last run there; empty for none
    std::string changed_at;
};

// What history reads; an empty field does not filter.
struct filter {
    std::string unit;
    std::string station;
    std::string result;
    std::string since;      // UTC, as normalise_since() gives it
    std::string id;         // one row
    std::size_t limit = 0;  // 0: every row
};

// Where a store is: "sqlite:PATH" or a PostgreSQL URI
// ("postgresql://user@host:port/dbname" or "postgres://...").
struct location {
    enum class kind { sqlite, postgresql };
    kind type = kind::sqlite;
    std::string path;  // the SQLite file: the store itself, or the outbox of a PostgreSQL store
    std::string uri;   // PostgreSQL only
};
// An empty url is the default SQLite file (default_path()).
[[nodiscard]] bool parse_location(const std::string& url, location& where, std::string& error);
// The URI as it may be shown: any password replaced by "***".
std::string shown_uri(const std::string& uri);
// $XDG_DATA_HOME/brontal/history.sqlite (else ~/.local/share/...), or
// %LOCALAPPDATA%\brontal\history.sqlite on Windows.
std::string default_path();
// Defaults of --station and --operator.
std::string host_name();
std::string login_name();
// "2026-12-13", "2026-12-13T04:35", "...:40Z", or "7d", "12h", "30m" ago, to
// the form times are stored in; false for anything else.
[[nodiscard]] bool normalise_since(const std::string& text, std::string& since);
// Now, as times are stored.
std::string now_text();
// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, int& year, int& month, int& day);
bool valid_result(const std::string& result);

// What the station writes: a store opened for the run. With a PostgreSQL
// location every row goes to the local SQLite file first (its outbox) and is
// sent on from there by a thread of the store's own, so that the station never
// waits on the network.
class writer {
public:
    virtual ~writer() = default;
    // Opens or creates the store, migrates it and settles the rows a killed
    // station left running (abandoned, or ended as the record tells). False
    // with error when it cannot be opened or written.
    [[nodiscard]] static std::unique_ptr<writer> open(const location& where, std::string& error);

    // The row as started, committed: row.id is given and result is running.
    [[nodiscard]] virtual bool begin(update& row, std::string& error) = 0;
    // Progress of a running row; written at most about once a second a row
    // (a change of phase or file is written at once). False only on a failed write.
    [[nodiscard]] virtual bool progress(const update& row, std::string& error) = 0;
    // The row as ended, committed before the caller shows its result.
    [[nodiscard]] virtual bool finish(const update& row, std::string& error) = 0;
    [[nodiscard]] virtual bool set_slot(const slot_state& slot, std::string& error) = 0;

    // Rows that a killed station had left running, settled by open().
    virtual std::size_t settled_at_open() const = 0;
    // Lines for standard error since the last call (the line's store gone or
    // back, rows waiting); empty when nothing changed.
    virtual std::vector<std::string> take_notices() = 0;
    // Sends what waits for the line's store, waiting at most seconds; the
    // number of rows still waiting (0 for an SQLite store).
    virtual std::size_t flush(double seconds) = 0;
};

// What history and the web page read: the same filters on either kind of store.
class reader {
public:
    virtual ~reader() = default;
    // Opens an existing store to read; a missing one is an error.
    [[nodiscard]] static std::unique_ptr<reader> open(const location& where, std::string& error);
    // Newest first (started_at, then id).
    [[nodiscard]] virtual bool updates(const filter& which, std::vector<update>& rows, std::string& error) = 0;
    // Every station's slots, by station then slot.
    [[nodiscard]] virtual bool slots(std::vector<slot_state>& rows, std::string& error) = 0;
};

// Rows as text for people or programs.
std::string as_json(const std::vector<update>& rows);  // an array of objects, one per row, columns as keys
std::string slots_json(const std::vector<slot_state>& rows);
std::string as_csv(const std::vector<update>& rows);  // a header line, then one line a row
std::string as_table(const std::vector<update>& rows);

// With a PostgreSQL location: sends what waits in the outbox. The rows still
// waiting; false with error when the server cannot be reached or refuses.
[[nodiscard]] bool sync(const location& where, std::size_t& sent, std::size_t& waiting, std::string& error);

}  // namespace history
