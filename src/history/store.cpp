// The store: what a station writes, what history reads, and the outbox that
// carries a station's rows to the line's PostgreSQL store.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "database.h"
#include "history.h"
#include "history_system.h"
#include "record_format.h"
#include "schema.h"

namespace history {

namespace {

// The columns of updates in the order the statements below bind and read them.
constexpr std::array<const char*, 31> columns = {
    "id",         "station",       "operator",        "slot",      "unit",         "port",         "adapter",
    "speed",      "file1",         "file2",           "file3",     "file1_sha256", "file2_sha256", "file3_sha256",
    "started_at", "ended_at",      "result",          "exit_code", "message",      "lines",        "retries",
    "record",     "record_sha256", "brontal_version", "phase",     "current_file", "lines_total",  "progress_at",
    "revision",   "run_host",      "run_pid"};
// The position of "revision" in columns, counting id as 0. send_pending reads row[28] and
// write_whole skips it, so it must follow any reordering of columns.
constexpr std::size_t column_revision = 28;

// The time columns: timestamptz on PostgreSQL, so they need converting when selected. changed_at
// belongs to slots.
bool is_time_column(const std::string& name) {
    return name == "started_at" || name == "ended_at" || name == "progress_at" || name == "changed_at";
}

// All 31 names in the order of columns, such as "id, station, operator, ...", for the statements
// that write and pick rows.
std::string column_list() {
    std::string list;
    for (const char* name : columns) list += std::string(list.empty() ? "" : ", ") + name;
    return list;
}

// placeholders(1, 3) gives "$1, $2, $3"; first is the number of the first placeholder.
std::string placeholders(std::size_t first, std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += (i == 0 ? "$" : ", $") + std::to_string(first + i);
    return list;
}

// Times come back from PostgreSQL in the form SQLite keeps them.
std::string selected(const char* name, dialect kind) {
    // A time column is selected as to_char text in UTC with milliseconds and a trailing Z, and
    // every other column stays as it is. The converted column loses its name, which does not
    // matter because rows are read by position.
    if (kind == dialect::postgres && is_time_column(name)) {
        return std::string("to_char(") + name + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    }
    return name;
}

// Like column_list but with the time columns converted, for the reader's SELECT.
std::string select_list(dialect kind) {
    std::string list;
    for (const char* name : columns) list += (list.empty() ? "" : ", ") + selected(name, kind);
    return list;
}

// Maps empty text to NULL, for the nullable columns ended_at, progress_at and update_id.
value text_or_null(const std::string& text) { return text.empty() ? value{} : value{text}; }

// Exactly 31 values in the order of columns. Revision, host and pid come from the arguments, not
// from the row. A missing exit_code becomes NULL, and numbers go as decimal text.
row_values values_of(const update& row, std::int64_t revision, const std::string& host, std::int64_t pid) {
    return {row.id,
            row.station,
            row.operator_name,
            row.slot,
            row.unit,
            row.port,
            row.adapter,
            row.speed,
            row.files[0],
            row.files[1],
            row.files[2],
            row.file_sha256[0],
            row.file_sha256[1],
            row.file_sha256[2],
            row.started_at,
            text_or_null(row.ended_at),
            row.result,
            row.exit_code ? value{std::to_string(*row.exit_code)} : value{},
            row.message,
            std::to_string(row.lines),
            std::to_string(row.retries),
            row.record,
            row.record_sha256,
            row.brontal_version,
            row.phase,
            std::to_string(row.current_file),
            std::to_string(row.lines_total),
            text_or_null(row.progress_at),
            std::to_string(revision),
            host,
            std::to_string(pid)};
}

// A NULL reads as 0, and so does text that strtoll cannot read.
std::int64_t number(const value& text) { return text ? std::strtoll(text->c_str(), nullptr, 10) : 0; }

// The reverse of values_of by position, reading only the first 28 values. Revision, run_host and
// run_pid are not carried into the update.
update update_of(const row_values& values) {
    const auto text = [&](std::size_t i) { return values[i] ? *values[i] : std::string(); };
    update row;
    row.id = text(0);
    row.station = text(1);
    row.operator_name = text(2);
    row.slot = text(3);
    row.unit = text(4);
    row.port = text(5);
    row.adapter = text(6);
    row.speed = text(7);
    row.files = {text(8), text(9), text(10)};
    row.file_sha256 = {text(11), text(12), text(13)};
    row.started_at = text(14);
    row.ended_at = text(15);
    row.result = text(16);
    if (values[17]) row.exit_code = static_cast<int>(number(values[17]));
    row.message = text(18);
    row.lines = number(values[19]);
    row.retries = number(values[20]);
    row.record = text(21);
    row.record_sha256 = text(22);
    row.brontal_version = text(23);
    row.phase = text(24);
    row.current_file = static_cast<int>(number(values[25]));
    row.lines_total = number(values[26]);
    row.progress_at = text(27);
    return row;
}

// Every column but the key taken from the row offered; the revision as given.
std::string upsert_sql(bool keep_newer) {
    // An INSERT of all 31 columns that, on a clash of id, overwrites every column but id,
    // including revision, so the line's copy matches the station's.
    std::string sql = "INSERT INTO updates (" + column_list() + ") VALUES (" + placeholders(1, columns.size()) +
                      ") ON CONFLICT (id) DO UPDATE SET ";
    for (std::size_t i = 1; i < columns.size(); ++i) {
        sql += std::string(i == 1 ? "" : ", ") + columns[i] + " = excluded." + columns[i];
    }
    // The line's store keeps the newest of a row however often it is sent.
    if (keep_newer) sql += " WHERE updates.revision < excluded.revision";
    return sql;
}

// How a run ended, as its record tells: the exit or signal line, the lines
// the device accepted, and the wall-clock start to time the end by.
struct record_end {
    // found is set by an exit or signal event; code is that event's number; text is its text
    // without surrounding quotes. ended_ms is the header's start seconds times 1000 plus the
    // event's ms, or 0 without a start header. lines counts line events.
    bool found = false;
    bool signalled = false;
    int code = 0;
    std::string text;
    long long ended_ms = 0;
    std::int64_t lines = 0;
};

record_end end_in_record(const std::string& path) {
    record_end end;
    if (path.empty()) return end;
    std::ifstream in(path, std::ios::binary);
    if (!in) return end;
    std::string line;
    long long started_seconds = -1;
    const std::string started = std::string(record_format::header_started) + " ";
    while (std::getline(in, line)) {
        // The start header is the header_started text and a space, followed by seconds; it may
        // appear anywhere, and the last one read counts.
        if (line.rfind(started, 0) == 0) started_seconds = std::strtoll(line.c_str() + started.size(), nullptr, 10);
        record_format::event_line event;
        if (record_format::parse_event(line, event) != record_format::parsed::event) continue;
        if (event.what == record_format::event::line) ++end.lines;
        if (event.what != record_format::event::exit && event.what != record_format::event::signal) continue;
        end.found = true;
        end.signalled = event.what == record_format::event::signal;
        end.code = static_cast<int>(event.number);
        end.text = std::string(event.text);
        // The text "\"ok\"" with its quotes becomes ok, while a lone quote character stays as it
        // is.
        if (end.text.size() >= 2 && end.text.front() == '"' && end.text.back() == '"') {
            end.text = end.text.substr(1, end.text.size() - 2);
        }
        // For example, a start of 100 seconds and an event at 2500 ms give 102500 ms. An event
        // read before any start header gets 0.
        end.ended_ms = started_seconds < 0 ? 0 : started_seconds * 1000 + event.ms;
    }
    return end;
}

// The rows of updates that wait for the line's store, sent in batches; each
// batch one transaction there, then marked sent here unless it changed meanwhile.
bool send_pending(database& local, database& line, std::size_t& sent, std::string& error) {
    // At most 200 updates per batch, oldest start first; all the pending slots go with every
    // batch.
    const std::string pick =
        "SELECT " + column_list() + " FROM updates WHERE pending <> 0 ORDER BY started_at LIMIT 200";
    const std::string upsert = upsert_sql(true);
    for (;;) {
        std::vector<row_values> rows;
        if (!local.query(pick, {}, rows, error)) return false;
        std::vector<row_values> slots;
        if (!local.query("SELECT station, slot, port, state, update_id, changed_at FROM slots WHERE pending <> 0", {},
                         slots, error)) {
            return false;
        }
        // The loop ends only when neither updates nor slots wait, so a large outbox is sent batch
        // after batch within one call.
        if (rows.empty() && slots.empty()) return true;
        // Each batch is one transaction on the line. On any failure it is rolled back, and the
        // local rows stay pending to be sent again. The revision guard in the upsert makes a
        // resend harmless.
        if (!line.run("BEGIN;", error)) return false;
        for (const row_values& row : rows) {
            if (!line.run(upsert, row, error)) {
                std::string ignored;
                (void)line.run("ROLLBACK;", ignored);
                return false;
            }
        }
        for (const row_values& slot : slots) {
            // A slot replaces the line's copy only when its changed_at is no older, so a late
            // resend cannot step a slot back.
            if (!line.run("INSERT INTO slots (station, slot, port, state, update_id, changed_at) VALUES "
                          "($1, $2, $3, $4, $5, $6) ON CONFLICT (station, slot) DO UPDATE SET port = excluded.port, "
                          "state = excluded.state, update_id = excluded.update_id, changed_at = excluded.changed_at "
                          "WHERE slots.changed_at <= excluded.changed_at",
                          slot, error)) {
                std::string ignored;
                (void)line.run("ROLLBACK;", ignored);
                return false;
            }
        }
        // Before this COMMIT nothing is marked sent, so a failed commit leaves every row of the
        // batch pending.
        if (!line.run("COMMIT;", error)) return false;
        // A row is marked sent only when its revision is unchanged. Picked at revision 3 and then
        // bumped to 4 by progress, it matches nothing here, stays pending and goes in a later
        // batch.
        for (const row_values& row : rows) {
            if (!local.run("UPDATE updates SET pending = 0 WHERE id = $1 AND revision = $2",
                           {row[0], row[column_revision]}, error)) {
                return false;
            }
        }
        // Slots are marked sent the same way, by the changed_at they were picked with.
        for (const row_values& slot : slots) {
            if (!local.run("UPDATE slots SET pending = 0 WHERE station = $1 AND slot = $2 AND changed_at = $3",
                           {slot[0], slot[1], slot[5]}, error)) {
                return false;
            }
        }
        // sent counts updates only; slots are not included.
        sent += rows.size();
    }
}

// Any failure reads as 0 waiting.
std::size_t count_pending(database& local) {
    std::vector<row_values> rows;
    std::string ignored;
    if (!local.query("SELECT count(*) FROM updates WHERE pending <> 0", {}, rows, ignored) || rows.empty()) return 0;
    return static_cast<std::size_t>(number(rows[0][0]));
}

// Opens the line's store and makes its tables; refused when it said no.
std::unique_ptr<database> open_line(const std::string& uri, bool& refused, std::string& error) {
    // A 3 second connect timeout. A schema failure, such as a newer store, is also counted as a
    // refusal: writer::open then fails, while the sender's loop ignores the flag and keeps
    // retrying.
    auto line = open_postgres(uri, 3, refused, error);
    if (line == nullptr) return nullptr;
    if (!prepare_schema(*line, dialect::postgres, error)) {
        refused = true;
        return nullptr;
    }
    return line;
}

// The thread that carries rows from the outbox to the line's store, so that
// the station never waits on the network.
class outbox_sender {
public:
    // Takes a connection that is already open, or null together with the error it failed with,
    // which is noted at once. The thread starts in the body, after every member is initialised,
    // because loop reads them at once.
    outbox_sender(location store_at, std::unique_ptr<database> connected, const std::string& first_error)
        : where(std::move(store_at)), line(std::move(connected)) {
        if (line == nullptr) note_down(first_error);
        worker = std::thread([this] { loop(); });
    }
    // stopping is set under the lock and the worker is woken and joined. A pass already under way
    // finishes first, so this can block for as long as that pass's network calls take.
    ~outbox_sender() {
        {
            const std::lock_guard<std::mutex> hold(mutex);
            stopping = true;
        }
        wake.notify_all();
        worker.join();
    }
    outbox_sender(const outbox_sender&) = delete;
    outbox_sender& operator=(const outbox_sender&) = delete;

