/*
 * Replaces the platform layer with a simulation on a virtual millisecond clock: the port, clock,
 * calendar, keyboard, file-read and exit calls in the platform namespace all read or change one
 * shared state object, while test_platform's functions load scripts and faults into it and read
 * back what the program did. Time moves only when the program pauses or waits on the port, or a
 * test advances it; a port wait steps one millisecond at a time and ends as soon as a scripted
 * byte or the attached model's output is due. Reads take script bytes before model output, and
 * every write is logged as an attempt, its delivered bytes going on to the model and the write
 * hook. reset clears this state and the program modules' state before each run.
 */
#include "test_platform.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <span>

#include "driver.h"
#include "exchange.h"
#include "file_transfer.h"
#include "platform.h"
#include "quorvel_model.h"
#include "receive_log.h"
#include "record.h"
#include "serial_port.h"

namespace test_platform {

namespace {

// A byte the script delivers, readable once the clock reaches at_ms.
struct scripted_byte {
    std::uint64_t at_ms;
    std::uint8_t value;
};

// Two virtual hours: far past every wait of an update.
constexpr std::uint64_t runaway_ms = 2ull * 60 * 60 * 1000;

// Everything the simulation changes lives here, so reset clears it all with one assignment.
struct state {
    std::uint32_t tick_base = 0;
    std::uint64_t clock = 0;
    std::deque<scripted_byte> script;
    std::function<void(std::string_view, std::uint64_t, std::uint32_t)> write_hook;
    quorvel_sim::device* model = nullptr;
    std::vector<sent_byte> sent;
    std::vector<write_attempt> attempts;
    std::vector<received_byte> received;
    std::uint32_t baud = 0;  // the port's line speed
    std::vector<std::uint32_t> refused;
    bool writes_fail = false;
    // UINT64_MAX means the port never vanishes by time.
    std::uint64_t vanish_ms = UINT64_MAX;
    platform::error_code open_error = 0;
    // UINT64_MAX means file reads never fail.
    std::uint64_t read_limit = UINT64_MAX;
    platform::error_code read_error = 0;
    std::uint64_t bytes_read = 0;
    // Virtual time from which the key is there, and the key's byte value.
    std::deque<std::pair<std::uint64_t, int>> keys;
    std::int64_t calendar_base = 1'700'000'000;
    // UINT64_MAX means the calendar is never stepped.
    std::uint64_t calendar_step_at_ms = UINT64_MAX;
    std::int64_t calendar_step = 0;
    bool calendar_running = true;
    std::uint64_t pending_queries = 0;
    bool output_terminal = false;
    bool input_terminal = false;
    const char* interrupt_note = nullptr;
    platform::interrupt_hook interrupt_hook = nullptr;
    std::map<std::string, std::string> environment;
    std::vector<open_help> open_help_asked;
    std::vector<std::string> port_advice_asked;
};

// Function-local static, shared by test_platform and the platform functions below.
state& s() {
    static state instance;
    return instance;
}

// The port is gone once the clock reaches vanish_ms or the attached model says it vanished; the
// model is given the clock times 1000.
bool gone() {
    if (s().clock >= s().vanish_ms) return true;
    return s().model != nullptr && quorvel_sim::vanished(*s().model, s().clock * 1000);
}

// Counts from the front and stops at the first byte not yet due, which relies on deliver keeping
// the script in arrival order.
std::uint32_t script_due() {
    std::uint32_t n = 0;
    for (const scripted_byte& b : s().script) {
        if (b.at_ms > s().clock) break;
        ++n;
    }
    return n;
}

}  // namespace

// The record and load file are closed while the module state still holds them, before that state
// is cleared.
void reset(std::uint32_t tick_base) {
    record::close();
    transfer::close_load_file();
    s() = state{};
    s().tick_base = tick_base;
    // Each module keeps its state in one object: one assignment each leaves
    // nothing of the run before.
    serial_link::state = {};
    transfer::state = {};
    driver::state = {};
}

std::uint64_t now_ms() { return s().clock; }

// Past two virtual hours the run is taken as hung and runaway is thrown.
void advance(std::uint64_t milliseconds) {
    s().clock += milliseconds;
    if (s().clock > runaway_ms) throw runaway{};
}

// Each new byte goes after every byte due at or before at_ms; with bytes due at 10 and 20,
// deliver(10, "ab") puts a and b between them, in that order.
void deliver(std::uint64_t at_ms, std::string_view bytes) {
    // Kept in arrival order; bytes of one call arrive together.
    auto it = s().script.begin();
    while (it != s().script.end() && it->at_ms <= at_ms) ++it;
    for (char c : bytes) {
        // insert returns the new byte's position, so stepping past it places the next character
        // after it.
        it = s().script.insert(it, scripted_byte{at_ms, static_cast<std::uint8_t>(c)});
        ++it;
    }
}

void on_write(std::function<void(std::string_view, std::uint64_t, std::uint32_t)> hook) {
    s().write_hook = std::move(hook);
}

void attach(quorvel_sim::device* model) { s().model = model; }

const std::vector<sent_byte>& sent() { return s().sent; }

const std::vector<write_attempt>& write_attempts() { return s().attempts; }
const std::vector<received_byte>& received() { return s().received; }

std::string sent_text() {
    std::string text;
    for (const sent_byte& b : s().sent) text.push_back(static_cast<char>(b.value));
    return text;
}

std::uint64_t pending_queries() { return s().pending_queries; }
void refuse_rate(std::uint32_t baud) { s().refused.push_back(baud); }
void fail_writes(bool fail) { s().writes_fail = fail; }
void vanish_at(std::uint64_t at_ms) { s().vanish_ms = at_ms; }
void fail_open(platform::error_code error) { s().open_error = error; }

// read_chunk returns data until bytes have been read in all, then nothing with error.
void fail_reads_after(std::uint64_t bytes, platform::error_code error) {
    s().read_limit = bytes;
    s().read_error = error;
}

void set_output_terminal(bool terminal) { s().output_terminal = terminal; }
void set_input_terminal(bool terminal) { s().input_terminal = terminal; }
const char* interrupt_note() { return s().interrupt_note; }
void interrupt(int number, const char* name) {
    if (s().interrupt_hook != nullptr) s().interrupt_hook(number, name);
}
void set_environment(const std::string& name, const std::string& value) { s().environment[name] = value; }
const std::vector<open_help>& open_help_asked() { return s().open_help_asked; }
const std::vector<std::string>& port_advice_asked() { return s().port_advice_asked; }

// The cast through unsigned char keeps keys above 127 positive, so take_key's -1 can only mean no
// key.
void press_keys(std::string_view keys, std::uint64_t at_ms) {
    for (char c : keys) s().keys.emplace_back(at_ms, static_cast<unsigned char>(c));
}

std::size_t keys_left() { return s().keys.size(); }
// Only one step is kept; a later call replaces it.
void step_calendar(std::uint64_t at_ms, std::int64_t seconds) {
    s().calendar_step_at_ms = at_ms;
    s().calendar_step = seconds;
}

void set_calendar(std::int64_t base_seconds, bool running) {
    s().calendar_base = base_seconds;
    s().calendar_running = running;
}

}  // namespace test_platform

