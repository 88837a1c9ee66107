#include "web_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "history.h"
#include "line_view.h"
#include "listen_socket.h"
#include "sha256.h"

namespace serve {

namespace {

using nlohmann::json;

// Every browser holds a connection open between its polls, and each open
// connection holds a worker: fifty browsers need more than the default eight.
constexpr std::size_t workers = 96;
// A browser polls every second: its connection stays open across the gap.
constexpr time_t keep_alive_seconds = 3;
constexpr std::size_t keep_alive_requests = 1000;
constexpr int yield_hours = 24;

// The page and its parts come from here alone, and a device's text in them is
// data, never code.
const char* const page_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Text from a device may hold bytes that are not UTF-8: they become U+FFFD
// rather than ending the answer.
std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void answer_json(httplib::Response& res, const json& value) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(json_text(value), "application/json");
}

void answer_error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    answer_json(res, json{{"error", message}});
}

// A file name for the download's header: what a browser could take for a
// path, a quote or the header's end is replaced.
std::string download_name(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain) c = '_';
    }
    if (name.empty() || name.front() == '.') name = "record" + name;
    return name;
}

// A folder or a device named as a record is not one.
bool read_whole(const std::string& path, std::string& bytes) {
    std::error_code failed;
    if (!std::filesystem::is_regular_file(path, failed)) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

std::string sha256_of(const std::string& bytes) {
    ::sha256::state state;
    ::sha256::begin(state);
    ::sha256::add(state, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return ::sha256::hex(::sha256::end(state)).data();
}

// One answer made at most `fresh` ago, shared by every request meanwhile: fifty
// browsers polling at the same instant cost the store one query, not fifty.
// Once there is an answer, one request makes the next while the others still
// get the last one, so that none waits for a slow store.
class shared_answer {
public:
    explicit shared_answer(std::chrono::milliseconds how_fresh) : fresh(how_fresh) {}

    using maker = std::function<int(json&, std::string&)>;

    // Makes the next answer ahead of the requests, unlocked; a store that
    // fails keeps the last one.
    void refresh(const maker& make) {
        json value;
        std::string error;
        if (make(value, error) != 200) return;
        std::string made_body = json_text(value);
        const std::lock_guard<std::mutex> hold(lock);
        body = std::move(made_body);
        made = true;
        made_at = std::chrono::steady_clock::now();
    }

    void answer(httplib::Response& res, const maker& make) {
        std::unique_lock<std::mutex> hold(lock);
        const auto now = std::chrono::steady_clock::now();
        const bool stale = !made || now - made_at >= fresh;
        if (stale && (!made || !making)) {
            making = true;
            // The first answer is waited for; later ones are made unlocked.
            if (made) hold.unlock();
            json value;
            std::string error;
            const int status = make(value, error);
            std::string made_body = status == 200 ? json_text(value) : std::string();
            if (!hold.owns_lock()) hold.lock();
            making = false;
            if (status != 200) return answer_error(res, status, error);
            body = std::move(made_body);
            made = true;
            made_at = now;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(body, "application/json");
    }

private:
    const std::chrono::milliseconds fresh;
    std::mutex lock;
    bool made = false;
    bool making = false;
    std::chrono::steady_clock::time_point made_at;
    std::string body;
};

// The page polls every second and must show a change within two.
constexpr std::chrono::milliseconds stations_fresh{300};
// The yield is drawn by the hour; it is made again this often ahead of the
// requests, which make it themselves only when that has stopped.
constexpr std::chrono::milliseconds yield_ahead{4000};
constexpr std::chrono::milliseconds yield_fresh{10000};

}  // namespace

struct web_server::impl {
    line_store& store;
    line_store& yield_store;
    std::string record_folder;
    httplib::Server http;
    shared_answer stations{stations_fresh};
    shared_answer yield{yield_fresh};
    std::intptr_t listening = -1;

    // Reading a day of rows takes longer than a poll may wait: the yield is
    // made ahead, by a thread of its own, and requests take the last one.
    std::thread yield_maker;
    std::mutex maker_lock;
    std::condition_variable maker_wakes;
    bool stopping = false;

    int make_yield(json& value, std::string& error) {
        const std::int64_t now = now_seconds();
        update_filter filter;
        // An update that ended in the first hour may have started the one before.
        if (!history::normalise_since(utc_text(now - std::int64_t{yield_hours + 1} * 3600), filter.since)) {
            error = "no time to start the yield from";
            return 500;
        }
        filter.columns = {"result", "exit_code", "message", "started_at", "ended_at"};
        json rows;
        if (!yield_store.updates(filter, rows, error)) {
            error = "the store: " + error;
            return 503;
        }
        value = yield_of(rows, now, yield_hours);
        return 200;
    }

    void make_yield_ahead() {
        std::unique_lock<std::mutex> hold(maker_lock);
        while (!stopping) {
            hold.unlock();
            yield.refresh([this](json& value, std::string& error) { return make_yield(value, error); });
            hold.lock();
            maker_wakes.wait_for(hold, yield_ahead, [this] { return stopping; });
        }
    }

    impl(line_store& given_store, line_store& given_yield_store, std::string folder)
        : store(given_store), yield_store(given_yield_store), record_folder(std::move(folder)) {}

    void page(const char* path, std::string_view body, const char* type) {
        http.Get(path, [body, type](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy", page_policy);
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Cache-Control", "no-cache");
            res.set_content(body.data(), body.size(), type);
        });
    }

    void routes() {
        page("/", page_html, "text/html; charset=utf-8");
        page("/page.js", page_js, "text/javascript; charset=utf-8");
        page("/page.css", page_css, "text/css; charset=utf-8");

        http.Get("/api/updates", [this](const httplib::Request& req, httplib::Response& res) {
            update_filter filter;
            std::string error;
            if (!filter_of(req.params, filter, error)) return answer_error(res, 400, error);
            json rows;
            if (!store.updates(filter, rows, error)) return answer_error(res, 503, "the store: " + error);
            answer_json(res, rows);
        });
        http.Get("/api/stations", [this](const httplib::Request&, httplib::Response& res) {
            stations.answer(res, [this](json& value, std::string& error) {
                json rows;
                if (!store.slots(rows, error)) {
                    error = "the store: " + error;
                    return 503;
                }
                value = json{{"now", utc_text(now_seconds())}, {"stations", stations_of(rows)}};
                return 200;
            });
        });
        http.Get("/api/yield", [this](const httplib::Request&, httplib::Response& res) {
            yield.answer(res, [this](json& value, std::string& error) { return make_yield(value, error); });
        });
        // The record of one update, found by the update's id: only a file
        // the store names is ever read, whatever the request holds.
        http.Get(R"(/api/records/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string error;
            const auto record = store.record_of(req.matches[1].str(), error);
            if (!error.empty()) return answer_error(res, 503, "the store: " + error);
            if (!record) return answer_error(res, 404, "the store names no record for this update");
            std::string path = record->path;
            const bool absolute = path.front() == '/' || (path.size() > 2 && path[1] == ':');
            if (!absolute) path = record_folder + path;
            std::string bytes;
            if (!read_whole(path, bytes)) return answer_error(res, 404, "the record is not on this machine");
            if (!record->sha256.empty() && sha256_of(bytes) != record->sha256)
                return answer_error(res, 409,
                                    "the record on disk is not the one the store names (its SHA-256 differs)");
            res.set_header("Content-Disposition", "attachment; filename=\"" + download_name(path) + "\"");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(bytes, "application/octet-stream");
        });
        http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return;
            if (req.path.rfind("/api/", 0) == 0) {
                answer_error(res, res.status, res.status == 404 ? "no such resource" : "refused");
            } else {
                res.set_content(res.status == 404 ? "Not found\n" : "Refused\n", "text/plain; charset=utf-8");
            }
        });
        http.set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            answer_error(res, 500, "internal error");
        });
        http.new_task_queue = [] { return new httplib::ThreadPool(workers); };
        http.set_keep_alive_timeout(keep_alive_seconds);
        // Small answers go out at once rather than after the peer's delayed ACK.
        http.set_tcp_nodelay(true);
        http.set_keep_alive_max_count(keep_alive_requests);
        http.set_payload_max_length(0);
        http.set_socket_options([this](socket_t socket) {
            set_listen_options(socket);
            listening = socket;
        });
    }
};