    // The flag is read by the wait's predicate, so a poke that comes during a pass starts another
    // pass right after it instead of being lost.
    void poke() {
        {
            const std::lock_guard<std::mutex> hold(mutex);
            poked = true;
        }
        wake.notify_all();
    }
    std::vector<std::string> take_notices() {
        const std::lock_guard<std::mutex> hold(mutex);
        return std::exchange(notices, {});
    }
    // Returns the waiting count from the last finished pass. If passes was 7 at the call, pass 8
    // may have begun before it; it counts only if it cleared poked, and so began later, and no
    // poke followed and nothing waits. Otherwise pass 9 is needed. On timeout the current count is
    // returned.
    std::size_t flush(double seconds) {
        std::unique_lock<std::mutex> hold(mutex);
        poked = true;
        const std::uint64_t pass = passes;
        wake.notify_all();
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // A pass that began after this call has seen every row written before it.
        while (!(passes >= pass + 2 || (passes > pass && !poked && waiting == 0))) {
            if (pass_done.wait_until(hold, until) == std::cv_status::timeout) break;
        }
        return waiting;
    }

private:
    // Runs with the mutex held, or from the constructor before the thread starts.
    void note_down(const std::string& why) {
        // Said once, until it is back.
        if (down) return;
        down = true;
        notices.push_back("the line's store " + shown_uri(where.uri) + " cannot be reached (" + why +
                          "); rows wait in " + where.path + " and are sent when it is back");
    }

