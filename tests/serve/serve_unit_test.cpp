// brontal-station serve in-process: the times, filters and yield it makes of
// the store's rows, then the API over HTTP against a store of known rows.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_store.h"
#include "line_view.h"
#include "store_fixture.h"
#include "web_server.h"

namespace {

using nlohmann::json;
using serve_test::row;
using serve_test::time_ago;

// Each text must give the listed seconds or be refused. Fractions are dropped, seconds may be left
// out and a space may stand for T. Offsets are taken away, so 14:30 at +02:30 and 09:00 at -03:00
// both give 12:00 UTC. A date alone is midnight, 12 hours before noon, and one second before the
// epoch is -1. Refused are empty text, words, month 13, hour 24, a dot with no digits, anything
// after the zone, a one-digit offset and trailing text after a date.
TEST(UtcSeconds, ReadsTheStoresTimesAndRefusesTheRest) {
    const std::int64_t noon = 1796126400;  // 2026-12-01T12:00:00Z
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"2026-12-01T12:00:00Z", noon},
        {"2026-12-01T12:00:00.123Z", noon},
        {"2026-12-01T12:00", noon},
        {"2026-12-01 12:00:00", noon},
        {"2026-12-01T14:30:00+02:30", noon},
        {"2026-12-01T09:00:00-03:00", noon},
        {"2026-12-01", noon - 12 * 3600},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"1969-12-31T23:59:59Z", -1},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-12-01T24:00:00Z", std::nullopt},
        {"2026-12-01T12:00:00.Z", std::nullopt},
        {"2026-12-01T12:00:00Zjunk", std::nullopt},
        {"2026-12-01T12:00:00+2", std::nullopt},
        {"2026-12-01'; DROP TABLE updates; --", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(serve::utc_seconds(c.text), c.seconds) << c.text;
    // utc_seconds must read back what utc_text writes, before the epoch too.
    for (const std::int64_t at :
         {std::int64_t{0}, noon, std::int64_t{1709164800}, std::int64_t{-1}, std::int64_t{4102444800}})
        EXPECT_EQ(serve::utc_seconds(serve::utc_text(at)), at) << serve::utc_text(at);
    // utc_text writes whole seconds followed by Z.
    EXPECT_EQ(serve::utc_text(noon), "2026-12-01T12:00:00Z");
}

TEST(FilterOf, TakesTheHistoryFiltersAndRefusesWhatWouldReadAsNoFilter) {
    serve::update_filter filter;
    std::string error;
    // Known keys are taken as given. since is rewritten in the store's own time form, with
    // milliseconds and Z, and limit becomes a number.
    ASSERT_TRUE(serve::filter_of({{"unit", "SN-1"}, {"since", "2026-12-01T12:30"}, {"limit", "20"}}, filter, error));
    EXPECT_EQ(filter.unit, "SN-1");
    EXPECT_EQ(filter.since, "2026-12-01T12:30:00.000Z");  // as the store writes its times
    EXPECT_EQ(filter.limit, 20U);

    // Each set must be refused with an error: an unknown key, a key given twice, since text that
    // is not a time, since with an offset even though utc_seconds reads offsets, and a limit of 0,
    // below 0 or past any integer.
    const std::multimap<std::string, std::string> refused[] = {
        {{"serial", "SN-1"}},
        {{"unit", "SN-1"}, {"unit", "SN-2"}},
        {{"since", "last week"}},
        {{"since", "2026-12-01T14:30+02:00"}},
        {{"limit", "0"}},
        {{"limit", "-5"}},
        {{"limit", "99999999999999999999"}},
    };
    for (const auto& params : refused) {
        serve::update_filter ignored;
        error.clear();
        EXPECT_FALSE(serve::filter_of(params, ignored, error)) << params.begin()->first;
        EXPECT_FALSE(error.empty());
    }
}

