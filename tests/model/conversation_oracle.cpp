#include "conversation_oracle.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "brontal_version.h"

namespace oracle {

namespace {

constexpr std::uint8_t dle = 0x10;
// The longest stretch in which nothing may happen: the 250 ms of "Y" and the
// 5 s of silence after it, each measured in steps of 5 or 10 ms.
constexpr std::uint64_t longest_quiet_ms = 5270;
constexpr std::size_t file_name_limit = 260;

const std::string banner = "brontal " BRONTAL_VERSION " - Quorvel firmware update\n";
const std::string usage = "brontal comport file1name file2name file3name [-sf]\n";

// The port number as strtol reads it: blanks, a sign, then decimal digits up
// to the first other character. Large values are held at 1000, which is out
// of range as they are.
long port_number(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1000) value = 1000;
    }
    return negative ? -value : value;
}

// The last count logged bytes as a dump shows them, with a key prompt before
// the 11th line end and before every 21st after it.
std::string dump_of(const std::vector<std::uint8_t>& logged, std::size_t count) {
    const std::size_t n = std::min({count, logged.size(), std::size_t{1024}});
    std::string out;
    int line_ends = 10;
    for (std::size_t i = logged.size() - n; i < logged.size(); ++i) {
        const std::uint8_t b = logged[i];
        if ((b == '\r' || b == '\n') && ++line_ends > 20) {
            out += "\n  Hit any key to continue.. ";
            line_ends = 0;
        }
        out.push_back(static_cast<char>(b));
    }
    return out;
}

std::string spinner_of(std::size_t bytes) {
    constexpr std::string_view turns = "|/-\\";
    std::string out;
    for (std::size_t k = 1; k <= bytes; ++k) {
        if (k % 16 == 0) out.push_back(turns[(k / 16) % 4]);
        if (k % 16 == 8) out.push_back('\r');
    }
    return out;
}

// One exchange as the program saw it.
struct exchange_seen {
    std::uint8_t result = 0;
    bool ended_on_prompt = false;
    std::uint64_t end_ms = 0;  // when it ended on a prompt
};

struct walk {
    walk(const run_setup& s, const observed_run& r) : setup(s), run(r), line(read_command_line(s.args)) {}

    const run_setup& setup;
    const observed_run& run;
    const command_line line;
    std::size_t w = 0;  // writes matched so far
    std::size_t r = 0;  // reads accounted for so far
    std::vector<std::uint8_t> logged;
    std::uint64_t quiet_until = 0;  // the next event may not come before this
    std::size_t said = 0;           // output accounted for so far
    bool said_all = true;           // every byte of it; not once a load file's report has begun
    std::string broken;

    bool fail(const std::string& why) {
        if (broken.empty()) broken = why;
        return false;
    }

    std::uint64_t last_write_ms() const { return run.writes[w - 1].time_ms; }
    bool read_waiting() const { return r < run.reads.size() && run.reads[r].writes_before == w; }

    bool write(std::string_view bytes, std::uint32_t baud) {
        if (read_waiting()) {
            return fail("read " + shown(std::string(1, static_cast<char>(run.reads[r].value))) + " at " +
                        std::to_string(run.reads[r].time_ms) + " ms where nothing may read");
        }
        if (w == run.writes.size()) return fail("stopped where " + shown(bytes) + " was due");
        const test_platform::write_attempt& sent = run.writes[w];
        if (sent.bytes != bytes || sent.baud != baud) {
            return fail("write " + std::to_string(w + 1) + " was " + shown(sent.bytes) + " at " +
                        std::to_string(sent.baud) + " baud where " + shown(bytes) + " at " + std::to_string(baud) +
                        " baud was due");
        }
        if (sent.time_ms < quiet_until) {
            return fail(shown(bytes) + " went out at " + std::to_string(sent.time_ms) + " ms, before " +
                        std::to_string(quiet_until) + " ms");
        }
        quiet_until = 0;
        ++w;
        return true;
    }

    // Reads of the current exchange: until its prompt or its timeout.
    exchange_seen exchange(std::uint64_t start, std::uint64_t timeout, bool wrote) {
        exchange_seen seen;
        exchange_reading reading;
        for (std::uint32_t k = 0; read_waiting(); ++r, ++k) {
            const test_platform::received_byte& b = run.reads[r];
            if (b.time_ms >= start + timeout) break;
            logged.push_back(b.value);
            if (reading.take(b.value, wrote && k == 0 && b.time_ms == start)) {
                seen.ended_on_prompt = true;
                seen.end_ms = b.time_ms;
                ++r;
                break;
            }
        }
        seen.result = reading.result();
        if (!seen.ended_on_prompt) quiet_until = start + timeout;
        return seen;
    }

