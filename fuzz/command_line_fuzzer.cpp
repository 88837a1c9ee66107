// Any argument vector through the command line, in-process on the test
// platform, checked by the conversation oracle: the run always ends by an
// exit with the code and the text the usage rules give, and nothing is sent
// for a vector that is refused. Beside it, the file slots hold what they
// should, and nothing is opened for a refused vector.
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

#include "conversation_oracle.h"
#include "driver.h"
#include "exchange.h"
#include "serial_port.h"
#include "test_platform.h"

namespace {

constexpr std::size_t repeat_unit = 32;
const std::string fill_command = "FD 0 E8000\r0\r";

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

// The names kept for the files, each cut as the usage rules say and NUL after it.
void check_file_names(const oracle::command_line& line) {
    for (std::size_t slot = 0; slot < driver::state.file_slots.size(); ++slot) {
        const auto& s = driver::state.file_slots[slot];
        const std::string& want = line.file_names[slot];
        if (std::string_view(s.data(), want.size()) != want) fail("slot holds the wrong name", want);
        for (std::size_t i = want.size(); i < s.size(); ++i) {
            if (s[i] != '\0') fail("slot not NUL after the name", want);
        }
    }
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
    // A device that answers every CR with a prompt and the memory fill with a
    // rejection: an accepted command line stops right after the speed is chosen.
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

    // The conversation, the exit code and the whole output as the oracle
    // has them; then what it leaves to the platform.
    oracle::run_setup setup;
    setup.args.assign(d.args.begin(), d.args.begin() + d.argc);
    setup.open_fails = d.open_fails;
    const oracle::observed_run run{test_platform::write_attempts(), test_platform::received(), code, out,
                                   test_platform::now_ms()};
    const std::string broken = oracle::check_run(setup, run);
    if (!broken.empty()) fail("the run broke a rule:", broken + "\n--- output ---\n" + out);
    const oracle::command_line line = oracle::read_command_line(setup.args);
    check_file_names(line);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] != d.args[i]) fail("an argument was changed");
    }

    const auto& help = test_platform::open_help_asked();
    const auto& advice = test_platform::port_advice_asked();
    if (!line.accepted) {
        if (!help.empty() || !advice.empty() || serial_link::state.port != platform::invalid_handle) {
            fail("a refused command line opened the port");
        }
        return 0;
    }
    if (d.open_fails) {
        if (help.size() != 1 || help[0].device != line.device || help[0].error != d.open_error || !advice.empty()) {
            fail("the failed open was not explained for its device", line.device);
        }
        return 0;
    }
    if (!help.empty() || advice.size() != 1 || advice[0] != line.device) fail("wrong device opened", line.device);
    const auto mode = d.waits_on_input ? serial_link::wait_mode::on_input : serial_link::wait_mode::fixed_pauses;
    if (serial_link::state.wait != mode) fail("the wait mode is not the one the environment asked for");
    return 0;
}
