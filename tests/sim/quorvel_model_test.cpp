// The console model on a virtual microsecond clock.
#include "quorvel_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace quorvel_sim;

// The model's clock counts microseconds, so ms converts milliseconds to clock units.
constexpr uint64_t ms = 1000;
// An accepted line is answered with prompt and a refused one with rejected; load_session reduces
// these two replies to P and R.
constexpr std::string_view prompt = "\r\n>";
constexpr std::string_view rejected = "\r\n?\r\n>";
// The wake-up cases use this byte sequence as the accepted activation; the "wrong packet" case
// differs from it in one byte.
const std::string activation = "\x05\x10\x26\x40\x40\x10\x2A\x40\x40";

// now is the virtual time in microseconds shared by every write and read; host is the speed the
// host sends and reads at, which can differ from the device's own.
struct rig {
    device d;
    uint64_t now = 0;
    uint32_t host = 9600;
};

std::unique_ptr<rig> make_rig(const options& o) {
    auto r = std::make_unique<rig>();
    reset(r->d, o);
    return r;
}

options active() {
    options o;
    o.console_active = true;
    return o;
}

// Every byte is handed over at the same instant r.now and at the host's speed; the speed-switch
// test shows bytes sent at a speed the device is not on are lost.
void write(rig& r, std::string_view s) {
    for (char c : s) receive(r.d, static_cast<uint8_t>(c), r.host, r.now);
}

// Plays the clock forward event by event, taking each byte when it is due.
std::vector<std::pair<uint64_t, uint8_t>> run_timed(rig& r, uint64_t for_us) {
    std::vector<std::pair<uint64_t, uint8_t>> got;
    const uint64_t end = r.now + for_us;
    for (;;) {
        uint8_t b = 0;
        bool took = false;
        // Drains all output due at the current time before the next event is asked for, so several
        // bytes due at once are all recorded with the same time.
        while (take_output(r.d, r.now, r.host, b)) {
            got.emplace_back(r.now, b);
            took = true;
        }
        const uint64_t next = next_event_us(r.d);
        if (next == UINT64_MAX || next > end) break;
        // An event that is not later than now, with nothing taken, would leave the clock stuck;
        // the test fails instead of looping forever.
        if (next <= r.now && !took) {
            ADD_FAILURE() << "next event " << next << " does not move past " << r.now;
            break;
        }
        // max keeps the clock from running backwards when the next event is already due.
        r.now = std::max(r.now, next);
    }
    // The clock ends at end even when output stopped earlier, so the next call starts from there.
    r.now = end;
    return got;
}

std::string run_for(rig& r, uint64_t for_us) {
    std::string s;
    for (const auto& [t, b] : run_timed(r, for_us)) s += static_cast<char>(b);
    return s;
}

std::string talk(rig& r, std::string_view s, uint64_t for_us = 50 * ms) {
    write(r, s);
    return run_for(r, for_us);
}

// Sends each line with CR and sums up the answers: P prompt, R rejected, - silent.
std::string load_session(const options& o, const std::vector<std::string>& lines) {
    auto r = make_rig(o);
    EXPECT_EQ(talk(*r, "LOAD 0\r"), prompt);
    std::string codes;
    for (const std::string& line : lines) {
        const std::string reply = talk(*r, line + "\r");
        // Any other reply becomes '!', so unexpected text shows up in the code string.
        codes += reply == prompt ? 'P' : reply == rejected ? 'R' : reply.empty() ? '-' : '!';
    }
    return codes;
}

