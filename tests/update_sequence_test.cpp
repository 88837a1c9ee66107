/*
 * Runs the driver's whole update against the simulated device on the virtual clock and checks what
 * it wrote, read, printed and returned. Each run starts fresh in run_update: the platform is reset
 * with the device options, the calendar is stopped, twenty keys are queued, a test's faults are
 * applied, then driver::run gets an argv built from the arguments while standard output and the
 * exit code are captured. Tests then read the platform's logs of write attempts, reads and sent
 * bytes, the receive log and the module state. Some checks go to the conversation oracle, others
 * to fixed texts, timings, or a first clean run in the same process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "conversation_oracle.h"
#include "driver.h"
#include "exchange.h"
#include "simulated_device.h"
#include "test_platform.h"

namespace {

using test_support::speed_run;

// The texts printed around the programming step, searched for in captured output.
const std::string warning =
    "\n Please wait. Do not interrupt power to the device\n or it will be rendered inoperable!\n";
const std::string done = "\n Update complete. Cycle power to restart. ";
// One output every 8 bytes for 100 bytes.
const std::string spinner_100 = "\r/\r-\r\\\r|\r/\r-";

// Writes into the test program's own temporary folder; a later call with the same name replaces
// the file.
std::string file(const std::string& name, const std::string& contents) {
    return test_platform::make_file(name, contents);
}

// Members are set in declaration order, so each text exists before the file() call that writes it.
struct files {
    std::string one_text = "a1\na2\n";
    std::string two_text = "b1\n";
    std::string three_text = "c1\nc2\nc3\n";
    std::string one = file("one.txt", one_text);
    std::string two = file("two.txt", two_text);
    std::string three = file("three.txt", three_text);
};

struct run_outcome {
    std::string out;
    int code;
};

// args is taken by value so its strings give writable pointers that live through the whole call.
run_outcome run_update(
    const quorvel_sim::options& o, std::vector<std::string> args, const std::function<void()>& faults = [] {}) {
    test_platform::start_with_device(o);
    test_platform::set_calendar(1'700'000'000, false);
    // Twenty keys due at time 0, so any wait for a key, such as a paging prompt of a log dump, is
    // answered at once.
    test_platform::press_keys(std::string(20, 'k'));
    // Runs after setup, so a test's faults and environment replace the defaults.
    faults();
    std::vector<char*> argv;
    // Static, so argv[0] stays valid across calls.
    static std::string program = "brontal";
    argv.push_back(program.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    run_outcome r;
    // The count leaves out the null pointer that ends argv.
    r.out = test_platform::run_captured([&] { driver::run(static_cast<int>(argv.size() - 1), argv.data()); }, r.code);
    return r;
}

// The last n bytes of the receive log, or all of it when shorter.
std::string last_logged(std::size_t n) {
    const std::string log = test_platform::logged_bytes();
    return log.substr(log.size() > n ? log.size() - n : 0);
}

struct whole_case {
    const char* name;
    std::function<void(quorvel_sim::options&)> device;
    std::vector<std::string> switches;
    const char* wait;  // BRONTAL_WAIT, or null
};

// Whole updates, their every write, read, wait and byte of output checked by
// the oracle (tests/model) rather than written out here.
TEST(UpdateSequence, WholeUpdatesKeepEveryRuleOfTheConversation) {
    const files f;
    const std::vector<whole_case> cases = {
        {"RaisedFromASleepingConsole", [](auto&) {}, {"-f"}, nullptr},
        {"ActiveConsoleWithoutASwitch", [](auto& o) { o.console_active = true; }, {}, nullptr},
        {"StayingAt9600", [](auto&) {}, {"-s"}, nullptr},
        {"RaisingRefusedByTheDevice", [](auto& o) { o.refuse_57600 = true; }, {"-f"}, nullptr},
        {"LineRejectedOnce",
         [](auto& o) {
             o.fault = quorvel_sim::line_fault::reject_once;
             o.fault_at = {1, 2};
         },
         {"-f"},
         nullptr},
        {"WaitingForThePromptOnAPacedDevice", [](auto& o) { o.paced = true; }, {"-f"}, "prompt"},
    };
    // Each case is a separate fresh run over the same three files.
    for (const whole_case& c : cases) {
        quorvel_sim::options o;
        c.device(o);
        std::vector<std::string> args = {"/dev/test", f.one, f.two, f.three};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const run_outcome r = run_update(o, args, [&] {
            if (c.wait != nullptr) test_platform::set_environment("BRONTAL_WAIT", c.wait);
        });
        EXPECT_EQ(r.code, 0) << c.name << "\n" << r.out;
        // The oracle is given the argv that driver::run saw, program name included.
        args.insert(args.begin(), "brontal");
        const oracle::run_setup setup{args, {f.one_text, f.two_text, f.three_text}, false, false, UINT64_MAX, {}};
        const oracle::observed_run run{test_platform::write_attempts(), test_platform::received(), r.code, r.out,
                                       test_platform::now_ms()};
        // An empty string from check_run means every rule held.
        EXPECT_EQ(oracle::check_run(setup, run), "") << c.name;
    }
}

// BRONTAL_WAIT=prompt changes when bytes are read, nothing else: the same
// bytes at the same speeds and the same output, sooner. An unknown value, or
// none, keeps the fixed pauses.
TEST(UpdateSequence, WaitModeComesFromTheEnvironment) {
    const files f;
    quorvel_sim::options o;
    o.paced = true;
    struct mode_run {
        const char* value;
        serial_link::wait_mode mode;
        std::string out;
        std::vector<speed_run> sent;
        std::uint64_t lines_ms = 0;    // from LOAD to X
        std::uint64_t silence_ms = 0;  // from the device's last byte to the final CR
    };
    // "fast" is a value the program does not know, and must act as if the variable were unset.
    std::vector<mode_run> runs = {{nullptr, serial_link::wait_mode::fixed_pauses, {}, {}},
                                  {"prompt", serial_link::wait_mode::on_input, {}, {}},
                                  {"fast", serial_link::wait_mode::fixed_pauses, {}, {}}};
    for (mode_run& m : runs) {
        const run_outcome r = run_update(o, {"/dev/test", f.one, f.two, f.three, "-f"}, [&] {
            if (m.value != nullptr) test_platform::set_environment("BRONTAL_WAIT", m.value);
        });
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(serial_link::state.wait, m.mode) << (m.value ? m.value : "unset");
        m.out = r.out;
        m.sent = test_platform::sent_by_speed();
        std::uint64_t load_at = 0;
        std::uint64_t x_at = 0;
        for (const test_platform::write_attempt& w : test_platform::write_attempts()) {
            // The single writes of LOAD and X mark where the lines go out; lines_ms is the time
            // between them.
            if (w.bytes == "LOAD 0\r") load_at = w.time_ms;
            if (w.bytes == "X") x_at = w.time_ms;
        }
        m.lines_ms = x_at - load_at;
        const auto& writes = test_platform::write_attempts();
        std::uint64_t last_heard = 0;
        for (const test_platform::received_byte& b : test_platform::received()) {
            // A byte read before the last write counts, so last_heard is the device's last byte
            // before the final CR.
            if (b.writes_before < writes.size()) last_heard = b.time_ms;
        }
        m.silence_ms = writes.back().time_ms - last_heard;
    }
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].sent, runs[0].sent);
    EXPECT_LT(runs[1].lines_ms, runs[0].lines_ms) << "each answer is read when it arrives";
    // Waiting on input ends the silence at exactly 5 s; fixed pauses may only end it later.
    EXPECT_EQ(runs[1].silence_ms, 5000u) << "the silence ends at its 5 s, not at the next look";
    EXPECT_GE(runs[0].silence_ms, 5000u);
    // The unknown value paces lines exactly as no value does.
    EXPECT_EQ(runs[2].lines_ms, runs[0].lines_ms);
}

TEST(UpdateSequence, AfterTheFallbackTo9600NoSpeedCommandFollows) {
    const files f;
    quorvel_sim::options o;
    o.refuse_57600 = true;
    const run_outcome r = run_update(o, {"/dev/test", f.one, f.two, f.three, "-F"});
    EXPECT_EQ(r.code, 0);
    // Once 57600 is refused the speed stays 9600, and no command to set it is sent.
    EXPECT_EQ(test_platform::sent_text().find("c b9600"), std::string::npos);
    EXPECT_NE(r.out.find(" forcing 57600 baud  using 9600 baud\n"), std::string::npos);
}

// "-sf" must act as -s and "-fs" as -f.
TEST(UpdateSequence, OnlyTheSecondCharacterOfTheSwitchCounts) {
    const files f;
    quorvel_sim::options o;
    o.console_active = true;
    EXPECT_NE(
        run_update(o, {"/dev/test", f.one, f.two, f.three, "-sf"}).out.find("\n forcing 9600 baud  using 9600 baud\n"),
        std::string::npos);
    EXPECT_EQ(test_platform::sent_text().find("c b57600"), std::string::npos);
    EXPECT_NE(run_update(o, {"/dev/test", f.one, f.two, f.three, "-fs"}).out.find(" using 57600 baud\n"),
              std::string::npos);
}

// log_bytes is how many bytes at the end of the receive log the output must end with, after
// message; code is the expected exit code.
struct failure_case {
    const char* name;
    std::function<void(quorvel_sim::options&)> device;
    std::string message;
    std::size_t log_bytes;
    int code;
};

// gtest prints a parameter through this, so a failure shows the case's name.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class UpdateFailure : public testing::TestWithParam<failure_case> {};

TEST_P(UpdateFailure, PrintsTheMessageAndTheLogTail) {
    const failure_case& c = GetParam();
    const files f;
    quorvel_sim::options o;
    o.console_active = true;
    c.device(o);
    run_outcome r = run_update(o, {"/dev/test", f.one, f.two, f.three});
    EXPECT_EQ(r.code, c.code);
    // Paging prompts are taken out so the log tail compares as one run of text.
    r.out = test_platform::without_paging(r.out);
    const std::string tail = c.message + last_logged(c.log_bytes);
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // No Y is sent, so no failing case reaches programming.
    EXPECT_EQ(test_platform::sent_text().find('Y'), std::string::npos) << "nothing is programmed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFailure,
    testing::Values(failure_case{"MemoryFill", [](auto& o) { o.reject_fill = true; },
                                 " using 9600 baud\n ?? target memory fill failed. Log:\n", 30, 4},
                    failure_case{"LoadOffset", [](auto& o) { o.reject_offset = true; },
                                 "Memory scrubbed\n ?? target load offset failed. Log:\n", 30, 4},
                    failure_case{"PromptInsteadOfColon", [](auto& o) { o.colon = quorvel_sim::colon_reply::prompt; },
                                 " Programming failure. Text was:\n", 150, 5},
                    failure_case{"NoColon", [](auto& o) { o.colon = quorvel_sim::colon_reply::never; },
                                 " Programming failure. Text was:\n", 150, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateSequence, AColonInTheSecondListeningSecondIsInTime) {
    const files f;
    quorvel_sim::options o;
    o.console_active = true;
    // The colon comes 1500 ms after it is listened for and must still count.
    o.colon = quorvel_sim::colon_reply::late;
    o.colon_delay_ms = 1500;
    const run_outcome r = run_update(o, {"/dev/test", f.one, f.two, f.three});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(warning), std::string::npos);
}

// y_bytes is how many bytes the device sends after Y, y_gap_ms the time between them, spinner the
// output expected for them.
struct completion_case {
    const char* name;
    std::uint32_t y_bytes;
    std::uint32_t y_gap_ms;
    std::string spinner;
};

void PrintTo(const completion_case& c, std::ostream* os) { *os << c.name; }

class CompletionWait : public testing::TestWithParam<completion_case> {};

// The final CR goes out 5 s after the last byte of the device, however long it talks.
TEST_P(CompletionWait, EndsAfterFiveSecondsOfSilence) {
    const completion_case& c = GetParam();
    const files f;
    quorvel_sim::options o;
    o.console_active = true;
    o.y_bytes = c.y_bytes;
    o.y_gap_ms = c.y_gap_ms;
    const run_outcome r = run_update(o, {"/dev/test", f.one, f.two, f.three});
    EXPECT_EQ(r.code, 0);
    // Everything after the warning must be the spinner and then the completion text.
    EXPECT_EQ(r.out.substr(r.out.find(warning) + warning.size()), c.spinner + done);
    const auto& sent = test_platform::sent();
    ASSERT_GE(sent.size(), 2u);
    // The second to last byte sent is taken as Y and the last as the final CR.
    const std::uint64_t y_at = sent[sent.size() - 2].time_ms;
    // For HundredBytes, 100 bytes at 20 ms give 2000 ms of talk, so the final CR must come between
    // y_at + 6980 and y_at + 7300.
    const std::uint64_t talking = c.y_bytes == 0 ? 0 : std::uint64_t{c.y_bytes} * c.y_gap_ms;
    EXPECT_GE(sent.back().time_ms, y_at + talking + 5000 - c.y_gap_ms);
    EXPECT_LE(sent.back().time_ms, y_at + talking + 5000 + 300);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionWait,
                         testing::Values(completion_case{"Silent", 0, 20, ""},
                                         completion_case{"SevenBytesShowNothing", 7, 20, ""},
                                         completion_case{"HundredBytes", 100, 20, spinner_100},
                                         completion_case{"GapsJustUnderFiveSeconds", 3, 4900, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateSequence, AFileNameIsCutTo260Characters) {
    // A 300-character name; the open fails with EBUSY so the run ends with code 2, and the slots
    // still show what was copied: the first 260 characters.
    const std::string name = "/" + std::string(299, 'n');
    const run_outcome r = run_update({}, {"/dev/test", name, "b", "c"}, [] { test_platform::fail_open(EBUSY); });
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(std::string(driver::state.file_slots[0].data()), name.substr(0, 260));
    EXPECT_EQ(std::string(driver::state.file_slots[1].data()), "b");
}

// The logic leaves the help to the platform: asked once, about the device it
// tried, and its own output is the same whatever the reason.
TEST(UpdateSequence, AsksThePlatformForHelpAboutThePortItOpened) {
    using test_platform::open_help;
    const files f;
    struct help_case {
        const char* port;
        platform::error_code error;  // 0: the open works
        std::vector<open_help> help;
        std::vector<std::string> advice;
    };
    // "7" is not a device path, so the open goes to /dev/test7 and the output names COM7; the
    // third case opens fine and only advice is asked.
    for (const help_case& c :
         {help_case{"/dev/test", EACCES, {{"/dev/test", EACCES}}, {}},
          help_case{"7", ENOENT, {{"/dev/test7", ENOENT}}, {}}, help_case{"/dev/test", 0, {}, {"/dev/test"}}}) {
        const run_outcome r =
            run_update({}, {c.port, f.one, f.two, f.three}, [&] { test_platform::fail_open(c.error); });
        EXPECT_EQ(r.code, c.error == 0 ? 0 : 2) << c.port << " " << c.error;
        if (c.error != 0) {
            EXPECT_EQ(r.out, "brontal 1.0 - Quorvel firmware update\nUsing port " +
                                 std::string(c.port[0] == '/' ? c.port : "COM7") +
                                 "\n ?? port in use? make sure QV_HOST is un-installed.\n");
        }
        EXPECT_EQ(test_platform::open_help_asked(), c.help) << c.port << " " << c.error;
        EXPECT_EQ(test_platform::port_advice_asked(), c.advice) << c.port << " " << c.error;
    }
}

// Standard error of body, through a temporary file as run_captured does for
// standard output.
std::string standard_error_of(const std::function<void()>& body) {
    // Flushing before and after the redirection keeps buffered text on the right side of it; if
    // tmpfile fails, body runs with standard error unchanged and the result is empty.
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    const int saved = dup(fileno(stderr));
    if (sink != nullptr) dup2(fileno(sink), fileno(stderr));
    body();
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    if (sink == nullptr) return {};
    std::rewind(sink);
    std::string text;
    for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(sink);
    return text;
}

// A missing file gives empty text.
std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The randomized devices run thousands of updates in one process: what one
// run leaves behind must not reach the next, or a seed could fail in a batch
// and pass alone. After each kind of failed run, a whole update with a record
// writes, prints and records exactly what it did in a fresh process.
TEST(UpdateSequence, ARunAfterAFailedRunBehavesAsAFirstRun) {
    const files f;
    // Failed runs write to other_record, so the file compared is written only by whole updates.
    const std::string record = test_platform::temp_dir() + "/after-failure.record";
    const std::string other_record = test_platform::temp_dir() + "/failed.record";
    // The explicit length of 6 keeps the NUL byte in the file.
    const std::string nul_file = file("nul.txt", std::string("c1\nc\0\n", 6));
    struct observed {
        run_outcome r;
        std::string err;
        std::vector<speed_run> sent;
        std::string record;
    };
    const auto whole_update = [&] {
        observed o;
        // Removed first, so the record read afterwards is this run's alone.
        std::remove(record.c_str());
        o.err = standard_error_of([&] {
            o.r = run_update({}, {"/dev/test", f.one, f.two, f.three, "-f"},
                             [&] { test_platform::set_environment("BRONTAL_RECORD", record); });
        });
        o.sent = test_platform::sent_by_speed();
        o.record = contents_of(record);
        return o;
    };
    const observed first = whole_update();
    ASSERT_EQ(first.r.code, 0) << first.r.out;

    struct failed_run {
        const char* name;
        std::function<void(quorvel_sim::options&)> device;
        std::vector<std::string> args;
        std::function<void()> faults;
    };
    // Failed runs also switch the wait mode and the record on, so either one would show in the
    // next run if it were left behind.
    const auto waits_for_prompt_and_records = [&] {
        test_platform::set_environment("BRONTAL_WAIT", "prompt");
        test_platform::set_environment("BRONTAL_RECORD", other_record);
    };
    const std::vector<failed_run> failures = {
        {"PortGoneInFileThree",
         [](auto& o) {
             o.vanish_after = {3, 1};
         },
         {"/dev/test", f.one, f.two, f.three, "-f"},
         waits_for_prompt_and_records},
        {"LineOfFileThreeRejected",
         [](auto& o) {
             o.fault = quorvel_sim::line_fault::reject_always;
             o.fault_at = {3, 2};
         },
         {"/dev/test", f.one, f.two, f.three, "-f"},
         waits_for_prompt_and_records},
        {"NulInFileThree", [](auto&) {}, {"/dev/test", f.one, f.two, nul_file}, waits_for_prompt_and_records},
        {"PortRefused", [](auto&) {}, {"9", f.one, f.two, f.three}, [] { test_platform::fail_open(EBUSY); }},
    };
    for (const failed_run& failure : failures) {
        quorvel_sim::options o;
        failure.device(o);
        const std::string err =
            standard_error_of([&] { EXPECT_NE(run_update(o, failure.args, failure.faults).code, 0) << failure.name; });
        const observed next = whole_update();
        // Every observation must match the first clean run exactly: code, output, standard error,
        // bytes by speed and record.
        EXPECT_EQ(next.r.code, first.r.code) << failure.name;
        EXPECT_EQ(next.r.out, first.r.out) << failure.name;
        EXPECT_EQ(next.err, first.err) << failure.name;
        EXPECT_EQ(next.sent, first.sent) << failure.name;
        EXPECT_EQ(next.record, first.record) << failure.name;
    }
}

}  // namespace
