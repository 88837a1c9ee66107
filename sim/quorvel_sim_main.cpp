// quorvel-sim: plays the Quorvel console on a pseudo-terminal in real time,
// or a recorded update's device side (replay.cpp), or shows a record.
#include <cstdio>
#include <string>

#include "brontal_record.h"
#include "brontal_version.h"
#include "quorvel_sim.h"

namespace {

int show(const char* path) {
    quorvel_sim::recording record;
    std::string error;
    if (!quorvel_sim::load_record(path, record, error)) {
        std::fprintf(stderr, "quorvel-sim: %s\n", error.c_str());
        return 1;
    }
    std::fputs(quorvel_sim::show_record(record).c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    quorvel_sim::config c;
    if (const int rc = quorvel_sim::parse_args(argc, argv, c); rc != 0) return rc;
    if (c.help) {
        std::fputs(quorvel_sim::help_text, stdout);
        return 0;
    }
    if (c.version) {
        std::fputs("quorvel-sim " BRONTAL_VERSION "\n", stdout);
        return 0;
    }
    if (c.show != nullptr) return show(c.show);
    if (c.replay != nullptr) return quorvel_sim::run_replay(c);
    return quorvel_sim::run_device(c);
}
