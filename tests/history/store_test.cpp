// The SQLite store in-process: a station's rows from start to end, the rows a
// killed station leaves, a store that cannot be written, and what history reads.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "history.h"
#include "history_json.h"
#include "station_history.h"

namespace {

namespace fs = std::filesystem;

class Store : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "brontal-history-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        where.path = dir + "/store/history.sqlite";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::unique_ptr<history::writer> open_writer() {
        std::string error;
        auto opened = history::writer::open(where, error);
        EXPECT_NE(opened, nullptr) << error;
        return opened;
    }
    std::vector<history::update> read(const history::filter& which = {}) {
        std::string error;
        auto store = history::reader::open(where, error);
        EXPECT_NE(store, nullptr) << error;
        std::vector<history::update> rows;
        if (store != nullptr) {
            EXPECT_TRUE(store->updates(which, rows, error)) << error;
        }
        return rows;
    }
    static history::update started(const std::string& unit, const std::string& started_at = "") {
        history::update row;
        row.station = "line-3";
        row.operator_name = "ana";
        row.slot = "A1";
        row.unit = unit;
        row.port = "/dev/ttyUSB0";
        row.speed = "-f";
        row.files = {"/fw/a.s19", "/fw/b.s19", "/fw/c.hex"};
        row.started_at = started_at;
        row.brontal_version = "1.0";
        return row;
    }

    std::string dir;
    history::location where;
};

TEST_F(Store, AnUpdateIsRunningFromItsStartAndCompleteAtItsEnd) {
    auto store = open_writer();
    ASSERT_NE(store, nullptr);
    history::update row = started("SN-1");
    std::string error;
    ASSERT_TRUE(store->begin(row, error)) << error;
    EXPECT_TRUE(
        std::regex_match(row.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << row.id;

    std::vector<history::update> rows = read();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "running");
    EXPECT_FALSE(rows[0].exit_code);
    EXPECT_EQ(rows[0].ended_at, "");
    EXPECT_EQ(rows[0].files[2], "/fw/c.hex");

    // Progress: a new phase goes at once, more lines of it within the second do not.
    row.phase = "file";
    row.current_file = 1;
    row.lines = 10;
    row.lines_total = 300;
    ASSERT_TRUE(store->progress(row, error)) << error;
    row.lines = 20;
    ASSERT_TRUE(store->progress(row, error)) << error;
    rows = read();
    EXPECT_EQ(rows[0].phase, "file");
    EXPECT_EQ(rows[0].lines, 10);
    EXPECT_EQ(rows[0].lines_total, 300);
    row.current_file = 2;
    ASSERT_TRUE(store->progress(row, error)) << error;
    EXPECT_EQ(read()[0].lines, 20);

    row.result = "done";
    row.exit_code = 0;
    row.lines = 300;
    row.message = "";
    ASSERT_TRUE(store->finish(row, error)) << error;
    rows = read();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "done");
    EXPECT_EQ(rows[0].exit_code, 0);
    EXPECT_EQ(rows[0].lines, 300);
    EXPECT_NE(rows[0].ended_at, "");
    EXPECT_GE(rows[0].ended_at, rows[0].started_at);
}

