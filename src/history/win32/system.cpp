// The store's system calls on Windows.

#include <windows.h>

#include <array>
#include <cstdlib>

#include "history_system.h"

namespace history {

namespace {

// Converts a NUL-terminated wide string to UTF-8 in two passes: the first pass only measures, and
// because the input length is -1 the count includes the terminator. For example, "ab" measures 3,
// fills 3 bytes, then is resized to 2. A count of 0 (failure) or 1 (empty input) yields "".
std::string narrow(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return "";
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(length - 1));
    return out;
}

}  // namespace

std::string environment(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? text : "";
}

std::string data_folder() {
    std::string local = environment("LOCALAPPDATA");
    // If LOCALAPPDATA is unset or empty, the path is built under the profile; if both are unset,
    // the result is the relative "\AppData\Local".
    if (local.empty()) local = environment("USERPROFILE") + "\\AppData\\Local";
    return local;
}

char path_separator() { return '\\'; }

std::string system_host_name() {
    std::array<wchar_t, MAX_COMPUTERNAME_LENGTH + 1> name{};
    DWORD size = static_cast<DWORD>(name.size());
    if (GetComputerNameW(name.data(), &size) == 0) return "";
    return narrow(name.data());
}

std::string system_login_name() {
    std::array<wchar_t, 257> name{};
    DWORD size = static_cast<DWORD>(name.size());
    // If the API call fails, the USERNAME variable is used instead, which may itself be "".
    if (GetUserNameW(name.data(), &size) == 0) return environment("USERNAME");
    return narrow(name.data());
}

std::int64_t process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

bool process_alive(std::int64_t id) {
    if (id <= 0) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    // Access denied means the process exists but cannot be opened, so it counts as alive; any
    // other open failure counts as gone.
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

bool random_bytes(unsigned char* bytes, std::size_t count) {
    HCRYPTPROV provider = 0;
    // A verify-only context needs no stored key container; failure here leaves the bytes
    // untouched.
    if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) == 0) return false;
    const bool ok = CryptGenRandom(provider, static_cast<DWORD>(count), bytes) != 0;
    CryptReleaseContext(provider, 0);
    return ok;
}

}  // namespace history
