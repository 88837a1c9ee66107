// The simulator's side of a pseudo-terminal, shared by the device's run and
// the replay.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace quorvel_sim {

// Set by SIGTERM or SIGINT, which only read_host lets in.
extern volatile sig_atomic_t stop_requested;

struct pty {
    int master = -1;
    std::array<char, 256> path{};
};

// Bytes taken from the device but not yet accepted by the master.
struct pending_output {
    std::array<uint8_t, 1024> bytes{};
    uint32_t start = 0;
    uint32_t len = 0;
    bool sent_since_input = false;  // written to the host since its last byte
};

uint64_t monotonic_us();
void sleep_ms(uint32_t n);
// The line speed the host set on its side.
uint32_t host_baud(int master);

// The transcript (transcript_path may be null), the terminal and its link
// (link may be null), its path on standard output, and the signals that end
// the run, which only read_host lets in (through original). 0 or the exit
// status.
int start_up(const char* link, const char* transcript_path, FILE*& transcript, pty& p, sigset_t& original);
void shut_down(const pty& p, FILE* transcript);

// Writes what the master takes of out; false on a write error.
bool flush_pending(int master, pending_output& out);
std::size_t read_host(int master, bool output_pending, uint64_t wait_us, const sigset_t& original, bool& read_trouble,
                      std::array<uint8_t, 256>& buf);
void hang_up(pty& p, pending_output& out);
// One byte from the host, at now_us since the start and the host's line speed.
void transcribe(FILE* transcript, uint64_t now, uint32_t baud, uint8_t b);

}  // namespace quorvel_sim
