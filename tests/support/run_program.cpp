/*
 * Starts test programs with posix_spawn and gathers what they print, or keeps one running in the
 * background. run sets up standard input (closed, a pipe holding given bytes, /dev/null, or the
 * terminal) and sends output either to two pipes or to a pseudo-terminal. It then polls both
 * streams until they are drained, or kills the child when the timeout passes. run_program,
 * run_with_input and run_at_terminal each choose one setup and call run; run_at_terminal also
 * types a key at each new prompt. start_program and stop_program bracket a background process, and
 * the remaining helpers write sample files and read byte transcripts.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Passed to each child, so it inherits this process's environment, including anything a test set
// with setenv.
extern char** environ;

namespace test_support {

// The monotonic clock, so a change of the wall clock does not move a timeout.
double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

namespace {

// none puts output on pipes; output puts standard output and error on a pseudo-terminal; all also
// puts standard input there, in a session of the program's own.
enum class terminal_use { none, output, all };

// The master end of the terminal, for what a test types there.
using typist = std::function<void(int master, const std::string& out)>;

// On any setup or spawn failure this returns run_result as it was default-built. exit_code is set
// only when the program exited by itself before the timeout.
run_result run(const std::vector<std::string>& args, double timeout_seconds, terminal_use on_terminal,
               const std::string& interrupt_on, const watcher& watch, const typist& type,
               const program_input& input = {}) {
    const bool output_on_terminal = on_terminal != terminal_use::none;
    run_result result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
    pty_pair terminal;
    int slave_held = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    int in_pipe[2] = {-1, -1};
    if (on_terminal == terminal_use::all) {
        // The terminal below.
    } else if (input.kind == program_input::closed) {
        // Standard input closed in the child, so a read there fails rather than waiting.
        posix_spawn_file_actions_addclose(&actions, 0);
    } else if (input.kind == program_input::pipe) {
        // Close-on-exec: only the copy on standard input reaches the program,
        // so the pipe ends once the bytes are read.
        if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
        // Every byte is written and the write end closed before the spawn, so the program reads
        // the bytes and then end of input.
        const ssize_t put = write(in_pipe[1], input.bytes.data(), input.bytes.size());
        close(in_pipe[1]);
        if (put != static_cast<ssize_t>(input.bytes.size())) {
            close(in_pipe[0]);
            return result;
        }
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        // Otherwise /dev/null: a read gets end of file at once instead of the test's own input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (output_on_terminal) {
        terminal = open_pty();
        if (terminal.master < 0) return result;
        // Held until the program has ended: under qemu-user, posix_spawn returns
        // before the child has opened the terminal, and a master without a
        // slave reads as hung up.
        slave_held = open(terminal.device_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (on_terminal == terminal_use::all) {
            // A session of its own whose controlling terminal this is, in the
            // mode a shell leaves it: Ctrl-C typed there is SIGINT.
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
            // Cooked mode as a shell leaves it: ICRNL turns a typed CR into NL, ONLCR makes output
            // NL into CR NL, and ISIG turns Ctrl-C into SIGINT.
            const int slave = open(terminal.device_path.c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            tcgetattr(slave, &t);
            t.c_iflag |= ICRNL;
            t.c_oflag |= OPOST | ONLCR;
            t.c_lflag |= ISIG | ICANON | ECHO | IEXTEN;
            tcsetattr(slave, TCSANOW, &t);
            close(slave);
            // Opened in the child after setsid and without O_NOCTTY, so the new session takes this
            // terminal as its controlling terminal.
            posix_spawn_file_actions_addopen(&actions, 0, terminal.device_path.c_str(), O_RDWR, 0);
            posix_spawn_file_actions_adddup2(&actions, 0, 1);
        } else {
            // O_NOCTTY: the program only writes here and keeps the session it has.
            posix_spawn_file_actions_addopen(&actions, 1, terminal.device_path.c_str(), O_RDWR | O_NOCTTY, 0);
        }
        // Standard error joins standard output on the terminal, so result.err stays empty in this
        // mode.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The master end stands in for the pipe; its reads fail once the program is gone.
        close(out_pipe[0]);
        out_pipe[0] = terminal.master;
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    }
    // The child closes both read ends so that only the parent's copies remain.
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const double start = now_seconds();
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path to the program.
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent closes its write ends; end of file then comes once the child and anything it
    // started close theirs.
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    std::array<pollfd, 2> fds = {{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    int open_fds = 2;
    int status = 0;
    rusage usage{};
    bool exited = false;
    bool interrupted = false;
    // Until the program has ended and its outputs are drained. Helpers it left
    // behind (Wine's services) may hold the pipes open long after it ended.
    while (open_fds > 0) {
        // Reaped without blocking; usage receives the child's CPU times.
        if (!exited) exited = wait4(pid, &status, WNOHANG, &usage) == pid;
        if (exited && slave_held >= 0) {
            close(slave_held);
            slave_held = -1;
        }
        // The watcher and the typist run only while the program lives, and they see everything
        // printed so far, not only the new bytes.
        if (!exited && watch) watch(pid, result.out);
        if (!exited && type) type(terminal.master, result.out);
        const double left = start + timeout_seconds - now_seconds();
        // On timeout the child is killed and the loop left; the blocking wait4 after the loop
        // reaps it.
        if (!exited && left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // At most 50 ms, so the exit check, watcher and typist run often; once exited, 0, which
        // only drains what is there. Example: 0.02 s left gives 21 ms.
        const int wait_ms = exited ? 0 : std::min(50, static_cast<int>(left * 1000) + 1);
        const int ready = poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR) break;
        // Exited and nothing ready: stop, even if a leftover helper still holds a pipe open.
        if (ready == 0 && exited) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            std::array<char, 4096> buf{};
            const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
            // EAGAIN from the non-blocking master means no bytes yet, not the end.
            if (n < 0 && errno == EAGAIN) continue;
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(n));
                // SIGINT is sent at most once, the first time the text appears anywhere in
                // standard output.
                if (!interrupted && !interrupt_on.empty() && result.out.find(interrupt_on) != std::string::npos) {
                    kill(pid, SIGINT);
                    interrupted = true;
                }
            } else {
                // A read of zero or an error ends that stream; the master gives an error once no
                // slave remains open.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    if (slave_held >= 0) close(slave_held);
    if (!exited) wait4(pid, &status, 0, &usage);
    result.seconds = now_seconds() - start;
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // exit_code keeps its default on timeout or when a signal ended the program.
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace

run_result run_program(const std::vector<std::string>& args, double timeout_seconds, bool output_on_terminal,
                       const std::string& interrupt_on, const watcher& watch) {
    // Output-only terminal use with no typist.
    return run(args, timeout_seconds, output_on_terminal ? terminal_use::output : terminal_use::none, interrupt_on,
               watch, nullptr);
}

// The named program is looked for beside the file BRONTAL_WINDOWS_EXE names; unset gives an empty
// path, which the Wine tests treat as a reason to skip.
std::string windows_program(const std::string& file_name) {
    const char* const named = std::getenv("BRONTAL_WINDOWS_EXE");
    if (named == nullptr) return "";
    return (std::filesystem::path(named).parent_path() / file_name).string();
}

// For ESC [ it skips the parameter bytes up to a final byte in 0x40 to 0x7e. Example: "\x1b[2Jx"
// stops at J, which the loop's ++i skips, giving "x".
std::string without_escapes(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            plain.push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7e)) ++i;
        } else {
            // Any other escape drops ESC and the byte after it.
            ++i;
        }
    }
    return plain;
}

run_result run_with_input(const std::vector<std::string>& args, double timeout_seconds, const program_input& input) {
    return run(args, timeout_seconds, terminal_use::none, "", nullptr, nullptr, input);
}

run_result run_at_terminal(const std::vector<std::string>& args, double timeout_seconds, const std::string& prompt,
                           const std::string& key) {
    // answered outlives each call, and prompts are counted over all output so far, so each prompt
    // gets the key exactly once.
    std::size_t answered = 0;
    const typist type = [&](int master, const std::string& out) {
        const std::string plain = without_escapes(out);
        std::size_t prompts = 0;
        for (std::size_t at = plain.find(prompt); at != std::string::npos; at = plain.find(prompt, at + prompt.size()))
            ++prompts;
        for (; answered < prompts; ++answered) {
            // A short write stops typing; the next call tries again for the same prompts.
            if (write(master, key.data(), key.size()) != static_cast<ssize_t>(key.size())) return;
        }
    };
    return run(args, timeout_seconds, terminal_use::all, "", nullptr, type);
}

// The master is non-blocking, so reads return EAGAIN instead of waiting. On failure master is
// below zero or device_path is empty.
pty_pair open_pty() {
    pty_pair p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) return p;
    p.device_path = ptsname(p.master);
    // Raw from the start, so nothing written before the program opens it is echoed.
    const int slave = open(p.device_path.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        close(slave);
    }
    return p;
}

// Reads until enough bytes, the deadline, or a poll without POLLIN. One read takes up to 4096
// bytes, so the result can exceed enough.
std::string read_available(int fd, int wait_ms, std::size_t enough) {
    std::string s;
    const double end = now_seconds() + wait_ms / 1000.0;
    while (s.size() < enough) {
        std::array<char, 4096> buf{};
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n > 0) {
            s.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        const double left = end - now_seconds();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
        if ((p.revents & POLLIN) == 0) break;
    }
    return s;
}

// Standard input comes from /dev/null, standard output goes to a pipe, and standard error is
// inherited.
background start_program(const std::vector<std::string>& args, double timeout_seconds) {
    background b;
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return b;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        return b;
    }
    b.pid = pid;
    const double end = now_seconds() + timeout_seconds;
    char c = 0;
    // One byte at a time, so nothing past the first line is taken; the rest stays in the pipe
    // behind out. A timeout leaves first_line partial.
    while (now_seconds() < end) {
        pollfd p{out_pipe[0], POLLIN, 0};
        // 100 ms at a time, so the deadline is checked again.
        if (poll(&p, 1, 100) <= 0) continue;
        if (read(out_pipe[0], &c, 1) != 1 || c == '\n') break;
        b.first_line.push_back(c);
    }
    b.out = out_pipe[0];
    return b;
}

// SIGTERM, then a blocking wait. Returns -1 for a program never started or one a signal ended,
// which includes SIGTERM it does not handle.
int stop_program(background& program) {
    if (program.pid <= 0) return -1;
    kill(program.pid, SIGTERM);
    int status = 0;
    waitpid(program.pid, &status, 0);
    program.pid = -1;
    if (program.out >= 0) close(program.out);
    program.out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two CRLF S-records, one text line, and two hex-record lines.
sample_files write_sample_files(const std::string& dir) {
    auto write = [&](const std::string& name, const std::string& contents) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    };
    return {write("one.s19", "S1050000AABB95\r\nS1050002CCDD4F\r\n"), write("two.txt", "plain text line\n"),
            write("three.hex", ":0300300002337A1E\n:00000001FF\n")};
}

// Each line is milliseconds, baud and one hex byte; an empty line, a # comment or one that does
// not parse gives nothing.
std::optional<transcript_byte> transcript_line(const std::string& line) {
    std::istringstream fields(line);
    double ms = 0;
    std::uint32_t baud = 0;
    std::string hex;
    if (line.empty() || line[0] == '#' || !(fields >> ms >> baud >> hex)) return std::nullopt;
    return transcript_byte{ms, baud, static_cast<char>(std::stoi(hex, nullptr, 16))};
}

std::vector<transcript_byte> read_transcript_bytes(const std::string& path) {
    std::vector<transcript_byte> bytes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (const auto b = transcript_line(line)) bytes.push_back(*b);
    }
    return bytes;
}

// Each byte goes to add_at_speed together with its baud, in file order.
std::vector<speed_run> read_transcript(const std::string& path) {
    std::vector<speed_run> runs;
    for (const transcript_byte& b : read_transcript_bytes(path)) add_at_speed(runs, b.baud, b.value);
    return runs;
}

}  // namespace test_support
