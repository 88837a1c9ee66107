// The page's API over the line's store: two stations write their rows to a
// PostgreSQL server the test starts, and the server shows both.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "history.h"
#include "line_store.h"
#include "postgres_server.h"
#include "web_server.h"

namespace {

using nlohmann::json;

// Skipped when the database server cannot be found on this machine; any other failure to create it
// fails the test.
TEST(LineStorePage, ShowsEveryStationThatWritesToTheLine) {
    test_support::postgres_server server;
    std::string why;
    bool missing = false;
    if (!server.create(why, missing)) {
        if (missing) GTEST_SKIP() << why;
        FAIL() << why;
    }
    // mkdtemp replaces the X's in place, so the string's own buffer is passed to it.
    std::string folder = (std::filesystem::temp_directory_path() / "brontal-serve-line-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    setenv("XDG_DATA_HOME", folder.c_str(), 1);  // the writers' outbox
    ASSERT_TRUE(server.make_database("line", why)) << why;
    const std::string uri = server.uri("line");
    history::location where;
    std::string error;
    ASSERT_TRUE(history::parse_location(uri, where, error)) << error;
    {
        auto writer = history::writer::open(where, error);
        ASSERT_NE(writer, nullptr) << error;
        // One writer records a finished update for each of two stations, one passed and one failed
        // with a message. It then marks each slot idle, naming that update.
        for (const char* station : {"bench-1", "bench-2"}) {
            history::update row;
            row.station = station;
            row.slot = "A1";
            row.unit = std::string("SN-") + station;
            row.port = "/dev/ttyUSB0";
            ASSERT_TRUE(writer->begin(row, error)) << error;
            row.result = station == std::string("bench-1") ? "done" : "failed";
            row.exit_code = station == std::string("bench-1") ? 0 : 6;
            row.message = station == std::string("bench-1") ? "" : "Lost connection";
            ASSERT_TRUE(writer->finish(row, error)) << error;
            ASSERT_TRUE(writer->set_slot({station, "A1", "/dev/ttyUSB0", "idle", row.id, ""}, error)) << error;
        }
        // The rows are flushed before the page reads the database, and the test requires flush to
        // return 0.
        ASSERT_EQ(writer->flush(10), 0U);
    }

    auto store = serve::open_store(uri, error);
    ASSERT_NE(store, nullptr) << error;
    auto yield_store = serve::open_store(uri, error);
    ASSERT_NE(yield_store, nullptr) << error;
    // The page gets two stores opened on the same database, and an empty folder argument.
    serve::web_server page(*store, *yield_store, "");
    ASSERT_TRUE(page.bind({"127.0.0.1", 0}, error)) << error;
    std::thread answering([&page] { page.run(); });
    httplib::Client client("127.0.0.1", page.port());

    const auto stations = client.Get("/api/stations");
    ASSERT_TRUE(stations);
    const json line = json::parse(stations->body);
    ASSERT_EQ(line["stations"].size(), 2U) << stations->body;
    // The second station is bench-2, whose slot shows the failed update's message.
    EXPECT_EQ(line["stations"][1]["slots"][0]["update"]["message"], "Lost connection");
    // The filters combine: failed results on the escaped port path within the last hour give only
    // bench-2's row.
    const auto failed = client.Get("/api/updates?result=failed&port=%2Fdev%2FttyUSB0&since=1h");
    ASSERT_TRUE(failed);
    const json rows = json::parse(failed->body);
    ASSERT_EQ(rows.size(), 1U) << failed->body;
    EXPECT_EQ(rows[0]["unit"], "SN-bench-2");
    const auto yield = client.Get("/api/yield");
    ASSERT_TRUE(yield);
    EXPECT_EQ(json::parse(yield->body)["causes"], json::parse(R"([{"cause": "Lost connection", "count": 1}])"));

    // The server stops and its thread joins before the environment and the folder are cleaned up.
    page.stop();
    answering.join();
    unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(folder);
}

}  // namespace
