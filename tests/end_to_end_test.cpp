// The real program against the simulator on a pseudo-terminal, in real time.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "in_process_twin.h"
#include "run_program.h"
#include "simulator_fixture.h"

namespace {

using test_support::speed_run;

// The fixture for whole-program runs. A test first calls start_sim with the simulator's options,
// then one of the run helpers. run_brontal stops the simulator once the program has ended, so
// received() afterwards reads the whole session.
class EndToEnd : public test_support::simulator_fixture {
protected:
    EndToEnd() : simulator_fixture("brontal-e2e-XXXXXX") {}
    // Writes in binary mode so line ends stay byte-exact, and returns the path so a test can swap
    // it into files.one or files.three before the run.
    std::string write_file(const std::string& name, const std::string& contents) const {
        const std::string path = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    test_support::run_result run_brontal(std::vector<std::string> extra = {}, bool on_terminal = false,
                                         const std::string& interrupt_on = "") {
        // Extra switches come after the port and the three files, the same order the twin is
        // given.
        std::vector<std::string> args{BRONTAL_BINARY, sim.first_line, files.one, files.two, files.three};
        args.insert(args.end(), extra.begin(), extra.end());
        // 120 seconds is the limit passed to run_program. on_terminal and interrupt_on are passed
        // through unchanged.
        test_support::run_result r = test_support::run_program(args, 120, on_terminal, interrupt_on);
        test_support::stop_program(sim);
        return r;
    }
    // Each entry's second member holds the bytes the device received; tests look at the first or
    // the last entry.
    std::vector<speed_run> received() const { return test_support::read_transcript(transcript); }
};

// The device receives what it does in the run's in-process twin, which the
// oracle checks, and the output is the twin's but for the clock's figures.
TEST_F(EndToEnd, WholeUpdateAtTheRaisedSpeedFromASleepingConsole) {
    start_sim({"--paced"});
    const test_support::run_result r = run_brontal({"-f"});
    // The twin gets the same simulator option and the same arguments as the real run, so the two
    // conversations can be compared byte for byte.
    const twin::result expected =
        twin::run({"--paced"}, {BRONTAL_BINARY, sim.first_line, files.one, files.two, files.three, "-f"});
    // A non-empty broken means the twin itself did not run through, so nothing after it would mean
    // anything.
    ASSERT_EQ(expected.broken, "");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.exit_code, expected.exit_code);
    EXPECT_EQ(r.err, "");
    // The clock figures differ between a real-time run and the twin, so they are stripped from
    // both outputs before comparing.
    EXPECT_EQ(twin::without_timings(r.out), twin::without_timings(expected.output));
    EXPECT_EQ(received(), expected.sent);
}

TEST_F(EndToEnd, ALineRejectedInTheThirdFileIsALoaderFailure) {
    start_sim({"--active", "--reject-line", "3:2"});
    const test_support::run_result r = run_brontal();
    EXPECT_EQ(r.exit_code, 7) << r.out;
    EXPECT_NE(r.out.find(" ?? loader failure. k=? (3f); Log:\n"), std::string::npos) << r.out;
    // Unlike a rejection in file 1, as in RetryThatWorked, the rejected line in file 3 is not sent
    // again.
    EXPECT_EQ(r.out.find("retry"), std::string::npos);
    const std::vector<speed_run> got = received();
    ASSERT_FALSE(got.empty());
    const std::string& sent = got.back().second;
    // The 13 bytes are the rejected line ":00000001FF" with a CR on each side, so it must be the
    // last thing the device received.
    EXPECT_EQ(sent.substr(sent.size() - 13), "\r:00000001FF\r") << "nothing after the rejected line";
}

TEST_F(EndToEnd, ADeviceThatVanishesEndsTheTransferPromptly) {
    files.one = write_file("long.txt", [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i) + "\n";
        return s;
    }());
    start_sim({"--active", "--vanish-after", "1:50"});
    const test_support::run_result r = run_brontal();
    EXPECT_EQ(r.exit_code, 6) << r.out;
    EXPECT_NE(r.out.find("\rretry ?? lost connection to target. log:\n"), std::string::npos) << r.out;
    // Two unanswered exchanges of 250 ms after the last answer; no busy loop meanwhile.
    EXPECT_LT(r.seconds, 20.0);
    // CPU time under half of wall time shows the waits were spent blocked rather than spinning.
    EXPECT_LT(r.cpu_seconds, 0.5 * r.seconds);
}

