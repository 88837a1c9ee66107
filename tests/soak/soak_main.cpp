// The whole program, in-process on the virtual clock, against randomly drawn
// devices and load files; every run is checked against the conversation
// oracle. A failing seed is printed with the command that runs it alone.
//
//   soak --first N --count N   runs the seeds N, N+1, ...
//   soak --seed N              runs one seed and shows what happened

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conversation_oracle.h"
#include "driver.h"
#include "random_device.h"
#include "simulated_device.h"
#include "test_platform.h"

namespace {

constexpr const char* port = "/dev/test";

// Standard output goes to a file of its own for the whole process; each run
// reads back what it wrote. Reports go to the original standard error.
struct console {
    // Duplicate of the original stderr, kept for reports after stderr is redirected.
    int report = -1;

    // The tmpfile is never closed, so stdout stays on it for the whole process.
    console() {
        report = dup(STDERR_FILENO);
        std::FILE* sink = std::tmpfile();
        if (sink == nullptr) std::abort();
        dup2(fileno(sink), STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);  // the program's advice lines
        close(null);
    }

    void begin() {
        std::fflush(stdout);
        // The file is emptied and the stream rewound, so each run's output starts at offset 0 and
        // holds nothing from earlier runs.
        if (ftruncate(STDOUT_FILENO, 0) != 0) std::abort();
        std::rewind(stdout);
    }

    std::string end() {
        std::fflush(stdout);
        std::string text;
        std::array<char, 65536> chunk{};
        off_t at = 0;
        // pread reads from offset 0 without moving the file offset that stdout writes at.
        for (ssize_t n; (n = pread(STDOUT_FILENO, chunk.data(), chunk.size(), at)) > 0; at += n)
            text.append(chunk.data(), n);
        return text;
    }

    void say(const std::string& text) const {
        if (write(report, text.data(), text.size()) < 0) std::abort();
    }
};

// Four kinds of change. Growth appends "ADDED\n". Shrinking halves the size, so 101 bytes become
// 50. Emptying truncates to 0. Any other kind writes a new file and renames it over the path.
void change_file(const std::string& path, oracle::file_change::kind how) {
    using kind = oracle::file_change::kind;
    if (how == kind::grows) {
        std::ofstream(path, std::ios::binary | std::ios::app) << "ADDED\n";
    } else if (how == kind::shrinks) {
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    } else if (how == kind::emptied) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    } else {
        std::ofstream(path + ".new", std::ios::binary) << "NEW\n";
        std::filesystem::rename(path + ".new", path);
    }
}

// Every write with its time and speed, and the bytes read after it.
std::string trace_of(const oracle::observed_run& run) {
    std::string trace;
    std::size_t r = 0;
    // The loop runs to writes.size() inclusive so that reads after the last write are listed too.
    // Reads with writes_before <= w come before write w.
    for (std::size_t w = 0; w <= run.writes.size(); ++w) {
        std::string got;
        for (; r < run.reads.size() && run.reads[r].writes_before <= w; ++r) {
            if (got.empty()) got = "  read from " + std::to_string(run.reads[r].time_ms) + " ms:";
            char hex[8];
            std::snprintf(hex, sizeof hex, " %02X", run.reads[r].value);
            got += hex;
        }
        if (!got.empty()) trace += got + "\n";
        if (w == run.writes.size()) break;
        const test_platform::write_attempt& sent = run.writes[w];
        trace += std::to_string(sent.time_ms) + " ms, " + std::to_string(sent.baud) + " baud" +
                 (sent.delivered ? "" : " (failed)") + ": " + oracle::shown(sent.bytes) + "\n";
    }
    return trace;
}

struct outcome {
    // Empty when the run kept every rule.
    std::string broken;
    // Stays -1 unless the program called exit.
    int exit_code = -1;
};