TEST(quorvel_model, wake_up_and_activation) {
    struct wake_case {
        const char* name;
        void (*tweak)(options&);
        std::string input;
        std::string expected;
    };
    // An asleep console answers ENQ with DLE only; a CR after a good activation gets the prompt,
    // and junk bytes before the packet don't spoil it.
    const std::vector<wake_case> cases = {
        {"asleep ignores CR", [](options&) {}, "\r\rhello\r", ""},
        {"ENQ gets DLE", [](options&) {}, "\x05", "\x10"},
        {"no answer to ENQ", [](options& o) { o.enq_unanswered = true; }, "\x05", ""},
        {"activation then CR", [](options&) {}, activation + "\r", "\x10\r\n>"},
        {"wrong packet stays asleep", [](options&) {}, "\x05\x10\x26\x40\x41\x10\x2A\x40\x40\r", "\x10"},
        {"packet after junk", [](options&) {}, "\x05zz\x10\x10\x26\x40\x40\x10\x2A\x40\x40\r", "\x10\r\n>"},
        {"activation refused", [](options& o) { o.refuse_activation = true; }, activation + "\r", "\x10\r\n?\r\n>"},
        {"already active", [](options& o) { o.console_active = true; }, "\r\r", "\r\n>\r\n>"},
        {"active console re-woken", [](options& o) { o.console_active = true; }, activation + "\r", "\x10\r\n>"},
    };
    for (const wake_case& c : cases) {
        options o;
        c.tweak(o);
        auto r = make_rig(o);
        EXPECT_EQ(talk(*r, c.input, 100 * ms), c.expected) << c.name;
    }
}

TEST(quorvel_model, dle_delay_and_noise) {
    struct delay_case {
        uint32_t delay_ms;
        uint32_t noise;
    };
    // Each case gives the DLE delay and the number of noise bytes sent before the DLE.
    for (const delay_case c : {delay_case{20, 0}, delay_case{250, 0}, delay_case{20, 5}, delay_case{0, 3}}) {
        options o;
        o.dle_delay_ms = c.delay_ms;
        o.noise_before_dle = c.noise;
        auto r = make_rig(o);
        write(*r, "\x05");
        const auto got = run_timed(*r, 1000 * ms);
        // noise bytes come first and the DLE last, at delay_ms after the ENQ; for {0, 3} every
        // byte is at time 0.
        ASSERT_EQ(got.size(), c.noise + 1) << c.delay_ms;
        EXPECT_EQ(got.back(), std::make_pair(uint64_t{c.delay_ms} * ms, dle));
        // Noise bytes never look like a DLE, a prompt or a question mark.
        for (size_t i = 0; i + 1 < got.size(); ++i) {
            EXPECT_NE(got[i].second, dle);
            EXPECT_NE(got[i].second, '>');
            EXPECT_NE(got[i].second, '?');
        }
    }
}

TEST(quorvel_model, command_replies) {
    struct command_case {
        const char* input;
        void (*tweak)(options&);
        std::string expected;
    };
    // FD stops after "value: " and waits for the value; RB's reply depends on the colon option:
    // the confirmation text, "busy", or a plain prompt.
    const std::vector<command_case> cases = {
        {"\r", [](options&) {}, "\r\n>"},
        {"bogus\r", [](options&) {}, "\r\n?\r\n>"},
        {"c b19200\r", [](options&) {}, "\r\n?\r\n>"},
        {"c b9600\r", [](options&) {}, "\r\n>"},
        {"c b57600\r", [](options& o) { o.refuse_57600 = true; }, "\r\n?\r\n>"},
        {"FD 0 E8000\r", [](options&) {}, "\r\nvalue: "},
        {"FD 0 E8000\r", [](options& o) { o.reject_fill = true; }, "\r\n?\r\n>"},
        {"LOAD 0\r", [](options&) {}, "\r\n>"},
        {"LOAD 0\r", [](options& o) { o.reject_offset = true; }, "\r\n?\r\n>"},
        {"X\r", [](options&) {}, "\r\n?\r\n>"},  // X only means something in load mode
        {"RB\r", [](options&) {}, "\r\nProgram flash, confirm with Y:"},
        {"RB\r", [](options& o) { o.colon = colon_reply::never; }, "\r\nbusy"},
        {"RB\r", [](options& o) { o.colon = colon_reply::prompt; }, "\r\n>"},
    };
    for (const command_case& c : cases) {
        options o = active();
        c.tweak(o);
        auto r = make_rig(o);
        EXPECT_EQ(talk(*r, c.input), c.expected) << c.input;
    }
}

