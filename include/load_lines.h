#pragma once
// The lines of a load file, exactly as the transfer sends them: read in
// chunks, each line ended by LF with one CR before it dropped. Bytes after the
// last LF are one more line, unless they are only an end-of-file mark
// (Ctrl-Z, blanks, tabs, CRs). brontal and brontal-check both read through
// here, so that they cannot disagree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"

namespace transfer {

inline constexpr std::size_t line_size = 1024;
// Content of one line: room is left for the CR and the NUL sent after it.
inline constexpr std::size_t max_line_content = line_size - 2;

// The line read last; its content is line_length bytes.
extern std::array<char, line_size> line_buffer;

enum class line_read {
    line,        // a line, in line_buffer
    too_long,    // a line of more than max_line_content bytes
    holds_nul,   // a line with a NUL byte, which would cut it short
    read_error,  // the file could not be read on; the reason is in error
    changed,     // the file is no longer the one that was opened
    end,         // no more lines
};

struct load_reader {
    std::FILE* file = nullptr;
    // With a path, every read is checked against the file as it was opened:
    // a file that is written, cut, grown or replaced meanwhile is refused
    // rather than sent half old, half new.
    const char* path = nullptr;
    platform::file_version opened;
    std::uint64_t bytes_before_chunk = 0;  // at the end: every byte read
    std::size_t chunk_length = 0;
    std::size_t position = 0;
    // At the end: the bytes of an end-of-file mark after the last LF, unsent.
    std::size_t line_length = 0;
    bool too_long = false;
    bool holds_nul = false;
    bool mark_only = true;  // the line so far could be an end-of-file mark
    bool line_taken = false;
    bool at_end = false;
    // The last line had no LF of its own: the end of the file ended it.
    bool unterminated = false;
    platform::error_code error = 0;
};

line_read next_line(load_reader& reader);

// Bytes of the file up to and including the LF of the line read last.
inline std::uint64_t consumed(const load_reader& reader) { return reader.bytes_before_chunk + reader.position; }

}  // namespace transfer
