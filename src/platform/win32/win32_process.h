#pragma once
// What the Win32 process set-up did, for its tests.

namespace platform::win32 {

// Exit status after an interrupt: Ctrl-C or Ctrl-Break, and the console
// closed, the user logging off or the system shutting down.
inline constexpr unsigned interrupted_by_key = 130;
inline constexpr unsigned interrupted_by_close = 129;

// True once console_init has the 1 ms timer resolution for the run.
bool timer_resolution_raised();

}  // namespace platform::win32
