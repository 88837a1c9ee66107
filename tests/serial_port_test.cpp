// The serial port on a real pseudo-terminal, with the real clock.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "exchange.h"
#include "platform.h"
#include "run_program.h"
#include "serial_port.h"

namespace {

using namespace serial_link;

// Each test gets a fresh pseudo-terminal from SetUp and drives the port through the library's free
// functions, which act on the shared state object. TearDown closes a port still held and resets
// that object, so no handle or speed carries into the next test.
class SerialPort : public testing::Test {
protected:
    void SetUp() override {
        pty = test_support::open_pty();
        ASSERT_GE(pty.master, 0);
    }
    void TearDown() override {
        // The master is closed last, and only while it is still open: a test that simulates a
        // vanished device closes it itself and sets it to -1.
        if (state.port != platform::invalid_handle) close_port();
        state = {};
        if (pty.master >= 0) close(pty.master);
    }
    // A fatal assertion here ends only this helper, not the test, so the steps after a failed open
    // still run and fail on their own checks.
    void open_it() { ASSERT_TRUE(open_port_at(pty.device_path.c_str())); }
    termios settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(pty.master, &t), 0);  // a pty pair shares one set of settings
        return t;
    }
    // The pty passes bytes on through a work queue: give them a moment, a
    // long one on a loaded machine.
    std::uint32_t pending_after_a_moment(std::uint32_t want) {
        // Returns as soon as the wanted count is pending, so a fast machine waits only a few 5 ms
        // sleeps. After 10 s it returns whatever is pending and leaves the comparison to the
        // caller.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (bytes_pending() < want && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return bytes_pending();
    }
    test_support::pty_pair pty;
};

TEST_F(SerialPort, OpensRaw8N1At9600WithReadsThatNeverWait) {
    open_it();
    const termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity, one stop bit and no hardware flow control: all three bits must be clear.
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // Input must come through untouched: no software flow control, no carriage return or newline
    // translation and no stripping of the eighth bit.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // VMIN 0 with VTIME 0 makes a read return at once, with no bytes when none are waiting. The
    // empty read below relies on this to return false instead of blocking.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(state.baud, 9600u) << "the open sets the first speed";
    std::uint8_t b = 0;
    EXPECT_EQ(bytes_pending(), 0u);
    EXPECT_FALSE(read_byte(b));
}

TEST_F(SerialPort, ASecondOpenFailsWhileTheFirstHoldsThePort) {
    open_it();
    // The lower-level open is called directly, so the first holder's state stays as it is, and the
    // refused call hands back no handle to close.
    EXPECT_EQ(platform::serial_open(pty.device_path.c_str()), platform::invalid_handle);
    EXPECT_EQ(platform::serial_error(), EBUSY);
}

TEST_F(SerialPort, OpenFailuresTellTheReason) {
    // A missing device leaves no handle in the state and keeps its reason for open_error.
    EXPECT_FALSE(open_port_at("/dev/brontal-no-such-port"));
    EXPECT_EQ(state.port, platform::invalid_handle);
    EXPECT_EQ(open_error(), ENOENT);
    // Not a serial device: the open works, the settings do not.
    EXPECT_FALSE(open_port_at("/dev/null"));
    EXPECT_EQ(open_error(), ENOTTY);
}

