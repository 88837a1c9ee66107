// guest-run: runs the program inside the test guest and says how it ended.
//
//   guest-run [--hold PORT | --hold-open PORT] [--watch PORT] OUT ERR PROGRAM ARGS...
//
// --hold opens PORT and takes the exclusive lock on it first, as a second
// program using the port would; --hold-open only opens it, as a plain reader
// that takes no lock does. --watch notes when PORT disappears (the
// adapter pulled out) and how much processor time the program used from then
// on. The program runs with standard input empty and its outputs in OUT and
// ERR. One line on standard output reports:
//
//   exit=CODE seconds=RUN unplugged=AT cpu_after_unplug=CPU
//
// AT is -1 when PORT never went away while the program ran.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system time of a process, still readable while it is a zombie.
double cpu_seconds(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return -1.0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // The command name may hold spaces; the fields after it do not.
    const char* p = std::strrchr(text, ')');
    unsigned long user = 0;
    unsigned long system = 0;
    if (p == nullptr ||
        std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
        return -1.0;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

int usage() {
    std::fprintf(stderr, "usage: guest-run [--hold PORT | --hold-open PORT] [--watch PORT] OUT ERR PROGRAM ARGS...\n");
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    const char* hold = nullptr;
    bool lock = true;
    const char* watch = nullptr;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (std::strcmp(argv[i], "--hold") == 0 || std::strcmp(argv[i], "--hold-open") == 0) {
            hold = argv[i + 1];
            lock = std::strcmp(argv[i], "--hold") == 0;
        } else if (std::strcmp(argv[i], "--watch") == 0) {
            watch = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (argc - i < 3) return usage();
    const char* out = argv[i];
    const char* err = argv[i + 1];
    char** program = argv + i + 2;

    if (hold != nullptr) {
        const int fd = open(hold, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || (lock && flock(fd, LOCK_EX | LOCK_NB) != 0)) {
            std::fprintf(stderr, "guest-run: cannot hold %s: %s\n", hold, std::strerror(errno));
            return 125;
        }
    }

    const double start = now_seconds();
    const pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        const int in_fd = open("/dev/null", O_RDONLY);
        const int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execv(program[0], program);
        _exit(127);
    }

    double unplugged = -1.0;
    double cpu_at_unplug = 0.0;
    for (;;) {
        // Wait without reaping, so that the times of the ended program can still be read.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        if (watch != nullptr && unplugged < 0 && !exists(watch)) {
            unplugged = now_seconds() - start;
            cpu_at_unplug = cpu_seconds(pid);
        }
        usleep(10'000);
    }
    const double seconds = now_seconds() - start;
    const double cpu = cpu_seconds(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("exit=%d seconds=%.3f unplugged=%.3f cpu_after_unplug=%.3f\n", code, seconds, unplugged,
                unplugged < 0 ? 0.0 : cpu - cpu_at_unplug);
    return 0;
}
