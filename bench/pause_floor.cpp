// The least a host that polls its line can cost: ROUNDS rounds of what each
// of brontal's waits does, a clock read, one status query on the port (a
// pseudo-terminal here) and a pause, through the program's own platform calls.
//
//   pause_floor ROUNDS [PAUSE_MS [PERIODS_FILE]]
//
// Prints key=value lines: the CPU the process had spent before the loop
// (start-up) and in it, and the voluntary context switches of the loop.
// PERIODS_FILE gets the length of every round in microseconds: the distance
// between two looks at the line, which sets where a poller can first see a
// byte. It links what the program links and no more, so that its peak memory,
// taken from outside (rusage_run), is a floor for the program's.

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace {

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::int64_t now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// A pseudo-terminal's device side, opened and set up as the program opens a port.
platform::handle open_line() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return platform::invalid_handle;
    const char* name = ptsname(master);
    if (name == nullptr) return platform::invalid_handle;
    const platform::handle port = platform::serial_open(name);
    if (port == platform::invalid_handle || !platform::serial_configure(port)) return platform::invalid_handle;
    return port;  // the master stays open: a closed one would hang the line up
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: pause_floor ROUNDS [PAUSE_MS [PERIODS_FILE]]\n");
        return 2;
    }
    const long rounds = std::strtol(argv[1], nullptr, 10);
    const long pause = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5;
    if (rounds < 1 || pause < 0) {
        std::fprintf(stderr, "pause_floor: bad ROUNDS or PAUSE_MS\n");
        return 2;
    }
    // Plain malloc: the C++ library stays out of the process.
    auto* starts =
        static_cast<std::int64_t*>(std::malloc(sizeof(std::int64_t) * (static_cast<std::size_t>(rounds) + 1)));
    if (starts == nullptr) return 1;
    const platform::handle port = open_line();
    if (port == platform::invalid_handle) {
        std::fprintf(stderr, "pause_floor: cannot open a pseudo-terminal\n");
        return 1;
    }

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (long i = 0; i < rounds; ++i) {
        starts[i] = now_us();
        std::uint32_t pending = 0;
        platform::tick_ms();
        platform::serial_pending(port, pending);
        platform::pause_ms(static_cast<std::uint32_t>(pause));
    }
    starts[rounds] = now_us();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);

    std::printf("rounds=%ld\npause_ms=%ld\n", rounds, pause);
    std::printf("startup_cpu_s=%.6f\nloop_cpu_s=%.6f\n", cpu_seconds(before), cpu_seconds(after) - cpu_seconds(before));
    std::printf("loop_wall_s=%.6f\n", static_cast<double>(starts[rounds] - starts[0]) / 1e6);
    std::printf("loop_nvcsw=%ld\n", after.ru_nvcsw - before.ru_nvcsw);
    if (argc > 3) {
        std::FILE* f = std::fopen(argv[3], "w");
        if (f == nullptr) {
            std::perror(argv[3]);
            return 1;
        }
        for (long i = 1; i <= rounds; ++i) std::fprintf(f, "%lld\n", static_cast<long long>(starts[i] - starts[i - 1]));
        std::fclose(f);
    }
    std::free(starts);
    return 0;
}
