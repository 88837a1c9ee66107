// quorvel-sim's parts: the command line (sim_options.cpp), the device on a
// pseudo-terminal (device_loop.cpp) and the replay of a record (replay.cpp).
#pragma once

#include "quorvel_model.h"

namespace quorvel_sim {

struct config {
    options opt{};
    const char* link = nullptr;
    const char* transcript = nullptr;
    const char* replay = nullptr;
    const char* show = nullptr;
    bool help = false;
    bool version = false;
};

// Reads the command line into c: 0, or the exit status of a bad one, with its
// reason on standard error.
int parse_args(int argc, char** argv, config& c);
extern const char* const help_text;

// Until SIGTERM or SIGINT, or a hang-up: 0, or 1 on a system error.
int run_device(const config& c);
int run_replay(const config& c);

}  // namespace quorvel_sim
