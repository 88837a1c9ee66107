// Line mode on Windows: a port is there while the system lists its COM port,
// and the console gives single keys.

#include <windows.h>

#include <array>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "line_system.h"

namespace station::line {

namespace {

DWORD saved_mode = 0;
bool keys_on = false;

// The COM ports of the system's serial device map, as "COM3".
std::set<std::string> listed_ports() {
    std::set<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        std::array<char, 256> device{};
        std::array<char, 64> name{};
        DWORD device_size = static_cast<DWORD>(device.size() - 1);
        DWORD name_size = static_cast<DWORD>(name.size() - 1);
        DWORD type = 0;
        const LONG result = RegEnumValueA(key, index, device.data(), &device_size, nullptr, &type,
                                          reinterpret_cast<BYTE*>(name.data()), &name_size);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result == ERROR_SUCCESS && type == REG_SZ) names.insert(name.data());
    }
    RegCloseKey(key);
    return names;
}

void restore_keys() {
    if (keys_on) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_mode);
    keys_on = false;
}

}  // namespace

void look_at_ports(std::vector<watched_port>& ports) {
    const std::set<std::string> listed = listed_ports();
    for (watched_port& watched : ports) {
        const long number = std::strtol(watched.port.c_str(), nullptr, 10);
        watched.present = number >= 1 && number <= 255 && listed.count("COM" + std::to_string(number)) > 0;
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
