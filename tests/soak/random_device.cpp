/*
 * Draws everything one soak run is given and the device that answers it from one random_source, so
 * a seed replays the same run. make_plan draws the wait mode, the tick base, the speed switch,
 * three load files, port and read failures, and an optional file change. attach_device then draws
 * a device from the same source and registers on_write with test_platform. on_write decides each
 * reply from the written bytes, the host's speed and the device's state, and schedules it at a
 * virtual time through test_platform::deliver. The device is one static instance that
 * attach_device resets.
 */
#include "random_device.h"

#include <string_view>

#include "test_platform.h"

namespace soak {

// splitmix64 step: the state moves on by a fixed odd constant, and the result is that value mixed
// by two multiply-xorshift rounds.
std::uint64_t random_source::next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// below(0) returns 0 rather than dividing by zero.
std::uint32_t random_source::below(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(next() % n); }

// Both ends are included: between(3, 5) is 3 + below(3), which is 3, 4 or 5. low must not exceed
// high.
std::uint32_t random_source::between(std::uint32_t low, std::uint32_t high) { return low + below(high - low + 1); }

// The top 53 bits times 2^-53 give a uniform double in [0, 1). chance(0) is never true and
// chance(1) is always true.
bool random_source::chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }

namespace {

// Bytes a console might send that matter to the program, and some that do not.
constexpr std::string_view telling_bytes = std::string_view(">?:\r\n\x10\x05\0 ab", 11);

char random_byte(random_source& random) {
    // 60% of bytes come from the telling set and the rest can be any of the 256 values.
    if (random.chance(0.6)) return telling_bytes[random.below(telling_bytes.size())];
    return static_cast<char>(random.below(256));
}

std::string random_bytes(random_source& random, std::uint32_t low, std::uint32_t high) {
    // The length is drawn before the bytes, so the order of draws, and with it the whole run,
    // stays fixed for a seed.
    std::string bytes(random.between(low, high), '\0');
    for (char& c : bytes) c = random_byte(random);
    return bytes;
}

// One load file: lines of text or of anything, with the line ends and the
// faults that load files really have.
std::string random_file(random_source& random) {
    // 5% of files are empty.
    if (random.chance(0.05)) return {};
    std::uint32_t lines = random.chance(0.8) ? random.below(12) : random.below(40);
    if (random.chance(0.01)) lines = random.between(250, 520);  // past a progress step
    const bool big = random.chance(0.01);                       // past a read chunk
    if (big) lines = random.between(33, 40);
    constexpr std::string_view record_text = "0123456789ABCDEF:S";
    std::string file;
    for (std::uint32_t i = 0; i < lines; ++i) {
        std::uint32_t length = random.chance(0.1) ? 0 : random.between(1, 60);
        // Big files have only long lines, and any file rarely gets one, to cross a read chunk.
        if (big || random.chance(0.004)) length = random.between(990, 1030);
        const bool binary = random.chance(0.01);
        for (std::uint32_t k = 0; k < length; ++k) {
            char c = record_text[random.below(record_text.size())];
            if (binary) c = static_cast<char>(random.below(256));
            // Newlines are dropped from the content, so a file has exactly the drawn number of
            // LF-ended lines.
            if (c != '\n') file.push_back(c);
        }
        // A NUL goes just before the line's last character, or at the end of an empty line.
        if (random.chance(0.003)) file.insert(file.end() - (length > 0 ? 1 : 0), '\0');
        // The two independent draws give no CR, "\r\n" or "\r\r\n".
        if (random.chance(0.01)) file.push_back('\r');
        if (random.chance(0.3)) file.push_back('\r');
        file.push_back('\n');
    }
    if (random.chance(0.15)) {
        file += random_bytes(random, 1, 30);  // no final LF
    } else if (random.chance(0.05)) {
        // An end-of-file mark that old editors leave: Ctrl-Z, blanks, tabs, CRs.
        constexpr std::string_view mark = "\x1a \t\r\x1a";
        for (std::uint32_t n = random.between(1, 6); n > 0; --n) file.push_back(mark[random.below(mark.size())]);
    }
    return file;
}

// "-f" appears three times, so it is drawn 3/8 of the time.
constexpr std::array<const char*, 8> switches = {"-f", "-s", "-F", "-S", "-fs", "-sf", "-f", "-f"};

}  // namespace

