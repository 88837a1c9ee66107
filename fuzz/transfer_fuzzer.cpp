// Whatever a load file holds, what reaches the device is exactly its lines, in
// order, each once, each with one CR, and nothing else (bytes after the last
// LF are a line unless only an end-of-file mark); a line that cannot be sent
// whole stops the transfer before any of it goes out.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conversation_oracle.h"
#include "file_transfer.h"
#include "serial_port.h"
#include "test_platform.h"

namespace {

// The lines the device must see, up to the first that must be refused, and
// whether there is one.
std::string expected_lines(const std::uint8_t* data, std::size_t size, bool& refused) {
    std::string sent;
    refused = false;
    for (const oracle::load_line& line : oracle::lines_of({reinterpret_cast<const char*>(data), size})) {
        refused = line.fault != nullptr;
        if (refused) break;
        sent += line.text + '\r';
    }
    return sent;
}

// The load file of every input, removed when the fuzzer ends.
struct input_file {
    std::string path = "/tmp/brontal-fuzz-" + std::to_string(getpid()) + ".txt";
    ~input_file() { std::remove(path.c_str()); }
};

const std::string& file_path() {
    static const input_file file;
    return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    std::FILE* f = std::fopen(file_path().c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    test_platform::reset();
    test_platform::set_calendar(1'700'000'000, false);
    test_platform::on_write([](std::string_view bytes, std::uint64_t at_ms, std::uint32_t) {
        if (!bytes.empty() && bytes.back() == '\r') test_platform::deliver(at_ms + 1, "\r\n>");
    });
    if (!serial_link::open_port_at("/dev/fuzz")) std::abort();
    transfer::state.minutes_per_byte = 2.5e-5f;

    int code = -1;
    try {
        transfer::load_file(file_path().c_str(), 0, false);
    } catch (const test_platform::exit_called& e) {
        code = e.code;
    }
    bool refused = false;
    const std::string expected = expected_lines(data, size, refused);
    if (test_platform::sent_text() != expected) std::abort();
    if (code != (refused ? 1 : -1)) std::abort();
    if (transfer::state.open_file != nullptr) std::abort();
    return 0;
}
