/*
 * Builds absolute paths lexically, opens files for reading with directories refused, records a
 * file's size, write time and identity, and creates and writes output files by descriptor.
 * `add_path` splits a path on slashes and hands each component to `add_component`, which grows or
 * trims one buffer and its length in place. `lexical_path` starts that buffer at the root, and
 * `full_path` gives it the working directory as base. Failures come back as `errno` values through
 * the error arguments.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "posix_files.h"

namespace platform {

namespace {

// Appends one path component, or takes the last one off for "..".
bool add_component(char* out, std::size_t size, std::size_t& length, const char* start, std::size_t n) {
    // Empty components (from doubled or trailing slashes) and "." change nothing.
    if (n == 0 || (n == 1 && start[0] == '.')) return true;
    if (n == 2 && start[0] == '.' && start[1] == '.') {
        while (length > 1 && out[length - 1] != '/') --length;
        // From "/a/b" (length 4) this leaves "/a" (length 2); from "/a" it leaves "/", since ".."
        // at the root stays there.
        if (length > 1) --length;  // the slash before it, unless it is the root
        out[length] = '\0';
        return true;
    }
    // No slash is added after the bare root "/".
    const std::size_t slash = length > 1 ? 1 : 0;
    // Room is needed for the slash, n characters and the terminator; on failure the buffer is left
    // as it was.
    if (length + slash + n + 1 > size) return false;
    if (slash != 0) out[length++] = '/';
    std::memcpy(out + length, start, n);
    length += n;
    out[length] = '\0';
    return true;
}

bool add_path(char* out, std::size_t size, std::size_t& length, const char* path) {
    while (*path != '\0') {
        while (*path == '/') ++path;
        const char* end = path;
        while (*end != '\0' && *end != '/') ++end;
        if (!add_component(out, size, length, path, static_cast<std::size_t>(end - path))) return false;
        path = end;
    }
    return true;
}

}  // namespace

namespace posix {

// Made lexically: links are not resolved and nothing need exist.
bool lexical_path(char* out, std::size_t size, const char* base, const char* path, std::size_t& length) {
    if (size < 2) return false;
    out[0] = '/';
    out[1] = '\0';
    length = 1;
    // A relative path is laid on the base first: base "/home/u" with "../x/./y" gives "/home/x/y".
    if (path[0] != '/' && !add_path(out, size, length, base)) return false;
    return add_path(out, size, length, path);
}

bool join_path(std::span<char> out, const char* folder, const char* name) {
    return fits(std::snprintf(out.data(), out.size(), "%s/%s", folder, name), out.size());
}

bool read_first_line(const char* path, std::span<char> line) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte is kept back for the terminator, so `line` must hold at least one byte; a line
    // longer than one read is cut.
    const ssize_t n = ::read(fd, line.data(), line.size() - 1);
    ::close(fd);
    if (n <= 0) return false;
    std::size_t length = 0;
    while (length < static_cast<std::size_t>(n) && line[length] != '\n') ++length;
    line[length] = '\0';
    // An empty first line counts as a failure.
    return length > 0;
}

}  // namespace posix

bool full_path(char* out, std::size_t size, const char* path) {
    std::array<char, 4096> cwd{};
    // The working directory is fetched only for a relative path; an absolute one ignores the base.
    if (path[0] != '/' && ::getcwd(cwd.data(), cwd.size()) == nullptr) return false;
    std::size_t length = 0;
    if (!posix::lexical_path(out, size, cwd.data(), path, length)) return false;
    // A trailing slash says "directory": keep it, the open then tells.
    const std::size_t given = std::strlen(path);
    // `length > 1` keeps the root from becoming "//".
    if (given > 0 && path[given - 1] == '/' && length > 1) {
        if (length + 2 > size) return false;
        out[length++] = '/';
        out[length] = '\0';
    }
    return true;
}

std::FILE* open_for_reading(const char* path, error_code& error) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        error = static_cast<error_code>(errno);
        return nullptr;
    }
    // fopen of a directory succeeds here and only the first read fails.
    struct stat info {};
    // A directory is reported as `EISDIR` at open, like any other open error.
    if (::fstat(::fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(file);
        error = EISDIR;
        return nullptr;
    }
    return file;
}

namespace {

// The build asks for 64-bit file offsets (_FILE_OFFSET_BITS=64): on a 32-bit
// system a load file over 2 GiB would otherwise not even open.
static_assert(sizeof(off_t) == 8, "load files over 2 GiB need a 64-bit off_t");

file_version version_from(const struct stat& info) {
    file_version v;
    v.length = static_cast<std::int64_t>(info.st_size);
    // Nanoseconds: 1 s and 5 ns give 1000000005.
    v.written = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    v.volume = static_cast<std::uint64_t>(info.st_dev);
    v.index = static_cast<std::uint64_t>(info.st_ino);
    v.regular = S_ISREG(info.st_mode);
    return v;
}

}  // namespace

bool file_version_of(std::FILE* file, file_version& version, error_code& error) {
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0) {
        error = static_cast<error_code>(errno);
        return false;
    }
    version = version_from(info);
    return true;
}

bool path_version(const char* path, file_version& version, error_code& error) {
    struct stat info {};
    if (::stat(path, &info) != 0) {
        error = static_cast<error_code>(errno);
        return false;
    }
    version = version_from(info);
    return true;
}

out_file create_file(const char* path, error_code& error) {
    // An existing file is truncated; 0644 is further reduced by the process umask.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = static_cast<error_code>(errno);
        return no_out_file;
    }
    return static_cast<out_file>(fd);
}

bool write_file(out_file file, const char* bytes, std::size_t length) {
    // errno is kept: this also runs in the interrupt handler.
    const int saved = errno;
    bool ok = true;
    // `write` may take only part of the bytes, so the loop goes on from where it stopped.
    while (length > 0) {
        const ssize_t n = ::write(static_cast<int>(file), bytes, length);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (n <= 0) {
            ok = false;
            break;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    errno = saved;
    return ok;
}

void close_file(out_file file) { ::close(static_cast<int>(file)); }

}  // namespace platform