bool parse_listen(std::string_view text, listen_address& address, std::string& error) {
    std::string host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            error = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon) {
            error = "--listen takes ADDRESS:PORT, such as 127.0.0.1:8080";
            return false;
        }
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    const bool numeric = !port.empty() && port.size() <= 5 &&
                         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int number = numeric ? std::stoi(std::string(port)) : -1;
    if (host.empty() || number < 0 || number > 65535) {
        error = "--listen takes ADDRESS:PORT with a port from 0 to 65535, not " + std::string(text);
        return false;
    }
    address.host = host;
    address.port = number;
    return true;
}

bool is_loopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

web_server::web_server(line_store& store, line_store& yield_store, std::string record_folder)
    : state(std::make_unique<impl>(store, yield_store, std::move(record_folder))) {
    state->routes();
}

web_server::~web_server() = default;

bool web_server::bind(const listen_address& address, std::string& error) {
    int bound = 0;
    if (address.port == 0) {
        bound = state->http.bind_to_any_port(address.host);
    } else {
        bound = state->http.bind_to_port(address.host, address.port) ? address.port : -1;
    }
    if (bound <= 0) {
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                " (the address is not this machine's, or the port is taken or needs privileges)";
        return false;
    }
    if (!widen_listen_queue(state->listening)) {
        error = "cannot listen on " + address.host + ":" + std::to_string(bound);
        return false;
    }
    bound_port = bound;
    return true;
}

int web_server::port() const { return bound_port; }

void web_server::run() {
    state->yield_maker = std::thread([this] { state->make_yield_ahead(); });
    state->http.listen_after_bind();
}

void web_server::stop() {
    // A stop before the loop has started would be lost and run() never return.
    for (int i = 0; i < 200 && !state->http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state->http.stop();
    {
        const std::lock_guard<std::mutex> hold(state->maker_lock);
        state->stopping = true;
    }
    state->maker_wakes.notify_all();
    if (state->yield_maker.joinable()) state->yield_maker.join();
}

}  // namespace serve
