#pragma once
// Sends one load file to the console line by line.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "load_lines.h"

namespace transfer {

// Room for a load file's name as the command line gives it: up to 260
// characters, longer ones cut, and its NUL.
inline constexpr std::size_t file_name_size = 261;
// Room for a load file's full path, its NUL included.
inline constexpr std::size_t full_path_size = 260;

// Its first value, from the line speed, before any file has been timed.
inline constexpr float first_minutes_per_byte_57600 = 8.0e-6f;
inline constexpr float first_minutes_per_byte_9600 = 2.5e-5f;

// Everything the transfer keeps from one call to the next, in one object: a
// process starts with transfer_state{}, and a test's fresh start closes the
// file and assigns it again.
struct transfer_state {
    float minutes_per_byte = 0.0f;   // load-time estimate factor
    std::FILE* open_file = nullptr;  // null while no transfer runs
    std::array<char, full_path_size> full_path{};
    // The line being sent, then its CR and NUL.
    std::array<char, line_size> line{};
    // Where a failure or a retry happened, for the operator on standard error.
    int file_number = 0;  // 1 to 3 for the command line's files, else 0
    std::uint64_t line_number = 0;
    std::size_t line_length = 0;  // of the line being sent, without its CR
};

extern transfer_state state;

// number: the file's place on the command line, 1 to 3, which the messages
// and the record name it by; 0 for none. no_retry: a rejected line ends the
// transfer at once instead of being sent again after a probe of the connection.
void load_file(const char* path, int number, bool no_retry);
void close_load_file();

}  // namespace transfer
