// brontal-station --line: each slot watches its port; a unit fitted (the port
// appears and stays), its key, or Enter starts one unchanged brontal on it
// through the station's scheduler, which follows it by its record. The
// result stays on the screen until the slot's next unit starts. One thread:
// the ports, the keys and the updates are looked at in turn, at most poll_ms
// apart.

#include "line_mode.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "brontal_version.h"
#include "device_log.h"
#include "history_watcher.h"
#include "key_input.h"
#include "line_screen.h"
#include "line_system.h"
#include "scheduler.h"
#include "slot_watch.h"
#include "station_run.h"
#include "station_system.h"
#include "unit_verdict.h"

namespace station::line {

namespace {

// The longest sleep of the loop: a port, a key and brontal's output are
// noticed within it.
constexpr int poll_ms = 50;
// The screen is repainted on a change, and every second for the clocks.
constexpr std::int64_t repaint_ms = 1000;
// The longest slot name name_slots accepts.
constexpr std::size_t name_limit = 24;
// brontal ends within moments of an interrupt; one still running this long
// after it did not get it.
constexpr std::int64_t insist_ms = 5000;

// Milliseconds from seconds_now, used for the gaps and clocks inside the loop, not for timestamps.
std::int64_t now_ms() { return static_cast<std::int64_t>(seconds_now() * 1000.0); }

// A path counts as present when it opens for reading; used for brontal itself and for name clashes
// in the output folder.
bool exists(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) std::fclose(file);
    return file != nullptr;
}

// All of line mode's state, and itself an update watcher: the scheduler calls started, progressed
// and ended as it follows each brontal, and these become events, slot results, totals and bells.
// Slot i is entry i of both slots and batch.devices, and that device entry is replaced each time
// its slot starts a unit.
struct line_run final : update_watcher {
    station_run batch;  // a device a slot, made afresh for each unit
    std::vector<slot_view> slots;
    std::vector<std::string> port_problems;  // told once, until they change
    std::string brontal;
    std::FILE* events = nullptr;
    std::size_t updates = 0;
    shift_totals totals;
    std::string pending_serial;
    std::int64_t scanned_ms = 0;  // when pending_serial was scanned, monotonic
    std::string notice;
    bool terminal = false;
    bool keys = false;
    bool bell_on = false;
    bool stopping = false;
    bool interrupted_any = false;
    bool dirty = true;
    glyphs symbols = glyphs::ascii;
    std::vector<std::int64_t> bells;  // when each BEL is due, monotonic ms
    history::station_history* store = nullptr;
    history_watcher* kept = nullptr;        // writes each update's row; told before this
    std::vector<std::string> store_states;  // each slot's state as the history last has it
    // The history first: a row is committed before the screen shows its result.
    std::vector<update_watcher*> watchers{this};

    // Empty without a history; otherwise the row id in batch.devices order.
    std::string row_id(std::size_t index) const { return kept == nullptr ? std::string() : kept->ids(batch).at(index); }

    // The history's table of slots follows each slot's state.
    void keep_state(std::size_t index) {
        // Maps the watch's states to the history's names, with idle for the rest. It writes only
        // on a change, so calling it on every loop pass costs nothing.
        const slot_view& slot = slots[index];
        std::string state = "idle";
        if (slot.watch.state == slot_state::settling) state = "settling";
        if (slot.watch.state == slot_state::running) state = "running";
        if (slot.watch.state == slot_state::waiting_for_removal) state = "waiting_removal";
        if (store == nullptr || state == store_states[index]) return;
        store_states[index] = state;
        store->slot(slots[index].name, slots[index].port, state, row_id(index));
    }

    // What the history has to say (its store gone or back, a failed write):
    // an event, and on the screen.
    void history_notices() {
        if (store == nullptr) return;
        for (const std::string& said : store->notices()) {
            // The event line gets the escaped text from shown; the notice keeps the text as said.
            event("history: " + shown(said));
            notice = "history: " + said;
        }
    }

