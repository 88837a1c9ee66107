// The "hit any key" wait. With a console on standard input, _kbhit and _getch
// take single keys without echo. Otherwise one byte of standard input is one
// key, and its end (or an error, or no input at all) ends the wait at once, so
// that an unattended run never stops at a prompt: _kbhit alone would never see
// the bytes of a pipe.

#include <conio.h>
#include <windows.h>

#include "platform.h"

namespace platform {

namespace {

enum class input { console, pipe, other };

input standard_input(HANDLE in) {
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode) != 0) return input::console;
    return GetFileType(in) == FILE_TYPE_PIPE ? input::pipe : input::other;
}

}  // namespace

bool key_waiting() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return true;
    switch (standard_input(in)) {
        case input::console:
            // Wine's console on a Unix terminal reads the terminal only while
            // something waits on its input: _kbhit alone only peeks and never
            // sees a key there. A wait that returns at once is enough, and
            // changes nothing on Windows.
            WaitForSingleObject(in, 0);
            return _kbhit() != 0;
        case input::pipe: {
            DWORD available = 0;
            // A pipe whose writer is gone fails here: that is its end.
            if (PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr) == 0) return true;
            return available > 0;
        }
        case input::other:
            break;
    }
    // A file or a device answers a read at once, with a byte or with its end.
    return true;
}

int take_key() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
    if (standard_input(in) == input::console) return _getch();
    unsigned char key = 0;
    DWORD got = 0;
    if (ReadFile(in, &key, 1, &got, nullptr) == 0 || got != 1) return -1;
    return key;
}

}  // namespace platform
