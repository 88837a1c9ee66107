// The tables, for each kind of database, and their migration. A release that
// changes them adds a step from its predecessor's version and raises
// schema_version; a store of a newer version is left alone.

#include "schema.h"

#include "history.h"

#include <cstdlib>

namespace history {

namespace {

// Version 1, as the man page documents it.
const char* const sqlite_tables_1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS updates (
  id TEXT PRIMARY KEY,
  station TEXT NOT NULL DEFAULT '',
  operator TEXT NOT NULL DEFAULT '',
  slot TEXT NOT NULL DEFAULT '',
  unit TEXT NOT NULL DEFAULT '',
  port TEXT NOT NULL DEFAULT '',
  adapter TEXT NOT NULL DEFAULT '',
  speed TEXT NOT NULL DEFAULT '',
  file1 TEXT NOT NULL DEFAULT '',
  file2 TEXT NOT NULL DEFAULT '',
  file3 TEXT NOT NULL DEFAULT '',
  file1_sha256 TEXT NOT NULL DEFAULT '',
  file2_sha256 TEXT NOT NULL DEFAULT '',
  file3_sha256 TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  ended_at TEXT,
  result TEXT NOT NULL,
  exit_code INTEGER,
  message TEXT NOT NULL DEFAULT '',
  lines INTEGER NOT NULL DEFAULT 0,
  retries INTEGER NOT NULL DEFAULT 0,
  record TEXT NOT NULL DEFAULT '',
  record_sha256 TEXT NOT NULL DEFAULT '',
  brontal_version TEXT NOT NULL DEFAULT '',
  phase TEXT NOT NULL DEFAULT '',
  current_file INTEGER NOT NULL DEFAULT 0,
  lines_total INTEGER NOT NULL DEFAULT 0,
  progress_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  run_host TEXT NOT NULL DEFAULT '',
  run_pid INTEGER NOT NULL DEFAULT 0,
  pending INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS updates_by_unit ON updates (unit, started_at);
CREATE INDEX IF NOT EXISTS updates_by_station ON updates (station, started_at);
CREATE INDEX IF NOT EXISTS updates_by_start ON updates (started_at);
CREATE INDEX IF NOT EXISTS updates_running ON updates (result) WHERE result = 'running';
CREATE INDEX IF NOT EXISTS updates_pending ON updates (pending) WHERE pending <> 0;
CREATE TABLE IF NOT EXISTS slots (
  station TEXT NOT NULL,
  slot TEXT NOT NULL,
  port TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  update_id TEXT,
  changed_at TEXT NOT NULL,
  pending INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (station, slot));
)sql";

// The same columns as the SQLite tables, with native types: timestamptz for times and bigint for
// counts. It has no pending columns and none of the two partial indexes that the SQLite tables use
// for the outbox.
const char* const postgres_tables_1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS updates (
  id text PRIMARY KEY,
  station text NOT NULL DEFAULT '',
  operator text NOT NULL DEFAULT '',
  slot text NOT NULL DEFAULT '',
  unit text NOT NULL DEFAULT '',
  port text NOT NULL DEFAULT '',
  adapter text NOT NULL DEFAULT '',
  speed text NOT NULL DEFAULT '',
  file1 text NOT NULL DEFAULT '',
  file2 text NOT NULL DEFAULT '',
  file3 text NOT NULL DEFAULT '',
  file1_sha256 text NOT NULL DEFAULT '',
  file2_sha256 text NOT NULL DEFAULT '',
  file3_sha256 text NOT NULL DEFAULT '',
  started_at timestamptz NOT NULL,
  ended_at timestamptz,
  result text NOT NULL,
  exit_code integer,
  message text NOT NULL DEFAULT '',
  lines bigint NOT NULL DEFAULT 0,
  retries bigint NOT NULL DEFAULT 0,
  record text NOT NULL DEFAULT '',
  record_sha256 text NOT NULL DEFAULT '',
  brontal_version text NOT NULL DEFAULT '',
  phase text NOT NULL DEFAULT '',
  current_file integer NOT NULL DEFAULT 0,
  lines_total bigint NOT NULL DEFAULT 0,
  progress_at timestamptz,
  revision bigint NOT NULL DEFAULT 1,
  run_host text NOT NULL DEFAULT '',
  run_pid bigint NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS updates_by_unit ON updates (unit, started_at);
CREATE INDEX IF NOT EXISTS updates_by_station ON updates (station, started_at);
CREATE INDEX IF NOT EXISTS updates_by_start ON updates (started_at);
CREATE TABLE IF NOT EXISTS slots (
  station text NOT NULL,
  slot text NOT NULL,
  port text NOT NULL DEFAULT '',
  state text NOT NULL,
  update_id text,
  changed_at timestamptz NOT NULL,
  PRIMARY KEY (station, slot));
)sql";

}  // namespace

// Reads the version without creating anything. It first asks the catalogue whether a
// schema_version table exists, on PostgreSQL only in the current schema. When none exists it
// returns true with version 0. Otherwise it takes the highest stored version.
bool stored_version(database& db, dialect kind, int& version, std::string& error) {
    version = 0;
    std::vector<row_values> rows;
    const char* exists = kind == dialect::postgres
                             ? "SELECT count(*) FROM information_schema.tables WHERE table_name = 'schema_version' "
                               "AND table_schema = current_schema()"
                             : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'";
    if (!db.query(exists, {}, rows, error)) return false;
    // A count of "0", a null first column or no row at all means there is no table. The result is
    // still true, because a missing table is not an error.
    if (rows.empty() || !rows[0][0] || *rows[0][0] == "0") return true;
    if (!db.query("SELECT max(version) FROM schema_version", {}, rows, error)) return false;
    // max() over an empty table yields one NULL value, which leaves version at 0. Text that strtol
    // cannot read also gives 0.
    if (!rows.empty() && rows[0][0]) version = static_cast<int>(std::strtol(rows[0][0]->c_str(), nullptr, 10));
    return true;
}

// The refusal text for tables newer than this build: stored version 2 against a schema_version of
// 1 names both numbers.
std::string newer_store(int version) {
    return "the store's tables are of version " + std::to_string(version) +
           ", made by a newer brontal-station; this one knows version " + std::to_string(schema_version);
}

// The version is checked once without a transaction and checked again under a lock, so the common
// case of an up-to-date store writes nothing.
bool prepare_schema(database& db, dialect kind, std::string& error) {
    const bool postgres = kind == dialect::postgres;
    int version = 0;
    // Current already: nothing to write, and a store that is only read stays so.
    if (!stored_version(db, kind, version, error)) return false;
    // A newer store is refused before any transaction starts, and its tables are never touched.
    if (version > schema_version) {
        error = newer_store(version);
        return false;
    }
    // Returning here takes no write lock, so a store opened only for reading passes when it is
    // current.
    if (version == schema_version) return true;
    // Two stations that create a line's store at once: one waits for the other.
    if (!db.run(postgres ? "BEGIN; SELECT pg_advisory_xact_lock(3200032);" : "BEGIN IMMEDIATE;", error)) return false;
    // Every failure after BEGIN goes through give_up. It keeps the first error, rolls back while
    // ignoring a failure of the rollback itself, and returns false.
    const auto give_up = [&](const std::string& why) {
        error = why;
        std::string ignored;
        (void)db.run("ROLLBACK;", ignored);
        return false;
    };
    // The version is read again under the lock: a station that held the lock first may already
    // have made the tables, and then version is 1 and nothing is created twice.
    if (!stored_version(db, kind, version, error)) return give_up(error);
    if (version > schema_version) return give_up(newer_store(version));
    if (version == 0) {
        // The tables and their version row commit together, so a store has either both or neither;
        // CREATE ... IF NOT EXISTS also leaves alone any table that is already there.
        if (!db.run(postgres ? postgres_tables_1 : sqlite_tables_1, error)) return give_up(error);
        if (!db.run("INSERT INTO schema_version (version) VALUES (1);", error)) return give_up(error);
    }
    // Later versions: each step from version N to N + 1 here, in order.
    return db.run("COMMIT;", error) || give_up(error);
}

}  // namespace history
