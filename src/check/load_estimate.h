#pragma once
// How long brontal takes to send the load files, worked out from what a line
// costs on the wire rather than from brontal's own first guess per byte.

#include <cstdint>

namespace check {

// Seconds for brontal to send lines lines holding bytes bytes in all, line
// ends included, at baud: each line goes out with one CR in place of its line
// end, the console answers it with its prompt, and the answer is read at the
// first 5 ms look after it has arrived.
double load_seconds(std::uint64_t lines, std::uint64_t bytes, std::uint32_t baud);

}  // namespace check
