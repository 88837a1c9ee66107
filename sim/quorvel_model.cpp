/*
 * Models the device side of the serial line on a caller's microsecond clock. Each host byte enters
 * through receive, which delays it by the adapter latency and, when paced, by its byte time, drops
 * it on a speed mismatch or after a hang-up, and passes it to the on_byte state machine: sleep,
 * wake, activation, command lines, fill value, load lines and the "Y" confirmation. Replies are
 * queued by send into a ring of timed entries, and a separate junk stream can run beside it.
 * output_ready, take_output and next_event_us let the caller collect bytes as time passes, while
 * apply_timed commits a due speed switch or hang-up. reset must come first.
 */
#include "quorvel_model.h"

#include <algorithm>
#include <string_view>

#include "load_checksums.h"

namespace quorvel_sim {
namespace {

constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
// Option times are in milliseconds and the model's clock is in microseconds, so every option delay
// is multiplied by this.
constexpr uint64_t ms = 1000;
constexpr std::string_view prompt = "\r\n>";
constexpr std::string_view rejected = "\r\n?\r\n>";
// Bytes a terminal would obey: clear the screen, then shift out to line graphics.
constexpr std::string_view terminal_controls = "\x1b[2J\x0e";
constexpr std::string_view rb_question = "\r\nProgram flash, confirm with Y";
// Cycled by index for the noise that wake sends before the DLE.
constexpr std::array<uint8_t, 4> noise_pattern{0x00, 0xFF, 0x7E, 0x80};
// Cycled by index for a flood after a load line and for every junk stream byte.
constexpr std::string_view flood_pattern = "abcdefghijklmnopqrstuvwxyz0123456789 .,-=+*#";

// A scheduled switch counts from switch_at_us even before apply_timed commits it, so send and
// device_baud see the right speed without changing the device.
uint32_t baud_at(const device& d, uint64_t t) {
    return d.switch_pending && t >= d.switch_at_us ? d.switch_baud : d.baud;
}

// i counts from the oldest queued entry, wrapping at output_capacity.
const output_entry& entry(const device& d, uint32_t i) { return d.out[(d.out_head + i) % output_capacity]; }

void apply_timed(device& d, uint64_t now) {
    if (d.switch_pending && now >= d.switch_at_us) {
        d.baud = d.switch_baud;
        d.switch_pending = false;
    }
    if (d.vanish_pending && now >= d.vanish_at_us) {
        d.vanish_pending = false;
        // Due times in the ring never decrease, because each byte starts no earlier than
        // tx_free_us and the latency is fixed, so trimming from the tail removes exactly the bytes
        // due after the hang-up.
        d.gone = true;
        // Nothing leaves the line once the device is gone.
        while (d.out_count > 0 && entry(d, d.out_count - 1).due_us > d.vanish_at_us) --d.out_count;
    }
}

void vanish_at(device& d, uint64_t at, uint64_t now) {
    d.vanish_pending = true;
    d.vanish_at_us = at;
    // A hang-up at or before now takes effect at once, so with vanish_at_wake the ENQ itself is
    // never handled.
    apply_timed(d, now);
}

// When the junk stream's next byte reaches the host; UINT64_MAX for none.
uint64_t junk_due(const device& d) {
    const junk_stream& j = d.junk;
    // A speed of 0 means no stream, and next_us reaching end_us means it has ended.
    if (j.baud == 0 || j.next_us >= j.end_us) return UINT64_MAX;
    const uint64_t due = j.next_us + d.opt.latency_ms * ms;
    // As for the output ring: what was due by the hang-up still goes out.
    if ((d.gone || d.vanish_pending) && due > d.vanish_at_us) return UINT64_MAX;
    return due;
}

// How many of the junk stream's bytes have reached the host by now.
uint32_t junk_ready(const device& d, uint64_t now_us) {
    const junk_stream& j = d.junk;
    const uint32_t per_byte = byte_time_us(j.baud);
    if (per_byte == 0 || junk_due(d) > now_us) return 0;
    const uint64_t held = d.opt.latency_ms * ms;
    // In the stream's own time, before the adapter's hold; a stream without
    // end has end_us at the top of the range.
    uint64_t last = std::min(now_us - held, j.end_us - 1);
    if (d.gone || d.vanish_pending) last = std::min(last, d.vanish_at_us - held);
    // junk_due has already ensured next_us plus the hold is at most both now_us and vanish_at_us,
    // so last is never below next_us. At 9600 baud (1042 µs a byte), no latency, next_us 0 and now
    // 5000, n is 5000/1042 + 1 = 5.
    const uint64_t n = (last - j.next_us) / per_byte + 1;
    return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

bool send(device& d, uint8_t b, uint64_t ready) {
    // A byte is dropped, returning false, once the device is gone or the ring is full.
    if (d.gone) return false;
    if (d.out_count == output_capacity) return false;
    const uint64_t start = std::max(ready, d.tx_free_us);
    const uint32_t baud = baud_at(d, start);
    // At 9600 baud, paced, ready 0 and the line free, sent is 1042; with 5 ms latency the host
    // sees the byte at 6042.
    const uint64_t sent = d.opt.paced ? start + byte_time_us(baud) : start;
    // The device's line is free once the byte is out; the host sees it later.
    d.out[(d.out_head + d.out_count) % output_capacity] = {sent + d.opt.latency_ms * ms, baud, b};
    ++d.out_count;
    d.tx_free_us = sent;
    return true;
}

// Returns false if any byte was dropped.
bool send_text(device& d, std::string_view s, uint64_t ready) {
    bool all = true;
    ready = std::max(ready, d.busy_until_us);
    // send comes before && so every byte is still tried after one has been dropped.
    for (char c : s) all = send(d, static_cast<uint8_t>(c), ready) && all;
    return all;
}

// An older pending switch is committed first. With no reply queued the speed changes at once;
// otherwise it changes when the line is free of the reply, so the prompt goes out at the old
// speed.
void schedule_switch(device& d, uint32_t baud, bool reply_queued, uint64_t t) {
    if (d.switch_pending) d.baud = d.switch_baud;  // an older switch is overtaken
    if (!reply_queued) {
        d.baud = baud;
        d.switch_pending = false;
        return;
    }
    d.switch_pending = true;
    d.switch_baud = baud;
    d.switch_at_us = std::max(d.tx_free_us, t);
}

void clear_line(device& d) {
    d.line_len = 0;
    d.line_overflow = false;
}

void wake(device& d, uint64_t t) {
    if (d.opt.enq_unanswered) return;
    const uint64_t dle_at = t + d.opt.dle_delay_ms * ms;
    for (uint32_t i = 0; i < d.opt.noise_before_dle; ++i) {
        // The noise is spread evenly before the DLE: with a 20 ms delay and three noise bytes they
        // go at t, t+5 and t+10 ms.
        const uint64_t at = t + (dle_at - t) * i / (d.opt.noise_before_dle + 1);
        send(d, noise_pattern[i % noise_pattern.size()], at);
    }
    send(d, dle, dle_at);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_hex); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "<word> <hex>" with a single space.
bool one_hex_arg(std::string_view s, std::string_view word) {
    // all_hex rejects an empty argument, so "g " alone does not match.
    return starts_with(s, word) && s.size() > word.size() + 1 && s[word.size()] == ' ' &&
           all_hex(s.substr(word.size() + 1));
}

bool targets(const device& d, line_ref r) {
    switch (r.file) {
        case 1:
            return d.segment == 1 && d.load_line == r.line;
        case 2:
            return d.opt.file1_lines > 0 && d.segment == 1 && d.load_line == d.opt.file1_lines + r.line;
        case 3:
            return d.segment == 3 && d.load_line == r.line;
        default:
            return false;
    }
}

void on_command(device& d, std::string_view cmd, uint64_t t) {
    if (cmd.empty() || one_hex_arg(cmd, "g")) {
        send_text(d, prompt, t);
    } else if (cmd == "c b57600" || cmd == "c b9600") {
        const uint32_t rate = cmd == "c b9600" ? 9600 : 57600;
        if (rate == 57600 && d.opt.refuse_57600) {
            send_text(d, rejected, t);
            return;
        }
        // Whether the prompt was queued decides between an immediate and a deferred switch.
        schedule_switch(d, rate, send_text(d, prompt, t), t);
    } else if (starts_with(cmd, "FD ")) {
        const std::string_view args = cmd.substr(3);
        const size_t space = args.find(' ');
        // The arguments split at the first space, so "FD 10 20" passes while "FD 10 20 30" fails,
        // because "20 30" is not all hex.
        const bool ok =
            space != std::string_view::npos && all_hex(args.substr(0, space)) && all_hex(args.substr(space + 1));
        if (!ok || d.opt.reject_fill) {
            send_text(d, rejected, t);
            return;
        }
        send_text(d, "\r\nvalue: ", t);
        d.state = console_state::fill_value;
    } else if (one_hex_arg(cmd, "LOAD")) {
        if (d.opt.reject_offset) {
            send_text(d, rejected, t);
            return;
        }
        send_text(d, prompt, t);
        d.state = console_state::load;
        d.segment = 1;
        d.load_line = 1;
        d.last_line_failed = false;
    } else if (cmd == "RB") {
        const uint64_t at = t + rb_reply_delay_ms * ms;
        switch (d.opt.colon) {
            case colon_reply::normal:
                send_text(d, rb_question, at);
                send_text(d, ":", at);
                d.state = console_state::await_y;
                break;
            case colon_reply::late:
                send_text(d, rb_question, at);
                // The late colon is timed from the command itself, not from the question.
                send_text(d, ":", t + d.opt.colon_delay_ms * ms);
                d.state = console_state::await_y;
                break;
            case colon_reply::never:
                send_text(d, "\r\nbusy", at);
                break;
            case colon_reply::prompt:
                send_text(d, prompt, at);
                break;
        }
    } else {
        send_text(d, rejected, t);
    }
}

void on_fill_value(device& d, std::string_view value, uint64_t t) {
    d.state = console_state::active;
    if (value.empty()) {
        send_text(d, prompt, t);  // nothing entered: fill cancelled
    } else if (all_hex(value)) {
        // busy_until_us is raised before the prompt is queued, so send_text holds the prompt back
        // until the fill time has passed.
        d.busy_until_us = std::max(d.busy_until_us, t + fill_time_ms * ms);
        send_text(d, prompt, t);
    } else {
        send_text(d, rejected, t);
    }
}

void on_load_line(device& d, std::string_view text, uint64_t t) {
    // An empty line counts as the host's probe only right after a failed line; otherwise it is
    // checked as a line of the file.
    if (text.empty() && d.last_line_failed) {
        // The host's probe after a failed line; not a line of the file.
        d.last_line_failed = false;
        if (!d.opt.probe_unanswered) send_text(d, prompt, t);
        return;
    }
    if (one_hex_arg(text, "g")) {
        send_text(d, prompt, t);
        d.segment = 3;
        d.load_line = 1;
        d.last_line_failed = false;
        return;
    }
    line_fault fault = targets(d, d.opt.fault_at) ? d.opt.fault : line_fault::none;
    if (fault == line_fault::reject_once) {
        // fault_spent is set at every hit, so reject_once rejects only the first attempt at the
        // target line and lets the resend through.
        if (d.fault_spent) fault = line_fault::none;
        d.fault_spent = true;
    }
    // A line cut off by overflow is treated as bad whatever its checksum.
    const bool bad = d.line_overflow || transfer::check_line_checksum(text) == transfer::line_checksum::bad;
    if (fault == line_fault::never_answer) {
        // load_line does not advance on failure, so a resend of the same line is targeted again.
        d.last_line_failed = true;
        return;
    }
    if (bad || fault != line_fault::none) {
        if (d.opt.rejection_controls) send_text(d, terminal_controls, t);
        send_text(d, rejected, t);
        d.last_line_failed = true;
        return;
    }
    d.last_line_failed = false;
    const bool queued = send_text(d, prompt, t);
    if (targets(d, d.opt.vanish_after)) {
        // The host loses the line once the answer has come through the adapter.
        vanish_at(d, (queued ? d.tx_free_us : t) + d.opt.latency_ms * ms, t);
    }
    if (targets(d, d.opt.flood_after)) {
        // Flood bytes queue straight after the prompt; once the ring is full the rest are dropped.
        for (uint32_t i = 0; i < d.opt.flood_bytes; ++i)
            send(d, static_cast<uint8_t>(flood_pattern[i % flood_pattern.size()]), t);
    }
    ++d.load_line;
}

void on_line_end(device& d, uint64_t t) {
    std::string_view text(d.line.data(), d.line_len);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // In load mode on_load_line rejects an overflowing line itself; elsewhere the state falls back
    // to active.
    if (d.line_overflow && d.state != console_state::load) {
        d.state = console_state::active;  // what was cut off cannot be trusted
        send_text(d, rejected, t);
        clear_line(d);
        return;
    }
    switch (d.state) {
        case console_state::fill_value:
            on_fill_value(d, text, t);
            break;
        case console_state::load:
            on_load_line(d, text, t);
            break;
        default:
            on_command(d, text, t);
            break;
    }
    clear_line(d);
}

void match_activation(device& d, uint8_t b) {
    if (b == activation_packets[d.activation_index]) {
        if (++d.activation_index < activation_packets.size()) return;
        d.activation_index = 0;
        d.state = d.opt.refuse_activation ? console_state::refused : console_state::active;
        clear_line(d);
        return;
    }
    // After a mismatch, matching restarts at the second packet byte only if this byte equals the
    // first (0x10), else from the beginning.
    d.activation_index = b == activation_packets[0] ? 1 : 0;
}

void on_byte(device& d, uint8_t b, uint64_t t) {
    // With vanish_at_wake, an ENQ in any state ends the device at that moment.
    if (b == enq && d.opt.vanish_at_wake) {
        vanish_at(d, t, t);
        return;
    }
    switch (d.state) {
        case console_state::asleep:
            if (b == enq && !d.opt.enq_unanswered) {
                wake(d, t);
                d.state = console_state::woken;
                d.activation_index = 0;
            }
            return;
        case console_state::woken:
        case console_state::refused:
            // A refused console answers only ENQ and CR; a woken one feeds every other byte to the
            // activation matcher.
            if (b == enq) {
                wake(d, t);
                d.state = console_state::woken;
                d.activation_index = 0;
            } else if (b == cr && d.state == console_state::refused) {
                send_text(d, rejected, t);
            } else if (d.state == console_state::woken) {
                match_activation(d, b);
            }
            return;
        // Any byte ends the wait; bytes other than "Y" or CR fall through and are handled as
        // active input.
        case console_state::await_y:
            d.state = console_state::active;
            if (b == 'Y') {
                const uint64_t gap = d.opt.y_gap_ms * ms;
                // The device erases before it reports: the first byte comes after the
                // host has stopped listening to the reply to "Y".
                const uint64_t start = std::max(t, d.busy_until_us) + d.opt.y_start_delay_ms * ms;
                if (d.opt.y_flood_ms > 0) {
                    // The junk stream replaces the progress bytes and bypasses the ring, at the
                    // speed in effect now.
                    d.junk = {d.baud, start, start + d.opt.y_flood_ms * ms, 0};
                    d.busy_until_us = d.junk.end_us;
                } else {
                    // With 100 bytes 20 ms apart, they go from start to start + 1980 ms, and
                    // busy_until_us holds later replies until the last one.
                    for (uint32_t i = 0; i < d.opt.y_bytes; ++i) send(d, '.', start + gap * i);
                    d.busy_until_us = start + gap * (d.opt.y_bytes == 0 ? 0 : d.opt.y_bytes - 1);
                }
                if (d.opt.vanish_after_y) vanish_at(d, t + d.opt.vanish_after_y_ms * ms, t);
                return;
            }
            if (b == cr) {
                send_text(d, prompt, t);  // not confirmed: nothing programmed
                return;
            }
            break;
        default:
            break;
    }

    // After a re-wake, the activation packets the host resends are eaten; the first byte that does
    // not match ends this and is handled normally.
    if (d.swallowing_activation) {
        if (b == activation_packets[d.activation_index]) {
            if (++d.activation_index == activation_packets.size()) d.swallowing_activation = false;
            return;
        }
        d.swallowing_activation = false;
    }
    if (b == enq) {
        // Already awake; answer so a host that lost track can carry on.
        if (d.line_len == 0 && d.state == console_state::active) {
            wake(d, t);
            d.swallowing_activation = true;
            d.activation_index = 0;
        }
        return;
    }
    // "X" at the start of a load line ends load mode.
    if (b == 'X' && d.state == console_state::load && d.line_len == 0) {
        send_text(d, prompt, t);
        d.state = console_state::active;
        d.segment = 0;
        d.last_line_failed = false;
        return;
    }
    if (b == lf) return;
    if (b == cr) {
        on_line_end(d, t);
        return;
    }
    // Bytes past line_capacity are discarded and the line is marked as overflowed.
    if (d.line_len < line_capacity) {
        d.line[d.line_len++] = static_cast<char>(b);
    } else {
        d.line_overflow = true;
    }
}

}  // namespace

const char* options_error(const options& o) {
    // File 0 marks an unused reference, so only set references are checked.
    for (const line_ref r : {o.fault_at, o.vanish_after, o.flood_after}) {
        if (r.file > 3) return "file number must be 1, 2 or 3";
        if (r.file != 0 && r.line == 0) return "line numbers start at 1";
        if (r.file == 2 && o.file1_lines == 0) return "a line of file 2 needs the number of lines of file 1";
    }
    if (o.fault != line_fault::none && o.fault_at.file == 0) return "a line fault needs a line";
    if (o.flood_bytes > 0 && o.flood_after.file == 0) return "a flood needs a line";
    return nullptr;
}

void reset(device& d, const options& o) {
    d = device{};
    d.opt = o;
    d.state = o.console_active ? console_state::active : console_state::asleep;
    d.baud = o.start_baud;
    // Chatter runs from time 0 with no end.
    if (o.chatter_baud != 0) d.junk = {o.chatter_baud, 0, UINT64_MAX, 0};
}

void receive(device& d, uint8_t byte, uint32_t host_baud, uint64_t now_us) {
    uint64_t t = now_us + d.opt.latency_ms * ms;
    if (d.opt.paced) {
        // t is when the byte reaches the device: two bytes written together at 9600 baud with no
        // latency arrive at 1042 and 2084.
        t = std::max(t, d.rx_free_us) + byte_time_us(host_baud);
        d.rx_free_us = t;
    }
    apply_timed(d, t);
    if (d.gone) return;
    // Compared with the committed speed, after apply_timed has applied any switch that is now due.
    if (host_baud != d.baud) return;  // framing error: the byte is lost
    on_byte(d, byte, t);
}

uint32_t output_ready(const device& d, uint64_t now_us) {
    const bool gone = d.gone || (d.vanish_pending && now_us >= d.vanish_at_us);
    uint32_t n = 0;
    while (n < d.out_count) {
        const uint64_t due = entry(d, n).due_us;
        // The ring is in due order, so counting stops at the first byte not yet due or due after
        // the hang-up.
        if (due > now_us || (gone && due > d.vanish_at_us)) break;
        ++n;
    }
    return n + junk_ready(d, now_us);
}

bool take_output(device& d, uint64_t now_us, uint32_t host_baud, uint8_t& byte) {
    apply_timed(d, now_us);
    const uint64_t junk_at = junk_due(d);
    // A ring byte goes first when it is due no later than the junk stream's next byte, which
    // merges both in due order.
    if (d.out_count > 0 && d.out[d.out_head].due_us <= std::min(now_us, junk_at)) {
        const output_entry& e = d.out[d.out_head];
        // A byte sent at a speed other than the host's reaches it garbled.
        byte = e.baud == host_baud ? e.byte : garbled(e.byte);
        d.out_head = (d.out_head + 1) % output_capacity;
        --d.out_count;
        apply_timed(d, now_us);
        return true;
    }
    if (junk_at > now_us) return false;
    junk_stream& j = d.junk;
    const uint8_t b = static_cast<uint8_t>(flood_pattern[j.sent % flood_pattern.size()]);
    byte = j.baud == host_baud ? b : garbled(b);
    ++j.sent;
    // Advancing next_us moves the base from which junk_ready counts the remaining bytes.
    j.next_us += byte_time_us(j.baud);
    return true;
}

// The earliest time anything changes; UINT64_MAX when nothing is scheduled.
uint64_t next_event_us(const device& d) {
    uint64_t next = UINT64_MAX;
    if (d.out_count > 0) next = d.out[d.out_head].due_us;
    next = std::min(next, junk_due(d));
    if (d.switch_pending) next = std::min(next, d.switch_at_us);
    if (d.vanish_pending) next = std::min(next, d.vanish_at_us);
    return next;
}

bool vanished(const device& d, uint64_t now_us) { return d.gone || (d.vanish_pending && now_us >= d.vanish_at_us); }

uint32_t device_baud(const device& d, uint64_t now_us) { return baud_at(d, now_us); }

}  // namespace quorvel_sim
