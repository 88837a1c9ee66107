// Any bytes from the device, at any times, through a run of exchanges and
// drains on the virtual clock, against the link model (tests/model): the
// result, the time each call returns, what is written, how often the port is
// polled, and that the receive log holds the last bytes read, in order.
//
// Input: 4 bytes of tick base (little-endian), one byte for how many bytes the
// log held before (x 8), one byte of faults (0x01 writes fail, 0x02 the device
// vanishes at the time in the next two bytes, x 4 ms; 0x04 waits end when a
// byte arrives, as with BRONTAL_WAIT=prompt), then records:
//   0 dt n bytes...   n bytes arrive dt x 4 ms after the previous arrival
//   1 w n bytes...    exchange of the n bytes (up to a NUL) with w quarters
//   2 lo hi           drain for lo + 256 hi ms (at most 5000)
//   3 dt              the clock moves on dt x 4 ms between calls
// Arrivals are all scripted before the first call.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exchange.h"
#include "link_model.h"
#include "receive_log.h"
#include "serial_port.h"
#include "test_platform.h"

namespace {

constexpr std::uint32_t max_quarters = 40;
constexpr std::uint32_t max_drain_ms = 5000;
// Virtual time one input may spend in calls, so that a run stays quick.
constexpr std::uint64_t time_budget_ms = 12'000;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "exchange_fuzzer: %s %s\n", what, detail.c_str());
    std::abort();
}

enum class op_kind { exchange, drain, advance };

struct op {
    op_kind kind;
    std::string command;   // may hold a NUL: what follows it is never written
    std::uint32_t amount;  // quarters, milliseconds or the step of the clock
};

struct script {
    std::uint32_t tick_base = 0;
    std::size_t logged_before = 0;
    bool writes_fail = false;
    bool on_input = false;
    std::uint64_t vanish_ms = UINT64_MAX;
    std::vector<oracle::arrival> arrivals;
    std::vector<op> ops;
};

struct reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

script decode(const std::uint8_t* data, std::size_t size) {
    script s;
    reader r{data, size};
    for (int i = 0; i < 4; ++i) s.tick_base |= static_cast<std::uint32_t>(r.next()) << (8 * i);
    s.logged_before = r.next() * 8u;
    const std::uint8_t faults = r.next();
    s.writes_fail = (faults & 0x01) != 0;
    s.on_input = (faults & 0x04) != 0;
    if ((faults & 0x02) != 0) {
        const std::uint32_t at = r.next() | (r.next() << 8);
        s.vanish_ms = at * 4ull;
    }
    std::uint64_t arrival_time = 0;
    std::uint64_t budget = time_budget_ms;
    while (r.more()) {
        switch (r.next() % 4) {
            case 0: {
                arrival_time += r.next() * 4ull;
                const std::size_t n = r.next();
                for (std::size_t i = 0; i < n && r.more(); ++i) s.arrivals.push_back({arrival_time, r.next()});
                break;
            }
            case 1: {
                op o{op_kind::exchange, {}, r.next() % (max_quarters + 1)};
                const std::size_t n = r.next();
                for (std::size_t i = 0; i < n && r.more(); ++i) o.command.push_back(static_cast<char>(r.next()));
                const std::uint64_t cost = o.amount * 250ull;
                if (cost > budget) return s;
                budget -= cost;
                s.ops.push_back(std::move(o));
                break;
            }
            case 2: {
                const std::uint32_t ms = (r.next() | (r.next() << 8)) % (max_drain_ms + 1);
                if (ms > budget) return s;
                budget -= ms;
                s.ops.push_back({op_kind::drain, {}, ms});
                break;
            }
            default: {
                const std::uint32_t ms = r.next() * 4u;
                if (ms > budget) return s;
                budget -= ms;
                s.ops.push_back({op_kind::advance, {}, ms});
                break;
            }
        }
    }
    return s;
}

// The ring holds the last min(total, size) bytes in order of arrival, the
// oldest at the write index once it is full.
void check_log(const std::string& all) {
    const std::size_t total = all.size();
    const std::size_t fill = std::min<std::size_t>(total, serial_link::log_size);
    if (serial_link::state.log_fill_count != fill) fail("wrong log fill count");
    if (serial_link::state.log_write_index != total % serial_link::log_size) fail("wrong log write index");
    for (std::size_t k = 0; k < fill; ++k) {
        const std::size_t at =
            (serial_link::state.log_write_index + serial_link::log_size - fill + k) % serial_link::log_size;
        if (serial_link::state.log[at] != static_cast<std::uint8_t>(all[total - fill + k])) {
            fail("log does not hold the last bytes read", std::to_string(k));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    script s = decode(data, size);
    test_platform::reset(s.tick_base);
    if (!serial_link::open_port_at("/dev/fuzz")) fail("port did not open");

    std::string logged;
    for (std::size_t i = 0; i < s.logged_before; ++i) {
        const auto b = static_cast<std::uint8_t>(i * 37 + 11);
        serial_link::log_byte(b);
        logged.push_back(static_cast<char>(b));
    }
    // Bytes scripted at one time arrive in the order they were given.
    std::stable_sort(s.arrivals.begin(), s.arrivals.end(),
                     [](const oracle::arrival& a, const oracle::arrival& b) { return a.at_ms < b.at_ms; });
    for (std::size_t i = 0; i < s.arrivals.size();) {
        std::string together;
        const std::uint64_t at = s.arrivals[i].at_ms;
        for (; i < s.arrivals.size() && s.arrivals[i].at_ms == at; ++i)
            together.push_back(static_cast<char>(s.arrivals[i].value));
        test_platform::deliver(at, together);
    }
    test_platform::fail_writes(s.writes_fail);
    test_platform::vanish_at(s.vanish_ms);

    serial_link::state.wait = s.on_input ? serial_link::wait_mode::on_input : serial_link::wait_mode::fixed_pauses;
    oracle::line_model m;
    m.arrivals = s.arrivals;
    m.vanish_ms = s.vanish_ms;
    m.wakes_on_input = s.on_input;
    m.polls = test_platform::pending_queries();
    std::string sent;
    for (const op& o : s.ops) {
        const std::size_t read_before = m.read.size();
        try {
            if (o.kind == op_kind::exchange) {
                const std::uint8_t want = m.exchange(o.command, o.amount, s.writes_fail, sent);
                const std::uint8_t got = serial_link::exchange(o.command.c_str(), static_cast<std::uint16_t>(o.amount));
                if (got != want) fail("wrong exchange result", std::to_string(got) + " not " + std::to_string(want));
            } else if (o.kind == op_kind::drain) {
                m.drain(o.amount);
                serial_link::drain(o.amount);
            } else {
                m.clock += o.amount;
                test_platform::advance(o.amount);
            }
        } catch (const test_platform::runaway&) {
            fail("virtual time ran away");
        }
        if (test_platform::now_ms() != m.clock) {
            fail("returned at the wrong time",
                 std::to_string(test_platform::now_ms()) + " not " + std::to_string(m.clock));
        }
        if (test_platform::pending_queries() != m.polls) fail("port polled a wrong number of times");
        if (test_platform::sent_text() != sent) fail("wrong bytes written");
        logged.append(m.read, read_before, std::string::npos);
        check_log(logged);
    }
    return 0;
}
