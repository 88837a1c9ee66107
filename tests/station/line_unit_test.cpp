// Line mode's own logic in virtual time: a slot's port coming and going, the
// keys and scanned serials, how a unit's end is judged, and the screen.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_input.h"
#include "line_mode.h"
#include "line_screen.h"
#include "line_system.h"
#include "slot_watch.h"
#include "unit_verdict.h"

namespace {

using station::line::slot_state;

// The settling time passed to every see_port call in these tests: a port must be seen for this
// many milliseconds before its slot starts, so a port seen at 700 ms is still settling at 1600 ms
// (900 ms) and starts at 1700 ms (1000 ms).
constexpr std::int64_t settle = 1000;

// One look at the port: at ms, present or not; whether the slot starts then,
// and its state after.
struct look {
    std::int64_t ms;
    bool present;
    bool starts;
    // The state checked right after see_port, before play calls unit_started, so a look that
    // starts the slot still expects settling.
    slot_state after;
};

// Feeds each look to see_port in order with the shared settle time, checks both what it returned
// and the slot's state, and only then calls unit_started. Looks must be given in rising ms, since
// the watch judges the time a port has stayed against earlier looks.
void play(station::line::slot_watch& slot, const std::vector<look>& looks, const char* what) {
    for (const look& step : looks) {
        const bool started = station::line::see_port(slot, step.present, step.ms, settle);
        EXPECT_EQ(started, step.starts) << what << " at " << step.ms;
        EXPECT_EQ(slot.state, step.after) << what << " at " << step.ms << ": " << station::line::state_name(slot.state);
        // Without this the slot would stay settling, and a following look such as the one at 1750
        // ms that expects running would fail.
        if (started) station::line::unit_started(slot);
    }
}

// The port shown at 100 ms and gone at 600 ms lasted 500 ms, under the 1000 ms settle, so the slot
// drops back to idle. When the port returns at 700 ms the clock restarts there, not at 100 ms,
// which is why 1600 ms still settles and 1700 ms starts.
TEST(SlotWatch, APortThatStaysStartsOneUnitAndAFlickerNone) {
    station::line::slot_watch slot;
    play(slot,
         {
             {0, false, false, slot_state::idle},
             {100, true, false, slot_state::settling},
             {600, false, false, slot_state::idle},  // came and went
             {700, true, false, slot_state::settling},
             {1600, true, false, slot_state::settling},
             {1700, true, true, slot_state::settling},  // stayed the settling time
             {1750, true, false, slot_state::running},
         },
         "first unit");
}

// Two units in a row on one slot: the second starts only once the first was
// taken off, and a device resetting after its update is no new unit.
TEST(SlotWatch, TheNextUnitStartsOnlyAfterTheLastWasTakenOff) {
    station::line::slot_watch slot;
    play(slot,
         {{0, false, false, slot_state::idle},
          {10, true, false, slot_state::settling},
          {1010, true, true, slot_state::settling}},
         "first");
    // unit_ended reports whether the port went away during the run; here it stayed, so false, and
    // ending the unit moves the slot to waiting_for_removal whatever it returns.
    EXPECT_FALSE(station::line::unit_ended(slot)) << "the port stayed while it ran";
    EXPECT_EQ(slot.state, slot_state::waiting_for_removal);
    // The 300 ms absence from 9100 to 9400 ms is shorter than the settle, so it is taken as a
    // device reset and the slot keeps waiting. The absence from 20000 ms is only counted as a
    // removal at 21000 ms, once it has lasted the full 1000 ms, and the next unit then settles
    // from 30000 to 31000 ms.
    play(slot,
         {
             {9000, true, false, slot_state::waiting_for_removal},
             {9100, false, false, slot_state::waiting_for_removal},  // the device resets
             {9400, true, false, slot_state::waiting_for_removal},
             {20000, false, false, slot_state::waiting_for_removal},  // taken off
             {21000, false, false, slot_state::result_shown},
             {30000, true, false, slot_state::settling},  // the next unit
             {31000, true, true, slot_state::settling},
         },
         "second");
    // Running because play called unit_started after the start at 31000 ms.
    EXPECT_EQ(slot.state, slot_state::running);
}

// A port already present at the very first look goes straight to waiting_for_removal rather than
// settling, and 5000 ms later it still has not started, so a unit left fitted from before is never
// started by time alone. Only its key can start it, and only while it is not running and its port
// is there.
TEST(SlotWatch, APortThereAtStartWaitsForItsKeyOrANewUnit) {
    station::line::slot_watch slot;
    play(slot,
         {{0, true, false, slot_state::waiting_for_removal}, {5000, true, false, slot_state::waiting_for_removal}},
         "at start");
    EXPECT_TRUE(station::line::can_start_by_key(slot));
    station::line::unit_started(slot);
    EXPECT_FALSE(station::line::can_start_by_key(slot)) << "running";
    station::line::slot_watch absent;
    play(absent, {{0, false, false, slot_state::idle}}, "absent");
    EXPECT_FALSE(station::line::can_start_by_key(absent)) << "no port";
}

TEST(SlotWatch, APortGoneWhileRunningIsToldAtTheEnd) {
    station::line::slot_watch slot;
    play(slot,
         {{0, false, false, slot_state::idle},
          {1, true, false, slot_state::settling},
          {1001, true, true, slot_state::settling}},
         "start");
    // While running, the port vanishing at 3000 ms and returning at 3100 ms does not change the
    // state; it is only recorded, to be reported by unit_ended.
    play(slot, {{3000, false, false, slot_state::running}, {3100, true, false, slot_state::running}}, "gone and back");
    // True because the port went away during this run, even though it came back.
    EXPECT_TRUE(station::line::unit_ended(slot));
    station::line::unit_started(slot);
    // unit_started clears that record, so the next run reports false unless its own port vanishes.
    EXPECT_FALSE(station::line::unit_ended(slot)) << "each update starts afresh";
}

// Keys: each byte with the time it was read.
std::vector<station::line::key_action> typed(station::line::key_reader& reader, const std::string& bytes,
                                             std::int64_t at, std::int64_t gap) {
    // Each byte is fed with its own read time, starting at at and advancing by gap, because the
    // reader tells scans from keys by their timing. A final keys_settled call 1000 ms after the
    // last byte flushes anything still pending, such as a lone Esc.
    std::vector<station::line::key_action> actions;
    for (const char c : bytes) {
        for (const auto& action : station::line::take_key_byte(reader, static_cast<unsigned char>(c), at))
            actions.push_back(action);
        at += gap;
    }
    for (const auto& action : station::line::keys_settled(reader, at + 1000)) actions.push_back(action);
    return actions;
}

TEST(KeyInput, ScansKeysAndEnterAreToldApart) {
    using station::line::key_action;
    struct key_case {
        const char* what;
        std::string bytes;
        std::int64_t gap;
        std::vector<key_action> actions;
    };
    // 70 characters, over the 64-character limit; the refusal shows only the first 16 followed by
    // "...".
    const std::string long_serial(70, '7');
    // The same "2\r" bytes mean different things by gap: at 5 ms apart a line would be a scan, but
    // at 300 ms apart "2" is a slot key and the lone Enter starts all slots. A "/" typed by hand
    // opens a serial that Backspace edits, so "/SN-9x\b1" yields SN-91. Esc drops that serial, and
    // an arrow key's escape sequence yields nothing. Control bytes in a refused serial are shown
    // in caret form, so byte 1 appears as ^A.
    const std::vector<key_case> cases{
        {"a scan", "SN-0042\r", 5, {{key_action::serial, 0, "SN-0042"}}},
        {"a scan ending CR LF", "SN-0042\r\n", 5, {{key_action::serial, 0, "SN-0042"}}},
        {"a scan with blanks round it", " AB 12 \n", 5, {{key_action::serial, 0, "AB 12"}}},
        {"keys pressed by hand", "2\r", 300, {{key_action::slot_key, '2', ""}, {key_action::start_all, 0, ""}}},
        {"q", "q", 0, {{key_action::stop, 0, ""}}},
        {"a serial typed by hand", "/SN-9x\b1\r", 400, {{key_action::serial, 0, "SN-91"}}},
        {"Esc drops a serial typed by hand", "/SN\x1b", 400, {}},
        {"an arrow key", "\x1b[A", 1, {}},
        {"a scan with a control byte",
         "SN\x01"
         "1\r",
         5,
         {{key_action::refused_serial, 0, "serial SN^A1 holds a byte that is not printable"}}},
        {"a scan too long",
         long_serial + "\r",
         2,
         {{key_action::refused_serial, 0, "serial 7777777777777777... is longer than 64 characters"}}},
    };
    for (const key_case& c : cases) {
        station::line::key_reader reader;
        EXPECT_EQ(typed(reader, c.bytes, 1000, c.gap), c.actions) << c.what;
    }
}

// Indexes 0 to 8 map to '1' to '9' and 9 onward to letters. Index 25 would be 'q' but gives 'r',
// since q stops the station, so 'a' to 'z' without 'q' covers indexes 9 to 33 (34 slots in all),
// and 34 has no key.
TEST(KeyInput, SlotKeysSkipQ) {
    EXPECT_EQ(station::line::slot_key_of(0), '1');
    EXPECT_EQ(station::line::slot_key_of(8), '9');
    EXPECT_EQ(station::line::slot_key_of(9), 'a');
    EXPECT_EQ(station::line::slot_key_of(9 + 16), 'r') << "q stops the station";
    EXPECT_EQ(station::line::slot_key_of(34), '\0');
}

// PASS is an update the scheduler found done; every other end says why, in
// brontal's own words where it gave them, and what to do with the unit.
TEST(UnitVerdict, PassOnlyForAnUpdateDone) {
    // One call to judge_unit: the run's outcome, exit code and both streams, whether the port
    // vanished during it, and the expected pass flag, cause and advice.
    struct verdict_case {
        const char* what;
        station::outcome result;
        int exit_code;
        std::string err;
        std::string out;
        bool vanished;
        bool passed;
        std::string cause;
        std::string advice;
    };
    // Lines starting "brontal:" on standard error are joined with "; " into the cause, after the
    // exit code, as the rejected-line case expects.
    const std::string rejected =
        "\nbrontal: file 3, /l/c, line 2 was not accepted: \":00\"\n"
        "brontal:   the device answered: \"?\"\n\nbrontal: cycle the device's power before the next run\n";
    const std::vector<verdict_case> cases{
        {"done", station::outcome::done, 0, "", "", false, true, "", ""},
        {"done though the port flickered", station::outcome::done, 0, "", "", true, true, "", ""},
        {"end not seen", station::outcome::end_not_seen, 0, "", "", false, false,
         "its end was not seen: the port stopped answering while it programmed itself",
         "keep its power on for at least 1 minute more before cycling it: the port stopped answering while it "
         "programmed itself"},
        {"rejected line", station::outcome::failed, 7, rejected, "\n ?? loader failure. k=? (3f); Log:\n", false, false,
         "exit 7: file 3, /l/c, line 2 was not accepted: \":00\"; the device answered: \"?\"; cycle the device's power "
         "before the next run",
         "update it again"},
        {"no hint: the classic message", station::outcome::failed, 6, "", "\n ?? lost connection to target. log:\n",
         true, false,
         "the port went away during the update; exit 6: ?? lost connection to target. log:", "update it again"},
        {"interrupted", station::outcome::interrupted, -1, "", "", false, false, "interrupted when the station stopped",
         "not programmed: cycle its power and update it again"},
    };
    for (const verdict_case& c : cases) {
        station::device_run device;
        device.result = c.result;
        device.exit_code = c.exit_code;
        device.err = c.err;
        device.out = c.out;
        // End minus start gives the unit's time: 43000 - 1000 = 42000 ms, checked for every case.
        device.start_ms = 1000;
        device.end_ms = 43000;
        const station::line::unit_result result = station::line::judge_unit(device, c.vanished);
        EXPECT_EQ(result.passed, c.passed) << c.what;
        EXPECT_EQ(result.interrupted, c.result == station::outcome::interrupted) << c.what;
        EXPECT_EQ(result.ms, 42000) << c.what;
        EXPECT_EQ(result.cause, c.cause) << c.what;
        EXPECT_EQ(result.advice, c.advice) << c.what;
    }
    // When the program could not be started at all, start_error becomes the cause as it stands.
    station::device_run not_started;
    not_started.result = station::outcome::failed;
    not_started.start_error = "/opt/brontal: No such file or directory";
    EXPECT_EQ(station::line::judge_unit(not_started, false).cause, "/opt/brontal: No such file or directory");
}

TEST(UnitVerdict, TheBellTellsPassFromFail) {
    station::line::unit_result pass;
    pass.passed = true;
    // A default unit_result has passed false, so it stands for a failure here.
    const station::line::unit_result fail;
    // One element for a pass against three for a failure, so the two results sound different.
    EXPECT_EQ(station::line::bell_pattern(pass).size(), 1u);
    EXPECT_EQ(station::line::bell_pattern(fail).size(), 3u);
}

// A plain NAME=PORT entry is split into name and port, while the by-path port holding '=' is kept
// whole and named by its position, "2". A port given alone is also named by its position, even
// when it is "3", and a job's label, when set, becomes its name.
TEST(SlotNames, NamePortOrAPortNamedByItsPosition) {
    std::vector<station::job> jobs(4);
    jobs[0].port = "bench-A=/dev/ttyUSB0";
    jobs[1].port = "/dev/serial/by-path/a=b";
    jobs[2].port = "3";
    jobs[3].port = "/dev/ttyUSB3";
    jobs[3].label = "left";
    std::vector<station::line::slot_job> slots;
    std::string error;
    ASSERT_TRUE(station::line::name_slots(jobs, slots, error)) << error;
    const std::vector<std::pair<std::string, std::string>> expected{
        {"bench-A", "/dev/ttyUSB0"}, {"2", "/dev/serial/by-path/a=b"}, {"3", "3"}, {"left", "/dev/ttyUSB3"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(slots[i].name, expected[i].first);
        EXPECT_EQ(slots[i].task.port, expected[i].second);
    }
    // "2=/dev/x" followed by a bare port clashes because the bare port, second in the list, is
    // named "2" by its position. Twenty-five characters is one over the 24 allowed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"=/dev/ttyUSB0"}, "slot =/dev/ttyUSB0: NAME=PORT needs both"},
        {{"a=/dev/x", "a=/dev/y"}, "slot name a is given twice"},
        {{"2=/dev/x", "/dev/y"}, "slot name 2 is given twice"},
        {{"a b=/dev/x"}, "slot name a b: up to 24 printable characters without blanks"},
        {{std::string(25, 'n') + "=/dev/x"},
         "slot name " + std::string(25, 'n') + ": up to 24 printable characters without blanks"},
    };
    for (const auto& [ports, message] : refused) {
        std::vector<station::job> given(ports.size());
        for (std::size_t i = 0; i < ports.size(); ++i) given[i].port = ports[i];
        std::vector<station::line::slot_job> named;
        EXPECT_FALSE(station::line::name_slots(given, named, error)) << ports[0];
        EXPECT_EQ(error, message);
    }
}

// The screen: every line fits, the result is a word with a symbol and is
// emphasised by more than colour, names are never cut, outside text escaped.
class LineScreen : public testing::Test {
protected:
    // A long by-id port and a present port, so the screen has to fit a long line. Callers change
    // the key, the result and the running details.
    static station::line::slot_view slot(const std::string& name, slot_state state) {
        station::line::slot_view view;
        view.name = name;
        view.port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        view.key = '1';
        view.watch.state = state;
        view.watch.present = true;
        return view;
    }
    static std::string text_of(const std::vector<station::line::screen_line>& lines) {
        std::string text;
        for (const auto& line : lines) text += line.text + "\n";
        return text;
    }
    // rows of 0 or less skips the line count check. Each line's width must be strictly under the
    // column count, so the last column is never used.
    static void expect_fits(const std::vector<station::line::screen_line>& lines, int columns, int rows) {
        if (rows > 0) {
            EXPECT_LE(lines.size(), static_cast<std::size_t>(rows));
        }
        for (const auto& line : lines) EXPECT_LT(station::line::text_width(line.text), columns) << line.text;
    }
};

// Times are shown as minutes and seconds: 42000 ms as 0:42, 5000 ms as 0:05 and 12000 ms as 0:12.
// The totals count one pass and one fail, giving a yield of 50.0% and a mean of 23500 ms, shown as
// 0:23. The result_shown slot falls under idle in the state counts. The unit's Esc and Tab appear
// as ^[ and ^I, so no raw escape reaches the text.
TEST_F(LineScreen, ResultsAsWordsWithSymbolsAt80And160Columns) {
    station::line::screen_state state;
    auto passed = slot("bench-A", slot_state::waiting_for_removal);
    passed.watch.has_result = true;
    passed.last.passed = true;
    passed.last.ms = 42000;
    passed.last.unit = "SN-0001";
    auto failed = slot("bench-B", slot_state::result_shown);
    failed.key = '2';
    failed.watch.has_result = true;
    failed.last.ms = 5000;
    failed.last.cause = "a load line was rejected (exit 7)";
    failed.last.advice = "cycle the unit's power, then fit it again";
    auto running = slot("bench-C", slot_state::running);
    running.phase = "file 2 45%";
    running.elapsed_ms = 12000;
    running.unit = "SN\x1b[2J\t";
    state.slots = {passed, failed, running};
    station::line::count_unit(state.totals, passed.last);
    station::line::count_unit(state.totals, failed.last);
    state.pending_serial = "SN-0003";
    state.started = "04:40:00 UTC";
    for (const int columns : {80, 160}) {
        for (const auto symbols : {station::line::glyphs::ascii, station::line::glyphs::unicode}) {
            const auto lines = station::line::render_screen(state, columns, 40, symbols);
            expect_fits(lines, columns, 40);
            const std::string text = text_of(lines);
            const bool unicode = symbols == station::line::glyphs::unicode;
            EXPECT_NE(text.find(unicode ? "\u2714 PASS  0:42  unit SN-0001" : "v PASS  0:42  unit SN-0001"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(unicode ? "\u2718 FAIL  0:05" : "X FAIL  0:05"), std::string::npos) << text;
            EXPECT_NE(text.find("cause: a load line was rejected (exit 7)"), std::string::npos) << text;
            EXPECT_NE(text.find("next: cycle the unit's power, then fit it again"), std::string::npos) << text;
            EXPECT_NE(text.find("RUNNING  file 2 45%  0:12  unit SN^[[2J^I"), std::string::npos) << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no escape from outside reaches the terminal";
            EXPECT_NE(text.find("yield 50.0%"), std::string::npos) << text;
            EXPECT_NE(text.find("mean 0:23 a unit"), std::string::npos) << text;
            EXPECT_NE(text.find("idle 1  running 1  waiting for removal 1"), std::string::npos) << text;
            EXPECT_NE(text.find("next unit: SN-0003"), std::string::npos) << text;
            // The results are emphasised, the running slot is not.
            std::vector<std::string> strong;
            // Each strong span is a [first, last) pair of offsets into its line's text. Only the
            // PASS and FAIL results carry one, two in all, and the running slot carries none.
            for (const auto& line : lines) {
                for (const auto& [first, last] : line.strong) strong.push_back(line.text.substr(first, last - first));
            }
            ASSERT_EQ(strong.size(), 2u) << text;
            EXPECT_NE(strong[0].find("PASS"), std::string::npos);
            EXPECT_NE(strong[1].find("FAIL"), std::string::npos);
        }
    }
    // Side by side at 160, one above the other at 80.
    const auto wide = station::line::render_screen(state, 160, 40, station::line::glyphs::ascii);
    const auto narrow = station::line::render_screen(state, 80, 40, station::line::glyphs::ascii);
    EXPECT_LT(wide.size(), narrow.size());
}

// Sixteen slots with long causes on a screen as small as 80x24: causes may be cut, but every name
// must appear whole, followed by its two-space gap.
TEST_F(LineScreen, SixteenSlotsFitASmallTerminalWithEveryNameWhole) {
    station::line::screen_state state;
    state.started = "04:40:00 UTC";
    for (int i = 0; i < 16; ++i) {
        auto view = slot("fixture-" + std::to_string(i + 1) + "-long-name", slot_state::result_shown);
        view.watch.has_result = true;
        view.last.cause = "lost connection during the transfer (exit 6): a cause long enough to be cut somewhere";
        view.last.advice = "cycle the unit's power, then fit it again";
        state.slots.push_back(view);
    }
    for (const auto& [columns, rows] : std::vector<std::pair<int, int>>{{80, 24}, {80, 50}, {160, 24}, {160, 50}}) {
        const auto lines = station::line::render_screen(state, columns, rows, station::line::glyphs::unicode);
        expect_fits(lines, columns, rows);
        const std::string text = text_of(lines);
        for (int i = 0; i < 16; ++i) {
            EXPECT_NE(text.find("fixture-" + std::to_string(i + 1) + "-long-name  "), std::string::npos)
                << columns << "x" << rows << "\n"
                << text;
        }
        EXPECT_NE(text.find("FAIL"), std::string::npos);
    }
}

}  // namespace

// The real watcher on this system: a link to a pseudo-terminal is a port
// there; the null device is there but is no port, and says why.
TEST(PortWatch, ATerminalBehindALinkIsThereAndANonTerminalIsNot) {
    // A pseudo-terminal stands in for a serial port. grantpt and unlockpt are required before the
    // path from ptsname can be opened and used as the link's target.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Named after the process id, so parallel runs of the test do not share a link.
    const std::string link = testing::TempDir() + "line-port-" + std::to_string(getpid());
    std::vector<station::line::watched_port> ports(3);
    ports[0].port = link;
    ports[1].port = "/dev/null";
    // Never created, so it must stay absent throughout.
    ports[2].port = link + "-never";
    station::line::look_at_ports(ports);
    EXPECT_FALSE(ports[0].present) << "no link yet";
    EXPECT_FALSE(ports[1].present);
    // A path that exists but is not a terminal is not present and carries this reason in problem.
    EXPECT_EQ(ports[1].problem, "/dev/null is not a terminal");
    // Only from here on does the link lead to a terminal, so only the next look may find port 0
    // present.
    ASSERT_EQ(symlink(ptsname(master), link.c_str()), 0);
    station::line::look_at_ports(ports);
    EXPECT_TRUE(ports[0].present);
    EXPECT_EQ(ports[0].problem, "");
    EXPECT_FALSE(ports[2].present);
    // Removing the link must make the next look report the port gone, even though the
    // pseudo-terminal itself is still open.
    unlink(link.c_str());
    station::line::look_at_ports(ports);
    EXPECT_FALSE(ports[0].present) << "the link went";
    close(master);
}

// A scan goes to the unit fitted or keyed after it, never to one fitted before.
TEST(SlotWatch, ASerialGoesToAUnitStartedAfterItsScan) {
    station::line::slot_watch fitted_before;
    play(fitted_before, {{0, false, false, slot_state::idle}, {100, true, false, slot_state::settling}}, "before");
    EXPECT_FALSE(station::line::takes_serial(fitted_before, 500, false));
    EXPECT_TRUE(station::line::takes_serial(fitted_before, 500, true)) << "its key, pressed after the scan";
    station::line::slot_watch fitted_after;
    play(fitted_after, {{0, false, false, slot_state::idle}, {600, true, false, slot_state::settling}}, "after");
    EXPECT_TRUE(station::line::takes_serial(fitted_after, 500, false));
}
