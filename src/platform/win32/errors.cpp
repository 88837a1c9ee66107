#include <windows.h>

#include <array>
#include <cstdio>

#include "platform.h"

namespace platform {

namespace {

std::array<char, 256> text{};

}  // namespace

// The system's own message, on one line.
const char* error_text(error_code error) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text.data(), static_cast<DWORD>(text.size()),
                             nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    if (n == 0) {
        std::snprintf(text.data(), text.size(), "system error %lu", static_cast<unsigned long>(error));
    } else {
        text[n] = '\0';
    }
    return text.data();
}

}  // namespace platform
