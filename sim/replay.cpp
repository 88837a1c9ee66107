// --replay: the device's side of a recorded update, played on a
// pseudo-terminal to a new host.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <string>

#include "brontal_record.h"
#include "pty_line.h"
#include "quorvel_sim.h"

namespace quorvel_sim {

namespace {

// Replay of a record: the host's writes are matched byte by byte against the
// record's; once one is complete, the reads that followed it are due at their
// recorded delays after it.

// A recorded read is sent this much before the moment the host read it: it
// had arrived by then, and the host looks only every few milliseconds.
constexpr uint64_t replay_lead_us = 3000;

struct replay_output {
    uint64_t due_us = 0;
    uint32_t baud = 0;
    uint8_t byte = 0;
    bool hang_up = false;  // the recorded port stopped answering here
};

struct replayer {
    const recording* record = nullptr;
    std::size_t write_event = 0;  // the write being matched; events.size() when none is left
    std::size_t write_pos = 0;
    std::deque<replay_output> due;
    bool answered = false;  // the write before write_event was answered
    bool parted = false;
};

// Queues the events after `from` up to the next write, timed from base_us,
// the moment the write before them (recorded at base_ms) was complete.
void schedule_group(replayer& r, std::size_t from, uint64_t base_us, uint32_t base_ms) {
    const std::vector<record_event>& events = r.record->events;
    const std::size_t first = r.due.size();
    r.answered = false;
    std::size_t i = from;
    for (; i < events.size() && events[i].what != record_event::kind::write; ++i) {
        const record_event& e = events[i];
        if (e.what != record_event::kind::read && e.what != record_event::kind::lost) continue;
        const uint64_t delay_us = static_cast<uint64_t>(e.ms - base_ms) * 1000u;
        replay_output o;
        o.due_us = base_us + (delay_us > replay_lead_us ? delay_us - replay_lead_us : 0);
        o.hang_up = e.what == record_event::kind::lost;
        o.baud = e.baud;
        if (!o.hang_up) o.byte = static_cast<uint8_t>(e.bytes[0]);
        r.answered = r.answered || !o.hang_up;
        r.due.push_back(o);
    }
    // Bytes read together were on the line one after the other, at its speed:
    // each ends by the time the host read the last, so each is there in time.
    for (std::size_t k = r.due.size(); k-- > first + 1;) {
        const uint64_t per_byte = byte_time_us(r.due[k - 1].baud);
        uint64_t& earlier = r.due[k - 1].due_us;
        const uint64_t latest = r.due[k].due_us > base_us + per_byte ? r.due[k].due_us - per_byte : base_us;
        if (!r.due[k].hang_up && earlier > latest) earlier = latest;
    }
    r.write_event = i;
    r.write_pos = 0;
}

// A port lost right after a write: the simulator hung up as that write came.
// Having answered the write before, it had waited for the host to take the
// answer and read none of the new bytes (see hang_up); else it had read them.
bool hangs_up_unread(const replayer& r) {
    const std::vector<record_event>& events = r.record->events;
    return !r.parted && r.answered && r.write_pos == 0 && r.write_event + 1 < events.size() &&
           events[r.write_event + 1].what == record_event::kind::lost;
}

std::string byte_text(uint8_t b) {
    std::array<char, 8> hex{};
    std::snprintf(hex.data(), hex.size(), "%02x", b);
    return std::string(hex.data()) + " \"" + shown(std::string(1, static_cast<char>(b))) + "\"";
}

void part(replayer& r, FILE* transcript, const std::string& why) {
    std::fprintf(stderr, "quorvel-sim: replay: %s; no more answers\n", why.c_str());
    if (transcript != nullptr) {
        std::fprintf(transcript, "# parted from the record: %s\n", why.c_str());
        std::fflush(transcript);
    }
    r.parted = true;
    r.due.clear();
}

// One byte from the host, at now_us and the host's line speed.
void replay_receive(replayer& r, FILE* transcript, uint8_t b, uint32_t baud, uint64_t now_us) {
    if (r.parted) return;
    const std::vector<record_event>& events = r.record->events;
    std::array<char, 160> where{};
    if (r.write_event >= events.size()) {
        std::snprintf(where.data(), where.size(), "at %.3f ms the host sent ", static_cast<double>(now_us) / 1000.0);
        part(r, transcript,
             std::string(where.data()) + byte_text(b) + " at " + std::to_string(baud) +
                 " baud after the last byte of the record");
        return;
    }
    const record_event& w = events[r.write_event];
    const auto expected = static_cast<uint8_t>(w.bytes[r.write_pos]);
    if (b != expected || baud != w.baud) {
        std::snprintf(where.data(), where.size(),
                      "the host parted from the record at its line %u (a write at %u ms), byte %zu of %zu: ", w.line,
                      w.ms, r.write_pos + 1, w.bytes.size());
        part(r, transcript,
             std::string(where.data()) + "the record has " + byte_text(expected) + " at " + std::to_string(w.baud) +
                 " baud, the host sent " + byte_text(b) + " at " + std::to_string(baud) + " baud");
        return;
    }
    // The host went on sooner than it did in the record: what it had not yet
    // read then is there now.
    if (r.write_pos == 0) {
        for (replay_output& o : r.due) o.due_us = std::min(o.due_us, now_us);
    }
    if (++r.write_pos == w.bytes.size()) schedule_group(r, r.write_event + 1, now_us, w.ms);
}

}  // namespace

int run_replay(const config& c) {
    static recording record;
    std::string error;
    if (!load_record(c.replay, record, error)) {
        std::fprintf(stderr, "quorvel-sim: %s\n", error.c_str());
        return 1;
    }
    const uint64_t start = monotonic_us();
    FILE* transcript = nullptr;
    pty p;
    sigset_t original{};
    if (const int rc = start_up(c.link, c.transcript, transcript, p, original); rc != 0) return rc;
    if (transcript != nullptr) {
        std::fprintf(transcript, "# replay of %s\n", c.replay);
        std::fflush(transcript);
    }

    replayer r;
    r.record = &record;
    schedule_group(r, 0, 0, 0);
    pending_output out;
    bool read_trouble = false;

    while (stop_requested == 0) {
        uint64_t now = monotonic_us() - start;
        bool hanging_up = false;
        while (!r.due.empty() && r.due.front().due_us <= now && out.len + out.start < out.bytes.size()) {
            if (r.due.front().hang_up) {
                hanging_up = true;
                break;
            }
            out.bytes[out.start + out.len++] = r.due.front().byte;
            r.due.pop_front();
        }
        flush_pending(p.master, out);
        if (hanging_up) {
            for (int i = 0; i < 200 && out.len > 0 && flush_pending(p.master, out); ++i) sleep_ms(1);
            close(p.master);
            p.master = -1;
            break;
        }

        uint64_t wait_us = UINT64_MAX;
        if (!r.due.empty()) wait_us = r.due.front().due_us > now ? r.due.front().due_us - now : 0;
        if (out.len > 0) wait_us = std::max<uint64_t>(std::min<uint64_t>(wait_us, 100'000), 1'000);
        std::array<uint8_t, 256> buf{};
        const std::size_t n = read_host(p.master, out.len > 0, wait_us, original, read_trouble, buf);
        if (n == 0) continue;
        now = monotonic_us() - start;
        const uint32_t baud = host_baud(p.master);
        if (hangs_up_unread(r)) {
            close(p.master);
            p.master = -1;
            break;
        }
        for (std::size_t i = 0; i < n; ++i) {
            transcribe(transcript, now, baud, buf[i]);
            replay_receive(r, transcript, buf[i], baud, now);
        }
    }

    shut_down(p, transcript);
    return 0;
}

}  // namespace quorvel_sim
