// The real program against the simulator when the line misbehaves in real
// time: the device going away, junk at the wrong speed, a minute-long flood.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "run_program.h"
#include "simulator_fixture.h"

namespace {

using namespace std::string_literals;

class RealTimeFaults : public test_support::simulator_fixture {
protected:
    RealTimeFaults() : simulator_fixture("brontal-faults-XXXXXX") {}
    test_support::run_result run_brontal(double timeout_seconds, const test_support::watcher& watch = nullptr) {
        test_support::run_result r = test_support::run_program(
            {BRONTAL_BINARY, sim.first_line, files.one, files.two, files.three}, timeout_seconds, false, "", watch);
        test_support::stop_program(sim);
        return r;
    }
};

const std::string completed = "\n Update complete. Cycle power to restart. ";

struct fault_case {
    const char* name;
    std::vector<std::string> sim_options;
    int exit_code;
    std::string message;
    // What the device received last, where that shows when it went away.
    std::string received_last;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class LineFault : public RealTimeFaults, public testing::WithParamInterface<fault_case> {};

TEST_P(LineFault, EndsWithItsExitCodeAndMessage) {
    const fault_case& c = GetParam();
    start_sim(c.sim_options);
    const test_support::run_result r = run_brontal(120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Only a port that failed under the completion wait leaves its end unseen.
    const bool unseen = r.err.find("the port stopped answering") != std::string::npos;
    EXPECT_EQ(unseen, c.name == std::string("InTheCompletionWait")) << r.err;
    if (c.exit_code == 0) {
        ASSERT_GE(r.out.size(), completed.size());
        EXPECT_EQ(r.out.substr(r.out.size() - completed.size()), completed);
    }
    // Polling a line that is gone or full of junk must not spin; the start-up
    // (a sanitized build's included) has a tenth of a second of its own.
    EXPECT_LT(r.cpu_seconds, 0.1 + 0.2 * r.seconds) << r.cpu_seconds << " s of CPU in " << r.seconds << " s";
    if (!c.received_last.empty()) {
        std::string got;
        for (const auto& b : test_support::read_transcript_bytes(transcript)) got.push_back(b.value);
        ASSERT_GE(got.size(), c.received_last.size());
        EXPECT_EQ(got.substr(got.size() - c.received_last.size()), c.received_last);
    }
}

// The device goes away at each stage. Gone in the completion wait, it is as
// silent as a device that has finished: the wait ends 5 s after its last byte
// and the last CR is lost, but the operator is told that the end was not seen.
INSTANTIATE_TEST_SUITE_P(
    Vanished, LineFault,
    testing::Values(
        fault_case{"AtTheWakeUp", {"--vanish-at-wake"}, 3, " ?? No Quorvel found on port ", "\r\r\x05"},
        fault_case{
            "InTheThirdFile", {"--active", "--vanish-after", "3:1"}, 7, " ?? loader failure. k=\0 (00); Log:\n"s, ""},
        fault_case{"InTheCompletionWait",
                   {"--active", "--vanish-after-y", "500"},
                   0,
                   " or it will be rendered inoperable!\n",
                   "RB\rY"}),
    [](const auto& info) { return std::string(info.param.name); });

// Junk on the line, at the program's speed or garbled by another one.
INSTANTIATE_TEST_SUITE_P(
    Garbage, LineFault,
    testing::Values(
        // Bytes other than DLE in the wake-up window are logged and passed over.
        fault_case{"NoiseBeforeTheWakeUpAnswer", {"--noise", "4000"}, 0, "Quorvel connected.\n", ""},
        // A device left at 57600 by an earlier run hears nothing at 9600.
        fault_case{"ADeviceAt57600", {"--baud", "57600", "--active"}, 3, " ?? No Quorvel found on port ", ""},
        // Another device on the port, talking at 4800.
        fault_case{
            "ChatterAt4800AndNoDevice", {"--no-dle", "--chatter", "4800"}, 3, " ?? No Quorvel found on port ", ""},
        // Junk that never stops: the update gets through on the prompts, but
        // the ':' after RB is never the last byte heard.
        fault_case{"ChatterAt4800ThroughTheUpdate", {"--chatter", "4800"}, 5, " Programming failure. Text was:\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct flood_sample {
    double seconds = 0;
    std::size_t spinner = 0;  // spinner characters shown so far
    long rss_kb = 0;
    long peak_kb = 0;
};

long status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

std::size_t spinner_count(const std::string& out, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < out.size(); ++i)
        n += out[i] == '|' || out[i] == '/' || out[i] == '-' || out[i] == '\\';
    return n;
}

// A minute of junk at the line speed right after "Y": every byte restarts the
// 5 s of silence, so the wait lasts the flood and 5 s more; the spinner keeps
// turning and nothing piles up in memory.
TEST_F(RealTimeFaults, AMinuteOfFloodInTheCompletionWait) {
    constexpr double flood_seconds = 60;
    start_sim({"--active", "--y-flood", "60"});
    const std::string warning = " or it will be rendered inoperable!\n";
    std::vector<flood_sample> samples;
    const test_support::run_result r = run_brontal(240, [&](int pid, const std::string& out) {
        const std::size_t warned = out.find(warning);
        if (warned == std::string::npos) return;
        const double now = test_support::now_seconds();
        if (!samples.empty() && now - samples.back().seconds < 1.0) return;
        const std::size_t spinner = spinner_count(out, warned);
        if (spinner == 0) return;  // the flood has not begun
        samples.push_back({now, spinner, status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")});
    });
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 2000);
    ASSERT_GE(r.out.size(), completed.size());
    EXPECT_EQ(r.out.substr(r.out.size() - completed.size()), completed);

    // One spinner step for every 16 bytes of a minute at 9600 baud.
    const std::size_t warned = r.out.find(warning);
    ASSERT_NE(warned, std::string::npos);
    EXPECT_NEAR(static_cast<double>(spinner_count(r.out, warned)), flood_seconds * 960 / 16, 5);

    // The final CR comes only after the flood and 5 s of silence after it.
    const std::vector<test_support::transcript_byte> got = test_support::read_transcript_bytes(transcript);
    double y_ms = -1;
    for (const auto& b : got) {
        if (b.value == 'Y') y_ms = b.ms;
    }
    ASSERT_GE(y_ms, 0);
    ASSERT_EQ(got.back().value, '\r');
    EXPECT_GE(got.back().ms - y_ms, (flood_seconds + 5) * 1000);

    // Samples 10 s or more apart while the flood lasts: each shows more of the
    // spinner than the one before.
    ASSERT_FALSE(samples.empty());
    std::vector<flood_sample> spread{samples.front()};
    for (const flood_sample& s : samples) {
        if (s.seconds - samples.front().seconds > flood_seconds - 5) break;
        if (s.seconds - spread.back().seconds >= 10) spread.push_back(s);
    }
    ASSERT_GE(spread.size(), 4u) << "samples did not cover the flood";
    for (std::size_t i = 1; i < spread.size(); ++i) {
        EXPECT_GT(spread[i].spinner, spread[i - 1].spinner) << "between " << i - 1 << " and " << i;
    }

    // Memory stays where it was early in the flood.
    const flood_sample& early = samples.front();
    const flood_sample& last = samples.back();
    ASSERT_GT(early.rss_kb, 0);
    EXPECT_LE(last.peak_kb, early.peak_kb + 64)
        << "peak " << early.peak_kb << " kB early, " << last.peak_kb << " kB late";
    EXPECT_LE(last.rss_kb, early.rss_kb + 64) << "RSS " << early.rss_kb << " kB early, " << last.rss_kb << " kB late";
    std::printf("flood: VmRSS %ld kB early, %ld kB late; VmHWM %ld kB early, %ld kB late; %.2f s of CPU in %.1f s\n",
                early.rss_kb, last.rss_kb, early.peak_kb, last.peak_kb, r.cpu_seconds, r.seconds);
}

}  // namespace
