/*
 * Reads a chunk through `fread`, giving an error code only when nothing came and the stream's
 * error flag is set.
 */
#include <cerrno>
#include <cstdio>

#include "platform.h"

namespace platform {

std::size_t read_chunk(std::FILE* file, std::uint8_t* buffer, std::size_t length, error_code& error) {
    error = 0;
    // Cleared so an earlier `errno` is not reported; if `fread` sets none, `EIO` is used.
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, length, file);
    if (got == 0 && std::ferror(file) != 0) error = static_cast<error_code>(errno != 0 ? errno : EIO);
    return got;
}

}  // namespace platform
