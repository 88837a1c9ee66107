// The device model on a pseudo-terminal, in real time: quorvel-sim's usual run.
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "pty_line.h"
#include "quorvel_sim.h"

namespace quorvel_sim {

namespace {

void drain_model(device& d, int master, uint64_t now, pending_output& out) {
    // An empty buffer restarts at index 0, so the model's bytes fill it from the front.
    if (out.len == 0) out.start = 0;
    const uint32_t baud = host_baud(master);
    uint8_t b = 0;
    while (out.start + out.len < out.bytes.size() && take_output(d, now, baud, b)) out.bytes[out.start + out.len++] = b;
    flush_pending(master, out);
}

}  // namespace

int run_device(const config& c) {
    const uint64_t start = monotonic_us();
    FILE* transcript = nullptr;
    pty p;
    sigset_t original{};
    if (const int rc = start_up(c.link, c.transcript, transcript, p, original); rc != 0) return rc;

    static device d;
    reset(d, c.opt);
    pending_output out;
    bool read_trouble = false;

    while (stop_requested == 0) {
        uint64_t now = monotonic_us() - start;
        drain_model(d, p.master, now, out);
        // The run ends only when the model has vanished and all its output has been taken, and
        // hang_up lets the host read what is already on the line.
        if (vanished(d, now) && output_ready(d, now) == 0) {
            hang_up(p, out);
            break;
        }

        // Wait for the next model event, but never spin: a full output buffer
        // waits for the line instead of the clock.
        uint64_t wait_us = UINT64_MAX;
        const uint64_t next = next_event_us(d);
        if (next != UINT64_MAX) wait_us = next > now ? next - now : 0;
        // While output waits, the wait is kept between 10 and 100 ms, so flushing is retried.
        if (out.len > 0) wait_us = std::max<uint64_t>(std::min<uint64_t>(wait_us, 100'000), 10'000);
        std::array<uint8_t, 256> buf{};
        const std::size_t n = read_host(p.master, out.len > 0, wait_us, original, read_trouble, buf);
        if (n == 0) continue;
        // Host input clears sent_since_input, so hang_up waits for the host only when bytes went
        // out after its last one.
        out.sent_since_input = false;
        now = monotonic_us() - start;
        const uint32_t baud = host_baud(p.master);
        // A batch shares one time and one speed for every byte, in the transcript and in the
        // model.
        for (std::size_t i = 0; i < n; ++i) {
            transcribe(transcript, now, baud, buf[i]);
            receive(d, buf[i], baud, now);
        }
    }

    shut_down(p, transcript);
    return 0;
}

}  // namespace quorvel_sim
