#pragma once
// A real run's twin: the same command line against the device that
// quorvel-sim's options describe, in-process on the virtual clock, checked by
// the oracle. A test of the real program against the simulator (on a
// pseudo-terminal, in a QEMU guest) then asks that the device received what
// it did in the twin and that the output is the twin's, rather than writing
// the whole conversation out by hand.

#include <map>
#include <string>
#include <vector>

#include "speed_run.h"

namespace twin {

struct result {
    int exit_code = -1;
    std::string output;
    std::vector<test_support::speed_run> sent;  // what the device received, by line speed
    std::string broken;                         // the oracle's complaint; empty when the run kept every rule
};

// brontal_args as the real run has them, the program first (the port as
// given, the load files read from disk); environment for the program, such
// as BRONTAL_WAIT.
result run(const std::vector<std::string>& sim_options, const std::vector<std::string>& brontal_args,
           const std::map<std::string, std::string>& environment = {});

// Output with what the clock decides taken out: the load-time estimates, the
// actual load times and rates.
std::string without_timings(const std::string& output);

}  // namespace twin
