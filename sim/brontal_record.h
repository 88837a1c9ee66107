// A record of an update written by brontal (BRONTAL_RECORD=FILE), read back
// for quorvel-sim's --replay and --show, through the format's one
// definition (record_format.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record_format.h"

namespace quorvel_sim {

struct record_event {
    using kind = record_format::event;
    kind what = kind::write;
    uint32_t ms = 0;    // since the program started
    uint32_t baud = 0;  // write, read: the host's line speed; speed: the rate asked for
    std::string bytes;  // write, read: the bytes
    std::string rest;   // everything after the time, as written
    uint32_t line = 0;  // in the file, from 1
};

struct recording {
    std::vector<std::string> header;  // the lines before the first event
    std::vector<record_event> events;
};

// False with a one-line reason when the file cannot be read or a line of
// bytes is malformed. Lines of a kind not known here are left out.
bool load_record(const char* path, recording& out, std::string& error);

// One byte as brontal's own messages show it: \r, \n, \t, \\, \" or \xHH
// outside printable ASCII.
std::string shown(const std::string& bytes);

// The conversation as a person reads it, one exchange a line.
std::string show_record(const recording& r);

}  // namespace quorvel_sim
