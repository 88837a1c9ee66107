// brontal-station: updates many Quorvel devices at once, one unchanged
// brontal per device, and keeps a record of each update. See
// man/brontal-station.1.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brontal_version.h"
#include "commands.h"
#include "device_log.h"
#include "history_watcher.h"
#include "line_mode.h"
#include "options.h"
#include "scheduler.h"
#include "screen.h"
#include "station.h"
#include "station_run.h"
#include "station_system.h"
#ifdef BRONTAL_SERVE
#include "serve_command.h"
#endif
#include "summary.h"

namespace station {

namespace {

// NN-PORT[-LABEL]: the log and the record of a device share the name.
std::string file_stem(const device_run& device) {
    // Built by appending: gcc 12 takes "text" + std::string for an
    // overlapping copy (-Wrestrict) when optimising.
    std::string name = device.number < 10 ? "0" : "";
    // The "0" put in front of numbers under 10 makes device 3 "03" and device 12 "12", so the
    // names sort by number up to 99.
    name += std::to_string(device.number);
    name += '-';
    // find_last_of takes both separators; with none it gives npos, and npos + 1 wraps to 0, so
    // "COM3" is kept whole while "/dev/ttyUSB0" gives "ttyUSB0".
    name += file_name_part(device.device.substr(device.device.find_last_of("/\\") + 1));
    // Without a label the stem ends at the port, as in "03-ttyUSB0"; with the label "bench" it
    // becomes "03-ttyUSB0-bench" after file_name_part.
    if (!device.task.label.empty()) {
        name += '-';
        name += file_name_part(device.task.label);
    }
    return name;
}

void say_notices(const std::vector<std::string>& notices) {
    for (const std::string& notice : notices) {
        std::fprintf(stderr, "brontal-station: %s\n", visible_text(notice).c_str());
    }
}

// What the history has to say (the line's store gone or back, a failed
// write) goes to standard error between the screen's paints.
struct notices_then_screen final : scheduler_ticks {
    notices_then_screen(history::station_history& store, screen& display) : store(store), display(display) {}
    void tick(const station_run& run) override {
        say_notices(store.notices());
        display.tick(run);
    }
    // Held by reference: the store and the screen must outlive this object, as they do in
    // run_station, where both are declared before it.
    history::station_history& store;
    screen& display;
};

// Returns the process's exit status. Every failure before run.start_ms is set ends with
// exit_nothing_started before any update begins.
int run_station(int argc, char** argv) {
    const options given = parse_options(argc, argv);
    // Line mode is handed off entirely, before any device list, history or folder is made here.
    if (given.line) return line::run_line_mode(given);
    station_run run;
    for (const job& task : jobs_of(given)) {
        device_run device;
        device.task = task;
        // Devices are numbered from 1 in the order jobs_of gives them; file_stem builds the file
        // names from this number.
        device.number = static_cast<int>(run.devices.size() + 1);
        run.devices.push_back(device);
    }
    // The history is opened first: a store that cannot take the rows is said
    // before anything else is looked at.
    history::station_history store;
    std::string store_error;
    if (!store.open(given.history, BRONTAL_VERSION, store_error)) {
        std::fprintf(stderr, "brontal-station: %s\nbrontal-station: nothing was started\n",
                     visible_text(store_error).c_str());
        return exit_nothing_started;
    }
    if (store.active()) std::fprintf(stderr, "brontal-station: history in %s\n", visible_text(store.where()).c_str());
    say_notices(store.notices());
    std::vector<std::string> problems;
    // A non-empty BRONTAL names the brontal to run. Unset or empty falls back to the one in this
    // program's own folder.
    const char* brontal_setting = std::getenv("BRONTAL");
    const std::string brontal =
        brontal_setting != nullptr && brontal_setting[0] != '\0' ? brontal_setting : own_folder() + brontal_name();
    // The check is only that the file opens for reading. A failure is added to problems rather
    // than printed at once, so it appears in the same list as preflight's.
    if (std::FILE* probe = std::fopen(brontal.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        problems.push_back(brontal + ": not found (BRONTAL names another)");
    }
    if (!preflight(run, problems)) {
        for (const std::string& problem : problems) {
            std::fprintf(stderr, "brontal-station: %s\n", visible_text(problem).c_str());
        }
        std::fprintf(stderr, "brontal-station: nothing was started\n");
        return exit_nothing_started;
    }

    // Taken before the folder is made: make_out_folder uses it to name the default folder.
    run.start_ms = wall_ms();
    std::string folder_error;
    if (!make_out_folder(given, run.start_ms, run.out_folder, folder_error)) {
        std::fprintf(stderr, "brontal-station: %s\nbrontal-station: nothing was started\n",
                     visible_text(folder_error).c_str());
        return exit_nothing_started;
    }
    // A BRONTAL_RECORD in the environment only draws a warning; the run goes on.
    const char* own_record = std::getenv("BRONTAL_RECORD");
    if (own_record != nullptr && own_record[0] != '\0') {
        std::fprintf(stderr,
                     "brontal-station: BRONTAL_RECORD=%s is not passed on: each update writes its own record, "
                     "NN-PORT[-LABEL].rec in %s\n",
                     visible_text(own_record).c_str(), visible_text(run.out_folder).c_str());
    }
    for (device_run& device : run.devices) {
        const std::string stem = file_stem(device);
        device.log_name = stem + ".log";
        device.record_name = stem + ".rec";
        // A log that cannot be opened is reported, but its device still takes part in the run.
        if (!open_log(device, run.out_folder)) {
            std::fprintf(stderr, "brontal-station: cannot write %s in %s\n", device.log_name.c_str(),
                         visible_text(run.out_folder).c_str());
        }
    }
    // Interrupts are caught only from here on, once every log is open.
    catch_interrupts();

    screen display(run);
    history_watcher kept(store);
    notices_then_screen ticks(store, display);
    // jobs is 0 only when --jobs was not given (parse_options refuses anything below 1), and then
    // every device runs at once: 8 devices give a limit of 8.
    const std::size_t limit = given.jobs == 0 ? run.devices.size() : given.jobs;
    // The history first: a row is committed before the screen shows its result.
    run_updates(run, brontal, limit, {&kept, &display}, ticks);
    // The screen is finished before the summary is printed, so the summary does not mix with a
    // paint.
    display.finish();
    const std::vector<std::string> ids = kept.ids(run);
    // ids is indexed by device position, so kept.ids must return one id per device.
    for (std::size_t i = 0; i < run.devices.size(); ++i) run.devices[i].history_id = ids[i];
    print_summary(run);
    if (!write_reports(run)) {
        std::fprintf(stderr, "brontal-station: cannot write the reports in %s\n", visible_text(run.out_folder).c_str());
    }
    // Whatever closing the store has to say comes last, after the reports.
    say_notices(store.close());
    return exit_status(run);
}

}  // namespace

}  // namespace station

int main(int argc, char** argv) {
    // The subcommands are matched on argv[1] before any option is parsed. Each gets argv + 1, so
    // it sees its own name as argv[0]: "brontal-station history --unit U" reaches run_history with
    // argc 3.
    if (argc > 1 && std::strcmp(argv[1], "history") == 0) return history::run_history(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "sync") == 0) return history::run_sync(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) {
#ifdef BRONTAL_SERVE
        return serve::serve_command(argc - 1, argv + 1);
#else
        // A build without BRONTAL_SERVE refuses serve with the same status as bad arguments.
        std::fprintf(stderr, "brontal-station: serve is not in this build\n");
        return station::exit_nothing_started;
#endif
    }
    return station::run_station(argc, argv);
}
