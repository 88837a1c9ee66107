#pragma once
// What the store needs of the system, one file per system (posix/, win32/).

#include <cstdint>
#include <string>

namespace history {

// The value of an environment variable; empty when unset.
std::string environment(const char* name);
// The per-user data folder (XDG_DATA_HOME, ~/.local/share; %LOCALAPPDATA%).
std::string data_folder();
char path_separator();
std::string system_host_name();
std::string system_login_name();
std::int64_t process_id();
// False only when no process with this id runs on this machine now.
bool process_alive(std::int64_t id);
// Bytes for identifiers: the system's random source.
bool random_bytes(unsigned char* bytes, std::size_t count);

}  // namespace history
