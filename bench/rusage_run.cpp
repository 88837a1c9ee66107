// rusage_run FILE COMMAND [ARG]...
//
// Runs COMMAND on this process's standard streams, writes its resource use to
// FILE (key=value lines) and exits with its exit code. A process's peak
// resident memory counts that of the process it was forked from, so the
// benchmarks start the program from here, a small static binary, and not from
// the Python that drives them.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rusage_run FILE COMMAND [ARG]...\n");
        return 125;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("rusage_run: fork");
        return 125;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage use{};
    if (wait4(child, &status, 0, &use) != child) {
        std::perror("rusage_run: wait4");
        return 125;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 125;
    }
    const double user = static_cast<double>(use.ru_utime.tv_sec) + static_cast<double>(use.ru_utime.tv_usec) / 1e6;
    const double system = static_cast<double>(use.ru_stime.tv_sec) + static_cast<double>(use.ru_stime.tv_usec) / 1e6;
    std::fprintf(out, "user_s=%.6f\nsystem_s=%.6f\nmaxrss_kb=%ld\nnvcsw=%ld\nnivcsw=%ld\n", user, system, use.ru_maxrss,
                 use.ru_nvcsw, use.ru_nivcsw);
    std::fclose(out);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
