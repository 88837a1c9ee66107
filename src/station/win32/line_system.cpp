// Line mode on Windows: a port is there while the system lists its COM port,
// and the console gives single keys.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "line_system.h"
#include "platform.h"

namespace station::line {

namespace {

DWORD saved_mode = 0;
bool keys_on = false;

void restore_keys() {
    if (keys_on) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_mode);
    keys_on = false;
}

}  // namespace

void look_at_ports(std::vector<watched_port>& ports) {
    // The system's one lister, as --list shows it; kept out of the stack.
    static platform::serial_port_list listed;
    platform::list_serial_ports(listed);
    for (watched_port& watched : ports) {
        const long number = std::strtol(watched.port.c_str(), nullptr, 10);
        watched.present =
            std::any_of(listed.ports.begin(), listed.ports.begin() + static_cast<std::ptrdiff_t>(listed.count),
                        [&](const platform::serial_port_info& port) { return number >= 1 && port.number == number; });
    }
}

bool keys_begin() {
    if (keys_on) return true;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &saved_mode)) return false;
    // Ctrl-C stays an interrupt (processed input); no line editing, no echo.
    if (!SetConsoleMode(input, ENABLE_PROCESSED_INPUT)) return false;
    keys_on = true;
    std::atexit(restore_keys);
    return true;
}

void keys_end() { restore_keys(); }

std::string keys_typed() {
    std::string typed;
    if (!keys_on) return typed;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD waiting = 0;
    while (GetNumberOfConsoleInputEvents(input, &waiting) && waiting > 0) {
        std::array<INPUT_RECORD, 64> records{};
        DWORD got = 0;
        if (!ReadConsoleInputA(input, records.data(), static_cast<DWORD>(records.size()), &got)) break;
        for (DWORD i = 0; i < got; ++i) {
            const INPUT_RECORD& record = records[i];
            if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
            const char c = record.Event.KeyEvent.uChar.AsciiChar;
            for (WORD n = 0; c != 0 && n < record.Event.KeyEvent.wRepeatCount; ++n) typed += c;
        }
    }
    return typed;
}

bool output_is_unicode() { return SetConsoleOutputCP(CP_UTF8) != 0; }

}  // namespace station::line
