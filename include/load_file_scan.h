#pragma once
// One load file read ahead exactly as brontal will send it: the same name
// rules, the same line reader, the line checksums and the file's SHA-256.
// brontal-check and brontal-station's pre-flight both read files through
// here, so that they refuse the same files.

#include <array>
#include <cstdint>
#include <string_view>

#include "file_transfer.h"
#include "platform.h"
#include "sha256.h"

namespace transfer {

enum class file_problem {
    none,
    bad_path,     // its full path does not fit full_path_size
    cannot_open,  // error tells why
    long_line,    // line problem_line is longer than max_line_content
    nul_line,     // line problem_line holds a NUL byte
    read_error,   // error tells why
};

struct file_scan {
    // The name as brontal keeps it (cut to file_name_size - 1), then its full path.
    std::array<char, file_name_size> name{};
    std::array<char, full_path_size> full_path{};
    file_problem problem = file_problem::none;
    platform::error_code error = 0;
    std::uint64_t problem_line = 0;
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;  // as the line reader consumed them
    std::uint64_t bad_checksums = 0;
    std::uint64_t first_bad_checksum = 0;  // its line number; 0 for none
    bool no_final_line_end = false;        // the last line is sent all the same
    bool mark_unsent = false;              // an end-of-file mark after the last line end
    bool hashed = false;                   // digest holds the file's SHA-256
    sha256::digest digest{};
};

// What a reader may show as it comes: the file opened (result.full_path
// holds its path), then each line whose checksum is wrong.
struct scan_notes {
    virtual void opened(const file_scan& result) = 0;
    virtual void bad_checksum(std::uint64_t line, std::string_view text) = 0;

protected:
    ~scan_notes() = default;
};

// Fills result for the file named as on brontal's command line. notes may be null.
void scan_load_file(const char* given, file_scan& result, scan_notes* notes = nullptr);

// brontal sends the file whole: it can be read to its end and no checksum is bad.
inline bool sent_whole(const file_scan& file) { return file.problem == file_problem::none && file.bad_checksums == 0; }

}  // namespace transfer