    // One timestamped line: always into events.log, and on standard output
    // without a terminal.
    void event(const std::string& text) {
        const std::string line = iso_time(wall_ms()) + " " + text + "\n";
        if (events != nullptr) {
            std::fputs(line.c_str(), events);
            std::fflush(events);
        }
        if (!terminal) {
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        }
        // Every event marks the screen for the next paint.
        dirty = true;
    }

    std::size_t slot_of(const device_run& device) const {
        // The device's index by pointer difference; it must be an element of batch.devices, and
        // the same index names its slot.
        return static_cast<std::size_t>(&device - batch.devices.data());
    }

    void started(const station_run& /*run*/, const device_run& device) override {
        const slot_view& slot = slots[slot_of(device)];
        // Noting "running" here keeps keep_state from writing the same state again.
        if (!store_states.empty()) store_states[slot_of(device)] = "running";  // the history's own watcher wrote it
        std::string text = "started";
        text += slot.unit.empty() ? ", no unit serial" : ", unit " + shown(slot.unit);
        event(event_text(slot, text + ", log " + device.log_name));
    }

    void progressed(const station_run& /*run*/, const device_run& /*device*/) override { dirty = true; }

    void ended(const station_run& /*run*/, const device_run& device) override {
        slot_view& slot = slots[slot_of(device)];
        const bool vanished = unit_ended(slot.watch);
        // Whether the port went away during the run is passed to judge_unit with the device.
        unit_result result = judge_unit(device, vanished);
        result.unit = slot.unit;
        interrupted_any = interrupted_any || result.interrupted;
        slot.last = result;
        count_unit(totals, result);
        const std::size_t index = slot_of(device);
        // Setting idle first matches what history_watcher.ended left, since it is told first.
        // keep_state then writes only if the watch is in another state, such as
        // waiting_for_removal.
        store_states[index] = "idle";  // as the history's own watcher left it
        keep_state(index);
        event(result_event(slot, result));
        if (terminal && bell_on) {
            const std::vector<std::int64_t> pattern = bell_pattern(result);
            const std::int64_t now = now_ms();
            // bells holds absolute due times: a pattern of {0, 300} at 5000 ms gives 5000 and
            // 5300.
            std::transform(pattern.begin(), pattern.end(), std::back_inserter(bells),
                           [&](std::int64_t offset) { return now + offset; });
        }
    }