TEST_F(SerialPort, BytesSentBeforeTheOpenAreDiscarded) {
    // A plain reader shows when the stale bytes have really arrived: a fixed
    // sleep would let a slow machine deliver them after the purge.
    const int watcher = open(pty.device_path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watcher, 0);
    ASSERT_EQ(write(pty.master, "stale", 5), 5);
    int queued = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A failed ioctl counts the same as too few bytes, so the loop keeps waiting until the
    // deadline.
    while ((ioctl(watcher, FIONREAD, &queued) != 0 || queued < 5) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(queued, 5);
    open_it();
    close(watcher);
    EXPECT_EQ(bytes_pending(), 0u);
    // A second look after 50 ms catches stale bytes that reach the queue only after the purge.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(bytes_pending(), 0u);
}

TEST_F(SerialPort, SetBaudTakesTheTenRatesOnlyAndKeepsWaitingBytes) {
    open_it();
    state.baud = 9600;
    ASSERT_EQ(write(pty.master, "ab", 2), 2);
    // The two bytes must already be waiting before the speed change, so the later count shows that
    // the change keeps input instead of flushing it.
    ASSERT_EQ(pending_after_a_moment(2), 2u);
    EXPECT_TRUE(set_baud(57600));
    EXPECT_EQ(state.baud, 57600u);
    termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << "framing survives a speed change";
    EXPECT_EQ(bytes_pending(), 2u);
    // None of these is an accepted rate. Each refusal must leave both the recorded speed and the
    // line's real speed at 57600.
    for (std::uint32_t refused : {0u, 115200u, 14400u, 9601u, 56000u}) {
        EXPECT_FALSE(set_baud(refused)) << refused;
        EXPECT_EQ(state.baud, 57600u);
    }
    t = settings();
    EXPECT_EQ(cfgetospeed(&t), B57600);
    // Nine distinct rates here plus 57600 above make the ten accepted. Giving 9600 twice shows
    // that setting the speed already in force also succeeds.
    for (std::uint32_t rate : {110u, 300u, 600u, 1200u, 2400u, 4800u, 19200u, 38400u, 9600u, 9600u}) {
        EXPECT_TRUE(set_baud(rate)) << rate;
        EXPECT_EQ(state.baud, rate);
    }
}

TEST_F(SerialPort, ReadsAndWritesRawBytes) {
    open_it();
    const std::string all_values = [] {
        std::string s;
        // Every byte value from 0 to 255, so a raw line has to pass zero, carriage return, newline
        // and 0xFF unchanged.
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
        return s;
    }();
    ASSERT_EQ(write(pty.master, all_values.data(), all_values.size()), 256);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 256 && std::chrono::steady_clock::now() < end) {
        std::uint8_t b = 0;
        // bytes_pending is checked first, so the loop sleeps between empty polls rather than
        // spinning on read_byte.
        if (bytes_pending() != 0 && read_byte(b)) {
            got.push_back(static_cast<char>(b));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(got, all_values);
    EXPECT_TRUE(write_bytes(reinterpret_cast<const std::uint8_t*>(all_values.data()), 256));
    EXPECT_EQ(test_support::read_available(pty.master, 10000, all_values.size()), all_values);
}

TEST_F(SerialPort, AVanishedDeviceLooksLikeASilentLine) {
    open_it();
    // Closing the master hangs the line up; the -1 keeps TearDown from closing it a second time.
    close(pty.master);
    pty.master = -1;
    std::uint8_t b = 0;
    EXPECT_EQ(bytes_pending(), 0u);
    EXPECT_FALSE(read_byte(b));
    EXPECT_FALSE(write_bytes(reinterpret_cast<const std::uint8_t*>("x"), 1));
    // The hang-up fails the write at once; a write that ran into its deadline
    // would end without an error, with a short count.
    std::uint32_t written = 0;
    EXPECT_FALSE(platform::serial_write(state.port, reinterpret_cast<const std::uint8_t*>("x"), 1, written));
    EXPECT_EQ(written, 0u);
}

TEST_F(SerialPort, ExchangeRunsOnTheRealClock) {
    open_it();
    auto start = std::chrono::steady_clock::now();
    // With nothing on the other end, exchange gives 0 only after its wait has run out.
    EXPECT_EQ(exchange("\r", 1), 0);
    // The tick counts whole milliseconds: a 250 ms wait that starts late in
    // one millisecond ends up to 1 ms sooner by a finer clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(249));

    // A thread plays the device: it answers once the command arrives, and exchange must return the
    // prompt character the answer ends with.
    std::thread device([&] {
        pollfd p{pty.master, POLLIN, 0};
        poll(&p, 1, 5000);  // the command
        ASSERT_EQ(write(pty.master, "\r\n>", 3), 3);
    });
    start = std::chrono::steady_clock::now();
    const auto result = exchange("\r", 40);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, so the thread never outlives the master it captured.
    device.join();
    EXPECT_EQ(result, '>');
    EXPECT_LT(took, std::chrono::milliseconds(9000)) << "ends on the prompt, not at the 10 s timeout";
}

}  // namespace