TEST(quorvel_model, refused_57600_keeps_9600) {
    options o = active();
    o.refuse_57600 = true;
    auto r = make_rig(o);
    talk(*r, "c b57600\r");
    // After a refused switch the device stays at 9600, so a host at 9600 still gets the prompt.
    EXPECT_EQ(device_baud(r->d, r->now), 9600u);
    EXPECT_EQ(talk(*r, "\r"), prompt);
}

TEST(quorvel_model, fill_takes_its_time) {
    auto r = make_rig(active());
    write(*r, "FD 0 E8000\r0\r");
    const auto got = run_timed(*r, 1000 * ms);
    std::string text;
    for (const auto& [t, b] : got) text += static_cast<char>(b);
    EXPECT_EQ(text, "\r\nvalue: \r\n>");
    // The echo starts at time 0, but the final '>' only comes fill_time_ms later, once the fill is
    // done.
    EXPECT_EQ(got.front().first, 0u);
    EXPECT_EQ(got.back().first, fill_time_ms * ms);
}

TEST(quorvel_model, speed_switch_after_reply_and_garbling) {
    for (const bool paced : {false, true}) {
        options o = active();
        o.paced = paced;
        auto r = make_rig(o);
        write(*r, "c b57600\r");
        if (paced) {
            // With pacing, the speed changes only after the reply has gone out.
            EXPECT_EQ(device_baud(r->d, r->now), 9600u) << "not before the reply is out";
        }
        EXPECT_EQ(run_for(*r, 20 * ms), prompt);
        EXPECT_EQ(device_baud(r->d, r->now), 57600u);

        // The device is now at 57600, so a CR the host sends at 9600 is lost and nothing comes
        // back.
        EXPECT_EQ(talk(*r, "\r"), "") << "bytes at 9600 are lost";
        r->host = 57600;
        EXPECT_EQ(talk(*r, "\r"), prompt);

        write(*r, "\r");
        r->host = 9600;  // host reads at the wrong speed
        // A prompt sent at 57600 and read at 9600 arrives as these three other bytes.
        EXPECT_EQ(run_for(*r, 20 * ms), "\xFD\xFA\xFE");

        r->host = 57600;
        EXPECT_EQ(talk(*r, "c b9600\r"), prompt) << "reply still at 57600";
        r->host = 9600;
        EXPECT_EQ(talk(*r, "\r"), prompt);
    }
}

TEST(quorvel_model, garbled_bytes_never_look_meaningful) {
    // Checks all 256 byte values.
    for (int b = 0; b < 256; ++b) {
        const uint8_t g = garbled(static_cast<uint8_t>(b));
        for (const uint8_t meaningful : {uint8_t{'>'}, uint8_t{'?'}, uint8_t{':'}, uint8_t{'\r'}, dle})
            EXPECT_NE(g, meaningful) << b;
    }
}

TEST(quorvel_model, pacing_timings) {
    struct pacing_case {
        uint32_t baud;
        const char* input;
        uint64_t prompt_at_us;  // time the '>' is fully out
    };
    // 9600: 1042 us per byte, 57600: 174 us per byte.
    const std::vector<pacing_case> cases = {
        {9600, "\r", 1042 * 4},
        {9600, "bogus\r", 1042 * 6 + 1042 * 6},
        {57600, "\r", 174 * 4},
    };
    for (const pacing_case& c : cases) {
        options o = active();
        o.paced = true;
        auto r = make_rig(o);
        // Device and host both start at the case's speed, e.g. 9600 "bogus\r" is 6 byte times in
        // plus 6 out, so the '>' is out at 12504 us.
        r->d.baud = c.baud;
        r->host = c.baud;
        write(*r, c.input);
        const auto got = run_timed(*r, 100 * ms);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), std::make_pair(c.prompt_at_us, uint8_t{'>'})) << c.input << " at " << c.baud;
    }

    options o;
    o.paced = true;
    auto r = make_rig(o);
    write(*r, "\x05");
    // The ENQ takes 1042 us to arrive, then the 20 ms DLE delay, then 1042 us for the DLE to go
    // out: 22084 us in all.
    EXPECT_EQ(run_timed(*r, 100 * ms), (std::vector<std::pair<uint64_t, uint8_t>>{{1042 + 20 * ms + 1042, dle}}));
}

