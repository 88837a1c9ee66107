/*
 * Checks a load file before it is sent: scan_load_file reads it line by line, counting lines and
 * bad checksums, and stops at the first line that cannot be read, is too long or holds a NUL. Only
 * a file with none of these problems gets its line-end state recorded and a SHA-256 digest taken,
 * which hash_file does in a second read.
 */
#include "load_file_scan.h"

#include <cstring>

#include "load_checksums.h"
#include "load_lines.h"

namespace transfer {

namespace {

// These buffers are shared by every call, so two scans must not run at once.
std::array<char, line_size> line_buffer{};
std::array<std::uint8_t, 32768> chunk{};

// The digest is of the bytes as they are now; brontal checks that they stay
// so while it sends them.
bool hash_file(file_scan& result) {
    std::FILE* file = platform::open_for_reading(result.full_path.data(), result.error);
    if (file == nullptr) {
        result.problem = file_problem::cannot_open;
        return false;
    }
    sha256::state hash;
    sha256::begin(hash);
    // Reads to the end of the file; a failed read also returns 0, and the error check after the
    // close tells the two apart.
    for (std::size_t n = 0; (n = platform::read_chunk(file, chunk.data(), chunk.size(), result.error)) > 0;) {
        sha256::add(hash, chunk.data(), n);
    }
    std::fclose(file);
    if (result.error != 0) {
        result.problem = file_problem::read_error;
        return false;
    }
    result.digest = sha256::end(hash);
    return true;
}

}  // namespace

void scan_load_file(const char* given, file_scan& result, scan_notes* notes) {
    // Resetting first makes every count, flag and problem start from none on each call, and leaves
    // the name's last byte zero.
    result = file_scan{};
    std::strncpy(result.name.data(), given, result.name.size() - 1);  // as brontal keeps the name
    if (!platform::full_path(result.full_path.data(), result.full_path.size(), result.name.data())) {
        result.full_path[0] = '\0';
        result.problem = file_problem::bad_path;
        return;
    }
    std::FILE* file = platform::open_for_reading(result.full_path.data(), result.error);
    if (file == nullptr) {
        result.problem = file_problem::cannot_open;
        return;
    }
    if (notes != nullptr) notes->opened(result);
    // No path or version is given, so the reader checks nothing for changes during this scan.
    load_reader reader = open_reader(file, line_buffer);
    for (;;) {
        const line_read read = next_line(reader);
        if (read == line_read::end) break;
        if (read == line_read::line) {
            ++result.lines;
            const std::string_view text = line_text(reader);
            if (check_line_checksum(text) == line_checksum::bad) {
                ++result.bad_checksums;
                // Lines count from 1, so 0 here means no bad checksum has been seen yet.
                if (result.first_bad_checksum == 0) result.first_bad_checksum = result.lines;
                if (notes != nullptr) notes->bad_checksum(result.lines, text);
            }
            continue;
        }
        // The failing line is the one after those counted: ten good lines followed by an overlong
        // one give 11.
        result.problem_line = result.lines + 1;
        if (read == line_read::too_long) result.problem = file_problem::long_line;
        if (read == line_read::holds_nul) result.problem = file_problem::nul_line;
        if (read == line_read::read_error || read == line_read::changed) {
            result.problem = file_problem::read_error;
            result.error = reader_error(reader);
        }
        break;
    }
    std::fclose(file);
    result.bytes = consumed(reader);
    // The bytes read so far are kept even when the scan stopped early.
    if (result.problem != file_problem::none) return;
    result.no_final_line_end = ended_without_line_end(reader);
    result.mark_unsent = ended_with_mark(reader);
    result.hashed = hash_file(result);
}

}  // namespace transfer
