/*
 * One fread into buffer, with the system's reason kept in error when the read fails with nothing
 * read.
 */
#include <stdlib.h>
#include <windows.h>

#include <cstdio>

#include "platform.h"

namespace platform {

std::size_t read_chunk(std::FILE* file, std::uint8_t* buffer, std::size_t length, error_code& error) {
    error = 0;
    // Cleared first, so a code left by an earlier call is never reported.
    _doserrno = 0;
    const std::size_t got = std::fread(buffer, 1, length, file);
    if (got == 0 && std::ferror(file) != 0)
        error = _doserrno != 0 ? static_cast<error_code>(_doserrno) : ERROR_READ_FAULT;
    return got;
}

}  // namespace platform
