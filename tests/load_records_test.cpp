// The records of a load file as the device checks them.

#include "load_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using transfer::check_record;
using transfer::record_check;

// Same cases as the checksum table, judged through check_record. "not_a_record" goes to a
// lowercase 's' and to text such as "Setup 1" or a comment. "bad" goes to a record whose checksum,
// count, length, digits or type is wrong, or that is too short for its address. Intel lines
// ":00000001FF" and a 16-byte data line are good.
TEST(LoadRecords, ChecksumsLengthsAndTypes) {
    struct record_case {
        const char* text;
        record_check expected;
    };
    const std::vector<record_case> cases = {
        {"S00600004844521B", record_check::good},
        {"S1130000285F245F2212226A000424290008237C2A", record_check::good},
        {"s1130000285f245f2212226a000424290008237c2a", record_check::not_a_record},
        {"S1130000285f245f2212226a000424290008237c2a", record_check::good},
        {"S9030000FC", record_check::good},
        {"S70500000000FA", record_check::good},
        {"S1130000285F245F2212226A000424290008237C2B", record_check::bad},  // checksum
        {"S1140000285F245F2212226A000424290008237C2A", record_check::bad},  // count
        {"S1130000285F245F2212226A000424290008237C2", record_check::bad},   // odd length
        {"S11300G0285F245F2212226A000424290008237C2A", record_check::bad},  // not hex
        {"S4030000FC", record_check::bad},
        {"S1", record_check::bad},
        {"S9020000", record_check::bad},  // too short for its address
        {":10010000214601360121470136007EFE09D2190140", record_check::good},
        {":00000001FF", record_check::good},
        {":10010000214601360121470136007EFE09D2190141", record_check::bad},
        {":0F010000214601360121470136007EFE09D2190140", record_check::bad},
        {":000000FF", record_check::bad},
        {":", record_check::bad},
        {"Setup 1", record_check::not_a_record},
        {"; comment", record_check::not_a_record},
        {"", record_check::not_a_record},
    };
    // Every case is checked, not stopped at the first mismatch, and each failure shows its text.
    for (const record_case& c : cases) EXPECT_EQ(check_record(c.text), c.expected) << c.text;
}

}  // namespace
