// Any argument vector through the command line, in-process on the test
// platform: the run always ends by an exit with the code and the text the
// usage rules give, the file slots hold what they should, and nothing is
// opened or sent for a vector that is refused.
//
// Input: byte 0 picks the count (low 3 bits), whether the open fails (0x08),
// its reason (0x30) and whether BRONTAL_WAIT=prompt is set (0x40); the rest are the arguments after the program name,
// separated by NUL bytes. Inside an argument, 01 n c stands for n * 32
// copies of c, so that long names fit in a short input.
//
// Run with -close_fd_mask=2: a failed open says why on standard error.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver.h"
#include "exchange.h"
#include "serial_port.h"
#include "test_platform.h"

namespace {

const std::string banner = "brontal 1.0 - Quorvel firmware update\n";
const std::string usage = "brontal comport file1name file2name file3name [-sf]\n";
const std::string in_use = " ?? port in use? make sure QV_HOST is un-installed.\n";
const std::string fill_command = "FD 0 E8000\r0\r";
constexpr std::size_t slot_limit = 260;
constexpr std::size_t repeat_unit = 32;

int report_fd = 2;  // standard error as it was before libFuzzer closed it
int stdout_fd = -1;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    dprintf(report_fd, "command_line_fuzzer: %s\n%s\n", what, detail.c_str());
    std::abort();
}

struct decoded {
    int argc = 0;
    bool open_fails = false;
    bool waits_on_input = false;
    platform::error_code open_error = 0;
    std::vector<std::string> args;  // args[0] is the program name
};

decoded decode(const std::uint8_t* data, std::size_t size) {
    decoded d;
    const std::uint8_t control = size != 0 ? data[0] : 0;
    d.argc = control & 0x07;
    d.open_fails = (control & 0x08) != 0;
    d.waits_on_input = (control & 0x40) != 0;
    constexpr platform::error_code reasons[] = {EBUSY, ENOENT, EACCES, EIO};
    d.open_error = reasons[(control >> 4) & 0x03];
    d.args.emplace_back("brontal");
    std::size_t i = size != 0 ? 1 : 0;
    for (int a = 1; a < d.argc; ++a) {
        std::string text;
        while (i < size && data[i] != 0) {
            if (data[i] == 0x01 && i + 2 < size) {
                text.append(data[i + 1] * repeat_unit, static_cast<char>(data[i + 2] != 0 ? data[i + 2] : 'a'));
                i += 3;
                continue;
            }
            text.push_back(static_cast<char>(data[i++]));
        }
        if (i < size) ++i;  // the separator
        d.args.push_back(std::move(text));
    }
    return d;
}

// The port number as the usage rules read it: blanks, a sign, then decimal
// digits up to the first other character. Large values are held at 1000,
// which is out of range as they are.
long port_number(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1000) value = 1000;
    }
    return negative ? -value : value;
}

enum class speed { none, fast, slow, bad };

speed switch_value(const std::string& text) {
    if (text.size() < 2 || text[0] != '-') return speed::bad;
    if (text[1] == 'f' || text[1] == 'F') return speed::fast;
    if (text[1] == 's' || text[1] == 'S') return speed::slow;
    return speed::bad;
}

struct outcome {
    int code = 1;
    std::string out;
    bool slots_filled = false;
    bool opens = false;
    std::string device;
    speed chosen = speed::none;
};

outcome expected(const decoded& d) {
    outcome e;
    e.out = banner;
    if (d.argc != 5 && d.argc != 6) {
        e.out += usage;
        return e;
    }
    const std::string& port = d.args[1];
    const bool is_path = !port.empty() && port[0] == '/';
    std::string shown = port;
    if (!is_path) {
        const long n = port_number(port);
        if (n < 1 || n > 255) {
            e.out += "Bad argument " + port + "\n" + usage;
            return e;
        }
        shown = "COM" + std::to_string(n);
        e.device = "/dev/test" + std::to_string(n);
    } else {
        e.device = port;
    }
    e.slots_filled = true;
    e.out += "Using port " + shown + "\n";
    if (d.argc == 6) {
        e.chosen = switch_value(d.args[5]);
        if (e.chosen == speed::bad) {
            e.out += "Bad switch " + d.args[5] + "\n" + usage;
            return e;
        }
    }
    e.opens = true;
    if (d.open_fails) {
        e.out += in_use;
        e.code = 2;
        return e;
    }
    // The device below answers every CR with a prompt and the memory fill
    // with a rejection, so the run stops right after the speed is chosen.
    if (e.chosen == speed::fast) e.out += "\n forcing 57600 baud  using 57600 baud\n";
    if (e.chosen == speed::slow) e.out += "\n forcing 9600 baud  using 9600 baud\n";
    if (e.chosen == speed::none) e.out += " using 9600 baud\n";
    e.out += " ?? target memory fill failed. Log:\n";
    e.out += e.chosen == speed::fast ? ">>>>?>" : ">>?>";
    e.code = 4;
    return e;
}