run_plan make_plan(random_source& random, std::uint64_t seed) {
    run_plan plan;
    // Every other seed in each wait mode, drawing nothing: a seed's device and
    // files stay what they were.
    plan.waits_on_input = seed % 2 == 0;
    // Often near the tick's wrap, so that every wait crosses it now and then.
    plan.tick_base =
        random.chance(0.5) ? 0xFFFFFFFFu - random.below(200'000) : static_cast<std::uint32_t>(random.next());
    if (random.chance(0.8)) plan.speed_switch = switches[random.below(switches.size())];
    for (auto& file : plan.files) {
        // 1% of the three files stay nullopt and are missing on the run.
        if (!random.chance(0.01)) file = random_file(random);
    }
    plan.port_refuses_57600 = random.chance(0.05);
    std::uint64_t total = 0;
    for (const auto& file : plan.files) total += file ? file->size() : 0;
    if (random.chance(0.01)) {
        // The limit falls between 0 and the total file size. With 0 the first read already fails.
        plan.read_limit = random.below(static_cast<std::uint32_t>(total) + 1);
    } else if (random.chance(0.02)) {
        // Files of one read chunk: the change shows at the end of the file.
        const std::size_t index = random.below(3);
        std::optional<std::string>& file = plan.files[index];
        // Only a present file under 30000 bytes gets a marker, so each branch draws the same
        // number of values whatever the files hold.
        if (file && file->size() < 30000) {
            const std::string marker = "CHANGE-MARK-" + std::to_string(seed);
            std::size_t at = 0;
            // The marker goes after 0 to 4 lines, or after fewer if the file has fewer LFs. For
            // example, "A\nB\n" with one line gives "A\nCHANGE-MARK-7\nB\n" for seed 7.
            for (std::uint32_t lines = random.below(5); lines > 0 && file->find('\n', at) != std::string::npos;
                 --lines) {
                at = file->find('\n', at) + 1;
            }
            file->insert(at, marker + "\n");
            plan.change = oracle::file_change{index, marker, static_cast<oracle::file_change::kind>(random.below(4))};
        }
    }
    return plan;
}

namespace {

// draw_answer casts between(1, 6), so the six wrong kinds are equally likely.
enum class answer { right, rejected, late, missing, garbled, trailing, flood };

// The device of one run.
struct device {
    random_source random{0};
    bool active = false;
    std::uint32_t baud = 9600;
    // Writes seen so far. vanish_write is the index of the write after which the port vanishes;
    // UINT32_MAX is not reached in a run.
    std::uint32_t writes = 0;
    std::uint32_t vanish_write = UINT32_MAX;
    double fault = 0.0;          // chance that a command is not answered right
    bool echoes = false;         // sends each command back before its answer
    bool slow_progress = false;  // pauses of seconds while programming
    bool keeps_57600 = true;     // follows "c b57600"
    std::function<void(std::string_view)> watch;
};

// on_write reaches the device of the current run through this instance.
device& the_device() {
    static device instance;
    return instance;
}

void send(std::uint64_t at_ms, std::string_view bytes) { test_platform::deliver(at_ms, bytes); }

// 5% of delays are 0. Of the rest, 90% are 1 to 40 ms and 10% are 41 to 230 ms.
std::uint32_t small_delay(random_source& random) {
    if (random.chance(0.05)) return 0;  // already there when the write returns
    return random.chance(0.9) ? random.between(1, 40) : random.between(41, 230);
}

answer draw_answer(device& d) {
    if (!d.random.chance(d.fault)) return answer::right;
    return static_cast<answer>(d.random.between(1, 6));
}

// A console command's answer: the prompt, or one of the ways it goes wrong.
void answer_command(device& d, std::uint64_t now, std::string_view command, std::string_view good) {
    random_source& random = d.random;
    std::uint64_t at = now + small_delay(random);
    // The echo is scheduled at the same time as the answer and ahead of it.
    if (d.echoes) send(at, command);
    switch (draw_answer(d)) {
        case answer::right:
            send(at, good);
            break;
        case answer::rejected:
            send(at, "\r\n?\r\n>");
            break;
        case answer::late:
            // Half of the late answers come at 240 to 260 ms and the others at up to 1.5 s.
            send(now + (random.chance(0.5) ? random.between(240, 260) : random.between(261, 1500)), good);
            break;
        case answer::missing:
            break;
        case answer::garbled:
            send(at, random_bytes(random, 1, 30));
            break;
        case answer::trailing:
            send(at, good);
            // Noise follows the right answer by 0 to 19 ms.
            send(at + random.below(20), random_bytes(random, 1, 20));
            break;
        case answer::flood: {
            const std::uint32_t n = random.between(50, 1500);
            const std::uint32_t gap = random.between(0, 3);
            // With a gap of 0 the whole flood of 50 to 1500 bytes is due at once.
            for (std::uint32_t i = 0; i < n; ++i) send(at + i * gap, std::string(1, random_byte(random)));
            break;
        }
    }
}

// After "Y": progress bytes until the work is done, then silence.
void program_flash(device& d, std::uint64_t now) {
    random_source& random = d.random;
    // 10% of runs get no progress bytes. The rest get below 300 bytes, or below 3000 one time in
    // twenty.
    const std::uint32_t bytes = random.chance(0.1) ? 0 : random.below(random.chance(0.05) ? 3000 : 300);
    std::uint64_t at = now + random.between(0, 600);
    for (std::uint32_t i = 0; i < bytes; ++i) {
        send(at, std::string(1, static_cast<char>(random.below(256))));
        std::uint32_t gap = random.between(0, 40);
        // Only devices drawn with slow_progress pause for 1 to 6 s.
        if (d.slow_progress && random.chance(0.02)) gap = random.between(1000, 6000);
        at += gap;
    }
}

void on_write(std::string_view bytes, std::uint64_t now, std::uint32_t host_baud) {
    device& d = the_device();
    random_source& random = d.random;
    d.watch(bytes);
    // Post-increment: vanish_write 0 vanishes on the first write, 0 to 299 ms later. That write is
    // still answered below.
    if (d.writes++ == d.vanish_write) test_platform::vanish_at(now + random.below(300));
    // The speed check comes before any other: a host at the wrong speed can neither wake the
    // device nor give it commands.
    if (host_baud != d.baud) {
        // Framing errors: the device understands nothing and may answer noise.
        if (random.chance(0.5)) send(now + random.between(1, 50), random_bytes(random, 1, 8));
        return;
    }
    if (bytes == "\x05") {
        if (random.chance(0.05)) return;  // nobody there
        // 90% answer within 300 ms. The others answer after 1.5 to 2.6 s.
        std::uint64_t at = now + (random.chance(0.9) ? random.between(1, 300) : random.between(1500, 2600));
        if (random.chance(0.2)) send(at, random_bytes(random, 1, 10));
        // The 0x10 comes 1 ms after the time drawn above, so any noise drawn at that time arrives
        // before it.
        send(at + 1, "\x10");
        return;
    }
    if (bytes == "\x10\x26\x40\x40") {
        if (random.chance(0.3)) send(now + random.between(1, 100), random_bytes(random, 1, 10));
        return;
    }
    if (bytes == "\x10\x2A\x40\x40") {
        // 3% of devices stay inactive after this sequence and ignore commands.
        d.active = random.chance(0.97);
        if (random.chance(0.3)) send(now + random.between(1, 100), random_bytes(random, 1, 10));
        return;
    }
    if (!d.active) {
        if (random.chance(0.05)) send(now + random.between(1, 100), random_bytes(random, 1, 10));
        return;
    }
    if (bytes == "c b57600\r") {
        answer_command(d, now, bytes, "\r\n>");
        // The answer is drawn before the switch. A device with keeps_57600 false answers but stays
        // at 9600, so the host's next write at 57600 is garbled.
        if (d.keeps_57600) d.baud = 57600;
        return;
    }
    if (bytes == "c b9600\r") {
        answer_command(d, now, bytes, "\r\n>");
        d.baud = 9600;
        return;
    }
    if (bytes == "RB\r") {
        std::uint64_t at = now + random.between(1, 900);
        if (random.chance(0.3)) at = now + random.between(950, 2100);  // after the first second
        // With probability fault, the reply is a bare prompt or noise instead of the confirm
        // prompt.
        if (random.chance(d.fault)) {
            send(at, random.chance(0.5) ? std::string("\r\n>") : random_bytes(random, 1, 20));
        } else {
            send(at, "\r\nProgram flash, confirm with Y\r\n:");
        }
        return;
    }
    if (bytes == "Y") {
        program_flash(d, now);
        return;
    }
    // Any other command gets a prompt answer, or one of the drawn failures.
    answer_command(d, now, bytes, "\r\n>");
}

}  // namespace

void attach_device(random_source& random, std::function<void(std::string_view)> watch) {
    device& d = the_device();
    // Resetting the whole struct clears the write count and speed left over from the previous run.
    d = device{};
    d.watch = std::move(watch);
    // The device draws from its own source, seeded by one draw from random.
    d.random = random_source{random.next()};
    d.active = random.chance(0.4);
    constexpr std::array<double, 5> faults = {0.0, 0.002, 0.01, 0.05, 0.25};
    d.fault = faults[random.below(faults.size())];
    d.echoes = random.chance(0.05);
    d.slow_progress = random.chance(0.1);
    d.keeps_57600 = random.chance(0.9);
    // 8% of devices vanish at one of the first 80 writes.
    if (random.chance(0.08)) d.vanish_write = random.below(80);
    test_platform::on_write(on_write);
}

}  // namespace soak