outcome run_seed(std::uint64_t seed, console& out, bool show) {
    soak::random_source random{seed};
    // The plan is drawn before the device, from the same source, so the plan a seed gets never
    // depends on the device.
    const soak::run_plan plan = soak::make_plan(random, seed);
    test_platform::reset(plan.tick_base);
    test_platform::set_calendar(1'700'000'000, true);
    // Gives the program 100 'k' key presses to read.
    test_platform::press_keys(std::string(100, 'k'));
    if (plan.port_refuses_57600) test_platform::refuse_rate(57600);
    if (plan.read_limit != UINT64_MAX) test_platform::fail_reads_after(plan.read_limit, EIO);

    std::array<std::string, 3> paths;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The pid keeps parallel soak processes from sharing files.
        const std::string name = "soak-" + std::to_string(getpid()) + "-" + std::to_string(i + 1) + ".txt";
        if (plan.files[i]) {
            paths[i] = test_platform::make_file(name, *plan.files[i]);
        } else {
            paths[i] = test_platform::temp_dir() + "/" + name;
            // A missing file is removed as well, so nothing is left over from an earlier run.
            std::remove(paths[i].c_str());
        }
    }
    bool changed = false;
    soak::attach_device(random, [&](std::string_view bytes) {
        // Fires only once, on the first write of the marker followed by CR.
        if (!plan.change || changed || bytes != plan.change->marker + "\r") return;
        changed = true;
        change_file(paths[plan.change->file], plan.change->how);
    });
    if (plan.waits_on_input) test_platform::set_environment("BRONTAL_WAIT", "prompt");
    std::vector<std::string> args = {"brontal", port, paths[0], paths[1], paths[2]};
    if (plan.speed_switch) args.push_back(*plan.speed_switch);
    const oracle::run_setup setup{args, plan.files, false, plan.port_refuses_57600, plan.read_limit, plan.change};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    outcome result;
    out.begin();
    // Exits arrive as the exit_called exception. When run returns normally, exit_code stays -1.
    try {
        driver::run(static_cast<int>(args.size()), argv.data());
    } catch (const test_platform::exit_called& e) {
        result.exit_code = e.code;
    } catch (const test_platform::runaway&) {
        result.broken = "virtual time ran away: the program would hang";
    }
    const std::string output = out.end();
    const oracle::observed_run run{test_platform::write_attempts(), test_platform::received(), result.exit_code, output,
                                   test_platform::now_ms()};
    // The oracle is consulted only when virtual time did not run away.
    if (result.broken.empty()) result.broken = oracle::check_run(setup, run);

    if (show) {
        out.say(trace_of(run) + "ended at " + std::to_string(run.end_ms) + " ms with code " +
                std::to_string(result.exit_code) + "\n--- output ---\n" + output + "\n--------------\n");
    }
    return result;
}

// Text that is not a number gives 0.
std::uint64_t number(const char* text) { return std::strtoull(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t first = 1;
    std::uint64_t count = 1000;
    bool show = false;
    // Options come in pairs. Unknown names are skipped, and a trailing name with no value is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--first") == 0) {
            first = number(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--count") == 0) {
            count = number(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            first = number(argv[i + 1]);
            count = 1;
            show = true;
        }
    }
    // A repeated suite takes fewer seeds a shard: the runs are the same every
    // time, so repeating all of them finds nothing new.
    if (const char* cap = std::getenv("BRONTAL_SOAK_COUNT"); cap != nullptr && !show) {
        // The cap can only lower the count.
        count = std::min(count, number(cap));
    }
    console out;
    // Counts of exit codes 0 to 7. -1 and larger codes are not counted.
    std::array<std::uint64_t, 8> codes{};
    std::uint64_t failures = 0;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const outcome result = run_seed(seed, out, show);
        if (result.exit_code >= 0 && result.exit_code < 8) ++codes[result.exit_code];
        if (result.broken.empty()) continue;
        ++failures;
        out.say("seed " + std::to_string(seed) + ": " + result.broken + "\n  again: " + argv[0] + " --seed " +
                std::to_string(seed) + "\n");
        // Stops after 20 broken seeds, but the summary still names the whole requested range.
        if (failures >= 20) break;
    }
    std::string summary = "seeds " + std::to_string(first) + " to " + std::to_string(first + count - 1) + ": " +
                          std::to_string(failures) + " broken; exit codes";
    // Appended piece by piece: GCC 12 sees a false overlap in " " + std::to_string(c) at -O3.
    for (std::size_t c = 0; c < codes.size(); ++c) {
        summary += ' ';
        summary += std::to_string(c);
        summary += ':';
        summary += std::to_string(codes[c]);
    }
    out.say(summary + "\n");
    // The process fails if any seed broke a rule.
    return failures == 0 ? 0 : 1;
}