    // The slot's device is replaced by a fresh one that keeps only its task, number, device path,
    // identity and files, so the previous unit's counters, log, record and result are cleared.
    void start_unit(std::size_t index, bool by_key) {
        slot_view& slot = slots[index];
        device_run& device = batch.devices[index];
        device_run fresh;
        fresh.task = device.task;
        fresh.number = device.number;
        fresh.device = device.device;
        fresh.identity = device.identity;
        fresh.files = device.files;
        device = fresh;
        slot.unit.clear();
        // The pending serial goes to this unit only when takes_serial accepts it, given when it
        // was scanned and how the start came; otherwise it stays pending.
        if (!pending_serial.empty() && takes_serial(slot.watch, scanned_ms, by_key)) {
            slot.unit = pending_serial;
            pending_serial.clear();
        }
        device.unit = slot.unit;
        unit_started(slot.watch);
        // Numbered on past the logs and records of an earlier run in the same folder.
        std::string stem;
        do {
            std::array<char, 16> number{};
            // updates only grows, so a stem already taken by a .log or .rec skips on to the next
            // number. The seventh update gives a stem starting "0007-".
            std::snprintf(number.data(), number.size(), "%04zu", ++updates);
            stem = std::string(number.data()) + "-" + file_name_part(slot.name);
            if (!slot.unit.empty()) stem += "-" + file_name_part(slot.unit);
        } while (exists(batch.out_folder + "/" + stem + ".log") || exists(batch.out_folder + "/" + stem + ".rec"));
        device.log_name = stem + ".log";
        device.record_name = stem + ".rec";
        // A log that cannot be opened does not hold the update back; it only leaves a notice.
        if (!open_log(device, batch.out_folder)) notice = "cannot write " + device.log_name;
        start_update(batch, device, brontal, watchers);
    }
};

// The ports as they are now: an appearance that stays starts the slot; the
// rest is told as an event.
void watch_ports(line_run& run, std::vector<watched_port>& ports, std::int64_t now, std::int64_t settle_ms) {
    // Each slot is matched to ports[i] by position, as they were built in the same order.
    look_at_ports(ports);
    for (std::size_t i = 0; i < run.slots.size(); ++i) {
        slot_view& slot = run.slots[i];
        slot_watch& watch = slot.watch;
        const slot_state before = watch.state;
        const bool was_present = watch.present;
        const bool first = !watch.seen;
        // see_port returns true once an appearance has lasted settle_ms and the slot should start.
        const bool start = see_port(watch, ports[i].present, now, settle_ms);
        // The first look only reports a port already there; it never starts anything.
        if (first) {
            if (watch.present) run.event(event_text(slot, "port there at start: waiting for a new unit or its key"));
        } else if (watch.present != was_present) {
            run.event(event_text(slot, watch.present ? "port appeared" : "port gone"));
            if (!watch.present && before == slot_state::settling)
                run.event(event_text(slot, "port came and went: nothing started"));
        }
        if (before == slot_state::waiting_for_removal && watch.state == slot_state::result_shown)
            run.event(event_text(slot, "unit taken off"));
        run.keep_state(i);
        // A port problem is told once, until it changes; a problem that clears does so silently.
        if (ports[i].problem != run.port_problems[i]) {
            run.port_problems[i] = ports[i].problem;
            if (!ports[i].problem.empty())
                run.event(event_text(slot, "port there but not usable: " + shown(ports[i].problem)));
        }
        // While stopping, a settled port starts nothing.
        if (start && !run.stopping) run.start_unit(i, false);
    }
}

// All bytes read now are fed first, then keys_settled runs once, and only then are the actions
// carried out, in order.
void take_keys(line_run& run, key_reader& reader, std::int64_t now) {
    std::vector<key_action> actions;
    for (const char c : keys_typed()) {
        const std::vector<key_action> taken = take_key_byte(reader, static_cast<unsigned char>(c), now);
        actions.insert(actions.end(), taken.begin(), taken.end());
        run.dirty = true;
    }
    const std::vector<key_action> settled = keys_settled(reader, now);
    actions.insert(actions.end(), settled.begin(), settled.end());
    for (const key_action& action : actions) {
        run.dirty = true;
        switch (action.kind) {
            case key_action::slot_key: {
                const auto slot = std::find_if(run.slots.begin(), run.slots.end(),
                                               [&](const slot_view& s) { return s.key == action.key; });
                if (slot == run.slots.end() || run.stopping) break;
                // A key for a running slot is ignored silently; for any other slot that cannot
                // start, the port's absence is noted.
                if (can_start_by_key(slot->watch)) {
                    run.start_unit(static_cast<std::size_t>(slot - run.slots.begin()), true);
                } else if (slot->watch.state != slot_state::running) {
                    run.notice = "slot " + shown(slot->name) + ": its port is not there";
                }
                break;
            }
            case key_action::start_all:
                for (std::size_t i = 0; i < run.slots.size(); ++i) {
                    if (!run.stopping && can_start_by_key(run.slots[i].watch)) run.start_unit(i, true);
                }
                break;
            case key_action::stop:
                run.stopping = true;
                break;
            case key_action::serial:
                // A new serial replaces one still pending.
                run.pending_serial = action.text;
                run.scanned_ms = now;
                run.notice.clear();
                run.event("unit serial " + shown(action.text) +
                          " scanned: it goes to the next unit fitted, or started by its key");
                break;
            case key_action::refused_serial:
                run.notice = action.text;
                break;
        }
    }
}

// Repaints only on a terminal, and only when forced, when something changed, or when repaint_ms
// have passed since the last paint, which is kept in a static across calls.
void paint(line_run& run, const key_reader& reader, bool force) {
    static std::int64_t last = 0;
    const std::int64_t now = now_ms();
    if (!run.terminal || (!force && !run.dirty && now - last < repaint_ms)) return;
    screen_state state;
    state.totals = run.totals;
    // From the ISO time, the eight characters after the date and its separator: the clock time.
    state.started = iso_time(run.batch.start_ms).substr(11, 8) + " UTC";
    state.pending_serial = run.pending_serial;
    state.typing_serial = reader.by_hand;
    state.notice = run.notice;
    state.keys = run.keys;
    state.stopping = run.stopping;
    for (std::size_t i = 0; i < run.slots.size(); ++i) {
        slot_view& slot = run.slots[i];
        const device_run& device = run.batch.devices[i];
        if (slot.watch.state == slot_state::running) {
            slot.phase = phase_name(device.state);
            const std::uint64_t total = lines_total(run.batch, device);
            // The line count is shown only once a total is known and a file has been reached.
            if (total > 0 && device.state.file > 0) {
                slot.phase += "  " + std::to_string(lines_accepted(device)) + "/" + std::to_string(total) + " lines";
            }
            slot.elapsed_ms = static_cast<std::int64_t>((seconds_now() - device.started_at) * 1000.0);
        }
        state.slots.push_back(slot);
    }
    const terminal_size extent = terminal_extent();
    // The cursor goes home and each line is erased to its end, then \x1b[J clears what is below,
    // so the screen is overwritten in place rather than cleared first.
    std::string out = "\x1b[H";
    for (const screen_line& line : render_screen(state, extent.columns, extent.rows, run.symbols)) {
        std::size_t at = 0;
        // strong holds byte ranges [first, last) of the text, shown in bold reverse; they must
        // come in ascending order.
        for (const auto& [first, last_byte] : line.strong) {
            out +=
                line.text.substr(at, first - at) + "\x1b[1;7m" + line.text.substr(first, last_byte - first) + "\x1b[0m";
            at = last_byte;
        }
        out += line.text.substr(at) + "\x1b[K\r\n";
    }
    out += "\x1b[J";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    run.dirty = false;
    last = now;
}

// Every due bell is removed at once, but only one BEL is rung; bells still to come stay queued.
void ring_bells(line_run& run) {
    const std::int64_t now = now_ms();
    const auto due = std::remove_if(run.bells.begin(), run.bells.end(), [&](std::int64_t at) { return at <= now; });
    if (due == run.bells.end()) return;
    run.bells.erase(due, run.bells.end());
    std::fputc('\a', stdout);
    std::fflush(stdout);
}

// After the screen: each slot's last unit and, for one that needs it, its
// cause and what to do with it.
void print_summary(const line_run& run) {
    // ended counts passed and failed units; 3 passed and 1 failed give a yield of 75.0%, and the
    // mean is unit_ms divided by 4.
    const shift_totals& totals = run.totals;
    const unsigned ended = totals.passed + totals.failed;
    std::printf("\n%-24s %-6s %7s  %s\n", "SLOT", "RESULT", "TIME", "UNIT");
    for (const slot_view& slot : run.slots) {
        if (!slot.watch.has_result) {
            std::printf("%-24s %-6s\n", shown(slot.name).c_str(), "-");
            continue;
        }
        const unit_result& last = slot.last;
        std::printf("%-24s %-6s %7s  %s\n", shown(slot.name).c_str(), last.passed ? "PASS" : "FAIL",
                    clock_text(last.ms).c_str(), last.unit.empty() ? "-" : shown(last.unit).c_str());
        if (last.passed) continue;
        std::printf("  cause: %s\n  next: %s\n", shown(last.cause).c_str(), shown(last.advice).c_str());
    }
    std::printf("%u passed, %u failed", totals.passed, totals.failed);
    if (totals.interrupted > 0) std::printf(", %u interrupted", totals.interrupted);
    if (ended > 0) {
        std::printf(", yield %.1f%%, mean %s a unit", 100.0 * totals.passed / ended,
                    clock_text(totals.unit_ms / ended).c_str());
    }
    std::printf("; logs and records in %s\n", shown(run.batch.out_folder).c_str());
}

}  // namespace