    // The worker opens its own connection to the local file without create. Each pass clears
    // poked, drops the lock during network and disk work, then publishes waiting and passes under
    // the lock and wakes flush.
    void loop() {
        std::string error;
        auto local = open_sqlite(where.path, false, error);
        std::unique_lock<std::mutex> hold(mutex);
        while (!stopping) {
            poked = false;
            hold.unlock();
            std::size_t sent = 0;
            bool ok = local != nullptr;
            // While the line is down it is reopened on every pass. A refusal is not told apart
            // here, so retries go on.
            if (ok && line == nullptr) {
                bool refused = false;
                line = open_line(where.uri, refused, error);
                ok = line != nullptr;
            }
            if (ok) {
                ok = send_pending(*local, *line, sent, error);
                // A failed send drops the connection, and the next pass connects again.
                if (!ok) line.reset();
            }
            const std::size_t still_waiting = local != nullptr ? count_pending(*local) : 0;
            hold.lock();
            // The line being down is said only when rows wait; a failure with nothing waiting
            // stays silent.
            if (!ok && still_waiting > 0) note_down(error);
            // The recovery notice reports the rows sent in this pass only.
            if (ok && down) {
                down = false;
                notices.push_back("the line's store " + shown_uri(where.uri) + " is reached again; " +
                                  std::to_string(sent) + " rows sent");
            }
            waiting = still_waiting;
            ++passes;
            pass_done.notify_all();
            // The stop is checked again after the pass, so the destructor does not wait another
            // full interval.
            if (stopping) break;
            // Down, it is tried again every few seconds; up, rows go within a second.
            wake.wait_for(hold, std::chrono::milliseconds(ok ? 1000 : 3000), [this] { return stopping || poked; });
        }
    }

