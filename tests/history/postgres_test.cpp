// The line's store against a real PostgreSQL server that the tests start:
// rows arrive, the server going away mid-batch loses and doubles nothing, a
// wrong password is said without the password.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "history.h"
#include "postgres_server.h"

namespace {

namespace fs = std::filesystem;

// All tests share one server. Each test gets its own database, named after the test, and its own
// data folder holding the outbox.
class LineStore : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new test_support::postgres_server;
        bool missing = false;
        // Absent binaries leave a plain message that makes every test skip. Any other failure is
        // prefixed with FAIL so that every test fails instead.
        if (!server->create(server_problem, missing)) {
            if (!missing) server_problem = "FAIL " + server_problem;
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // FAIL returns from SetUp, so a broken server never reaches the database setup below.
        if (server_problem.rfind("FAIL ", 0) == 0) FAIL() << server_problem;
        if (!server_problem.empty()) GTEST_SKIP() << server_problem;
        std::string tmpl = (fs::temp_directory_path() / "brontal-line-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        // The outbox lives in the data folder.
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        const std::string name = std::string("line_") + testing::UnitTest::GetInstance()->current_test_info()->name();
        // PostgreSQL limits identifiers to 63 bytes, so the name is cut to 60 and lowercased, e.g.
        // line_awrongpasswordissaidwithoutthepassword, matching how the server folds unquoted
        // names.
        database = name.substr(0, 60);
        for (char& c : database) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string why;
        ASSERT_TRUE(server->make_database(database, why)) << why;
        std::string error;
        ASSERT_TRUE(history::parse_location(server->uri(database), where, error)) << error;
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }

    // A batch of n updates, each begun and ended at once.
    static std::vector<std::string> batch(history::writer& store, int n, const std::string& unit) {
        std::vector<std::string> ids;
        // row.id is read only after finish, and the ids are returned in the order the rows were
        // written.
        for (int i = 0; i < n; ++i) {
            history::update row;
            row.station = "line-station";
            row.unit = unit + "-" + std::to_string(i);
            std::string error;
            EXPECT_TRUE(store.begin(row, error)) << error;
            row.result = "done";
            row.exit_code = 0;
            EXPECT_TRUE(store.finish(row, error)) << error;
            ids.push_back(row.id);
        }
        return ids;
    }
    // scalar returns text, so counts are compared as strings such as "3".
    std::string count(const std::string& sql) const { return server->scalar(database, sql); }

    static test_support::postgres_server* server;
    static std::string server_problem;
    std::string dir;
    std::string database;
    history::location where;
};

test_support::postgres_server* LineStore::server = nullptr;
std::string LineStore::server_problem;

TEST_F(LineStore, RowsOfABatchArriveAndReadBackAsWritten) {
    std::string error;
    auto store = history::writer::open(where, error);
    ASSERT_NE(store, nullptr) << error;
    const std::vector<std::string> ids = batch(*store, 3, "SN");
    // The slot refers to the third update, which the reader must report back.
    ASSERT_TRUE(store->set_slot({"line-station", "A1", "/dev/ttyUSB0", "idle", ids[2], ""}, error)) << error;
    // flush returns how many rows still wait, as the later cases show: 3 after three rows with the
    // server down, 4 after one more.
    EXPECT_EQ(store->flush(10), 0u);
    EXPECT_TRUE(store->take_notices().empty());

    auto line = history::reader::open(where, error);
    ASSERT_NE(line, nullptr) << error;
    history::filter which;
    which.unit = "SN-1";
    std::vector<history::update> rows;
    ASSERT_TRUE(line->updates(which, rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, ids[1]);
    EXPECT_EQ(rows[0].result, "done");
    EXPECT_EQ(rows[0].exit_code, 0);
    // The same text of a time as SQLite keeps.
    EXPECT_EQ(rows[0].started_at.size(), 24u);
    EXPECT_EQ(rows[0].started_at.back(), 'Z');
    std::vector<history::slot_state> slots;
    ASSERT_TRUE(line->slots(slots, error)) << error;
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].update_id, ids[2]);
    // Counting directly with SQL shows exactly three rows, so nothing was doubled.
    EXPECT_EQ(count("SELECT count(*) FROM updates"), "3");
}