TEST(quorvel_model, adapter_latency_holds_bytes_each_way) {
    struct latency_case {
        const char* name;
        bool active;
        bool paced;
        uint32_t latency_ms;
        std::string input;
        uint64_t first_at_us;  // when the host can read the first byte of the answer
        uint64_t last_at_us;   // ... and its last
    };
    const std::vector<latency_case> cases = {
        {"no adapter", true, false, 0, "\r", 0, 0},
        {"1 ms", true, false, 1, "\r", 2 * ms, 2 * ms},
        {"16 ms", true, false, 16, "\r", 32 * ms, 32 * ms},
        // The CR takes its byte time after the adapter, then the three bytes of the prompt.
        {"16 ms paced", true, true, 16, "\r", 32 * ms + 2 * 1042, 32 * ms + 4 * 1042},
        {"DLE after its delay", false, false, 16, "\x05", 32 * ms + 20 * ms, 32 * ms + 20 * ms},
    };
    for (const latency_case& c : cases) {
        options o;
        o.console_active = c.active;
        o.paced = c.paced;
        o.latency_ms = c.latency_ms;
        auto r = make_rig(o);
        write(*r, c.input);
        // Latency applies on both ways, so 16 ms gives 32 ms; paced, the CR's byte time comes
        // after that, then one byte time for the first prompt byte and three for the last.
        const auto got = run_timed(*r, 200 * ms);
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.front().first, c.first_at_us) << c.name;
        EXPECT_EQ(got.back().first, c.last_at_us) << c.name;
    }

    // The speed switch, the fill's busy time and a vanishing device keep their order behind it.
    options o = active();
    o.paced = true;
    o.latency_ms = 16;
    o.vanish_after = {1, 1};
    auto r = make_rig(o);
    EXPECT_EQ(talk(*r, "c b57600\r", 100 * ms), prompt);
    r->host = 57600;
    EXPECT_EQ(talk(*r, "FD 0 E8000\r0\r", 1000 * ms), "\r\nvalue: \r\n>");
    EXPECT_EQ(talk(*r, "LOAD 0\r", 100 * ms), prompt);
    write(*r, "a\r");
    // 32 ms covers the two adapter delays but not the paced answer, so nothing is read yet and the
    // device is still there.
    EXPECT_EQ(run_for(*r, 32 * ms), "") << "the answer is still in the adapter";
    EXPECT_FALSE(vanished(r->d, r->now));
    EXPECT_EQ(run_for(*r, 10 * ms), prompt);
    EXPECT_TRUE(vanished(r->d, r->now));
}

