#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "platform.h"

namespace platform {

namespace {

// ERROR_DIRECTORY_NOT_SUPPORTED, missing from older SDK headers: "An operation
// is not supported on a directory."
constexpr error_code directory_not_supported = 336;

// The system's reason for the C runtime's last failure, where it kept one.
error_code runtime_error(error_code otherwise) {
    return _doserrno != 0 ? static_cast<error_code>(_doserrno) : otherwise;
}

}  // namespace

bool full_path(char* out, std::size_t size, const char* path) { return _fullpath(out, path, size) != nullptr; }

std::FILE* open_for_reading(const char* path, error_code& error) {
    // fopen of a directory fails with "access denied", which sends the
    // operator looking for a permission problem.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = directory_not_supported;
        return nullptr;
    }
    _doserrno = 0;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) error = runtime_error(ERROR_OPEN_FAILED);
    return file;
}

bool file_length(std::FILE* file, std::int64_t& length, error_code& error) {
    _doserrno = 0;
    const long long n = _filelengthi64(_fileno(file));
    if (n < 0) {
        error = runtime_error(ERROR_INVALID_HANDLE);
        return false;
    }
    length = n;
    return true;
}

}  // namespace platform