// Standard input closed by whoever started the run is no input at all: the
// port must not take its place and be read for keys.
TEST_F(EndToEnd, AClosedStandardInputEndsTheLogsPromptAtOnce) {
    // The unanswered line and probe lead to the lost-connection ending, exit code 6, whose log
    // listing asks for a key.
    start_sim({"--active", "--silent-line", "1:2", "--silent-probe"});
    const test_support::run_result r =
        test_support::run_with_input({BRONTAL_BINARY, sim.first_line, files.one, files.two, files.three}, 30,
                                     {test_support::program_input::closed, ""});
    test_support::stop_program(sim);
    // Not timing out within 30 seconds shows that the prompt did not wait for a key.
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.exit_code, 6) << r.out;
    EXPECT_NE(r.out.find("Hit any key to continue.. "), std::string::npos) << r.out;
}

TEST_F(EndToEnd, ATerminalIsShownTheDevicesControlBytesNotMadeToObeyThem) {
    start_sim({"--active", "--reject-line-always", "1:1", "--control-bytes"});
    const test_support::run_result r = run_brontal({}, true);
    EXPECT_EQ(r.exit_code, 7) << r.out;
    EXPECT_NE(r.out.find(" ?? loader failure. k=? (3f); Log:\n"), std::string::npos) << r.out;
    // Neither a raw ESC nor an SO byte may reach the terminal.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x0e'), std::string::npos) << r.out;
    // They appear instead in caret notation, ESC as "^[" and SO as "^N", followed by the device's
    // usual rejection answer.
    EXPECT_NE(r.out.find("^[[2J^N\r\n?\r\n>"), std::string::npos) << r.out;
}

// After a failed or interrupted run, what the operator needs to know is on
// standard error; standard output stays as it was.
TEST_F(EndToEnd, NoAnswerToTheWakeUpPointsAtAPowerCycle) {
    // The simulator does not answer the wake-up, so the program must end with code 3.
    start_sim({"--no-dle"});
    const test_support::run_result r = run_brontal();
    EXPECT_EQ(r.exit_code, 3);
    // Standard output holds exactly these three lines; the advice goes only to standard error.
    EXPECT_EQ(r.out, "brontal 1.0 - Quorvel firmware update\nUsing port " + sim.first_line +
                         "\n ?? No Quorvel found on port " + sim.first_line + "\n");
    EXPECT_EQ(r.err,
              "brontal: a device left at 57600 baud by an earlier run that failed or was interrupted answers only "
              "after its power has been cycled\n"
              "brontal: also check that the device is powered, that its cable is plugged in at both ends, and that "
              "it is on " +
                  sim.first_line + "\n");
}

