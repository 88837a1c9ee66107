// brontal-station --line against simulators whose ports appear and vanish
// (quorvel-sim --link): units in a row, a failure then a pass, a flicker,
// Ctrl-C while two slots run, and the screen read back from tmux at 80 and
// 160 columns with a serial typed there.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Short updates: a few progress bytes, then brontal's 5 s of silence.
const std::vector<std::string> quick_device{"--y-bytes", "5", "--y-delay", "50"};

class LineStation : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "brontal-line-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        out = dir + "/out";
        history = "sqlite:" + dir + "/history.db";
        for (const auto& [name, text] : {std::pair{"one.txt", "first 1\nfirst 2\n"}, std::pair{"two.txt", "second 1\n"},
                                         std::pair{"three.txt", "third 1\n"}}) {
            std::ofstream(dir + "/" + name, std::ios::binary) << text;
            files.push_back(dir + "/" + name);
        }
    }
    void TearDown() override {
        for (test_support::background& sim : sims) {
            if (sim.pid > 0) test_support::stop_program(sim);
        }
        if (station.pid > 0) test_support::stop_program(station);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::vector<std::string> station_args(const std::vector<std::string>& slots, const std::string& settle_ms = "300") {
        std::vector<std::string> args{STATION_BINARY, "--line",   "--out",   out,        "--db",
                                      history,        "--settle", settle_ms, "--no-bell"};
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), slots.begin(), slots.end());
        return args;
    }
    // The station without a terminal: one line per event on standard output.
    void start_station(const std::vector<std::string>& slots, const std::string& settle_ms = "300") {
        station = test_support::start_program(station_args(slots, settle_ms), 10);
        output = station.first_line + "\n";
        ASSERT_NE(output.find("line mode started"), std::string::npos) << output;
    }
    // Reads the station's output until it holds text count times.
    bool wait_for(const std::string& text, std::size_t count = 1, double seconds = 30) {
        const double end = test_support::now_seconds() + seconds;
        while (count_of(output, text) < count) {
            if (test_support::now_seconds() > end) return false;
            pollfd ready{station.out, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            std::array<char, 4096> buffer{};
            const ssize_t n = read(station.out, buffer.data(), buffer.size());
            if (n <= 0) return count_of(output, text) >= count;
            output.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return true;
    }
    // A unit fitted: a simulator behind the slot's port.
    std::size_t fit(const std::string& port, std::vector<std::string> options = quick_device) {
        const std::string transcript = dir + "/sim" + std::to_string(sims.size()) + ".txt";
        std::vector<std::string> args{QUORVEL_SIM, "--link", port, "--transcript", transcript};
        args.insert(args.end(), options.begin(), options.end());
        sims.push_back(test_support::start_program(args, 10));
        transcripts.push_back(transcript);
        return sims.size() - 1;
    }
    void take_off(std::size_t sim) { test_support::stop_program(sims[sim]); }
    // SIGINT, as Ctrl-C at the station's terminal; its exit status.
    int interrupt_station() {
        kill(station.pid, SIGINT);
        int status = 0;
        waitpid(station.pid, &status, 0);
        station.pid = -1;
        std::array<char, 4096> buffer{};
        for (ssize_t n = 0; (n = read(station.out, buffer.data(), buffer.size())) > 0;)
            output.append(buffer.data(), static_cast<std::size_t>(n));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The history's table of slots: "slot|state" a line.
    std::string slot_states() {
        const test_support::run_result r =
            test_support::run_program({"/usr/bin/sqlite3", history.substr(std::string("sqlite:").size()),
                                       "SELECT slot || '|' || state FROM slots ORDER BY slot"},
                                      30);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    // The history's rows, as JSON.
    std::string stored_updates() {
        const test_support::run_result r =
            test_support::run_program({STATION_BINARY, "history", "--db", history, "--format", "json"}, 30);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    std::string dir;
    std::string out;
    std::string history;
    std::vector<std::string> files;
    test_support::background station;
    std::string output;
    std::vector<test_support::background> sims;
    std::vector<std::string> transcripts;
};

// Slot A updates two units in a row; slot B fails one (a line the device
// rejects) and passes the next. Neither waits for the other.
TEST_F(LineStation, UnitsInARowAndAFailureThenAPass) {
    const std::string port_a = dir + "/port-a";
    const std::string port_b = dir + "/port-b";
    start_station({"A=" + port_a, "B=" + port_b});
    std::vector<std::string> rejecting = quick_device;
    rejecting.insert(rejecting.end(), {"--reject-line-always", "3:1"});
    const std::size_t a1 = fit(port_a);
    const std::size_t b1 = fit(port_b, rejecting);
    ASSERT_TRUE(wait_for("slot B (" + port_b + "): FAIL in ")) << output;
    EXPECT_NE(output.find("; cause: exit 7: file 3, " + files[2] + ", line 1 was not accepted"), std::string::npos)
        << output;
    EXPECT_EQ(slot_states(), "A|running\nB|waiting_removal\n") << "the history's table of slots";
    take_off(b1);
    ASSERT_TRUE(wait_for("slot B (" + port_b + "): unit taken off")) << output;
    const std::size_t b2 = fit(port_b);
    ASSERT_TRUE(wait_for("slot A (" + port_a + "): PASS in ")) << output;
    take_off(a1);
    ASSERT_TRUE(wait_for("slot A (" + port_a + "): unit taken off")) << output;
    const std::size_t a2 = fit(port_a);
    ASSERT_TRUE(wait_for("slot B (" + port_b + "): PASS in ")) << output;
    ASSERT_TRUE(wait_for("slot A (" + port_a + "): PASS in ", 2)) << output;
    EXPECT_EQ(count_of(output, "): started, no unit serial"), 4u) << output;
    // Each unit had its whole update, and nothing more: a unit left fitted is not updated again.
    for (const std::size_t sim : {a1, a2, b2})
        EXPECT_NE(read_text(transcripts[sim]).find(" 59 Y\n"), std::string::npos) << "sim " << sim;
    EXPECT_EQ(interrupt_station(), 0) << "nothing was running";
    // Each update its own log and record, as in a batch.
    for (const char* stem : {"0001-A", "0002-B", "0003-B", "0004-A"}) {
        EXPECT_TRUE(fs::exists(out + "/" + stem + ".log")) << stem;
        EXPECT_TRUE(fs::exists(out + "/" + stem + ".rec")) << stem;
    }
    EXPECT_NE(read_text(out + "/events.log").find("slot B (" + port_b + "): FAIL"), std::string::npos);
    EXPECT_NE(output.find("3 passed, 1 failed, yield 75.0%"), std::string::npos) << output;
    // Every update a row of the history, its slot named, no unit without a scan.
    const std::string rows = stored_updates();
    EXPECT_EQ(count_of(rows, "\"slot\": \"A\",\n    \"unit\": \"\","), 2u) << rows;
    EXPECT_EQ(count_of(rows, "\"slot\": \"B\",\n    \"unit\": \"\","), 2u) << rows;
    EXPECT_EQ(count_of(rows, "\"result\": \"done\""), 3u) << rows;
    EXPECT_EQ(count_of(rows, "\"result\": \"failed\""), 1u) << rows;
}

// A unit pulled off while it programs: its update fails and says why, the
// slot waits for the next unit, and the other slot's update goes on.
TEST_F(LineStation, APortGoneMidUpdateFailsThatUnitAlone) {
    const std::string port_a = dir + "/port-a";
    const std::string port_b = dir + "/port-b";
    start_station({"A=" + port_a, "B=" + port_b});
    const std::size_t a = fit(port_a, {"--y-delay", "20000"});
    fit(port_b);
    ASSERT_TRUE(wait_for("): started, no unit serial", 2)) << output;
    // Into the completion wait: the device has had its Y.
    const double end = test_support::now_seconds() + 20;
    while (read_text(transcripts[a]).find(" 59 Y\n") == std::string::npos && test_support::now_seconds() < end)
        usleep(100 * 1000);
    take_off(a);
    ASSERT_TRUE(wait_for("slot A (" + port_a + "): FAIL in ")) << output;
    EXPECT_NE(output.find("cause: the port went away during the update; its end was not seen"), std::string::npos)
        << output;
    ASSERT_TRUE(wait_for("slot B (" + port_b + "): PASS in ")) << output;
    ASSERT_TRUE(wait_for("slot A (" + port_a + "): unit taken off")) << output;
    EXPECT_EQ(interrupt_station(), 0);
}

// Bad arguments: a clear message, exit 2, and no port touched.
TEST_F(LineStation, BadSlotsAndOptionsAreRefused) {
    const std::string port = dir + "/port";
    struct refusal {
        std::vector<std::string> options;
        std::vector<std::string> slots;
        std::string message;
    };
    const std::vector<refusal> cases{
        {{"--settle", "soon"}, {port}, "--settle takes milliseconds from 0 to 60000, not soon"},
        {{"--settle", "60001"}, {port}, "--settle takes milliseconds from 0 to 60000, not 60001"},
        {{"--jobs", "2"}, {port}, "--jobs does not apply to --line"},
        {{}, {"=" + port}, "slot =" + port + ": NAME=PORT needs both"},
        {{}, {"a=" + port, "a=" + port + "2"}, "slot name a is given twice"},
        {{}, {"bad\x1bname=" + port}, "slot name bad^[name: up to 24 printable characters without blanks"},
    };
    for (const refusal& c : cases) {
        std::vector<std::string> args{STATION_BINARY, "--line", "--out", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), c.slots.begin(), c.slots.end());
        const test_support::run_result r = test_support::run_program(args, 10);
        EXPECT_EQ(r.exit_code, 2) << c.message;
        EXPECT_NE(r.err.find("brontal-station: " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
    }
}

// A settling time long enough that a loaded machine still sees the flicker
// end within it.
TEST_F(LineStation, APortThatFlickersStartsNothing) {
    const std::string port = dir + "/port";
    start_station({port}, "2000");
    const std::size_t sim = fit(port);
    usleep(300 * 1000);
    take_off(sim);
    ASSERT_TRUE(wait_for("slot 1 (" + port + "): port came and went: nothing started")) << output;
    usleep(2500 * 1000);
    EXPECT_EQ(interrupt_station(), 0);
    EXPECT_EQ(output.find("started,"), std::string::npos) << output;
    EXPECT_EQ(read_text(transcripts[sim]).find("\n "), std::string::npos) << "the device received nothing";
}

// Ctrl-C while two slots run: both updates are interrupted, and the summary
// says what to do with each unit.
// An earlier run's logs in the same folder stay as they were.
TEST_F(LineStation, CtrlCWhileTwoSlotsRun) {
    const std::string port_a = dir + "/port-a";
    const std::string port_b = dir + "/port-b";
    fs::create_directories(out);
    std::ofstream(out + "/0001-A.log") << "an earlier run\n";
    start_station({"A=" + port_a, "B=" + port_b});
    fit(port_a, {"--y-delay", "20000"});
    fit(port_b, {"--y-delay", "20000"});
    ASSERT_TRUE(wait_for("): started, no unit serial", 2)) << output;
    usleep(1500 * 1000);
    EXPECT_EQ(interrupt_station(), 3) << output;
    EXPECT_EQ(count_of(output, "\n  cause: interrupted when the station stopped"), 2u) << output;
    EXPECT_EQ(count_of(output, "\n  next: "), 2u) << output;
    EXPECT_NE(output.find("0 passed, 0 failed, 2 interrupted"), std::string::npos) << output;
    EXPECT_EQ(read_text(out + "/0001-A.log"), "an earlier run\n");
    EXPECT_EQ(count_of(output, "log 0001-"), 0u) << output;
}

// The screen as an operator sees it, read back from tmux.
class LineScreenInTmux : public LineStation {
protected:
    void SetUp() override {
        LineStation::SetUp();
        socket = "brontal-line-" + std::to_string(getpid());
    }
    void TearDown() override {
        std::system(("tmux -L " + socket + " kill-server >/dev/null 2>&1").c_str());
        LineStation::TearDown();
    }
    // Through the shell, since the server tmux starts keeps the pipes of a
    // captured run open: its output is read from a pipe of its own.
    std::string tmux(const std::vector<std::string>& args) {
        std::string command = "tmux -L " + socket;
        for (const std::string& arg : args) command += " " + quoted(arg);
        std::string text;
        if (args.front() != "capture-pane") {
            EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
            return text;
        }
        FILE* pipe = popen(command.c_str(), "r");
        std::array<char, 4096> buffer{};
        for (std::size_t n = 0; pipe != nullptr && (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
            text.append(buffer.data(), n);
        if (pipe != nullptr) pclose(pipe);
        return text;
    }
    static std::string quoted(const std::string& arg) {
        std::string text = "'";
        for (const char c : arg) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return text + "'";
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "line"}); }
    bool screen_shows(const std::string& text, double seconds = 30) {
        const double end = test_support::now_seconds() + seconds;
        while (test_support::now_seconds() < end) {
            if (screen().find(text) != std::string::npos) return true;
            usleep(100 * 1000);
        }
        return false;
    }
    std::string socket;
};

TEST_F(LineScreenInTmux, ASerialTypedThereGoesToTheNextUnitAt80And160Columns) {
    const std::string port_a = dir + "/port-a";
    const std::string port_b = dir + "/port-b";
    // Slot 2's adapter stays plugged in: its key starts it.
    fit(port_b);
    std::string command = "LANG=C.UTF-8";
    for (const std::string& arg : station_args({"bench-A=" + port_a, "bench-B=" + port_b}))
        command += " " + quoted(arg);
    command += " > /dev/tty; echo \"exit $?\"; sleep 60";
    tmux({"new-session", "-d", "-s", "line", "-x", "80", "-y", "40", "sh", "-c", command});
    ASSERT_TRUE(screen_shows("press 2")) << screen();
    tmux({"send-keys", "-t", "line", "SN-0042", "Enter"});
    ASSERT_TRUE(screen_shows("next unit: SN-0042")) << screen();
    fit(port_a);
    ASSERT_TRUE(screen_shows("\u2714 PASS")) << screen();
    std::string shown = screen();
    EXPECT_NE(shown.find("\u2554\u2550"), std::string::npos) << "framed\n" << shown;
    EXPECT_NE(shown.find("PASS  0:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("unit SN-0042"), std::string::npos) << shown;
    EXPECT_NE(shown.find("next: take the unit off; it is updated"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\u2714 passed 1"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("next unit: SN-0042"), std::string::npos) << "the serial went to the unit\n" << shown;
    for (std::istringstream lines(shown); std::getline(lines, shown);) EXPECT_LT(shown.size(), 80u * 3) << shown;

    tmux({"resize-window", "-t", "line", "-x", "160", "-y", "40"});
    tmux({"send-keys", "-t", "line", "2"});
    ASSERT_TRUE(screen_shows("RUNNING")) << screen();
    shown = screen();
    // Side by side: both slots' titles on one line, the first never cut.
    bool side_by_side = false;
    for (std::istringstream lines(shown); std::getline(lines, shown);)
        side_by_side = side_by_side || (shown.rfind("bench-A  [1]", 0) == 0 && shown.find("bench-B  [2]") > 80);
    EXPECT_TRUE(side_by_side) << screen();
    tmux({"send-keys", "-t", "line", "q"});
    ASSERT_TRUE(screen_shows("exit 3")) << screen() << "\nslot 2 was running";
    EXPECT_NE(read_text(out + "/events.log").find("slot bench-A (" + port_a + "): PASS in 0:"), std::string::npos);
    EXPECT_TRUE(fs::exists(out + "/0001-bench-A-SN-0042.log"));
    // The serial typed there is in the history with its unit's update.
    const std::string rows = stored_updates();
    const std::size_t row = rows.find("\"slot\": \"bench-A\",\n    \"unit\": \"SN-0042\",");
    ASSERT_NE(row, std::string::npos) << rows;
    EXPECT_NE(rows.find("\"result\": \"done\"", row), std::string::npos) << rows;
}

}  // namespace
