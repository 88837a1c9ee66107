/*
 * Ties the test platform to one process-wide simulated device model and gives tests ways to read
 * back what happened: the bytes sent grouped by line speed, the receive log's bytes oldest first,
 * and files in a temporary folder made on first use and removed when the test program ends.
 * start_with_device has to come first in a test, since it resets the platform, resets the shared
 * model with that test's options, attaches it and opens the port at /dev/test; the process aborts
 * if that open fails.
 */
#include "simulated_device.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform.h"
#include "receive_log.h"
#include "serial_port.h"
#include "test_platform.h"

namespace test_platform {

// One model for the whole process; start_with_device resets it rather than making a new one.
quorvel_sim::device& simulated_device() {
    static quorvel_sim::device model;
    return model;
}

void start_with_device(const quorvel_sim::options& device_options, std::uint32_t tick_base) {
    reset(tick_base);
    quorvel_sim::reset(simulated_device(), device_options);
    attach(&simulated_device());
    if (!serial_link::open_port_at("/dev/test")) std::abort();
}

std::vector<test_support::speed_run> sent_by_speed() {
    std::vector<test_support::speed_run> runs;
    for (const sent_byte& b : sent()) test_support::add_at_speed(runs, b.baud, static_cast<char>(b.value));
    return runs;
}

std::string logged_bytes() {
    std::string s;
    // The log is a ring of log_size bytes whose next write goes to log_write_index, so the oldest
    // of n bytes sits n places behind it; with log_size 8, write index 2 and n 5 the loop reads 5,
    // 6, 7, 0, 1, and adding log_size first keeps the unsigned sum from going below zero while n
    // is at most log_size.
    const std::uint32_t n = serial_link::state.log_fill_count;
    for (std::uint32_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>(
            serial_link::state
                .log[(serial_link::state.log_write_index + serial_link::log_size - n + i) % serial_link::log_size]));
    }
    return s;
}

namespace {

// A name as the program shows it: absolute, in the system's own form.
std::string full_name(const std::string& name) {
    std::array<char, 4096> full{};
    // Falls back to the name as given when full_path fails.
    return platform::full_path(full.data(), full.size(), name.c_str()) ? std::string(full.data()) : name;
}

// Made on first use, removed with everything in it when the test program ends.
struct owned_dir {
    std::string path;
    owned_dir() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        const auto seed = std::chrono::steady_clock::now().time_since_epoch().count();
        // Each name that already exists makes the next attempt add one to the suffix, until
        // create_directory makes a new folder.
        for (unsigned attempt = 0;; ++attempt) {
            const std::filesystem::path dir =
                base / ("brontal-test-" + std::to_string(seed) + "-" + std::to_string(attempt));
            std::error_code error;
            if (std::filesystem::create_directory(dir, error)) {
                path = full_name(dir.string());
                return;
            }
        }
    }
    // The error_code overload keeps removal from throwing during program exit.
    ~owned_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::string& temp_dir() {
    // A function-local static, so the folder is made on the first call and removed by its
    // destructor at program exit.
    static const owned_dir dir;
    return dir.path;
}

std::string make_file(const std::string& name, const std::string& contents) {
    const std::string path = full_name(temp_dir() + "/" + name);
    // The temporary stream is closed at the end of this statement, so the file is complete on
    // return; binary mode writes contents unchanged.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

std::string without_paging(std::string out) {
    const std::string page = "\n  Hit any key to continue.. ";
    // Each search starts again from the beginning after an erase, so every prompt is removed, also
    // one that only forms once another is taken out.
    for (std::size_t at = out.find(page); at != std::string::npos; at = out.find(page)) out.erase(at, page.size());
    return out;
}

}  // namespace test_platform
