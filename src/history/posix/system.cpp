// The store's system calls on Linux and other POSIX systems.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "history_system.h"

namespace history {

std::string environment(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? text : "";
}

std::string data_folder() {
    std::string xdg = environment("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is to be ignored.
    if (!xdg.empty() && xdg[0] == '/') return xdg;
    std::string home = environment("HOME");
    if (home.empty()) {
        // Called once, before the store starts its thread.
        if (const passwd* entry = getpwuid(getuid())) home = entry->pw_dir;  // cppcheck-suppress getpwuidCalled
    }
    return home + "/.local/share";
}

char path_separator() { return '/'; }

std::string system_host_name() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return "";
    return name.data();
}

std::string system_login_name() {
    if (const passwd* entry = getpwuid(geteuid())) return entry->pw_name;  // cppcheck-suppress getpwuidCalled
    const std::string user = environment("USER");
    return user.empty() ? std::to_string(geteuid()) : user;
}

std::int64_t process_id() { return getpid(); }

bool process_alive(std::int64_t id) {
    if (id <= 0) return false;
    // EPERM: it runs, as another user.
    return kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

bool random_bytes(unsigned char* bytes, std::size_t count) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = read(fd, bytes + got, count - got);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return got == count;
}

}  // namespace history
