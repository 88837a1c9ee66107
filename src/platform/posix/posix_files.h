#pragma once
// What the POSIX file paths (files.cpp) lend the help after an open.

#include <cstddef>

namespace platform::posix {

// base/path, or path alone when it is absolute, made absolute with "." and
// ".." taken out by name; links are not followed. length is that of out.
// False when it does not fit in size bytes with its NUL.
bool lexical_path(char* out, std::size_t size, const char* base, const char* path, std::size_t& length);

}  // namespace platform::posix