// Splits NAME=PORT only when the '=' comes before any '/' or '\'. "A=COM3" splits into A and COM3,
// while "/dev/x=y" stays whole as a port. A label overrides the name, and a slot with neither is
// named by its position from 1. Names must be printable without blanks, at most name_limit long,
// and not repeated; the final name also becomes the task's label.
bool name_slots(const std::vector<job>& jobs, std::vector<slot_job>& slots, std::string& error) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        slot_job slot;
        slot.task = jobs[i];
        const std::size_t equals = slot.task.port.find('=');
        // A device path may hold '=' further on; a name holds no separator.
        if (equals != std::string::npos && slot.task.port.find_first_of("/\\") > equals) {
            slot.name = slot.task.port.substr(0, equals);
            slot.task.port = slot.task.port.substr(equals + 1);
            if (slot.name.empty() || slot.task.port.empty()) {
                error = "slot " + shown(jobs[i].port) + ": NAME=PORT needs both";
                return false;
            }
        }
        if (!slot.task.label.empty()) slot.name = slot.task.label;
        if (slot.name.empty()) slot.name = std::to_string(i + 1);
        const bool printable = std::all_of(slot.name.begin(), slot.name.end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
        });
        if (!printable || slot.name.size() > name_limit) {
            error = "slot name " + shown(slot.name) + ": up to " + std::to_string(name_limit) +
                    " printable characters without blanks";
            return false;
        }
        const auto same =
            std::find_if(slots.begin(), slots.end(), [&](const slot_job& s) { return s.name == slot.name; });
        if (same != slots.end()) {
            error = "slot name " + slot.name + " is given twice";
            return false;
        }
        slot.task.label = slot.name;
        slots.push_back(slot);
    }
    return true;
}