    // A drain of 2 s follows the exchange just seen: the next write may not
    // come before both are over.
    void drain_after(const exchange_seen& seen) {
        quiet_until = (seen.ended_on_prompt ? seen.end_ms : quiet_until) + 2000;
        take_rest(true);
    }

    exchange_seen command(std::string_view bytes, std::uint32_t baud, std::uint64_t timeout, bool& ok) {
        ok = write(bytes, baud);
        if (!ok) return {};
        return exchange(last_write_ms(), timeout, true);
    }

    // A drain, or any wait that reads and logs whatever comes.
    void take_rest(bool log) {
        for (; read_waiting(); ++r) {
            if (log) logged.push_back(run.reads[r].value);
        }
    }

    // The run must end here, with this code and output. False either way: the
    // conversation goes no further.
    bool expect_end(int code, const std::string& tail) {
        if (read_waiting()) return fail("read after the run should have ended");
        if (w != run.writes.size()) {
            return fail("sent " + shown(run.writes[w].bytes) + " after the run should have ended with code " +
                        std::to_string(code));
        }
        if (run.end_ms < quiet_until) return fail("ended before its last wait was over");
        if (run.exit_code != code) {
            return fail("exit code " + std::to_string(run.exit_code) + " where " + std::to_string(code) + " was due");
        }
        // Up to a load file's report, the output is known to the byte.
        const bool ends_right = said_all ? run.output.size() == said + tail.size() && run.output.ends_with(tail)
                                         : run.output.size() >= said + tail.size() && run.output.ends_with(tail);
        if (!ends_right) {
            const std::size_t n = std::min(run.output.size() - std::min(said, run.output.size()), tail.size() + 40);
            return fail("output ends " + shown(run.output.substr(run.output.size() - n)) + " where it should end " +
                        shown(tail));
        }
        return false;
    }

    // The output goes on with text.
    bool expect_said(const std::string& text) {
        if (run.output.compare(said, text.size(), text) != 0) {
            return fail("output goes on " + shown(run.output.substr(said, text.size() + 20)) + " where " + shown(text) +
                        " was due");
        }
        said += text.size();
        return true;
    }

    std::string loader_failure(std::uint8_t k) {
        char head[64];
        std::snprintf(head, sizeof head, " ?? loader failure. k=%c (%02x); Log:\n", 'k', k);
        std::string text = head;
        text[text.find("k=") + 2] = static_cast<char>(k);
        return text + dump_of(logged, 150);
    }

    bool connect(std::uint32_t& baud) {
        bool ok = true;
        command("\r", 9600, 250, ok);
        if (!ok) return false;
        const exchange_seen second = command("\r", 9600, 250, ok);
        if (!ok) return false;
        const std::string& port = line.port_name;
        if (second.result != prompt) {
            if (!write("\x05", 9600)) return false;
            const std::uint64_t enq_ms = last_write_ms();
            if (!run.writes[w - 1].delivered) {
                return expect_end(3, " ?? Could not send a character via port " + port + "\n");
            }
            bool answered = false;
            for (; read_waiting() && !answered; ++r) {
                logged.push_back(run.reads[r].value);
                if (run.reads[r].value != dle) continue;
                answered = true;
                if (run.reads[r].time_ms >= enq_ms + 2000) return fail("took a DLE after the 2 s of the wake-up");
                quiet_until = run.reads[r].time_ms + 2000;
            }
            if (!answered) {
                quiet_until = enq_ms + 2000;
                return expect_end(3, " ?? No Quorvel found on port " + port + "\n");
            }
            if (!expect_said("Quorvel connected.\n")) return false;
            take_rest(true);
            command("\x10\x26\x40\x40", 9600, 250, ok);
            if (!ok) return false;
            const exchange_seen activated = command("\x10\x2A\x40\x40", 9600, 500, ok);
            if (!ok) return false;
            drain_after(activated);
            if (command("\r", 9600, 250, ok).result != prompt) {
                return ok && expect_end(4, " ?? couldn't activate Quorvel console \n");
            }
        }
        const bool fast = line.speed == speed_choice::fast;
        const bool slow = line.speed == speed_choice::slow;
        baud = 9600;
        if (fast) {
            const exchange_seen raise = command("c b57600\r", 9600, 250, ok);
            if (!ok) return false;
            drain_after(raise);
            const std::uint32_t raised = setup.port_refuses_57600 ? 9600 : 57600;
            if (command("\r", raised, 250, ok).result == prompt) {
                baud = raised;
            } else {
                if (!ok) return false;
                command("\r", 9600, 250, ok);
                if (!ok) return false;
            }
        }
        const std::string forcing = fast ? "\n forcing 57600 baud " : slow ? "\n forcing 9600 baud " : "";
        return expect_said(forcing + " using " + std::to_string(baud) + " baud\n");
    }

