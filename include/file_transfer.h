#pragma once
// Sends one load file to the console line by line.

#include <cstddef>
#include <cstdio>

namespace transfer {

// Room for a load file's name as the command line gives it: up to 260
// characters, longer ones cut, and its NUL.
inline constexpr std::size_t file_name_size = 261;
// Room for a load file's full path, its NUL included.
inline constexpr std::size_t full_path_size = 260;

extern float minutes_per_byte;  // load-time estimate factor
// Its first value, from the line speed, before any file has been timed.
inline constexpr float first_minutes_per_byte_57600 = 8.0e-6f;
inline constexpr float first_minutes_per_byte_9600 = 2.5e-5f;
extern std::FILE* open_load_file;  // null while no transfer runs

// number: the file's place on the command line, 1 to 3, which the messages
// and the record name it by; 0 for none. no_retry: a rejected line ends the
// transfer at once instead of being sent again after a probe of the connection.
void load_file(const char* path, int number, bool no_retry);
void close_load_file();

}  // namespace transfer
