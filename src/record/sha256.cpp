/*
 * Computes SHA-256 a piece at a time. begin sets the chaining values and counters, and add copies
 * bytes into the block buffer, running compress each time the buffer fills. end pads the last
 * block with the message length and reads the digest from the chaining values. end changes the
 * state, so a state must go through begin again before its next use. hex turns a digest into
 * lowercase text.
 */
#include "sha256.h"

namespace sha256 {

namespace {

constexpr std::array<std::uint32_t, 64> round_constants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31; every caller passes a fixed value in that range.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(state& s) {
    std::array<std::uint32_t, 64> w{};
    // The block's bytes are read as sixteen big-endian words.
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = (static_cast<std::uint32_t>(s.block[4 * i]) << 24) |
               (static_cast<std::uint32_t>(s.block[4 * i + 1]) << 16) |
               (static_cast<std::uint32_t>(s.block[4 * i + 2]) << 8) | s.block[4 * i + 3];
    }
    // Each later word mixes four earlier ones, giving one word per round.
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // v[0] to v[7] are the working values; v[0] and v[4] feed the two sums each round.
    std::array<std::uint32_t, 8> v = s.h;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t e = v[4];
        const std::uint32_t a = v[0];
        const std::uint32_t t1 =
            v[7] + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & v[5]) ^ (~e & v[6])) + round_constants[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
        // The new first value is t1 + t2, and the new fifth is the old fourth plus t1. The others
        // each move down one place.
        v = {t1 + t2, a, v[1], v[2], v[3] + t1, e, v[5], v[6]};
    }
    // The block's result is added into the chaining values, modulo 2^32.
    for (std::size_t i = 0; i < 8; ++i) s.h[i] += v[i];
}

}  // namespace

void begin(state& s) {
    s.h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    s.block_fill = 0;
    s.total_bytes = 0;
}

void add(state& s, const std::uint8_t* bytes, std::size_t length) {
    // Counts every byte, padding included.
    s.total_bytes += length;
    for (std::size_t i = 0; i < length; ++i) {
        s.block[s.block_fill++] = bytes[i];
        if (s.block_fill == s.block.size()) {
            compress(s);
            s.block_fill = 0;
        }
    }
}

digest end(state& s) {
    // The bit length is taken before padding, since padding goes through add and raises
    // total_bytes.
    const std::uint64_t bits = s.total_bytes * 8;
    const std::uint8_t one = 0x80;
    const std::uint8_t zero = 0;
    // Adds the 0x80 byte, then zeros until the block holds 56 bytes. With 60 bytes already in the
    // block, 0x80 goes in at 60 and zeros fill it to 64, which compresses it. Then 56 more zeros
    // start the next block.
    add(s, &one, 1);
    while (s.block_fill != 56) add(s, &zero, 1);
    // Eight length bytes, most significant first. The last one fills the block to 64 and
    // compresses it.
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(bits >> shift);
        add(s, &byte, 1);
    }
    digest out{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Each chaining value goes out big-endian, so out holds the 32 digest bytes in order.
        for (std::size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(s.h[i] >> (24 - 8 * k));
    }
    return out;
}

hex_text hex(const digest& d) {
    constexpr std::array<char, 16> digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    hex_text text{};
    for (std::size_t i = 0; i < d.size(); ++i) {
        // High nibble first, two lowercase characters per byte.
        text[2 * i] = digits[d[i] >> 4];
        text[2 * i + 1] = digits[d[i] & 0x0F];
    }
    return text;
}

}  // namespace sha256
