/*
 * Parses the serve subcommand's options, opens the history store and starts a web server on the
 * chosen address, then serves until an interrupt. Arguments are handled in order: --help prints
 * the usage and help, and any flag other than --db and --listen, or a flag with no value, refuses
 * with exit_nothing_started. The same URL is opened twice, once for the page's requests and once
 * for the yield, and both are handed to web_server together with the SQLite store's folder. One
 * thread runs server.run() while the main thread polls for an interrupt, then stops the server and
 * joins the thread.
 */
#include "serve_command.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "history.h"
#include "line_store.h"
#include "station.h"
#include "station_system.h"
#include "web_server.h"

namespace serve {

namespace {

constexpr const char* usage = "usage: brontal-station serve [--db URL] [--listen ADDRESS:PORT]\n";
constexpr const char* help =
    "Serves a page of every station and slot that writes to the history store, live,\n"
    "with the yield and each update's history, and the API behind it. Read-only.\n"
    "\n"
    "  --db URL                the history store, sqlite:PATH or a PostgreSQL URI\n"
    "                          (default: this user's store)\n"
    "  --listen ADDRESS:PORT   where to answer (default 127.0.0.1:8080, this machine only)\n"
    "\n"
    "API: GET /api/updates?unit=&station=&result=&since=&port=&limit=, GET /api/stations,\n"
    "GET /api/yield, GET /api/records/ID. See brontal-station(1).\n";
constexpr const char* default_listen = "127.0.0.1:8080";
// The interrupt flag is checked this often, so serving ends at most about this long after the
// interrupt.
constexpr int poll_ms = 100;

int refuse(const std::string& message) {
    std::fprintf(stderr, "brontal-station serve: %s\n%s", message.c_str(), usage);
    return station::exit_nothing_started;
}

// The folder of a SQLite store, with its separator: records named relative
// to the store are found beside it.
std::string folder_of(const history::location& where) {
    if (where.type != history::location::kind::sqlite) return "";
    const std::size_t slash = where.path.find_last_of("/\\");
    return slash == std::string::npos ? "" : where.path.substr(0, slash + 1);
}

}  // namespace

int serve_command(int argc, char** argv) {
    std::string db;
    std::string listen = default_listen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::printf("%s\n%s", usage, help);
            return station::exit_all_done;
        }
        // A repeated flag overwrites the earlier value, so the last one given wins.
        if (arg != "--db" && arg != "--listen") return refuse("unknown argument " + arg);
        if (i + 1 >= argc) return refuse(arg + " needs a value");
        (arg == "--db" ? db : listen) = argv[++i];
    }
    listen_address address;
    std::string error;
    if (!parse_listen(listen, address, error)) return refuse(error);
    history::location where;
    // The location is parsed only for folder_of and the banner. The stores themselves are opened
    // from the raw db text.
    if (!history::parse_location(db, where, error)) return refuse(error);
    const auto store = open_store(db, error);
    if (!store) return refuse("cannot read the store " + error);
    // Both opens set the same error text on failure. A second open of a missing or foreign store
    // fails just as the first would.
    const auto yield_store = open_store(db, error);
    if (!yield_store) return refuse("cannot read the store " + error);
    web_server server(*store, *yield_store, folder_of(where));
    if (!server.bind(address, error)) return refuse(error);

    // From the first line on, an interrupt ends the serving cleanly.
    station::catch_interrupts();
    // An IPv6 host holds a colon and must be bracketed in a URL. For example, ::1 with port 8080
    // prints as [::1]:8080. server.port() is the bound port, so a requested port 0 shows the one
    // actually taken.
    const bool bracket = address.host.find(':') != std::string::npos;
    const std::string address_text =
        (bracket ? "[" + address.host + "]" : address.host) + ":" + std::to_string(server.port());
    const std::string from =
        where.type == history::location::kind::sqlite ? "sqlite:" + where.path : history::shown_uri(where.uri);
    std::printf("brontal-station serve: the line's page at http://%s/ from %s (read-only)\n", address_text.c_str(),
                from.c_str());
    if (!is_loopback(address.host))
        std::printf("brontal-station serve: listening on %s: every machine that reaches this one can read it\n",
                    address.host.c_str());
    // Flushed so the banner shows at once even when stdout is a pipe and block-buffered.
    std::fflush(stdout);

    // The thread holds server by reference. It is joined below, before server goes out of scope.
    std::thread answering([&server] { server.run(); });
    while (!station::interrupt_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    // stop() must come before join(), since run() returns only after stop.
    server.stop();
    answering.join();
    return station::exit_all_done;
}

}  // namespace serve