// With now at 12:30 and 24 hours, the last hour starts at 12:00 and the first at 13:00 the day
// before. Hour 23 gets the done at 12:10 and the failure at 12:00, and hour 22 gets the failures
// at 11:59:59 and 11:00. Hour 21 gets the exit-code failure, end_not_seen and abandoned, so both
// of those count as failed. The interrupted, running and unreadable rows, and those outside the
// window, count nowhere.
TEST(YieldOf, CountsEachHourByWhenUpdatesEndedAndRanksTheCauses) {
    const std::int64_t now = 1796128200;  // 2026-12-01T12:30:00Z
    const json rows = json::array({
        {{"result", "done"}, {"ended_at", "2026-12-01T12:10:00.500Z"}},
        {{"result", "failed"}, {"ended_at", "2026-12-01T12:00:00Z"}, {"message", "Lost connection"}},
        {{"result", "failed"}, {"ended_at", "2026-12-01T11:59:59Z"}, {"message", "Loader failure"}},
        {{"result", "failed"}, {"ended_at", "2026-12-01T11:00:00Z"}, {"message", "Lost connection"}},
        {{"result", "failed"}, {"ended_at", "2026-12-01T10:00:00Z"}, {"exit_code", 7}},
        {{"result", "done"}, {"ended_at", "2026-11-30T13:00:00Z"}},       // the first hour of the day
        {{"result", "done"}, {"ended_at", "2026-11-30T12:59:59Z"}},       // before it
        {{"result", "failed"}, {"ended_at", "2026-12-01T13:00:00Z"}},     // after now's hour
        {{"result", "running"}, {"started_at", "2026-12-01T12:20:00Z"}},  // not ended
        {{"result", "interrupted"}, {"ended_at", "2026-12-01T12:05:00Z"}},
        {{"result", "done"}, {"ended_at", "not a time"}},
        {{"result", "end_not_seen"}, {"ended_at", "2026-12-01T10:30:00Z"}},  // not known good
        {{"result", "abandoned"}, {"ended_at", "2026-12-01T10:40:00Z"}, {"message", ""}},
    });
    const json yield = serve::yield_of(rows, now, 24);
    ASSERT_EQ(yield["hours"].size(), 24U);
    EXPECT_EQ(yield["hours"][0], (json{{"hour", "2026-11-30T13:00:00Z"}, {"passed", 1}, {"failed", 0}}));
    EXPECT_EQ(yield["hours"][21], (json{{"hour", "2026-12-01T10:00:00Z"}, {"passed", 0}, {"failed", 3}}));
    EXPECT_EQ(yield["hours"][22], (json{{"hour", "2026-12-01T11:00:00Z"}, {"passed", 0}, {"failed", 2}}));
    EXPECT_EQ(yield["hours"][23], (json{{"hour", "2026-12-01T12:00:00Z"}, {"passed", 1}, {"failed", 1}}));
    // Causes rank by count, and the expected ties follow the byte order of their text. A failure
    // with no message is named by its exit code, and abandoned and end_not_seen get fixed texts
    // even when the message is empty.
    EXPECT_EQ(yield["causes"], json::parse(R"([{"cause": "Lost connection", "count": 2},
        {"cause": "Loader failure", "count": 1}, {"cause": "abandoned: the station ended before the update",
        "count": 1}, {"cause": "end not seen: keep its power on 1 min", "count": 1}, {"cause": "exit code 7",
        "count": 1}])"));
}