    // Only the worker uses line once the constructor is done. stopping, poked, down, waiting,
    // passes and notices are read and written under mutex.
    location where;
    std::unique_ptr<database> line;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable pass_done;
    bool stopping = false;
    bool poked = false;
    bool down = false;
    std::size_t waiting = 0;
    std::uint64_t passes = 0;
    std::vector<std::string> notices;
};

// Formats 16 bytes as a version 4 UUID text of 36 characters, such as 8 hex digits, a hyphen and
// so on in 8-4-4-4-12 groups.
std::string new_id() {
    std::array<unsigned char, 16> bytes{};
    if (!random_bytes(bytes.data(), bytes.size())) {
        // No random source: time and process still tell rows apart on this machine.
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        // The clock's tick count fills bytes 0 to 7, lowest byte first, and the process id fills
        // bytes 8 to 15; the version and variant bits then overwrite parts of bytes 6 and 8.
        for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
        const std::int64_t pid = process_id();
        for (std::size_t i = 0; i < 8; ++i) bytes[8 + i] = static_cast<unsigned char>(pid >> (8 * i));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // the RFC's variant
    std::string id;
    constexpr const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += digits[bytes[i] >> 4];
        id += digits[bytes[i] & 15];
    }
    return id;
}

// Writes rows to the local SQLite file in the caller's thread. When the location is PostgreSQL,
// rows are marked pending and the sender is poked to carry them. writer::open builds it, settles
// old rows, then connects the line.
class store_writer final : public writer {
public:
    // host and pid go into every row as run_host and run_pid, which is how settle tells a live
    // run's rows apart.
    store_writer(location where, std::unique_ptr<database> local)
        : where(std::move(where)), local(std::move(local)), host(host_name()), pid(process_id()) {}

