#pragma once
// What the program must have done on a run, worked out from the conversation
// it defines and from what the device really sent, independently of the
// program's code.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "random_device.h"
#include "test_platform.h"

namespace soak {

struct observed_run {
    const std::vector<test_platform::write_attempt>& writes;
    const std::vector<test_platform::received_byte>& reads;
    int exit_code;  // -1 when the program returned or ran away
    const std::string& output;
    std::uint64_t end_ms;
    const std::string& port;
    const std::array<std::string, 3>& paths;
};

// Bytes as a quoted text, with \xNN for anything not printable.
std::string shown(std::string_view bytes);

// Empty when the run kept every rule, otherwise the first rule it broke.
std::string check_run(const run_plan& plan, const observed_run& run);

}  // namespace soak