namespace platform {

using test_platform::s;

// An argument starting with '/' is a device path; any other, such as "7", goes through port_device
// and becomes /dev/test7.
bool names_device(const char* argument) { return argument[0] == '/'; }

const char* device_path_rule() { return "a device path begins with /"; }

// False when snprintf fails or the name would not fit, since a count of path.size() or more means
// it was cut.
bool port_device(int number, std::span<char> path) {
    const int n = std::snprintf(path.data(), path.size(), "/dev/test%d", number);
    return n > 0 && static_cast<std::size_t>(n) < path.size();
}

const char* device_label(const char* path) { return path; }

void print_open_help(const char* device_path, error_code error) {
    s().open_help_asked.push_back(test_platform::open_help{device_path, error});
}

void print_port_advice(const char* device_path) { s().port_advice_asked.emplace_back(device_path); }

// With fail_open set every open fails; the handle's value is ignored by every other call here.
handle serial_open(const char*) {
    if (s().open_error != 0) return invalid_handle;
    s().baud = 4800;  // whatever the port had before
    return static_cast<handle>(3);
}

// Goes through serial_set_rate, so refuse_rate(9600) makes configuring fail as well.
bool serial_configure(handle port) { return serial_set_rate(port, 9600); }

// A refused rate leaves the port's speed as it was.
bool serial_set_rate(handle, std::uint32_t baud) {
    for (std::uint32_t r : s().refused) {
        if (r == baud) return false;
    }
    s().baud = baud;
    return true;
}

void serial_set_timeouts(handle, std::uint32_t, std::uint32_t) {}

// Drops only script bytes already due, leaving later ones, and drains all output the model has
// ready at the current speed.
void serial_purge(handle) {
    const std::uint32_t due = test_platform::script_due();
    s().script.erase(s().script.begin(), s().script.begin() + due);
    if (s().model != nullptr) {
        std::uint8_t byte = 0;
        while (quorvel_sim::take_output(*s().model, s().clock * 1000, s().baud, byte)) {
        }
    }
}

// Counted even when the port is gone; otherwise the count is the due script bytes plus the model's
// ready output.
bool serial_pending(handle, std::uint32_t& count) {
    ++s().pending_queries;
    count = 0;
    if (test_platform::gone()) return false;
    count = test_platform::script_due();
    if (s().model != nullptr) count += quorvel_sim::output_ready(*s().model, s().clock * 1000);
    return true;
}

// Returns without moving the clock when input is already due; a 100 ms wait with a byte due 30 ms
// on returns after 30 ms.
void serial_wait(handle, std::uint32_t milliseconds) {
    for (std::uint32_t waited = 0; waited < milliseconds; ++waited) {
        // A port that is gone cannot wake anyone: a plain pause.
        if (test_platform::gone()) {
            test_platform::advance(milliseconds - waited);
            return;
        }
        if (test_platform::script_due() != 0) return;
        if (s().model != nullptr && quorvel_sim::output_ready(*s().model, s().clock * 1000) != 0) return;
        test_platform::advance(1);
    }
}

// Takes due script bytes first, then model output, and stops when neither has a byte; each byte is
// logged with the number of write attempts so far.
bool serial_read(handle, std::uint8_t* buffer, std::uint32_t length, std::uint32_t& got) {
    got = 0;
    if (test_platform::gone()) return false;
    while (got < length) {
        if (!s().script.empty() && s().script.front().at_ms <= s().clock) {
            buffer[got++] = s().script.front().value;
            s().script.pop_front();
            continue;
        }
        if (s().model != nullptr && quorvel_sim::take_output(*s().model, s().clock * 1000, s().baud, buffer[got])) {
            ++got;
            continue;
        }
        break;
    }
    for (std::uint32_t i = 0; i < got; ++i) {
        s().received.push_back(test_platform::received_byte{s().clock, buffer[i], s().attempts.size()});
    }
    return true;
}

bool serial_write(handle, const std::uint8_t* buffer, std::uint32_t length, std::uint32_t& written) {
    written = 0;
    // A failed write is still logged, as not delivered, and reaches neither the model nor the
    // hook.
    const bool fails = s().writes_fail || test_platform::gone();
    s().attempts.push_back(test_platform::write_attempt{
        s().clock, s().baud, std::string(reinterpret_cast<const char*>(buffer), length), !fails});
    if (fails) return false;
    for (std::uint32_t i = 0; i < length; ++i) {
        s().sent.push_back(test_platform::sent_byte{s().clock, s().baud, buffer[i]});
        // Every byte of one write reaches the model at the same time and at the current speed.
        if (s().model != nullptr) quorvel_sim::receive(*s().model, buffer[i], s().baud, s().clock * 1000);
    }
    written = length;
    if (s().write_hook) {
        s().write_hook(std::string_view(reinterpret_cast<const char*>(buffer), length), s().clock, s().baud);
    }
    return true;
}

void serial_close(handle) {}
error_code serial_error() { return s().open_error != 0 ? s().open_error : EIO; }

// Cut to 32 bits, so a tick_base near the top makes the tick wrap during a run.
std::uint32_t tick_ms() { return static_cast<std::uint32_t>(s().tick_base + s().clock); }

void pause_ms(std::uint32_t milliseconds) { test_platform::advance(milliseconds); }

// With base 1,700,000,000, running and the clock at 2,500 ms, this is 1,700,000,002; a step counts
// once the clock reaches its time.
std::int64_t calendar_seconds() {
    const std::int64_t step = s().clock >= s().calendar_step_at_ms ? s().calendar_step : 0;
    return s().calendar_base + step + (s().calendar_running ? static_cast<std::int64_t>(s().clock / 1000) : 0);
}

bool key_waiting() { return !s().keys.empty() && s().keys.front().first <= s().clock; }

// -1 when no key is due yet.
int take_key() {
    if (!key_waiting()) return -1;
    const int key = s().keys.front().second;
    s().keys.pop_front();
    return key;
}

// Caps each read at what remains before the limit: with limit 10, 6 read and 8 asked, it reads 4,
// and the next call returns 0 with the set error.
std::size_t read_chunk(std::FILE* file, std::uint8_t* buffer, std::size_t length, error_code& error) {
    error = 0;
    if (s().bytes_read >= s().read_limit) {
        error = s().read_error;
        return 0;
    }
    const std::uint64_t room = s().read_limit - s().bytes_read;
    if (room < length) length = static_cast<std::size_t>(room);
    const std::size_t got = std::fread(buffer, 1, length, file);
    s().bytes_read += got;
    return got;
}

void console_init() {}

void set_interrupt_note(const char* note) { s().interrupt_note = note; }

void set_interrupt_hook(interrupt_hook hook) { s().interrupt_hook = hook; }

// The pointer stays valid until that variable is set again or reset clears the map.
const char* environment(const char* name) {
    const auto found = s().environment.find(name);
    return found == s().environment.end() ? nullptr : found->second.c_str();
}

bool output_is_terminal() { return s().output_terminal; }

bool input_is_terminal() { return s().input_terminal; }

// Flushes so captured output is complete, then throws instead of ending the process, so the test
// that started the run can look at its state.
void exit_process(int code) {
    std::fflush(stdout);
    throw test_platform::exit_called{code};
}

}  // namespace platform
