#pragma once
// What the Win32 process set-up did, for its tests.

namespace platform::win32 {

// True once console_init has the 1 ms timer resolution for the run.
bool timer_resolution_raised();

}  // namespace platform::win32
