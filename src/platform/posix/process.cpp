#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace platform {

namespace {

const char* volatile interrupt_note = nullptr;
volatile interrupt_hook hook_on_interrupt = nullptr;
bool handler_installed = false;

void on_interrupt(int signal_number) {
    const interrupt_hook hook = hook_on_interrupt;
    if (hook != nullptr) hook(signal_number, signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    const char* note = interrupt_note;
    if (note != nullptr) {
        std::size_t length = 0;
        while (note[length] != '\0') ++length;
        const ssize_t ignored = ::write(STDERR_FILENO, note, length);
        (void)ignored;
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void install_handler() {
    if (handler_installed) return;
    handler_installed = true;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void set_interrupt_note(const char* note) {
    install_handler();
    interrupt_note = note;
}

void set_interrupt_hook(interrupt_hook hook) {
    install_handler();
    hook_on_interrupt = hook;
}

const char* environment(const char* name) { return std::getenv(name); }

void console_init() {
    // A standard stream closed by whoever started the run: the null device in
    // its place, or the serial port would be opened as it, and the key wait
    // would read the device (standard input) or the messages go to it
    // (standard output, standard error).
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(stream, F_GETFD) == -1 && errno == EBADF) {
            const int null_device = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null_device != stream && null_device >= 0) ::close(null_device);
        }
    }
    // Progress is single characters and lines without a line feed: each must
    // reach the console at once.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Console errors are not examined; a console that goes away must not kill
    // an update half way.
    ::signal(SIGPIPE, SIG_IGN);
}

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

bool input_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }

void exit_process(int code) { std::exit(code); }

}  // namespace platform