// A station that dies leaves its rows running; the next start on the store
// ends them from their records where the record shows the end.
TEST_F(Store, RowsOfAKilledStationAreSettledAtTheNextStart) {
    const std::string done_record = dir + "/done.rec";
    const std::string failed_record = dir + "/failed.rec";
    const std::string cut_record = dir + "/cut.rec";
    std::ofstream(done_record) << "brontal-record 1\nstarted 1765600000 2025-12-13T04:26:40Z\nphase 10 wake-up\n"
                                  "line 900 1 1\nline 950 1 2\n"
                                  "exit 61500 0 \"update complete\"\n";
    std::ofstream(failed_record) << "brontal-record 1\nstarted 1765600000 2025-12-13T04:26:40Z\n"
                                    "exit 2000 6 \"lost connection\"\n";
    std::ofstream(cut_record) << "brontal-record 1\nstarted 1765600000 2025-12-13T04:26:40Z\nw 5 9600 0d\n";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto store = history::writer::open(where, error);
        if (store == nullptr) _exit(1);
        for (const std::string& record : {done_record, failed_record, cut_record, std::string()}) {
            history::update row = started("SN-" + std::to_string(record.size()));
            row.record = record;
            if (!store->begin(row, error)) _exit(1);
        }
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(read().size(), 4u);

    auto store = open_writer();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->settled_at_open(), 4u);
    std::map<std::string, history::update> by_record;
    for (const history::update& row : read()) by_record[row.record] = row;
    EXPECT_EQ(by_record[done_record].result, "done");
    EXPECT_EQ(by_record[done_record].exit_code, 0);
    EXPECT_EQ(by_record[done_record].ended_at, "2025-12-13T04:27:41.500Z");
    EXPECT_EQ(by_record[done_record].lines, 2);
    EXPECT_EQ(by_record[failed_record].result, "failed");
    EXPECT_EQ(by_record[failed_record].exit_code, 6);
    EXPECT_NE(by_record[failed_record].message.find("lost connection"), std::string::npos);
    EXPECT_EQ(by_record[cut_record].result, "abandoned");
    EXPECT_FALSE(by_record[cut_record].exit_code);
    EXPECT_EQ(by_record[""].result, "abandoned");
    EXPECT_NE(by_record[""].ended_at, "");
}

TEST_F(Store, RowsOfAStationThatStillRunsAreLeftRunning) {
    auto first = open_writer();
    ASSERT_NE(first, nullptr);
    history::update row = started("SN-9");
    std::string error;
    ASSERT_TRUE(first->begin(row, error)) << error;
    auto second = open_writer();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->settled_at_open(), 0u);
    EXPECT_EQ(read()[0].result, "running");
}

// As root the permission bits do not stop a write: the open runs as nobody.
TEST_F(Store, AStoreThatCannotBeWrittenIsRefusedAtOpen) {
    ASSERT_NE(open_writer(), nullptr);
    chmod(where.path.c_str(), 0444);
    chmod((dir + "/store").c_str(), 0555);
    chmod(dir.c_str(), 0755);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        }
        std::string error;
        auto store = history::writer::open(where, error);
        if (store != nullptr) _exit(1);
        // The message names the file and why.
        _exit(error.find(where.path) == 0 && error.find("readonly") != std::string::npos ? 0 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    chmod((dir + "/store").c_str(), 0755);

    for (const std::string& url :
         {std::string("sqlite:/proc/no-such/history.sqlite"), "sqlite:" + dir + "/not-a-store"}) {
        std::ofstream(dir + "/not-a-store") << "some text that is not a database, longer than a header of one";
        history::location elsewhere;
        std::string error;
        ASSERT_TRUE(history::parse_location(url, elsewhere, error)) << error;
        EXPECT_EQ(history::writer::open(elsewhere, error), nullptr) << url;
        EXPECT_EQ(error.find(elsewhere.path), 0u) << error;
    }
}

TEST_F(Store, AStoreOfANewerVersionIsLeftAlone) {
    ASSERT_NE(open_writer(), nullptr);
    const std::string command = "sqlite3 '" + where.path + "' 'UPDATE schema_version SET version = 7'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string error;
    EXPECT_EQ(history::writer::open(where, error), nullptr);
    EXPECT_NE(error.find("version 7"), std::string::npos) << error;
    EXPECT_EQ(history::reader::open(where, error), nullptr);
}