    bool load(int index, std::uint32_t baud) {
        // From here on the output holds load times.
        said_all = false;
        const std::string& path = setup.args[index + 2];
        if (!setup.files[index]) return expect_end(1, " ?? " + path + ": No such file or directory\n");
        const std::string& file = *setup.files[index];
        const std::vector<load_line> lines = lines_of(file);
        // Reads fail from the limit on, counted over the files in turn: only
        // the lines whose LF comes before it can be sent.
        std::uint64_t before = 0;
        for (int i = 0; i < index; ++i) before += setup.files[i]->size();
        const bool unreadable = before + file.size() >= setup.read_limit;
        std::size_t readable_lines = lines.size();
        if (unreadable) {
            readable_lines = 0;
            for (std::size_t end = file.find('\n'); end != std::string::npos && before + end + 1 <= setup.read_limit;
                 end = file.find('\n', end + 1)) {
                ++readable_lines;
            }
        }
        // Changed once its marker line reached the device: found at the last
        // read, before a last line without its LF is judged or sent.
        const auto change_seen = [&] {
            if (!setup.change || setup.change->file != static_cast<std::size_t>(index)) return false;
            const std::string marker = setup.change->marker + "\r";
            for (std::size_t i = 0; i < w; ++i) {
                if (run.writes[i].delivered && run.writes[i].bytes == marker) return true;
            }
            return false;
        };
        const std::string changed = " ?? " + path + " changed while it was being sent\n";
        bool ok = true;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == readable_lines) return expect_end(1, " ?? " + path + ": Input/output error\n");
            if (lines[i].unterminated && change_seen()) return expect_end(1, changed);
            if (lines[i].fault != nullptr) {
                return expect_end(1, " ?? line " + std::to_string(i + 1) + " of " + path + " " + lines[i].fault + "\n");
            }
            const std::string sent = lines[i].text + "\r";
            exchange_seen seen = command(sent, baud, 250, ok);
            if (!ok) return false;
            if (seen.result == prompt) continue;
            // After the go command, the first rejection ends the update.
            if (index == 2) return expect_end(7, loader_failure(seen.result));
            if (command("\r", baud, 250, ok).result != prompt) {
                return ok && expect_end(6, " ?? lost connection to target. log:\n" + dump_of(logged, 150));
            }
            seen = command(sent, baud, 250, ok);
            if (!ok) return false;
            if (seen.result != prompt) return expect_end(7, loader_failure(seen.result));
        }
        if (unreadable) return expect_end(1, " ?? " + path + ": Input/output error\n");
        if (change_seen()) return expect_end(1, changed);
        return true;
    }

    // The command line and the opening of the port: refused, the run ends
    // before anything is sent.
    bool start() {
        if (!line.accepted) return expect_end(1, line.said);
        if (!expect_said(line.said)) return false;
        if (setup.open_fails) return expect_end(2, " ?? port in use? make sure QV_HOST is un-installed.\n");
        return true;
    }

    void check() {
        std::uint32_t baud = 9600;
        if (!start() || !connect(baud)) return;
        bool ok = true;
        if (command("FD 0 E8000\r0\r", baud, 1000, ok).result != prompt) {
            if (ok) expect_end(4, " ?? target memory fill failed. Log:\n" + dump_of(logged, 30));
            return;
        }
        if (!expect_said("Memory scrubbed\n")) return;
        if (command("LOAD 0\r", baud, 250, ok).result != prompt) {
            if (ok) expect_end(4, " ?? target load offset failed. Log:\n" + dump_of(logged, 30));
            return;
        }
        if (!load(0, baud) || !load(1, baud)) return;
        command("g 90000\r", baud, 250, ok);
        if (!ok || !load(2, baud)) return;
        command("X", baud, 250, ok);
        if (!ok) return;
        if (baud > 9600) {
            command("c b9600\r", baud, 250, ok);
            if (!ok) return;
            command("\r", 9600, 250, ok);
            if (!ok) return;
        }
        const exchange_seen rb = command("RB\r", 9600, 1000, ok);
        if (!ok) return;
        if (rb.result != ready) {
            // Listening once more, sending nothing: its second ends with the
            // first '>' or after a second of its own.
            const std::uint64_t from = rb.ended_on_prompt ? rb.end_ms : last_write_ms() + 1000;
            const exchange_seen again = exchange(from, UINT64_MAX / 2, false);
            quiet_until = again.ended_on_prompt ? 0 : from + 1000;
            if (again.result != ready) {
                expect_end(5, " Programming failure. Text was:\n" + dump_of(logged, 150));
                return;
            }
        }
        const exchange_seen y = command("Y", 9600, 250, ok);
        if (!ok) return;
        std::uint64_t silent_from = y.ended_on_prompt ? y.end_ms : last_write_ms() + 250;
        std::size_t progress = 0;
        for (; read_waiting(); ++r, ++progress) silent_from = run.reads[r].time_ms;
        quiet_until = silent_from + 5000;
        if (!write("\r", 9600)) return;
        if (last_write_ms() > silent_from + 5015) {
            fail("the completion wait went on after 5 s of silence");
            return;
        }
        exchange(last_write_ms(), 250, true);
        expect_end(0, " or it will be rendered inoperable!\n" + spinner_of(progress) +
                          "\n Update complete. Cycle power to restart. ");
    }
};

}  // namespace