void start_capture() {
    if (stdout_fd >= 0) return;
    stdout_fd = memfd_create("brontal-stdout", 0);
    if (stdout_fd < 0 || dup2(stdout_fd, 1) < 0) fail("no capture of standard output");
}

std::string captured() {
    std::fflush(stdout);
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(stdout_fd, chunk, sizeof chunk, at);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

void clear_capture() {
    std::fflush(stdout);
    if (ftruncate(stdout_fd, 0) != 0 || lseek(1, 0, SEEK_SET) != 0) fail("capture not cleared");
}

void check_slots(const decoded& d, bool filled) {
    for (std::size_t slot = 0; slot < driver::file_slots.size(); ++slot) {
        const auto& s = driver::file_slots[slot];
        if (s[slot_limit] != '\0') fail("slot not terminated");
        const std::string want = filled ? d.args[slot + 2].substr(0, slot_limit) : std::string();
        if (std::string_view(s.data(), want.size()) != want) fail("slot holds the wrong name", want);
        for (std::size_t i = want.size(); i < s.size(); ++i) {
            if (s[i] != '\0') fail("slot not NUL after the name", want);
        }
    }
}

std::string expected_sent(speed chosen) {
    return chosen == speed::fast ? "\r\rc b57600\r\r" + fill_command : "\r\r" + fill_command;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    report_fd = dup(2);
    if (report_fd < 0) report_fd = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    start_capture();
    const decoded d = decode(data, size);
    std::vector<std::string> texts = d.args;
    std::vector<char*> argv;
    for (int a = 0; a < d.argc; ++a) argv.push_back(texts[a].data());
    argv.push_back(nullptr);

    test_platform::reset();
    if (d.open_fails) test_platform::fail_open(d.open_error);
    if (d.waits_on_input) test_platform::set_environment("BRONTAL_WAIT", "prompt");
    test_platform::on_write([](std::string_view bytes, std::uint64_t at_ms, std::uint32_t) {
        if (bytes == fill_command) {
            test_platform::deliver(at_ms + 1, "?>");
        } else if (!bytes.empty() && bytes.back() == '\r') {
            test_platform::deliver(at_ms + 1, ">");
        }
    });
    clear_capture();

    int code = -1;
    try {
        driver::run(d.argc, argv.data());
    } catch (const test_platform::exit_called& e) {
        code = e.code;
    } catch (const test_platform::runaway&) {
        fail("the run would hang");
    }
    const std::string out = captured();
    const outcome e = expected(d);

    if (code != e.code) fail("wrong exit code", std::to_string(code) + " instead of " + std::to_string(e.code));
    if (out != e.out) fail("wrong output", out + "\n--- instead of ---\n" + e.out);
    check_slots(d, e.slots_filled);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] != d.args[i]) fail("an argument was changed");
    }

    const auto& help = test_platform::open_help_asked();
    const auto& advice = test_platform::port_advice_asked();
    if (!e.opens) {
        if (!help.empty() || !advice.empty() || serial_link::port_handle != platform::invalid_handle) {
            fail("a refused command line opened the port");
        }
        if (!test_platform::sent().empty()) fail("a refused command line sent bytes");
        return 0;
    }
    if (d.open_fails) {
        if (help.size() != 1 || help[0].device != e.device || help[0].error != d.open_error || !advice.empty()) {
            fail("the failed open was not explained for its device", e.device);
        }
        if (!test_platform::sent().empty()) fail("bytes sent on a port that did not open");
        return 0;
    }
    if (!help.empty() || advice.size() != 1 || advice[0] != e.device) fail("wrong device opened", e.device);
    const auto mode = d.waits_on_input ? serial_link::wait_mode::on_input : serial_link::wait_mode::fixed_pauses;
    if (serial_link::port_wait_mode != mode) fail("the wait mode is not the one the environment asked for");
    if (test_platform::sent_text() != expected_sent(e.chosen)) fail("wrong bytes sent", test_platform::sent_text());
    const std::uint32_t fill_baud = e.chosen == speed::fast ? 57600 : 9600;
    if (test_platform::sent().back().baud != fill_baud) fail("memory fill sent at the wrong speed");
    return 0;
}