// A disk that fills mid-batch: said once, the batch goes on, and said again
// when rows go in once more. The child process's file size limit plays the
// full disk.
TEST_F(Store, AFullDiskIsSaidOnceAndTheBatchGoesOn) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        history::station_history store;
        std::string error;
        if (!store.open({"sqlite:" + where.path, "line-1", "ana"}, "1.0", error)) _exit(10);
        (void)store.notices();
        rlimit full{};
        getrlimit(RLIMIT_FSIZE, &full);
        rlimit limited = full;
        limited.rlim_cur = 0;
        if (setrlimit(RLIMIT_FSIZE, &limited) != 0) _exit(11);
        std::vector<std::string> said;
        for (int i = 0; i < 3; ++i) {
            history::update row = started("SN-" + std::to_string(i));
            store.start(row);
            row.result = "done";
            row.exit_code = 0;
            store.finish(row);
            for (const std::string& line : store.notices()) said.push_back(line);
        }
        if (said.size() != 1 || said[0].find("cannot be written") == std::string::npos) _exit(12);
        if (setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(13);
        history::update row = started("SN-after");
        if (store.start(row).empty()) _exit(14);
        said = store.notices();
        if (said.size() != 1 || said[0].find("takes rows again") == std::string::npos) _exit(15);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // What was committed is whole: the row written after the disk had room again.
    const std::vector<history::update> rows = read();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].unit, "SN-after");
}

class Filled : public Store {
protected:
    void SetUp() override {
        Store::SetUp();
        auto store = open_writer();
        ASSERT_NE(store, nullptr);
        struct given {
            const char* unit;
            const char* station;
            const char* result;
            const char* started_at;
        };
        for (const given& g : {given{"SN-1", "line-1", "done", "2026-12-01T08:00:00.000Z"},
                               given{"SN-2", "line-1", "failed", "2026-12-02T08:00:00.000Z"},
                               given{"SN-1", "line-2", "failed", "2026-12-03T08:00:00.000Z"},
                               given{"SN-1", "line-2", "done", "2026-12-04T08:00:00.000Z"},
                               given{"", "line-2", "interrupted", "2026-12-05T08:00:00.000Z"}}) {
            history::update row = started(g.unit, g.started_at);
            row.station = g.station;
            std::string error;
            ASSERT_TRUE(store->begin(row, error)) << error;
            row.result = g.result;
            row.exit_code = std::string(g.result) == "done" ? 0 : 5;
            ASSERT_TRUE(store->finish(row, error)) << error;
        }
    }
    std::string started_list(const history::filter& which) {
        std::string list;
        for (const history::update& row : read(which)) list += row.started_at.substr(8, 2) + " ";
        return list;
    }
};

history::filter by(const char* unit, const char* station, const char* result, const char* since = "",
                   std::size_t limit = 0) {
    history::filter which;
    which.unit = unit;
    which.station = station;
    which.result = result;
    which.since = since;
    which.limit = limit;
    return which;
}

TEST_F(Filled, FiltersCombineAndRowsComeNewestFirst) {
    struct {
        history::filter which;
        const char* days;
    } cases[] = {
        {by("", "", ""), "05 04 03 02 01 "},
        {by("SN-1", "", ""), "04 03 01 "},
        {by("", "line-1", ""), "02 01 "},
        {by("", "", "failed"), "03 02 "},
        {by("", "", "", "2026-12-03T08:00:00.000Z"), "05 04 03 "},
        {by("SN-1", "line-2", "done"), "04 "},
        {by("SN-3", "", ""), ""},
        {by("", "", "", "", 2), "05 04 "},
    };
    for (const auto& c : cases) EXPECT_EQ(started_list(c.which), c.days) << c.days;
}

TEST(Since, TimesAndAgesBecomeTheStoredForm) {
    struct {
        const char* given;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"2026-12-13", "2026-12-13T00:00:00.000Z"},
        {"2026-12-13T04:30", "2026-12-13T04:30:00.000Z"},
        {"2026-12-13 04:30:15Z", "2026-12-13T04:30:15.000Z"},
        {"2024-02-29T23:59:59.5", "2024-02-29T23:59:59.500Z"},
        {"2026-13-01", nullptr},
        {"yesterday", nullptr},
        {"2026-12-13' OR '1'='1", nullptr},
    };
    for (const auto& c : cases) {
        std::string since;
        const bool ok = history::normalise_since(c.given, since);
        EXPECT_EQ(ok, c.stored != nullptr) << c.given;
        if (c.stored != nullptr) {
            EXPECT_EQ(since, c.stored) << c.given;
        }
    }
    std::string day_ago;
    ASSERT_TRUE(history::normalise_since("1d", day_ago));
    const std::string now = history::now_text();
    EXPECT_LT(day_ago, now);
    EXPECT_EQ(day_ago.size(), now.size());
}

