/*
 * Turns the command line into an options value, then into the list of jobs, then into the folder
 * the batch writes to; run_station calls parse_options, jobs_of and make_out_folder in that order.
 * --help, --version and --list are answered and end the process during parsing. Every bad
 * argument, bad manifest or unreadable file goes through refuse, which prints the usage and exits
 * with exit_nothing_started, so a caller only ever gets back a usable result. make_out_folder is
 * the one function here that reports a failure to its caller instead of exiting.
 */
#include "options.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "brontal_version.h"
#include "station_system.h"

namespace station {

namespace {

constexpr const char* version = "brontal-station " BRONTAL_VERSION;
constexpr const char* usage =
    "usage: brontal-station [OPTIONS] [-f|-s] FILE1 FILE2 FILE3 PORT...\n"
    "       brontal-station [OPTIONS] --manifest FILE\n"
    "       brontal-station --line [OPTIONS] [-f|-s] FILE1 FILE2 FILE3 SLOT...\n"
    "       brontal-station --line [OPTIONS] --manifest FILE\n"
    "       brontal-station --list\n"
    "       brontal-station history [--db URL] [--unit U] [--station S] [--result R]\n"
    "                               [--since TIME] [--format table|csv|json]\n"
    "       brontal-station sync --db URL\n"
    "       brontal-station serve [--db URL] [--listen ADDRESS:PORT]\n";
constexpr const char* help =
    "Updates the firmware of many Quorvel devices at once, one brontal per port,\n"
    "after checking the load files and the ports before any port is touched.\n"
    "\n"
    "  -f, -s           brontal's speed switch, for every port\n"
    "  --manifest FILE  one device a line: PORT FILE1 FILE2 FILE3 SWITCH [LABEL]\n"
    "                   (SWITCH -f, -s or - for none; # starts a comment)\n"
    "  --jobs N         at most N updates at once (default: all)\n"
    "  --out DIR        the logs, records and reports (default: a new folder\n"
    "                   station-DATE-TIME); a folder holding an earlier batch's\n"
    "                   reports is refused\n"
    "  --db URL         the history of updates: sqlite:PATH or postgresql://...\n"
    "                   (default: this user's SQLite store)\n"
    "  --station NAME   this station in the history (default: the host name)\n"
    "  --operator NAME  who runs the updates (default: the login name)\n"
    "  --list           the serial ports there are, and what to pass as PORT\n"
    "  --line           line mode: each SLOT (NAME=PORT, or a port named by its\n"
    "                   position) starts when its port appears and stays, or by\n"
    "                   its key; a scanned serial goes to the next unit fitted or\n"
    "                   started by its key;\n"
    "                   runs until Ctrl-C or q\n"
    "  --settle MS      line mode: how long a port must stay, or stay away, before\n"
    "                   it counts (default 1000)\n"
    "  --no-bell        line mode: no bell after a result\n"
    "  --help, --version\n"
    "\n"
    "Results: [+] done, [!] end not seen (keep the power on 1 min), [x] failed,\n"
    "[-] interrupted, [ ] not started.\n"
    "Exit status: 0 every update done, 1 some update not done (failed, or its end\n"
    "not seen), 2 nothing started (bad arguments, a load file brontal-check refuses,\n"
    "a port given twice, an output folder that cannot be used), 3 interrupted.\n"
    "In line mode: 0 stopped with nothing running, 3 a running update was interrupted.\n";

namespace fs = std::filesystem;

// Only report.json or report.xml mark an earlier batch. An error while looking is ignored, and the
// file counts as not there.
bool holds_reports(const fs::path& folder) {
    std::error_code ignored;
    return fs::exists(folder / "report.json", ignored) || fs::exists(folder / "report.xml", ignored);
}

}  // namespace

// Never returns: the message and then the usage go to standard error, and the process exits with
// exit_nothing_started.
void refuse(const std::string& message) {
    std::fprintf(stderr, "brontal-station: %s\n%s", message.c_str(), usage);
    std::exit(exit_nothing_started);
}

options parse_options(int argc, char** argv) {
    options parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Whether another argument follows; an option that needs a value refuses when it comes
        // last.
        const bool has_value = i + 1 < argc;
        if (arg == "--help") {
            // Arguments are read in order, so "--jobs 0 --help" is refused before --help is seen.
            std::printf("%s\n%s", usage, help);
            std::exit(exit_all_done);
        } else if (arg == "--version") {
            std::printf("%s\n", version);
            std::exit(exit_all_done);
        } else if (arg == "--list") {
            list_ports();
            std::exit(exit_all_done);
        } else if (arg == "--line") {
            parsed.line = true;
        } else if (arg == "--no-bell") {
            parsed.bell = false;
        } else if (arg == "--settle") {
            if (!has_value) refuse(arg + " needs a value");
            const std::string value = argv[++i];
            char* end = nullptr;
            // The value is read as a base-10 number and *end must be the terminator, so "1e3" and
            // "500ms" are refused. An empty value is refused explicitly because strtol leaves end
            // at its terminator.
            parsed.settle_ms = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || parsed.settle_ms < 0 || parsed.settle_ms > 60000)
                refuse("--settle takes milliseconds from 0 to 60000, not " + value);
        } else if (arg == "--manifest" || arg == "--out" || arg == "--jobs" || arg == "--db" || arg == "--station" ||
                   arg == "--operator") {
            if (!has_value) refuse(arg + " needs a value");
            // The next argument is taken as the value whatever it is: "--out --jobs" makes the
            // folder "--jobs".
            const std::string value = argv[++i];
            if (arg == "--manifest") parsed.manifest = value;
            if (arg == "--out") parsed.out = value;
            if (arg == "--db") parsed.history.db = value;
            if (arg == "--station") parsed.history.station = value;
            if (arg == "--operator") parsed.history.operator_name = value;
            if (arg == "--jobs") {
                char* end = nullptr;
                const long jobs = std::strtol(value.c_str(), &end, 10);
                // "0", "-2", "4x" and an empty value (strtol gives 0) are all refused.
                if (*end != '\0' || jobs < 1) refuse("--jobs takes a number from 1 up, not " + value);
                parsed.jobs = static_cast<std::size_t>(jobs);
            }
        } else if (arg.rfind("--", 0) == 0) {
            refuse("unknown option " + arg);
        } else if (valid_switch(arg) && parsed.positional.empty()) {
            if (!parsed.speed_switch.empty()) refuse("one speed switch at most");
            parsed.speed_switch = arg;
        } else if (arg.size() > 1 && arg[0] == '-' && parsed.positional.empty()) {
            refuse("bad switch " + arg);
        } else {
            parsed.positional.push_back(arg);
        }
    }
    return parsed;
}

