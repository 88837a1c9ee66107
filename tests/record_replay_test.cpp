// The record of an update (BRONTAL_RECORD) and the simulator replaying it:
// the real program against quorvel-sim on a pseudo-terminal, in real time.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "simulator_fixture.h"

namespace {

struct fault_case {
    const char* name;
    std::vector<std::string> sim_options;
    std::vector<std::string> switches;
    int exit_code;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

// Reads the whole file in binary mode. A file that cannot be opened streams nothing, so the result
// is an empty string rather than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes of the record's lines of one kind ("w" or "r"), in order.
std::string recorded_bytes(const std::string& record, const std::string& kind) {
    // Splits each line into four whitespace-separated fields and keeps only lines whose first
    // field equals kind. Their hex fields are joined into one byte string in record order, so a
    // record holding "w 12 57600 533130" then "w 13 57600 0d" gives four bytes.
    std::istringstream lines(record);
    std::string bytes;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key;
        std::string ms;
        std::string baud;
        std::string hex;
        // A line with fewer fields leaves hex empty, and the loop below adds nothing for it.
        fields >> key >> ms >> baud >> hex;
        if (key != kind) continue;
        // The bound i + 1 < size decodes whole pairs only, so an odd trailing digit is dropped
        // instead of being read past the end.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The fixture runs the real brontal binary through /usr/bin/env, with BRONTAL_RECORD set to a
// chosen path.
class RecordedUpdate : public test_support::simulator_fixture {
protected:
    RecordedUpdate() : simulator_fixture("brontal-record-XXXXXX") {}

    // Runs brontal with the simulator's port and the fixture's three files, followed by the test's
    // switches. It then stops the simulator, so each start_sim that follows begins from a fresh
    // device.
    test_support::run_result run_brontal(const std::vector<std::string>& switches, const std::string& record,
                                         const std::string& interrupt_on = "") {
        std::vector<std::string> args{
            "/usr/bin/env", "BRONTAL_RECORD=" + record, BRONTAL_BINARY, sim.first_line, files.one, files.two,
            files.three};
        args.insert(args.end(), switches.begin(), switches.end());
        const test_support::run_result r = test_support::run_program(args, 120, false, interrupt_on);
        // The port is saved before the simulator stops, because normalized() needs it after the
        // run has ended.
        port = sim.first_line;
        test_support::stop_program(sim);
        return r;
    }
    // The measured figures, and the port, which is another terminal each run.
    std::string normalized(const std::string& text) const {
        // The port path is used as the regex pattern. Each run gets a new terminal, so it is
        // replaced with the fixed text "PORT" to let two runs compare.
        std::string s = std::regex_replace(text, std::regex(port), "PORT");
        // A figure such as "estimated load time  1.25 minutes" becomes "estimated load time E".
        // The measured rate is collapsed the same way, since real-time runs never match to the
        // byte.
        s = std::regex_replace(s, std::regex("estimated load time +[0-9.]+ minutes"), "estimated load time E");
        return std::regex_replace(s, std::regex("Actual load time: +[0-9.]+ minutes; +[0-9]+ bytes/sec"),
                                  "Actual load time: T");
    }
    // Set by run_brontal and empty until the first run.
    std::string port;
};

// Parameterised form of the fixture: each fault_case gives simulator options, brontal switches and
// the expected exit code.
class ReplayedFaults : public RecordedUpdate, public testing::WithParamInterface<fault_case> {};

// Each fault of the simulator, recorded, then replayed from the record alone:
// the program is led the same way, to the same end. Junk without end
// (--chatter) is left out: where a listen's deadline cuts its stream depends
// on a millisecond or two that a loaded machine does not keep.
TEST_P(ReplayedFaults, TheReplayLeadsTheProgramAsTheDeviceDid) {
    const fault_case& c = GetParam();
    start_sim(c.sim_options);
    const std::string record = dir + "/record.txt";
    // The first run talks to the faulting simulator and writes the record that the replay is
    // driven from.
    const test_support::run_result original = run_brontal(c.switches, record);
    ASSERT_EQ(original.exit_code, c.exit_code) << original.out << original.err;
    const std::string original_out = normalized(original.out);
    const std::string original_err = normalized(original.err);
    // The transcript is read now, because the replay below points the fixture at a different
    // transcript file.
    const std::vector<test_support::speed_run> original_bytes = test_support::read_transcript(transcript);

    // Redirected before start_sim so the replayed simulator's log cannot mix with the first run's.
    transcript = dir + "/replay-transcript.txt";
    // The simulator is given only the record, with none of the fault options, so any matching
    // behaviour must come from the record.
    start_sim({"--replay", record});
    const std::string replay_record = dir + "/replay-record.txt";
    // The replay is itself recorded, so the device's side of both runs can be compared at the end.
    const test_support::run_result replayed = run_brontal(c.switches, replay_record);
    EXPECT_EQ(replayed.exit_code, c.exit_code);
    EXPECT_EQ(normalized(replayed.out), original_out);
    EXPECT_EQ(normalized(replayed.err), original_err);
    EXPECT_EQ(test_support::read_transcript(transcript), original_bytes);
    // The "# parted" marker appears only if the host leaves the record. Its absence shows the
    // replay never diverged.
    EXPECT_EQ(read_file(transcript).find("# parted"), std::string::npos) << read_file(transcript);
    // Only the read ("r") bytes are compared, meaning what the device sent. The written bytes are
    // already covered by the transcript comparison above.
    EXPECT_EQ(recorded_bytes(read_file(replay_record), "r"), recorded_bytes(read_file(record), "r"));
}

// Test names come from fault_case::name through the lambda. Exit codes run from 0 for a finished
// update to 7 for a rejection in file 3.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplayedFaults,
    testing::Values(fault_case{"WholeUpdateRaisedFromSleep", {"--paced", "--y-bytes", "10"}, {"-f"}, 0},
                    fault_case{"RefusedSpeed", {"--refuse-57600", "--y-bytes", "5"}, {"-f"}, 0},
                    fault_case{"NoAnswerToTheWakeUp", {"--no-dle"}, {}, 3},
                    fault_case{"VanishedAtTheWakeUp", {"--vanish-at-wake"}, {}, 3},
                    fault_case{"LeftAtTheRaisedSpeed", {"--baud", "57600"}, {}, 3},
                    fault_case{"ActivationRefused", {"--refuse-activation"}, {}, 4},
                    fault_case{"FillRejected", {"--active", "--reject-fill"}, {}, 4},
                    fault_case{"LineRejectedOnce", {"--active", "--reject-line", "1:2", "--y-bytes", "5"}, {}, 0},
                    fault_case{"FloodAfterALine", {"--active", "--flood", "1:1:40", "--y-bytes", "5"}, {}, 0},
                    fault_case{"SilentLine", {"--active", "--silent-line", "1:2", "--silent-probe"}, {}, 6},
                    fault_case{"VanishedInFile1", {"--active", "--vanish-after", "1:1"}, {}, 6},
                    fault_case{"RejectedInFile3", {"--active", "--reject-line", "3:2"}, {"-f"}, 7},
                    fault_case{"LateColon", {"--active", "--colon-late", "1500", "--y-bytes", "5"}, {}, 0},
                    fault_case{"NoColon", {"--active", "--no-colon"}, {}, 5},
                    fault_case{"VanishedWhileProgramming", {"--active", "--vanish-after-y", "400"}, {}, 0},
                    fault_case{"AdapterLatency", {"--active", "--latency", "16", "--y-bytes", "5"}, {"-f"}, 0}),
    [](const testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

TEST_F(RecordedUpdate, AReplayThatTheProgramLeavesSaysWhereAndAnswersNoMore) {
    start_sim({"--active", "--y-bytes", "5"});
    const std::string record = dir + "/record.txt";
    ASSERT_EQ(run_brontal({}, record).exit_code, 0);

    // Another third file: its second line differs at its ninth byte.
    std::ofstream(files.three, std::ios::binary | std::ios::trunc) << ":0300300002337A1E\n:00000001EE\n";
    transcript = dir + "/replay-transcript.txt";
    start_sim({"--replay", record});
    const test_support::run_result r = run_brontal({}, dir + "/replay-record.txt");
    EXPECT_EQ(r.exit_code, 7) << r.out;
    const std::string log = read_file(transcript);
    // The transcript must name the record line, the write's time, the byte position and both
    // sides' byte and speed at the point where the host parted.
    EXPECT_TRUE(std::regex_search(log, std::regex("\n# parted from the record: the host parted from the record at its "
                                                  "line [0-9]+ \\(a write at [0-9]+ ms\\), byte 10 of 12: the record "
                                                  "has 46 \"F\" at 9600 baud, the host sent 45 \"E\" at 9600 baud\n")))
        << log;
    // Nothing is answered after the parting: the line gets neither prompt nor rejection.
    EXPECT_NE(r.out.find(" ?? loader failure. k="), std::string::npos) << r.out;
}

// interrupt_on makes the run interrupted once "Memory scrubbed" appears in its output. The exit
// code -1 marks a run ended by that signal.
TEST_F(RecordedUpdate, TheRecordHoldsTheFilesAndEndsWithTheSignalThatEndedTheRun) {
    start_sim({"--active"});
    const std::string record = dir + "/record.txt";
    const test_support::run_result r = run_brontal({}, record, "Memory scrubbed");
    EXPECT_EQ(r.exit_code, -1) << "died of the interrupt";
    const std::string text = read_file(record);
    // The sizes 32, 16 and 30 are the fixture's three files, and each file line ends with its
    // quoted path.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\nfile 1 size 32 sha256 [0-9a-f]{64} \"" + files.one +
                         "\"\nfile 2 size 16 sha256 "
                         "[0-9a-f]{64} \"" +
                         files.two + "\"\nfile 3 size 30 sha256 [0-9a-f]{64} \"" + files.three + "\"\n")))
        << text;
    // The trailing $ requires the signal line to be the very last line of the record.
    EXPECT_TRUE(std::regex_search(text, std::regex("\nsignal [0-9]+ 2 SIGINT\n$"))) << text;
    // Everything written up to the interrupt is there, the scrub's command too.
    EXPECT_NE(recorded_bytes(text, "w").find("FD 0 E8000\r0\r"), std::string::npos) << text;
}

TEST_F(RecordedUpdate, AShownRecordReadsOneExchangeALine) {
    start_sim({"--active", "--reject-line", "1:2", "--y-bytes", "5"});
    const std::string record = dir + "/record.txt";
    ASSERT_EQ(run_brontal({}, record).exit_code, 0);
    // quorvel-sim --show turns a record into a readable listing, one exchange per line.
    const test_support::run_result shown = test_support::run_program({QUORVEL_SIM, "--show", record}, 20);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    // Matches one sent exchange: seconds to three decimals, the speed 9600, then "sent".
    const std::string exchange = R"( +[0-9]+\.[0-9]{3} +9600  sent )";
    for (const std::string& line : std::vector<std::string>{
             "brontal 1\\.0, started [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n",
             "\ncommand line: \"" + std::string(BRONTAL_BINARY) + "\" \"/dev/pts/[0-9]+\" \"" + files.one + "\"",
             "\n" + exchange + R"("S1050002CCDD4F\\r"  answer "\\r\\n\?\\r\\n>" at \+[0-9]+(\.\.\+[0-9]+)? ms\n)" +
                 R"( +[0-9]+\.[0-9]{3} +-- retry: file 1, line 2\n)" + exchange +
                 R"("\\r"  answer "\\r\\n>" at \+[0-9]+(\.\.\+[0-9]+)? ms\n)",
             std::string(R"(\n +[0-9]+\.[0-9]{3} +-- exit 0 "update complete"\n$)")}) {
        EXPECT_TRUE(std::regex_search(shown.out, std::regex(line))) << line << "\n" << shown.out;
    }
}

TEST_F(RecordedUpdate, ARecordThatCannotBeCreatedIsSaidAndTheUpdateGoesOn) {
    start_sim({"--no-dle"});
    // The record's folder does not exist, so only the record is lost. The simulator's --no-dle
    // still ends the update with code 3.
    const test_support::run_result r = run_brontal({}, dir + "/no-such-folder/record.txt");
    EXPECT_EQ(r.exit_code, 3);
    // rfind(..., 0) == 0 checks that stderr begins with the message, whatever follows it.
    EXPECT_EQ(r.err.rfind("brontal: BRONTAL_RECORD=" + dir +
                              "/no-such-folder/record.txt: No such file or directory; the update goes on without a "
                              "record\n",
                          0),
              0u)
        << r.err;
    // Standard output must match exactly, so the failed record adds nothing to it.
    EXPECT_EQ(r.out, "brontal 1.0 - Quorvel firmware update\nUsing port " + port + "\n ?? No Quorvel found on port " +
                         port + "\n");
}

}  // namespace