// BRONTAL_WAIT from the environment: prompt-driven waits give the same
// conversation and output on a real pseudo-terminal; a value not known is
// named on standard error and changes nothing else.
TEST_F(EndToEnd, WaitModeFromTheEnvironmentKeepsTheConversation) {
    // Run once with a fixed port name; comparing each real run against it also checks that neither
    // the port path nor the wait mode changes what is sent.
    const twin::result expected =
        twin::run({"--paced"}, {BRONTAL_BINARY, "/dev/twin", files.one, files.two, files.three, "-f"});
    ASSERT_EQ(expected.broken, "");
    for (const std::string value : {"prompt", "fastest"}) {
        // A fresh simulator for each value, since the previous one was stopped at the end of the
        // loop.
        start_sim({"--paced"});
        const test_support::run_result r =
            test_support::run_program({"/usr/bin/env", "BRONTAL_WAIT=" + value, BRONTAL_BINARY, sim.first_line,
                                       files.one, files.two, files.three, "-f"},
                                      120);
        test_support::stop_program(sim);
        EXPECT_EQ(r.exit_code, 0) << value << ": " << r.out;
        EXPECT_NE(r.out.find("Memory scrubbed\nLoad file: " + files.one), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n Update complete. Cycle power to restart. "), std::string::npos) << r.out;
        // The known value "prompt" leaves standard error empty. The unknown "fastest" adds exactly
        // one line naming it.
        EXPECT_EQ(r.err, value == "prompt" ? ""
                                           : "brontal: BRONTAL_WAIT=fastest is not known; the fixed 5 ms pauses are "
                                             "used (BRONTAL_WAIT=prompt ends a wait when a byte arrives)\n");
        EXPECT_EQ(received(), expected.sent) << value;
    }
}

// The device's transcript holds the last record even without its line end,
// and the update succeeds only with it.
TEST_F(EndToEnd, ALastRecordWithoutItsLineEndReachesTheDevice) {
    start_sim({"--active"});
    // An S1 record ended by CR LF, then an S9 record with no line end at all.
    files.three = write_file("end.s19", "S1050000AABB95\r\nS9030000FC");
    const test_support::run_result r = run_brontal();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::vector<speed_run> runs = received();
    ASSERT_FALSE(runs.empty());
    // After "g 90000\r" both records appear, each ended by a single CR, before the "X".
    EXPECT_NE(runs.front().second.find("g 90000\rS1050000AABB95\rS9030000FC\rX"), std::string::npos)
        << runs.front().second;
}

// What standard error tells the operator after a failure or a retry: where
// (file, path, line and its bytes), what the device answered, the state the
// device is left in and what to do next. "ONE", "THREE" and "FILES" stand for
// the paths of files 1 and 3 and the three names as given.
struct hint_case {
    // Used as the test's name and by PrintTo.
    const char* name;
    std::vector<std::string> sim_options;
    // One extra argument, or empty for none.
    std::string speed_switch;
    // Points file 3 at a name that is never created in dir.
    bool third_missing;
    int exit_code;
    // The expected standard error, with ONE, THREE and FILES still to be filled in.
    std::string err;
};

// Lets googletest print a failing case by its name instead of by its bytes.
void PrintTo(const hint_case& c, std::ostream* os) { *os << c.name; }

class FailureHints : public EndToEnd, public testing::WithParamInterface<hint_case> {};

TEST_P(FailureHints, SayWhereWhatAndWhatNext) {
    const hint_case& c = GetParam();
    start_sim(c.sim_options);
    if (c.third_missing) files.three = dir + "/missing.hex";
    const test_support::run_result r =
        run_brontal(c.speed_switch.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.speed_switch});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    std::string err = c.err;
    const std::pair<const char*, std::string> names[] = {
        {"ONE", files.one}, {"THREE", files.three}, {"FILES", files.one + " " + files.two + " " + files.three}};
    for (const auto& [key, value] : names) {
        // Each search resumes past the text just inserted, so a path that itself contains the key
        // is not replaced a second time.
        for (std::size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + value.size())) {
            err.replace(at, std::string(key).size(), value);
        }
    }
    EXPECT_EQ(r.err, err);
}

// Shared by the two cases whose expected text includes it.
const std::string at_57600 =
    "\nbrontal: the device's line is still at 57600 baud, and it answers again only after its power has been "
    "cycled: cycle its power before the next run\n";

