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
#include <span>
#include <string_view>

#include "platform.h"

namespace transfer {

inline constexpr std::size_t line_size = 1024;
// Content of one line: room is left for the CR and the NUL sent after it.
inline constexpr std::size_t max_line_content = line_size - 2;

enum class line_read {
    line,        // a line: line_text
    too_long,    // a line of more than max_line_content bytes
    holds_nul,   // a line with a NUL byte, which would cut it short
    read_error,  // the file could not be read on; reader_error tells why
    changed,     // the file is no longer the one that was opened
    end,         // no more lines
};

// The reader's own state, made by open_reader: its callers go through the
// functions below. The chunks are read into one buffer of this module, so
// one reader runs at a time.
struct load_reader {
    // The caller's, for as long as the reader runs: the line read last is
    // its first line_length bytes.
    std::span<char, line_size> line;
    std::FILE* file = nullptr;
    const char* path = nullptr;  // with a path, every read is checked against opened
    platform::file_version opened{};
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

// Reads the lines of file, each into line.
load_reader open_reader(std::FILE* file, std::span<char, line_size> line);
// The same, and every read is checked against the file as it was opened
// (opened, from file_version_of) and as path names it: a file that is
// written, cut, grown or replaced meanwhile is refused rather than sent half
// old, half new.
load_reader open_reader(std::FILE* file, std::span<char, line_size> line, const char* path,
                        const platform::file_version& opened);

line_read next_line(load_reader& reader);

// The line read last, without its line end: in the caller's buffer, which
// holds two bytes more after it.
inline std::string_view line_text(const load_reader& reader) { return {reader.line.data(), reader.line_length}; }
// Bytes of the file up to and including the LF of the line read last; at the
// end, every byte of the file.
inline std::uint64_t consumed(const load_reader& reader) { return reader.bytes_before_chunk + reader.position; }
// Why next_line gave read_error.
inline platform::error_code reader_error(const load_reader& reader) { return reader.error; }
// At the end: the last line had no LF of its own.
inline bool ended_without_line_end(const load_reader& reader) { return reader.unterminated; }
// At the end: an end-of-file mark after the last LF was left unsent.
inline bool ended_with_mark(const load_reader& reader) {
    return reader.at_end && !reader.line_taken && reader.line_length > 0;
}

}  // namespace transfer