// The server on a free port of 127.0.0.1, over a store the test fills.
class Api : public ::testing::Test {
protected:
    // Five updates cover the record cases and the filters. u1's record sits in the folder under an
    // absolute path and matches its hash; u2's names a relative path whose file does not match;
    // u4's file is absent and u5's names a folder. u4 ended 30 hours ago and carries a byte that
    // is not UTF-8, and u5 has no end and no slot. secret.txt sits in the folder, but no row names
    // it.
    void SetUp() override {
        folder = serve_test::temp_folder();
        fixture = std::make_unique<serve_test::store_fixture>(folder + "history.sqlite");
        fixture->update({{"id", "u1"},
                         {"station", "A"},
                         {"slot", "1"},
                         {"unit", "SN-1"},
                         {"port", "/dev/ttyUSB0"},
                         {"started_at", time_ago(7200)},
                         {"ended_at", time_ago(7100)},
                         {"result", "done"},
                         {"exit_code", "#0"},
                         {"record", folder + "u1.rec"},
                         {"record_sha256", sha_of_u1}});
        fixture->update({{"id", "u2"},
                         {"station", "A"},
                         {"slot", "2"},
                         {"unit", "SN-2"},
                         {"port", "/dev/ttyUSB1"},
                         {"started_at", time_ago(3600)},
                         {"ended_at", time_ago(3500)},
                         {"result", "failed"},
                         {"exit_code", "#6"},
                         {"message", "Lost connection"},
                         {"record", "records/u2.rec"},
                         {"record_sha256", sha_of_u1}});
        fixture->update({{"id", "u3"},
                         {"station", "B"},
                         {"slot", "1"},
                         {"unit", "SN-1"},
                         {"port", "/dev/ttyUSB0"},
                         {"started_at", time_ago(60)},
                         {"result", "running"},
                         {"phase", "file"},
                         {"current_file", "#2"},
                         {"lines", "#10"},
                         {"lines_total", "#40"}});
        fixture->update({{"id", "u4"},
                         {"station", "B"},
                         {"slot", "2"},
                         {"unit", "SN-4"},
                         {"port", "COM3"},
                         {"started_at", time_ago(30 * 3600)},
                         {"ended_at", time_ago(30 * 3600 - 60)},
                         {"result", "failed"},
                         {"message", "Loader \xff failure"},
                         {"record", "missing.rec"}});
        fixture->update({{"id", "u5"},
                         {"station", "C"},
                         {"started_at", time_ago(40 * 3600)},
                         {"result", "failed"},
                         {"record", "records"}});
        fixture->slot({{"station", "A"}, {"slot", "1"}, {"state", "done"}, {"update_id", "u1"}});
        fixture->slot({{"station", "A"}, {"slot", "2"}, {"state", "failed"}, {"update_id", "u2"}});
        fixture->slot({{"station", "B"}, {"slot", "1"}, {"state", "running"}, {"update_id", "u3"}});
        // A slot with no update, which the API shows with a null update.
        fixture->slot({{"station", "B"}, {"slot", "3"}, {"state", "idle"}});
        write(folder + "u1.rec", "record of u1");
        ASSERT_EQ(mkdir((folder + "records").c_str(), 0700), 0);
        write(folder + "records/u2.rec", record_bytes);
        write(folder + "secret.txt", "not a record");

        std::string error;
        store = serve::open_store(fixture->url(), error);
        ASSERT_TRUE(store) << error;
        // Relative record paths are looked up under this folder: u2's records/u2.rec is found
        // there and answered 409, not 404.
        server = std::make_unique<serve::web_server>(*store, *store, folder);
        ASSERT_TRUE(server->bind({"127.0.0.1", 0}, error)) << error;
        // The server answers on its own thread until TearDown stops it.
        answering = std::thread([this] { server->run(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    }
    void TearDown() override {
        // A SetUp that failed early leaves no server or thread, so then nothing is stopped.
        if (server && answering.joinable()) {
            server->stop();
            answering.join();
        }
        std::system(("rm -rf " + folder).c_str());
    }
    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    httplib::Result get(const std::string& path) { return client->Get(path.c_str()); }
    // Gets /api/updates with the query and returns the ids in answer order. A missing reply fails
    // the check and gives an empty list.
    std::vector<std::string> ids_of(const std::string& query) {
        const auto res = get("/api/updates" + query);
        EXPECT_TRUE(res && res->status == 200) << query;
        std::vector<std::string> ids;
        if (!res) return ids;
        for (const json& r : json::parse(res->body)) ids.push_back(r["id"].get<std::string>());
        return ids;
    }

    static constexpr const char* record_bytes = "record of u2";
    // SHA-256 of "record of u1": u2's record on disk is not the one its row names.
    static constexpr const char* sha_of_u1 = "627be6468d230cde6bdd2108834eb0ba0bc820b4f3eac00082889872bc60e1db";
    std::string folder;
    std::unique_ptr<serve_test::store_fixture> fixture;
    std::unique_ptr<serve::line_store> store;
    std::unique_ptr<serve::web_server> server;
    std::thread answering;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(Api, UpdatesAnswerTheStoresRowsNewestFirstUnderEachFilter) {
    // With no filter, all five come newest start first: u3 60 s ago, u2 an hour, u1 two hours, u4
    // 30 hours and u5 40 hours. The since cut is 90 minutes back, trimmed to whole seconds with a
    // Z, so only u3 and u2 started after it. A unit holding quotes and SQL matches no row.
    const struct {
        std::string query;
        std::vector<std::string> ids;
    } cases[] = {
        {"", {"u3", "u2", "u1", "u4", "u5"}},
        {"?unit=SN-1", {"u3", "u1"}},
        {"?station=A", {"u2", "u1"}},
        {"?result=failed", {"u2", "u4", "u5"}},
        {"?port=%2Fdev%2FttyUSB0", {"u3", "u1"}},
        {"?since=" + time_ago(5400).substr(0, 19) + "Z", {"u3", "u2"}},
        {"?unit=SN-1&station=B", {"u3"}},
        {"?limit=2", {"u3", "u2"}},
        {"?unit=SN-9", {}},
        {"?unit=SN-1'%20OR%20'1'='1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids_of(c.query), c.ids) << c.query;

    // An unknown key is answered 400 with an error that names it.
    const auto refused = get("/api/updates?serial=SN-1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(json::parse(refused->body)["error"].get<std::string>().find("serial"), std::string::npos);
}

TEST_F(Api, TextThatIsNotUtf8IsAnsweredWithAReplacementCharacter) {
    const auto res = get("/api/updates?unit=SN-4");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // The 0xFF byte becomes U+FFFD, written as its three UTF-8 bytes.
    EXPECT_EQ(json::parse(res->body)[0]["message"], "Loader \xef\xbf\xbd failure");
}

TEST_F(Api, StationsShowEverySlotWithTheUpdateItShows) {
    const auto res = get("/api/stations");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const json line = json::parse(res->body);
    // Only A and B have slot rows, so C, which has an update but no slot, is not a station here.
    ASSERT_EQ(line["stations"].size(), 2U);
    const json& a = line["stations"][0];
    EXPECT_EQ(a["station"], "A");
    ASSERT_EQ(a["slots"].size(), 2U);
    EXPECT_EQ(a["slots"][1]["update"]["message"], "Lost connection");
    const json& b = line["stations"][1]["slots"];
    // B's slots come in slot order, 1 then 3, and slot 1's running update keeps lines as a number.
    EXPECT_EQ(b[0]["update"]["lines"], 10);
    EXPECT_EQ(b[0]["update"]["result"], "running");
    EXPECT_EQ(b[1]["state"], "idle");
    EXPECT_TRUE(b[1]["update"].is_null());
    // The answer carries the server's time in a form utc_seconds reads.
    EXPECT_TRUE(serve::utc_seconds(line["now"].get<std::string>()).has_value());
}

TEST_F(Api, YieldCountsTheLastDay) {
    const auto res = get("/api/yield");
    ASSERT_TRUE(res);
    const json yield = json::parse(res->body);
    int passed = 0;
    int failed = 0;
    for (const json& hour : yield["hours"]) {
        passed += hour["passed"].get<int>();
        failed += hour["failed"].get<int>();
    }
    // Of the last day's rows, only u1 passed and only u2 failed: u3 is still running and u5 never
    // ended.
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(failed, 1);  // u4 ended 30 hours ago
    EXPECT_EQ(yield["causes"], json::parse(R"([{"cause": "Lost connection", "count": 1}])"));
}

TEST_F(Api, ARecordIsServedOnlyWhenTheStoreNamesItAndItIsTheOneNamed) {
    const auto named = get("/api/records/u1");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->status, 200);
    EXPECT_EQ(named->body, "record of u1");
    // The download is named after the update id.
    EXPECT_EQ(named->get_header_value("Content-Disposition"), "attachment; filename=\"u1.rec\"");

    const struct {
        const char* path;
        int status;
    } refused[] = {
        {"/api/records/nobody", 404},             // no such update
        {"/api/records/u3", 404},                 // the store names no record
        {"/api/records/u5", 404},                 // names a folder
        {"/api/records/u4", 404},                 // named, but not on the disk
        {"/api/records/..%2Fsecret.txt", 404},    // a path, not an id
        {"/api/records/%2E%2E/secret.txt", 404},  //
        {"/api/records/../../secret.txt", 404},   //
        {"/api/records/secret.txt", 404},         //
        {"/api/records/u1%00.txt", 404},          //
        {"/secret.txt", 404},                     // nothing else on the disk is served
        {"/api/records/", 404},                   //
    };
    // Every refused path gets 404, and no body may carry secret.txt's text. This holds whether the
    // id is unknown, names no record, names a folder or a missing file, or looks like a path in
    // any escaping.
    for (const auto& c : refused) {
        const auto res = get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body.find("not a record"), std::string::npos) << c.path;
    }

    // A record changed after the store named it is not passed off as that record.
    const auto changed = get("/api/records/u2");
    ASSERT_TRUE(changed);
    // u2's file is on the disk, but its hash differs from the row's. That is answered 409 with an
    // error naming SHA-256.
    EXPECT_EQ(changed->status, 409);
    EXPECT_NE(json::parse(changed->body)["error"].get<std::string>().find("SHA-256"), std::string::npos);
}

TEST_F(Api, ThePageComesFromTheProgramWithAPolicyThatKeepsItsScriptsItsOwn) {
    for (const char* path : {"/", "/page.js", "/page.css"}) {
        const auto res = get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        // Each part is served with a policy that lets scripts come only from the page's own
        // origin.
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    }
    // Nothing the page needs is fetched from elsewhere.
    for (const std::string_view part : {serve::page_html, serve::page_js, serve::page_css}) {
        std::string text(part);
        // The SVG namespace holds http: but is only an identifier, so one copy of it is removed
        // before the search.
        const std::string svg_namespace = "'http://www.w3.org/2000/svg'";  // a name, never fetched
        if (const std::size_t at = text.find(svg_namespace); at != std::string::npos)
            text.erase(at, svg_namespace.size());
        // The page parts may hold no outside URLs, imports or protocol-relative sources, and no
        // API that turns strings into markup.
        for (const char* outside :
             {"http:", "https:", "=\"//", "@import", "innerHTML", "outerHTML", "insertAdjacentHTML"})
            EXPECT_EQ(text.find(outside), std::string::npos) << outside;
    }
    // A POST to the updates path finds no route and gets 404.
    const auto post = client->Post("/api/updates", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404);
}

TEST_F(Api, ASecondServerOnTheSamePortIsRefused) {
    // Two servers sharing a port would each answer some of the browsers.
    serve::web_server second(*store, *store, folder);
    std::string error;
    // The port the first server holds must be refused at bind, with an error saying the server
    // cannot listen.
    EXPECT_FALSE(second.bind({"127.0.0.1", server->port()}, error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

// A missing file, a file that is not a database and a path without the sqlite: prefix each give no
// store and an error naming the problem.
TEST(OpenStore, SaysWhatIsWrongWithTheStore) {
    const std::string folder = serve_test::temp_folder();
    std::ofstream(folder + "notes.txt") << "not a database";
    const struct {
        std::string url;
        const char* says;
    } cases[] = {
        {"sqlite:" + folder + "absent.sqlite", "no store there yet"},
        {"sqlite:" + folder + "notes.txt", "not a database"},
        {folder + "absent.sqlite", "--db takes sqlite:PATH"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(serve::open_store(c.url, error), nullptr) << c.url;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::system(("rm -rf " + folder).c_str());
}

TEST(ParseListen, TakesAnAddressAndAPort) {
    serve::listen_address address;
    std::string error;
    // Brackets mark an IPv6 host and are not kept in host.
    ASSERT_TRUE(serve::parse_listen("[::1]:9000", address, error));
    EXPECT_EQ(address.host, "::1");
    EXPECT_EQ(address.port, 9000);
    ASSERT_TRUE(serve::parse_listen("0.0.0.0:0", address, error));
    EXPECT_FALSE(serve::is_loopback(address.host));
    // Refused are no port, no colon, an empty port, an empty host, a port above 65535, a port with
    // a trailing letter and an unbracketed IPv6 address, whose colons leave the port unclear.
    for (const char* bad : {"8080", "127.0.0.1", "127.0.0.1:", ":8080", "127.0.0.1:65536", "127.0.0.1:80x", "::1:80"})
        EXPECT_FALSE(serve::parse_listen(bad, address, error)) << bad;
}

}  // namespace
