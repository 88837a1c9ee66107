#pragma once
// The rules of one exchange and one drain as the conversation defines them:
// what ends an exchange and what it returns, and, on a line whose bytes
// arrive at known times, when each call returns, how often it looks at the
// port and which bytes it reads. Written from the rules, not from the code.

#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

inline constexpr std::uint8_t prompt = '>';
inline constexpr std::uint8_t question = '?';
inline constexpr std::uint8_t ready = ':';  // the answer to "RB\r"
// A fixed rule, not a tuning value: a wait looks at the port every 5 ms.
inline constexpr std::uint64_t poll_pause_ms = 5;

// The bytes one exchange reads, in order, and what they come to.
class exchange_reading {
public:
    // One byte read; true when it ends the exchange: a prompt, unless the one
    // look right after the write found it.
    bool take(std::uint8_t byte, bool first_look);
    // '?' if any '?' was read, else the last byte read, else 0.
    std::uint8_t result() const { return questioned_ ? question : last_; }
    bool ended_on_prompt() const { return ended_; }

private:
    bool questioned_ = false;
    bool ended_ = false;
    std::uint8_t last_ = 0;
};

struct arrival {
    std::uint64_t at_ms;
    std::uint8_t value;
};

// A line whose bytes arrive at known times and are there from then on, in
// order of arrival, until the device vanishes; its clock moves as the calls
// wait.
struct line_model {
    std::vector<arrival> arrivals;  // in order of arrival
    std::uint64_t vanish_ms = UINT64_MAX;
    bool wakes_on_input = false;  // BRONTAL_WAIT=prompt: a pause ends when a byte arrives
    std::uint64_t clock = 0;
    std::uint64_t polls = 0;  // looks at the port
    std::string read;         // every byte read, in order
    std::size_t next = 0;     // the first arrival not read

    // An exchange of command (up to its NUL) that waits quarters x 250 ms;
    // what reaches the device is added to written. Returns its result.
    std::uint8_t exchange(const std::string& command, std::uint32_t quarters, bool writes_fail, std::string& written);
    // A drain of milliseconds: reads whatever comes.
    void drain(std::uint32_t milliseconds);

private:
    bool poll(std::uint8_t& byte);
    void pause(std::uint64_t start, std::uint64_t limit);
};

}  // namespace oracle
