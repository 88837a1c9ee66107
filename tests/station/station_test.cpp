// brontal-station against several simulators at once, each device with its
// own fault, and the station's refusals, Ctrl-C and port listing.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string numbered_lines(const std::string& stem, int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += stem + " " + std::to_string(i) + "\n";
    return text;
}

class Station : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "brontal-station-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        out = dir + "/out";
        // Plain lines, not records: the simulator checks no checksum on them.
        one = dir + "/one.txt";
        two = dir + "/two.txt";
        three = dir + "/three.txt";
        write_text(one, numbered_lines("first", 2));
        write_text(two, numbered_lines("second", 3));
        write_text(three, numbered_lines("third", 2));
    }
    void TearDown() override {
        for (test_support::background& sim : sims) {
            if (sim.pid > 0) test_support::stop_program(sim);
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // A simulator with its own transcript; its device path.
    std::string start_sim(std::vector<std::string> options) {
        const std::string transcript = dir + "/sim" + std::to_string(sims.size()) + ".txt";
        std::vector<std::string> args{QUORVEL_SIM, "--transcript", transcript};
        args.insert(args.end(), options.begin(), options.end());
        sims.push_back(test_support::start_program(args, 10));
        EXPECT_EQ(sims.back().first_line.rfind("/dev/pts/", 0), 0u) << sims.back().first_line;
        transcripts.push_back(transcript);
        return sims.back().first_line;
    }
    test_support::run_result station(std::vector<std::string> args, double timeout = 120,
                                     const test_support::watcher& watch = nullptr) {
        // A history of the test's own, not the user's.
        args.insert(args.begin(), {STATION_BINARY, "--out", out, "--db", "sqlite:" + dir + "/history.sqlite"});
        return test_support::run_program(args, timeout, false, "", watch);
    }
    // Exit 0 when report.json holds to the schema.
    int validate_report() {
        const std::string check =
            "import json, sys, jsonschema\n"
            "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))\n";
        return test_support::run_program({"/usr/bin/python3", "-c", check, out + "/report.json", REPORT_SCHEMA}, 60)
            .exit_code;
    }
    // One line a device from the report: "label|result|exit|programming_started|lines|retries|phase", by the
    // report's own reading, and the JUnit file's "name|failure type" lines. Each device's lines, retries and
    // phase are checked against its own record: the line after the last "line" event of each file, the retry
    // lines, the last phase line.
    std::string report_lines(const char* which) {
        const std::string script =
            std::string(which) == "json"
                ? "import json, os, sys\n"
                  "names = {'wake-up': ['connecting'], 'activation': ['connecting'], 'speed': ['raising speed'],\n"
                  "         'scrub': ['scrubbing'], 'programming': ['load end'],\n"
                  "         'completion-wait': ['programming', 'silence wait']}\n"
                  "for d in json.load(open(sys.argv[1] + '/report.json'))['devices']:\n"
                  "    print('|'.join(str(x) for x in [d['label'], d['result'], d['exit_code'], "
                  "d['programming_started'], d['lines_sent'], d['retries'], d['last_phase']]))\n"
                  "    if d['record'] is None or not os.path.exists(sys.argv[1] + '/' + d['record']): continue\n"
                  "    lines, retries, phase = {}, 0, ['starting']\n"
                  "    for event in open(sys.argv[1] + '/' + d['record']).read().split('\\n'):\n"
                  "        f = event.split(' ')\n"
                  "        if f[0] == 'line': lines[f[2]] = int(f[3])\n"
                  "        if f[0] == 'retry': retries += 1\n"
                  "        if f[0] == 'phase': phase = names.get(f[2], [f[2].replace('-', ' ')])\n"
                  "    if (sum(lines.values()), retries) != (d['lines_sent'], d['retries']) or \\\n"
                  "       d['last_phase'] not in phase:\n"
                  "        print('record of', d['label'], 'disagrees:', sum(lines.values()), retries, phase)\n"
                : "import sys, xml.etree.ElementTree as t\n"
                  "suite = t.parse(sys.argv[1] + '/report.xml').getroot().find('testsuite')\n"
                  "print(suite.get('tests'), suite.get('failures'), suite.get('skipped'))\n"
                  "for c in suite.findall('testcase'):\n"
                  "    f = c.find('failure')\n"
                  "    print(c.get('name').split()[-1], f.get('type') if f is not None else "
                  "('skipped' if c.find('skipped') is not None else 'ok'))\n";
        const test_support::run_result r = test_support::run_program({"/usr/bin/python3", "-c", script, out}, 60);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    std::string manifest(const std::vector<std::string>& lines) {
        std::string text = "# port file1 file2 file3 switch label\n";
        for (const std::string& line : lines) text += line + "\n";
        const std::string path = dir + "/devices.txt";
        write_text(path, text);
        return path;
    }

    std::string dir;
    std::string out;
    std::string one;
    std::string two;
    std::string three;
    std::vector<test_support::background> sims;
    std::vector<std::string> transcripts;
};

// Each device ends as its own brontal ended, and the others go on regardless:
// a rejected line in file 3 (exit 7), a device gone in file 2 (exit 6), no
// answer to the wake-up (exit 3), a port that stopped answering while the
// device programmed itself (exit 0, but its end not seen), and two good
// ones, one of them with a retry.
TEST_F(Station, EveryDeviceGetsTheEndOfItsOwnUpdate) {
    const std::string files = " one.txt two.txt three.txt ";
    const std::string path = manifest({
        start_sim({"--active"}) + files + "-f good",
        start_sim({"--active", "--reject-line", "3:2"}) + files + "-f rejected",
        start_sim({"--active", "--file1-lines", "2", "--vanish-after", "2:1"}) + files + "- vanished",
        start_sim({"--no-dle"}) + files + "- silent",
        start_sim({"--active", "--reject-line", "1:2"}) + files + "-s retried",
        start_sim({"--active", "--vanish-after-y", "500"}) + files + "-f unseen",
        start_sim({"--active", "--reject-line-always", "1:2"}) + files + "- always",
    });
    const test_support::run_result r = station({"--manifest", path});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(report_lines("json"),
              "good|done|0|True|7|0|programming\n"
              "rejected|failed|7|False|6|0|file 3\n"
              "vanished|failed|6|False|3|1|file 2\n"
              "silent|failed|3|False|0|0|connecting\n"
              "retried|done|0|True|7|1|programming\n"
              "unseen|end not seen|0|True|7|0|silence wait\n"
              "always|failed|7|False|1|1|file 1\n");
    EXPECT_EQ(validate_report(), 0) << read_text(out + "/report.json");
    EXPECT_EQ(report_lines("xml"),
              "7 5 0\ngood ok\nrejected exit 7\nvanished exit 6\nsilent exit 3\nretried ok\nunseen end not seen\n"
              "always exit 7\n");
    // Not a terminal: a timestamped line for each change, the summary, the total.
    EXPECT_NE(r.out.find("Z rejected " + sims[1].first_line + ": file 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" rejected " + sims[1].first_line + ": [x] failed (exit 7) in file 3: file 3, " + three +
                         ", line 2 was not accepted"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nunseen   [!] end not seen silence wait"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n    keep its power on for at least 1 minute more"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n2 done, 1 end not seen, 4 failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 of 7 updates done; logs, records and reports in " + out + "\n"), std::string::npos);
    const std::string report = read_text(out + "/report.json");
    EXPECT_NE(report.find("\"hint\": \"brontal: file 3, " + three + ", line 2 was not accepted"), std::string::npos);
    EXPECT_NE(report.find("\"failure\": \"?? loader failure. k=? (3f); Log:\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"cause\": \"a load-file line was rejected\""), std::string::npos) << report;
    // The log holds both streams, each line with its time; the record is beside it.
    const std::string stem = out + "/02-" + sims[1].first_line.substr(9) + "-rejected";
    const std::string log = read_text(stem + ".log");
    EXPECT_NE(log.find("Z out Load file: " + three + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Z err brontal: nothing was programmed"), std::string::npos) << log;
    EXPECT_EQ(read_text(stem + ".rec").rfind("brontal-record 1\n", 0), 0u);
}

// On a terminal: a table repainted in place, one row a device, and no
// timestamped lines.
TEST_F(Station, ATerminalGetsALiveTable) {
    // Two devices behind stable names that differ only near their end, on a
    // terminal of 80 columns: every row fits, and each shows its own end.
    fs::create_directories(dir + "/serial/by-id");
    std::vector<std::string> links;
    for (const char* serial : {"A50285BI", "A50285BJ"}) {
        links.push_back(dir + "/serial/by-id/usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0");
        fs::create_symlink(start_sim({"--active"}), links.back());
    }
    const std::string path = manifest(
        {links[0] + " one.txt two.txt three.txt -f SN-0001", links[1] + " one.txt two.txt three.txt -f SN-0002"});
    bool sized = false;
    const test_support::run_result r = test_support::run_program(
        {STATION_BINARY, "--out", out, "--db", "sqlite:" + dir + "/history.sqlite", "--manifest", path}, 60, true, "",
        [&](int pid, const std::string&) {
            if (sized) return;
            const int terminal = open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_RDWR | O_NOCTTY);
            winsize size{};
            size.ws_col = 80;
            size.ws_row = 24;
            sized = terminal >= 0 && ioctl(terminal, TIOCSWINSZ, &size) == 0;
            if (terminal >= 0) close(terminal);
        });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\x1b[4A\r\x1b[2KLABEL "), std::string::npos) << "moved up over header, rows and total";
    EXPECT_NE(r.out.find("\r\x1b[2KSN-0001 [>] running      raising speed "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" silence wait "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\x1b[2KSN-0002 [+] done "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\x1b[2K2 running\n"), std::string::npos) << "the running total" << r.out;
    EXPECT_EQ(r.out.find("Z SN-0001 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 of 2 updates done"), std::string::npos) << r.out;
    // The rows painted after the size was set: none wraps, and the ports' ends tell them apart.
    const std::string painted = r.out.substr(0, r.out.find("\nLABEL "));
    std::size_t rows = 0;
    for (std::size_t at = painted.find("\r\x1b[2K"); at != std::string::npos; at = painted.find("\r\x1b[2K", at + 1)) {
        const std::string line = painted.substr(at + 5, painted.find('\n', at) - at - 5);
        if (line.rfind("SN-", 0) != 0 || line.find(" done ") == std::string::npos) continue;
        ++rows;
        EXPECT_LT(line.size(), 80u) << line;
        EXPECT_TRUE(line.ends_with(line.rfind("SN-0001", 0) == 0 ? "BI-if00-port0" : "BJ-if00-port0")) << line;
    }
    EXPECT_GE(rows, 2u) << r.out;
}

// Each brontal gets the station's environment and no input to wait for, and
// a record of its own in the output folder in place of the operator's
// BRONTAL_RECORD, which would have every child write one file; BRONTAL
// names the program to run.
TEST_F(Station, ChildrenGetTheEnvironmentAndNoInput) {
    const std::string fake = dir + "/fake-brontal";
    write_text(fake,
               "#!/bin/sh\n"
               "echo \"wait=$BRONTAL_WAIT record=$BRONTAL_RECORD args=$*\"\n"
               "if read line; then echo \"input: $line\"; else echo 'input ended'; fi\n"
               "exit 4\n");
    fs::permissions(fake, fs::perms::owner_all);
    setenv("BRONTAL", fake.c_str(), 1);
    setenv("BRONTAL_WAIT", "5", 1);
    setenv("BRONTAL_RECORD", (dir + "/record").c_str(), 1);
    const test_support::run_result r = station({"-s", one, two, three, "/dev/null"}, 30);
    unsetenv("BRONTAL");
    unsetenv("BRONTAL_WAIT");
    unsetenv("BRONTAL_RECORD");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("brontal-station: BRONTAL_RECORD=" + dir + "/record is not passed on"), std::string::npos)
        << r.err;
    const std::string log = read_text(out + "/01-null.log");
    EXPECT_NE(log.find(" out wait=5 record=" + out + "/01-null.rec args=/dev/null " + one + " " + two + " " + three +
                       " -s\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" out input ended\n"), std::string::npos) << log;
    EXPECT_NE(read_text(out + "/report.json").find("\"exit_code\": 4,"), std::string::npos);
}

// An output folder holding an earlier batch's reports is refused and left as
// it was; missing parents are made; a folder that cannot be made is refused
// with the system's reason.
TEST_F(Station, AnOutputFolderNeverLosesABatch) {
    const std::string fake = dir + "/fake-brontal";
    write_text(fake, "#!/bin/sh\nexit 3\n");
    fs::permissions(fake, fs::perms::owner_all);
    setenv("BRONTAL", fake.c_str(), 1);
    const std::vector<std::string> job{one, two, three, "/dev/null"};
    out = dir + "/a/b/c";
    const test_support::run_result first = station(job, 30);
    EXPECT_EQ(first.exit_code, 1) << first.err;
    const std::string report = read_text(out + "/report.json");
    EXPECT_NE(report.find("\"exit_code\": 3,"), std::string::npos) << report;
    const test_support::run_result again = station(job, 30);
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_NE(again.err.find("brontal-station: --out " + out + " holds the reports of an earlier batch"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(read_text(out + "/report.json"), report);
    write_text(dir + "/plain", "");
    out = dir + "/plain/sub";
    const test_support::run_result under_file = station(job, 30);
    unsetenv("BRONTAL");
    EXPECT_EQ(under_file.exit_code, 2);
    EXPECT_NE(under_file.err.find("brontal-station: cannot make the folder " + out + ": Not a directory"),
              std::string::npos)
        << under_file.err;
}

// A file brontal would refuse or a port given twice: nothing starts, no
// device hears a byte and no folder is made.
TEST_F(Station, RefusesBeforeAnyPortIsTouched) {
    const std::string port = start_sim({"--active"});
    const std::string link = dir + "/same-port";
    fs::create_symlink(port, link);
    write_text(dir + "/nul.txt", std::string("ok\nbad\0line\n", 12));
    write_text(dir + "/long.txt", "short\n" + std::string(1023, 'x') + "\n");
    write_text(dir + "/bad.s19", "S1130000285F245F2212226A000424290008237C2A\nS10500000000F9\nS10500000000FA\n");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{one, two, dir + "/missing.txt", port}, "file 3, " + dir + "/missing.txt: No such file or directory"},
        {{one, dir + "/nul.txt", three, port}, "file 2, " + dir + "/nul.txt: line 2 holds a NUL byte"},
        {{dir + "/long.txt", two, three, port}, "file 1, " + dir + "/long.txt: line 2 is longer than 1022 bytes"},
        {{one, two, dir + "/bad.s19", port}, "file 3, " + dir + "/bad.s19: line 2: bad record checksum; brontal-check"},
        {{one, two, three, port, link}, "port " + link + " names the same device as port " + port},
        {{one, two, three, "0"}, "bad port 0"},
        {{"-x", one, two, three, port}, "bad switch -x"},
        {{one, two, three}, "three load files and at least one port are needed"},
    };
    for (const auto& c : cases) {
        const test_support::run_result r = station(c.args, 30);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("brontal-station: " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out));
    }
    const std::string bad_manifest = manifest({port + " one.txt two.txt three.txt -f A", "oops"});
    const test_support::run_result r = station({"--manifest", bad_manifest}, 30);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(bad_manifest + ", line 3: expected PORT FILE1 FILE2 FILE3 SWITCH [LABEL], found 1 field"),
              std::string::npos)
        << r.err;
    test_support::stop_program(sims[0]);
    EXPECT_EQ(read_text(transcripts[0]).find("\n "), std::string::npos) << "the device received nothing";
}

// Ctrl-C reaches every running update; the report says of each whether
// programming had started (keep the power on) or not (cycle it), and what had
// not started stays so.
TEST_F(Station, AnInterruptReachesEveryUpdateAndTheReportSaysWhatToDoWithEachDevice) {
    // Slow programming: a byte every 200 ms for 80 s, so the interrupt comes
    // while the device programs itself.
    const std::string programming = start_sim({"--active", "--y-bytes", "400", "--y-gap", "200"});
    // A long first file at 9600 on a paced line: half a minute or more.
    write_text(dir + "/long.txt", numbered_lines("a line of the long file", 1500));
    const std::string sending = start_sim({"--active", "--paced"});
    const std::string waiting = start_sim({"--active"});
    const std::string path = manifest({
        programming + " one.txt two.txt three.txt - programming",
        sending + " long.txt two.txt three.txt -s sending",
        waiting + " one.txt two.txt three.txt - waiting",
    });
    bool sent = false;
    const test_support::run_result r =
        station({"--jobs", "2", "--manifest", path}, 120, [&](int pid, const std::string& output) {
            if (!sent && output.find(" programming " + programming + ": programming\n") != std::string::npos &&
                output.find(" sending " + sending + ": file 1\n") != std::string::npos) {
                kill(pid, SIGINT);
                sent = true;
            }
        });
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_LT(r.seconds, 60.0) << "the station waited for its updates, not for their end";
    const std::string lines = report_lines("json");
    EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), "programming|interrupted|None|True|7|0|programming\n");
    EXPECT_NE(lines.find("\nsending|interrupted|None|False|"), std::string::npos) << lines;
    EXPECT_NE(lines.find("|0|file 1\n"), std::string::npos) << "where it stopped is kept: " << lines;
    EXPECT_NE(lines.find("waiting|not started|None|False|0|0|waiting\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("disagrees"), std::string::npos) << lines;
    EXPECT_EQ(validate_report(), 0) << read_text(out + "/report.json");
    const std::string report = read_text(out + "/report.json");
    EXPECT_NE(report.find("\"advice\": \"programming had started: keep its power on"), std::string::npos);
    EXPECT_NE(report.find("\"advice\": \"not programmed: cycle its power and update it again"), std::string::npos);
    EXPECT_NE(report.find("brontal: interrupted; the device goes on programming by itself"), std::string::npos);
    EXPECT_EQ(report_lines("xml"), "3 2 1\nprogramming interrupted\nsending interrupted\nwaiting skipped\n");
    // The summary says of each interrupted device whether it must be updated again.
    EXPECT_NE(r.out.find("\n    programming had started: keep its power on until it has been silent for several "
                         "seconds; it finishes by itself, no new update needed\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n    not programmed: cycle its power and update it again\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n    not started: nothing was sent to it; update it\n"), std::string::npos) << r.out;
}

}  // namespace