    // Every row still running is closed from its record unless the same host's process is alive.
    // Exit 0 becomes done with code "0", another exit becomes failed, a signal becomes interrupted
    // with a NULL code, and no end in the record becomes abandoned.
    bool settle(std::string& error) {
        std::vector<row_values> rows;
        if (!local->query("SELECT id, record, run_host, run_pid FROM updates WHERE result = 'running'", {}, rows,
                          error)) {
            return false;
        }
        for (const row_values& row : rows) {
            // Another station on this machine that still runs keeps its rows.
            if (row[2].value_or("") == host && process_alive(number(row[3]))) continue;
            // The record path stored in the row is read. A missing or unreadable file counts as
            // showing no end, while the message still says it has one.
            const record_end end = end_in_record(row[1].value_or(""));
            std::string result = "abandoned";
            value code;
            std::string message = "the station ended before this update did; ";
            // Without a usable end time from the record, the settling time stands as the end. In
            // the UPDATE below, $6 is pending and $7 the record's line count.
            std::string ended = now_text();
            if (end.found) {
                result = end.signalled ? "interrupted" : end.code == 0 ? "done" : "failed";
                if (!end.signalled) code = std::to_string(end.code);
                message += "its record shows " + std::string(end.signalled ? "signal " : "exit ") +
                           std::to_string(end.code) + (end.text.empty() ? "" : " (" + end.text + ")");
                if (end.ended_ms > 0) ended = time_text(end.ended_ms);
            } else {
                message += row[1].value_or("").empty() ? "it has no record" : "its record shows no end";
            }
            // The record's count of accepted lines where it has one, else what progress last said.
            if (!local->run("UPDATE updates SET result = $2, exit_code = $3, message = $4, ended_at = $5, "
                            "lines = max(lines, $7), revision = revision + 1, pending = $6 "
                            "WHERE id = $1 AND result = 'running'",
                            {row[0], result, code, message, ended, pending(), std::to_string(end.lines)}, error) ||
                !local->run("UPDATE slots SET state = 'idle', changed_at = $2, pending = $3 "
                            "WHERE update_id = $1 AND state = 'running'",
                            {row[0], now_text(), pending()}, error)) {
                return false;
            }
            // Counts only rows that both UPDATEs went through for; open reports the total.
            ++settled;
        }
        return true;
    }

    // Called once, by writer::open. A null line together with its error starts the sender already
    // noting the line as down.
    void connect_line(std::unique_ptr<database> line, const std::string& error) {
        sender = std::make_unique<outbox_sender>(where, std::move(line), error);
    }