TEST(quorvel_model, load_lines_and_faults) {
    // The two records differ only in their last character; the model rejects bad and accepts good
    // and plain text.
    const std::string good = "S9030000FC";
    const std::string bad = "S9030000FD";
    struct fault_case {
        const char* name;
        void (*tweak)(options&);
        std::vector<std::string> lines;
        const char* expected;
    };
    const std::vector<fault_case> cases = {
        {"records checked, text accepted", [](options&) {}, {good, bad, "", good, "plain text"}, "PRPPP"},
        {"reject once",
         [](options& o) {
             o.fault_at = {1, 2}, o.fault = line_fault::reject_once;
         },
         {"a", "b", "", "b", "c"},
         "PRPPP"},
        {"reject always",
         [](options& o) {
             o.fault_at = {1, 2}, o.fault = line_fault::reject_always;
         },
         {"a", "b", "", "b", "", "b"},
         "PRPRPR"},
        {"never answered",
         [](options& o) {
             o.fault_at = {1, 2}, o.fault = line_fault::never_answer;
         },
         {"a", "b", "", "b"},
         "P-P-"},
        {"probe unanswered",
         [](options& o) {
             // With probe_unanswered, the empty line right after a rejection stays silent; a later
             // empty line gets the prompt.
             o.fault_at = {1, 1}, o.fault = line_fault::reject_once, o.probe_unanswered = true;
         },
         {"a", "", "a", ""},
         "R-PP"},
        {"bad record and probe do not count",
         [](options& o) {
             o.fault_at = {1, 3}, o.fault = line_fault::reject_once;
         },
         {bad, "", "a", "b", "c", "", "c", "d"},
         "RPPPRPPP"},
        {"empty lines count",
         [](options& o) {
             o.fault_at = {1, 3}, o.fault = line_fault::reject_once;
         },
         {"a", "", "", "b"},
         "PPRP"},
        {"file 2 after file 1",
         [](options& o) {
             // With file1_lines = 2, a and b fill file 1 and c is file 2's first line.
             o.file1_lines = 2, o.fault_at = {2, 1}, o.fault = line_fault::reject_once;
         },
         {"a", "b", "c", "", "c"},
         "PPRPP"},
        {"file 3 after go",
         [](options& o) {
             o.fault_at = {3, 1}, o.fault = line_fault::reject_once;
         },
         {"a", "g 90000", "a", "", "a"},
         "PPRPP"},
        {"file 1 line beyond go is not file 3",
         [](options& o) {
             o.fault_at = {1, 2}, o.fault = line_fault::reject_always;
         },
         {"a", "g 90000", "a", "b"},
         "PPPP"},
    };
    for (const fault_case& c : cases) {
        options o = active();
        c.tweak(o);
        EXPECT_EQ(load_session(o, c.lines), c.expected) << c.name;
    }
}

TEST(quorvel_model, x_ends_load_mode) {
    auto r = make_rig(active());
    talk(*r, "LOAD 0\r");
    EXPECT_EQ(talk(*r, "bogus\r"), prompt) << "any text is a load line";
    // "X" ends load mode without a CR; afterwards "bogus" is a command again and is rejected.
    EXPECT_EQ(talk(*r, "X"), prompt);
    EXPECT_EQ(talk(*r, "bogus\r"), rejected);
}