std::vector<job> jobs_of(const options& given) {
    std::vector<job> jobs;
    if (!given.manifest.empty()) {
        // With a manifest, any positional argument or speed switch on the command line is refused.
        if (!given.positional.empty() || !given.speed_switch.empty()) {
            refuse("with --manifest, the ports, files and switch come from the manifest");
        }
        std::FILE* file = std::fopen(given.manifest.c_str(), "rb");
        if (file == nullptr) refuse(given.manifest + ": " + std::strerror(errno));
        std::string text;
        std::array<char, 4096> chunk{};
        // Reads in 4096-byte chunks until fread returns 0; a read error ends the loop just as the
        // end of the file does.
        for (std::size_t n = 0; (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
            text.append(chunk.data(), n);
        std::fclose(file);
        // Either separator counts. "devices.man" has none, so folder stays empty and the file
        // names are used as written.
        const std::size_t slash = given.manifest.find_last_of("/\\");
        const std::string folder = slash == std::string::npos ? "" : given.manifest.substr(0, slash);
        std::string error;
        if (!parse_manifest(text, folder, jobs, error)) refuse(given.manifest + ", " + error);
        // A manifest of only blank or comment lines parses without error but yields no job, and is
        // refused here.
        if (jobs.empty()) refuse(given.manifest + " names no device");
        return jobs;
    }
    // The first three positionals are the files and the rest are ports: "a b c COM3 COM4" gives
    // two jobs that share the files and the switch.
    if (given.positional.size() < 4) refuse("three load files and at least one port are needed");
    for (std::size_t i = 3; i < given.positional.size(); ++i) {
        job entry;
        entry.port = given.positional[i];
        entry.files = {given.positional[0], given.positional[1], given.positional[2]};
        entry.speed_switch = given.speed_switch;
        jobs.push_back(entry);
    }
    return jobs;
}

bool make_out_folder(const options& given, std::int64_t now, std::string& folder, std::string& error) {
    std::error_code failure;
    if (!given.out.empty()) {
        folder = given.out;
        const fs::path path(given.out);
        // Checked before anything is created. An existing folder without reports is accepted and
        // written into.
        if (holds_reports(path)) {
            error = "--out " + given.out +
                    " holds the reports of an earlier batch; they are kept: give a new folder for this one";
            return false;
        }
        // An existing directory is not an error here. A path that names a file is caught by
        // is_directory, which gives the "a file of that name is there" message when failure is
        // clear.
        fs::create_directories(path, failure);
        if (failure || !fs::is_directory(path)) {
            error = "cannot make the folder " + given.out + ": " +
                    (failure ? failure.message() : std::string("a file of that name is there"));
            return false;
        }
        return true;
    }
    // A new folder: two stations started in the same second each get their own.
    const std::string base = "station-" + local_stamp(now);
    folder = base;
    // create_directory returns false without an error when the name already exists, so the loop
    // tries base, base-2, base-3 up to base-100: 100 names in all, after which n is 101 and the
    // error names base.
    for (int n = 2; !fs::create_directory(folder, failure); ++n) {
        if (failure || n > 100) {
            error = "cannot make the folder " + base + (failure ? ": " + failure.message() : std::string());
            return false;
        }
        folder = base + "-" + std::to_string(n);
    }
    return true;
}

}  // namespace station