    // A fresh id is made only when the row has none. Because the write is an upsert, beginning
    // again with the same id overwrites that row as running.
    bool begin(update& row, std::string& error) override {
        if (row.id.empty()) row.id = new_id();
        if (row.started_at.empty()) row.started_at = now_text();
        row.result = "running";
        row.exit_code.reset();
        row.ended_at.clear();
        return write_whole(row, error);
    }

    // Throttled per row id: a progress with the last written phase and file, less than a second
    // after it, is skipped and returns true. Written at 0.0 s, one at 0.4 s in the same phase is
    // skipped, and one at 0.7 s with a new file is written. Skipped values are never written
    // later.
    bool progress(const update& row, std::string& error) override {
        const auto now = std::chrono::steady_clock::now();
        auto& last = last_progress[row.id];
        if (last.written != std::chrono::steady_clock::time_point{} && last.phase == row.phase &&
            last.file == row.current_file && now - last.written < std::chrono::seconds(1)) {
            return true;
        }
        // The mark is set before the write, so a failed write is not tried again within that
        // second either.
        last = {now, row.phase, row.current_file};
        // Progress may be lost with the power; the next start or end commits it to the disk.
        if (!durable(false, error)) return false;
        // Only a running row is changed, so progress arriving after the end does not reopen it.
        if (!local->run("UPDATE updates SET phase = $2, current_file = $3, lines = $4, lines_total = $5, "
                        "retries = $6, progress_at = $7, revision = revision + 1, pending = $8 "
                        "WHERE id = $1 AND result = 'running'",
                        {row.id, row.phase, std::to_string(row.current_file), std::to_string(row.lines),
                         std::to_string(row.lines_total), std::to_string(row.retries), now_text(), pending()},
                        error)) {
            return false;
        }
        poke();
        return true;
    }

    // The throttle mark is dropped, so the map stays small. The end time is stamped only when the
    // caller gave none.
    bool finish(const update& row, std::string& error) override {
        last_progress.erase(row.id);
        update ended = row;
        if (ended.ended_at.empty()) ended.ended_at = now_text();
        return write_whole(ended, error);
    }

    // Upserted by station and slot: every column is replaced, and the slot is marked pending
    // afresh.
    bool set_slot(const slot_state& slot, std::string& error) override {
        if (!local->run("INSERT INTO slots (station, slot, port, state, update_id, changed_at, pending) VALUES "
                        "($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (station, slot) DO UPDATE SET port = excluded.port, "
                        "state = excluded.state, update_id = excluded.update_id, changed_at = excluded.changed_at, "
                        "pending = excluded.pending",
                        {slot.station, slot.slot, slot.port, slot.state, text_or_null(slot.update_id),
                         slot.changed_at.empty() ? now_text() : slot.changed_at, pending()},
                        error)) {
            return false;
        }
        poke();
        return true;
    }

    std::size_t settled_at_open() const override { return settled; }
    std::vector<std::string> take_notices() override {
        return sender != nullptr ? sender->take_notices() : std::vector<std::string>{};
    }
    std::size_t flush(double seconds) override { return sender != nullptr ? sender->flush(seconds) : 0; }

private:
    struct progress_mark {
        std::chrono::steady_clock::time_point written;
        std::string phase;
        int file = 0;
    };

