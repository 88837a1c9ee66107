#include "scheduler.h"

#include <cstdio>
#include <tuple>

#include "device_log.h"
#include "station_system.h"

namespace station {

namespace {

// brontal ends within moments of an interrupt; one still running this long
// after it did not get it.
constexpr double insist_seconds = 5.0;
// The longest wait for output: the interrupt, the records and the clocks are
// looked at between.
constexpr int poll_ms = 100;

struct collector final : output_sink {
    station_run* run = nullptr;
    void take(std::size_t index, int stream, const std::string& text) override {
        device_run& device = run->devices[index];
        log_output(device, stream == 1 ? 0 : 1, text);
        (stream == 1 ? device.out : device.err) += text;
    }
};

// What a watcher is told of when it changes.
auto snapshot(const progress& state) {
    return std::make_tuple(state.now, state.file, state.accepted, state.retries, state.port_lost, state.device_quiet);
}

void tell(const std::vector<update_watcher*>& watchers,
          void (update_watcher::*what)(const station_run&, const device_run&), const station_run& run,
          const device_run& device) {
    for (update_watcher* watcher : watchers) (watcher->*what)(run, device);
}

void start_device(const station_run& run, device_run& device, const std::string& brontal,
                  const std::vector<update_watcher*>& watchers) {
    std::vector<std::string> args{brontal, device.task.port};
    for (std::size_t i = 0; i < 3; ++i) args.push_back(device.task.files[i]);
    if (!device.task.speed_switch.empty()) args.push_back(device.task.speed_switch);
    device.start_ms = wall_ms();
    device.started_at = seconds_now();
    device.result = outcome::running;
    device.state.now = phase::starting;
    device.record.path = run.out_folder + "/" + device.record_name;
    // An earlier batch's record of that name must not be read as this one's.
    std::remove(device.record.path.c_str());
    // Each brontal its own record, in the output folder beside its log.
    set_child_variable("BRONTAL_RECORD", device.record.path);
    tell(watchers, &update_watcher::started, run, device);
    if (!start_child(args, device.process, device.start_error)) {
        device.end_ms = wall_ms();
        device.result = outcome::failed;
        close_log(device);
        tell(watchers, &update_watcher::ended, run, device);
    }
}

}  // namespace

outcome result_of(const device_run& device, bool interrupted) {
    if (interrupted && (device.signal != 0 || device.exit_code < 0 || device.state.signal != 0)) {
        return outcome::interrupted;
    }
    if (device.exit_code != 0) return outcome::failed;
    // A port that stopped answering looks silent: the device may still be
    // programming. A record without its last line cannot tell either way.
    if (device.state.port_lost || !device.state.ended) return outcome::end_not_seen;
    return outcome::done;
}

void run_updates(station_run& run, const std::string& brontal, std::size_t limit,
                 const std::vector<update_watcher*>& watchers, scheduler_ticks& ticks) {
    collector sink;
    sink.run = &run;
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
        }
        while (!run.interrupted && running < limit && next < run.devices.size()) {
            device_run& device = run.devices[next++];
            start_device(run, device, brontal, watchers);
            if (device.result == outcome::running) {
                ++running;
            } else {
                ++ended;
            }
        }
        for (std::size_t i = 0; i < run.devices.size(); ++i) children[i] = run.devices[i].process;
        read_children(children, poll_ms, sink);
        const double now = seconds_now();
        for (std::size_t i = 0; i < run.devices.size(); ++i) {
            device_run& device = run.devices[i];
            device.process = children[i];
            if (device.result != outcome::running) continue;
            const auto before = snapshot(device.state);
            device.record.poll(device.state, now);
            int code = -1;
            int signal = 0;
            if (child_ended(device.process, code, signal)) {
                // Its record is whole now: the last lines count too.
                device.record.poll(device.state, now);
                device.record.close();
                device.end_ms = wall_ms();
                device.exit_code = code;
                device.signal = signal;
                device.result = result_of(device, run.interrupted);
                close_log(device);
                tell(watchers, &update_watcher::ended, run, device);
                --running;
                ++ended;
            } else if (snapshot(device.state) != before) {
                tell(watchers, &update_watcher::progressed, run, device);
            }
        }
        ticks.tick(run);
    }
    run.end_ms = wall_ms();
}

}  // namespace station
