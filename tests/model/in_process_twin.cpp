/*
 * Runs the program's driver in this process against a simulated device and has the conversation
 * oracle judge the run. run configures the device with the simulator's own option parser, starts
 * the test platform with it, and fixes the calendar, queued keys and environment before the driver
 * runs. It also reads the named load files so the oracle knows what they held. The writes, reads,
 * exit code, captured output and final virtual time then go to oracle::check_run, whose verdict is
 * returned with the bytes sent at each speed. without_timings masks load-time figures so two
 * outputs can be compared.
 */
#include "in_process_twin.h"

#include <array>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "conversation_oracle.h"
#include "driver.h"
#include "quorvel_sim.h"
#include "simulated_device.h"
#include "test_platform.h"

namespace twin {

namespace {

std::optional<std::string> contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

result run(const std::vector<std::string>& sim_options, const std::vector<std::string>& brontal_args,
           const std::map<std::string, std::string>& environment) {
    result r;
    // The simulator's parser expects a program name first, as in a real argv.
    std::vector<std::string> sim_args = {"quorvel-sim"};
    sim_args.insert(sim_args.end(), sim_options.begin(), sim_options.end());
    std::vector<char*> sim_argv;
    // The char pointers point into sim_args, which must outlive parse_args.
    for (std::string& a : sim_args) sim_argv.push_back(a.data());
    sim_argv.push_back(nullptr);
    quorvel_sim::config device;
    if (quorvel_sim::parse_args(static_cast<int>(sim_args.size()), sim_argv.data(), device) != 0) {
        r.broken = "the simulator's options are not its own";
        return r;
    }

    test_platform::start_with_device(device.opt);
    test_platform::set_calendar(1'700'000'000, true);
    // One hundred queued keys answer every "hit any key" pause the run may reach.
    test_platform::press_keys(std::string(100, 'k'));
    for (const auto& [name, value] : environment) test_platform::set_environment(name, value);
    std::vector<std::string> args = brontal_args;
    // setup keeps the arguments as given; only the files, filled below, differ from the defaults.
    oracle::run_setup setup{args, {}, false, false, UINT64_MAX, std::nullopt};
    // Only files named on the command line are read; an unreadable one stays empty, which the
    // oracle takes as missing.
    for (std::size_t i = 0; i < setup.files.size() && i + 2 < args.size(); ++i) {
        setup.files[i] = contents_of(args[i + 2]);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The lambda calls the driver with argv pointing into args; the exit code lands in
    // r.exit_code.
    r.output =
        test_platform::run_captured([&] { driver::run(static_cast<int>(args.size()), argv.data()); }, r.exit_code);
    // The end time is read after the driver returns, so it is the virtual time at which the run
    // ended.
    const oracle::observed_run observed{test_platform::write_attempts(), test_platform::received(), r.exit_code,
                                        r.output, test_platform::now_ms()};
    r.broken = oracle::check_run(setup, observed);
    r.sent = test_platform::sent_by_speed();
    return r;
}

std::string without_timings(const std::string& output) {
    static const std::regex estimate("estimated load time +[0-9]+\\.[0-9] minutes");
    // For example "Actual load time:  1.25 minutes; 5760 bytes/sec" becomes "Actual load time: #
    // minutes; # bytes/sec".
    static const std::regex actual("Actual load time: +[0-9]+\\.[0-9]{2} minutes; +[0-9]+ bytes/sec");
    std::string out = std::regex_replace(output, estimate, "estimated load time # minutes");
    return std::regex_replace(out, actual, "Actual load time: # minutes; # bytes/sec");
}

}  // namespace twin
