// brontal-station and its history, the real programs against simulators:
// a station killed outright mid-batch loses no row, with an SQLite store and
// with the line's PostgreSQL store; a store that cannot be used stops the
// station before any port is touched; history's filters and formats.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "history.h"
#include "postgres_server.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a record ends: "exit N", "signal N", or "" when it shows no end.
std::string record_end(const std::string& path) {
    std::istringstream lines(read_text(path));
    std::string line;
    std::string end;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind;
        std::string ms;
        std::string code;
        fields >> kind >> ms >> code;
        if (kind == "exit" || kind == "signal") end = kind + " " + code;
    }
    return end;
}

// The child of parent whose command line names port; 0 for none.
int child_on(int parent, const std::string& port) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text("/proc/" + name + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        fields >> state >> ppid;
        if (ppid != parent) continue;
        std::string command = read_text("/proc/" + name + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(" " + port + " ") != std::string::npos) return std::stoi(name);
    }
    return 0;
}

class StationHistory : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "brontal-station-history-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
        for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
            std::ofstream(dir + "/" + name) << "line 1\nline 2\nline 3\n";
        }
    }
    void TearDown() override {
        for (test_support::background& sim : sims) {
            if (sim.pid > 0) test_support::stop_program(sim);
        }
        unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string start_sim(const std::vector<std::string>& options) {
        // Few progress bytes after Y: the wait for silence is long enough.
        std::vector<std::string> args{QUORVEL_SIM, "--active", "--y-bytes", "5"};
        args.insert(args.end(), options.begin(), options.end());
        sims.push_back(test_support::start_program(args, 10));
        return sims.back().first_line;
    }
    // A batch of one device a port, labelled U1, U2, ...
    std::vector<std::string> batch_args(const std::string& db, const std::string& out,
                                        const std::vector<std::string>& ports) {
        std::string text;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            text += ports[i] + " " + dir + "/one.txt " + dir + "/two.txt " + dir + "/three.txt - U" +
                    std::to_string(i + 1) + "\n";
        }
        const std::string manifest = out + ".txt";
        std::ofstream(manifest) << text;
        return {STATION_BINARY, "--db", db, "--station", "bench-3", "--out", out, "--manifest", manifest};
    }
    std::vector<history::update> rows(const std::string& db) {
        history::location where;
        std::string error;
        EXPECT_TRUE(history::parse_location(db, where, error)) << error;
        auto store = history::reader::open(where, error);
        EXPECT_NE(store, nullptr) << error;
        std::vector<history::update> found;
        if (store != nullptr) {
            EXPECT_TRUE(store->updates({}, found, error)) << error;
        }
        return found;
    }

    // A batch of two killed outright once both devices program themselves,
    // with the brontal of U2 as a power loss would (U1's goes on and ends by
    // itself), then a batch of one on the same store. Every row is there
    // once, none running: U1's ended as its record shows, U2's abandoned.
    void kill_mid_batch_then_run_again(const std::string& db) {
        const std::vector<std::string> ports = {start_sim({"--y-delay", "1000"}), start_sim({"--y-delay", "1000"})};
        const test_support::run_result killed = test_support::run_program(
            batch_args(db, dir + "/killed", ports), 60, false, "", [&](int pid, const std::string& out) {
                std::size_t programming = 0;
                for (std::size_t at = 0; (at = out.find(": programming", at)) != std::string::npos; ++at) {
                    ++programming;
                }
                if (programming < 2) return;
                const int second = child_on(pid, ports[1]);
                kill(pid, SIGKILL);
                if (second > 0) kill(second, SIGKILL);
            });
        ASSERT_EQ(killed.exit_code, -1) << killed.out << killed.err;
        std::vector<history::update> found = rows(db);
        ASSERT_EQ(found.size(), 2u);
        for (const history::update& row : found) EXPECT_EQ(row.result, "running") << row.slot;
        std::map<std::string, std::string> records;
        for (const history::update& row : found) records[row.slot] = row.record;
        // U1's brontal ends by itself.
        for (int i = 0; i < 150 && record_end(records["U1"]).empty(); ++i) usleep(100000);
        ASSERT_EQ(record_end(records["U1"]), "exit 0");
        ASSERT_EQ(record_end(records["U2"]), "");
        const std::string port = start_sim({});
        const test_support::run_result again = test_support::run_program(batch_args(db, dir + "/again", {port}), 60);
        EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_NE(again.err.find("2 updates that a station ended before they did are settled"), std::string::npos)
            << again.err;
        found = rows(db);
        ASSERT_EQ(found.size(), 3u);
        std::map<std::string, int> ids;
        for (const history::update& row : found) {
            ++ids[row.id];
            EXPECT_EQ(row.station, "bench-3");
            EXPECT_NE(row.ended_at, "") << row.id;
            if (row.record == records["U2"]) {
                EXPECT_EQ(row.result, "abandoned");
                EXPECT_FALSE(row.exit_code);
            } else {
                EXPECT_EQ(row.result, "done") << row.record;
                EXPECT_EQ(row.exit_code, 0) << row.record;
            }
        }
        EXPECT_EQ(ids.size(), 3u);
        const nlohmann::json report = nlohmann::json::parse(read_text(dir + "/again/report.json"));
        EXPECT_EQ(report["devices"][0]["history_id"], found[0].id);
    }

    std::string dir;
    std::vector<test_support::background> sims;
};

