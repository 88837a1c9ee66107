#include "load_lines.h"

namespace transfer {

namespace {

constexpr std::size_t chunk_size = 32768;
std::array<std::uint8_t, chunk_size> read_buffer{};

// Checked after each read, so that no byte of a changed file is used (its
// length is part of its version); at the end also that the name still means
// this file.
line_read check_unchanged(load_reader& reader, std::size_t got) {
    platform::file_version now;
    if (!platform::file_version_of(reader.file, now, reader.error)) return line_read::read_error;
    if (now != reader.opened) return line_read::changed;
    if (got != 0) return line_read::line;
    platform::error_code ignored = 0;
    if (!platform::path_version(reader.path, now, ignored) || now != reader.opened) return line_read::changed;
    return line_read::line;
}

// Ctrl-Z, blanks, tabs and CRs after the last LF are what some editors and
// old systems leave at the end of a text file, not a command for the device.
constexpr bool end_of_file_mark_byte(std::uint8_t byte) {
    return byte == 0x1A || byte == ' ' || byte == '\t' || byte == '\r';
}

// A line is complete: its LF, or the end of the file, has been met.
line_read finish_line(load_reader& reader) {
    if (reader.line_length > 0 && reader.line[reader.line_length - 1] == '\r') --reader.line_length;
    reader.line_taken = true;
    // Refused before any of it goes out: a cut line would be executed
    // by the device as a command of its own.
    if (reader.too_long || reader.line_length > max_line_content) return line_read::too_long;
    if (reader.holds_nul) return line_read::holds_nul;
    return line_read::line;
}

}  // namespace

load_reader open_reader(std::FILE* file, std::span<char, line_size> line) {
    return load_reader{.line = line, .file = file};
}

load_reader open_reader(std::FILE* file, std::span<char, line_size> line, const char* path,
                        const platform::file_version& opened) {
    return load_reader{.line = line, .file = file, .path = path, .opened = opened};
}

line_read next_line(load_reader& reader) {
    if (reader.line_taken) {
        reader.line_length = 0;
        reader.too_long = false;
        reader.holds_nul = false;
        reader.mark_only = true;
        reader.line_taken = false;
    }
    if (reader.at_end) return line_read::end;
    for (;;) {
        if (reader.position == reader.chunk_length) {
            reader.bytes_before_chunk += reader.chunk_length;
            reader.chunk_length = 0;
            reader.position = 0;
            // A failed read is no end of file: sending the rest of nothing and
            // programming it would report a partial image as a success.
            const std::size_t got = platform::read_chunk(reader.file, read_buffer.data(), chunk_size, reader.error);
            if (got == 0 && reader.error != 0) return line_read::read_error;
            if (reader.path != nullptr && reader.opened.regular) {
                const line_read state = check_unchanged(reader, got);
                if (state != line_read::line) return state;
            }
            if (got == 0) {
                reader.at_end = true;
                // A last record without its line end is data like any other:
                // dropping it would program an image without it and say
                // nothing.
                if (reader.mark_only) return line_read::end;
                reader.unterminated = true;
                return finish_line(reader);
            }
            reader.chunk_length = got;
        }
        while (reader.position < reader.chunk_length) {
            const std::uint8_t byte = read_buffer[reader.position++];
            if (byte != '\n') {
                // One byte more than the content limit is kept: it may be the CR
                // that is dropped before the LF.
                if (reader.line_length < max_line_content + 1) {
                    reader.line[reader.line_length++] = static_cast<char>(byte);
                } else {
                    reader.too_long = true;
                }
                if (byte == 0) reader.holds_nul = true;
                if (!end_of_file_mark_byte(byte)) reader.mark_only = false;
                continue;
            }
            return finish_line(reader);
        }
    }
}

}  // namespace transfer
