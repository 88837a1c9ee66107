// brontal-station serve under 50 browsers polling at once: the real server in
// its own process over a store of a busy line (a station writing progress all
// the while), and the browsers from this process over loopback, each as the
// page does it: the page's files once, /api/stations every second, /api/yield
// every 15 s. Every browser asks at the same instant, the worst case. Prints
// each answer's time; fails when a request fails, or (not --quick) when the
// 99th percentile is above 100 ms.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "store_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;
using serve_test::time_ago;

// --quick cuts the run to 3 s and the store to 2000 rows.
struct options {
    std::string station;
    std::string out;
    int browsers = 50;
    int seconds = 30;
    bool quick = false;
};

// A line of 6 stations with 8 slots each and three days of updates, 5% failed.
void fill(serve_test::store_fixture& store, int rows) {
    // The whole fill is one transaction, so it is one commit however many rows there are.
    store.exec("BEGIN");
    for (int i = 0; i < rows; ++i) {
        const std::string station = "S" + std::to_string(i % 6 + 1);
        // The station cycles with i % 6 and the slot with i / 6 % 8. For example, i = 13 gives
        // station S2, slot 3 and port /dev/ttyUSB2.
        const std::string slot = std::to_string(i / 6 % 8 + 1);
        // This spreads rows from about three days back to the present. i = 0 gives 259260 s ago;
        // with 20000 rows, the last row gives 259200 / 20000 = 12 (integer division), plus 60, so
        // 72 s ago. Each update started 240 s before it ended.
        const std::int64_t ago = static_cast<std::int64_t>(rows - i) * 3 * 86400 / rows + 60;
        // i % 20 == 7 marks one row in 20 as failed. Half of those, the ones where i % 40 == 7,
        // say "Lost connection".
        const bool failed = i % 20 == 7;
        serve_test::row row = {{"id", "u" + std::to_string(i)},
                               {"station", station},
                               {"slot", slot},
                               {"unit", "SN-" + std::to_string(100000 + i)},
                               {"port", "/dev/ttyUSB" + std::to_string(i / 6 % 8)},
                               {"file1", "boot.s19"},
                               {"file2", "app.hex"},
                               {"file3", "data.txt"},
                               {"started_at", time_ago(ago + 240)},
                               {"ended_at", time_ago(ago)},
                               {"result", failed ? "failed" : "done"},
                               {"exit_code", failed ? "#6" : "#0"},
                               {"lines", "#4000"}};
        if (failed) row["message"] = i % 40 == 7 ? "Lost connection" : "Line 1234 was not accepted";
        store.update(row);
    }
    // One running update per station and slot, 48 in all, each linked from its slot's row. These
    // are the rows the writer thread keeps changing.
    for (int s = 1; s <= 6; ++s) {
        for (int slot = 1; slot <= 8; ++slot) {
            const std::string id = "run-" + std::to_string(s) + "-" + std::to_string(slot);
            store.update({{"id", id},
                          {"station", "S" + std::to_string(s)},
                          {"slot", std::to_string(slot)},
                          {"unit", "SN-RUN"},
                          {"started_at", time_ago(30)},
                          {"result", "running"},
                          {"phase", "file"},
                          {"current_file", "#2"},
                          {"lines", "#0"},
                          {"lines_total", "#4000"}});
            store.slot({{"station", "S" + std::to_string(s)},
                        {"slot", std::to_string(slot)},
                        {"state", "running"},
                        {"update_id", id}});
        }
    }
    store.exec("COMMIT");
}

// One instance is shared by all browser threads. The mutex guards the map, because threads add to
// it at the same time. Failures are atomic and counted without the lock.
struct samples {
    std::mutex lock;
    std::map<std::string, std::vector<double>> ms;  // by path
    std::atomic<int> failures{0};
    void add(const std::string& path, double value) {
        const std::lock_guard<std::mutex> hold(lock);
        ms[path].push_back(value);
    }
};

// Nearest rank on a sorted copy: index p / 100 × (n − 1), rounded. With 30 values, p99 gives
// 29.21, so index 29, the maximum; p50 gives 15.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Each browser has its own keep-alive client. A request with no answer or a status other than 200
// counts as a failure and is not timed.
void browse(int port, clock_type::time_point start, int seconds, samples& results) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const auto get = [&](const std::string& path) {
        const auto before = clock_type::now();
        const auto res = client.Get(path.c_str());
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - before).count();
        if (!res || res->status != 200) {
            ++results.failures;
            return;
        }
        results.add(path, ms);
    };
    std::this_thread::sleep_until(start);
    for (const char* path : {"/", "/page.js", "/page.css"}) get(path);
    for (int tick = 0; tick < seconds; ++tick) {
        // The sleeps go to absolute times, so a slow answer does not push later polls back, and
        // every browser wakes at the same instant. /api/yield is asked at ticks 0, 15, 30 and so
        // on, which is twice in 30 s.
        std::this_thread::sleep_until(start + std::chrono::seconds(tick + 1));
        get("/api/stations");
        if (tick % 15 == 0) get("/api/yield");
    }
}

}  // namespace

