// The data lines of a load file as the device checks their checksums.

#include "load_checksums.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using transfer::check_line_checksum;
using transfer::line_checksum;

// Each line of the load file is paired with the verdict check_line_checksum must give it. Both
// S-record and ':' lines are covered, with lowercase hex digits accepted. A lowercase 's' and
// "Setup 1" do not count as data lines, while "S4…" and a bare "S1" are data lines that are bad.
// The bad cases change a single thing: the last checksum digit, the count byte, the length, one
// digit or the type.
TEST(LoadRecords, ChecksumsLengthsAndTypes) {
    struct checksum_case {
        const char* text;
        line_checksum expected;
    };
    const std::vector<checksum_case> cases = {
        {"S00600004844521B", line_checksum::good},
        {"S1130000285F245F2212226A000424290008237C2A", line_checksum::good},
        {"s1130000285f245f2212226a000424290008237c2a", line_checksum::not_a_data_line},
        {"S1130000285f245f2212226a000424290008237c2a", line_checksum::good},
        {"S9030000FC", line_checksum::good},
        {"S70500000000FA", line_checksum::good},
        {"S1130000285F245F2212226A000424290008237C2B", line_checksum::bad},  // checksum
        {"S1140000285F245F2212226A000424290008237C2A", line_checksum::bad},  // count
        {"S1130000285F245F2212226A000424290008237C2", line_checksum::bad},   // odd length
        {"S11300G0285F245F2212226A000424290008237C2A", line_checksum::bad},  // not hex
        {"S4030000FC", line_checksum::bad},
        {"S1", line_checksum::bad},
        {"S9020000", line_checksum::bad},  // too short for its address
        {":10010000214601360121470136007EFE09D2190140", line_checksum::good},
        {":00000001FF", line_checksum::good},
        {":10010000214601360121470136007EFE09D2190141", line_checksum::bad},
        {":0F010000214601360121470136007EFE09D2190140", line_checksum::bad},
        {":000000FF", line_checksum::bad},
        {":", line_checksum::bad},
        {"Setup 1", line_checksum::not_a_data_line},
        {"; comment", line_checksum::not_a_data_line},
        {"", line_checksum::not_a_data_line},
    };
    // The text is streamed on failure so the failing case is named.
    for (const checksum_case& c : cases) EXPECT_EQ(check_line_checksum(c.text), c.expected) << c.text;
}

}  // namespace
