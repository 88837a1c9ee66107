#pragma once
// What the POSIX file paths (files.cpp) lend the help after an open and the
// port lister.

#include <cstddef>
#include <span>

namespace platform::posix {

// base/path, or path alone when it is absolute, made absolute with "." and
// ".." taken out by name; links are not followed. length is that of out.
// False when it does not fit in size bytes with its NUL.
bool lexical_path(char* out, std::size_t size, const char* base, const char* path, std::size_t& length);

// A snprintf's result that fitted in size bytes with its NUL.
inline bool fits(int written, std::size_t size) { return written > 0 && static_cast<std::size_t>(written) < size; }
// folder/name into out; false when it does not fit.
bool join_path(std::span<char> out, const char* folder, const char* name);
// The first line of a small file (a sysfs attribute, a process's name)
// without its line end; false when the file cannot be read or the line is empty.
bool read_first_line(const char* path, std::span<char> line);

}  // namespace platform::posix