// RetryThatWorked exits with 0 yet still writes to standard error. MemoryFillRejected runs with
// "-s" and ProgrammingFailure with "-f", and both still end with "nothing was programmed" after
// only the power-cycle advice.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureHints,
    testing::Values(
        hint_case{"LoaderFailureAt57600",
                  {"--active", "--reject-line", "3:2"},
                  "-f",
                  false,
                  7,
                  "\nbrontal: file 3, THREE, line 2 was not accepted: \":00000001FF\"\n"
                  "brontal:   the device answered: \"\\r\\n?\\r\\n>\"\n" +
                      at_57600 +
                      "brontal: nothing was programmed; if the line above is wrong, check the three load files: "
                      "brontal-check FILES\n"},
        hint_case{"LoaderFailureAfterAResend",
                  {"--active", "--reject-line-always", "1:2"},
                  "",
                  false,
                  7,
                  "\nbrontal: file 1, ONE, line 2 was not accepted: \"S1050002CCDD4F\"\n"
                  "brontal:   the device answered it first: \"\\r\\n?\\r\\n>\"\n"
                  "brontal:   and when it was sent again: \"\\r\\n?\\r\\n>\"\n"
                  "\nbrontal: cycle the device's power before the next run\n"
                  "brontal: nothing was programmed; if the line above is wrong, check the three load files: "
                  "brontal-check FILES\n"},
        hint_case{"LostConnection",
                  {"--active", "--silent-line", "1:2", "--silent-probe"},
                  "",
                  false,
                  6,
                  "\nbrontal: file 1, ONE, line 2 got no prompt, nor did a bare CR after it: \"S1050002CCDD4F\"\n"
                  "brontal:   the device answered the line: nothing\n"
                  "brontal:   and the CR: nothing\n"
                  "\nbrontal: cycle the device's power before the next run\n"
                  "brontal: nothing was programmed; the device stopped answering: check its power and its cable\n"},
        hint_case{"RetryThatWorked",
                  {"--active", "--reject-line", "1:2"},
                  "",
                  false,
                  0,
                  "\nbrontal: file 1, ONE, line 2 was refused once, then accepted when sent again: "
                  "\"S1050002CCDD4F\"\n"
                  "brontal:   the device's first answer: \"\\r\\n?\\r\\n>\"\n"},
        hint_case{"MissingThirdFileAt57600",
                  {"--active"},
                  "-f",
                  true,
                  1,
                  at_57600 + "brontal: nothing was programmed; the device's memory was scrubbed. Check the three load "
                             "files before the next run: brontal-check FILES\n"},
        hint_case{"MemoryFillRejected",
                  {"--active", "--reject-fill"},
                  "-s",
                  false,
                  4,
                  "\nbrontal: cycle the device's power before the next run\nbrontal: nothing was programmed\n"},
        hint_case{"ProgrammingFailure",
                  {"--active", "--no-colon"},
                  "-f",
                  false,
                  5,
                  "\nbrontal: cycle the device's power before the next run\n"
                  "brontal: programming was not confirmed (\"Y\" was not sent), so nothing was programmed\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard output into a file, standard input a terminal that nobody types
// on: the failure listing's page prompts cannot be seen, and must not wait.
TEST_F(EndToEnd, AListingIntoAFileDoesNotWaitForKeysFromATerminal) {
    start_sim({"--active", "--reject-line", "3:2"});
    // A pseudo-terminal that nobody writes to; its device path becomes the program's standard
    // input.
    const test_support::pty_pair keyboard = test_support::open_pty();
    ASSERT_GE(keyboard.master, 0);
    const std::string out_file = dir + "/out.txt";
    // exec puts brontal in place of the shell, so the exit code and the 60-second limit apply to
    // brontal. $0 to $4 are the program and its arguments, $5 is the input and $6 the output file.
    const test_support::run_result r = test_support::run_program(
        {"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" \"$3\" \"$4\" < \"$5\" > \"$6\"", BRONTAL_BINARY, sim.first_line,
         files.one, files.two, files.three, keyboard.device_path, out_file},
        60);
    ::close(keyboard.master);
    // Ending within the limit shows the page prompts did not wait for keys.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 7);
    std::ifstream in(out_file, std::ios::binary);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The prompt text is still written into the file, even though nothing waits for it.
    EXPECT_NE(out.find("\n  Hit any key to continue.. "), std::string::npos) << "the listing is as it was: " << out;
}

struct interrupt_case {
    const char* name;
    std::string when;  // the output that the interrupt follows
    // The exact standard error expected once the signal has arrived.
    std::string note;
};

class Interrupted : public EndToEnd, public testing::WithParamInterface<interrupt_case> {};

TEST_P(Interrupted, SaysWhatTheDeviceNeedsThenDiesOfTheSignal) {
    const interrupt_case& c = GetParam();
    start_sim({"--active", "--y-bytes", "4000"});
    // interrupt_on hands c.when to run_program, and the run is interrupted once that output has
    // appeared.
    const test_support::run_result r = run_brontal({}, false, c.when);
    // -1 is how run_result marks a run that ended by a signal rather than by exiting.
    EXPECT_EQ(r.exit_code, -1) << "killed by the signal: " << r.out;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.out.find(c.when), std::string::npos);
    EXPECT_EQ(r.out.find("Update complete"), std::string::npos);
    EXPECT_EQ(r.err, c.note);
}

// One case interrupts after the memory has been scrubbed, the other once the programming warning
// has been printed; each expects its own note.
INSTANTIATE_TEST_SUITE_P(
    Cases, Interrupted,
    testing::Values(
        interrupt_case{"BeforeProgramming", "Memory scrubbed\n",
                       "\nbrontal: interrupted; nothing was programmed. A device whose line was raised to 57600 baud "
                       "answers again only after its power has been cycled.\n"},
        interrupt_case{"WhileProgramming", "rendered inoperable!\n",
                       "\nbrontal: interrupted; the device goes on programming by itself. Keep its power on until it "
                       "has been silent for several seconds.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