int main(int argc, char** argv) {
    options given;
    // The loop runs while a value follows the current argument, or when the current argument is a
    // trailing --quick. Unknown arguments are skipped. A --seconds that comes after --quick
    // overrides its 3 s.
    for (int i = 1; i + 1 < argc || (i < argc && std::string(argv[i]) == "--quick"); ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            given.quick = true;
            given.seconds = 3;
        } else if (arg == "--station") {
            given.station = argv[++i];
        } else if (arg == "--out") {
            given.out = argv[++i];
        } else if (arg == "--browsers") {
            given.browsers = std::atoi(argv[++i]);
        } else if (arg == "--seconds") {
            given.seconds = std::atoi(argv[++i]);
        }
    }
    if (given.station.empty() || given.browsers < 1 || given.seconds < 1) {
        std::fprintf(
            stderr,
            "usage: serve_load --station BRONTAL-STATION [--browsers N] [--seconds N] [--out FILE] [--quick]\n");
        return 2;
    }

    const std::string folder = serve_test::temp_folder();
    const int rows = given.quick ? 2000 : 20000;
    {
        // The block closes the fixture before the server opens the same file.
        serve_test::store_fixture store(folder + "history.sqlite");
        fill(store, rows);
    }
    auto server = test_support::start_program(
        {given.station, "serve", "--db", "sqlite:" + folder + "history.sqlite", "--listen", "127.0.0.1:0"}, 10);
    const std::size_t at = server.first_line.find("127.0.0.1:");
    if (at == std::string::npos) {
        std::fprintf(stderr, "serve_load: the server did not start: %s\n", server.first_line.c_str());
        return 1;
    }
    const int port = std::atoi(server.first_line.c_str() + at + 10);

    // A station writing its progress while the browsers read.
    std::atomic<bool> writing{true};
    // Every 200 ms this sets lines on the running rows to step × 16 % 4000, which wraps to 0 at
    // step 250. It stops only after every browser has been joined.
    std::thread station([&] {
        serve_test::store_fixture store_writer(folder + "history.sqlite", false);
        for (int step = 0; writing; ++step) {
            store_writer.exec("UPDATE updates SET lines = " + std::to_string(step * 16 % 4000) +
                              " WHERE result = 'running'");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    samples results;
    // The start is set 500 ms ahead, so that all threads exist before the first request.
    const auto start = clock_type::now() + std::chrono::milliseconds(500);
    std::vector<std::thread> browsers;
    for (int i = 0; i < given.browsers; ++i)
        browsers.emplace_back(browse, port, start, given.seconds, std::ref(results));
    for (std::thread& browser : browsers) browser.join();
    // The order is: browsers done, writer stopped, server stopped, then the folder removed.
    writing = false;
    station.join();
    test_support::stop_program(server);
    std::system(("rm -rf " + folder).c_str());

    std::string report = "# brontal-station serve under " + std::to_string(given.browsers) +
                         " browsers polling at once\n\n" + std::to_string(given.seconds) + " s, a store of " +
                         std::to_string(rows) + " updates and 48 running slots, a station writing progress every " +
                         "200 ms; every browser asks at the same instant.\n\n" +
                         "| request | answers | median ms | p95 ms | p99 ms | max ms |\n|---|---|---|---|---|---|\n";
    std::vector<double> polls;
    // The map is ordered by path, so the table is sorted by path. Only /api/ answers go into the
    // pooled p99 verdict; the page's files are reported but not judged.
    for (const auto& [path, values] : results.ms) {
        char line[200];
        std::snprintf(line, sizeof line, "| %s | %zu | %.1f | %.1f | %.1f | %.1f |\n", path.c_str(), values.size(),
                      percentile(values, 50), percentile(values, 95), percentile(values, 99),
                      *std::max_element(values.begin(), values.end()));
        report += line;
        if (path.rfind("/api/", 0) == 0) polls.insert(polls.end(), values.begin(), values.end());
    }
    // If no API answer was timed, the p99 is 0, so the check below passes.
    const double p99 = polls.empty() ? 0.0 : percentile(polls, 99);
    const auto within = std::count_if(polls.begin(), polls.end(), [](double ms) { return ms <= 100.0; });
    char verdict[200];
    std::snprintf(verdict, sizeof verdict, "\nFailed requests: %d. API answers within 100 ms: %ld of %zu.\n",
                  results.failures.load(), static_cast<long>(within), polls.size());
    report += verdict;
    std::fputs(report.c_str(), stdout);
    if (!given.out.empty()) {
        std::FILE* out = std::fopen(given.out.c_str(), "w");
        if (out != nullptr) {
            std::fputs(report.c_str(), out);
            std::fclose(out);
        }
    }
    // Failed requests fail the run even with --quick; the 100 ms bound is checked only without it.
    if (results.failures > 0) return 1;
    if (!given.quick && p99 > 100.0) {
        std::fprintf(stderr, "serve_load: the 99th percentile is %.1f ms, above 100 ms\n", p99);
        return 1;
    }
    return 0;
}
