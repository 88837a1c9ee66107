// The history store's cost: the processor time of one update's rows as a
// station writes them (start, a write per phase, the end, each committed),
// for one slot and for 64 at once; and history over 1,000,000 rows filtered
// by unit. The stores are files in a temporary folder.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "history.h"

namespace {

namespace fs = std::filesystem;

// Each benchmark gets its own folder from mkdtemp, which fills in the XXXXXX of the buffer in
// place, so the template is passed as writable data; the store file lives inside it. The
// destructor removes the whole folder and ignores any error, and copying is deleted so that two
// objects never remove the same folder.
struct scratch {
    std::string dir;
    history::location where;
    scratch() {
        std::string tmpl = (fs::temp_directory_path() / "brontal-history-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        where.path = dir + "/history.sqlite";
    }
    ~scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
};

// Eight progress writes per update, three of them "file", so one update is ten writes: begin,
// eight progress, finish.
const char* const phases[] = {"connecting", "raising_speed", "scrubbing",   "file",
                              "file",       "file",          "programming", "waiting_for_silence"};

// One update's writes: begin, a progress write at each phase, the end.
void write_update(history::writer& store, history::update& row) {
    std::string error;
    // The same row object is reused on every iteration, so its id is emptied before each begin.
    // Its lines field is never reset and grows by 8000 per update.
    row.id.clear();
    if (!store.begin(row, error)) std::abort();
    int file = 0;
    for (const char* phase : phases) {
        row.phase = phase;
        // The three "file" phases get current_file 1, 2 and 3; the phases after them keep 3.
        if (std::string(phase) == "file") row.current_file = ++file;
        row.lines += 1000;
        if (!store.progress(row, error)) std::abort();
    }
    row.result = "done";
    row.exit_code = 0;
    if (!store.finish(row, error)) std::abort();
}

// The slot number goes into slot, unit and port, so the 64 rows of BM_SixtyFourSlots differ from
// each other; every row names three files, each with a 64-character digest.
history::update sample_row(int slot) {
    history::update row;
    row.station = "bench";
    row.operator_name = "ana";
    row.slot = "S" + std::to_string(slot);
    row.unit = "SN-" + std::to_string(slot);
    row.port = "/dev/ttyUSB" + std::to_string(slot);
    row.files = {"/fw/a.s19", "/fw/b.s19", "/fw/c.hex"};
    row.file_sha256 = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
    row.lines_total = 3000;
    return row;
}

void BM_OneUpdatesRows(benchmark::State& state) {
    scratch folder;
    std::string error;
    auto store = history::writer::open(folder.where, error);
    if (store == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    history::update row = sample_row(0);
    // An item is one update, that is ten rows written.
    for (auto _ : state) write_update(*store, row);
    state.SetItemsProcessed(state.iterations());
}
// Processor time is what the issue bounds; the commits' waits for the disk are not.
BENCHMARK(BM_OneUpdatesRows)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// 64 slots: every slot's update started, each phase written for all, then
// every end; per row (items) as above.
void BM_SixtyFourSlots(benchmark::State& state) {
    scratch folder;
    std::string error;
    auto store = history::writer::open(folder.where, error);
    if (store == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<history::update> rows;
    for (int slot = 0; slot < 64; ++slot) rows.push_back(sample_row(slot));
    // All 64 updates are begun before any progress, so 64 are open at once. Unlike write_update,
    // lines is not advanced here, and current_file is 0 before the first "file" phase.
    for (auto _ : state) {
        for (history::update& row : rows) {
            row.id.clear();
            if (!store->begin(row, error)) std::abort();
        }
        int file = 0;
        for (const char* phase : phases) {
            if (std::string(phase) == "file") ++file;
            for (history::update& row : rows) {
                row.phase = phase;
                row.current_file = file;
                if (!store->progress(row, error)) std::abort();
            }
        }
        for (history::update& row : rows) {
            row.result = "done";
            row.exit_code = 0;
            if (!store->finish(row, error)) std::abort();
        }
    }
    // 64 updates per iteration, each counted as one item.
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_SixtyFourSlots)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A store of 1,000,000 rows, 50,000 units with 20 updates each.
void BM_HistoryOfOneUnitInAMillionRows(benchmark::State& state) {
    scratch folder;
    std::string error;
    // The writer is opened first so that the updates table exists for the bulk insert below; the
    // writer itself is not used.
    if (history::writer::open(folder.where, error) == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    sqlite3* db = nullptr;
    sqlite3_open(folder.where.path.c_str(), &db);
    // One statement makes the numbers 1 to 1,000,000. The unit is i % 50000, so each unit gets 20
    // rows; the station is i % 8 and the port i % 64. Starts are a minute apart and each update
    // lasts 45 s. Every 17th row failed, with exit code 6.
    const char* fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
        "INSERT INTO updates (id, station, unit, port, started_at, ended_at, result, exit_code, lines) "
        "SELECT printf('%08x-0000-4000-8000-%012x', i, i), 'station-' || (i % 8), 'SN-' || (i % 50000), "
        "'/dev/ttyUSB' || (i % 64), strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i * 60, 'unixepoch'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i * 60 + 45, 'unixepoch'), "
        "CASE WHEN i % 17 = 0 THEN 'failed' ELSE 'done' END, CASE WHEN i % 17 = 0 THEN 6 ELSE 0 END, 3000 FROM n";
    char* message = nullptr;
    if (sqlite3_exec(db, fill, nullptr, nullptr, &message) != SQLITE_OK) {
        state.SkipWithError(message);
        sqlite3_free(message);
        sqlite3_close(db);
        return;
    }
    // ANALYZE stores statistics that SQLite's planner uses when it picks how to run the unit
    // filter.
    sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto store = history::reader::open(folder.where, error);
    history::filter which;
    std::size_t found = 0;
    int unit = 0;
    for (auto _ : state) {
        // Each iteration asks for a different unit: SN-0, SN-7919, SN-15838, SN-23757 and so on,
        // modulo 50000. The rows counter keeps the count from the last lookup.
        which.unit = "SN-" + std::to_string(unit++ * 7919 % 50000);
        std::vector<history::update> rows;
        if (!store->updates(which, rows, error)) std::abort();
        found = rows.size();
    }
    state.counters["rows"] = static_cast<double>(found);
}
// Wall time rather than CPU, so time spent reading the file counts.
BENCHMARK(BM_HistoryOfOneUnitInAMillionRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