TEST(Location, UrlsAndTheirPasswords) {
    history::location where;
    std::string error;
    ASSERT_TRUE(history::parse_location("postgresql://ana:s3cret@db.plant:5433/line?sslmode=disable", where, error));
    EXPECT_EQ(where.type, history::location::kind::postgresql);
    EXPECT_NE(where.path.find("outbox-"), std::string::npos);
    EXPECT_EQ(history::shown_uri(where.uri), "postgresql://ana:***@db.plant:5433/line?sslmode=disable");
    EXPECT_EQ(history::shown_uri("postgresql://ana@db/line?password=s3cret&x=1"),
              "postgresql://ana@db/line?password=***&x=1");
    EXPECT_EQ(history::shown_uri("postgresql://db/line"), "postgresql://db/line");
    EXPECT_FALSE(history::parse_location("mysql://ana:s3cret@db/line", where, error));
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_FALSE(history::parse_location("sqlite:", where, error));
    ASSERT_TRUE(history::parse_location("", where, error));
    EXPECT_EQ(where.path, history::default_path());
}

TEST(Formats, WhatADeviceOrALabelHoldsStaysText) {
    history::update row;
    row.id = "1";
    row.slot = "=HYPERLINK(\"x\")";
    row.unit = "SN \"7\", rev\nB";
    row.message = "bad \x1b[2J byte";
    row.speed = "-f";
    row.started_at = "2026-12-13T04:30:15.123Z";
    row.exit_code = 4;

    const std::string csv = history::as_csv({row});
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")).find("id,station,operator,slot,unit"), 0u);
    EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"x\"\")\",\"SN \"\"7\"\", rev\nB\","), std::string::npos) << csv;
    EXPECT_NE(csv.find(",-f,"), std::string::npos) << csv;

    const std::string table = history::as_table({row});
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    EXPECT_NE(table.find("bad \\x1b[2J byte"), std::string::npos) << table;
    EXPECT_NE(table.find("SN \"7\", rev\\x0aB"), std::string::npos) << table;

    row.station = "st\xff";  // not UTF-8
    const nlohmann::json parsed = nlohmann::json::parse(history::as_json({row}));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["unit"], "SN \"7\", rev\nB");
    EXPECT_EQ(parsed[0]["exit_code"], 4);
    EXPECT_TRUE(parsed[0]["ended_at"].is_null());
    EXPECT_EQ(parsed[0]["station"], "st\xef\xbf\xbd");
    EXPECT_EQ(parsed[0].size(), 28u);
}

TEST_F(Store, SlotsAreOneRowEachAndFollowTheirChanges) {
    auto store = open_writer();
    ASSERT_NE(store, nullptr);
    std::string error;
    ASSERT_TRUE(store->set_slot({"line-1", "A1", "/dev/ttyUSB0", "running", "id-1", ""}, error)) << error;
    ASSERT_TRUE(store->set_slot({"line-1", "A2", "/dev/ttyUSB1", "idle", "", ""}, error)) << error;
    ASSERT_TRUE(store->set_slot({"line-1", "A1", "/dev/ttyUSB0", "waiting_removal", "id-1", ""}, error)) << error;
    auto reading = history::reader::open(where, error);
    ASSERT_NE(reading, nullptr) << error;
    std::vector<history::slot_state> slots;
    ASSERT_TRUE(reading->slots(slots, error)) << error;
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].slot, "A1");
    EXPECT_EQ(slots[0].state, "waiting_removal");
    EXPECT_EQ(slots[0].update_id, "id-1");
    EXPECT_EQ(slots[1].update_id, "");
    EXPECT_TRUE(nlohmann::json::parse(history::slots_json(slots))[1]["update_id"].is_null());
}

}  // namespace
