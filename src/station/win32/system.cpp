// Child processes on Windows: CreateProcess with the outputs on anonymous
// pipes, each child in a process group of its own so that the station alone
// passes Ctrl-C on (as Ctrl-Break, the event a group can be sent). Anonymous
// pipes cannot be waited on together: the station looks at each in turn, with
// a short sleep when none had anything.

#include <windows.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "station_system.h"

namespace station {

namespace {

constexpr DWORD look_pause_ms = 10;
constexpr std::int64_t unix_epoch_in_filetime = 116444736000000000LL;

volatile LONG interrupted = 0;

BOOL WINAPI on_interrupt(DWORD) {
    InterlockedExchange(&interrupted, 1);
    return TRUE;
}

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

void close_stream(std::intptr_t& value) {
    if (value != -1) CloseHandle(handle_of(value));
    value = -1;
}

// One argument as the C runtime of the child splits its command line again.
std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

std::string last_error_text() {
    std::array<char, 256> text{};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(),
                                   0, text.data(), static_cast<DWORD>(text.size()), nullptr);
    std::string message(text.data(), n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

SYSTEMTIME utc_of(std::int64_t ms) {
    const auto ticks = static_cast<ULONGLONG>(ms * 10000 + unix_epoch_in_filetime);
    FILETIME file_time{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{};
    FileTimeToSystemTime(&file_time, &utc);
    return utc;
}

}  // namespace

bool start_child(const std::vector<std::string>& args, child& process, std::string& error) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE err_read = nullptr;
    HANDLE err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherited, 0)) {
        error = last_error_text();
        return false;
    }
    if (!CreatePipe(&err_read, &err_write, &inherited, 0)) {
        error = last_error_text();
        CloseHandle(out_read);
        CloseHandle(out_write);
        return false;
    }
    // The station's ends stay here; the child gets only its own.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE input =
        CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    std::string command;
    for (const std::string& arg : args) {
        if (!command.empty()) command += ' ';
        command += quoted(arg);
    }
    PROCESS_INFORMATION created{};
    // One process is started at a time, and the write ends close right after:
    // no later child inherits them, so each pipe ends with its own child.
    const BOOL started = CreateProcessA(args[0].c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &created);
    if (!started) error = args[0] + ": " + last_error_text();
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (!started) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        return false;
    }
    CloseHandle(created.hThread);
    process.id = reinterpret_cast<std::intptr_t>(created.hProcess);
    process.out = reinterpret_cast<std::intptr_t>(out_read);
    process.err = reinterpret_cast<std::intptr_t>(err_read);
    process.running = true;
    return true;
}

void read_children(std::vector<child>& children, int wait_ms, output_sink& sink) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
    std::array<char, 4096> buffer{};
    for (;;) {
        bool any = false;
        bool open = false;
        for (std::size_t i = 0; i < children.size(); ++i) {
            for (const int stream : {1, 2}) {
                std::intptr_t& pipe = stream == 1 ? children[i].out : children[i].err;
                if (pipe == -1) continue;
                open = true;
                DWORD waiting = 0;
                if (!PeekNamedPipe(handle_of(pipe), nullptr, 0, nullptr, &waiting, nullptr)) {
                    close_stream(pipe);  // the child has ended and its pipe is empty
                    continue;
                }
                if (waiting == 0) continue;
                DWORD got = 0;
                const DWORD wanted = waiting < buffer.size() ? waiting : static_cast<DWORD>(buffer.size());
                if (!ReadFile(handle_of(pipe), buffer.data(), wanted, &got, nullptr) || got == 0) {
                    close_stream(pipe);
                    continue;
                }
                sink.take(i, stream, std::string(buffer.data(), got));
                any = true;
            }
        }
        if (any || GetTickCount64() >= end) return;
        Sleep(open ? look_pause_ms : static_cast<DWORD>(wait_ms));
        if (!open) return;
    }
}

bool child_ended(child& process, int& code, int& signal) {
    if (!process.running || process.out != -1 || process.err != -1) return false;
    if (WaitForSingleObject(handle_of(process.id), 0) != WAIT_OBJECT_0) return false;
    DWORD status = 0;
    GetExitCodeProcess(handle_of(process.id), &status);
    CloseHandle(handle_of(process.id));
    process.running = false;
    code = static_cast<int>(status);
    signal = 0;
    // Ended by Ctrl-C or Ctrl-Break: as a signal ends a process on POSIX.
    if (status == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) {
        code = -1;
        signal = 2;
    }
    return true;
}

// Ctrl-Break reaches a child only through a console both share; without one
// (a station started with no console) the child is ended with the status
// Ctrl-C leaves.
void interrupt_child(const child& process, bool insist) {
    if (!process.running) return;
    if (insist || !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, GetProcessId(handle_of(process.id)))) {
        TerminateProcess(handle_of(process.id), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
}

void catch_interrupts() { SetConsoleCtrlHandler(on_interrupt, TRUE); }

bool interrupt_requested() { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

// A console that takes escape sequences (Windows 10 on) gets the live table;
// an older one gets the plain lines.
bool output_is_terminal() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode) == 0) return false;
    constexpr DWORD virtual_terminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & virtual_terminal) != 0 || SetConsoleMode(output, mode | virtual_terminal) != 0;
}

terminal_size terminal_extent() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0) return {};
    return {info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

std::string own_folder() {
    std::array<char, MAX_PATH> path{};
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return ".\\";
    std::string folder(path.data(), n);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

std::string brontal_name() { return "brontal.exe"; }

void set_child_variable(const std::string& name, const std::string& value) {
    SetEnvironmentVariableA(name.c_str(), value.c_str());
}

std::int64_t wall_ms() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (ticks - unix_epoch_in_filetime) / 10000;
}

std::string iso_time(std::int64_t ms) {
    const SYSTEMTIME utc = utc_of(ms);
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear, utc.wMonth, utc.wDay,
                  utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds);
    return text.data();
}

std::string local_stamp(std::int64_t ms) {
    const SYSTEMTIME utc = utc_of(ms);
    SYSTEMTIME local = utc;
    SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%04u%02u%02u-%02u%02u%02u", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wSecond);
    return text.data();
}

double seconds_now() { return static_cast<double>(GetTickCount64()) / 1000.0; }

bool resolve_port(const std::string& port, std::string& device, std::string& identity, std::string& error) {
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (number < 1 || number > 255) {
        error = "bad port " + port + " (brontal takes a number from 1 to 255)";
        return false;
    }
    device = "COM" + std::to_string(number);
    identity = device;
    return true;
}

}  // namespace station
