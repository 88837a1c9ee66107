#pragma once
// The test platform: a virtual millisecond clock that only pauses (and tests)
// advance, and a scripted serial device. Linked in place of the real platform.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace quorvel_sim {
struct device;
}

namespace test_platform {

// Thrown by exit_process, so a test can look at what happened before the exit.
struct exit_called {
    int code;
};
// Thrown when virtual time runs away: the program would have hung.
struct runaway {};

struct sent_byte {
    std::uint64_t time_ms;
    std::uint32_t baud;
    std::uint8_t value;
};

// Everything back to a fresh process: clock at 0 (tick = tick_base + clock),
// no device, no keys, program state cleared.
void reset(std::uint32_t tick_base = 0);

std::uint64_t now_ms();
void advance(std::uint64_t milliseconds);

// Scripted device: bytes that arrive at the given virtual time.
void deliver(std::uint64_t at_ms, std::string_view bytes);
// Called for every write, with the bytes, the time and the line speed.
void on_write(std::function<void(std::string_view bytes, std::uint64_t at_ms, std::uint32_t baud)> hook);
// The simulator's device model in place of a script.
void attach(quorvel_sim::device* model);

const std::vector<sent_byte>& sent();
// Every write the program asked for, in order, also those that failed.
struct write_attempt {
    std::uint64_t time_ms;
    std::uint32_t baud;
    std::string bytes;
    bool delivered;
};
const std::vector<write_attempt>& write_attempts();
// Every byte the program read, in order, with how many writes it had asked
// for by then.
struct received_byte {
    std::uint64_t time_ms;
    std::uint8_t value;
    std::size_t writes_before;
};
const std::vector<received_byte>& received();
std::string sent_text();          // the written bytes alone
std::uint64_t pending_queries();  // how often the port was polled

// Faults.
void refuse_rate(std::uint32_t baud);
void fail_writes(bool fail);
void vanish_at(std::uint64_t at_ms);
void fail_open(platform::error_code error);
void fail_reads_after(std::uint64_t bytes, platform::error_code error);

// What the logic asked the platform's help for: the device and reason of each
// failed open, the device of each good one.
struct open_help {
    std::string device;
    platform::error_code error;
    bool operator==(const open_help&) const = default;
};
const std::vector<open_help>& open_help_asked();
const std::vector<std::string>& port_advice_asked();

// What an interrupt would say now (null for nothing).
const char* interrupt_note();
// An interrupt as the system's handler delivers it: the hook, if one is set.
void interrupt(int number, const char* name);
// An environment variable for the program; reset() clears them all.
void set_environment(const std::string& name, const std::string& value);

// Standard output as a terminal, or not (the default).
void set_output_terminal(bool terminal);
// Standard input as a terminal, or not (the default).
void set_input_terminal(bool terminal);

// Keyboard: each byte is one key, there from the given virtual time on.
void press_keys(std::string_view keys, std::uint64_t at_ms = 0);
std::size_t keys_left();
// Calendar time is base + clock / 1000 seconds, or base alone while stopped.
void set_calendar(std::int64_t base_seconds, bool running);
// From the given virtual time on, the calendar is moved by seconds (a time sync).
void step_calendar(std::uint64_t at_ms, std::int64_t seconds);

// Runs body with standard output captured; returns the output and sets code
// to the exit code, or -1 when body returned.
std::string run_captured(const std::function<void()>& body, int& code);

}  // namespace test_platform
