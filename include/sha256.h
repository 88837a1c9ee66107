#pragma once
// SHA-256 over fixed buffers, for the record of an update: the hash of each
// load file tells support which files were sent.

#include <array>
#include <cstddef>
#include <cstdint>

namespace sha256 {

using digest = std::array<std::uint8_t, 32>;

struct state {
    std::array<std::uint32_t, 8> h{};
    std::array<std::uint8_t, 64> block{};
    std::size_t block_fill = 0;
    std::uint64_t total_bytes = 0;
};

void begin(state& s);
void add(state& s, const std::uint8_t* bytes, std::size_t length);
digest end(state& s);

// Lower-case hex with its NUL, as the record and the reports write a hash.
using hex_text = std::array<char, 65>;
hex_text hex(const digest& d);

}  // namespace sha256