TEST_F(LineStore, AServerDownMidBatchGetsEveryRowOnceWhenItIsBack) {
    std::string error;
    std::set<std::string> ids;
    {
        auto store = history::writer::open(where, error);
        ASSERT_NE(store, nullptr) << error;
        for (const std::string& id : batch(*store, 2, "before")) ids.insert(id);
        EXPECT_EQ(store->flush(10), 0u);
        std::string why;
        // The server stops while the writer stays open, so the next rows can only go to the
        // outbox.
        ASSERT_TRUE(server->stop(why)) << why;
        for (const std::string& id : batch(*store, 3, "during")) ids.insert(id);
        EXPECT_EQ(store->flush(3), 3u);
        const std::vector<std::string> notices = store->take_notices();
        ASSERT_EQ(notices.size(), 1u);
        // One notice says the server is unreachable without revealing the password from the URI.
        EXPECT_NE(notices[0].find("cannot be reached"), std::string::npos) << notices[0];
        EXPECT_EQ(notices[0].find("s3cret"), std::string::npos) << notices[0];
        for (const std::string& id : batch(*store, 1, "still")) ids.insert(id);
        EXPECT_EQ(store->flush(1), 4u);
        // Further failed flushes add no notice, because the outage is reported once.
        EXPECT_TRUE(store->take_notices().empty()) << "said once";
        ASSERT_TRUE(server->start(why)) << why;
        // While it runs the station sends them as soon as the server is back.
        EXPECT_EQ(store->flush(15), 0u);
        const std::vector<std::string> back = store->take_notices();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_NE(back[0].find("reached again"), std::string::npos) << back[0];
    }
    // The next start: another batch, and the server goes away before it is sent.
    {
        // This writer connects while the server is up, then loses it before sending anything.
        auto store = history::writer::open(where, error);
        ASSERT_NE(store, nullptr) << error;
        std::string why;
        ASSERT_TRUE(server->stop(why)) << why;
        for (const std::string& id : batch(*store, 2, "next")) ids.insert(id);
        // These two rows are still waiting when the writer closes, so they remain in the outbox
        // under XDG_DATA_HOME.
        EXPECT_EQ(store->flush(2), 2u);
        ASSERT_TRUE(server->start(why)) << why;
    }
    // What still waited goes with sync; a second sync finds nothing.
    std::size_t sent = 0;
    std::size_t waiting = 0;
    // sync sends what the closed writers left behind and reports sent and still-waiting counts.
    ASSERT_TRUE(history::sync(where, sent, waiting, error)) << error;
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(waiting, 0u);
    ASSERT_TRUE(history::sync(where, sent, waiting, error)) << error;
    EXPECT_EQ(sent, 0u);

    // All eight ids (2+3+1+2) are present exactly once and all finished, so nothing was lost or
    // doubled.
    EXPECT_EQ(count("SELECT count(*) FROM updates"), std::to_string(ids.size()));
    EXPECT_EQ(count("SELECT count(DISTINCT id) FROM updates"), std::to_string(ids.size()));
    EXPECT_EQ(count("SELECT count(*) FROM updates WHERE result = 'done'"), std::to_string(ids.size()));
}

TEST_F(LineStore, AWrongPasswordIsSaidWithoutThePassword) {
    std::string error;
    history::location wrong;
    ASSERT_TRUE(history::parse_location(server->uri(database, "not-it"), wrong, error)) << error;
    EXPECT_EQ(history::writer::open(wrong, error), nullptr);
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
    // The error repeats the URI with the password masked as *** and gives the server's reason.
    EXPECT_NE(error.find("postgresql://brontal:***@/" + database), std::string::npos) << error;
    EXPECT_EQ(error.find("not-it"), std::string::npos) << error;
    // The reader gets the same masking as the writer.
    EXPECT_EQ(history::reader::open(wrong, error), nullptr);
    EXPECT_EQ(error.find("not-it"), std::string::npos) << error;
}

}  // namespace