TEST(quorvel_model, programming_after_y) {
    struct y_case {
        uint32_t bytes;
        uint32_t gap_ms;
        uint32_t delay_ms;
    };
    for (const y_case c : {y_case{100, 20, 300}, y_case{5, 50, 0}, y_case{0, 20, 300}}) {
        options o = active();
        o.y_bytes = c.bytes;
        o.y_gap_ms = c.gap_ms;
        o.y_start_delay_ms = c.delay_ms;
        auto r = make_rig(o);
        // RB's confirmation reply ends with ':', which the host answers with "Y".
        EXPECT_EQ(talk(*r, "RB\r").back(), ':');
        const uint64_t y_at = r->now;
        write(*r, "Y");
        const auto got = run_timed(*r, 10'000 * ms);
        ASSERT_EQ(got.size(), c.bytes);
        for (size_t i = 0; i < got.size(); ++i) {
            // Byte i comes at y_at + delay + i × gap, so with 100 bytes, 300 ms delay and 20 ms
            // gap the last is 2280 ms after "Y".
            EXPECT_EQ(got[i].first, y_at + c.delay_ms * ms + i * c.gap_ms * ms);
            EXPECT_EQ(got[i].second, '.');
        }
        EXPECT_EQ(talk(*r, "\r"), prompt);
    }
}

TEST(quorvel_model, late_colon) {
    options o = active();
    o.colon = colon_reply::late;
    o.colon_delay_ms = 1500;
    auto r = make_rig(o);
    write(*r, "RB\r");
    // For 1499 ms neither ':' nor '?' appears; the ':' comes only in the next millisecond, at 1500
    // ms.
    const std::string early = run_for(*r, 1499 * ms);
    EXPECT_EQ(early.find(':'), std::string::npos);
    EXPECT_EQ(early.find('?'), std::string::npos);
    EXPECT_EQ(run_for(*r, 1 * ms), ":");
}

TEST(quorvel_model, vanish_after_answer) {
    options o = active();
    o.paced = true;
    o.vanish_after = {1, 2};
    auto r = make_rig(o);
    talk(*r, "LOAD 0\r");
    talk(*r, "a\r");
    write(*r, "b\r");
    EXPECT_FALSE(vanished(r->d, r->now)) << "the answer is still going out";
    EXPECT_EQ(run_for(*r, 50 * ms), prompt);
    EXPECT_TRUE(vanished(r->d, r->now));
    EXPECT_EQ(talk(*r, "\r"), "");
    // Once vanished, nothing is heard and no event remains, so run_timed returns at once.
    EXPECT_EQ(next_event_us(r->d), UINT64_MAX);
}

TEST(quorvel_model, flood_after_answer) {
    options o = active();
    o.flood_after = {1, 1};
    o.flood_bytes = 300;
    auto r = make_rig(o);
    talk(*r, "LOAD 0\r");
    const std::string got = talk(*r, "a\r");
    // The prompt comes first, then exactly 300 flood bytes, none of them '>', '?' or ':'.
    ASSERT_EQ(got.size(), prompt.size() + 300);
    EXPECT_EQ(got.substr(0, 3), prompt);
    EXPECT_EQ(got.find_first_of(">?:", 3), std::string::npos);
    EXPECT_EQ(talk(*r, "b\r"), prompt) << "only once";
}

TEST(quorvel_model, vanish_at_wake_and_after_y) {
    options o;
    o.vanish_at_wake = true;
    auto r = make_rig(o);
    // While asleep, CRs are ignored and the device stays; it vanishes at the ENQ, before any DLE.
    EXPECT_EQ(talk(*r, "\r\r"), "");
    EXPECT_FALSE(vanished(r->d, r->now));
    EXPECT_EQ(talk(*r, "\x05"), "") << "no DLE";
    EXPECT_TRUE(vanished(r->d, r->now));

    // What was due by the hang-up, 1000 ms after "Y", goes out; nothing later.
    struct after_y_case {
        uint32_t flood_ms;
        size_t bytes;
    };
    // Progress every 20 ms from 300 ms on; a flood every 1042 us from 300 ms on.
    for (const after_y_case c : {after_y_case{0, 36}, after_y_case{60'000, 672}}) {
        options y = active();
        y.vanish_after_y = true;
        y.vanish_after_y_ms = 1000;
        y.y_flood_ms = c.flood_ms;
        auto ry = make_rig(y);
        EXPECT_EQ(talk(*ry, "RB\r").back(), ':');
        const uint64_t y_at = ry->now;
        write(*ry, "Y");
        const auto got = run_timed(*ry, 10'000 * ms);
        ASSERT_EQ(got.size(), c.bytes) << c.flood_ms;
        EXPECT_LE(got.back().first, y_at + 1000 * ms);
        EXPECT_TRUE(vanished(ry->d, ry->now));
        EXPECT_EQ(output_ready(ry->d, ry->now), 0u);
        EXPECT_EQ(next_event_us(ry->d), UINT64_MAX);
    }
}

TEST(quorvel_model, flood_after_y_at_the_line_speed) {
    options o = active();
    o.y_flood_ms = 100;
    auto r = make_rig(o);
    EXPECT_EQ(talk(*r, "RB\r").back(), ':');
    const uint64_t y_at = r->now;
    write(*r, "Y");
    const auto got = run_timed(*r, 1000 * ms);
    // One byte every 1042 us at 9600 for 100 ms from the first progress byte's time.
    ASSERT_EQ(got.size(), 96u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, y_at + 300 * ms + i * 1042) << i;
        EXPECT_EQ(std::string_view(">?:\x10").find(static_cast<char>(got[i].second)), std::string_view::npos) << i;
    }
    EXPECT_EQ(talk(*r, "\r"), prompt) << "silent again, and still listening";
}

TEST(quorvel_model, chatter_and_the_speed_at_start) {
    options o;
    o.chatter_baud = 4800;
    auto r = make_rig(o);
    // 2084 us a byte at 4800, garbled for a host at 9600 and plain for one at 4800.
    const auto got = run_timed(*r, 10 * ms);
    // Bytes come at 0, 2084, 4168, 6252 and 8336 us; the next, at 10420, is past the 10 ms.
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, i * 2084);
        EXPECT_EQ(got[i].second & 0xF0, 0xF0);
    }
    r->host = 4800;
    // now is 10000, so the run ends at 16084 and takes the bytes due at 10420, 12504 and 14588:
    // exactly three.
    EXPECT_EQ(run_for(*r, 3 * 2084 - 168), "fgh");
    EXPECT_EQ(output_ready(r->d, r->now + 10 * 2084), 10u);
    options held = o;
    held.latency_ms = 16;
    auto h = make_rig(held);
    // The adapter holds everything until 16 ms; at 16 ms + 6252 us the bytes sent at 0 to 6252 us,
    // four of them, are through.
    EXPECT_EQ(output_ready(h->d, 16 * ms - 1), 0u);
    EXPECT_EQ(output_ready(h->d, 16 * ms + 3 * 2084), 4u) << "behind the adapter";
    // The console goes on beside it at its own speed.
    r->host = 9600;
    // The console still answers ENQ with DLE at 9600 while the chatter goes on.
    EXPECT_NE(talk(*r, "\x05", 30 * ms).find('\x10'), std::string::npos);

    options left = active();
    left.start_baud = 57600;
    auto l = make_rig(left);
    // The device starts at 57600, so CRs and ENQ sent at 9600 go unheard.
    EXPECT_EQ(talk(*l, "\r\r\x05"), "") << "nothing heard at 9600";
    l->host = 57600;
    EXPECT_EQ(talk(*l, "\r"), prompt);
}

TEST(quorvel_model, output_ring_overflow_is_safe) {
    options o = active();
    o.flood_after = {1, 1};
    o.flood_bytes = output_capacity * 3;
    auto r = make_rig(o);
    talk(*r, "LOAD 0\r");
    write(*r, "a\r");
    // The flood is three times output_capacity, but only output_capacity bytes are held ready.
    EXPECT_EQ(output_ready(r->d, r->now), output_capacity);
    write(*r, "b\r");  // its answer has no room
    // The answer to "b" is dropped, so only the held bytes come out; the next line is answered
    // normally.
    EXPECT_EQ(run_for(*r, 10 * ms).size(), output_capacity);
    EXPECT_EQ(talk(*r, "c\r"), prompt);
}

TEST(quorvel_model, overlong_lines_are_rejected) {
    const std::string longest(line_capacity, 'a');
    auto r = make_rig(active());
    // "RB" adds two characters to a line_capacity-long text, so the command line is too long and
    // rejected.
    EXPECT_EQ(talk(*r, "RB" + longest + "\r"), rejected);
    talk(*r, "LOAD 0\r");
    // In load mode a line of exactly line_capacity characters is accepted and one more is
    // rejected.
    EXPECT_EQ(talk(*r, longest + "\r"), prompt);
    EXPECT_EQ(talk(*r, longest + "b\r"), rejected);
}

TEST(quorvel_model, options_errors) {
    struct option_case {
        void (*tweak)(options&);
        bool ok;
    };
    const std::vector<option_case> cases = {
        {[](options&) {}, true},
        {[](options& o) {
             // A fault in file 2 is refused unless file1_lines says where file 1 ends, as the next
             // case shows.
             o.fault_at = {2, 1}, o.fault = line_fault::reject_once;
         },
         false},
        {[](options& o) {
             o.file1_lines = 4, o.fault_at = {2, 1}, o.fault = line_fault::reject_once;
         },
         true},
        {[](options& o) {
             o.vanish_after = {2, 1};
         },
         false},
        {[](options& o) {
             o.flood_after = {4, 1}, o.flood_bytes = 1;
         },
         false},
        {[](options& o) {
             o.fault_at = {1, 0}, o.fault = line_fault::reject_once;
         },
         false},
        {[](options& o) { o.fault = line_fault::reject_once; }, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        options o;
        cases[i].tweak(o);
        // options_error returns null for acceptable options and non-null otherwise.
        EXPECT_EQ(options_error(o) == nullptr, cases[i].ok) << "case " << i;
    }
}

}  // namespace
