#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace platform {

namespace {

std::array<char, 256> text{};

// The system's message for error in text, on one line; its length, 0 when the
// system has none.
DWORD system_message(error_code error) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text.data(), static_cast<DWORD>(text.size()),
                             nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    text[n] = '\0';
    return n;
}

// ERROR_DIRECTORY_NOT_SUPPORTED, missing from older SDK headers: what
// open_for_reading says of a directory.
constexpr error_code directory_not_supported = 336;

// The errno a file error stands for, as the runtime maps it, except that a
// failing device or network reads as the I/O error it is rather than as a
// refused access. said_all: the runtime's words lose nothing of the system's.
struct runtime_reason {
    error_code system;
    int runtime;
    bool said_all;
};

constexpr std::array<runtime_reason, 24> file_reasons{{
    {ERROR_FILE_NOT_FOUND, ENOENT, true},
    {ERROR_PATH_NOT_FOUND, ENOENT, true},
    {ERROR_INVALID_DRIVE, ENOENT, false},
    {ERROR_BAD_NETPATH, ENOENT, false},
    {ERROR_BAD_NET_NAME, ENOENT, false},
    {ERROR_INVALID_NAME, ENOENT, false},
    {ERROR_BAD_PATHNAME, ENOENT, false},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG, true},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE, true},
    {ERROR_ACCESS_DENIED, EACCES, true},
    {ERROR_SHARING_VIOLATION, EACCES, false},
    {ERROR_LOCK_VIOLATION, EACCES, false},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES, false},
    {ERROR_INVALID_HANDLE, EBADF, true},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM, true},
    {ERROR_OUTOFMEMORY, ENOMEM, true},
    {directory_not_supported, EISDIR, true},
    {ERROR_NOT_READY, EIO, false},
    {ERROR_CRC, EIO, false},
    {ERROR_SECTOR_NOT_FOUND, EIO, false},
    {ERROR_READ_FAULT, EIO, false},
    {ERROR_GEN_FAILURE, EIO, false},
    {ERROR_NETNAME_DELETED, EIO, false},
    {ERROR_IO_DEVICE, EIO, false},
}};

// Anything else is an I/O error whose detail only the system can tell.
constexpr runtime_reason unknown_reason{0, EIO, false};

const runtime_reason& file_reason(error_code error) {
    const auto* found = std::find_if(file_reasons.begin(), file_reasons.end(),
                                     [error](const runtime_reason& r) { return r.system == error; });
    return found != file_reasons.end() ? *found : unknown_reason;
}

}  // namespace

// The system's own message, on one line.
const char* error_text(error_code error) {
    if (system_message(error) == 0)
        std::snprintf(text.data(), text.size(), "system error %lu", static_cast<unsigned long>(error));
    return text.data();
}

const char* file_error_text(error_code error) { return std::strerror(file_reason(error).runtime); }

// A sharing violation reads "Permission denied" in the runtime's words; the
// system says that another program has the file open.
void print_file_help(const char* path, error_code error) {
    if (file_reason(error).said_all || system_message(error) == 0) return;
    std::fprintf(stderr, "brontal: %s: %s\n", path, text.data());
}

}  // namespace platform
