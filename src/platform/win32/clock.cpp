#include <windows.h>

#include <cstdint>
#include <ctime>

#include "platform.h"

namespace platform {

// Counts from boot and is untouched by changes of the wall clock. It advances
// in steps of the timer interrupt (about 16 ms), whatever the timer resolution.
std::uint32_t tick_ms() { return GetTickCount(); }

// Sleeps in steps of the timer resolution: console_init asks for 1 ms.
void pause_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::int64_t calendar_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace platform
