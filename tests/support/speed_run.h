#pragma once
// What a device received, grouped into runs of one line speed: the form in
// which the tests compare the bytes of two runs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using speed_run = std::pair<std::uint32_t, std::string>;

// One byte more: onto the last run, or a new one where the speed changed.
inline void add_at_speed(std::vector<speed_run>& runs, std::uint32_t baud, char byte) {
    if (runs.empty() || runs.back().first != baud) runs.emplace_back(baud, "");
    runs.back().second.push_back(byte);
}

}  // namespace test_support