TEST_F(StationHistory, KilledMidBatchLosesNoRowOfItsSqliteStore) {
    kill_mid_batch_then_run_again("sqlite:" + dir + "/history.sqlite");
}

TEST_F(StationHistory, AStoreThatCannotBeUsedStopsTheStationBeforeAnyPort) {
    const std::string transcript = dir + "/sim.txt";
    const std::string port = start_sim({"--transcript", transcript});
    std::ofstream(dir + "/text.sqlite") << "not a store, only some text that is longer than a header";
    for (const std::string& db : {std::string("sqlite:/proc/none/history.sqlite"), "sqlite:" + dir + "/text.sqlite",
                                  std::string("mysql://db/line")}) {
        const test_support::run_result r = test_support::run_program(batch_args(db, dir + "/out", {port}), 30);
        EXPECT_EQ(r.exit_code, 2) << db << r.err;
        EXPECT_NE(r.err.find("nothing was started"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir + "/out")) << db;
    }
    usleep(200000);
    // The device heard nothing: the transcript holds its header alone.
    EXPECT_EQ(read_text(transcript).find("\n    "), std::string::npos) << read_text(transcript);
}

TEST_F(StationHistory, HistoryFiltersAndFormats) {
    const std::string db = "sqlite:" + dir + "/history.sqlite";
    const std::string ok = start_sim({});
    const std::string failing = start_sim({"--reject-line-always", "1:2"});
    const test_support::run_result batch = test_support::run_program(batch_args(db, dir + "/out", {ok, failing}), 60);
    ASSERT_EQ(batch.exit_code, 1) << batch.out << batch.err;
    struct {
        std::vector<std::string> options;
        int exit_code;
        const char* holds;
        std::size_t lines;  // of standard output
    } cases[] = {
        {{}, 0, "U2", 3},
        {{"--result", "failed"}, 0, "U2", 2},
        {{"--result", "done", "--format", "csv"}, 0, ",U1,", 2},
        {{"--station", "another"}, 0, "STARTED", 1},
        {{"--since", "1h", "--format", "json"}, 0, "\"slot\": \"U1\"", 0},
        {{"--since", "2100-01-01", "--format", "json"}, 0, "[]", 1},
        {{"--since", "last week"}, 2, "", 0},
        {{"--result", "lost"}, 2, "", 0},
        {{"--format", "xml"}, 2, "", 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{STATION_BINARY, "history", "--db", db};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const test_support::run_result r = test_support::run_program(args, 30);
        const std::string shown = c.options.empty() ? "(none)" : c.options[0] + " " + c.options.back();
        EXPECT_EQ(r.exit_code, c.exit_code) << shown << r.err;
        EXPECT_NE(r.out.find(c.holds), std::string::npos) << shown << r.out;
        if (c.lines > 0) {
            EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines) << shown;
        }
    }
    const test_support::run_result json =
        test_support::run_program({STATION_BINARY, "history", "--db", db, "--format", "json"}, 30);
    const nlohmann::json parsed = nlohmann::json::parse(json.out);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["result"], "failed");
    EXPECT_EQ(parsed[0]["exit_code"], 7);
    EXPECT_EQ(parsed[0]["file2"], dir + "/two.txt");
    EXPECT_EQ(parsed[0]["file2_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(parsed[1]["result"], "done");
    EXPECT_EQ(parsed[1]["lines"], 9);
    EXPECT_FALSE(parsed[1]["record_sha256"].get<std::string>().empty());
    const test_support::run_result missing =
        test_support::run_program({STATION_BINARY, "history", "--db", "sqlite:" + dir + "/none.sqlite"}, 30);
    EXPECT_EQ(missing.exit_code, 1);
}

class LineStation : public StationHistory {
protected:
    static void SetUpTestSuite() {
        server = new test_support::postgres_server;
        bool missing = false;
        if (!server->create(problem, missing) && !missing) problem = "FAIL " + problem;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (problem.rfind("FAIL ", 0) == 0) FAIL() << problem;
        if (!problem.empty()) GTEST_SKIP() << problem;
        StationHistory::SetUp();
    }
    static test_support::postgres_server* server;
    static std::string problem;
};

test_support::postgres_server* LineStation::server = nullptr;
std::string LineStation::problem;

TEST_F(LineStation, KilledMidBatchLosesNoRowOfTheLinesStore) {
    std::string why;
    ASSERT_TRUE(server->make_database("killed", why)) << why;
    kill_mid_batch_then_run_again(server->uri("killed"));
    EXPECT_EQ(server->scalar("killed", "SELECT count(*) FROM updates WHERE result <> 'running'"), "3");
}

TEST_F(LineStation, AWrongPasswordStopsTheStationAndKeepsThePasswordUnsaid) {
    std::string why;
    ASSERT_TRUE(server->make_database("refused", why)) << why;
    const std::string port = start_sim({});
    const test_support::run_result r =
        test_support::run_program(batch_args(server->uri("refused", "wrong-one"), dir + "/out", {port}), 30);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("postgresql://brontal:***@/refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wrong-one"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/out"));
}

}  // namespace
