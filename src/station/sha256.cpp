/*
 * Wraps the namespace-level sha256 routines for the station: bytes are fed into a hash's state,
 * and the finished digest is written out as lowercase hex.
 */
#include <array>
#include <cstdio>
#include <string>

#include "station.h"

namespace station {

void sha256_add(sha256& hash, const void* data, std::size_t length) {
    ::sha256::add(hash.state, static_cast<const std::uint8_t*>(data), length);
}

std::string sha256_hex(sha256 hash) {
    std::string hex;
    for (const std::uint8_t byte : ::sha256::end(hash.state)) {
        // Two hex digits and snprintf's terminating NUL.
        std::array<char, 3> part{};
        std::snprintf(part.data(), part.size(), "%02x", static_cast<unsigned>(byte));
        hex += part.data();
    }
    return hex;
}

}  // namespace station