int run_line_mode(const options& given) {
    if (given.jobs != 0) refuse("--jobs does not apply to --line: every slot runs when its unit is fitted");
    std::vector<slot_job> named;
    std::string error;
    if (!name_slots(jobs_of(given), named, error)) refuse(error);

    line_run run;
    for (const slot_job& slot : named) {
        device_run device;
        device.task = slot.task;
        // Devices are numbered from 1, in the order of the slots.
        device.number = static_cast<int>(run.batch.devices.size() + 1);
        run.batch.devices.push_back(device);
        slot_view view;
        view.name = slot.name;
        view.port = slot.task.port;
        view.key = slot_key_of(run.slots.size());
        run.slots.push_back(view);
    }
    run.port_problems.resize(run.slots.size());
    run.store_states.resize(run.slots.size());
    // The history is opened first: a store that cannot take the rows is said
    // before anything else is looked at.
    history::station_history store;
    if (!store.open(given.history, BRONTAL_VERSION, error)) {
        std::fprintf(stderr, "brontal-station: %s\nbrontal-station: nothing was started\n",
                     visible_text(error).c_str());
        return exit_nothing_started;
    }
    if (store.active()) std::fprintf(stderr, "brontal-station: history in %s\n", visible_text(store.where()).c_str());
    for (const std::string& said : store.notices())
        std::fprintf(stderr, "brontal-station: %s\n", visible_text(said).c_str());
    history_watcher kept(store);
    if (store.active()) {
        run.store = &store;
        run.kept = &kept;
        // The history's watcher goes before this one, so a row is committed before the screen
        // shows its result.
        run.watchers.insert(run.watchers.begin(), &kept);
    }
    std::vector<std::string> problems;
    const char* brontal_setting = std::getenv("BRONTAL");
    run.brontal =
        brontal_setting != nullptr && brontal_setting[0] != '\0' ? brontal_setting : own_folder() + brontal_name();
    // A non-empty BRONTAL overrides the default next to this program; a missing brontal goes into
    // the same list preflight fills.
    if (!exists(run.brontal)) problems.push_back(run.brontal + ": not found (BRONTAL names another)");
    if (!preflight(run.batch, problems)) {
        for (const std::string& problem : problems)
            std::fprintf(stderr, "brontal-station: %s\n", visible_text(problem).c_str());
        std::fprintf(stderr, "brontal-station: nothing was started\n");
        return exit_nothing_started;
    }
    run.batch.start_ms = wall_ms();
    if (!make_out_folder(given, run.batch.start_ms, run.batch.out_folder, error)) {
        std::fprintf(stderr, "brontal-station: %s\nbrontal-station: nothing was started\n",
                     visible_text(error).c_str());
        return exit_nothing_started;
    }
    // events.log is opened for appending. If it cannot be opened, events still go to standard
    // output when there is no terminal.
    run.events = std::fopen((run.batch.out_folder + "/events.log").c_str(), "ab");
    catch_interrupts();
    run.terminal = output_is_terminal();
    run.keys = run.terminal && keys_begin();
    run.bell_on = given.bell;
    run.symbols = run.terminal && output_is_unicode() ? glyphs::unicode : glyphs::ascii;
    // Clears the screen and hides the cursor; the cursor is shown again after the loop.
    if (run.terminal) std::fputs("\x1b[H\x1b[2J\x1b[?25l", stdout);

    std::vector<watched_port> ports(run.slots.size());
    for (std::size_t i = 0; i < run.slots.size(); ++i) ports[i].port = run.batch.devices[i].task.port;
    // The first look before the start is told: a port there now is no new unit.
    watch_ports(run, ports, now_ms(), given.settle_ms);
    run.event("line mode started with " + std::to_string(run.slots.size()) + " slots; logs and records in " +
              shown(run.batch.out_folder) + (store.active() ? "; history in " + shown(store.where()) : ""));
    key_reader reader;
    bool told = false;
    bool insisted = false;
    std::int64_t stopped_at = 0;
    // Stopping takes two steps. On the first pass after it, the batch is marked interrupted and
    // the updates are asked to end. If any is still running insist_ms later, the interrupt is
    // forced. The loop leaves only when no slot is running.
    for (;;) {
        if (interrupt_requested()) run.stopping = true;
        if (told && !insisted && now_ms() - stopped_at > insist_ms) {
            // An interrupt that did not get through is pressed home, as in a batch.
            insisted = true;
            interrupt_updates(run.batch, true);
        }
        if (run.stopping && !told) {
            told = true;
            stopped_at = now_ms();
            // Updates ended from here on count as interrupted, as in a batch.
            run.batch.interrupted = true;
            run.event("stopping");
            interrupt_updates(run.batch, false);
        }
        const bool running = std::any_of(run.slots.begin(), run.slots.end(),
                                         [](const slot_view& slot) { return slot.watch.state == slot_state::running; });
        // Leaving only after the last update ends means each running result is judged and counted.
        if (run.stopping && !running) break;
        const std::int64_t now = now_ms();
        watch_ports(run, ports, now, given.settle_ms);
        if (run.keys) take_keys(run, reader, now);
        // follow_updates is given poll_ms, the loop's longest wait, which paces every other step
        // here.
        follow_updates(run.batch, poll_ms, run.watchers);
        run.history_notices();
        ring_bells(run);
        paint(run, reader, false);
    }
    run.batch.end_ms = wall_ms();
    // A last forced paint shows the final results even if nothing was marked as changed.
    paint(run, reader, true);
    keys_end();
    if (run.terminal) std::fputs("\x1b[?25h", stdout);
    run.event("line mode stopped");
    print_summary(run);
    for (const std::string& said : store.close())
        std::fprintf(stderr, "brontal-station: %s\n", visible_text(said).c_str());
    if (run.events != nullptr) std::fclose(run.events);
    // The exit status reports an interruption if any unit's result was interrupted.
    return run.interrupted_any ? exit_interrupted : exit_all_done;
}

}  // namespace station::line
