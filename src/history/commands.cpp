// brontal-station history and brontal-station sync.

#include "commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include "history.h"

namespace history {

namespace {

// The station's exit codes: 0 done, 1 failed, 2 bad arguments.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// CLI11 reports --help as a ParseError whose exit code is 0. That case prints the help on standard
// output and succeeds. Any other parse error prints "name: reason" on standard error and returns
// the usage code, 2.
int parse_error(const CLI::App& app, const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {
        std::fputs(app.help().c_str(), stdout);
        return exit_ok;
    }
    std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), error.what());
    return exit_usage;
}

}  // namespace

int run_history(int argc, char** argv) {
    // The steps run in order: parse options, normalise --since, parse the location, open the
    // reader, read rows, format them. Failures up to the location are usage errors (2); a store
    // that cannot be opened or read gives 1.
    CLI::App app{"The updates in a store, newest first.", "brontal-station history"};
    std::string db;
    filter which;
    std::string since;
    std::string format = "table";
    app.add_option("--db", db, "sqlite:PATH or a PostgreSQL URI (default: this user's store)");
    app.add_option("--unit", which.unit, "only this unit's serial");
    app.add_option("--station", which.station, "only this station's");
    app.add_option("--result", which.result, "only this result")
        ->check(CLI::IsMember({"running", "done", "end_not_seen", "failed", "interrupted", "abandoned"}));
    app.add_option("--since", since, "only updates started since: 2026-12-13, 2026-12-13T04:30 (UTC), 7d, 12h, 30m");
    app.add_option("--format", format, "table, csv or json")->check(CLI::IsMember({"table", "csv", "json"}));
    app.add_option("--limit", which.limit, "at most this many rows");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return parse_error(app, error);
    }
    // An empty --since does not filter. Otherwise which.since receives the stored UTC form; "12h",
    // for example, becomes the time twelve hours before now.
    if (!since.empty() && !normalise_since(since, which.since)) {
        std::fprintf(stderr,
                     "brontal-station history: --since takes 2026-12-13, 2026-12-13T04:30, 7d, 12h or 30m, not %s\n",
                     since.c_str());
        return exit_usage;
    }
    location where;
    std::string error;
    if (!parse_location(db, where, error)) {
        std::fprintf(stderr, "brontal-station history: %s\n", error.c_str());
        return exit_usage;
    }
    auto store = reader::open(where, error);
    std::vector<update> rows;
    // When reader::open returns null, the || stops before updates() is called, and error already
    // holds open's reason.
    if (store == nullptr || !store->updates(which, rows, error)) {
        std::fprintf(stderr, "brontal-station history: %s\n", error.c_str());
        return exit_failed;
    }
    // IsMember has already limited format to three values, so anything other than csv or json is
    // the table.
    const std::string text = format == "csv" ? as_csv(rows) : format == "json" ? as_json(rows) : as_table(rows);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A write error that only shows at the flush still turns into exit 1.
    return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
}

int run_sync(int argc, char** argv) {
    CLI::App app{"Sends the rows that wait for the line's store, then exits.", "brontal-station sync"};
    std::string db;
    // With required(), a missing --db is a parse error and exits 2.
    app.add_option("--db", db, "the line's store, a PostgreSQL URI")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return parse_error(app, error);
    }
    location where;
    std::string error;
    if (!parse_location(db, where, error)) {
        std::fprintf(stderr, "brontal-station sync: %s\n", error.c_str());
        return exit_usage;
    }
    std::size_t sent = 0;
    std::size_t waiting = 0;
    // The counts are printed even after a failure, following sync's error line. The exit is 0 only
    // when sync succeeded and nothing waits; 5 sent with 1 waiting, for example, exits 1.
    const bool ok = sync(where, sent, waiting, error);
    if (!ok) std::fprintf(stderr, "brontal-station sync: %s\n", error.c_str());
    std::printf("%zu rows sent to %s; %zu wait\n", sent, shown_uri(where.uri).c_str(), waiting);
    return ok && waiting == 0 ? exit_ok : exit_failed;
}

}  // namespace history
