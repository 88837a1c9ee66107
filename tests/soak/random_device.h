#pragma once
// A device whose every answer is drawn at random, and the random command line
// and load files of one run. Everything follows from the seed.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "conversation_oracle.h"

namespace soak {

// splitmix64: the same numbers from a seed on every system and library.
struct random_source {
    std::uint64_t state;
    std::uint64_t next();
    std::uint32_t below(std::uint32_t n);                          // 0 to n - 1
    std::uint32_t between(std::uint32_t low, std::uint32_t high);  // both included
    bool chance(double p);
};

// What a run is given.
struct run_plan {
    std::uint32_t tick_base = 0;
    std::optional<std::string> speed_switch;          // argument 5, if any
    std::array<std::optional<std::string>, 3> files;  // contents; none: missing
    bool port_refuses_57600 = false;                  // the adapter cannot do it
    std::uint64_t read_limit = UINT64_MAX;            // reads of all files fail from this byte on
    std::optional<oracle::file_change> change;
    bool waits_on_input = false;  // BRONTAL_WAIT=prompt
};

run_plan make_plan(random_source& random, std::uint64_t seed);

// Puts a freshly drawn device behind the test platform's port: it answers
// every write as it sees fit, may change its line speed and may vanish.
// watch sees every write that reaches it first.
void attach_device(random_source& random, std::function<void(std::string_view)> watch);

}  // namespace soak
