#include "load_estimate.h"

#include <cmath>

namespace check {

namespace {

constexpr double bits_per_byte = 10.0;  // start bit, 8 data bits, stop bit
constexpr double answer_bytes = 3.0;    // the console's CR LF '>'
// brontal looks at the line after every 5 ms pause; a pause overshoots a
// little and now and then the scheduler makes it later. 5.2 ms puts the
// estimate within a few percent of runs against quorvel-sim --paced at both
// speeds, with lines of 44 and of 77 bytes.
constexpr double look_period_ms = 5.2;

}  // namespace

double load_seconds(std::uint64_t lines, std::uint64_t bytes, std::uint32_t baud) {
    if (lines == 0 || baud == 0) return 0.0;
    // A file's lines are alike in length (records of one size), so the
    // rounding to a look is worked out on the average line.
    const double line_bytes = static_cast<double>(bytes) / static_cast<double>(lines);
    const double round_trip_ms = (line_bytes + answer_bytes) * bits_per_byte * 1000.0 / static_cast<double>(baud);
    const double looks = std::ceil(round_trip_ms / look_period_ms);
    return static_cast<double>(lines) * looks * look_period_ms / 1000.0;
}

}  // namespace check