    // A start and an end wait for the disk (FULL syncs the log at each commit,
    // and with it every commit before); progress does not (NORMAL).
    bool durable(bool full, std::string& error) {
        if (full == full_sync) return true;
        if (!local->run(full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;", error)) return false;
        full_sync = full;
        return true;
    }

    // Rows are marked pending only when a line's store exists to take them, so a store that is
    // only SQLite never has rows waiting.
    std::string pending() const { return where.type == location::kind::postgresql ? "1" : "0"; }
    void poke() {
        if (sender != nullptr) sender->poke();
    }

    // Built once per process. $1 to $31 are the columns and $32 is pending. A new row gets
    // revision 1 from values_of, and an existing one gets its old revision plus 1, so the outbox
    // sees the change.
    bool write_whole(const update& row, std::string& error) {
        static const std::string sql = [] {
            std::string text = "INSERT INTO updates (" + column_list() + ", pending) VALUES (" +
                               placeholders(1, columns.size() + 1) + ") ON CONFLICT (id) DO UPDATE SET ";
            for (std::size_t i = 1; i < columns.size(); ++i) {
                if (i == column_revision) continue;
                // The end keeps when progress was last written.
                const std::string taken = std::string(columns[i]) == "progress_at"
                                              ? "coalesce(excluded.progress_at, updates.progress_at)"
                                              : std::string("excluded.") + columns[i];
                text += std::string(i == 1 ? "" : ", ") + columns[i] + " = " + taken;
            }
            return text + ", revision = updates.revision + 1, pending = excluded.pending";
        }();
        row_values values = values_of(row, 1, host, pid);
        values.push_back(pending());
        // Switching to FULL first makes this commit wait for the disk, and with it the commits
        // that progress made before.
        if (!durable(true, error) || !local->run(sql, values, error)) return false;
        poke();
        return true;
    }

    location where;
    std::unique_ptr<database> local;
    std::string host;
    std::int64_t pid;
    std::size_t settled = 0;
    // Starts true because open_sqlite sets synchronous to FULL.
    bool full_sync = true;
    // Holds one entry per row that has been started and not yet finished.
    std::map<std::string, progress_mark> last_progress;
    // Last, so that it stops before what it reads goes away.
    std::unique_ptr<outbox_sender> sender;
};

class store_reader final : public reader {
public:
    store_reader(std::unique_ptr<database> db, dialect kind) : db(std::move(db)), kind(kind) {}

    // Filters are added in a fixed order, each non-empty one as a parameter. A unit of "U7" and a
    // result of "failed" give "WHERE unit = $1 AND result = $2". A limit of 0 or less means no
    // limit. Rows come newest first, with id breaking ties.
    bool updates(const filter& which, std::vector<update>& rows, std::string& error) override {
        const std::lock_guard<std::mutex> hold(mutex);
        std::string sql = "SELECT " + select_list(kind) + " FROM updates";
        row_values params;
        const auto where = [&](const char* condition, const std::string& wanted) {
            if (wanted.empty()) return;
            params.push_back(wanted);
            sql += std::string(params.size() == 1 ? " WHERE " : " AND ") + condition + " $" +
                   std::to_string(params.size());
        };
        where("id =", which.id);
        where("unit =", which.unit);
        where("station =", which.station);
        where("result =", which.result);
        where("started_at >=", which.since);
        sql += " ORDER BY started_at DESC, id DESC";
        // The limit is a number written into the text, so each limit makes a distinct statement in
        // SQLite's cache.
        if (which.limit > 0) sql += " LIMIT " + std::to_string(which.limit);
        std::vector<row_values> found;
        if (!db->query(sql, params, found, error)) return false;
        rows.clear();
        rows.reserve(found.size());
        std::transform(found.begin(), found.end(), std::back_inserter(rows), update_of);
        return true;
    }

    bool slots(std::vector<slot_state>& rows, std::string& error) override {
        const std::lock_guard<std::mutex> hold(mutex);
        std::vector<row_values> found;
        // changed_at is converted like the update times. A NULL becomes an empty string, so a slot
        // without an update has an empty update_id.
        if (!db->query("SELECT station, slot, port, state, update_id, " + selected("changed_at", kind) +
                           " FROM slots ORDER BY station, slot",
                       {}, found, error)) {
            return false;
        }
        rows.clear();
        std::transform(found.begin(), found.end(), std::back_inserter(rows), [](const row_values& values) {
            return slot_state{values[0].value_or(""), values[1].value_or(""), values[2].value_or(""),
                              values[3].value_or(""), values[4].value_or(""), values[5].value_or("")};
        });
        return true;
    }

private:
    // One connection, read from the web page's threads too.
    std::mutex mutex;
    std::unique_ptr<database> db;
    dialect kind;
};

// A store with tables; an older one is migrated to be read.
bool readable(database& db, dialect kind, std::string& error) {
    // Version 0 is an error rather than a reason to make tables. A current store is read as it is,
    // and an older one is migrated, which needs write access; a newer one fails inside
    // prepare_schema.
    int version = 0;
    if (!stored_version(db, kind, version, error)) return false;
    if (version == 0) {
        error = "no history tables there yet";
        return false;
    }
    return version == schema_version || prepare_schema(db, kind, error);
}

// Opening for reading is the test, so an unreadable file counts as absent.
bool file_exists(const std::string& path) { return std::ifstream(path, std::ios::binary).good(); }

}  // namespace

// The local file comes first, created with its folders; then its tables, a write that proves it
// can be written, and the settling of old rows. Then the line: a refusal fails open, while an
// unreachable line starts the sender already down, so the batch runs and rows wait.
std::unique_ptr<writer> writer::open(const location& where, std::string& error) {
    auto local = open_sqlite(where.path, true, error);
    // A write that changes nothing: a store that cannot take the rows is said
    // before any update starts.
    if (local == nullptr || !prepare_schema(*local, dialect::sqlite, error) ||
        !local->run("UPDATE schema_version SET version = version", {}, error)) {
        // Every local failure is prefixed with the file's path.
        error = where.path + ": " + error;
        return nullptr;
    }
    auto opened = std::make_unique<store_writer>(where, std::move(local));
    if (!opened->settle(error)) {
        error = where.path + ": " + error;
        return nullptr;
    }
    if (where.type == location::kind::postgresql) {
        bool refused = false;
        std::string why;
        auto line = open_line(where.uri, refused, why);
        if (line == nullptr && refused) {
            error = shown_uri(where.uri) + ": " + why;
            return nullptr;
        }
        opened->connect_line(std::move(line), why);
    }
    return opened;
}

// A PostgreSQL location is read straight from the line with a 5 second timeout, without the local
// file. For SQLite, a missing file is an error rather than a new store. A build without SQLite
// skips the check, and open_sqlite reports what the build lacks.
std::unique_ptr<reader> reader::open(const location& where, std::string& error) {
    if (where.type == location::kind::postgresql) {
        bool refused = false;
        auto line = open_postgres(where.uri, 5, refused, error);
        if (line == nullptr || !readable(*line, dialect::postgres, error)) {
            error = shown_uri(where.uri) + ": " + error;
            return nullptr;
        }
        return std::make_unique<store_reader>(std::move(line), dialect::postgres);
    }
    if (has_sqlite() && !file_exists(where.path)) {
        error = where.path + ": no store there yet";
        return nullptr;
    }
    auto local = open_sqlite(where.path, false, error);
    if (local == nullptr || !readable(*local, dialect::sqlite, error)) {
        error = where.path + ": " + error;
        return nullptr;
    }
    return std::make_unique<store_reader>(std::move(local), dialect::sqlite);
}

// Sends once, in the caller's thread: every pending row, batch after batch, and then it counts
// what still waits. waiting is counted even when the send failed.
bool sync(const location& where, std::size_t& sent, std::size_t& waiting, std::string& error) {
    sent = 0;
    waiting = 0;
    if (where.type != location::kind::postgresql) {
        error = "sync sends rows to a line's store: --db takes its PostgreSQL URI";
        return false;
    }
    // sent and waiting both stay 0.
    if (!file_exists(where.path)) return true;  // nothing was ever written for it here
    auto local = open_sqlite(where.path, false, error);
    // prepare_schema may migrate an older local file before it is read.
    if (local == nullptr || !prepare_schema(*local, dialect::sqlite, error)) {
        error = where.path + ": " + error;
        return false;
    }
    bool refused = false;
    auto line = open_line(where.uri, refused, error);
    bool ok = line != nullptr && send_pending(*local, *line, sent, error);
    // The line's address goes first in the message, without its password.
    if (!ok) error = shown_uri(where.uri) + ": " + error;
    waiting = count_pending(*local);
    return ok;
}

}  // namespace history