command_line read_command_line(const std::vector<std::string>& args) {
    command_line c;
    c.said = banner;
    if (args.size() != 5 && args.size() != 6) {
        c.said += usage;
        return c;
    }
    const std::string& port = args[1];
    c.port_name = port;
    c.device = port;
    // A path names a device as it stands; anything else is a port number.
    if (port.empty() || port[0] != '/') {
        const long n = port_number(port);
        if (n < 1 || n > 255) {
            c.said += "Bad argument " + port + "\n" + usage;
            return c;
        }
        c.port_name = "COM" + std::to_string(n);
        c.device = "/dev/test" + std::to_string(n);
    }
    for (std::size_t i = 0; i < c.file_names.size(); ++i) c.file_names[i] = args[i + 2].substr(0, file_name_limit);
    c.said += "Using port " + c.port_name + "\n";
    if (args.size() == 6) {
        // Only the second character counts.
        const std::string& sw = args[5];
        if (sw.size() > 1 && sw[0] == '-' && (sw[1] == 'f' || sw[1] == 'F')) {
            c.speed = speed_choice::fast;
        } else if (sw.size() > 1 && sw[0] == '-' && (sw[1] == 's' || sw[1] == 'S')) {
            c.speed = speed_choice::slow;
        } else {
            c.said += "Bad switch " + sw + "\n" + usage;
            return c;
        }
    }
    c.accepted = true;
    return c;
}

std::vector<load_line> lines_of(std::string_view file) {
    std::vector<load_line> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= file.size(); ++i) {
        if (i < file.size() && file[i] != '\n') continue;
        std::string text(file.substr(start, i - start));
        start = i + 1;
        if (i == file.size() && text.find_first_not_of(std::string(" \t\r\x1a")) == std::string::npos) break;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const char* fault = nullptr;
        if (text.size() > 1022) {
            fault = "is longer than 1022 bytes";
        } else if (text.find('\0') != std::string::npos) {
            fault = "holds a NUL byte";
        }
        lines.push_back({std::move(text), fault, i == file.size()});
    }
    return lines;
}

std::string shown(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return '"' + out + '"';
}

std::string check_run(const run_setup& setup, const observed_run& run) {
    walk checker(setup, run);
    checker.check();
    if (!checker.broken.empty()) return checker.broken;
    // Bounded: no stretch of virtual time without a read, a write or the end
    // is longer than the longest wait.
    std::uint64_t previous = run.writes.empty() ? 0 : run.writes.front().time_ms;
    std::size_t r = 0;
    for (std::size_t w = 0; w <= run.writes.size(); ++w) {
        for (; r < run.reads.size() && run.reads[r].writes_before <= w; ++r) {
            if (run.reads[r].time_ms > previous + longest_quiet_ms)
                return "nothing happened for longer than the longest wait";
            previous = run.reads[r].time_ms;
        }
        const std::uint64_t next = w < run.writes.size() ? run.writes[w].time_ms : run.end_ms;
        if (next > previous + longest_quiet_ms) return "nothing happened for longer than the longest wait";
        previous = next;
    }
    return {};
}

}  // namespace oracle
