#pragma once
// The record of an update, asked for with BRONTAL_RECORD=FILE: the program,
// its command line and load files, then every byte written and read with its
// time and line speed, the phases, the retries and how the run ended. Each
// line goes out with one unbuffered write. Without the variable every call
// returns at once and nothing else changes. Its keywords are defined once,
// in record_format.h; README.md describes the format.

#include <cstdint>

#include "record_format.h"

namespace record {

// At the start of the run: opens FILE and writes the program and its command
// line; says on standard error when FILE cannot be created.
void start(int argc, char** argv);
// Before the port is opened: the three load files, as the command line names
// them, with sizes and SHA-256.
void describe_files(const char* first, const char* second, const char* third);

// Where bytes cross the port, at the line speed they crossed at: the driver
// hands these to the link as its observer (serial_port.h) when a record runs.
void wrote(const std::uint8_t* bytes, std::uint32_t written, std::uint32_t asked, std::uint32_t baud);
void read(std::uint8_t byte, std::uint32_t baud);
void speed(std::uint32_t rate, bool set);
void port_status(bool failing);
// Where the conversation turns.
void phase(record_format::phase entered);
void retry(int file, std::uint64_t line);
// The device accepted the line: a reader knows how far a file has gone.
void line_accepted(int file, std::uint64_t line);
// The last line: the exit code and what it means. Closes the record.
void finish(int code);

bool active();
// Closes the record without an end line (the tests' fresh start).
void close();

}  // namespace record
