// brontal-station: updates many Quorvel devices at once, one unchanged
// brontal per device, and keeps a record of each update. See
// man/brontal-station.1.

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brontal_version.h"
#include "line_mode.h"
#include "station.h"
#include "station_run.h"
#include "station_system.h"

namespace station {

namespace {

constexpr const char* version = "brontal-station " BRONTAL_VERSION;
constexpr const char* usage =
    "usage: brontal-station [OPTIONS] [-f|-s] FILE1 FILE2 FILE3 PORT...\n"
    "       brontal-station [OPTIONS] --manifest FILE\n"
    "       brontal-station --line [OPTIONS] [-f|-s] FILE1 FILE2 FILE3 SLOT...\n"
    "       brontal-station --line [OPTIONS] --manifest FILE\n"
    "       brontal-station --list\n";
constexpr const char* help =
    "Updates the firmware of many Quorvel devices at once, one brontal per port,\n"
    "after checking the load files and the ports before any port is touched.\n"
    "\n"
    "  -f, -s           brontal's speed switch, for every port\n"
    "  --manifest FILE  one device a line: PORT FILE1 FILE2 FILE3 SWITCH [LABEL]\n"
    "                   (SWITCH -f, -s or - for none; # starts a comment)\n"
    "  --jobs N         at most N updates at once (default: all)\n"
    "  --out DIR        the logs and reports (default: a new folder station-DATE-TIME)\n"
    "  --list           the serial ports there are, and what to pass as PORT\n"
    "  --line           line mode: each SLOT (NAME=PORT or a port) starts by itself when its\n"
    "                   port appears and stays, or by its key; runs until Ctrl-C or q\n"
    "  --settle MS      line mode: how long a port must stay before its slot starts (default 1000)\n"
    "  --no-bell        line mode: no bell after a result\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 every update complete, 1 some update failed, 2 nothing started\n"
    "(bad arguments, a load file brontal would refuse, a port given twice), 3 interrupted.\n";

// The spinner steps once every 16 bytes of the device's progress: a second
// without a step after "Please wait" is the device gone quiet.
constexpr double quiet_seconds = 1.0;
// The table is repainted at most this often, and every second for the clocks.
constexpr double repaint_seconds = 0.25;
// brontal ends within moments of an interrupt; one still running this long
// after it did not get it.
constexpr double insist_seconds = 5.0;
// The longest wait for output: the interrupt and the clocks are looked at between.
constexpr int poll_ms = 100;

struct options {
    std::string manifest;
    std::string out;
    std::string speed_switch;
    std::size_t jobs = 0;
    bool line = false;
    long settle_ms = 1000;
    bool bell = true;
    std::vector<std::string> positional;
};

[[noreturn]] void refuse(const std::string& message) {
    std::fprintf(stderr, "brontal-station: %s\n%s", message.c_str(), usage);
    std::exit(exit_nothing_started);
}

options parse_options(int argc, char** argv) {
    options parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help") {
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
            parsed.settle_ms = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || parsed.settle_ms < 0 || parsed.settle_ms > 60000)
                refuse("--settle takes milliseconds from 0 to 60000, not " + value);
        } else if (arg == "--manifest" || arg == "--out" || arg == "--jobs") {
            if (!has_value) refuse(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--manifest") parsed.manifest = value;
            if (arg == "--out") parsed.out = value;
            if (arg == "--jobs") {
                char* end = nullptr;
                const long jobs = std::strtol(value.c_str(), &end, 10);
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
        if (!given.positional.empty() || !given.speed_switch.empty()) {
            refuse("with --manifest, the ports, files and switch come from the manifest");
        }
        std::FILE* file = std::fopen(given.manifest.c_str(), "rb");
        if (file == nullptr) refuse(given.manifest + ": " + std::strerror(errno));
        std::string text;
        std::array<char, 4096> chunk{};
        for (std::size_t n = 0; (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
            text.append(chunk.data(), n);
        std::fclose(file);
        const std::size_t slash = given.manifest.find_last_of("/\\");
        const std::string folder = slash == std::string::npos ? "" : given.manifest.substr(0, slash);
        std::string error;
        if (!parse_manifest(text, folder, jobs, error)) refuse(given.manifest + ", " + error);
        if (jobs.empty()) refuse(given.manifest + " names no device");
        return jobs;
    }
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

std::string clock_text(double seconds) {
    const long whole = static_cast<long>(seconds);
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%ld:%02ld", whole / 60, whole % 60);
    return text.data();
}

std::string device_name(const device_run& device) {
    return device.task.label.empty() ? device.task.port : device.task.port + " " + device.task.label;
}

std::string result_text(const device_run& device) {
    if (device.result == outcome::running || device.result == outcome::not_started) return "";
    std::string text = outcome_name(device.result);
    if (device.exit_code >= 0) text += " (exit " + std::to_string(device.exit_code) + ")";
    const std::string& failure = device.state.failure.empty() ? device.start_error : device.state.failure;
    if (!failure.empty()) text += ": " + failure;
    return text;
}

// A log line: when its first byte came, the stream, the line as it came.
void log_line(device_run& device, std::size_t stream, std::string_view line) {
    if (device.log == nullptr) return;
    std::fprintf(device.log, "%s %s %.*s\n", iso_time(device.log_line_ms[stream]).c_str(), stream == 0 ? "out" : "err",
                 static_cast<int>(line.size()), line.data());
}

void log_output(device_run& device, std::size_t stream, const std::string& text) {
    std::string& line = device.log_line[stream];
    for (const char c : text) {
        if (line.empty()) device.log_line_ms[stream] = wall_ms();
        if (c == '\n') {
            log_line(device, stream, line);
            line.clear();
            device.log_line_ms[stream] = 0;
            continue;
        }
        line += c;
    }
}

struct screen : output_sink {
    station_run* run = nullptr;
    bool terminal = false;
    bool painted = false;
    bool dirty = true;
    double last_paint = 0.0;

    void take(std::size_t index, int stream, const std::string& text) override {
        device_run& device = run->devices[index];
        log_output(device, stream == 1 ? 0 : 1, text);
        if (stream == 2) {
            device.err += text;
            return;
        }
        device.last_output_at = seconds_now();
        for (const std::string& entered : take_output(device.state, text)) say(device, entered);
        dirty = true;
    }

    // Not on a terminal: a line for each phase entered.
    void say(const device_run& device, const std::string& what) {
        dirty = true;
        // A finished update says so once, with its exit code.
        if (terminal || what == "done") return;
        std::printf("%s %s: %s\n", iso_time(wall_ms()).c_str(), device_name(device).c_str(), what.c_str());
        std::fflush(stdout);
    }

    void changed(const device_run& device) {
        say(device, device.result == outcome::running || device.result == outcome::not_started
                        ? phase_name(device.state)
                        : result_text(device));
    }

    static std::string row(const device_run& device, double now) {
        std::string progress_text;
        if (device.state.now == phase::file && device.state.percent >= 0.0) {
            std::array<char, 16> text{};
            std::snprintf(text.data(), text.size(), "%5.1f%%", device.state.percent);
            progress_text = text.data();
        }
        const double elapsed = device.result == outcome::running
                                   ? now - device.started_at
                                   : static_cast<double>(device.end_ms - device.start_ms) / 1000.0;
        std::array<char, 512> text{};
        std::snprintf(text.data(), text.size(), "%-28.28s %-20.20s %-8s %6s  %.60s", device_name(device).c_str(),
                      device.result == outcome::not_started ? "waiting" : phase_name(device.state).c_str(),
                      progress_text.c_str(), device.result == outcome::not_started ? "" : clock_text(elapsed).c_str(),
                      result_text(device).c_str());
        return text.data();
    }

    // The live table, repainted in place.
    void paint(bool force) {
        if (!terminal) return;
        const double now = seconds_now();
        if (!force && (!dirty && now - last_paint < 1.0)) return;
        if (!force && now - last_paint < repaint_seconds) return;
        std::string out;
        if (painted) out += "\x1b[" + std::to_string(run->devices.size() + 1) + "A";
        std::array<char, 256> header{};
        std::snprintf(header.data(), header.size(), "%-28s %-20s %-8s %6s  %s", "PORT", "PHASE", "PROGRESS", "TIME",
                      "RESULT");
        // A row that wrapped would throw the count of lines to move up off.
        const int width = terminal_extent().columns;
        const auto add_row = [&](std::string text) {
            if (width > 1 && text.size() >= static_cast<std::size_t>(width))
                text.resize(static_cast<std::size_t>(width) - 1);
            out += "\r\x1b[2K";
            out += text;
            out += '\n';
        };
        add_row(header.data());
        for (const device_run& device : run->devices) add_row(row(device, now));
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        painted = true;
        dirty = false;
        last_paint = now;
    }
};

void start_device(device_run& device, const std::string& brontal, screen& display) {
    std::vector<std::string> args{brontal, device.task.port};
    for (std::size_t i = 0; i < 3; ++i) args.push_back(device.task.files[i]);
    if (!device.task.speed_switch.empty()) args.push_back(device.task.speed_switch);
    device.start_ms = wall_ms();
    device.started_at = seconds_now();
    device.last_output_at = device.started_at;
    device.result = outcome::running;
    if (!start_child(args, device.process, device.start_error)) {
        device.end_ms = wall_ms();
        device.result = outcome::failed;
        device.state.now = phase::failed;
    } else {
        device.state.now = phase::connecting;
    }
    display.changed(device);
}

void finish_device(device_run& device, int code, int signal, bool interrupted, screen& display) {
    device.end_ms = wall_ms();
    device.exit_code = code;
    device.signal = signal;
    for (std::size_t stream = 0; stream < 2; ++stream) {
        if (!device.log_line[stream].empty()) log_line(device, stream, device.log_line[stream]);
    }
    if (device.log != nullptr) {
        std::fprintf(device.log, "%s end exit %d signal %d\n", iso_time(device.end_ms).c_str(), code, signal);
        std::fclose(device.log);
        device.log = nullptr;
    }
    if (code == 0) {
        device.result = outcome::done;
        device.state.now = phase::done;
    } else {
        device.result = interrupted && (signal != 0 || code < 0) ? outcome::interrupted : outcome::failed;
        device.state.now = phase::failed;
    }
    display.changed(device);
}

std::string file_part(const std::string& text) {
    std::string name;
    for (const char c : text) name += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' ? c : '_';
    return name;
}

void open_logs(station_run& run) {
    for (std::size_t i = 0; i < run.devices.size(); ++i) {
        device_run& device = run.devices[i];
        // Built by appending: gcc 12 takes "text" + std::string for an
        // overlapping copy (-Wrestrict) when optimising.
        std::string name = i < 9 ? "0" : "";
        name += std::to_string(i + 1);
        name += '-';
        name += file_part(device.device.substr(device.device.find_last_of("/\\") + 1));
        if (!device.task.label.empty()) {
            name += '-';
            name += file_part(device.task.label);
        }
        name += ".log";
        device.log_name = name;
        device.log = std::fopen((run.out_folder + "/" + device.log_name).c_str(), "wb");
    }
}

std::string out_folder(const options& given, std::int64_t now) {
    if (!given.out.empty()) {
        if (!make_folder(given.out, false)) refuse("cannot make the folder " + given.out);
        return given.out;
    }
    // A new folder: two stations started in the same second each get their own.
    const std::string base = "station-" + local_stamp(now);
    std::string folder = base;
    for (int n = 2; !make_folder(folder, true); ++n) {
        if (n > 100) refuse("cannot make the folder " + base);
        folder = base + "-" + std::to_string(n);
    }
    return folder;
}

void print_summary(const station_run& run) {
    std::printf("\n%-28s %-12s %4s %7s %7s %7s  %s\n", "PORT", "RESULT", "EXIT", "TIME", "LINES", "RETRIES", "MESSAGE");
    std::size_t done = 0;
    for (const device_run& device : run.devices) {
        if (device.result == outcome::done) ++done;
        const std::string exit_text = device.exit_code >= 0 ? std::to_string(device.exit_code) : "-";
        const double seconds =
            device.start_ms == 0 ? 0.0 : static_cast<double>(device.end_ms - device.start_ms) / 1000.0;
        std::string message = device.state.failure.empty() ? device.start_error : device.state.failure;
        if (device.result == outcome::interrupted) {
            message = device.state.programming_started ? "programming had started: keep its power on until silent"
                                                       : "nothing programmed: cycle its power";
        }
        std::printf("%-28.28s %-12s %4s %7s %7llu %7u  %s\n", device_name(device).c_str(),
                    outcome_name(device.result).c_str(), exit_text.c_str(), clock_text(seconds).c_str(),
                    static_cast<unsigned long long>(lines_sent(run, device)), device.state.retries, message.c_str());
    }
    std::printf("%zu of %zu updates complete; logs and reports in %s\n", done, run.devices.size(),
                run.out_folder.c_str());
}

int run_line(const options& given) {
    if (given.jobs != 0) refuse("--jobs does not apply to --line: every slot runs when its unit is fitted");
    line::line_options chosen;
    std::string error;
    if (!line::name_slots(jobs_of(given), chosen.slots, error)) refuse(error);
    chosen.out = given.out;
    chosen.settle_ms = given.settle_ms;
    chosen.bell = given.bell;
    return line::run_line_mode(chosen);
}

int run_station(int argc, char** argv) {
    const options given = parse_options(argc, argv);
    if (given.line) return run_line(given);
    station_run run;
    for (const job& task : jobs_of(given)) {
        device_run device;
        device.task = task;
        run.devices.push_back(device);
    }
    std::vector<std::string> problems;
    const char* brontal_setting = std::getenv("BRONTAL");
    const std::string brontal =
        brontal_setting != nullptr && brontal_setting[0] != '\0' ? brontal_setting : own_folder() + brontal_name();
    if (std::FILE* probe = std::fopen(brontal.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        problems.push_back(brontal + ": not found (BRONTAL names another)");
    }
    if (!preflight(run, problems)) {
        for (const std::string& problem : problems) std::fprintf(stderr, "brontal-station: %s\n", problem.c_str());
        std::fprintf(stderr, "brontal-station: nothing was started\n");
        return exit_nothing_started;
    }

    run.start_ms = wall_ms();
    run.out_folder = out_folder(given, run.start_ms);
    open_logs(run);
    catch_interrupts();

    screen display;
    display.run = &run;
    // A table taller than the terminal could not be repainted in place: it
    // scrolls, and the cursor cannot go back above the screen.
    const terminal_size extent = terminal_extent();
    display.terminal =
        output_is_terminal() && (extent.rows == 0 || run.devices.size() + 2 < static_cast<std::size_t>(extent.rows));
    const std::size_t limit = given.jobs == 0 ? run.devices.size() : given.jobs;
    std::vector<child> children(run.devices.size());
    std::size_t next = 0;
    std::size_t running = 0;
    std::size_t ended = 0;
    double interrupted_at = 0.0;
    bool insisted = false;
    while (ended < run.devices.size()) {
        if (run.interrupted && !insisted && seconds_now() - interrupted_at > insist_seconds) {
            // An interrupt that did not get through (a Windows child without
            // a console to carry Ctrl-Break) is pressed home.
            insisted = true;
            for (const device_run& device : run.devices) interrupt_child(device.process, true);
        }
        if (interrupt_requested() && !run.interrupted) {
            run.interrupted = true;
            interrupted_at = seconds_now();
            // Every running update is told; what has not started stays so.
            for (const device_run& device : run.devices) interrupt_child(device.process, false);
            for (; next < run.devices.size(); ++next) ++ended;
            display.dirty = true;
        }
        while (!run.interrupted && running < limit && next < run.devices.size()) {
            device_run& device = run.devices[next++];
            start_device(device, brontal, display);
            if (device.result == outcome::running) {
                ++running;
            } else {
                ++ended;
            }
        }
        for (std::size_t i = 0; i < run.devices.size(); ++i) children[i] = run.devices[i].process;
        read_children(children, poll_ms, display);
        const double now = seconds_now();
        for (std::size_t i = 0; i < run.devices.size(); ++i) {
            device_run& device = run.devices[i];
            device.process = children[i];
            if (device.result != outcome::running) continue;
            if (now - device.last_output_at > quiet_seconds && note_quiet(device.state)) display.changed(device);
            int code = -1;
            int signal = 0;
            if (child_ended(device.process, code, signal)) {
                finish_device(device, code, signal, run.interrupted, display);
                --running;
                ++ended;
            }
        }
        display.paint(false);
    }
    run.end_ms = wall_ms();
    display.paint(true);
    print_summary(run);
    if (!write_reports(run))
        std::fprintf(stderr, "brontal-station: cannot write the reports in %s\n", run.out_folder.c_str());
    if (run.interrupted) return exit_interrupted;
    const bool all_done = std::all_of(run.devices.begin(), run.devices.end(),
                                      [](const device_run& device) { return device.result == outcome::done; });
    return all_done ? exit_all_done : exit_some_failed;
}

}  // namespace

}  // namespace station

int main(int argc, char** argv) { return station::run_station(argc, argv); }
