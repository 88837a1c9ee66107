// brontal-station serve as a supervisor sees it: the real program over a store
// of known rows, its page in Debian's headless Chromium driven through
// chromedriver. The test writes the rows a running station would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "run_program.h"
#include "store_fixture.h"

namespace {

using nlohmann::json;
using serve_test::time_ago;

// Binding to port 0 on the loopback address makes the kernel choose a free port. The number is
// read back with getsockname and the socket closed, so the caller can hand the port to another
// process.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The port in "... at http://127.0.0.1:PORT/ ...".
int port_in(const std::string& line) {
    const std::size_t at = line.find("127.0.0.1:");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 10);
}

// One headless Chromium, through chromedriver's WebDriver API.
class browser {
public:
    // Starts the driver on a free port with its log in the folder and polls its status page up to
    // 100 times, 100 ms apart. It then asks for a browser session; if no session id comes back,
    // id_ stays empty and ready() reports false.
    explicit browser(const std::string& folder) {
        const int port = free_port();
        driver_ = test_support::start_program(
            {CHROMEDRIVER, "--port=" + std::to_string(port), "--log-path=" + folder + "chromedriver.log"}, 20);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
        // Each reply may take up to 60 s before the call counts as failed.
        client_->set_read_timeout(60);
        for (int i = 0; i < 100 && !client_->Get("/status"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // No sandbox (CI runs as root) and nothing that reaches for the network.
        const json args = {"--headless",
                           "--no-sandbox",
                           "--disable-gpu",
                           "--disable-quic",
                           "--no-first-run",
                           "--disable-background-networking",
                           "--disable-component-update",
                           "--disable-sync",
                           "--disable-dev-shm-usage",
                           "--window-size=1280,1350",
                           "--user-data-dir=" + folder + "chromium-profile"};
        // The browser's binary and arguments go under the vendor options key inside alwaysMatch,
        // the capability form the driver takes for a new session.
        const json session = call(
            "POST", "/session",
            {{"capabilities", {{"alwaysMatch", {{"goog:chromeOptions", {{"binary", CHROMIUM}, {"args", args}}}}}}}});
        id_ = session.value("sessionId", "");
    }
    ~browser() {
        // The session is deleted only when one was made; the driver process is stopped either way.
        if (!id_.empty()) client_->Delete(("/session/" + id_).c_str());
        test_support::stop_program(driver_);
    }
    browser(const browser&) = delete;
    browser& operator=(const browser&) = delete;

    bool ready() const { return !id_.empty(); }
    void open(const std::string& url) { call("POST", "/session/" + id_ + "/url", {{"url", url}}); }
    // The value of a script's return.
    json run(const std::string& script) {
        // Runs the script synchronously in the page with no arguments. The result is its return
        // value, or null when the call fails.
        return call("POST", "/session/" + id_ + "/execute/sync", {{"script", script}, {"args", json::array()}});
    }
    // Polls a script until it returns true; false after seconds.
    bool wait_for(const std::string& script, double seconds) {
        const double end = test_support::now_seconds() + seconds;
        while (test_support::now_seconds() < end) {
            if (run(script) == true) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void screenshot(const std::string& path) {
        // The screenshot arrives as base64 text in the reply's value and is written out decoded,
        // as binary.
        const json shot = call("GET", "/session/" + id_ + "/screenshot", nullptr);
        std::ofstream(path, std::ios::binary) << decode_base64(shot.get<std::string>());
    }

private:
    // GET goes out without a body and every other method as a JSON POST. The result is the reply's
    // value member, or null when no reply came, when the body is not JSON (parsing with exceptions
    // off marks it discarded) or when it has no value.
    json call(const char* method, const std::string& path, const json& body) {
        const auto res = std::string(method) == "GET" ? client_->Get(path.c_str())
                                                      : client_->Post(path.c_str(), body.dump(), "application/json");
        if (!res) return nullptr;
        const json answer = json::parse(res->body, nullptr, false);
        if (answer.is_discarded() || !answer.contains("value")) return nullptr;
        return answer["value"];
    }
    // Takes 6 bits per alphabet character and emits a byte whenever 8 or more have gathered;
    // padding, line breaks and any other character are skipped. For TWE=, T and W give 12 bits and
    // the byte M, E brings 10 bits and the byte a, and the last 2 bits are dropped. The buffer may
    // wrap as it shifts, which does no harm because only its low bits are read.
    static std::string decode_base64(const std::string& text) {
        std::string bytes;
        unsigned buffer = 0;
        int bits = 0;
        for (const char c : text) {
            const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            const std::size_t value = alphabet.find(c);
            if (value == std::string::npos) continue;
            buffer = (buffer << 6) | static_cast<unsigned>(value);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                bytes.push_back(static_cast<char>((buffer >> bits) & 0xff));
            }
        }
        return bytes;
    }

    // The driver process, stopped by the destructor.
    test_support::background driver_;
    std::unique_ptr<httplib::Client> client_;
    // Empty until a session exists; every session path is built from it.
    std::string id_;
};

// The slots' rows as the page shows them: station, slot, state, unit, cause.
const char* const slot_rows_script = R"(
    return Array.from(document.querySelectorAll('tr.slot')).map(function (row) {
      const cells = row.querySelectorAll('td');
      return [row.dataset.station, row.dataset.slot, cells[2].textContent, cells[3].textContent, cells[6].textContent];
    });)";

// Each test starts with a store of three updates and their slots, a running serve process over
// that store, and a browser showing its page. The rows carry markup in a unit and in a message, an
// ampersand in a station name and a running update with progress.
class Page : public ::testing::Test {
protected:
    void SetUp() override {
        folder = serve_test::temp_folder();
        store = std::make_unique<serve_test::store_fixture>(folder + "history.sqlite");
        store->update({{"id", "a1"},
                       {"station", "A"},
                       {"slot", "1"},
                       {"unit", "<i>SN-1</i>"},
                       {"port", "/dev/ttyUSB0"},
                       {"file1", "boot.s19"},
                       {"started_at", time_ago(4000)},
                       {"ended_at", time_ago(3900)},
                       {"result", "done"},
                       {"exit_code", "#0"}});
        store->update({{"id", "a2"},
                       {"station", "A"},
                       {"slot", "2"},
                       {"unit", "SN-2"},
                       {"port", "/dev/ttyUSB1"},
                       {"started_at", time_ago(2000)},
                       {"ended_at", time_ago(1900)},
                       {"result", "failed"},
                       {"exit_code", "#6"},
                       {"message", "Lost connection <img src=x onerror=\"document.title='owned'\">"},
                       {"record", folder + "a2.rec"}});
        store->update({{"id", "b1"},
                       {"station", "B & C"},
                       {"slot", "1"},
                       {"unit", "SN-3"},
                       {"port", "COM3"},
                       {"file2", "app.hex"},
                       {"started_at", time_ago(30)},
                       {"result", "running"},
                       {"phase", "file"},
                       {"current_file", "#2"},
                       {"lines", "#10"},
                       {"lines_total", "#40"}});
        store->slot(
            {{"station", "A"}, {"slot", "1"}, {"port", "/dev/ttyUSB0"}, {"state", "done"}, {"update_id", "a1"}});
        store->slot(
            {{"station", "A"}, {"slot", "2"}, {"port", "/dev/ttyUSB1"}, {"state", "failed"}, {"update_id", "a2"}});
        store->slot({{"station", "B & C"}, {"slot", "1"}, {"port", "COM3"}, {"state", "running"}, {"update_id", "b1"}});
        // The record file named by a2's row, fetched through the page later.
        std::ofstream(folder + "a2.rec") << "the bytes of a2";

        // Listening on port 0 lets the program pick a port, which is read back from the first line
        // the program prints.
        server =
            test_support::start_program({STATION_BINARY, "serve", "--db", store->url(), "--listen", "127.0.0.1:0"}, 10);
        const int port = port_in(server.first_line);
        ASSERT_GT(port, 0) << server.first_line;
        url = "http://127.0.0.1:" + std::to_string(port) + "/";
        chromium = std::make_unique<browser>(folder);
        ASSERT_TRUE(chromium->ready()) << "chromedriver did not start Chromium: see " << folder << "chromedriver.log";
        chromium->open(url);
        // Three slot rows mean the page has loaded and drawn every slot in the store.
        ASSERT_TRUE(chromium->wait_for("return document.querySelectorAll('tr.slot').length === 3;", 20));
    }
    void TearDown() override {
        // The browser goes first, while the server it talks to is still up. The folder is kept
        // after a failure so the store and the driver log can be looked at.
        chromium.reset();
        test_support::stop_program(server);
        if (!HasFailure()) std::system(("rm -rf " + folder).c_str());
    }

    std::string folder;
    std::unique_ptr<serve_test::store_fixture> store;
    test_support::background server;
    std::string url;
    std::unique_ptr<browser> chromium;
};

TEST_F(Page, ShowsEverySlotWithItsResultInWordsAndEveryLabelAsText) {
    // Each state shows a symbol with a word, and done reads as passed. The unit and message markup
    // come back as literal text.
    EXPECT_EQ(chromium->run(slot_rows_script), json::parse(R"([
        ["A", "1", "\u2714passed", "<i>SN-1</i>", ""],
        ["A", "2", "\u2718failed", "SN-2", "Lost connection <img src=x onerror=\"document.title='owned'\">"],
        ["B & C", "1", "\u25b6running", "SN-3", ""]])"));
    // The labels and messages made no elements of their own.
    EXPECT_EQ(chromium->run("return document.querySelectorAll('main i, main img').length;"), 0);
    // Had the message's image tag become an element, its error handler would have set this title.
    EXPECT_NE(chromium->run("return document.title;"), "owned");
    EXPECT_EQ(chromium->run("return document.querySelector('tr[data-station=\"B & C\"] .progress').textContent;"),
              "file 2 of 3 (app.hex), 10 / 40 lines");

    // The causes list is waited for because it may fill after the slot rows; it holds the one
    // failure's message.
    ASSERT_TRUE(chromium->wait_for("return document.querySelectorAll('#causes li').length === 1;", 10));
    EXPECT_EQ(chromium->run("return document.querySelector('#causes li').textContent;"),
              "Lost connection <img src=x onerror=\"document.title='owned'\"> \u2014 1 failure");
    // Only ended updates count: a1 passed and a2 failed, while the running b1 is left out, so 1 of
    // 2 gives 50%.
    EXPECT_EQ(chromium->run("return document.getElementById('yield-total').textContent;"),
              "\u2714 1 passed, \u2718 1 failed of 2 (50% passed)");

    // The history of a unit, and the record of its failure by a link.
    chromium->run(
        "document.getElementById('lookup-unit').value = 'SN-2';"
        "document.getElementById('lookup-form').requestSubmit();");
    ASSERT_TRUE(chromium->wait_for("return document.querySelectorAll('#lookup-table tbody tr').length === 1;", 10));
    // The link names the update id, not the record's path on disk.
    const json link = chromium->run("return document.querySelector('#lookup-table a').getAttribute('href');");
    EXPECT_EQ(link, "/api/records/a2");
    // A synchronous request from the page reads the record through the same server and returns its
    // bytes as text.
    const json record = chromium->run(
        "const request = new XMLHttpRequest(); request.open('GET', '/api/records/a2', false); request.send();"
        "return request.responseText;");
    EXPECT_EQ(record, "the bytes of a2");

    // Setting BRONTAL_SCREENSHOT to a file path keeps a picture of the page.
    if (const char* path = std::getenv("BRONTAL_SCREENSHOT")) chromium->screenshot(path);
}

TEST_F(Page, FollowsASlotFromRunningToDoneWithoutAReload) {
    // A flag on the window survives only while the same document stays loaded. A reload would drop
    // it, and the last check would catch that.
    chromium->run("window.sameDocument = true;");
    const std::string row = "document.querySelector('tr[data-station=\"B & C\"][data-slot=\"1\"]')";

    // The running update moves on to file 3 and 35 of 40 lines, and the row must show this without
    // a reload.
    store->update({{"id", "b1"},
                   {"station", "B & C"},
                   {"slot", "1"},
                   {"unit", "SN-3"},
                   {"port", "COM3"},
                   {"file2", "app.hex"},
                   {"started_at", time_ago(30)},
                   {"result", "running"},
                   {"phase", "file"},
                   {"current_file", "#3"},
                   {"lines", "#35"},
                   {"lines_total", "#40"}});
    EXPECT_TRUE(chromium->wait_for("return " + row + ".textContent.includes('35 / 40 lines');", 10));

    const double changed_at = test_support::now_seconds();
    // The same id is rewritten as ended and done, and its slot is set to done, as a station would
    // write them at the end.
    store->update({{"id", "b1"},
                   {"station", "B & C"},
                   {"slot", "1"},
                   {"unit", "SN-3"},
                   {"port", "COM3"},
                   {"started_at", time_ago(30)},
                   {"ended_at", time_ago(0)},
                   {"result", "done"},
                   {"exit_code", "#0"}});
    store->slot({{"station", "B & C"}, {"slot", "1"}, {"port", "COM3"}, {"state", "done"}, {"update_id", "b1"}});
    // The state cell must turn to passed within 10 s.
    ASSERT_TRUE(chromium->wait_for("return " + row + ".querySelector('.state').textContent === '\u2714passed';", 10));
    // The page polls every second; on a loaded machine the browser may be late.
    std::printf("the page showed the change after %.1f s\n", test_support::now_seconds() - changed_at);
    EXPECT_EQ(chromium->run("return window.sameDocument === true;"), true);
}

// Each refused command line must exit with code 2 and name the problem on stderr. The cases are an
// absent store, a store path without the sqlite: prefix, a listen value without a port, a flag
// with no value and an unknown flag.
TEST(ServeCommand, RefusesWhatItCannotServeAndSaysWhereItListens) {
    const std::string folder = serve_test::temp_folder();
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"--db", "sqlite:" + folder + "absent.sqlite"}, "cannot read the store"},
        {{"--db", folder + "history.sqlite"}, "--db takes sqlite:PATH"},
        {{"--listen", "8080"}, "ADDRESS:PORT"},
        {{"--listen"}, "--listen needs a value"},
        {{"--port", "80"}, "unknown argument --port"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {STATION_BINARY, "serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = test_support::run_program(args, 10);
        EXPECT_EQ(run.exit_code, 2) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }

    serve_test::store_fixture store(folder + "history.sqlite");
    auto server =
        test_support::start_program({STATION_BINARY, "serve", "--db", store.url(), "--listen", "0.0.0.0:0"}, 10);
    std::string second_line;
    // The second line is read a byte at a time from the program's output, stopping at a newline or
    // at the end of output.
    for (char c = 0; read(server.out, &c, 1) == 1 && c != '\n';) second_line.push_back(c);
    EXPECT_NE(server.first_line.find("http://0.0.0.0:"), std::string::npos) << server.first_line;
    // Listening on every address must show in the first line's URL, and the second line must warn
    // that other machines can reach it.
    EXPECT_NE(second_line.find("every machine that reaches this one"), std::string::npos) << second_line;
    // A clean stop must exit with 0.
    EXPECT_EQ(test_support::stop_program(server), 0);
    std::system(("rm -rf " + folder).c_str());
}

// A real station updating a simulated device, its rows written to the store
// the page reads: the supervisor sees the slot run and pass.
TEST(PageOfARunningStation, FollowsARealUpdateFromRunningToPassed) {
    // A simulated device, a real station process updating it with three files, a serve process and
    // a browser run together. The page must show the slot running, then passed.
    const std::string folder = serve_test::temp_folder();
    const test_support::sample_files files = test_support::write_sample_files(folder);
    auto sim = test_support::start_program({QUORVEL_SIM, "--transcript", folder + "sim.txt", "--active"}, 10);
    // The simulator's first line is the pseudo-terminal it serves and must start with /dev/pts/.
    ASSERT_EQ(sim.first_line.rfind("/dev/pts/", 0), 0U) << sim.first_line;
    const std::string db = "sqlite:" + folder + "history.sqlite";
    auto station =
        test_support::start_program({STATION_BINARY, "--db", db, "--station", "bench <1>", "--out", folder + "out",
                                     "-f", files.one, files.two, files.three, sim.first_line},
                                    10);
    // The station makes the store before it touches a port.
    test_support::background server;
    // Serve refuses a store that is not there yet, so it is started again up to 50 times, 100 ms
    // apart, until its first line carries a port. A process from a failed try is stopped before
    // the next start.
    for (int attempt = 0; attempt < 50 && port_in(server.first_line) <= 0; ++attempt) {
        if (server.pid > 0) test_support::stop_program(server);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server = test_support::start_program({STATION_BINARY, "serve", "--db", db, "--listen", "127.0.0.1:0"}, 10);
    }
    ASSERT_GT(port_in(server.first_line), 0) << server.first_line;
    {
        // The browser lives in this block, so its session and driver end before the processes are
        // stopped.
        browser chromium(folder);
        ASSERT_TRUE(chromium.ready());
        chromium.open("http://127.0.0.1:" + std::to_string(port_in(server.first_line)) + "/");
        const std::string state = "document.querySelector('tr.slot[data-station=\"bench <1>\"] .state')";
        // brontal waits 5 s for the device's silence at the end: the slot runs that long at least.
        EXPECT_TRUE(
            chromium.wait_for("return " + state + " !== null && " + state + ".textContent === '\u25b6running';", 20));
        EXPECT_TRUE(
            chromium.wait_for("return " + state + " !== null && " + state + ".textContent === '\u2714passed';", 30));
    }
    // The page's server stops first, then the station, then the device it updates.
    test_support::stop_program(server);
    test_support::stop_program(station);
    test_support::stop_program(sim);
    std::system(("rm -rf " + folder).c_str());
}

}  // namespace
