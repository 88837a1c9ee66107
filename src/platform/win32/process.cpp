#include <windows.h>
// Needs the types of windows.h.
#include <timeapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "win32_process.h"

namespace platform {

namespace {

bool timer_raised = false;

void restore_timer() {
    if (timer_raised) timeEndPeriod(1);
    timer_raised = false;
}

const char* volatile interrupt_note = nullptr;
volatile interrupt_hook hook_on_interrupt = nullptr;
bool handler_installed = false;

const char* event_name(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT:
            return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT:
            return "CTRL_CLOSE_EVENT";
        case CTRL_LOGOFF_EVENT:
            return "CTRL_LOGOFF_EVENT";
        default:
            return "CTRL_SHUTDOWN_EVENT";
    }
}

// Runs on a thread of its own: tells the record, says the note, then ends the
// process with a status of its own, the shell's for the signal Linux would
// have sent (130 for SIGINT, 129 for SIGHUP). The system's default handler
// would end it with STATUS_CONTROL_C_EXIT on Windows but with 0, success,
// under Wine. TerminateProcess rather than ExitProcess: the main thread may
// hold the runtime's stream locks, which ExitProcess's clean-up would wait
// for. Standard output is unbuffered, so nothing is lost.
BOOL WINAPI on_interrupt(DWORD event) {
    const interrupt_hook hook = hook_on_interrupt;
    if (hook != nullptr) hook(static_cast<int>(event), event_name(event));
    const char* note = interrupt_note;
    if (note != nullptr) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), note, static_cast<DWORD>(std::strlen(note)), &written, nullptr);
    }
    const bool typed = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    TerminateProcess(GetCurrentProcess(), typed ? win32::interrupted_by_key : win32::interrupted_by_close);
    return TRUE;
}

void install_interrupt_handler() {
    if (!handler_installed) handler_installed = SetConsoleCtrlHandler(on_interrupt, TRUE) != 0;
}

}  // namespace

void set_interrupt_note(const char* note) {
    install_interrupt_handler();
    interrupt_note = note;
}

void set_interrupt_hook(interrupt_hook hook) {
    install_interrupt_handler();
    hook_on_interrupt = hook;
}

const char* environment(const char* name) { return std::getenv(name); }

void console_init() {
    // From the start: an interrupt before the first note must not end the
    // run with the default handler's status either.
    install_interrupt_handler();
    // Progress is single characters and lines without a line feed: each must
    // reach the console at once. Text mode stays: "\n" reaches it as CR LF.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Sleep runs in steps of the timer interrupt, about 15.6 ms by default: a
    // 5 ms poll would take three times as long. Ask for 1 ms for the whole run.
    if (!timer_raised && timeBeginPeriod(1) == TIMERR_NOERROR) {
        timer_raised = true;
        std::atexit(restore_timer);
    }
}

// A console: since Windows 10 one may interpret escape sequences (Windows
// Terminal does for every program), so it is treated as a terminal.
bool output_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool input_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void exit_process(int code) { std::exit(code); }

namespace win32 {

bool timer_resolution_raised() { return timer_raised; }

}  // namespace win32

}  // namespace platform
