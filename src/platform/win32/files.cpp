#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "platform.h"

namespace platform {

namespace {

// ERROR_DIRECTORY_NOT_SUPPORTED, missing from older SDK headers: "An operation
// is not supported on a directory." file_error_text says "Is a directory".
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

namespace {

bool version_from(HANDLE file, file_version& version, error_code& error) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == 0) {
        error = GetLastError();
        return false;
    }
    version.length =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    version.written = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    version.volume = info.dwVolumeSerialNumber;
    version.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    version.regular = GetFileType(file) == FILE_TYPE_DISK;
    return true;
}

}  // namespace

bool file_version_of(std::FILE* file, file_version& version, error_code& error) {
    const intptr_t os_handle = _get_osfhandle(_fileno(file));
    if (os_handle == -1) {
        error = ERROR_INVALID_HANDLE;
        return false;
    }
    return version_from(reinterpret_cast<HANDLE>(os_handle), version, error);
}

bool path_version(const char* path, file_version& version, error_code& error) {
    // No access asked for: only the file's information is read, whoever
    // else has it open.
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    const bool ok = version_from(file, version, error);
    CloseHandle(file);
    return ok;
}

out_file create_file(const char* path, error_code& error) {
    // Others may read it while it grows. Append access: the interrupt's line,
    // written from the console's own thread, lands after whole lines instead
    // of over one.
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return no_out_file;
    }
    return static_cast<out_file>(reinterpret_cast<std::intptr_t>(file));
}

bool write_file(out_file file, const char* bytes, std::size_t length) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file));
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        if (WriteFile(h, bytes, chunk, &written, nullptr) == 0 || written == 0) return false;
        bytes += written;
        length -= written;
    }
    return true;
}

void close_file(out_file file) { CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file))); }

}  // namespace platform
