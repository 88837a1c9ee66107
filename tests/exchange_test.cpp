/*
 * Tests serial_link::exchange and serial_link::drain against test_platform's virtual clock. Each
 * case schedules device bytes at given milliseconds, runs one exchange, and then checks four
 * things: the byte returned, the clock reading when it returned, what was written and logged, and
 * what is still queued once the clock has moved far ahead. The same kind of table runs again with
 * wait_mode::on_input, where a byte's arrival ends a pause, so arrival times rather than poll
 * times decide the return. Single tests cover a tick counter that wraps, a failed write, and
 * drain's fixed duration.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange.h"
#include "receive_log.h"
#include "serial_port.h"
#include "simulated_device.h"
#include "test_platform.h"

namespace {

using serial_link::drain;
using serial_link::exchange;

// One scheduled delivery: test_platform::deliver queues these bytes so they appear at at_ms on the
// virtual clock.
struct arrival {
    std::uint64_t at_ms;
    std::string bytes;
};

struct exchange_case {
    const char* name;
    const char* command;
    // The tables pair 0 with an immediate return, 1 with a 250 ms timeout and 4 with a 1000 ms
    // timeout.
    std::uint16_t wait;
    std::vector<arrival> device;  // what the device sends, on the virtual clock
    // The byte exchange returned, as an int; 0 where nothing was read before the timeout.
    int result;
    std::uint64_t returns_at;
    std::string logged;
    // Bytes that arrived but were not consumed by the exchange, collected afterwards by read_rest.
    std::string left_queued;
};

// Drains the queue byte by byte; it stops at an empty queue or at the first failed read_byte.
std::string read_rest() {
    std::string s;
    std::uint8_t b = 0;
    while (serial_link::bytes_pending() != 0 && serial_link::read_byte(b)) s.push_back(static_cast<char>(b));
    return s;
}

void PrintTo(const exchange_case& c, std::ostream* os) { *os << c.name; }

class Exchange : public testing::TestWithParam<exchange_case> {
protected:
    // Resetting first gives each case an empty queue and a clock at 0, which the returns_at values
    // assume.
    void SetUp() override {
        test_platform::reset();
        ASSERT_TRUE(serial_link::open_port_at("/dev/test"));
    }
};

TEST_P(Exchange, ResultTimingAndLog) {
    const exchange_case& c = GetParam();
    for (const arrival& a : c.device) test_platform::deliver(a.at_ms, a.bytes);
    const int result = exchange(c.command, c.wait);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(test_platform::now_ms(), c.returns_at);
    EXPECT_EQ(test_platform::sent_text(), c.command);
    EXPECT_EQ(test_platform::logged_bytes(), c.logged);
    // Moving the clock far past every scheduled arrival makes all remaining bytes pending, so
    // read_rest sees everything the exchange left.
    test_platform::advance(100000);
    EXPECT_EQ(read_rest(), c.left_queued);
}

// In polling mode the queue is looked at every 5 ms. In PromptEndsAtOnce the prompt arrives at 12
// ms but is seen at the 15 ms look, and "late" stays queued because reading stops at '>'. In
// ColonAt999 the ':' arrives after the last look at 995 ms, so the result is 0 and the ':' is left
// for later. In QuestionBeforePrompt the answer is '?' even though '>' followed it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exchange,
    testing::Values(
        exchange_case{"PromptEndsAtOnce", "\r", 1, {{12, "\r\n>"}, {12, "late"}}, '>', 15, "\r\n>", "late"},
        exchange_case{"QuestionBeforePrompt", "bad\r", 1, {{3, "\r\n?\r\n>"}}, '?', 5, "\r\n?\r\n>", ""},
        exchange_case{"NoReply", "\r", 1, {}, 0, 250, "", ""},
        exchange_case{"NoPromptRunsFullTimeout", "RB\r", 4, {{40, "confirm:"}}, ':', 1000, "confirm:", ""},
        // The last poll of a 1000 ms wait is at 995 ms.
        exchange_case{"ColonAt995", "RB\r", 4, {{995, ":"}}, ':', 1000, ":", ""},
        exchange_case{"ColonAt999", "RB\r", 4, {{999, ":"}}, 0, 1000, "", ":"},
        exchange_case{"ColonAt1000", "RB\r", 4, {{1000, ":"}}, 0, 1000, "", ":"},
        exchange_case{"ColonAt1001", "RB\r", 4, {{1001, ":"}}, 0, 1000, "", ":"},
        // After the last look at 245 ms: left for the next exchange.
        exchange_case{"PromptAfterTheLastLook", "\r", 1, {{247, "\r\n>"}}, 0, 250, "", "\r\n>"},
        exchange_case{"EmptyCommandOnlyListens", "", 4, {{500, ":"}}, ':', 1000, ":", ""},
        // The look right after the write does not end the exchange on '>'.
        exchange_case{"WaitingPromptThenNothing", "\r", 1, {{0, ">"}}, '>', 250, ">", ""},
        exchange_case{"WaitingPromptThenAnother", "\r", 1, {{0, ">"}, {30, ">"}}, '>', 30, ">>", ""},
        exchange_case{"WaitZero", "X", 0, {{0, "ab"}}, 'a', 0, "a", "b"},
        exchange_case{"StaleQuestionMark", "\r", 1, {{0, "?"}, {10, "\r\n>"}}, '?', 10, "?\r\n>", ""},
        exchange_case{"WaitingBytesReadBackToBack", "\r", 1, {{0, "abc>de"}}, '>', 0, "abc>", "de"},
        exchange_case{
            "NulIsALastByteLikeAnyOther", "\r", 1, {{20, std::string("a\0", 2)}}, 0, 250, std::string("a\0", 2), ""}),
    [](const testing::TestParamInfo<exchange_case>& info) { return std::string(info.param.name); });

// BRONTAL_WAIT=prompt: every pause ends when a byte arrives, so the exchange
// reads each byte at its arrival and sees all that arrive before its timeout;
// the timeout, the look right after the write and a byte at the timeout
// itself stay as they are.
class ExchangeOnInput : public Exchange {
protected:
    void SetUp() override {
        Exchange::SetUp();
        // Set after the base SetUp so that the platform reset does not undo it.
        serial_link::state.wait = serial_link::wait_mode::on_input;
    }
};

TEST_P(ExchangeOnInput, ResultTimingAndLog) {
    const exchange_case& c = GetParam();
    for (const arrival& a : c.device) test_platform::deliver(a.at_ms, a.bytes);
    EXPECT_EQ(exchange(c.command, c.wait), c.result);
    EXPECT_EQ(test_platform::now_ms(), c.returns_at);
    EXPECT_EQ(test_platform::logged_bytes(), c.logged);
    test_platform::advance(100000);
    EXPECT_EQ(read_rest(), c.left_queued);
}

// With on_input, PromptInTheLastMilliseconds returns '>' at 247 ms, where polling missed it.
// ColonAt999 is now seen but still returns at 1000, and a ':' at exactly 1000 ms is still left
// queued.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeOnInput,
    testing::Values(
        exchange_case{"PromptEndsAtItsArrival", "\r", 1, {{12, "\r\n>"}, {12, "late"}}, '>', 12, "\r\n>", "late"},
        exchange_case{"QuestionBeforePrompt", "bad\r", 1, {{3, "\r\n?\r\n>"}}, '?', 3, "\r\n?\r\n>", ""},
        exchange_case{"AnswerInPieces", "\r", 1, {{2, "\r"}, {3, "\n"}, {9, ">"}}, '>', 9, "\r\n>", ""},
        exchange_case{"NoReply", "\r", 1, {}, 0, 250, "", ""},
        exchange_case{"NoPromptRunsFullTimeout", "RB\r", 4, {{40, "confirm:"}}, ':', 1000, "confirm:", ""},
        exchange_case{"PromptInTheLastMilliseconds", "\r", 1, {{247, "\r\n>"}}, '>', 247, "\r\n>", ""},
        exchange_case{"ColonAt999", "RB\r", 4, {{999, ":"}}, ':', 1000, ":", ""},
        exchange_case{"ColonAt1000", "RB\r", 4, {{1000, ":"}}, 0, 1000, "", ":"},
        exchange_case{"WaitingPromptThenNothing", "\r", 1, {{0, ">"}}, '>', 250, ">", ""},
        exchange_case{"WaitingPromptThenAnother", "\r", 1, {{0, ">"}, {31, ">"}}, '>', 31, ">>", ""},
        exchange_case{"StaleQuestionMark", "\r", 1, {{0, "?"}, {11, "\r\n>"}}, '?', 11, "?\r\n>", ""}),
    [](const testing::TestParamInfo<exchange_case>& info) { return std::string(info.param.name); });

TEST(ExchangeClock, TimeoutHoldsWhenTheTickWrapsDuringTheWait) {
    test_platform::reset(0xFFFFFF00u);  // wraps 256 ms into the wait
    ASSERT_TRUE(serial_link::open_port_at("/dev/test"));
    // Started 256 ms before the counter wraps, the exchange still runs its whole 1000 ms, neither
    // cut short nor stretched.
    EXPECT_EQ(exchange("\r", 4), 0);
    EXPECT_EQ(test_platform::now_ms(), 1000u);
}

TEST(ExchangeClock, AFailedWriteChangesNothing) {
    test_platform::reset();
    ASSERT_TRUE(serial_link::open_port_at("/dev/test"));
    // Even with every write failing, the exchange goes on listening and returns the '>' at 20 ms,
    // as it would after a successful write.
    test_platform::fail_writes(true);
    test_platform::deliver(20, ">");
    EXPECT_EQ(exchange("\r", 1), '>');
    EXPECT_EQ(test_platform::now_ms(), 20u);
}

class Drain : public testing::Test {
protected:
    void SetUp() override {
        test_platform::reset();
        ASSERT_TRUE(serial_link::open_port_at("/dev/test"));
    }
};

// A zero-length drain neither queries the port nor logs anything; the queued "x" is untouched.
TEST_F(Drain, ZeroMillisecondsReturnsWithoutPolling) {
    test_platform::deliver(0, "x");
    drain(0);
    EXPECT_EQ(test_platform::pending_queries(), 0u);
    EXPECT_EQ(serial_link::state.log_fill_count, 0u);
}

// The byte at 1995 ms falls inside the 2000 ms drain and is logged; "late", due at 2000 ms, stays
// queued.
TEST_F(Drain, ReadsAndLogsEverythingUntilTheClockRunsOut) {
    test_platform::deliver(10, ">?>");
    test_platform::deliver(1995, "z");
    test_platform::deliver(2000, "late");
    drain(2000);
    EXPECT_EQ(test_platform::now_ms(), 2000u);
    EXPECT_EQ(test_platform::logged_bytes(), ">?>z");
    EXPECT_EQ(read_rest(), "late");
}

// Even when on_input wakes on each byte, drain returns at 2000 ms and not at the last arrival; the
// bytes split exactly as in polling mode.
TEST_F(Drain, OnInputStillTakesItsWholeTime) {
    serial_link::state.wait = serial_link::wait_mode::on_input;
    test_platform::deliver(12, ">?>");
    test_platform::deliver(1999, "z");
    test_platform::deliver(2000, "late");
    drain(2000);
    EXPECT_EQ(test_platform::now_ms(), 2000u);
    EXPECT_EQ(test_platform::logged_bytes(), ">?>z");
    EXPECT_EQ(read_rest(), "late");
}

}  // namespace
